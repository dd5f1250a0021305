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

kestrick_args parse(std::vector<std::string> words) {
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  return kestrick_parse(int(argv.size()), argv.data());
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
    std::string text;
  };
  const Case cases[] = {
      {{"kestrick", "-s", "2", "status"}, kestrick_mode::send, 2, "", "status "},
      {{"kestrick", "-s2", "status"}, kestrick_mode::send, 2, "", "status "},
      {{"kestrick", "-c", "my.conf", "cached", "rec.*", "30"}, kestrick_mode::send, -1, "my.conf",
       "cached rec.* 30 "},
      {{"kestrick"}, kestrick_mode::send, -1, "", ""},
      {many(30), kestrick_mode::send, -1, "", "w w w w w w w w w w w w w w w w w w w w w w w w w w w w w "},
      {many(31), kestrick_mode::too_many, -1, "", ""},
      {{"kestrick", "-adduser", "bob", "pw"}, kestrick_mode::adduser_usage, -1, "", ""},
      {{"kestrick", "-adduser", "bob", "pw", "users"}, kestrick_mode::adduser, -1, "", ""},
      {{"kestrick", "-adduser", "bob:x", "pw", "users"}, kestrick_mode::bad_user, -1, "", ""},
      {{"kestrick", "-adduser", "bob", "pw", "users\nevil:"}, kestrick_mode::bad_user, -1, "", ""},
  };
  for (const Case& c : cases) {
    kestrick_args a = parse(c.argv);
    std::string shown = c.argv.size() > 1 ? c.argv[1] : "";
    EXPECT_EQ(a.mode, c.mode) << shown;
    EXPECT_EQ(a.slave, c.slave) << shown;
    EXPECT_EQ(a.config, c.config) << shown;
    EXPECT_EQ(a.text, c.text) << shown;
  }
  kestrick_args a = parse({"kestrick", "-adduser", "bob", "Secret", "users,staff"});
  EXPECT_EQ(a.user, "bob");
  EXPECT_EQ(a.password, "Secret");
  EXPECT_EQ(a.groups, "users,staff");
}

TEST(kestrick_address, main_port_and_slave_ports) {
  temp_dir dir;
  struct Case {
    std::string conf;
    std::vector<std::string> argv;
    std::string address;
  };
  const Case cases[] = {
      {"MYNAME news.test\nPORT 1190\n", {"kestrick", "status"}, "news.test:1190"},
      {"MYNAME news.test\n", {"kestrick", "status"}, "news.test"},
      // The processes of a group listen on loopback only.
      {"MYNAME news.test\nPORT 1190\n", {"kestrick", "-s", "2", "status"}, "127.0.0.1:7502"},
      {"MYNAME news.test\nSLAVE_PORTS 8000\n", {"kestrick", "-s1", "status"}, "127.0.0.1:8001"},
      // In a group the news port is jorsil's: the words go to the master.
      {"MYNAME news.test\nPORT 1190\nSLAVE_N 3\nSLAVE_PORTS 8000\n", {"kestrick", "status"},
       "127.0.0.1:8000"},
      {"MYNAME news.test\nPORT 1190\nSLAVE_N 3\n", {"kestrick", "-s", "2", "status"}, "127.0.0.1:7502"},
      {"MYNAME news.test\nPORT 1190\nSLAVE_N 1\n", {"kestrick", "status"}, "news.test:1190"},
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
      tcp_send(fd, "388 4242 is hash code\r\n");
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

// The challenge asked first (its line not printed), the answer to it under
// the manager key, the CRs removed from what is printed, and the exit
// status: 1, or 0 when a piece of the reply said "is still busy".
TEST(kestrick_send, answers_the_challenge_with_the_key_and_prints_the_answer) {
  struct Case {
    std::vector<std::string> pieces;
    std::string printed;
    int status;
  };
  const Case cases[] = {
      {{"200 ready\r\n", "181 Unknown Manager command, try HELP\r\n281 Completed\r\n",
        "205 bye\r\n"},
       "200 ready\n181 Unknown Manager command, try HELP\n281 Completed\n205 bye\n",
       1},
      {{"200 ready\r\n", "Server is still busy\r\n", "281 Completed\r\n"},
       "200 ready\nServer is still busy\n281 Completed\n",
       0},
  };
  for (const Case& c : cases) {
    temp_dir dir;
    fake_server server(c.pieces);
    ASSERT_GE(server.listener, 0);
    test_config(dir, "MYNAME 127.0.0.1\nPORT " + std::to_string(server.port) + "\n");
    ASSERT_EQ(manager_password_set("Pw1"), 1);
    std::string key = manager_key();
    ASSERT_EQ(key.size(), 64u);
    testing::internal::CaptureStdout();
    int status = kestrick_send(parse({"kestrick", "status"}));
    std::string printed = testing::internal::GetCapturedStdout();
    // Wakes the accept when the client never came.
    shutdown(server.listener, SHUT_RDWR);
    server.thread.join();
    EXPECT_EQ(server.received,
              "fcmd_login\r\nfcmd " + manager_answer(key.c_str(), 4242) + " status \r\nquit\r\n");
    EXPECT_EQ(server.received.find("Pw1"), std::string::npos);
    EXPECT_EQ(printed, c.printed);
    EXPECT_EQ(status, c.status);
  }
}

// Without a key to read (a copy of kestrick.pass elsewhere) the answer is
// the hashed one under the password; kestrick makes no key of its own.
TEST(kestrick_proof, the_key_when_there_is_one_else_the_password_hashed) {
  temp_dir dir;
  test_config(dir);
  ASSERT_EQ(manager_password_set("Pw1"), 1);
  EXPECT_EQ(kestrick_proof(77), manager_answer("Pw1", 77));
  EXPECT_FALSE(file_present(work_path("manager.key")));
  std::string key = manager_key();
  EXPECT_EQ(kestrick_proof(77), manager_answer(key.c_str(), 77));
  EXPECT_NE(kestrick_proof(77), kestrick_proof(78));
}

// "is still busy" counts wherever the reads split it, and only when whole.
TEST(kestrick_busy_feed, the_phrase_counts_across_two_reads) {
  struct Case {
    std::vector<std::string> chunks;
    bool busy;
  };
  const Case cases[] = {
      {{"481 TORVA is still busy\r\n"}, true},
      {{"481 TORVA is st", "ill busy\r\n"}, true},
      {{"481 TORVA i", "s", " still bus", "y\r\n"}, true},
      {{std::string(1000, 'x') + "is still b", "usy"}, true},
      {{"is still bus", std::string(1000, 'x') + "y"}, false},
      {{"181 TORVA is not busy\r\n", "281 Completed\r\n"}, false},
      {{"is still", "  busy"}, false},
  };
  for (const Case& c : cases) {
    kestrick_busy_scan scan;
    for (const std::string& chunk : c.chunks) kestrick_busy_feed(&scan, chunk.data(), int(chunk.size()));
    EXPECT_EQ(scan.busy, c.busy) << c.chunks.front();
  }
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
  EXPECT_EQ(adduser("bob", "Secret", "readers"), 1);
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
  EXPECT_EQ(adduser("bob", "", "staff"), 1);
  EXPECT_EQ(read_file(path), header + "bob:$11.2:none:*:*:staff\n");
  EXPECT_EQ(adduser("newbie", "", "staff"), 1);
  EXPECT_EQ(read_file(path), header + "bob:$11.2:none:*:*:staff\n");
}

TEST_F(users_file, a_missing_file_is_created_by_the_append) {
  std::string old, message;
  EXPECT_EQ(users_delete("bob", &old, &message), 0);
  EXPECT_EQ(message.rfind("Could not read " + path, 0), 0u) << message;
  EXPECT_EQ(adduser("bob", "pw", "users"), 1);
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
