// Incoming site statistics.
#pragma once

void stats_feed(const char* name, long seconds, int rejects, int posts, int duplicates,
                double bytes, double ratio);
// Once a minute: a summary line per site whose counts changed.
void stats_feed_log();
