// The expire pass's pace: phase timers, the failure flag and text, and the
// time slices of a step.
#include "store/expire_pace.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/str.h"

namespace {

// First of the file: the timer table is still empty.
TEST(expire_pace, TheTwentiethPhaseNameIsChargedToTheFirst) {
  expire_timers_clear();
  for (int i = 0; i < 20; i++) expire_timer_add(("phase" + std::to_string(i)).c_str(), 1);
  EXPECT_EQ(2, expire_timer_value("phase0"));
  EXPECT_EQ(1, expire_timer_value("phase18"));
  EXPECT_EQ(0, expire_timer_value("phase19"));
  expire_timers_clear();
  EXPECT_EQ(0, expire_timer_value("phase0"));
}

TEST(expire_pace, AFailureIsToldWithItsReasonUntilANewPassClearsIt) {
  expire_fail_clear();
  EXPECT_EQ(0, expire_has_failed());
  EXPECT_STREQ("", expire_failed_text());
  expire_fail("disk full");
  EXPECT_EQ(1, expire_has_failed());
  std::string text = expire_failed_text();
  EXPECT_NE(std::string::npos, text.find(" Last expire failed (disk full)\r\n")) << text;
  expire_fail_clear();
  EXPECT_EQ(0, expire_has_failed());
  EXPECT_STREQ("", expire_failed_text());
}

long fake_ms = 0;

// The expire process itself never yields: it has no channels to serve.
TEST(expire_pace, TheClockCanBeSetForTestsAndAStepUnder20MsNeverYields) {
  expire_set_clock_ms([] { return fake_ms; });
  fake_ms = 1000;
  EXPECT_EQ(1000, expire_clock_ms());
  EXPECT_EQ(0, expire_step_yield(990));
  expire_set_clock_ms(nullptr);
  long a = expire_clock_ms();
  EXPECT_GE(expire_clock_ms(), a);
}

TEST(expire_pace, TheShownTimersNameEveryPhase) {
  expire_timers_clear();
  expire_timer_add("phase3", 3);
  string_object* s = str_new();
  expire_timers_show(s);
  EXPECT_NE(std::string::npos, std::string(str_view(s)).find("  Expire Mode phase3 3 seconds\r\n"));
  str_free(s);
  expire_timers_clear();
}

}  // namespace
