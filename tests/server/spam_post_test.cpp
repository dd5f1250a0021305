// Posting-rate delay: the square of the posts past SPAM_NPOST, the decay of
// the shared counts every 600 seconds by the writer process only.
#include "server/spam_post.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "server/ml.h"
#include "server/torva_start.h"
#include "tests/server/clock_config_fixture.h"
#include "tests/support/log_capture.h"

namespace {

// Post counts, process role and ml state live outside the fixture, so they are reset both before
// and after each test; otherwise the slave number one test sets would still be in force when
// another expects a decay.
struct spam_post_fixture : clock_config_fixture {
  void SetUp() override {
    clock_config_fixture::SetUp();
    torva_roles_reset();
    ml_reset();
    spam_post_reset();
  }
  void TearDown() override {
    ml_reset();
    torva_roles_reset();
    spam_post_reset();
    clock_config_fixture::TearDown();
  }
};

// A setting of 0 gives the default of 300, just like a missing line, so 0 does not switch the
// limit off.
TEST_F(spam_post_fixture, spam_npost_defaults_to_300) {
  struct Case {
    std::string extra;
    int n;
  };
  const Case cases[] = {{"", 300}, {"SPAM_NPOST 0\n", 300}, {"SPAM_NPOST 7\n", 7}};
  for (const Case& c : cases) {
    configure(c.extra);
    EXPECT_EQ(spam_npost(), c.n) << c.extra;
  }
}

TEST_F(spam_post_fixture, the_delay_is_the_square_of_the_posts_past_the_limit) {
  configure("SPAM_NPOST 300\n");
  struct Case {
    const char* host;
    int nth_post;
    int delay;
  };
  const Case cases[] = {
      {"192.0.2.1", 1, 0},   {"192.0.2.2", 300, 0},     {"192.0.2.3", 301, 1},
      {"192.0.2.4", 310, 100}, {"192.0.2.5", 400, 10000},
  };
  for (const Case& c : cases) {
    // The delay call below counts one post itself, so one fewer is loaded first: for 310, 309 are
    // loaded, the call makes 310, and 10 past the limit gives 10 * 10 = 100 seconds.
    if (c.nth_post > 1) pfaddone(c.host, c.nth_post - 1);
    EXPECT_EQ(spam_post_delay(c.host), c.delay) << c.host;
    // Adding 0 reads the count without changing it.
    EXPECT_EQ(pfaddone(c.host, 0), c.nth_post) << c.host;
  }
}

// The wait counts from the POST to the millisecond: a post told 1 second
// is let go 1 second after it came, not at the end of the next whole second.
TEST(spam_post_release, the_post_goes_the_seconds_it_was_told_after_it_came) {
  struct Case {
    long start_ms;
    int seconds;
    long release_ms;
  };
  // The last case needs 64-bit arithmetic: 1 + 2147483647 * 1000 = 2147483647001.
  const Case cases[] = {
      {5000, 1, 6000}, {5999, 1, 6999}, {5000, 4, 9000}, {5000, 0, 5000}, {1, 2147483647, 2147483647001L},
  };
  for (const Case& c : cases) EXPECT_EQ(spam_post_release(c.start_ms, c.seconds), c.release_ms) << c.seconds;
}

TEST_F(spam_post_fixture, a_delay_is_logged_with_count_host_and_seconds) {
  log_capture log;
  configure("SPAM_NPOST 2\n");
  spam_post_delay("127.0.0.1");
  spam_post_delay("127.0.0.1");
  EXPECT_EQ(log.text().find("spam: Detected"), std::string::npos);
  // The third post is one past the limit of 2, so the delay is 1 squared; the two before it must
  // log nothing.
  EXPECT_EQ(spam_post_delay("127.0.0.1"), 1);
  EXPECT_NE(log.text().find("spam: Detected local spammer, 3 posts from (127.0.0.1) using delay of "
                            "1 seconds (increase spam_npost to disable this check)\n"),
            std::string::npos)
      << log.text();
}

TEST_F(spam_post_fixture, counts_decay_by_a_third_of_the_limit_every_600_seconds) {
  struct Case {
    int npost;
    int step;
    const char* host;
  };
  // A third of 2 is 0, raised to 1.
  const Case cases[] = {{2, 1, "198.51.100.1"}, {30, 10, "198.51.100.9"}};
  for (const Case& c : cases) {
    // After a reset the first decay is due at once, with no 600 second wait.
    spam_post_reset();
    configure("SPAM_NPOST " + std::to_string(c.npost) + "\n");
    pfaddone(c.host, 50);
    spam_post_decay();
    EXPECT_EQ(pfaddone(c.host, 0), 50 - c.step) << c.npost;
    // With a limit of 30 the count goes from 50 to 40 at once, stays 40 at 599 seconds and drops
    // to 30 at 600. The call that came too early must not restart the interval.
    at(fake_now + 599);
    spam_post_decay();
    EXPECT_EQ(pfaddone(c.host, 0), 50 - c.step) << c.npost;
    at(fake_now + 1);
    spam_post_decay();
    EXPECT_EQ(pfaddone(c.host, 0), 50 - 2 * c.step) << c.npost;
  }
}

TEST_F(spam_post_fixture, a_reader_process_adds_posts_but_never_decays) {
  configure("SPAM_NPOST 30\n");
  set_slave_number(1);
  pfaddone("198.51.100.2", 20);
  spam_post_decay();
  // A writer would have taken this to 10.
  EXPECT_EQ(pfaddone("198.51.100.2", 0), 20);
  EXPECT_EQ(spam_post_delay("198.51.100.2"), 0);
  EXPECT_EQ(pfaddone("198.51.100.2", 0), 21);
}

TEST_F(spam_post_fixture, the_manager_table_starts_empty) {
  spam_post_clear();
  // An empty table reads as an empty string, not a null pointer.
  EXPECT_STREQ(spam_post_show(), "");
}

}  // namespace
