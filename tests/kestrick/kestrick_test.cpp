// The control client: its command line, the server address, the manager
// line, and the users file written by -adduser.
#include "companions/kestrick/kestrick.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "lib/config.h"
#include "lib/manager_key.h"
#include "lib/manager_password.h"
#include "lib/user_password.h"
#include "tests/support/tcp_client.h"
#include "tests/support/test_config.h"
#include "tests/support/tmpdir.h"

namespace {

kestrick_args parse(std::vector<std::string> words, cmdline* verdict = nullptr) {
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  kestrick_args a;
  cmdline c = kestrick_parse(int(argv.size()), argv.data(), &a);
  if (verdict) *verdict = c;
  return a;
}

std::vector<std::string> many(int count) {
  std::vector<std::string> words = {"kestrick"};
  while (int(words.size()) < count) words.push_back("w");
  return words;
}

TEST(kestrick_parse, options_and_command_text) {
  struct Case {
    std::vector<std::string> argv;
    kestrick_mode mode;
    int slave;
    std::string config;
    bool verbose;
    std::string text;
  };
  const Case cases[] = {
      {{"kestrick", "-s", "2", "status"}, kestrick_mode::send, 2, "", false, "status "},
      {{"kestrick", "-s2", "status"}, kestrick_mode::send, 2, "", false, "status "},
      {{"kestrick", "-c", "my.conf", "cached", "rec.*", "30"}, kestrick_mode::send, -1, "my.conf",
       false, "cached rec.* 30 "},
      {{"kestrick", "-v", "-c", "a/b.conf", "status"}, kestrick_mode::send, -1, "a/b.conf", true,
       "status "},
      // From the word on everything is the command's, switches or not.
      {{"kestrick", "loglvl", "-s", "--help"}, kestrick_mode::send, -1, "", false, "loglvl -s --help "},
      {many(30), kestrick_mode::send, -1, "", false, "w w w w w w w w w w w w w w w w w w w w w w w w w w w w w "},
      {{"kestrick", "-adduser", "bob", "pw", "users"}, kestrick_mode::adduser, -1, "", false, ""},
  };
  for (const Case& c : cases) {
    cmdline verdict;
    kestrick_args a = parse(c.argv, &verdict);
    std::string shown = c.argv.size() > 1 ? c.argv[1] : "";
    EXPECT_EQ(verdict.fault, "") << shown;
    EXPECT_FALSE(verdict.help) << shown;
    EXPECT_EQ(a.mode, c.mode) << shown;
    EXPECT_EQ(a.slave, c.slave) << shown;
    EXPECT_EQ(a.config, c.config) << shown;
    EXPECT_EQ(a.verbose, c.verbose) << shown;
    EXPECT_EQ(a.text, c.text) << shown;
  }
  kestrick_args a = parse({"kestrick", "-adduser", "bob", "Secret", "users,staff"});
  EXPECT_EQ(a.user, "bob");
  EXPECT_EQ(a.password, "Secret");
  EXPECT_EQ(a.groups, "users,staff");
}

// Lines that ask for nothing, or for what kestrick does not do, are refused
// with the reason; --help is no command either.
TEST(kestrick_parse, refused_lines_and_help) {
  struct Case {
    std::vector<std::string> argv;
    const char* fault;  // "" for help
  };
  const Case cases[] = {
      {{"kestrick"}, "a manager WORD is needed"},
      {{"kestrick", "-s", "2"}, "a manager WORD is needed"},
      {{"kestrick", "-stop", "status"}, "unknown switch -stop"},
      {{"kestrick", "-s", "two", "status"}, "-s needs a number, not \"two\""},
      {{"kestrick", "-c"}, "-c needs a value"},
      {{"kestrick", "-adduser", "bob", "pw"}, "-adduser needs USER PASSWORD USERGROUPS"},
      {{"kestrick", "-adduser", "bob", "pw", "users", "more"}, "-adduser needs USER PASSWORD USERGROUPS"},
      {{"kestrick", "-adduser", "bob:x", "pw", "users"},
       "the user name and the user groups may not hold ':' or line ends"},
      {{"kestrick", "-adduser", "bob", "pw", "users\nevil:"},
       "the user name and the user groups may not hold ':' or line ends"},
      {many(31), "Too many arguments, on unix you must quote wild card arguments\ne.g. kestrick cached \"rec.*\""},
      {{"kestrick", "--help"}, ""},
      {{"kestrick", "-h"}, ""},
  };
  for (const Case& c : cases) {
    cmdline verdict;
    parse(c.argv, &verdict);
    std::string shown = c.argv.size() > 1 ? c.argv[1] : "kestrick";
    EXPECT_EQ(verdict.fault, c.fault) << shown;
    EXPECT_EQ(verdict.help, !*c.fault) << shown;
  }
}

TEST(kestrick_address, main_port_and_slave_ports) {
  temp_dir dir;
  struct Case {
    std::string conf;
    std::vector<std::string> argv;
    std::string address;
  };
  const Case cases[] = {
      // Where the server listens: MYNAME is its name, which may resolve
      // elsewhere or nowhere.
      {"MYNAME news.test\nPORT 1190\n", {"kestrick", "status"}, "127.0.0.1:1190"},
      {"MYNAME news.test\n", {"kestrick", "status"}, "127.0.0.1:119"},
      {"MYNAME news.test\nPORT 1190\nBIND_IN 127.0.0.5\n", {"kestrick", "status"}, "127.0.0.5:1190"},
      // The processes of a group listen on loopback only.
      {"MYNAME news.test\nPORT 1190\n", {"kestrick", "-s", "2", "status"}, "127.0.0.1:7502"},
      {"MYNAME news.test\nSLAVE_PORTS 8000\n", {"kestrick", "-s1", "status"}, "127.0.0.1:8001"},
      // In a group the news port is jorsil's: the words go to the master.
      {"MYNAME news.test\nPORT 1190\nSLAVE_N 3\nSLAVE_PORTS 8000\n", {"kestrick", "status"},
       "127.0.0.1:8000"},
      {"MYNAME news.test\nPORT 1190\nSLAVE_N 3\n", {"kestrick", "-s", "2", "status"}, "127.0.0.1:7502"},
      {"MYNAME news.test\nPORT 1190\nSLAVE_N 1\n", {"kestrick", "status"}, "127.0.0.1:1190"},
  };
  for (const Case& c : cases) {
    test_config(dir, c.conf);
    EXPECT_EQ(kestrick_address(parse(c.argv)), c.address) << c.conf;
  }
}

TEST(kestrick_fcmd_line, password_then_words_each_with_a_blank) {
  EXPECT_EQ(kestrick_fcmd_line("pw", parse({"kestrick", "-s", "2", "status"}).text),
            "fcmd pw status \r\n");
  EXPECT_EQ(kestrick_fcmd_line("pw", ""), "fcmd pw \r\n");
}

// The challenge the scripted server gives.
const std::string CHALLENGE = "0123456789abcdef00112233445566ff";

// A scripted server on loopback: it greets, answers fcmd_login with the
// challenge, reads the client's two lines, sends the reply pieces one by
// one and closes.
struct fake_server {
  int listener = -1;
  int port = 0;
  std::string received;
  std::thread thread;
  explicit fake_server(std::vector<std::string> pieces) {
    listener = tcp_listen_any(&port);
    thread = std::thread([this, pieces] {
      int fd = accept(listener, nullptr, nullptr);
      if (fd < 0) return;
      tcp_send(fd, pieces.front());
      received = tcp_read_line(fd, 5000);
      tcp_send(fd, "388 " + CHALLENGE + " is hash code\r\n");
      received += tcp_read_line(fd, 5000);
      received += tcp_read_line(fd, 5000);
      for (size_t i = 1; i < pieces.size(); i++) {
        tcp_send(fd, pieces[i]);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      close(fd);
    });
  }
  ~fake_server() {
    if (thread.joinable()) thread.join();
    close(listener);
  }
};

// kestrick_send of the word to the scripted server; what it said on
// standard error goes to *said (standard output is dropped). The server's
// thread has ended when it returns.
int send_to(fake_server& server, const std::string& word, std::string* said) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  int status = kestrick_send(parse({"kestrick", word}));
  testing::internal::GetCapturedStdout();
  *said = testing::internal::GetCapturedStderr();
  // Wakes the accept when the client never came.
  shutdown(server.listener, SHUT_RDWR);
  server.thread.join();
  return status;
}

// The challenge asked first (its line not printed), the answer to it under
// the manager key, the CRs removed from what is printed, the greeting and
// goodbye only with -v, and the exit status: 0 for a word done, 1 for one
// refused, 2 when the answer never came whole.
TEST(kestrick_send, answers_the_challenge_with_the_key_and_prints_the_answer) {
  struct Case {
    std::vector<std::string> pieces;  // the greeting, then the answer
    std::string word;
    bool verbose;
    std::string printed;
    int status;
  };
  const std::string hello = "200 ready\r\n", bye = "205 bye\r\n", done = "281 Completed\r\n";
  const Case cases[] = {
      {{hello, "Setting {rec.*} to cached 30 days \r\n", done, bye}, "status", false,
       "Setting {rec.*} to cached 30 days \n281 Completed\n", 0},
      {{hello, "181 Unknown Manager command, try HELP\r\n" + done, bye}, "status", false,
       "181 Unknown Manager command, try HELP\n281 Completed\n", 1},
      {{hello, "181 Unknown Manager command, try HELP\r\n" + done, bye}, "status", true,
       "200 ready\n181 Unknown Manager command, try HELP\n281 Completed\n205 bye\n", 1},
      {{hello, "481 TORVA is st", "ill busy\r\n", done}, "isbusy", false,
       "481 TORVA is still busy\n281 Completed\n", 1},
      {{hello, "181 TORVA is not busy\r\n", done}, "isbusy", false,
       "181 TORVA is not busy\n281 Completed\n", 0},
      // A report shows what it shows: its lines refuse nothing.
      {{hello, "\r\n500 lines of a file\r\n.\r\n", done}, "showfile", false,
       "\n500 lines of a file\n.\n281 Completed\n", 0},
      {{hello, "New group {x}\r\n", "500 Group creation failed, check ME feed\r\n", done},
       "newgroup", false, "New group {x}\n500 Group creation failed, check ME feed\n281 Completed\n", 1},
      // A warning before the work is no refusal.
      {{hello, "500 Warning: this command locks up the server for several minutes\r\n", done},
       "backup", false, "500 Warning: this command locks up the server for several minutes\n281 Completed\n", 0},
      // An answer longer than one read.
      {{hello, std::string(2500, 'x') + "\r\n" + done}, "help", false,
       std::string(2500, 'x') + "\n281 Completed\n", 0},
      // Cut short: not done, unless the word ends the server without an
      // answer; shutdown and exit answer before it ends.
      {{hello, "Halfway"}, "status", false, "Halfway\n", 2},
      {{hello}, "crash_exit", false, "", 0},
      {{hello}, "shutdown", false, "", 2},
      {{hello, " Shutting down \r\n", done}, "shutdown", false, " Shutting down \n281 Completed\n", 0},
  };
  for (const Case& c : cases) {
    temp_dir dir;
    fake_server server(c.pieces);
    ASSERT_GE(server.listener, 0);
    test_config(dir, "MYNAME 127.0.0.1\nPORT " + std::to_string(server.port) + "\n");
    ASSERT_EQ(manager_password_set("Pw1"), 1);
    std::string key = manager_key();
    ASSERT_EQ(key.size(), 64u);
    kestrick_args a = parse({"kestrick", c.word});
    a.verbose = c.verbose;
    testing::internal::CaptureStdout();
    int status = kestrick_send(a);
    std::string printed = testing::internal::GetCapturedStdout();
    // Wakes the accept when the client never came.
    shutdown(server.listener, SHUT_RDWR);
    server.thread.join();
    EXPECT_EQ(server.received,
              "fcmd_login\r\nfcmd " + manager_answer(key, manager_purpose::word, CHALLENGE, c.word + " ") + " " + c.word +
                  " \r\nquit\r\n");
    EXPECT_EQ(server.received.find("Pw1"), std::string::npos);
    EXPECT_EQ(printed, c.printed) << c.word;
    EXPECT_EQ(status, c.status) << c.word << ": " << printed;
  }
}

// A server that does not greet, or refuses the challenge, is not asked.
TEST(kestrick_send, no_greeting_or_a_refused_challenge_sends_no_word) {
  struct Case {
    std::string said;  // all the server says before it closes
    int status;
  } cases[] = {
      {"502 You have no permission to talk\r\n", 2},
      {"", 2},
      {"200 ready\r\n500 fcmd_login refused\r\n", 1},
      // A challenge of a few digits, as servers gave before, could be
      // recorded and come again: no answer to it is sent.
      {"200 ready\r\n388 4242 is hash code\r\n", 2},
      {"200 ready\r\n388  is hash code\r\n", 2},
      {"200 ready\r\n388 " + std::string(32, 'G') + " is hash code\r\n", 2},
  };
  for (const Case& c : cases) {
    temp_dir dir;
    int port = 0;
    int listener = tcp_listen_any(&port);
    ASSERT_GE(listener, 0);
    std::string received;
    std::thread peer([&] {
      int fd = accept(listener, nullptr, nullptr);
      if (fd < 0) return;
      tcp_send(fd, c.said);
      received = tcp_read(fd, 1000, 500);
      close(fd);
    });
    test_config(dir, "MYNAME 127.0.0.1\nPORT " + std::to_string(port) + "\n");
    ASSERT_EQ(manager_password_set("Pw1"), 1);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int status = kestrick_send(parse({"kestrick", "status"}));
    testing::internal::GetCapturedStdout();
    std::string said = testing::internal::GetCapturedStderr();
    shutdown(listener, SHUT_RDWR);
    peer.join();
    close(listener);
    EXPECT_EQ(status, c.status) << c.said;
    EXPECT_EQ(received.find("fcmd "), std::string::npos) << c.said << received;
    // Not asked is said; a refusal is the server's line itself.
    EXPECT_EQ(said.empty(), c.status != 2) << c.said << said;
  }
}

// Without a key to read (a copy of kestrick.pass elsewhere) the answer is
// the hashed one under the password; kestrick makes no key of its own, nor
// a password file: with neither there is no proof.
TEST(kestrick_proof, the_key_when_there_is_one_else_the_password_hashed) {
  temp_dir dir;
  test_config(dir);
  std::string proof, fault;
  const std::string other_challenge(32, 'e');
  EXPECT_EQ(kestrick_proof(CHALLENGE, "status ", &proof, &fault), 0);
  EXPECT_EQ(fault, "cannot read " + std::string(work_path("kestrick.pass")) +
                       ": No such file or directory");
  EXPECT_FALSE(file_present(work_path("kestrick.pass")));
  ASSERT_EQ(manager_password_set("Pw1"), 1);
  ASSERT_EQ(kestrick_proof(CHALLENGE, "status ", &proof, &fault), 1);
  EXPECT_EQ(proof, manager_answer("Pw1", manager_purpose::word, CHALLENGE, "status "));
  EXPECT_FALSE(file_present(work_path("manager.key")));
  std::string key = manager_key();
  ASSERT_EQ(kestrick_proof(CHALLENGE, "status ", &proof, &fault), 1);
  EXPECT_EQ(proof, manager_answer(key, manager_purpose::word, CHALLENGE, "status "));
  std::string other;
  ASSERT_EQ(kestrick_proof(other_challenge, "status ", &other, &fault), 1);
  EXPECT_NE(proof, other);
  ASSERT_EQ(kestrick_proof(CHALLENGE, "shutdown ", &other, &fault), 1);
  EXPECT_NE(proof, other);
}

// A key file that group or others may read or write is never used: a copy
// may have been taken, so kestrick puts a new key in its place, as the
// server would, and answers with that one. A loose password file is refused
// as the server refuses it: nothing is sent, not even with the setting that
// stands in for a missing password, and kestrick says which file it is and
// the chmod that mends it. A key file that is fine keeps a loose
// kestrick.pass out of the way, as kestrick never reads it then.
TEST(kestrick_send, a_secret_file_open_to_others_is_refused) {
  struct Case {
    const char* key_mode;   // "" no key file
    const char* pass_mode;  // "" no kestrick.pass
    const char* refused;    // the file named ("manager.key": replaced), "" none
  } cases[] = {
      {"0644", "0600", "manager.key"}, {"0640", "", "manager.key"},
      {"0604", "0600", "manager.key"}, {"0660", "0644", "manager.key"},
      {"", "0644", "kestrick.pass"},   {"", "0640", "kestrick.pass"},
      {"", "0606", "kestrick.pass"},   {"0600", "0644", ""},
      {"0400", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("key ") + c.key_mode + ", kestrick.pass " + c.pass_mode);
    temp_dir dir;
    fake_server server({"200 ready\r\n", "281 Completed\r\n"});
    ASSERT_GE(server.listener, 0);
    test_config(dir, "MYNAME 127.0.0.1\nPORT " + std::to_string(server.port) +
                         "\nMANAGER_PASSWORD Set1ting\n");
    std::string key_path = work_path("manager.key");
    std::string pass_path = work_path("kestrick.pass");
    if (*c.key_mode) {
      dir.write("t_WORKAREA/manager.key", std::string(64, 'd'));
      ASSERT_EQ(chmod(key_path.c_str(), mode_t(std::stoi(c.key_mode, nullptr, 8))), 0);
    }
    if (*c.pass_mode) {
      dir.write("t_WORKAREA/kestrick.pass", "Pw1\n");
      ASSERT_EQ(chmod(pass_path.c_str(), mode_t(std::stoi(c.pass_mode, nullptr, 8))), 0);
    }
    std::string said;
    int status = send_to(server, "status", &said);
    if (!*c.refused) {
      EXPECT_EQ(status, 0) << said;
      EXPECT_EQ(server.received, "fcmd_login\r\nfcmd " + manager_answer(std::string(64, 'd'), manager_purpose::word, CHALLENGE, "status ") +
                                     " status \r\nquit\r\n");
      continue;
    }
    if (std::string(c.refused) == "manager.key") {
      std::string key = read_file(key_path);
      EXPECT_EQ(status, 0) << said;
      EXPECT_EQ(key.size(), 64u);
      EXPECT_NE(key, std::string(64, 'd'));
      struct stat st {};
      ASSERT_EQ(stat(key_path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0600u);
      EXPECT_EQ(server.received,
                "fcmd_login\r\nfcmd " + manager_answer(key, manager_purpose::word, CHALLENGE, "status ") +
                    " status \r\nquit\r\n");
      continue;
    }
    std::string path = pass_path;
    EXPECT_EQ(status, 2);
    EXPECT_EQ(server.received, "");
    EXPECT_NE(said.find("kestrick: " + path + " may be read or written by others"), std::string::npos) << said;
    EXPECT_NE(said.find("chmod 600 " + path), std::string::npos) << said;
    EXPECT_NE(said.find("nothing sent"), std::string::npos) << said;
    EXPECT_EQ(said.find("Pw1"), std::string::npos) << said;
  }
}

// Without a secret file kestrick sends nothing (a guess would count against
// this host), unless the setting stands in for the password.
TEST(kestrick_send, no_secret_sends_nothing) {
  struct Case {
    std::string setting;
    int status;
  } cases[] = {
      {"", 2},
      {"MANAGER_PASSWORD Set1ting\n", 0},
  };
  for (const Case& c : cases) {
    temp_dir dir;
    fake_server server({"200 ready\r\n", "281 Completed\r\n"});
    ASSERT_GE(server.listener, 0);
    test_config(dir, "MYNAME 127.0.0.1\nPORT " + std::to_string(server.port) + "\n" + c.setting);
    std::string pass = work_path("kestrick.pass");
    std::string said;
    int status = send_to(server, "status", &said);
    EXPECT_EQ(status, c.status) << c.setting;
    if (c.setting.empty()) {
      EXPECT_EQ(server.received, "");
      EXPECT_NE(said.find("kestrick: cannot read " + pass + ": No such file or directory (WORKAREA of "),
                std::string::npos)
          << said;
    } else {
      EXPECT_EQ(server.received,
                "fcmd_login\r\nfcmd " + manager_answer("Set1ting", manager_purpose::word, CHALLENGE, "status ") +
                    " status \r\nquit\r\n");
    }
    EXPECT_FALSE(file_present(pass));
    EXPECT_FALSE(file_present(work_path("manager.key")));
  }
}

TEST(kestrick_refusal, codes_of_refusal) {
  struct Case {
    const char* line;
    int refused;
  } cases[] = {
      {"481 Cannot access kestrick.pass, check torva.conf and file protections ", 1},
      {"500 a group name is needed", 1},
      {"430 no such article found", 1},
      {"181 Unknown Manager command, try HELP", 1},
      {"181 TORVA is not busy", 0},
      {"281 Completed", 0},
      {"200 Rule added", 0},
      {"4000 articles", 0},
      {"500", 1},
      {"500 Warning: this command locks up the server for several minutes", 0},
      {"50x no", 0},
      {" 500 indented", 0},
      {"", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(kestrick_refusal(c.line), c.refused) << c.line;
}

const std::string header =
    "#user:password:manager access(none,full):managed groups:full name:usergroups\n";

struct users_file : ::testing::Test {
  temp_dir dir;
  std::string path;
  void SetUp() override {
    test_config(dir);
    path = config_path("users.dat");
  }
  // The stored password field is a crypt form that accepts this password.
  static bool hashes(const std::string& field, const char* password) {
    return field.rfind("$6$", 0) == 0 && user_password_crypt_check(password, field.c_str()) == 1;
  }
  static int mode(const std::string& file) {
    struct stat st {};
    return stat(file.c_str(), &st) == 0 ? int(st.st_mode & 07777) : -1;
  }
  static std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
      size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      out.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    return out;
  }
  static std::vector<std::string> fields(const std::string& line) {
    std::vector<std::string> out;
    size_t at = 0;
    for (;;) {
      size_t end = line.find(':', at);
      out.push_back(line.substr(at, end == std::string::npos ? end : end - at));
      if (end == std::string::npos) return out;
      at = end + 1;
    }
  }
  int adduser(const char* user, const char* password, const char* groups) {
    std::vector<std::string> words = {"kestrick", "-adduser", user, password, groups};
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    return kestrick_main(int(argv.size()), argv.data());
  }
};

TEST_F(users_file, an_existing_user_is_replaced_and_moves_last) {
  dir.write("t_CONFIG/users.dat", header + "alice:$15.5:none:*:*:staff\nbob:old:none:*:*:users\n"
                                           "# a comment\ncarol:x:full:*:Carol:all");
  EXPECT_EQ(adduser("bob", "Secret", "readers"), 0);
  std::vector<std::string> got = lines(read_file(path));
  ASSERT_EQ(got.size(), 5u) << read_file(path);
  EXPECT_EQ(got[0] + "\n", header);
  EXPECT_EQ(got[1], "alice:$15.5:none:*:*:staff");
  EXPECT_EQ(got[2], "# a comment");
  EXPECT_EQ(got[3], "carol:x:full:*:Carol:all");
  std::vector<std::string> bob = fields(got[4]);
  ASSERT_EQ(bob.size(), 6u);
  EXPECT_EQ(bob[0], "bob");
  // The password keeps its case: only the one typed as given logs in.
  EXPECT_TRUE(hashes(bob[1], "Secret")) << bob[1];
  EXPECT_FALSE(hashes(bob[1], "secret")) << bob[1];
  EXPECT_EQ(got[4].substr(got[4].find(':', 4)), ":none:*:*:readers");
  EXPECT_FALSE(file_present(config_path("users.new")));
  EXPECT_EQ(mode(path), 0600);
}

TEST_F(users_file, delete_messages_and_old_password) {
  dir.write("t_CONFIG/users.dat", "bob:$11.2:none:*:*:users\n");
  std::string old, message;
  EXPECT_EQ(users_delete("nobody", &old, &message), 0);
  EXPECT_EQ(message, "User nobody does not exist\n");
  EXPECT_EQ(read_file(path), "bob:$11.2:none:*:*:users\n");
  EXPECT_EQ(users_delete("bob", &old, &message), 1);
  EXPECT_EQ(message, "User bob deleted\n");
  EXPECT_EQ(old, "$11.2");
  EXPECT_EQ(read_file(path), header);
}

// An empty password keeps the old one; a new user must be given one, since
// an empty stored password would let any password in.
TEST_F(users_file, empty_password_keeps_the_old_or_adds_nothing) {
  dir.write("t_CONFIG/users.dat", "bob:$11.2:none:*:*:users\n");
  EXPECT_EQ(adduser("bob", "", "staff"), 0);
  EXPECT_EQ(read_file(path), header + "bob:$11.2:none:*:*:staff\n");
  EXPECT_EQ(adduser("newbie", "", "staff"), 1);
  EXPECT_EQ(read_file(path), header + "bob:$11.2:none:*:*:staff\n");
}

TEST_F(users_file, a_missing_file_is_created_by_the_append) {
  std::string old, message;
  EXPECT_EQ(users_delete("bob", &old, &message), 0);
  EXPECT_EQ(message.rfind("Could not read " + path, 0), 0u) << message;
  EXPECT_EQ(adduser("bob", "pw", "users"), 0);
  std::vector<std::string> got = lines(read_file(path));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(hashes(fields(got[0])[1], "pw"));
  EXPECT_EQ(mode(path), 0600);
}

// When users.new cannot be written the old line stays and no second line of
// the user is appended.
TEST_F(users_file, an_unwritable_users_new_adds_no_duplicate) {
  const std::string before = "bob:$11.2:none:*:*:users\n";
  dir.write("t_CONFIG/users.dat", before);
  dir.write("t_CONFIG/users.new/block", "");
  std::string old, message;
  EXPECT_EQ(users_delete("bob", &old, &message), -1);
  EXPECT_EQ(message.rfind(std::string("Could not write ") + config_path("users.new"), 0), 0u) << message;
  EXPECT_EQ(adduser("bob", "pw", "users"), 1);
  EXPECT_EQ(read_file(path), before);
}

// A users.dat whose last line has no line end still gets the new user on a
// line of its own.
TEST_F(users_file, the_new_line_never_joins_an_unfinished_last_line) {
  dir.write("t_CONFIG/users.dat", "alice:x:none:*:*:staff");
  std::string message;
  EXPECT_EQ(users_add("bob", "pw", "users", "", &message), 1);
  EXPECT_EQ(message, "User bob successfully added to users.dat file\n");
  std::vector<std::string> got = lines(read_file(path));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], "alice:x:none:*:*:staff");
  EXPECT_EQ(got[1].rfind("bob:$6$", 0), 0u);
}

}  // namespace
