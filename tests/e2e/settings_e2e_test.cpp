// End-to-end: an administrator sees every mistake of the configuration at
// once, before the server opens, locks or writes anything. A value of
// torva.conf that is not of its key's kind, a directory that is not there,
// a rule of access.conf, newsfeeds.conf or expire.conf the server cannot
// read as written: each stops the start with "torva: not started: FILE line
// N: ..." on standard error and exit status 1, touching nothing. A misspelt
// key is a warning naming the nearest key, and the server runs. A running
// server given a bad torva.conf keeps the settings in force and says why;
// jorsil refuses what the server would, and kestrick and vorn say the error
// and exit 2 instead of acting on it.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/manager_link.h"
#include "tests/e2e/torva_server.h"
#include "tests/support/tcp_client.h"
#include "tests/support/tmpdir.h"

namespace {

const std::string readers = "127.0.0.1:rpi:::*\n";
// torva_server::configure writes nine lines before the extra ones.
constexpr int FIRST_EXTRA_LINE = 10;

std::string line_of(const torva_server& s, int n) {
  return s.conf_path() + " line " + std::to_string(n) + ": ";
}

// The entries of a directory; none for one that is not there.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  if (!std::filesystem::is_directory(dir)) return names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  return names;
}

// Starts the server and waits for it to end by itself; its standard error.
std::string refused_start(torva_server& s) {
  s.start();
  EXPECT_TRUE(s.wait_exit(30000)) << "the server did not end";
  EXPECT_EQ(s.exit_code, 1);
  return read_file(s.dir.file("stderr.txt"));
}

// Runs a program in dir to its end (at most 30 s): its exit status, and
// its standard output and error in *text.
int run_program(const std::string& dir, std::vector<std::string> args, std::string* text) {
  std::string out = dir + "/program.txt";
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(99);
    if (!std::freopen(out.c_str(), "w", stdout)) _exit(98);
    dup2(fileno(stdout), 2);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(97);
  }
  int code = -1;
  for (int waited = 0; waited < 30000 && code == -1; waited += 20) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid)
      code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (code == -1) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  *text = read_file(out);
  return code;
}

// Each value the server would misread (PORT abc listened on 119, PORT 99999
// on 34463, LOGLVL verbose lost the warnings, SPOOL /nonexistent/spool was
// made on the root disk) stops the start with its line and why, and no file
// of the server is made.
TEST(settings_e2e, a_value_not_of_its_kind_stops_the_start_and_touches_nothing) {
  struct Case {
    std::string extra;             // lines after the nine of configure
    std::vector<std::string> why;  // the reasons, by line from the first extra line
  };
  const std::string missing = "/nonexistent-torva-dir/spool";
  const Case cases[] = {
      {"PORT abc\n", {"PORT abc: not a port number (1 to 65535)"}},
      {"PORT 99999\n", {"PORT 99999: not a port number (1 to 65535)"}},
      {"PORT -1\n", {"PORT -1: not a port number (1 to 65535)"}},
      {"DISKSPACE lots\n", {"DISKSPACE lots: not a whole number of megabytes (such as 5000)"}},
      {"DISKSPACE 500GB\n", {"DISKSPACE 500GB: not a whole number of megabytes (such as 5000)"}},
      {"LOGLVL verbose\n", {"LOGLVL verbose: not a log level (error, warn, info, debug or flush)"}},
      {"NODNS maybe\n", {"NODNS maybe: not true or false (true, false, on, off, yes, no)"}},
      {"EXPIRE_AT 99 99\n", {"EXPIRE_AT 99 99: minute 99 is not 0 to 59"}},
      {"MAX_ITEMS -5\n", {"MAX_ITEMS -5: must be 0 or more"}},
      {"MAX_GROUPS -5\n", {"MAX_GROUPS -5: must be 1000 or more"}},
      {"MYNAME\n", {"MYNAME: needs a value"}},
      {"SPOOL " + missing + "\n", {"SPOOL " + missing + ": no such directory"}},
      // Every mistake at once, in the order of the file.
      {"PORT abc\nORG fine\nNODNS maybe\nEXPIRE_AT 99 99\n",
       {"PORT abc: not a port number", "", "NODNS maybe: not true or false", "EXPIRE_AT 99 99: minute 99"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra);
    torva_server s;
    s.configure(readers, c.extra);
    std::string err = refused_start(s);
    for (size_t i = 0; i < c.why.size(); i++) {
      if (c.why[i].empty()) continue;
      EXPECT_NE(err.find("torva: not started: " + line_of(s, FIRST_EXTRA_LINE + int(i)) + c.why[i]),
                std::string::npos)
          << err;
    }
    for (const char* d : {"work", "log", "history", "spool"})
      EXPECT_EQ(entries(s.dir.file(d)).size(), 0u) << d;
  }
  EXPECT_FALSE(std::filesystem::exists("/nonexistent-torva-dir"));
}

// The directories a server needs are checked, never made: a missing LOGDIR
// ran with no log at all, a CONFIG pointing nowhere refused every client, a
// misspelt FTS_DIR lost every expiry's list for the full-text index.
TEST(settings_e2e, a_directory_that_is_not_there_stops_the_start) {
  for (const char* key : {"CONFIG", "WORKAREA", "LOGDIR", "SPOOL", "FTS_DIR"}) {
    SCOPED_TRACE(key);
    torva_server s;
    std::string gone = s.dir.file("gone");
    s.configure(readers, std::string(key) + " " + gone + "\n");
    std::string err = refused_start(s);
    EXPECT_NE(err.find("torva: not started: " + line_of(s, FIRST_EXTRA_LINE) + key + " " + gone +
                       ": no such directory"),
              std::string::npos)
        << err;
    EXPECT_FALSE(std::filesystem::exists(gone));
  }
}

// A group refuses a full-text directory that is not there as the server
// does, before it starts any process.
TEST(settings_e2e, a_group_does_not_start_on_a_full_text_directory_that_is_not_there) {
  torva_server s;
  std::string gone = s.dir.file("ftz");
  s.configure(readers, "SLAVE_N 2\nFTS_DIR " + gone + "\n");
  std::string text;
  EXPECT_EQ(run_program(s.dir.path, {JORSIL_BIN}, &text), 1) << text;
  EXPECT_NE(text.find("jorsil: not started: torva.conf line " + std::to_string(FIRST_EXTRA_LINE + 1) +
                      ": FTS_DIR " + gone + ": no such directory"),
            std::string::npos)
      << text;
  EXPECT_EQ(entries(s.dir.file("work")).size(), 0u);
  EXPECT_FALSE(std::filesystem::exists(gone));
}

// A misspelt key is a warning with its file, line and the nearest key, on
// standard error and in the log; the server runs on the rest.
TEST(settings_e2e, a_misspelt_key_is_a_warning_and_the_server_runs) {
  torva_server s;
  s.configure(readers, "PROT 26540\nPORT=26540\nFOO_BAR 1\n");
  s.start();
  int fd = s.connect();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(tcp_read_line(fd, reply_wait_ms).substr(0, 4), "200 ");
  close(fd);
  std::string err = read_file(s.dir.file("stderr.txt"));
  const std::string warnings[] = {
      line_of(s, FIRST_EXTRA_LINE) + "unknown key PROT ignored; the nearest known key is PORT",
      line_of(s, FIRST_EXTRA_LINE + 1) +
          "unknown key PORT=... ignored; write the key and its value apart: PORT VALUE",
      line_of(s, FIRST_EXTRA_LINE + 2) + "unknown key FOO_BAR ignored; the nearest known key is ",
  };
  std::string log = s.log();
  for (const std::string& w : warnings) {
    EXPECT_NE(err.find("torva: warning: " + w), std::string::npos) << err;
    EXPECT_NE(log.find("config: " + w), std::string::npos) << log;
  }
  EXPECT_TRUE(s.stop());
}

// The rule files are read at the start as they will be used: a rule the
// server cannot read stops the start with its file, line and why, where it
// used to drop every client (access.conf), log "fatal" and run on
// (newsfeeds.conf) or be ignored at every walk (expire.conf).
TEST(settings_e2e, a_rule_file_it_cannot_read_stops_the_start) {
  struct Case {
    const char* file;  // under conf/
    std::string text;
    std::string why;  // after "PATH line "
  } cases[] = {
      {"access.conf", "# readers\n127.0.0.1:rp\n",
       "2: a rule has 4 to 6 fields (hosts:rights:user:password[:groups[:options]]), this one has 2"},
      {"access.conf", "127.0.0.1:rpx:::*\n", "1: rights rpx: unknown right x"},
      {"access.conf", "127.0.0.1:rp:::*:con=5,speedy=3\n", "1: unknown option speedy=3"},
      {"newsfeeds.conf", "site peer\n  groups *\n", "1: site peer: the first site must be me (site me)"},
      {"newsfeeds.conf", "site me\n  grups *\n", "2: unknown word grups"},
      {"expire.conf", "remember 7\nupto 100 groups * keep 5\nkeepit 9\n", "3: unknown word keepit"},
      {"expire.conf", "upto 100 groups * kept 5\n", "1: unknown word kept"},
      {"expire.conf", "upto 100 * keep 5\n", "1: upto 100: the word after the percentage must be groups"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    torva_server s;
    s.configure(readers);
    s.dir.write(std::string("conf/") + c.file, c.text);
    std::string err = refused_start(s);
    EXPECT_NE(err.find("torva: not started: " + s.dir.file(std::string("conf/") + c.file) + " line " + c.why),
              std::string::npos)
        << err;
  }
}

// A reload of a torva.conf with a bad value keeps every setting in force and
// logs why; the mended file is taken at the next reload.
TEST(settings_e2e, a_refused_reload_keeps_the_settings_in_force) {
  torva_server s;
  s.configure(readers, "WELCOME first words\n");
  s.dir.write_private("work/kestrick.pass", manager_password + "\n");
  s.start();
  int fd = s.connect();
  ASSERT_GE(fd, 0);
  EXPECT_NE(tcp_read_line(fd, reply_wait_ms).find("first words"), std::string::npos);
  std::string good = read_file(s.conf_path());
  s.dir.write("torva.conf", good + "WELCOME second words\nNODNS maybe\n");
  std::string said = manager_fcmd(fd, "reload");
  std::string log = s.log();
  EXPECT_NE(log.find("config: " + line_of(s, FIRST_EXTRA_LINE + 2) + "NODNS maybe: not true or false"),
            std::string::npos)
      << log;
  // The manager hears it too, not only the log.
  EXPECT_NE(said.find("not reloaded, the one in force stays: " + line_of(s, FIRST_EXTRA_LINE + 2) +
                      "NODNS maybe: not true or false"),
            std::string::npos)
      << said;
  EXPECT_NE(log.find("config: " + s.conf_path() + " refused, the settings in force stay"), std::string::npos);
  int second = s.connect();
  ASSERT_GE(second, 0);
  EXPECT_NE(tcp_read_line(second, reply_wait_ms).find("first words"), std::string::npos);
  close(second);
  // A directory the server works in that is not there is refused as at start.
  std::string gone = s.dir.file("gone");
  s.dir.write("torva.conf", good + "WELCOME second words\nWORKAREA " + gone + "\n");
  manager_fcmd(fd, "reload");
  EXPECT_NE(s.log().find("config: " + line_of(s, FIRST_EXTRA_LINE + 2) + "WORKAREA " + gone +
                         ": no such directory"),
            std::string::npos)
      << s.log();
  second = s.connect();
  ASSERT_GE(second, 0);
  EXPECT_NE(tcp_read_line(second, reply_wait_ms).find("first words"), std::string::npos);
  close(second);
  EXPECT_FALSE(std::filesystem::exists(gone));
  s.dir.write("torva.conf", good + "WELCOME second words\n");
  manager_fcmd(fd, "reload");
  int third = s.connect();
  ASSERT_GE(third, 0);
  EXPECT_NE(tcp_read_line(third, reply_wait_ms).find("second words"), std::string::npos);
  close(third);
  close(fd);
  EXPECT_TRUE(s.stop());
}

// The companions read torva.conf through the same table: jorsil refuses
// what the server would, before it starts any process; kestrick and vorn
// say the error and exit 2 rather than act on a bad value.
TEST(settings_e2e, the_companions_refuse_what_the_server_would) {
  torva_server s;
  s.configure(readers, "SLAVE_N 2\nSLAVE_PORTS 7500 abc\n");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string prefix;
  } cases[] = {
      {{JORSIL_BIN}, 1, "jorsil: not started: "},
      {{KESTRICK_BIN, "status"}, 2, "kestrick: "},
      {{VORN_BIN, "peer.example"}, 2, "vorn: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    std::string text;
    EXPECT_EQ(run_program(s.dir.path, c.args, &text), c.status) << text;
    // Each reads the torva.conf of the directory it is started in.
    EXPECT_NE(text.find(c.prefix + "torva.conf line " + std::to_string(FIRST_EXTRA_LINE + 1) +
                        ": SLAVE_PORTS 7500 abc: abc is not a port number"),
              std::string::npos)
        << text;
  }
  EXPECT_EQ(entries(s.dir.file("work")).size(), 0u);
}

}  // namespace
