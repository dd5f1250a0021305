// The expire pass's pace: its failure flag, its phase timers and its time
// slices. The pass itself is maint/expire; these live below it because the
// store's steps that run inside it (the kill, patch, purge and resort
// passes) and the expire rules use them.
//
// Single-threaded; per process.
#pragma once

struct string_object;

// Fails the running pass with the reason; the walk stops after the line being
// decided and the pass ends without switching the history.
void expire_fail(const char* reason);
int expire_has_failed();
// "" or the failure text "%s Last expire failed (%s)\r\n".
const char* expire_failed_text();
// A new pass: no failure.
void expire_fail_clear();

// Phase timers: start subtracts, stop adds the current second to the
// phase's accumulator; add adds a count. Up to 19 names; a twentieth name is
// charged to the first entry.
void expire_timer_start(const char* phase);
void expire_timer_stop(const char* phase);
void expire_timer_add(const char* phase, long amount);
void expire_timers_clear();
// The accumulator of a phase (0 for an unknown name).
long expire_timer_value(const char* phase);
// Appends "  Expire Mode %s %ld seconds\r\n" for every phase named so far.
void expire_timers_show(string_object* s);

// Monotonic milliseconds of the expire work's steps.
long expire_clock_ms();
// 1 when a step of a normal server process that began at start_ms has worked
// at least 20 ms and a channel has something waiting; always 0 in the
// expire process.
int expire_step_yield(long start_ms);
// Tests: the millisecond clock (null: the system's monotonic clock).
void expire_set_clock_ms(long (*clock)());
