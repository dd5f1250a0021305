// Reports on the outgoing feeds: the once-a-minute summary lines, the feed
// table of the manager word stats_out, and the feed lines of the status
// report. feed_summary_log and feed_stats_report are declared in
// feeds/feed.h.
//
// Making the table or the status lines also enforces each feed's
// pending_max: a queue above it is purged and its size added to the feed's
// deleted count (a pending_max of 0 or less purges nothing). The texts are
// this unit's string objects, rebuilt at every call. Single-threaded.
#pragma once

struct string_object;

// The status lines of every feed, the me feed included, then the live and
// spam filter counters.
string_object* feed_status();
// Forgets the sums of the last summary lines (tests).
void feed_summary_reset();
