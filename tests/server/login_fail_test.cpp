// Wrong passwords counted per address: the free tries, the growing
// lock-out, what a guesser gets in an hour however hard it tries, other
// addresses going on untouched, forgiveness after quiet time, the bounds
// per network and over all addresses that hold only those with failures,
// the allowance of clean networks, the addresses of right passwords that
// no flood holds back, a table that never forgets a locked address, one
// count for every process and across restarts, the delay of a reader's
// refusal, and log lines that a flood cannot multiply.
#include "server/login_fail.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <string>

#include "lib/lib_time.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_config.h"
#include "tests/support/tmpdir.h"

namespace {

time_t fake_now = 2000000000;
time_t fake_clock() { return fake_now; }

constexpr login_kind MANAGER = login_kind::manager;
constexpr login_kind READER = login_kind::reader;

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

// The i-th address of 10.0.0.0/8, 256 to a /24.
std::string spread(int i) {
  return "10." + std::to_string(i / 65536 % 256) + "." + std::to_string(i / 256 % 256) + "." +
         std::to_string(i % 256);
}

// An address of the n-th IPv6 /64 of 2001:db8::/32.
std::string new_network(int n) {
  char text[64];
  std::snprintf(text, sizeof text, "2001:db8:%x:%x::1", n / 65536, n % 65536);
  return text;
}

struct login_lock_test : ::testing::Test {
  temp_dir dir;
  void SetUp() override {
    static temp_dir logs;
    test_config(dir, "LOGDIR " + logs.path + "\n");
    now_set_source(fake_clock);
    login_lock_use("", 0);
    login_lock_reset();
  }
  void TearDown() override {
    login_lock_reset();
    login_lock_use("", 0);
    now_set_source(nullptr);
  }

  // One try of a guesser that is always wrong: true when its password was
  // looked at (and counted), false when it was refused unseen.
  static bool guess(const char* address, login_kind kind = MANAGER) {
    if (login_lock_left(kind, address) > 0) return false;
    login_lock_note(kind, address);
    return true;
  }
};

TEST_F(login_lock_test, five_free_tries_then_a_lock_out_that_doubles_up_to_an_hour) {
  const long expected[] = {0, 0, 0, 0, 0, 60, 120, 240, 480, 960, 1920, 3600, 3600};
  for (login_kind kind : {MANAGER, READER}) {
    for (size_t i = 0; i < std::size(expected); i++) {
      SCOPED_TRACE(i + 1);
      ASSERT_EQ(login_lock_left(kind, "10.0.0.1"), 0);
      EXPECT_EQ(login_lock_note(kind, "10.0.0.1"), expected[i]);
      EXPECT_EQ(login_lock_left(kind, "10.0.0.1"), expected[i]);
      fake_now += expected[i] + 1;
    }
    login_lock_reset();
  }
}

// The kinds count apart: a reader's typing errors never shut the manager
// out, nor the other way round.
TEST_F(login_lock_test, manager_and_reader_passwords_count_apart) {
  for (int i = 0; i < LOGIN_LOCK_FREE + 1; i++) login_lock_note(READER, "10.0.0.1");
  EXPECT_GT(login_lock_left(READER, "10.0.0.1"), 0);
  fake_now++;
  EXPECT_EQ(login_lock_left(MANAGER, "10.0.0.1"), 0);
  EXPECT_EQ(login_lock_note(MANAGER, "10.0.0.1"), 0);
}

// The figure: a guesser that tries every second for a day has its password
// looked at no more than a handful of times in any minute and never more
// than 60 times in any hour.
TEST_F(login_lock_test, a_guesser_gets_a_handful_a_minute_and_at_most_60_an_hour) {
  std::deque<time_t> seen;  // times of the tries looked at in the last hour
  size_t most_in_an_hour = 0;
  size_t most_in_a_minute = 0;
  size_t total = 0;
  for (int second = 0; second < 24 * 3600; second++, fake_now++) {
    for (int i = 0; i < 10; i++) {
      if (!guess("192.0.2.7")) continue;
      seen.push_back(fake_now);
      total++;
    }
    while (!seen.empty() && seen.front() <= fake_now - 3600) seen.pop_front();
    size_t minute = 0;
    for (time_t t : seen)
      if (t > fake_now - 60) minute++;
    most_in_an_hour = std::max(most_in_an_hour, seen.size());
    most_in_a_minute = std::max(most_in_a_minute, minute);
  }
  EXPECT_LE(most_in_a_minute, size_t(LOGIN_LOCK_FREE + 1));
  EXPECT_LE(most_in_an_hour, 60u);
  EXPECT_GT(total, 0u);
}

TEST_F(login_lock_test, other_addresses_are_not_held_up) {
  for (int i = 0; i < 8; i++) login_lock_note(MANAGER, "192.0.2.7");
  ASSERT_GT(login_lock_left(MANAGER, "192.0.2.7"), 0);
  fake_now++;  // the network's bound is for one second
  for (const char* other : {"192.0.2.8", "127.0.0.1", "", "192.0.2.70", "2001:db8::1"}) {
    EXPECT_EQ(login_lock_left(MANAGER, other), 0) << other;
    EXPECT_EQ(login_lock_note(MANAGER, other), 0) << other;  // its own first wrong try is free
    fake_now++;
  }
}

TEST_F(login_lock_test, quiet_hours_forgive_one_wrong_password_each) {
  for (int i = 0; i < LOGIN_LOCK_FREE; i++) login_lock_note(MANAGER, "192.0.2.7");
  // Two hours later two are forgiven: two more free tries, then the lock.
  fake_now += 2 * LOGIN_LOCK_FORGIVE;
  EXPECT_EQ(login_lock_note(MANAGER, "192.0.2.7"), 0);
  EXPECT_EQ(login_lock_note(MANAGER, "192.0.2.7"), 0);
  EXPECT_EQ(login_lock_note(MANAGER, "192.0.2.7"), LOGIN_LOCK_FIRST);
  // A day later everything is forgiven.
  fake_now += 24 * LOGIN_LOCK_FORGIVE;
  EXPECT_EQ(login_lock_left(MANAGER, "192.0.2.7"), 0);
  for (int i = 0; i < LOGIN_LOCK_FREE; i++) EXPECT_EQ(login_lock_note(MANAGER, "192.0.2.7"), 0) << i;
  EXPECT_EQ(login_lock_note(MANAGER, "192.0.2.7"), LOGIN_LOCK_FIRST);
}

// Within one second a network that has given a wrong password gets
// rate_net passwords looked at, and the addresses and networks with
// failures together rate_all; an address of a clean network is not held by
// them, and the next second starts afresh.
TEST_F(login_lock_test, a_network_and_the_whole_server_get_a_few_looks_a_second) {
  for (login_kind kind : {MANAGER, READER}) {
    SCOPED_TRACE(LOGIN_RATES[int(kind)].what);
    const login_rates& r = LOGIN_RATES[int(kind)];
    fake_now += 10;
    // One /24: its own addresses, each new, are looked at rate_net times.
    int seen = 0;
    for (int i = 1; i <= 50; i++) seen += guess(("198.51.100." + std::to_string(i)).c_str(), kind);
    EXPECT_EQ(seen, r.rate_net);
    EXPECT_EQ(login_lock_left(kind, "198.51.101.1"), 0);  // the next /24 is not held
    // Four networks that gave a wrong password a second before: rate_all
    // in all.
    for (int n = 0; n < 4; n++) guess(spread(n * 256).c_str(), kind);
    fake_now++;
    seen = 0;
    for (int i = 0; i < 1000; i++) seen += guess(spread(i).c_str(), kind);
    EXPECT_EQ(seen, r.rate_all);
    EXPECT_EQ(login_lock_left(kind, "10.0.0.250"), 1);
    // A new address there has no failure of its own: it is told "busy".
    EXPECT_TRUE(login_lock_gate(kind, "10.0.0.250").clean);
    EXPECT_FALSE(login_lock_gate(kind, "10.0.0.1").clean);
    EXPECT_EQ(login_lock_left(kind, "203.0.113.9"), 0);  // a clean network is not held
    fake_now++;
    EXPECT_EQ(login_lock_left(kind, "10.0.0.250"), 0);
    EXPECT_EQ(login_lock_left(kind, "198.51.100.99"), 0);
    login_lock_reset();
  }
}

// The figure: wrong passwords from eight /24 networks, 500 tries a second
// from addresses new and old, for ten minutes; five times a second the
// right password comes from clean addresses of clean /24s (one that logs
// in all the time, and one new each second). Each is looked at, so it gets
// in; the flood gets rate_all looks a second, and the first of each
// network.
TEST_F(login_lock_test, a_flood_from_eight_networks_never_holds_a_clean_network_back) {
  for (login_kind kind : {MANAGER, READER}) {
    SCOPED_TRACE(LOGIN_RATES[int(kind)].what);
    const login_rates& r = LOGIN_RATES[int(kind)];
    const int seconds = 600;
    long looked = 0;
    long clean_held = 0;
    int most = 0;
    for (int second = 0; second < seconds; second++, fake_now++) {
      int this_second = 0;
      std::string fresh = "203.0." + std::to_string(second % 200) + "." + std::to_string(1 + second / 200);
      for (int i = 0; i < 500; i++) {
        std::string a = "198.18." + std::to_string(i % 8) + "." + std::to_string(1 + (second * 500 + i) / 8 % 250);
        this_second += guess(a.c_str(), kind);
        if (i % 100 == 50)
          for (const std::string& clean : {std::string("192.0.2.10"), fresh})
            clean_held += login_lock_left(kind, clean.c_str()) > 0;
      }
      looked += this_second;
      if (second > 0) most = std::max(most, this_second);
    }
    EXPECT_EQ(clean_held, 0);
    EXPECT_LE(most, r.rate_all);
    EXPECT_LE(looked, long(r.rate_all) * seconds + 8);
    EXPECT_GE(looked, long(r.rate_all) * (seconds - 1));
    login_lock_reset();
  }
}

// A clean address is looked at while the bound of the others is spent; its
// wrong password marks it and its network, whose next tries fall under the
// bound: its own answered as wrong, a neighbour's as busy. An hour's quiet
// makes both clean again.
TEST_F(login_lock_test, a_clean_address_that_guesses_wrong_falls_under_the_bound) {
  for (login_kind kind : {MANAGER, READER}) {
    SCOPED_TRACE(LOGIN_RATES[int(kind)].what);
    const login_rates& r = LOGIN_RATES[int(kind)];
    fake_now += 10;
    for (int n = 0; n < 16; n++) guess(("198.18." + std::to_string(n) + ".1").c_str(), kind);
    fake_now++;
    for (int i = 0; i < 1000; i++)
      guess(("198.18." + std::to_string(i % 16) + "." + std::to_string(2 + i / 16)).c_str(), kind);
    ASSERT_EQ(login_lock_left(kind, "198.18.0.200"), 1);
    login_gate g = login_lock_gate(kind, "192.0.2.10");
    EXPECT_EQ(g.left, 0);
    EXPECT_TRUE(g.clean);
    EXPECT_EQ(login_lock_note(kind, "192.0.2.10"), 0);
    g = login_lock_gate(kind, "192.0.2.10");
    EXPECT_EQ(g.left, 1);
    EXPECT_FALSE(g.clean);
    g = login_lock_gate(kind, "192.0.2.11");
    EXPECT_EQ(g.left, 1);
    EXPECT_TRUE(g.clean);
    fake_now += LOGIN_LOCK_FORGIVE;
    for (int i = 0; i < r.rate_all; i++) login_lock_note(kind, ("198.18.0." + std::to_string(2 + i)).c_str());
    EXPECT_EQ(login_lock_left(kind, "198.18.0.200"), 1);
    EXPECT_EQ(login_lock_left(kind, "192.0.2.11"), 0);
    EXPECT_EQ(login_lock_left(kind, "192.0.2.10"), 0);
    login_lock_reset();
  }
}

// Every wrong password from a new IPv6 network, 100 a second for twenty
// minutes: the clean networks' allowance caps what is looked at at its
// burst and fresh_rate a second after it, and once it is spent a clean
// address waits as well, told that the server is busy. A right password
// spends none of it: an hour without wrong ones makes it whole again.
TEST_F(login_lock_test, the_clean_networks_allowance_caps_a_flood_of_new_networks) {
  for (login_kind kind : {MANAGER, READER}) {
    SCOPED_TRACE(LOGIN_RATES[int(kind)].what);
    const login_rates& r = LOGIN_RATES[int(kind)];
    const int seconds = 1200;
    int n = 0;
    long looked = 0;
    long clean_held = 0;
    for (int second = 0; second < seconds; second++, fake_now++) {
      for (int i = 0; i < 100; i++) looked += guess(new_network(n++).c_str(), kind);
      login_gate g = login_lock_gate(kind, "192.0.2.10");
      if (g.left > 0) {
        EXPECT_TRUE(g.clean);
        clean_held++;
      }
    }
    EXPECT_LE(looked, long(r.fresh_burst) + long(r.fresh_rate) * seconds);
    EXPECT_GE(looked, long(r.fresh_burst) + long(r.fresh_rate) * (seconds - 2));
    EXPECT_GT(clean_held, seconds / 2);
    fake_now += 3600;
    for (int i = 0; i < 100; i++) EXPECT_EQ(login_lock_left(kind, "192.0.2.10"), 0);
    looked = 0;
    for (int i = 0; i < 2 * r.fresh_burst; i++) looked += guess(new_network(n++).c_str(), kind);
    EXPECT_EQ(looked, r.fresh_burst);
    login_lock_reset();
  }
}

// A flood of wrong passwords, each from a new network, 100 a second for
// twenty minutes, while a flood from eight networks spends the bound of
// those with failures: an address that gave a right password of the kind
// before is looked at every second, in a clean network or in one of the
// flood's, while a clean one never seen is held once the allowance is
// spent; what is looked at stays within the bounds. A right password of the
// other kind makes no address known, and a wrong one from a known address
// puts it under the bounds at once.
TEST_F(login_lock_test, an_address_of_a_right_password_gets_in_through_any_flood) {
  for (login_kind kind : {MANAGER, READER}) {
    SCOPED_TRACE(LOGIN_RATES[int(kind)].what);
    const login_rates& r = LOGIN_RATES[int(kind)];
    login_kind other = kind == MANAGER ? READER : MANAGER;
    const char* known[] = {"192.0.2.10", "198.18.3.200"};
    for (const char* a : known) login_lock_good(kind, a);
    login_lock_good(other, "192.0.2.20");
    const int seconds = 1200;
    int n = 0;
    long looked = 0;
    long never_seen_held = 0;
    for (int second = 0; second < seconds; second++, fake_now++) {
      for (int i = 0; i < 100; i++) {
        looked += guess(new_network(n++).c_str(), kind);
        std::string a = "198.18." + std::to_string(i % 8) + "." + std::to_string(1 + (second * 100 + i) / 8 % 199);
        looked += guess(a.c_str(), kind);
      }
      for (const char* a : known) {
        login_gate g = login_lock_gate(kind, a);
        ASSERT_EQ(g.left, 0) << a << " at " << second;
        EXPECT_TRUE(g.clean);
      }
      never_seen_held += login_lock_left(kind, "192.0.2.20") > 0;
    }
    EXPECT_GT(never_seen_held, seconds / 2);
    EXPECT_LE(looked, long(r.fresh_burst) + long(r.fresh_rate + r.rate_all) * seconds + 8);
    login_lock_note(kind, "192.0.2.10");
    login_gate g = login_lock_gate(kind, "192.0.2.10");
    EXPECT_FALSE(g.clean);
    for (int i = 0; i < 100; i++) guess(("198.18." + std::to_string(i % 8) + ".250").c_str(), kind);
    EXPECT_EQ(login_lock_left(kind, "192.0.2.10"), 1);
    EXPECT_EQ(login_lock_left(kind, "198.18.3.200"), 0);
    login_lock_reset();
  }
}

// An address stays known LOGIN_GOOD_DAYS days after its last right
// password, and a flood that fills its bucket with failures again and
// again, some locked out, does not push it out.
TEST_F(login_lock_test, a_known_address_outlives_a_flood_and_is_forgotten_after_its_days) {
  temp_dir small;
  login_lock_use(small.file("logins.dat").c_str(), 2 * LOGIN_LOCK_BUCKET);
  login_lock_good(MANAGER, "192.0.2.10");
  for (int i = 0; i < 20000; i++) {
    if (i % 50 == 0) fake_now++;
    std::string a = spread(i + 1);
    for (int k = 0; k < (i < 60 ? LOGIN_LOCK_FREE + 1 : 1); k++) login_lock_note(MANAGER, a.c_str());
  }
  auto spend_allowance = [&](int from) {
    for (int i = 0; i < LOGIN_RATES[int(MANAGER)].fresh_burst + 10; i++)
      login_lock_note(MANAGER, new_network(from + i).c_str());
  };
  spend_allowance(0);
  EXPECT_EQ(login_lock_left(MANAGER, "192.0.2.10"), 0);
  EXPECT_EQ(login_lock_left(MANAGER, "192.0.2.11"), 1);
  fake_now += (LOGIN_GOOD_DAYS - 1) * 86400L;
  spend_allowance(100000);
  EXPECT_EQ(login_lock_left(MANAGER, "192.0.2.10"), 0);
  fake_now += 2 * 86400L;
  spend_allowance(200000);
  EXPECT_EQ(login_lock_left(MANAGER, "192.0.2.10"), 1);
}

// 11,000 addresses of 6 wrong tries each, one flood second after another,
// against a small table: the address locked out before keeps its lock-out
// to the end whatever comes, a bucket full of lock-outs refuses a new
// address unseen rather than forget one, and once the lock-outs end and
// the quiet hours have forgiven, the table takes new addresses again.
TEST_F(login_lock_test, a_locked_address_is_never_forgotten_before_its_lock_out_ends) {
  temp_dir small;
  login_lock_use(small.file("logins.dat").c_str(), 4 * LOGIN_LOCK_BUCKET);
  for (int i = 0; i < LOGIN_LOCK_FREE + 3; i++) login_lock_note(MANAGER, "192.0.2.7");
  long locked = login_lock_left(MANAGER, "192.0.2.7");
  ASSERT_EQ(locked, 4 * LOGIN_LOCK_FIRST);
  time_t until = fake_now + locked;
  for (int i = 0; i < 11000; i++) {
    if (i % 100 == 0) fake_now++;
    std::string a = spread(i + 1);
    for (int k = 0; k < LOGIN_LOCK_FREE + 1; k++) login_lock_note(MANAGER, a.c_str());
    ASSERT_EQ(login_lock_left(MANAGER, "192.0.2.7"), long(until - fake_now)) << i;
  }
  // A new second: no rate holds a new address back, the full table does.
  fake_now++;
  EXPECT_EQ(login_lock_left(MANAGER, "198.18.0.1"), 1);
  EXPECT_EQ(login_lock_note(MANAGER, "198.18.0.1"), 0);
  EXPECT_EQ(login_lock_left(MANAGER, "192.0.2.7"), long(until - fake_now));
  fake_now = until + 2 * LOGIN_LOCK_FORGIVE;
  EXPECT_EQ(login_lock_left(MANAGER, "198.18.0.1"), 0);
  EXPECT_EQ(login_lock_note(MANAGER, "198.18.0.1"), 0);
  EXPECT_EQ(login_lock_left(MANAGER, "192.0.2.7"), 0);
}

// Every process of a group maps the same file: wrong passwords given to one
// lock the address out for the others, and a process that starts again
// finds the counts where they were.
TEST_F(login_lock_test, processes_share_the_counts_and_keep_them_across_a_restart) {
  std::string path = dir.file("t_WORKAREA/login_fail.dat");
  login_lock_use(path.c_str(), 0);
  login_lock_note(MANAGER, "192.0.2.7");
  pid_t child = fork();
  if (child == 0) {
    // A process of its own: it opens the file anew.
    login_lock_use(path.c_str(), 0);
    for (int i = 0; i < LOGIN_LOCK_FREE; i++) login_lock_note(MANAGER, "192.0.2.7");
    _exit(login_lock_left(MANAGER, "192.0.2.7") == LOGIN_LOCK_FIRST ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(login_lock_left(MANAGER, "192.0.2.7"), LOGIN_LOCK_FIRST);
  login_lock_use(path.c_str(), 0);  // as after a restart
  EXPECT_EQ(login_lock_left(MANAGER, "192.0.2.7"), LOGIN_LOCK_FIRST);
  fake_now += LOGIN_LOCK_FIRST;
  EXPECT_EQ(login_lock_note(MANAGER, "192.0.2.7"), 2 * LOGIN_LOCK_FIRST);
}

// The table is made whole but sparse (a server's start writes no megabytes),
// and a file that is no table of this size is made anew.
TEST_F(login_lock_test, a_new_table_is_sparse_and_a_foreign_file_is_replaced) {
  std::string path = dir.file("t_WORKAREA/login_fail.dat");
  login_lock_note(MANAGER, "192.0.2.7");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(size_t(st.st_size), 128 + 72 * size_t(LOGIN_LOCK_SLOTS));
  EXPECT_LT(long(st.st_blocks) * 512, 256L * 1024);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string foreign(size_t(st.st_size), 'x');
  login_lock_use("", 0);
  dir.write("t_WORKAREA/login_fail.dat", foreign);
  EXPECT_EQ(login_lock_left(MANAGER, "192.0.2.7"), 0);
  for (int i = 0; i < LOGIN_LOCK_FREE; i++) EXPECT_EQ(login_lock_note(MANAGER, "192.0.2.7"), 0);
  EXPECT_EQ(login_lock_note(MANAGER, "192.0.2.7"), LOGIN_LOCK_FIRST);
}

// A reader's refusal waits a little longer after each wrong password of its
// address, the longest while it is locked out; the manager's does not wait.
TEST_F(login_lock_test, a_readers_refusal_waits_longer_after_each_wrong_password) {
  const long expected[] = {100, 200, 400, 800, 1600, 3000, 3000};
  EXPECT_EQ(login_delay_ms(READER, "192.0.2.7"), 0);
  for (size_t i = 0; i < std::size(expected); i++) {
    fake_now++;
    login_lock_note(READER, "192.0.2.7");
    EXPECT_EQ(login_delay_ms(READER, "192.0.2.7"), expected[i]) << i;
    login_lock_note(MANAGER, "192.0.2.8");
    EXPECT_EQ(login_delay_ms(MANAGER, "192.0.2.8"), 0);
  }
}

TEST_F(login_lock_test, the_lock_out_is_logged_with_the_address) {
  log_capture log;
  for (int i = 0; i < LOGIN_LOCK_FREE; i++) login_lock_note(MANAGER, "198.51.100.4");
  EXPECT_EQ(log.text().find("locked out"), std::string::npos) << log.text();
  login_lock_note(MANAGER, "198.51.100.4");
  EXPECT_NE(log.text().find("ncmd: 6 wrong manager passwords from 198.51.100.4, locked out for 60 "
                            "seconds"),
            std::string::npos)
      << log.text();
  for (int i = 0; i < LOGIN_LOCK_FREE + 1; i++) login_lock_note(READER, "198.51.100.5");
  EXPECT_NE(log.text().find("ncmd: 6 wrong reader passwords from 198.51.100.5, locked out for 60 "),
            std::string::npos)
      << log.text();
}

// A flood writes LOGIN_LOG_BURST lines a minute of each kind of line; the
// rest are counted and summed up in one line once the minute is over. A
// line of another kind (a lock-out) is written meanwhile.
TEST_F(login_lock_test, a_flood_of_failure_lines_is_counted_not_written) {
  log_capture log;
  for (int i = 0; i < 1000; i++) login_fail_log(MANAGER, "ncmd: Password failure {%s} line %d\n", "XXXXX", i);
  login_fail_log(READER, "ncmd: reader line\n");
  for (int i = 0; i < LOGIN_LOCK_FREE + 1; i++) login_lock_note(MANAGER, "198.51.100.4");
  EXPECT_EQ(count_of(log.text(), "ncmd: Password failure {XXXXX}"), size_t(LOGIN_LOG_BURST));
  EXPECT_EQ(count_of(log.text(), "ncmd: reader line"), 1u);
  EXPECT_EQ(count_of(log.text(), "wrong manager passwords from 198.51.100.4, locked out"), 1u);
  login_fail_log_flush();
  EXPECT_EQ(log.text().find("not logged"), std::string::npos);  // the minute goes on
  fake_now += 60;
  login_fail_log_flush();
  EXPECT_NE(log.text().find("ncmd: 990 more manager login failure lines \"ncmd: Password failure\" not "
                            "logged in the last 60 seconds"),
            std::string::npos)
      << log.text();
  EXPECT_EQ(count_of(log.text(), "not logged"), 1u);
  login_fail_log(MANAGER, "ncmd: Password failure {%s} again\n", "XXXXX");
  EXPECT_NE(log.text().find("again"), std::string::npos);
}

}  // namespace
