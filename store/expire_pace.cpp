/*
 * Keeps the per-process state that the expire work reports through: one failure record, a table of
 * named second counters, and the time of the last channel poll. A failing step stores its reason
 * and others test the flag, while each phase adds to an accumulator found by its name. A long step
 * passes its own start time to the yield check, which polls the channels sparingly and says when
 * to give way.
 */
#include "store/expire_pace.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "lib/lib_proc.h"
#include "lib/lib_text.h"
#include "lib/lib_time.h"
#include "lib/nntp_wait.h"
#include "lib/str.h"

namespace {

constexpr int TEXT_MAX = 599;
constexpr int TIMERS = 19;
constexpr int YIELD_AFTER_MS = 20;
constexpr int POLL_EVERY_MS = 2;

struct failure {
  bool failed = false;
  char text[TEXT_MAX + 1] = {};
};
failure fail;

struct timer_table {
  char names[TIMERS][40] = {};
  long values[TIMERS] = {};
  int taken = 0;
};
timer_table timers;

long (*test_ms_clock)() = nullptr;
long last_poll_ms = 0;

int timer_slot(const char* name) {
  for (int i = 0; i < timers.taken; i++)
    if (std::strcmp(timers.names[i], name) == 0) return i;
  if (timers.taken >= TIMERS) return 0;
  // The length passed leaves room for the terminating zero, so a stored name holds at most 39
  // characters.
  strncpy0(timers.names[timers.taken], name, sizeof timers.names[0] - 1);
  return timers.taken++;
}

}  // namespace

// ---- Failure ---------------------------------------------------------------------------------

void expire_fail(const char* reason) {
  fail.failed = true;
  time_t t = now();
  char clock[64];
  if (!ctime_r(&t, clock)) std::snprintf(clock, sizeof clock, "Thu Jan  1 00:00:00 1970\n");
  std::snprintf(fail.text, sizeof fail.text, "%s Last expire failed (%s)\r\n", clock, reason ? reason : "");
}

int expire_has_failed() { return fail.failed ? 1 : 0; }
const char* expire_failed_text() { return fail.failed ? fail.text : ""; }

void expire_fail_clear() {
  fail.failed = false;
  fail.text[0] = 0;
}

// ---- Phase timers ---------------------------------------------------------------------------

void expire_timer_start(const char* phase) { timers.values[timer_slot(phase)] -= static_cast<long>(now()); }
// A start at second 1000 leaves -1000 and a stop at 1007 makes it 7; further pairs add up, and
// between start and stop the value is not a duration.
void expire_timer_stop(const char* phase) { timers.values[timer_slot(phase)] += static_cast<long>(now()); }
void expire_timer_add(const char* phase, long amount) { timers.values[timer_slot(phase)] += amount; }
void expire_timers_clear() {
  // The names stay taken, so expire_timers_show goes on listing them, with 0.
  for (long& v : timers.values) v = 0;
}
long expire_timer_value(const char* phase) {
  for (int i = 0; i < timers.taken; i++)
    if (std::strcmp(timers.names[i], phase) == 0) return timers.values[i];
  // The lookup avoids timer_slot, because asking for an unknown phase would take up an entry.
  return 0;
}

void expire_timers_show(string_object* s) {
  for (int i = 0; i < timers.taken; i++)
    str_printf(s, "  Expire Mode %s %ld seconds\r\n", timers.names[i], timers.values[i]);
}

// ---- Time slices -------------------------------------------------------------------------------

long expire_clock_ms() {
  if (test_ms_clock) return test_ms_clock();
  auto t = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(t).count());
}

int expire_step_yield(long start_ms) {
  if (expire_mode()) return 0;
  long t = expire_clock_ms();
  // For a step begun at 100 and a last poll at 121, the calls at 119 and 122 return 0 and the one
  // at 123 polls.
  if (t - start_ms < YIELD_AFTER_MS || t - last_poll_ms < POLL_EVERY_MS) return 0;
  last_poll_ms = t;
  return nntp_poll() != 0 ? 1 : 0;
}

void expire_set_clock_ms(long (*clock)()) { test_ms_clock = clock; }
