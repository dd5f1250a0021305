// The too-old test of incoming articles: TOO_OLD and FUTURE_OK, the
// one-shot limit of a pull site and its scope, and the switch that turns
// the test off.
#include "newsdb/too_old.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/newsdb/expire_fixture.h"
#include "tests/support/child.h"

namespace {

using too_old_test = expire_fixture;

TEST_F(too_old_test, RefusesByTooOldAndTheFutureAndAScopedLimitLastsForItsStoreOnly) {
  struct Case {
    const char* conf;
    long seconds;  // the Date, from now
    int once;      // too_old_once before the test, 0 none
    int refused;
    const char* logged;
  };
  const Case cases[] = {
      {"", -36 * 86400, 0, 1, "too_old "},
      {"", -34 * 86400, 0, 0, nullptr},
      {"TOO_OLD 40\n", -36 * 86400, 0, 0, nullptr},
      {"", 4 * 86400 + 60, 0, 1, "Dated in the future, "},
      {"", 4 * 86400 - 60, 0, 0, nullptr},
      {"FUTURE_OK true\n", 4 * 86400 + 60, 0, 0, nullptr},
      {"", -3 * 86400, 2, 1, "too_old "},
      {"", -3 * 86400, 0, 0, nullptr},  // the one-shot limit was used up
  };
  log_level_set_value(L_INFO);
  for (const Case& c : cases) {
    test_config(dir, c.conf);
    log_lines.clear();
    if (c.once) too_old_once(c.once);
    std::string date = date_text_at(c.seconds);
    EXPECT_EQ(c.refused, too_old_check(date.c_str())) << c.conf << " " << c.seconds;
    if (c.logged) {
      EXPECT_TRUE(logged(c.logged)) << date;
    }
  }
  // A limit set for one article's store and not used there (the article
  // was refused before its age was tested) is not left to the next one.
  const std::string three_days = date_text_at(-3 * 86400);
  {
    too_old_once_scope pulled(2);
  }
  EXPECT_EQ(too_old_check(three_days.c_str()), 0);
  {
    too_old_once_scope pulled(2);
    EXPECT_EQ(too_old_check(three_days.c_str()), 1);
  }
  int rc = child_exit_code([] {
    too_old_ignore();
    return too_old_check(date_text_at(-100 * 86400)) + too_old_check(date_text_at(100 * 86400));
  });
  EXPECT_EQ(0, rc);
}

}  // namespace
