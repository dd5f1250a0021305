/*
 * Checks the conversion of written dates to seconds UT, first through whole texts given to
 * nntp_date_parse and then through the helpers that read one word each. The DateParse tests hand a
 * table of texts and wanted results to check_all, which runs the table under several TZ settings;
 * the helper tests need no zone and loop over their own tables. Zone results are seconds to add to
 * the written time to reach UT, so west is positive and east negative: -0500 gives 18000, and
 * 03:12:31 becomes 08:12:31.
 */
#include "lib/date_parse.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "tests/support/zone_env.h"

namespace {

constexpr time_t nov15 = 784887151;  // Tue, 15 Nov 1994 08:12:31 UT

// Seconds UT of a calendar date, from the C library, as the oracle.
time_t utc(int year, int month, int day, int h, int m, int s) {
  // The zeroed struct leaves tm_isdst at 0, and timegm reads the fields as UT whatever TZ says, so
  // the wanted values stay the same while check_all changes the zone.
  struct tm tm = {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = s;
  return timegm(&tm);
}

// A want of 0 stands for a text that could not be read; -1 is an ordinary result, one second
// before the epoch.
struct Case {
  const char* text;
  time_t want;
};

// The parse must not depend on the machine's zone: every case is run under
// several settings of TZ.
class DateParse : public testing::Test {
 protected:
  // Taking the array by reference lets N be deduced and keeps the length that the range-for needs;
  // a plain pointer would lose it.
  template <size_t N>
  void check_all(const Case (&cases)[N]) {
    // POSIX TZ offsets count westward, so EST5EDT is west and CET-1CEST is east. The list includes
    // a half-hour offset and a southern zone whose summer time runs across the new year, so that
    // it is in force on 15 November.
    for (const char* tz : {"UTC0", "EST5EDT,M3.2.0,M11.1.0", "<+0930>-9:30",
                           "CET-1CEST,M3.5.0,M10.5.0/3", "NZST-12NZDT,M9.5.0,M4.1.0/3"}) {
      zone_.use(tz);
      for (const Case& c : cases)
        EXPECT_EQ(nntp_date_parse(c.text), c.want) << '"' << c.text << "\" TZ=" << tz;
    }
  }

 private:
  zone_env zone_;
};

// The time word decides how digits are split: 0812 is 08:12, but 812 keeps only the hour 8. Zone
// words are summed before the limit applies: +0200 and +0030 take 2:30 from 10:42:31 and leave
// 08:12:31, while +2000 twice makes 40 hours and counts as no zone at all.
TEST_F(DateParse, CommonForms) {
  const Case cases[] = {
      {"Tue, 15 Nov 1994 08:12:31 GMT", nov15},
      {"15 Nov 1994 08:12:31 GMT", nov15},
      {"15 nov 94 08:12:31 +0000", nov15},
      {"15 Nov 1994 03:12:31 -0500 (EST)", nov15},
      {"15 Nov 1994 03:12:31 EST", nov15},
      {"15 Nov 1994 10:12:31 +0200", nov15},
      {"15 Nov 1994 10:12:31 +02:00", nov15},
      {"Tuesday,15 November 1994 08:12:31", nov15},
      {"  Tue,\t15  Nov 1994\n08:12:31  GMT", nov15},
      {"15 Nov 1994 09:12:31 a", nov15 + 7200},  // military A: written offset -1 h
      {"15 Nov 1994 07:12:31 N", nov15 - 7200},  // N: written offset +1 h
      {"15 Nov 1994 08:12:31 z", nov15},
      {"15 Nov 1994 08:12:31 xyz", nov15},  // unknown zone name: UT
      {"15 Nov 1994 0812 GMT", utc(1994, 11, 15, 8, 12, 0)},
      {"15 Nov 1994 812 GMT", utc(1994, 11, 15, 8, 0, 0)},
      {"15 Nov 1994 08 GMT", utc(1994, 11, 15, 8, 0, 0)},
      {"15 Nov 1994 08:12", utc(1994, 11, 15, 8, 12, 0)},
      {"15 Nov 1994 08:12:31 +2000 +2000", nov15},  // beyond 27 hours: no zone
      {"15 Nov 1994 10:42:31 +0200 +0030", nov15},  // two zone words add up
  };
  check_all(cases);
}

// Two-digit years turn at 50: 49 is 2049 and 50 is 1950. The 2038 case is 2^31 seconds, the first
// value a signed 32-bit time cannot hold.
TEST_F(DateParse, Years) {
  const Case cases[] = {
      {"1 Jan 49 00:00:00 GMT", utc(2049, 1, 1, 0, 0, 0)},
      {"1 Jan 50 00:00:00 GMT", utc(1950, 1, 1, 0, 0, 0)},
      {"19 Jan 38 03:14:08 GMT", utc(2038, 1, 19, 3, 14, 8)},  // past 32 bits
      {"1 Mar 2100 12:00:00 GMT", utc(2100, 3, 1, 12, 0, 0)},
      {"31 Dec 1969 23:59:59 GMT", -1},
      {"1 Jan 00 00:00:00 GMT", utc(2000, 1, 1, 0, 0, 0)},
      {"29 Feb 2024 00:00:00 GMT", utc(2024, 2, 29, 0, 0, 0)},
  };
  check_all(cases);
}

// Overflow moves into the next field instead of failing: day 32 of January is 1 February. The zone
// shift may cross a year as well, as 00:30 at +0100 is 23:30 on the day before.
TEST_F(DateParse, FieldsCarryOver) {
  const Case cases[] = {
      {"32 Jan 1995 00:00:00 GMT", utc(1995, 2, 1, 0, 0, 0)},
      {"31 Dec 1994 24:00:00 GMT", utc(1995, 1, 1, 0, 0, 0)},
      {"1 Jan 1995 00:30:00 +0100", utc(1994, 12, 31, 23, 30, 0)},
      {"31 Dec 1994 23:30:00 -0100", utc(1995, 1, 1, 0, 30, 0)},
  };
  check_all(cases);
}

// A date without a time is refused, though one without a zone is read as UT. Day 0 fails, unlike
// day 32 above.
TEST_F(DateParse, UnreadableGivesZero) {
  const Case cases[] = {
      {"", 0},
      {"Tue,", 0},
      {"0 Nov 1994 08:12:31 GMT", 0},
      {"15 Foo 1994 08:12:31 GMT", 0},
      {"15 Nov 1900 08:12:31 GMT", 0},
      {"15 Nov 1994", 0},
      {"15 Nov 1994 08123 GMT", 0},
      {"15 Nov", 0},
      {"yesterday", 0},
  };
  check_all(cases);
}

// A Date: line taken with its line end still reads its zone.
TEST_F(DateParse, LineEndDoesNotHideTheZone) {
  const Case cases[] = {
      {"Tue, 15 Nov 1994 10:12:31 +0200\r\n", nov15},
      {"Tue, 15 Nov 1994 03:12:31 EST\r", nov15},
  };
  check_all(cases);
}

TEST_F(DateParse, LongTextIsCut) {
  // The +0500 starts at offset 524. Were it read, it would add to GMT and give nov15 - 18000, so
  // the plain nov15 shows that the tail was dropped. The string must outlive cases, which holds
  // only its pointer.
  std::string text = "15 Nov 1994 08:12:31 GMT" + std::string(500, ' ') + "+0500";
  const Case cases[] = {{text.c_str(), nov15}};
  check_all(cases);
}

TEST(DateZoneName, DaylightNamesAreAnHourEastOfStandard) {
  struct Pair {
    const char* standard;
    const char* daylight;
  };
  const Pair pairs[] = {
      {"gmt", "bst"},   {"nst", "ndt"},   {"ast", "adt"},   {"est", "edt"},
      {"cst", "cdt"},   {"mst", "mdt"},   {"pst", "pdt"},   {"yst", "ydt"},
      {"akst", "akdt"}, {"hast", "hadt"}, {"cet", "cest"},  {"mez", "mezt"},
      {"msk", "msd"},   {"wast", "wadt"}, {"kst", "kdt"},   {"east", "eadt"},
      {"cast", "cadt"}, {"nzst", "nzdt"},
  };
  // Results count westward, so an hour further east is 3600 less: est is 18000 and edt 14400.
  for (const Pair& p : pairs)
    EXPECT_EQ(date_zone_name(p.daylight), date_zone_name(p.standard) - 3600) << p.daylight;

  struct Case {
    const char* name;
    int minutes_west;
  };
  // Letter case does not matter, and an unknown or empty name gives 0, the same as UT, so callers
  // cannot tell the two apart.
  const Case cases[] = {
      {"EDT", 240},   {"CDT", 300},   {"MDT", 360},    {"PDT", 420},   {"AKDT", 480},
      {"HADT", 540},  {"YDT", 480},   {"ADT", 180},    {"NDT", 150},   {"BST", -60},
      {"CADT", -630}, {"EADT", -660}, {"NZDT", -780},  {"WADT", -540}, {"EST", 300},
      {"utc", 0},     {"UT", 0},      {"Cut", 0},      {"WET", 0},     {"nst", 210},
      {"hst", 600},   {"ces", -120},  {"met", -60},    {"eet", -120},  {"hkt", -480},
      {"cct", -480},  {"jst", -540},  {"nzst", -720},  {"cast", -570}, {"unknown", 0},
      {"", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(date_zone_name(c.name), c.minutes_west * 60) << c.name;
}

TEST(DateZoneName, MilitaryLetters) {
  struct Case {
    const char* letter;
    int hours_west;
  };
  // The letter j has no offset and is skipped in the count, which is why i is 9 and K is 10.
  const Case cases[] = {{"a", 1}, {"i", 9},  {"K", 10}, {"m", 12}, {"n", -1},
                        {"Y", -12}, {"z", 0}, {"j", 0},  {"5", 0},  {"+", 0}};
  for (const Case& c : cases) EXPECT_EQ(date_zone_name(c.letter), c.hours_west * 3600) << c.letter;
}

TEST(DateParseZone, Forms) {
  struct Case {
    const char* word;
    int seconds;
  };
  // A number without a sign counts as east. Three digits keep only the hour, so +530 is 5 hours,
  // or -18000, and a single digit gives 0. A sign before a name changes nothing: -EST equals EST.
  const Case cases[] = {
      {"+0200", -7200}, {"-0500", 18000}, {"0100", -3600},  {"+02:30", -9000},
      {"-03:30", 12600}, {"+2", 0},       {"+530", -18000}, {"EST", 18000},
      {"-EST", 18000},  {"(EST)", 0},     {"+", 0},         {"", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(date_parse_zone(c.word), c.seconds) << c.word;
}

TEST(DateParseTime, Forms) {
  struct Case {
    const char* word;
    int ok, h, m, s;
  };
  const Case cases[] = {
      {"08:12:31", 1, 8, 12, 31}, {"8:05", 1, 8, 5, 0}, {"23:59:60", 1, 23, 59, 60},
      {"0812", 1, 8, 12, 0},      {"812", 1, 8, 0, 0},  {"08", 1, 8, 0, 0},
      {"1", 0, 0, 0, 0},          {"08123", 0, 0, 0, 0}, {"", 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    // Starting from -1 proves that a refused word still sets all three outputs to 0.
    int h = -1, m = -1, s = -1;
    EXPECT_EQ(date_parse_time(c.word, &h, &m, &s), c.ok) << c.word;
    EXPECT_EQ(h, c.h) << c.word;
    EXPECT_EQ(m, c.m) << c.word;
    EXPECT_EQ(s, c.s) << c.word;
  }
  std::string long_word(200, '1');
  int h, m, s;
  EXPECT_EQ(date_parse_time(long_word.c_str(), &h, &m, &s), 0);
}

TEST(DateMonth, FirstThreeLetters) {
  struct Case {
    const char* word;
    int month;
  };
  // Months count from 0, as tm_mon does, so -1 is free to mean no month. Letters after the third
  // are ignored, which lets Decembre through.
  const Case cases[] = {{"Jan", 0}, {"january", 0}, {"FEB", 1}, {"Decembre", 11},
                        {"Ju", -1}, {"Jux", -1},    {"", -1},   {"mai", -1}};
  for (const Case& c : cases) EXPECT_EQ(date_month(c.word), c.month) << c.word;
}

}  // namespace
