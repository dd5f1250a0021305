// Group maintenance and usage accounting: descriptions (active.names) and
// the group event log (group.log).
#pragma once

#include "lib/log.h"

// Appends printf-style text to group.log.
void group_log(const char* format, ...) LOG_PRINTF(1, 2);
// Stores the description of group g.
void group_set_description(int g, const char* text);
// Rewrites active.names when descriptions changed.
void active_names_write();
// The description of group g, or null.
const char* group_description(int g);

// Counts one read of article n of group g by a reader (reads, bytes read,
// life, cached flag, usage log) unless group_nouse marked it. 1.
int group_use(int ch, int g, int n, long bytes);

// The description of group g, or null.
const char* group_description(int g);
// Counts one read of article n (size bytes) of group g by the channel,
// unless group_nouse marked the next read as not counted. 1.
int group_use(int ch, int g, int n, long size);
// Closes the usage log.
void group_used_flush();
// Every 3600 s: writes this process's read counters.
void nread_hourly();
