// Clock, zone offset and date texts.
//
// Time values are seconds since 1 January 1970 UT in 64 bits (time_t), so
// nothing fails in 2038. The zone offset is seconds west of GMT of the local
// zone in force at the time in question (daylight saving included), read from
// the C library after its zone setup (TZ or the system's zone). Each text
// function returns its own static buffer, overwritten by its next call.
// Parsing dates is date_parse.h's work. Single-threaded.
#pragma once

#include <ctime>

// The current time, read from the system at every call; remembered for
// now_last().
time_t now();
// Tests: the source now() reads (null: the system clock).
void now_set_source(time_t (*source)());
time_t now_last();
// Every computed time value passes through here: one place to shift the
// server's clock. Returns t.
time_t time_identity(time_t t);

// Zone setup on the first call, then logs "Timezone Offset %d" with the
// current offset, which it returns.
int tz_init();
// t minus / plus the current zone offset.
time_t time_minus_zone(time_t t);
time_t time_plus_zone(time_t t);

// The zone word behind dates: TIMEZONE_POST when set, else "GMT" at offset 0,
// else "+hhmm" east or "-hhmm" west of GMT.
const char* zone_text();

// Date: text of local posts: now moved by POST_OFFSET minutes, local time,
// "%d %s %d %02d:%02d:%02d %s" (with DATE_DAY the weekday form
// "%s, %d %s %d ..."); "LOCALTIMEnull" when the time cannot be converted.
const char* date_text();
// Now in the weekday form, local time (UT when that fails), no POST_OFFSET.
const char* date_text_day();
// Now plus seconds (negative: the past) in the form of date_text without the
// weekday; local time, else UT, else the process ends.
const char* date_text_at(long seconds);
// Local "hh:mm" of now.
const char* time_hhmm();
// Now as the 24-character ctime text without its line end.
const char* time_text();
// Suspends the process for n seconds.
void lib_sleep(int n);
// Sleeps n milliseconds.
void lib_sleep_ms(int n);
// Milliseconds of a monotonic clock (deadlines below a second; never moved
// by a change of the system time).
long mono_ms();
// The same clock as it stood at the last timer tick (a few milliseconds
// behind at most): read without a system call and cheaper than mono_ms.
long mono_coarse_ms();
