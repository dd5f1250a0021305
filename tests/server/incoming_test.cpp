// The pause of incoming articles and the acceptance's spam flag.
#include "server/incoming.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/log_capture.h"

namespace {

// The pause outlives a single test, so it is reset both before and after each one.
struct incoming_test : ::testing::Test {
  void SetUp() override { incoming_reset(); }
  void TearDown() override { incoming_reset(); }
};

TEST_F(incoming_test, pauses_are_logged_with_their_reason_and_each_refuses_its_roads) {
  log_capture log;
  incoming_pause(1, "why");
  EXPECT_EQ(incoming_paused(), 1);
  EXPECT_TRUE(incoming_offers_paused());
  EXPECT_STREQ(incoming_pause_reason(), "why");
  incoming_pause(0, "done");
  EXPECT_FALSE(incoming_offers_paused());
  // Pausing IHAVE alone leaves incoming_paused() at 0, yet offers are refused and its reason is
  // the one reported.
  incoming_pause_ihave(1, "only ihave");
  EXPECT_EQ(incoming_paused(), 0);
  EXPECT_TRUE(incoming_offers_paused());
  EXPECT_STREQ(incoming_pause_reason(), "only ihave");
  std::string text = log.text();
  // The distinct reasons matter: "Pausing incoming feeds" is also found inside the "UnPausing"
  // line.
  for (const char* want : {"Pausing incoming feeds {why} ", "UnPausing incoming feeds {done} ",
                           "Pausing incoming IHAVE feeds {only ihave} "})
    EXPECT_NE(text.find(want), std::string::npos) << want;
  // An overlong reason is cut to its first INCOMING_REASON_MAX characters, and replaces the IHAVE
  // reason though that pause was never lifted.
  incoming_pause(1, std::string(1000, 'r').c_str());
  EXPECT_EQ(std::string(incoming_pause_reason()), std::string(INCOMING_REASON_MAX, 'r'));
}

TEST_F(incoming_test, the_spam_flag_is_cleared_when_taken) {
  spam_flag_set(1);
  // Taking reads and clears in one step, so one set yields a single 1.
  EXPECT_EQ(spam_flag_take(), 1);
  EXPECT_EQ(spam_flag_take(), 0);
}

}  // namespace
