// End-to-end: guessing the manager password. A guesser at 127.0.0.2 tries
// hashed answers over sixteen connections at once, reconnecting whenever
// the server closes one; after a handful of wrong passwords its address is
// locked out, and from then on nothing it sends is looked at, the right
// password included, while the manager at another network gets in at once
// and the log stays short. A flood from thousands of addresses, or from a
// few networks as fast as it can, gets a few looks a second in all and
// shuts no right password from a clean network out; one from ever new
// networks shuts out no address the manager logged in from before. The server's own host is locked out like any
// other, yet kestrick, which proves the manager key, still gets in, and the
// words of the server's own links take the key alone. The counts outlive a
// restart. A client relayed by the launcher is counted by the real address
// the relay names. fcmd waits for the reader login an access rule asks for,
// but for the key from the server's own host, and showfile shows the
// server's secrets masked.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lib/hmac.h"
#include "lib/user_password.h"
#include "server/login_fail.h"
#include "tests/e2e/client_net.h"
#include "tests/e2e/kestrick_run.h"
#include "tests/e2e/login_flood.h"
#include "tests/e2e/manager_link.h"
#include "tests/e2e/torva_server.h"
#include "tests/support/tcp_client.h"

namespace {

const std::string& PW = manager_password;
const std::string KEY = "c4ca4238a0b923820dcc509a6f75849bc4ca4238a0b923820dcc509a6f75849b";
const std::string refused =
    "481 Cannot access kestrick.pass, check torva.conf and file protections \r\n" + manager_done;
const std::string help_start = "100 Legal manager commands\r\n";

// The hashed answer to a challenge for the words after it on the line:
// HMAC-SHA-256 of the fcmd label, the challenge and the words, blank apart.
std::string answer(const std::string& secret, const std::string& challenge, const std::string& words) {
  return hmac_sha256_hex(secret, "fcmd " + challenge + " " + words);
}

// 64 random hex digits: a hashed answer that is always wrong.
std::string random_answer(std::mt19937& random) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string text;
  for (int i = 0; i < 64; i++) text.push_back(hex[random() % 16]);
  return text;
}

bool gets_in(const std::string& answer_text) { return answer_text.rfind(help_start, 0) == 0; }

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

struct login_server : torva_server {
  // The guessers write many log lines: no rotation may take the ones a
  // test looks for.
  void begin(const std::string& access, const std::string& extra = "") {
    configure(access, "DEBUG_ROTATE 100000000\n" + extra);
    dir.write_private("work/kestrick.pass", PW + "\n");
    dir.write_private("work/manager.key", KEY);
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
  // names the real client and proves the key.
  int relayed(const std::string& client) {
    int fd = from("127.0.0.1");
    if (fd >= 0) tcp_send(fd, "xtrealip " + client + " 127.0.0.1 " + KEY + " 0 0\r\n");
    return fd;
  }
  // One fcmd line on a new connection from the address: the answer.
  std::string fcmd_from(const std::string& address, const std::string& words,
                        const std::string& password = PW) {
    int fd = from(address);
    if (fd < 0) return "no connection";
    std::string text = manager_fcmd(fd, words, 10000, password);
    close(fd);
    return text;
  }
  // Wrong passwords from the address, three a second for three seconds, so
  // that the bound of two a second for its network lets at least six be
  // looked at: enough to lock it out.
  void lock_out(const std::string& address) {
    int fd = -1;
    for (int i = 0; i < 10; i++) {
      if (fd < 0 || i % LOGIN_FAILURES_MAX == 0) {
        if (fd >= 0) close(fd);
        fd = from(address);
        ASSERT_GE(fd, 0);
      }
      EXPECT_EQ(manager_fcmd(fd, "help", 10000, "Wrong" + std::to_string(i)), refused);
      std::this_thread::sleep_for(std::chrono::milliseconds(340));
    }
    close(fd);
    // A second later no bound of a second holds: the lock-out refuses.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  }
  // The log once the server has written it out (the word log flushes it).
  std::string flushed_log() {
    int fd = from("127.0.0.1");
    if (fd >= 0) {
      manager_fcmd(fd, "log 1", 10000, KEY);
      close(fd);
    }
    return log();
  }
};

TEST(manager_login_e2e, a_guesser_is_locked_out_while_the_manager_elsewhere_gets_in) {
  login_server s;
  s.begin("*:rp:::*\n");

  // Sixteen guessers, 100 tries each over four seconds, every connection
  // until the server closes it after its fifth wrong password.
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
        tcp_send(fd, "fcmd " + random_answer(random) + " status\r\n");
        tries++;
        if (manager_answer(fd, 10000) == refused) answered++;
        // Over four seconds: two looks a second for its network lock it out.
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
      }
      close(fd);
    }
  };
  std::vector<std::thread> guessers;
  for (unsigned i = 0; i < 16; i++) guessers.emplace_back(guesser, 1000 + i);

  // The manager at another network, with the password as it is and with
  // the hashed answer, while the guessers are at it; the old six-digit
  // answer is no answer any more.
  for (int i = 0; i < 5; i++) {
    std::string text = s.fcmd_from("127.0.1.1", "help");
    EXPECT_TRUE(gets_in(text)) << text;
    int fd = s.from("127.0.2.3");
    ASSERT_GE(fd, 0);
    std::string challenge = ask(fd, "fcmd_login\r\n").substr(4, 32);
    text = manager_fcmd(fd, "help", 10000, answer(PW, challenge, "help"));
    EXPECT_TRUE(gets_in(text)) << text;
    if (i == 0) {
      challenge = ask(fd, "fcmd_login\r\n").substr(4, 32);
      EXPECT_EQ(manager_fcmd(fd, "help", 10000, std::to_string(user_password_hash(1234, PW.c_str()))), refused);
    }
    close(fd);
  }
  for (std::thread& t : guessers) t.join();
  EXPECT_EQ(tries.load(), 1600);
  EXPECT_EQ(answered.load(), 1600);  // every try got the refusal, locked out or not

  // The right password from the guesser's address is refused as well.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(s.fcmd_from("127.0.0.2", "help"), refused);

  std::string log = s.flushed_log();
  EXPECT_NE(log.find("wrong manager passwords from 127.0.0.2, locked out for 60 seconds"),
            std::string::npos)
      << log;
  // 1600 wrong tries, a few lines: the rest are counted, not written.
  for (const char* line : {"ncmd: Password failure {XXXXX}", "manager password failures from"})
    EXPECT_LE(count_of(log, line), size_t(LOGIN_LOG_BURST)) << line << "\n" << log;
  EXPECT_EQ(log.find(PW), std::string::npos);
}

// Looked-at wrong passwords of a flood whose every line asks for status:
// the server logs each manager line it looks at, and none it does not.
size_t looked_at_status(const std::string& log) {
  return count_of(log, "Manager Command (fcmd PASSWORD status");
}

// Thousands of addresses in a hundred networks, each new address with one
// wrong answer: after the first of each network, five a second are looked
// at in all. The manager trying meanwhile from networks of its own gets in
// every time; an address locked out before the flood stays locked out.
TEST(manager_login_e2e, a_flood_from_many_addresses_gets_a_few_looks_a_second_in_all) {
  login_server s;
  s.begin("*:rp:::*\n");
  s.lock_out("127.0.5.5");

  login_flood flood;
  flood.start("127.20", 100, 8, [&](const std::string& from, int n) {
    std::mt19937 random{unsigned(n)};
    return !s.fcmd_from(from, "status", random_answer(random)).empty();
  });
  flood.wait_tries(200);
  login_probes probes;
  probes.run(
      20, "127.30.0.1", "127.31", [&](const std::string& from) { return s.fcmd_from(from, "help"); }, gets_in);
  int tries = flood.tries;
  long seconds = flood.stop();
  EXPECT_GT(tries, 500);
  EXPECT_EQ(probes.taken, probes.tried) << probes.refusal;

  EXPECT_EQ(s.fcmd_from("127.0.5.5", "help"), refused);
  std::string log = s.flushed_log();
  EXPECT_LE(looked_at_status(log), size_t(5 * seconds + 100)) << seconds;
  EXPECT_LE(count_of(log, "ncmd: Password failure {XXXXX}"), size_t(LOGIN_LOG_BURST)) << log;
}

// Wrong passwords from eight /24 networks as fast as the server answers
// them, five on each connection, from addresses new and old, while the
// manager logs in with the right plain password from a clean address again
// and again, and from clean /24s: at least 99 of 100 right logins are
// taken (none is held back in fact), and the guesses looked at stay within
// five a second in all, with the first of each network besides.
TEST(manager_login_e2e, a_flood_from_eight_networks_shuts_no_right_password_out) {
  login_server s;
  s.begin("*:rp:::*\n");
  login_flood flood;
  flood.start("127.40", 8, 8, [&](const std::string& from, int n) {
    std::mt19937 random{unsigned(n)};
    int fd = s.from(from);
    if (fd < 0) return false;
    bool answered = true;
    for (int i = 0; i < LOGIN_FAILURES_MAX && answered; i++)
      answered = !manager_fcmd(fd, "status", 10000, random_answer(random)).empty();
    close(fd);
    return true;
  });
  flood.wait_tries(60);
  login_probes probes;
  probes.run(
      150, "127.41.0.1", "127.42", [&](const std::string& from) { return s.fcmd_from(from, "help"); }, gets_in);
  int connections = flood.tries;
  long seconds = flood.stop();
  EXPECT_GT(connections, 200);
  EXPECT_TRUE(probes.enough()) << probes.taken << " of " << probes.tried << ": " << probes.refusal;
  std::string log = s.flushed_log();
  size_t looked = looked_at_status(log);
  EXPECT_LE(looked, size_t(5 * seconds + 8)) << seconds << " s";
  EXPECT_GE(looked, size_t(5));
  EXPECT_EQ(count_of(log, "Manager Command (fcmd PASSWORD help"), size_t(probes.taken));
}

// One wrong answer from each of thousands of /24s never used before, as
// fast as the server answers: the clean networks' allowance is soon spent,
// so a right password from a never-seen address is told that the server is
// busy, yet the manager's from the address it logged in from before is
// taken at least 95 times of 100 (none is held back in fact), and the
// guesses looked at stay within the bounds.
TEST(manager_login_e2e, a_flood_from_ever_new_networks_shuts_no_known_address_out) {
  login_server s;
  s.begin("*:rp:::*\n");
  const std::string known = "127.41.0.1";
  ASSERT_TRUE(gets_in(s.fcmd_from(known, "help")));
  login_flood flood;
  flood.start_fresh(64, 64, 16, [&](const std::string& from, int n) {
    std::mt19937 random{unsigned(n)};
    return !s.fcmd_from(from, "status", random_answer(random)).empty();
  });
  flood.wait_tries(600);
  std::string never_seen = s.fcmd_from("127.42.0.1", "help");
  login_probes probes;
  probes.run(100, known, "", [&](const std::string& from) { return s.fcmd_from(from, "help"); }, gets_in);
  int tries = flood.tries;
  long seconds = flood.stop();
  EXPECT_GT(tries, 600);
  EXPECT_EQ(never_seen, LOGIN_BUSY_REPLY + manager_done);
  EXPECT_TRUE(probes.at_least(95)) << probes.taken << " of " << probes.tried << ": " << probes.refusal;
  const login_rates& r = LOGIN_RATES[int(login_kind::manager)];
  std::string log = s.flushed_log();
  EXPECT_LE(looked_at_status(log), size_t((r.rate_all + r.fresh_rate) * seconds + r.fresh_burst)) << seconds;
}

// A local user who guesses from the server's own host locks that host out
// for passwords, kestrick's included; kestrick proves the manager key and
// gets in all the same.
TEST(manager_login_e2e, kestrick_gets_in_while_its_own_host_is_locked_out) {
  login_server s;
  s.begin("*:rp:::*\n", "MYNAME 127.0.0.1\n");
  s.lock_out("127.0.0.1");
  EXPECT_EQ(s.fcmd_from("127.0.0.1", "help"), refused);
  int fd = s.from("127.0.0.1");
  ASSERT_GE(fd, 0);
  std::string challenge = ask(fd, "fcmd_login\r\n").substr(4, 32);
  EXPECT_EQ(manager_fcmd(fd, "help", 10000, answer(PW, challenge, "help")), refused);
  close(fd);

  kestrick_result r = kestrick_run(s.dir, {"-c", s.conf_path(), "help"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("100 Legal manager commands\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("388 "), std::string::npos) << r.out;
  std::string log = s.flushed_log();
  EXPECT_NE(log.find("Manager logged in using the manager key"), std::string::npos);
  EXPECT_EQ(log.find(KEY), std::string::npos);
}

// The words of the server's own links take the manager key alone: from the
// server's own host the manager password opens none of them, however often
// it is given, and guessing there never counts toward a lock-out. flushsite
// takes the key, or the password under the lock-out like fcmd.
TEST(manager_login_e2e, the_links_words_take_the_key_and_the_own_host_gets_no_way_round) {
  login_server s;
  s.begin("127.0.0.1:rp:::*\n10.0.0.0/8:rp:::*\n");
  int fd = s.from("127.0.0.1");
  ASSERT_GE(fd, 0);
  EXPECT_EQ(ask(fd, "xtrealip 10.0.0.7 127.0.0.1 " + PW + " 0 0\r\n"), "502 Permission denied\r\n");
  EXPECT_TRUE(tcp_closed(fd, 10000));
  close(fd);
  fd = s.from("127.0.0.1");
  ASSERT_GE(fd, 0);
  tcp_send(fd, "xjorsil " + PW + "\r\n");
  EXPECT_EQ(ask(fd, "date\r\n").substr(0, 4), "111 ");  // no "Hi there" came first
  close(fd);
  // Twenty wrong words of the links: the connections close, nothing counts.
  for (int i = 0; i < 4; i++) {
    fd = s.from("127.0.0.1");
    ASSERT_GE(fd, 0);
    for (int k = 0; k < LOGIN_FAILURES_MAX; k++) tcp_send(fd, "xtslave Guess" + std::to_string(k) + " xhit x\r\n");
    EXPECT_TRUE(tcp_closed(fd, 10000));
    close(fd);
  }
  EXPECT_TRUE(gets_in(s.fcmd_from("127.0.0.1", "help")));
  // The key relays; a wrong flushsite password counts like fcmd's.
  fd = s.relayed("10.0.0.7");
  ASSERT_GE(fd, 0);
  EXPECT_EQ(ask(fd, "date\r\n").substr(0, 4), "111 ");
  close(fd);
  fd = s.from("127.0.0.1");
  ASSERT_GE(fd, 0);
  for (int i = 0; i < 10; i++) {
    EXPECT_EQ(ask(fd, "flushsite nosuch Wrong" + std::to_string(i) + "\r\n").substr(0, 4), i < 5 ? "480 " : "502 ");
    std::this_thread::sleep_for(std::chrono::milliseconds(340));
  }
  close(fd);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  fd = s.from("127.0.0.1");
  ASSERT_GE(fd, 0);
  EXPECT_EQ(ask(fd, "flushsite nosuch " + PW + "\r\n"), "480 Permission denied\r\n");
  EXPECT_EQ(ask(fd, "flushsite nosuch " + KEY + "\r\n"), "480 Site does not exist or couldn't flush it\r\n");
  close(fd);
  EXPECT_EQ(s.fcmd_from("127.0.0.1", "help"), refused);
  std::string log = s.flushed_log();
  EXPECT_EQ(log.find(PW), std::string::npos);
  EXPECT_EQ(log.find("Guess"), std::string::npos);
}

// The counts live in the work area: a server started again finds the
// address still locked out.
TEST(manager_login_e2e, a_lock_out_outlives_a_restart) {
  login_server s;
  s.begin("*:rp:::*\n");
  s.lock_out("127.0.0.2");
  EXPECT_EQ(s.fcmd_from("127.0.0.2", "help"), refused);
  ASSERT_TRUE(s.stop());
  s.start();
  int fd = s.connect();
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_EQ(s.fcmd_from("127.0.0.2", "help"), refused);
  EXPECT_TRUE(gets_in(s.fcmd_from("127.0.1.2", "help")));
}

TEST(manager_login_e2e, relayed_clients_are_counted_by_their_real_address) {
  login_server s;
  s.begin("*:rp:::*\n");
  for (int i = 1; i <= 2 * (LOGIN_LOCK_FREE + 1);) {
    int fd = s.relayed("10.1.2.3");
    ASSERT_GE(fd, 0);
    for (int k = 0; k < LOGIN_FAILURES_MAX && i <= 2 * (LOGIN_LOCK_FREE + 1); k++, i++) {
      EXPECT_EQ(manager_fcmd(fd, "help", 10000, "Wrong" + std::to_string(i)), refused) << i;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    close(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  struct Case {
    const char* client;  // real address; empty: not relayed, from this host
    bool gets_in;
  };
  const Case cases[] = {{"10.1.2.3", false}, {"10.9.9.9", true}, {"", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.client);
    int fd = *c.client ? s.relayed(c.client) : s.from("127.0.0.1");
    ASSERT_GE(fd, 0);
    std::string text = manager_fcmd(fd, "help", 10000);
    close(fd);
    if (c.gets_in)
      EXPECT_TRUE(gets_in(text)) << text;
    else
      EXPECT_EQ(text, refused);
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

// A rule that asks every loopback host for a reader login does not shut
// kestrick out: the key, from the server's own host, reaches the manager
// (so that a reload can mend the rule). The password is no way round the
// rule, nor is the key from another address.
TEST(manager_login_e2e, the_key_from_the_own_host_passes_a_login_only_rule) {
  login_server s;
  s.begin("127.*:rp:$lookup$::*\n", "MYNAME 127.0.0.1\n");
  for (const char* word : {"stats_in", "reload"}) {
    kestrick_result r = kestrick_run(s.dir, {"-c", s.conf_path(), word});
    EXPECT_EQ(r.status, 0) << word << r.out << r.err;
    EXPECT_NE(r.out.find("281 Completed"), std::string::npos) << r.out;
  }
  const std::string gate = "480 User and password still required, authinfo command\r\n";
  struct Case {
    const char* from;
    const std::string& password;
    bool gets_in;
  } cases[] = {
      {"127.0.0.1", KEY, true},
      {"127.0.0.1", PW, false},
      {"127.0.0.9", KEY, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.from) + (c.gets_in ? " key" : " refused"));
    int fd = s.from(c.from);
    ASSERT_GE(fd, 0);
    std::string first = ask(fd, "fcmd " + c.password + " help\r\n");
    EXPECT_EQ(first, c.gets_in ? help_start : gate);
    close(fd);
  }
  // The answer to a challenge passes the rule for the one line it covers;
  // given again, or on an altered line, it passes nothing.
  int fd = s.from("127.0.0.1");
  ASSERT_GE(fd, 0);
  std::string challenge = ask(fd, "fcmd_login\r\n").substr(4, 32);
  std::string help = answer(KEY, challenge, "help");
  EXPECT_EQ(ask(fd, "fcmd " + help + " help\r\n"), help_start);
  EXPECT_TRUE(has(manager_answer(fd, 10000), manager_done));
  EXPECT_EQ(ask(fd, "fcmd " + help + " help\r\n"), gate);
  challenge = ask(fd, "fcmd_login\r\n").substr(4, 32);
  EXPECT_EQ(ask(fd, "fcmd " + answer(KEY, challenge, "help") + " shutdown\r\n"), gate);
  close(fd);
  EXPECT_EQ(s.fcmd_from("127.0.0.1", "help", KEY).substr(0, help_start.size()), help_start);
}

// The admin reloads a rule that asks this host for a reader login into a
// running server: kestrick still reaches the manager and reloads the mended
// rule, no restart needed.
TEST(manager_login_e2e, a_login_only_rule_reloaded_for_the_own_host_is_mended_by_kestrick) {
  login_server s;
  s.begin("127.*:rp:::*\n", "MYNAME 127.0.0.1\n");
  auto kestrick = [&](const char* word) {
    kestrick_result r = kestrick_run(s.dir, {"-c", s.conf_path(), word});
    EXPECT_EQ(r.status, 0) << word << r.out << r.err;
    EXPECT_NE(r.out.find("281 Completed"), std::string::npos) << word << r.out;
  };
  auto date_from_own_host = [&] {
    int fd = s.from("127.0.0.1");
    std::string reply = fd < 0 ? "no connection" : ask(fd, "DATE\r\n");
    if (fd >= 0) close(fd);
    return reply.substr(0, 4);
  };
  s.dir.write("conf/access.conf", "127.*:rp:$lookup$::*\n");
  kestrick("reload");
  ASSERT_EQ(date_from_own_host(), "480 ");
  kestrick("stats_in");
  s.dir.write("conf/access.conf", "127.*:rp:::*\n");
  kestrick("reload");
  EXPECT_EQ(date_from_own_host(), "111 ");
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
      {"workarea:manager.key", "XXXXX\r\n.\r\n281 Completed\r\n"},
      {"access.conf", "10.0.0.0/8:rp:bob:XXXXX:*\r\n"},
  };
  for (const Case& c : cases) {
    std::string text = s.fcmd_from("127.0.0.1", std::string("showfile ") + c.file);
    EXPECT_NE(text.find(c.shown), std::string::npos) << text;
    for (const std::string& secret : {PW, KEY, std::string("Up5tream"), std::string("B0bPass")})
      EXPECT_EQ(text.find(secret), std::string::npos) << c.file;
  }
}

}  // namespace
