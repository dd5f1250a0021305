// Status and command statistics: the command timers, their report, the
// status text and the manager report mail, and the busy sampler.
//
// The timer services cmdstat_mark/done/clock/add/begin/continue/end are
// declared in lib/hooks.h. At most CMDSTAT_MAX names are timed, each at most
// CMDSTAT_NAME_MAX characters, kept in the order first seen; lookups are a
// linear search over that small table and no call allocates. Only one
// begin/end pair is current at a time: a begin inside another takes over
// the current name. The reports are string objects that this unit keeps and
// reuses on each call (do not free them). Single-threaded.
#pragma once

#include "lib/str.h"

constexpr int CMDSTAT_MAX = 51;
constexpr int CMDSTAT_NAME_MAX = 40;

// Timing on (1) or off (0); the background pass sets it from TIMING. On at
// start.
void cmdstat_enable(int on);
// Zeroes every timer's totals and calls; names and marks stay.
void cmdstat_clear();
// The timing table, ordered by elapsed time, the overview timing line, the
// select loop's busy share since the last report, and a note when timing is
// off.
string_object* cmdstat_report();
// The clocks the timers read: milliseconds (msec_clock) and processor time
// in hundredths of a second. Null restores the default of each; for tests.
void cmdstat_set_clocks(long (*ms)(), long (*cpu)());
// The timers read those two clocks through a cache, again only once the
// coarse monotonic clock (milliseconds) has moved 10 ms on: sets the three
// clocks under the cache (null: the default of each); for tests.
void cmdstat_set_read_clocks(long (*ms)(), long (*cpu)(), long (*coarse_ms)());

// The memory line of the status report: the process's resident memory,
// of it its own and the mapped files', and the spool buckets mapped for
// reading against their budget (SPOOL_MAP_MB). Static buffer.
const char* memory_status_line();

// Once per new second: how busy the select loop was (GSTAT series "Busy %").
void busy_sample();
// busy_sample with the current time given; for tests.
void busy_sample_at(long now);
