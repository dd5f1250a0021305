// Wrong manager passwords counted per address: the free tries, the growing
// lock-out, what a guesser gets in an hour however hard it tries, other
// addresses going on untouched, forgiveness after quiet time, the bounded
// table, and the log line that names the address.
#include "server/login_fail.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>

#include "lib/lib_time.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_config.h"
#include "tests/support/tmpdir.h"

namespace {

time_t fake_now = 2000000000;
time_t fake_clock() { return fake_now; }

struct login_lock_test : ::testing::Test {
  temp_dir dir;
  void SetUp() override {
    static temp_dir logs;
    test_config(dir, "LOGDIR " + logs.path + "\n");
    now_set_source(fake_clock);
    login_lock_reset();
  }
  void TearDown() override {
    login_lock_reset();
    now_set_source(nullptr);
  }

  // One try of a guesser that is always wrong: true when its password was
  // looked at (and counted), false when the lock-out refused it unseen.
  static bool guess(const char* address) {
    if (login_lock_left(address) > 0) return false;
    login_lock_note(address);
    return true;
  }
};

TEST_F(login_lock_test, five_free_tries_then_a_lock_out_that_doubles_up_to_an_hour) {
  const long expected[] = {0, 0, 0, 0, 0, 60, 120, 240, 480, 960, 1920, 3600, 3600};
  for (size_t i = 0; i < std::size(expected); i++) {
    SCOPED_TRACE(i + 1);
    ASSERT_EQ(login_lock_left("10.0.0.1"), 0);
    EXPECT_EQ(login_lock_note("10.0.0.1"), expected[i]);
    EXPECT_EQ(login_lock_left("10.0.0.1"), expected[i]);
    fake_now += expected[i];
  }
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
    for (int i = 0; i < 50; i++) {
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
  for (int i = 0; i < 8; i++) login_lock_note("192.0.2.7");
  ASSERT_GT(login_lock_left("192.0.2.7"), 0);
  for (const char* other : {"192.0.2.8", "127.0.0.1", "", "192.0.2.70"}) {
    EXPECT_EQ(login_lock_left(other), 0) << other;
    EXPECT_EQ(login_lock_note(other), 0) << other;  // its own first wrong try is free
  }
}

TEST_F(login_lock_test, quiet_hours_forgive_one_wrong_password_each) {
  for (int i = 0; i < LOGIN_LOCK_FREE; i++) login_lock_note("192.0.2.7");
  // Two hours later two are forgiven: two more free tries, then the lock.
  fake_now += 2 * LOGIN_LOCK_FORGIVE;
  EXPECT_EQ(login_lock_note("192.0.2.7"), 0);
  EXPECT_EQ(login_lock_note("192.0.2.7"), 0);
  EXPECT_EQ(login_lock_note("192.0.2.7"), LOGIN_LOCK_FIRST);
  // A day later everything is forgiven.
  fake_now += 24 * LOGIN_LOCK_FORGIVE;
  EXPECT_EQ(login_lock_left("192.0.2.7"), 0);
  for (int i = 0; i < LOGIN_LOCK_FREE; i++) EXPECT_EQ(login_lock_note("192.0.2.7"), 0) << i;
  EXPECT_EQ(login_lock_note("192.0.2.7"), LOGIN_LOCK_FIRST);
}

// Addresses by the million (a spoofing flood) never grow the table past its
// bound; a guesser that is locked out stays locked while the forgiven go.
TEST_F(login_lock_test, the_table_stays_bounded_and_forgets_the_forgiven_first) {
  for (int i = 0; i < 7; i++) login_lock_note("192.0.2.7");
  long locked = login_lock_left("192.0.2.7");
  ASSERT_GT(locked, 0);
  for (int i = 0; i < LOGIN_LOCK_ADDRESSES; i++)
    login_lock_note(("10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250)).c_str());
  fake_now += 2 * LOGIN_LOCK_FORGIVE;
  // The flood's addresses are forgiven by now; the guesser made new tries.
  for (int i = 0; i < 3; i++) login_lock_note("192.0.2.7");
  ASSERT_GT(login_lock_left("192.0.2.7"), 0);
  for (int i = 0; i < 3 * LOGIN_LOCK_ADDRESSES; i++)
    login_lock_note(("10.2." + std::to_string(i / 250) + "." + std::to_string(i % 250)).c_str());
  EXPECT_GT(login_lock_left("192.0.2.7"), 0);
}

TEST_F(login_lock_test, the_lock_out_is_logged_with_the_address) {
  log_capture log;
  for (int i = 0; i < LOGIN_LOCK_FREE; i++) login_lock_note("198.51.100.4");
  EXPECT_EQ(log.text().find("locked out"), std::string::npos) << log.text();
  login_lock_note("198.51.100.4");
  EXPECT_NE(log.text().find("ncmd: 6 wrong manager passwords from 198.51.100.4, locked out for 60 "
                            "seconds"),
            std::string::npos)
      << log.text();
}

}  // namespace
