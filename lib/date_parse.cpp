/*
 * Turns a written date into seconds UT by cutting a private copy into words and reading them in
 * fixed order. The zone helpers return seconds to add to the written time, so places east of UT
 * give negative values. The summed zone is folded into the hours and minutes before the calendar
 * arithmetic, which lets fields run past their range and carry. A missing day, month or time ends
 * the parse with 0, while an unknown zone word just adds nothing.
 */
#include "lib/date_parse.h"

#include <cstdint>
#include <cstring>
#include <string_view>

#include "lib/lib_text.h"
#include "lib/lib_time.h"

namespace {

struct zone_name {
  const char* name;  // lower case
  int west;          // minutes to add to the written time to get UT
};

// Daylight names are one hour east of their standard partners.
constexpr zone_name zone_names[] = {
    {"gmt", 0},      {"ut", 0},       {"utc", 0},      {"cut", 0},      {"z", 0},
    {"wet", 0},      {"bst", -60},    {"nst", 210},    {"ndt", 150},    {"ast", 240},
    {"adt", 180},    {"est", 300},    {"edt", 240},    {"cst", 360},    {"cdt", 300},
    {"mst", 420},    {"mdt", 360},    {"pst", 480},    {"pdt", 420},    {"yst", 540},
    {"ydt", 480},    {"akst", 540},   {"akdt", 480},   {"hst", 600},    {"hast", 600},
    {"hadt", 540},   {"ces", -120},   {"cest", -120},  {"mez", -60},    {"mezt", -120},
    {"cet", -60},    {"met", -60},    {"eet", -120},   {"msk", -180},   {"msd", -240},
    {"wast", -480},  {"wadt", -540},  {"hkt", -480},   {"cct", -480},   {"jst", -540},
    {"kst", -540},   {"kdt", -600},   {"east", -600},  {"eadt", -660},  {"cast", -570},
    {"cadt", -630},  {"nzst", -720},  {"nzdt", -780},
};
static_assert(sizeof zone_names / sizeof zone_names[0] == 48);

constexpr const char* month_prefixes[12] = {"jan", "feb", "mar", "apr", "may", "jun",
                                            "jul", "aug", "sep", "oct", "nov", "dec"};

// A 27-hour bound on the summed zone words.
constexpr int zone_limit = 97200;

inline bool is_date_sep(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Days from 1 January 1970 to the given proleptic Gregorian date (month 1..12).
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
  // January and February count as the last months of the year before, so a leap day falls at the
  // end of the counted year. For 1 January 1970, y becomes 1969, era 4, yoe 369, doy 306 and doe
  // 135080; 4 * 146097 + 135080 - 719468 is 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Seconds UT of the fields, out-of-range values carrying over (day 32 is the
// next month's first, hour 24 the next day).
int64_t fields_to_seconds(int64_t year, int64_t month0, int64_t day, int64_t hours,
                          int64_t minutes, int64_t seconds) {
  year += month0 / 12;
  month0 %= 12;
  if (month0 < 0) {
    month0 += 12;
    year--;
  }
  // Only the first of the month goes through the calendar; the day is added as plain days, which
  // is what lets it carry.
  int64_t days = days_from_civil(year, month0 + 1, 1) + day - 1;
  return days * 86400 + hours * 3600 + minutes * 60 + seconds;
}

// Splits the copied text into words; the first word also ends at a comma.
struct word_reader {
  char* p;
  bool first = true;

  char* next() {
    while (is_date_sep(*p) || (first && *p == ',')) p++;
    if (!*p) return nullptr;
    char* word = p;
    while (*p && !is_date_sep(*p) && !(first && *p == ',')) p++;
    // Ends the word in place and steps past the separator. At the end of the text p stays on the
    // final zero, so further calls keep returning null.
    if (*p) *p++ = 0;
    first = false;
    return word;
  }
};

}  // namespace

time_t nntp_date_parse(const char* text) {
  char copy[200];
  strncpy0(copy, text ? text : "", 199);
  word_reader words{copy};

  char* word = words.next();
  if (word && !lib_isdigit(static_cast<unsigned char>(*word))) word = words.next();
  if (!word) return 0;

  int day = lib_atoi(word);
  if (day == 0) return 0;

  word = words.next();
  int month = word ? date_month(word) : -1;
  if (month < 0) return 0;

  word = words.next();
  int year = word ? lib_atoi(word) : 0;
  // From here the year counts from 1900: 24 becomes 124, 99 stays, and 2024 first stays and is
  // then cut to 124 by the next line. The year 1900 itself comes out as 0 and is refused.
  if (year < 50) year += 100;
  if (year > 200) year -= 1900;
  if (year == 0) return 0;

  int hours, minutes, seconds;
  word = words.next();
  if (!word || !date_parse_time(word, &hours, &minutes, &seconds)) return 0;

  int zone = 0;
  if ((word = words.next()) != nullptr) {
    zone = date_parse_zone(word);
    if ((word = words.next()) != nullptr) zone += date_parse_zone(word);
  }
  if (zone > zone_limit || zone < -zone_limit) zone = 0;

  // Division truncates toward zero, so both zone parts keep the same sign: +0530 is -19800, giving
  // -5 hours and -30 minutes, and 12:00 becomes 06:30 UT.
  int64_t t = fields_to_seconds(int64_t{year} + 1900, month, day, int64_t{hours} + zone / 3600,
                                int64_t{minutes} + (zone % 3600) / 60, seconds);
  return time_identity(static_cast<time_t>(t));
}

int date_parse_time(const char* word, int* hours, int* minutes, int* seconds) {
  *hours = *minutes = *seconds = 0;
  if (const char* colon = std::strchr(word, ':')) {
    *hours = lib_atoi(word);
    *minutes = lib_atoi(colon + 1);
    if (const char* second = std::strchr(colon + 1, ':')) *seconds = lib_atoi(second + 1);
    return 1;
  }
  char digits[5] = {};
  switch (strnlen(word, 190)) {
    case 2:
      *hours = lib_atoi(word);
      return 1;
    case 3:
      digits[0] = word[0];
      *hours = lib_atoi(digits);
      return 1;
    // The zero-filled digits array ends the copied pair: "0930" gives hours from "09" and minutes
    // from "30".
    case 4:
      std::memcpy(digits, word, 2);
      *hours = lib_atoi(digits);
      *minutes = lib_atoi(word + 2);
      return 1;
    default:
      return 0;
  }
}

int date_parse_zone(const char* word) {
  const char* p = word;
  if (*p == '+') p++;
  bool negative = *p == '-';
  if (negative) p++;
  // A sign before a zone name is skipped without effect; the name alone decides the offset.
  if (!lib_isdigit(static_cast<unsigned char>(*p))) return date_zone_name(p);
  int hours, minutes, seconds;
  if (!date_parse_time(p, &hours, &minutes, &seconds)) return 0;
  // Bounded so that absurd offsets cannot overflow; the caller's 27-hour
  // check refuses them anyway.
  int64_t east = int64_t{hours} * 3600 + int64_t{minutes} * 60 + seconds;
  if (east > 10 * zone_limit) east = 10 * zone_limit;
  if (east < -10 * zone_limit) east = -10 * zone_limit;
  return static_cast<int>(negative ? east : -east);
}

int date_zone_name(const char* word) {
  char name[31];
  lib_lower(strncpy0(name, word, 30));
  if (name[0] && !name[1]) {
    char c = name[0];
    // The letter j is left out of the count, so i gives 9 hours and k gives 10; n to y run from -1
    // to -12 hours, and j and z give 0.
    if (c >= 'a' && c <= 'i') return (c - 'a' + 1) * 3600;
    if (c >= 'k' && c <= 'm') return (c - 'k' + 10) * 3600;
    if (c >= 'n' && c <= 'y') return -(c - 'n' + 1) * 3600;
    return 0;
  }
  for (const zone_name& z : zone_names)
    if (std::strcmp(z.name, name) == 0) return z.west * 60;
  return 0;
}

int date_month(const char* word) {
  for (int i = 0; i < 12; i++)
    if (lib_strncasecmp(word, month_prefixes[i], 3) == 0) return i;
  return -1;
}
