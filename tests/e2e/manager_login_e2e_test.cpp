// End-to-end: guessing the manager password. A guesser at 127.0.0.2 tries
// hashed answers over sixteen connections at once, reconnecting whenever
// the server closes one; after a handful of wrong passwords its address is
// locked out, and from then on nothing it sends is looked at, the right
// password included. Meanwhile the manager at another address gets in at
// once. A client relayed by the launcher is counted by the real address the
// relay names. fcmd waits for the reader login an access rule asks for, and
// showfile shows the server's password files with the passwords masked.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lib/user_password.h"
#include "server/login_fail.h"
#include "tests/e2e/client_net.h"
#include "tests/e2e/manager_link.h"
#include "tests/e2e/torva_server.h"
#include "tests/support/tcp_client.h"

namespace {

const std::string& PW = manager_password;
const std::string refused =
    "481 Cannot access kestrick.pass, check torva.conf and file protections \r\n" + manager_done;

struct login_server : torva_server {
  // The guessers write thousands of log lines: no rotation may take the
  // ones a test counts.
  void begin(const std::string& access, const std::string& extra = "") {
    configure(access, "DEBUG_ROTATE 100000000\n" + extra);
    dir.write("work/kestrick.pass", PW + "\n");
    start();
    int fd = connect();
    ASSERT_GE(fd, 0);
    close(fd);
  }
  // A connection from the address, its greeting read; -1 when refused.
  int from(const std::string& address) {
    int fd = connect_from(address, "127.0.0.1", port);
    if (fd >= 0 && tcp_read_line(fd, 5000).substr(0, 1) != "2") {
      close(fd);
      return -1;
    }
    return fd;
  }
  // A connection as the launcher relays it: from this host, its first line
  // names the real client.
  int relayed(const std::string& client) {
    int fd = from("127.0.0.1");
    if (fd >= 0) tcp_send(fd, "xtrealip " + client + " 127.0.0.1 " + PW + " 0 0\r\n");
    return fd;
  }
  // One fcmd line on a new connection from the address: the answer.
  std::string fcmd_from(const std::string& address, const std::string& words,
                        const std::string& password = PW) {
    int fd = from(address);
    if (fd < 0) return "no connection";
    std::string answer = manager_fcmd(fd, words, 10000, password);
    close(fd);
    return answer;
  }
  // The log once the server has written it out (the word log flushes it).
  std::string flushed_log() {
    fcmd_from("127.0.0.1", "log 1");
    return log();
  }
};

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

// Passwords looked at from a locked-out guesser within `seconds` of its
// first try: the free ones and the lock-out's own, then one each time a
// lock-out ends (after 60, 120, 240 ... seconds).
size_t most_looked_at(double seconds) {
  size_t n = LOGIN_LOCK_FREE + 1;
  double at = 0;
  for (long lock = LOGIN_LOCK_FIRST; lock <= LOGIN_LOCK_LONGEST; lock *= 2) {
    at += double(lock);
    if (at <= seconds) n++;
  }
  return n;
}

TEST(manager_login_e2e, a_guesser_is_locked_out_while_the_manager_elsewhere_gets_in) {
  login_server s;
  s.begin("*:rp:::*\n");
  const std::string help_start = "100 Legal manager commands\r\n";

  // Sixteen guessers, 100 tries each, every connection until the server
  // closes it after its fifth wrong password.
  std::atomic<int> tries{0};
  std::atomic<int> answered{0};
  auto guesser = [&](unsigned seed) {
    std::mt19937 random(seed);
    for (int mine = 0; mine < 100;) {
      int fd = s.from("127.0.0.2");
      if (fd < 0) return;
      tcp_send(fd, "fcmd_login\r\n");
      tcp_read_line(fd, 5000);
      for (int i = 0; i < LOGIN_FAILURES_MAX && mine < 100; i++, mine++) {
        tcp_send(fd, "fcmd " + std::to_string(random() % 1000000) + " status\r\n");
        tries++;
        if (manager_answer(fd, 10000) == refused) answered++;
      }
      close(fd);
    }
  };
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> guessers;
  for (unsigned i = 0; i < 16; i++) guessers.emplace_back(guesser, 1000 + i);

  // The manager at 127.0.0.1 and a hashed login at 127.0.0.3, while the
  // guessers are at it.
  for (int i = 0; i < 5; i++) {
    std::string answer = s.fcmd_from("127.0.0.1", "help");
    EXPECT_EQ(answer.substr(0, help_start.size()), help_start) << answer;
    int fd = s.from("127.0.0.3");
    ASSERT_GE(fd, 0);
    std::string code = ask(fd, "fcmd_login\r\n").substr(4);
    std::string hashed = std::to_string(user_password_hash(std::atoi(code.c_str()), PW.c_str()));
    answer = manager_fcmd(fd, "help", 10000, hashed);
    EXPECT_EQ(answer.substr(0, help_start.size()), help_start) << answer;
    close(fd);
  }
  for (std::thread& t : guessers) t.join();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(tries.load(), 1600);
  EXPECT_EQ(answered.load(), 1600);  // every try got the refusal, locked out or not

  // The right password from the guesser's address is refused as well.
  EXPECT_EQ(s.fcmd_from("127.0.0.2", "help"), refused);

  std::string log = s.flushed_log();
  size_t looked_at = count_of(log, "ncmd: Password failure {XXXXX} does not match kestrick.pass");
  EXPECT_GE(looked_at, size_t(LOGIN_LOCK_FREE + 1)) << log;
  EXPECT_LE(looked_at, most_looked_at(seconds)) << seconds << " s\n" << log;
  EXPECT_NE(log.find("wrong manager passwords from 127.0.0.2, locked out for 60 seconds"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find(PW), std::string::npos);
}

TEST(manager_login_e2e, relayed_clients_are_counted_by_their_real_address) {
  login_server s;
  s.begin("*:rp:::*\n");
  for (int i = 1; i <= LOGIN_LOCK_FREE + 1;) {
    int fd = s.relayed("10.1.2.3");
    ASSERT_GE(fd, 0);
    for (int k = 0; k < LOGIN_FAILURES_MAX && i <= LOGIN_LOCK_FREE + 1; k++, i++)
      EXPECT_EQ(manager_fcmd(fd, "help", 10000, "Wrong" + std::to_string(i)), refused) << i;
    close(fd);
  }
  const std::string help_start = "100 Legal manager commands\r\n";
  struct Case {
    const char* client;  // real address; empty: not relayed, from this host
    bool gets_in;
  };
  const Case cases[] = {{"10.1.2.3", false}, {"10.9.9.9", true}, {"", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.client);
    int fd = *c.client ? s.relayed(c.client) : s.from("127.0.0.1");
    ASSERT_GE(fd, 0);
    std::string answer = manager_fcmd(fd, "help", 10000);
    close(fd);
    if (c.gets_in)
      EXPECT_EQ(answer.substr(0, help_start.size()), help_start) << answer;
    else
      EXPECT_EQ(answer, refused);
  }
  EXPECT_NE(s.flushed_log().find("wrong manager passwords from 10.1.2.3, locked out"),
            std::string::npos);
}

TEST(manager_login_e2e, fcmd_waits_for_the_reader_login_the_access_rule_asks_for) {
  login_server s;
  s.begin("127.0.0.1:rp:bob:Secret7:*\n");
  int fd = s.from("127.0.0.1");
  ASSERT_GE(fd, 0);
  const std::string gate = "480 User and password still required, authinfo command\r\n";
  EXPECT_EQ(ask(fd, "fcmd " + PW + " help\r\n"), gate);
  EXPECT_EQ(ask(fd, "authinfo user bob\r\n"), "381 PASS required\r\n");
  EXPECT_EQ(ask(fd, "authinfo pass Secret7\r\n"), "281 Ok\r\n");
  EXPECT_EQ(ask(fd, "fcmd " + PW + " help\r\n"), "100 Legal manager commands\r\n");
  close(fd);
}

TEST(manager_login_e2e, showfile_shows_the_password_files_masked) {
  login_server s;
  s.begin("10.0.0.0/8:rp:bob:B0bPass:*\n127.0.0.1:rp:::*\n",
          "NNTP_PASS Up5tream\nNNTP_USER feeder\n");
  struct Case {
    const char* file;
    const char* shown;
  };
  const Case cases[] = {
      {"torva.conf", "NNTP_PASS XXXXX\r\nNNTP_USER feeder\r\n"},
      {"workarea:kestrick.pass", "XXXXX\r\n.\r\n281 Completed\r\n"},
      {"access.conf", "10.0.0.0/8:rp:bob:XXXXX:*\r\n"},
  };
  for (const Case& c : cases) {
    std::string answer = s.fcmd_from("127.0.0.1", std::string("showfile ") + c.file);
    EXPECT_NE(answer.find(c.shown), std::string::npos) << answer;
    for (const std::string& secret : {PW, std::string("Up5tream"), std::string("B0bPass")})
      EXPECT_EQ(answer.find(secret), std::string::npos) << c.file;
  }
}

}  // namespace
