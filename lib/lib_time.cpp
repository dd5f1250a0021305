/*
 * Reads the clock and turns it into local date and time texts. now() is the common source: the
 * date functions pass its value, shifted where needed, through time_fields() for the calendar
 * fields and their offset, then print them, mostly through format_date(). Both paths to a local
 * conversion run zone_setup() first, so tz_init() need not have been called. The sleeps and the
 * monotonic clocks stand apart from now() and its replaceable source.
 */
#include "lib/lib_time.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "lib/config.h"
#include "lib/hooks.h"
#include "lib/log.h"

namespace {

time_t last_now = 0;
bool zone_ready = false;

constexpr const char* month_names[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr const char* day_names[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// The C library reads TZ once; later changes need a new setup.
void zone_setup() {
  if (zone_ready) return;
  // localtime_r, unlike localtime, need not set up the zone itself, so this has to precede the
  // first conversion.
  tzset();
  zone_ready = true;
}

// Seconds west of GMT in force at t.
long zone_offset_at(time_t t) {
  zone_setup();
  struct tm tm;
  if (!localtime_r(&t, &tm)) return 0;
  // tm_gmtoff counts seconds east of GMT, hence the sign: one hour east is 3600 there and -3600
  // here.
  return -tm.tm_gmtoff;
}

const char* zone_text_for(long west) {
  static char buf[64];
  const char* configured = config_str(cfg::TIMEZONE_POST);
  if (*configured) return configured;
  if (west == 0) return "GMT";
  long east = -west;
  long abs_east = east < 0 ? -east : east;
  // West -19800 is east 19800: 19800 / 3600 = 5 and 1800 / 60 = 30 give "+0530".
  std::snprintf(buf, sizeof buf, "%c%02ld%02ld", east > 0 ? '+' : '-', abs_east / 3600,
                (abs_east % 3600) / 60);
  return buf;
}

// Broken-down local time of t, or UT when allowed and the local conversion
// fails; *west gets the offset that applies to the fields. 0 when neither works.
int time_fields(time_t t, bool ut_fallback, struct tm* tm, long* west) {
  zone_setup();
  if (localtime_r(&t, tm)) {
    *west = -tm->tm_gmtoff;
    return 1;
  }
  if (ut_fallback && gmtime_r(&t, tm)) {
    *west = 0;
    return 1;
  }
  return 0;
}

// "%d %s %d %02d:%02d:%02d %s", with the weekday in front when asked.
const char* format_date(char* buf, size_t size, const struct tm& tm, long west, bool weekday) {
  const char* zone = zone_text_for(west);
  if (weekday)
    std::snprintf(buf, size, "%s, %d %s %d %02d:%02d:%02d %s", day_names[tm.tm_wday], tm.tm_mday,
                  month_names[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  zone);
  else
    std::snprintf(buf, size, "%d %s %d %02d:%02d:%02d %s", tm.tm_mday, month_names[tm.tm_mon],
                  tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, zone);
  return buf;
}

}  // namespace

namespace {
time_t (*now_source)() = nullptr;
}  // namespace

void now_set_source(time_t (*source)()) { now_source = source; }

time_t now() {
  // The text functions that call now() refresh last_now too, so now_last() can be newer than the
  // caller's own last reading.
  last_now = time_identity(now_source ? now_source() : std::time(nullptr));
  return last_now;
}

time_t now_last() { return last_now; }

time_t time_identity(time_t t) { return t; }

int tz_init() {
  long west = zone_offset_at(std::time(nullptr));
  imsg("Timezone Offset %ld\n", west);
  return static_cast<int>(west);
}

// The offset is the one in force at t, so summer and winter values can shift by different amounts.
time_t time_minus_zone(time_t t) { return t - zone_offset_at(t); }

time_t time_plus_zone(time_t t) { return t + zone_offset_at(t); }

const char* zone_text() { return zone_text_for(zone_offset_at(std::time(nullptr))); }

const char* date_text() {
  static char buf[128];
  // Far beyond any calendar; keeps the product below from overflowing.
  long minutes = config_num(cfg::POST_OFFSET);
  struct tm tm;
  long west;
  // Without the UT fallback a failed conversion gives the marker text, not a UT date.
  if (!time_fields(now() + minutes * 60, false, &tm, &west)) return "LOCALTIMEnull";
  return format_date(buf, sizeof buf, tm, west, config_bool(cfg::DATE_DAY));
}

const char* date_text_day() {
  static char buf[128];
  struct tm tm;
  long west;
  if (!time_fields(now(), true, &tm, &west)) return "";
  return format_date(buf, sizeof buf, tm, west, true);
}

const char* date_text_at(long seconds) {
  static char buf[128];
  struct tm tm;
  long west;
  if (!time_fields(now() + seconds, true, &tm, &west)) {
    torva_exit("localtime call failed, check sysetm time settings", __FILE_NAME__, __LINE__);
    return "";
  }
  return format_date(buf, sizeof buf, tm, west, false);
}

const char* time_hhmm() {
  static char buf[32];
  struct tm tm;
  long west;
  if (!time_fields(now(), true, &tm, &west)) return "00:00";
  std::snprintf(buf, sizeof buf, "%02d:%02d", tm.tm_hour, tm.tm_min);
  return buf;
}

const char* time_text() {
  static char buf[64];
  struct tm tm;
  long west;
  if (!time_fields(now(), true, &tm, &west)) return "";
  // Padding the day to three places keeps the columns fixed: clock_text() in lib/log.cpp copies 11
  // characters from offset 8, such as "14 23:05:01".
  std::snprintf(buf, sizeof buf, "%.3s %.3s%3d %.2d:%.2d:%.2d %d", day_names[tm.tm_wday],
                month_names[tm.tm_mon], tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                tm.tm_year + 1900);
  return buf;
}

void lib_sleep(int n) {
  struct timespec left = {n > 0 ? n : 0, 0};
  // When a signal interrupts it, nanosleep writes the unslept time back into left, so the loop
  // sleeps only the remainder; any other error ends it.
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

long mono_ms() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return long(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

long mono_coarse_ms() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
  return long(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

void lib_sleep_ms(int n) {
  if (n <= 0) return;
  // 1500 becomes 1 s and 500000000 ns, since nanosleep rejects a nanosecond part of a full second.
  struct timespec left = {n / 1000, long(n % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}
