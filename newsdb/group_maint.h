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

// Closes the usage log.
void group_used_flush();
