// End-to-end: a reader that asks for articles the server does not hold
// (expired, cancelled, never stored) gets its 423 or 430 for each, and that
// is all: the misses are counted in the status report, not logged one by
// one, so one client asking as fast as it can neither floods the log nor
// rotates away what it held (an expire's report, the start-up).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/e2e/manager_link.h"
#include "tests/e2e/torva_server.h"
#include "tests/support/tcp_client.h"
#include "tests/support/tmpdir.h"

namespace {

const std::string feed_rules = "127.0.0.1:rpi:::*\n";

long lines_of(const std::string& text) { return long(std::count(text.begin(), text.end(), '\n')); }

// What the server logs from its start to its stop around the test's few
// commands, with room to spare.
const long start_and_stop_lines = 300;

// One reader's misses, asked in pipelined batches as a fast reader does;
// each request is one miss. Returns the misses asked.
int ask_for_missing(int fd, int each, int cancelled_number) {
  struct Case {
    const char* command;  // %d: a number the group does not hold
    bool cancelled;       // ask for the cancelled number instead
  };
  const Case cases[] = {
      {"ARTICLE %d\r\n", false},          {"HEAD %d\r\n", false},
      {"BODY %d\r\n", false},             {"ARTICLE misc.test:%d\r\n", false},
      {"ARTICLE %d\r\n", true},
  };
  const int batch = 100;  // each is a multiple of it
  int misses = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    for (int first = 0; first < each; first += batch) {
      std::string text;
      for (int i = first; i < first + batch; i++) {
        char line[80];
        std::snprintf(line, sizeof line, c.command, c.cancelled ? cancelled_number : 1000 + i);
        text += line;
      }
      tcp_send(fd, text);
      for (int i = 0; i < batch; i++) {
        std::string reply = tcp_read_line(fd, 20000);
        EXPECT_EQ(reply.rfind("423 ", 0), 0u) << reply;
        if (reply.rfind("423 ", 0) != 0) return misses;
        misses++;
      }
    }
  }
  return misses;
}

// Without the command log a reader's misses add next to nothing to the
// log; with it (the default) each adds its command line and nothing more.
// Either way the count in the status report is one per request.
TEST(reader_miss_e2e, misses_are_counted_and_not_logged_one_by_one) {
  struct Case {
    const char* settings;
    int each;             // requests per kind of miss (five kinds)
    long lines_per_miss;  // what a miss may add to the log
  };
  const Case cases[] = {
      {"LOG_NNTP false\n", 2000, 0},
      {"", 200, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    torva_server s;
    s.dir.write_private("work/kestrick.pass", manager_password + "\n");
    s.configure(feed_rules, c.settings);
    s.dir.write("work/active.dat", "TORVA V4.0\nmisc.test 0 1 y\n");
    s.start();
    int fd = s.connect();
    ASSERT_GE(fd, 0);
    tcp_read_line(fd, 5000);

    // One article kept and one cancelled, so the group has a stored range
    // and a cancelled number in it.
    ASSERT_EQ(ask(fd, "MODE STREAM\r\n"), "203 StreamOK\r\n");
    for (const char* id : {"<kept@peer>", "<gone@peer>"}) {
      tcp_send(fd, std::string("TAKETHIS ") + id +
                       "\r\nFrom: t <t@example.org>\r\nNewsgroups: misc.test\r\nSubject: s\r\n"
                       "Message-ID: " + id + "\r\nDate: " + date_now() +
                       "\r\nPath: peer!not-for-mail\r\n\r\nbody\r\n.\r\n");
      ASSERT_EQ(tcp_read_line(fd, 20000).rfind("239 ", 0), 0u);
    }
    ASSERT_EQ(ask(fd, "GROUP misc.test\r\n").rfind("211 ", 0), 0u);
    int gone = 0;
    ASSERT_EQ(std::sscanf(ask(fd, "STAT <gone@peer>\r\n").c_str(), "223 %d", &gone), 1);
    ASSERT_TRUE(has(manager_fcmd(fd, "cancel <gone@peer>"), manager_done));
    ASSERT_EQ(ask(fd, "ARTICLE " + std::to_string(gone) + "\r\n").rfind("423 ", 0), 0u);

    int misses = ask_for_missing(fd, c.each, gone);
    ASSERT_EQ(misses, 5 * c.each);
    // The first cancelled ARTICLE above is one more.
    std::string status = manager_fcmd(fd, "status");
    EXPECT_NE(status.find("Articles asked for and not stored: " + std::to_string(misses + 1) +
                          "\r\n"),
              std::string::npos)
        << status;
    close(fd);

    // Stopped, the server has written all it holds: the log was never
    // rotated and the misses added no more than asked.
    ASSERT_TRUE(s.stop());
    std::string log = s.log();
    EXPECT_FALSE(file_present(s.dir.file("log/torva2.log"))) << "the log was rotated";
    EXPECT_LE(lines_of(log), c.lines_per_miss * misses + start_and_stop_lines)
        << log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
    for (const char* text : {"No index entry", "no index entry", "Could not find the item",
                             "item cancelled", "item has been cancelled", "cyclic deleted"})
      EXPECT_EQ(log.find(text), std::string::npos) << text;
  }
}

// An article of one length whatever k is: its id and subject carry k in
// five digits.
std::string same_length_article(int k) {
  char id[40];
  std::snprintf(id, sizeof id, "<r%05d@restore>", k);
  std::string text = std::string("From: t <t@example.org>\r\nNewsgroups: misc.test\r\nSubject: ") + (id + 1) +
                     "\r\nMessage-ID: " + id + "\r\nDate: " + date_now() + "\r\nPath: peer!not-for-mail\r\n\r\n";
  for (int line = 0; line < 12; line++) text += "a body line of the article that is as long as any other\r\n";
  return text;
}

// A bucket put back from another (a wrong restore) holds other articles
// where the index points into it. A reader asking for those gets 430 by id
// and 423 by number, never another article; the other buckets read as
// before, and the log names the bucket once with the way out.
TEST(reader_miss_e2e, a_bucket_restored_from_another_serves_no_other_article) {
  torva_server s;
  s.configure(feed_rules, "BUCKET_SIZE 40000\nLOG_NNTP false\n");
  s.dir.write("work/active.dat", "TORVA V4.0\nmisc.test 0 1 y\n");
  s.start();
  int fd = s.connect();
  ASSERT_GE(fd, 0);
  tcp_read_line(fd, 5000);
  std::map<int, std::string> id_at;  // number -> id
  ASSERT_EQ(ask(fd, "GROUP misc.test\r\n").rfind("211 ", 0), 0u);
  for (int k = 0; k < 300; k++) {
    std::string text = same_length_article(k);
    std::string id = text.substr(text.find("<r"), 16);
    ASSERT_EQ(ihave(fd, id, text), "235 article transferred ok\r\n") << id;
    int n = 0;
    ASSERT_EQ(std::sscanf(ask(fd, "STAT " + id + "\r\n").c_str(), "223 %d", &n), 1);
    id_at[n] = id;
  }
  close(fd);
  ASSERT_TRUE(s.stop());

  // Two full buckets of one size: the second is put back from the first.
  std::map<uintmax_t, std::vector<std::string>> by_size;
  for (const auto& e : std::filesystem::directory_iterator(s.dir.file("spool")))
    if (e.path().extension() == ".itm") by_size[e.file_size()].push_back(e.path().filename().string());
  std::vector<std::string> same;
  for (auto& [size, names] : by_size)
    if (names.size() >= 2) same = names;
  ASSERT_GE(same.size(), 2u);
  std::sort(same.begin(), same.end());
  std::filesystem::copy_file(s.dir.file("spool/" + same[0]), s.dir.file("spool/" + same[1]),
                             std::filesystem::copy_options::overwrite_existing);

  s.start();
  fd = s.connect();
  ASSERT_GE(fd, 0);
  tcp_read_line(fd, 5000);
  int missed_by_id = 0, missed_by_number = 0;
  for (auto& [n, id] : id_at) {
    std::string by_id = ask(fd, "STAT " + id + "\r\n");
    if (by_id.rfind("430 ", 0) == 0)
      missed_by_id++;
    else
      EXPECT_EQ(by_id.rfind("223 " + std::to_string(n) + " " + id + " ", 0), 0u) << id << ": " << by_id;
    std::string by_number = ask(fd, "STAT misc.test:" + std::to_string(n) + "\r\n");
    if (by_number.rfind("423 ", 0) == 0)
      missed_by_number++;
    else
      EXPECT_EQ(by_number.rfind("223 " + std::to_string(n) + " " + id + " ", 0), 0u) << n << ": " << by_number;
  }
  // Every article of the bucket put back, and no other.
  EXPECT_GT(missed_by_id, 20);
  EXPECT_EQ(missed_by_number, missed_by_id);
  close(fd);
  ASSERT_TRUE(s.stop());
  std::string log = s.log();
  size_t first = log.find(same[1] + " at ");
  ASSERT_NE(first, std::string::npos) << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
  EXPECT_NE(log.find("holds another article than the index names", first), std::string::npos);
  EXPECT_EQ(log.find("holds another article", log.find("holds another article", first) + 1), std::string::npos);
}

}  // namespace
