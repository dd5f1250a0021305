// End-to-end: the manager's test words on a real torva on loopback. The
// diagnostics answer their lines and leave the server serving; the string
// pool tests run to their end; the crash tests end the process through the
// fatal-signal path, whose crash trace lands in the error log, and never
// answer "281 Completed".
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>

#include "tests/e2e/manager_link.h"
#include "tests/e2e/torva_server.h"
#include "tests/support/tcp_client.h"
#include "tests/support/tmpdir.h"

namespace {

const std::string& PW = manager_password;
const std::string& done = manager_done;



struct words_server : torva_server {
  int fd = -1;
  void begin(const std::string& extra = "") {
    configure("127.0.0.1:rpi:::*\n", extra);
    dir.write("work/active.dat", "TORVA V4.0\nrec.a 0 1 y n 0 0 0 0 0 0 1 0 0\n");
    dir.write_private("work/kestrick.pass", PW + "\n");
    start();
    fd = connect();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(tcp_read_line(fd, 5000).substr(0, 2), "20");
  }
  // Everything the server wrote to its logs (rotated ones included).
  std::string logs() const {
    std::string all = read_file(dir.file("stderr.txt")) + read_file(dir.file("stdout.txt"));
    for (const auto& f : std::filesystem::directory_iterator(dir.file("log")))
      all += read_file(f.path().string());
    return all;
  }
  ~words_server() {
    if (fd >= 0) close(fd);
  }
};

TEST(manager_tests_e2e, diagnostics_answer_their_lines) {
  words_server s;
  s.begin();
  struct row {
    std::string words;
    std::string answer;  // a regular expression of the whole answer
  } rows[] = {
      {"test_dofree a b", ""},
      {"test_user x", ""},
      {"test_sleep 100", ""},
      {"test_history 1 2 3", ""},
      {"test_parts Pictures [3/12] of cats", "r=1, 3/12\n"},
      {"test_match comp.* comp.lang.c", "Groups matched OK\\. \\(comp\\.\\*\\) \\(comp\\.lang\\.c\\)\r\n"},
      {"test_match @comp.* comp.lang.c", "@ match detected\\. \\(@comp\\.\\*\\) \\(comp\\.lang\\.c\\)\r\n"},
      {"test_match rec.* comp.lang.c", ""},
      {"test_mem", "Allocated 60 of 60 MB's attempted\r\nIT IS ESSENTIAL THAT YOU RESTART TORVA NOW\r\n"},
      {"test_mem -5", "Allocated 60 of 60 MB's attempted\r\nIT IS ESSENTIAL THAT YOU RESTART TORVA NOW\r\n"},
      {"test_sockets", "Max open sockets on this system \\d+ \r\n"},
      {"test_files", "Max open files on this system \\d+ dbf=\\d+\r\n"},
      {"test_str", "String test completed -?\\d+ \r\n"},
      {"test_strings3 10 0", ""},
      {"test_strings3 -4 7", ""},
      {"test_strings3 50000 100", ""},
      {"test_strings2", ""},
      {"test_strings", ""},
      {"pgp_test ../torva.conf", "check torva.log to see if it worked\r\n"},
  };
  for (const row& r : rows) {
    std::string answer = manager_fcmd(s.fd, r.words);
    EXPECT_TRUE(std::regex_match(answer, std::regex(r.answer + done))) << r.words << ": " << answer;
  }
  // Only the first 99 characters of a long date are parsed.
  std::string date = "Thu, 17 Dec 2026 10:00:00 GMT" + std::string(91, 'x');
  std::string parsed = manager_fcmd(s.fd, "test_parsedate " + date + " ");
  EXPECT_EQ(parsed.rfind("Time (" + date.substr(0, 99) + ") ", 0), 0u) << parsed;
  EXPECT_EQ(parsed.find(date.substr(0, 100)), std::string::npos);
  // The server still serves after all of them.
  EXPECT_EQ(ask(s.fd, "GROUP rec.a\r\n").substr(0, 4), "211 ");
  manager_fcmd(s.fd, "log 1");  // writes the held log lines out
  std::string log = s.logs();
  EXPECT_NE(log.find("Finished pflush"), std::string::npos);
  EXPECT_NE(log.find("Done compress"), std::string::npos);
  EXPECT_NE(log.find("refused"), std::string::npos);  // pgp_test outside the work area
}

// The cap: 1000 MB asked, 500 tried (slow where memory is checked: alone).
TEST(manager_tests_e2e, memory_test_is_capped) {
  words_server s;
  s.begin();
  std::string answer = manager_fcmd(s.fd, "test_mem 1000", 240000);
  EXPECT_TRUE(std::regex_match(
      answer, std::regex("Allocated \\d+ of 500 MB's attempted\r\nIT IS ESSENTIAL THAT YOU RESTART TORVA NOW\r\n" + done)))
      << answer;
}

TEST(manager_tests_e2e, crash_words_end_through_the_fatal_path) {
  struct row {
    std::string words;
    std::string extra;          // torva.conf lines
    std::string before;         // a word sent first
    std::vector<std::string> in_log;
  } rows[] = {
      {"crash_now", "", "", {"Crash test", "Crash Trace Starts", "torva: Signal 11 causing exit"}},
      {"abort_now", "", "", {"Crash Trace Starts", "torva: Signal 6 causing exit"}},
      {"test_stack", "", "", {"Total allocated on stack 10000\n", "Total allocated on stack 2000000\n",
                               "Crash Trace Starts", "causing exit"}},
      {"memdebug_die", "DEBUG_MEM true\n", "", {"mem: Corruption at", "Crash Trace Starts"}},
      {"memdebug_test", "DEBUG_MEM true\n", "corrupt_mem", {"mem: Corruption at", "size=10 "}},
  };
  for (const row& r : rows) {
    words_server s;
    s.begin(r.extra);
    if (!r.before.empty()) {
      EXPECT_EQ(manager_fcmd(s.fd, r.before), done) << r.words;
    }
    std::string answer = manager_fcmd(s.fd, r.words, 30000);
    EXPECT_EQ(answer.find(done), std::string::npos) << r.words << ": " << answer;
    EXPECT_TRUE(s.wait_exit(30000)) << r.words;
    EXPECT_GE(s.exit_code, 128) << r.words;  // ended by a signal, not by exit
    std::string log = s.logs();
    for (const std::string& line : r.in_log) EXPECT_NE(log.find(line), std::string::npos) << r.words << ": " << line;
  }
}

}  // namespace
