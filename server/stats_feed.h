// Incoming site statistics.
#pragma once

void stats_feed(const char* name, long seconds, int rejects, int posts, int duplicates,
                double bytes, double ratio);
