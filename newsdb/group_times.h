// Creation times of the groups (active.times), which answer NEWGROUPS.
#pragma once

#include <ctime>

// Records the creation of group g and appends it to active.times.
void group_time_add(int g, const char* name, const char* creator, time_t when);
// Reads active.times once per process.
void group_times_read();
// Index of the first creation-time entry later than t; the entry count when
// none is.
int group_times(time_t t);
int group_times_count();
// Group number of entry i.
int group_time_at(int i);
// Closes the append handle of active.times.
void times_flush();
