// End-to-end: an administrator sees every mistake of the configuration at
// once, before the server opens, locks or writes anything. A value of
// torva.conf that is not of its key's kind, a directory that is not there,
// a rule of access.conf, newsfeeds.conf or expire.conf the server cannot
// read as written: each stops the start with "torva: not started: FILE line
// N: ..." on standard error and exit status 1, touching nothing. So do the
// settings it used to start on and then refuse every reader or post with: a
// BIND_IN that names no address, a MYNAME no message-id can hold, a missing
// access.conf, newsfeeds.conf or (where it is not made anew) active.dat; an
// access.conf without a rule is said once. A misspelt key is a warning
// naming the nearest key, and the server runs. A running server given a bad
// torva.conf keeps the settings in force and says why; jorsil refuses what
// the server would, and kestrick and vorn say the error and exit 2 instead
// of acting on it.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/manager_link.h"
#include "tests/e2e/torva_server.h"
#include "tests/support/tcp_client.h"
#include "tests/support/tmpdir.h"

namespace {

const std::string readers = "127.0.0.1:rpi:::*\n";
// torva_server::configure writes ten lines before the extra ones.
constexpr int FIRST_EXTRA_LINE = 11;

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

size_t count_in(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

// Starts the server and waits for it to end by itself; its standard error.
std::string refused_start(torva_server& s) {
  s.start();
  EXPECT_TRUE(s.wait_exit(30000)) << "the server did not end";
  EXPECT_EQ(s.exit_code, 1);
  return read_file(s.dir.file("stderr.txt"));
}

// Starts the server and waits for its greeting, which comes once the start
// has read every file; its standard error so far.
std::string served_start(torva_server& s) {
  s.start();
  int fd = s.connect();
  EXPECT_GE(fd, 0) << "the server did not listen";
  if (fd >= 0) {
    EXPECT_EQ(tcp_read_line(fd, reply_wait_ms).substr(0, 4), "200 ");
    close(fd);
  }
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
  std::string err = served_start(s);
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

// Each setting the server used to take without a word is named with its
// file and line: those it cannot use as written stop the start, lines it
// skips or keeps as read are warned of on standard error as it starts.
// torva.conf rows are lines after the ten of configure; the other files
// are written whole. "@" in a text stands for the server's directory.
TEST(settings_e2e, every_setting_taken_without_a_word_is_named_with_its_file_and_line) {
  struct Case {
    const char* file;  // under the server's directory
    int line;
    std::string text;
    std::string said;  // after "FILE line N: "
    bool refused;      // else a warning, and the server runs
  };
  const Case cases[] = {
      // It listened on 119, beside or in place of another server there.
      {"torva.conf", FIRST_EXTRA_LINE, "PORT 0\n", "PORT 0: not a port number (1 to 65535)", true},
      {"torva.conf", FIRST_EXTRA_LINE, "PORT\n", "PORT: needs a value", true},
      {"torva.conf", FIRST_EXTRA_LINE + 1, "ORG\nNODNS\n", "NODNS: needs a value", true},
      // It failed later, at "Cannot lock histroy/history.lock".
      {"torva.conf", FIRST_EXTRA_LINE, "HISTORY @/histroy\n", "HISTORY @/histroy: no such directory", true},
      {"conf/newsfeeds.conf", 3, "site me\n  groups *\nsite me\n",
       "site me: named before, on line 1 (each site once)", true},
      // It said only "Channel closed or didn't open" at each connection.
      {"conf/newsfeeds.conf", 4, "site me\n  groups *\nsite peer\n  to 127.0.0.1:abc\n",
       "to 127.0.0.1:abc: the port of 127.0.0.1 is not a port number (1 to 65535)", true},
      {"conf/expire.conf", 3, "remember 5\npile 1 groups alt.*\nupto 50 groups * default 3\n",
       "upto beside the pile line 2: Cannot define pile AND upto rules in expire.conf", true},
      {"work/active.dat", 2, "TORVA V4.0\nmisc.test 0 1 z\n",
       "group misc.test status z is none of y, m, n, x, j, e, d; kept as read", false},
      {"work/active.dat", 3, "TORVA V4.0\nmisc.a 0 1 y\nmisc.b 0 1 y q\n",
       "group misc.b cached q is none of c, n; kept as read", false},
      // The password field is never shown: the line may hold one.
      {"conf/users.dat", 2, "# users\nalice secret words\n",
       "1 of the 6 fields of a user (user:password:access:groups:name:usergroups); skipped", false},
      {"conf/control.conf", 2, "# rules\nnewgroup:*:*\n",
       "3 of the 4 fields of a rule (command:sender:groups:action); skipped", false},
      {"conf/control.conf", 1, "newgroup:*:*:explode\n",
       "action explode is none of drop, log, mail, doit, mail,doit, mail,log: a message it matches is left "
       "alone",
       false},
      {"conf/domain.conf", 2, "domain news.example\nlisten 10.0.0.1\n",
       "unknown word listen (domain, ip, org); skipped", false},
      {"conf/domain.conf", 2, "domain news.example\nip ten.0.0.1\n",
       "ip ten.0.0.1: not an address such as 10.0.0.1; no connection matches it", false},
  };
  auto at_dir = [](std::string text, const torva_server& s) {
    for (size_t at; (at = text.find('@')) != std::string::npos;) text.replace(at, 1, s.dir.path);
    return text;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + ": " + c.text);
    torva_server s;
    bool conf = std::string(c.file) == "torva.conf";
    s.configure(readers, conf ? at_dir(c.text, s) : "");
    if (!conf) s.dir.write(c.file, c.text);
    std::string where = s.dir.file(c.file) + " line " + std::to_string(c.line) + ": " + at_dir(c.said, s);
    if (c.refused) {
      std::string err = refused_start(s);
      EXPECT_NE(err.find("torva: not started: " + where), std::string::npos) << err;
      continue;
    }
    std::string err = served_start(s);
    EXPECT_EQ(count_in(err, "torva: warning: " + where + "\n"), 1u) << err;
    EXPECT_NE(s.log().find(where), std::string::npos);
    EXPECT_EQ(err.find("secret"), std::string::npos) << err;
    EXPECT_TRUE(s.stop());
  }
}

// Settings the server used to start on and then refuse every reader or
// every post with (or listen on every address): each stops the start and
// names its line or its file. A missing active.dat is refused only where
// the server would not make it anew: in a work area used before, and in a
// read-only server, which takes its groups from the writer.
TEST(settings_e2e, a_setting_that_would_refuse_every_reader_or_post_stops_the_start) {
  struct Case {
    const char* name;
    std::string extra;                                   // torva.conf lines after the nine
    std::function<void(torva_server&)> before;           // then, before the start
    std::function<std::string(const torva_server&)> why;  // after "torva: not started: "
  };
  auto gone = [](const char* file) {
    return [file](torva_server& s) { std::filesystem::remove(s.dir.file(file)); };
  };
  const Case cases[] = {
      {"a listening address that names none", "BIND_IN no-such-host.invalid\n", nullptr,
       [](const torva_server& s) {
         return line_of(s, FIRST_EXTRA_LINE) + "BIND_IN no-such-host.invalid: no address found for it";
       }},
      {"a name with a blank", "MYNAME news server\n", nullptr,
       [](const torva_server& s) {
         return line_of(s, FIRST_EXTRA_LINE) + "MYNAME news server: not a host name (no blanks, < or >)";
       }},
      {"a name in brackets", "MYNAME <news.example>\n", nullptr,
       [](const torva_server& s) {
         return line_of(s, FIRST_EXTRA_LINE) + "MYNAME <news.example>: not a host name (no blanks, < or >)";
       }},
      {"no access.conf", "", gone("conf/access.conf"),
       [](const torva_server& s) {
         return s.dir.file("conf/access.conf") + ": cannot be read (No such file or directory)";
       }},
      {"no newsfeeds.conf", "", gone("conf/newsfeeds.conf"),
       [](const torva_server& s) {
         return s.dir.file("conf/newsfeeds.conf") + ": cannot be read (No such file or directory)";
       }},
      {"a newsfeeds.conf without the local feed", "",
       [](torva_server& s) { s.dir.write("conf/newsfeeds.conf", "# feeds\n\n"); },
       [](const torva_server& s) {
         return s.dir.file("conf/newsfeeds.conf") + ": no site me (the first site must be me)";
       }},
      {"no active.dat where a server ran before", "",
       [](torva_server& s) {
         s.dir.write("work/active.dat", "TORVA V4.0\nlocal.moderated 0 1 m\n");
         s.start();
         int fd = s.connect();
         ASSERT_GE(fd, 0);
         close(fd);
         ASSERT_TRUE(s.stop());
         std::filesystem::remove(s.dir.file("work/active.dat"));
       },
       [](const torva_server& s) {
         return s.dir.file("work/active.dat") + ": missing in a work area used before; put the groups back";
       }},
      {"a read-only server without active.dat", "READONLY_ID 1\n", nullptr,
       [](const torva_server& s) {
         return s.dir.file("work/active.dat") + ": missing; a read-only server takes its groups from the writer's";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    torva_server s;
    s.configure(readers, c.extra);
    if (c.before) c.before(s);
    if (HasFatalFailure()) return;
    std::string err = refused_start(s);
    EXPECT_NE(err.find("torva: not started: " + c.why(s)), std::string::npos) << err;
  }
}

// A fresh work area needs no active.dat: the first start makes it. An
// access.conf without a rule may be meant: the start says once that nobody
// may connect, and nobody can.
TEST(settings_e2e, a_first_start_makes_its_groups_and_an_empty_access_conf_is_said_once) {
  torva_server s;
  s.configure("# nobody yet\n\n");
  s.start();
  std::string log;
  ASSERT_TRUE([&] {
    for (int i = 0; i < 600; i++) {
      log = s.log();
      if (log.find("Server initialized and running") != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }()) << log;
  int fd = s.connect();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(tcp_read_line(fd, reply_wait_ms).substr(0, 4), "502 ");
  close(fd);
  ASSERT_TRUE(s.stop());
  const std::string said = s.dir.file("conf/access.conf") + " holds no rule: nobody may connect";
  std::string err = read_file(s.dir.file("stderr.txt"));
  EXPECT_EQ(count_in(err, "torva: warning: " + said), 1u) << err;
  EXPECT_EQ(count_in(s.log(), "access: " + said), 1u);
  EXPECT_NE(read_file(s.dir.file("work/active.dat")).find("control "), std::string::npos);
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

// jorsil listens where the server would: a BIND_IN that names no address
// stops it before it starts any process, where it listened on every
// address.
TEST(settings_e2e, jorsil_refuses_a_listening_address_that_names_none) {
  torva_server s;
  s.configure(readers, "SLAVE_N 2\nBIND_IN no-such-host.invalid\n");
  std::string text;
  EXPECT_EQ(run_program(s.dir.path, {JORSIL_BIN}, &text), 1) << text;
  EXPECT_NE(text.find("jorsil: not started: torva.conf line " + std::to_string(FIRST_EXTRA_LINE + 1) +
                      ": BIND_IN no-such-host.invalid: no address found for it"),
            std::string::npos)
      << text;
  EXPECT_EQ(entries(s.dir.file("work")).size(), 0u);
}

}  // namespace
