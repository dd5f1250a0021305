// Incoming site statistics: for every site that sends articles (an ip name,
// an upstream host or a task label), running counts since the last expire
// of articles accepted and refused, duplicates, bytes and seconds of
// transfer.
//
// At most STATS_FEED_SITES sites are kept, in the order first seen; a later
// site is not counted (its bytes still reach the statistics series). The
// counts are zeroed, not forgotten, by in_clear and after an expire, so a
// site keeps its place. The report object is this unit's and is rebuilt at
// every call. Single-threaded.
#pragma once

struct string_object;

inline constexpr int STATS_FEED_SITES = 40;

// One report of a site. Posts below 0 or above 100,000,000 are ignored.
void stats_feed(const char* name, long seconds, int rejects, int posts, int duplicates,
                double bytes, double ratio);
// Once a minute: a summary line per site whose counts changed, then the
// outgoing feeds' summary.
void stats_feed_log();
// stats_feed_clear (lib/hooks.h) zeroes the counts.
// The list for the manager.
string_object* stats_feed_report();
// Forgets every site (tests).
void stats_feed_reset();
