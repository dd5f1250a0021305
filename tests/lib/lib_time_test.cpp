/*
 * Checks the clock, the zone offset and the date texts under several time zones and settings. Both
 * fixtures hold a temporary directory for torva.conf and a zone_env through which a test picks its
 * TZ value. Texts that depend on the current time are produced and compared inside same_second, so
 * that they and the expected value belong to the same second. Many are checked by parsing them
 * back with nntp_date_parse, which must yield the moment they were made from.
 */
#include "lib/lib_time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "lib/date_parse.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_config.h"
#include "tests/support/tmpdir.h"
#include "tests/support/zone_env.h"

namespace {

// The clock texts read their settings from a small torva.conf.
class TimeZone : public testing::Test {
 protected:
  void SetUp() override { test_config(dir_); }
  void use_zone(const char* tz) { zone_.use(tz); }

 private:
  temp_dir dir_;
  zone_env zone_;
};

TEST(Clock, NowIsRememberedAndIdentity) {
  // The two readings of the system clock enclose now(), so the test does not depend on when it
  // runs.
  time_t before = std::time(nullptr);
  time_t t = now();
  EXPECT_GE(t, before);
  EXPECT_LE(t, std::time(nullptr));
  EXPECT_EQ(now_last(), t);
  EXPECT_EQ(time_identity(12345), 12345);
  EXPECT_EQ(sizeof(time_t), 8u);  // no 2038 limit
}

TEST_F(TimeZone, ZoneTextFromOffset) {
  struct Case {
    const char* tz;
    int offset;  // seconds west
    const char* text;
  };
  // A TZ value counts hours west as positive, as tz_init does, while the text uses the opposite
  // sign of mail dates. Nine and a half hours east is -9:30 in TZ, -34200 seconds and "+0930".
  const Case cases[] = {
      {"UTC0", 0, "GMT"},
      {"<+10>-10", -36000, "+1000"},
      {"EST5", 18000, "-0500"},
      {"<+0930>-9:30", -34200, "+0930"},
  };
  for (const Case& c : cases) {
    use_zone(c.tz);
    std::string log;
    {
      log_capture capture;
      EXPECT_EQ(tz_init(), c.offset) << c.tz;
      log = capture.text();
    }
    EXPECT_NE(log.find("Timezone Offset " + std::to_string(c.offset)), std::string::npos) << log;
    EXPECT_STREQ(zone_text(), c.text) << c.tz;
    EXPECT_EQ(time_minus_zone(1000000), 1000000 - c.offset);
    EXPECT_EQ(time_plus_zone(1000000), 1000000 + c.offset);
  }
}

TEST_F(TimeZone, DaylightSavingIsPartOfTheOffset) {
  // time_plus_zone uses the offset in force at the moment passed to it, not today's. The results
  // therefore do not depend on the season in which the test runs.
  use_zone("CET-1CEST,M3.5.0,M10.5.0/3");
  // A summer moment two hours east, a winter one an hour east.
  EXPECT_EQ(time_plus_zone(1404000000) - 1404000000, -7200);  // June 2014
  EXPECT_EQ(time_plus_zone(1420000000) - 1420000000, -3600);  // January 2015
}

// The date texts of now, taken within one second (retried across a tick).
template <typename F>
void same_second(F f) {
  for (int i = 0; i < 5; i++) {
    time_t t = std::time(nullptr);
    f();
    // The result counts once the second is the same before and after f. Otherwise f runs again,
    // five times at most.
    if (std::time(nullptr) == t) return;
  }
}

TEST_F(TimeZone, DateTextsReadBackAsNow) {
  const char* zones[] = {"UTC0", "EST5EDT,M3.2.0,M11.1.0", "<+0930>-9:30", "<+10>-10"};
  for (const char* tz : zones) {
    use_zone(tz);
    same_second([&] {
      time_t t = std::time(nullptr);
      std::string plain = date_text();
      std::string day = date_text_day();
      std::string at = date_text_at(0);
      // The texts name the same moment: the parser brings them back to it.
      EXPECT_EQ(nntp_date_parse(plain.c_str()), t) << tz << " " << plain;
      EXPECT_EQ(nntp_date_parse(day.c_str()), t) << tz << " " << day;
      EXPECT_EQ(at, plain);
      // The argument is in seconds relative to now, here 60 days back. In the zone with daylight
      // saving that moment can lie on the other side of a change, so its own offset has to be
      // used.
      EXPECT_EQ(nntp_date_parse(date_text_at(-5184000)), t - 5184000) << tz;
    });
  }
}

TEST_F(TimeZone, DateTextForms) {
  use_zone("UTC0");
  same_second([] {
    time_t t = std::time(nullptr);
    struct tm tm;
    // UTC fields serve for the expected text because the zone was set to UTC0 above.
    gmtime_r(&t, &tm);
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    char want[100];
    std::snprintf(want, sizeof want, "%d %s %d %02d:%02d:%02d GMT", tm.tm_mday,
                  months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    EXPECT_STREQ(date_text(), want);
    EXPECT_EQ(std::string(date_text_day()), std::string(days[tm.tm_wday]) + ", " + want);
    char hhmm[6];
    std::snprintf(hhmm, sizeof hhmm, "%02d:%02d", tm.tm_hour, tm.tm_min);
    EXPECT_STREQ(time_hhmm(), hhmm);
    char ctime_buf[32];
    ctime_r(&t, ctime_buf);
    // ctime_r puts a newline at index 24, which time_text does not have.
    ctime_buf[24] = 0;
    EXPECT_STREQ(time_text(), ctime_buf);
    EXPECT_EQ(std::strlen(time_text()), 24u);
  });
}

// Settings from a torva.conf written into a temporary directory.
class TimeSettings : public testing::Test {
 protected:
  // A test may call this more than once to go on under other settings.
  void settings(const std::string& lines) { test_config(dir_, lines); }
  void use_zone(const char* tz) { zone_.use(tz); }

 private:
  temp_dir dir_;
  zone_env zone_;
};

TEST_F(TimeSettings, TimezonePostOverridesTheOffset) {
  for (const char* tz : {"UTC0", "<+10>-10", "EST5"}) {
    use_zone(tz);
    settings("TIMEZONE_POST EST\n");
    // The configured text stands whatever the zone is, even ten hours east of UTC.
    EXPECT_STREQ(zone_text(), "EST") << tz;
    std::string text = date_text();
    EXPECT_EQ(text.substr(text.size() - 4), " EST") << text;
  }
}

TEST_F(TimeSettings, PostOffsetMovesOnlyTheDateHeader) {
  use_zone("UTC0");
  settings("POST_OFFSET 30\n");
  same_second([] {
    time_t t = std::time(nullptr);
    // POST_OFFSET is in minutes: 30 moves the header date by 1800 seconds.
    EXPECT_EQ(nntp_date_parse(date_text()), t + 1800);
    EXPECT_EQ(nntp_date_parse(date_text_day()), t);
    EXPECT_EQ(nntp_date_parse(date_text_at(0)), t);
  });
}

TEST_F(TimeSettings, DateDayAddsTheWeekday) {
  use_zone("UTC0");
  settings("DATE_DAY true\n");
  // DATE_DAY makes date_text equal to the form with the weekday, and switching it off brings back
  // the plain form.
  same_second([] { EXPECT_STREQ(date_text(), date_text_day()); });
  settings("DATE_DAY false\n");
  same_second([] { EXPECT_STREQ(date_text(), date_text_at(0)); });
}

}  // namespace
