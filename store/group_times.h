// Creation times of the groups: the list that answers NEWGROUPS and its
// file active.times.
//
// File active.times (WORKAREA, text): one line per created group,
// "%s %d %s\n" = name, creation time (seconds since 1970), creator (one
// word: "me", "NEWGROUP_AUTO", "checkgroups", "slave", "reset", or the
// sender of a newgroup control message with blanks and control characters
// turned into '_'). The writer appends a line as each group is created
// through an append handle that stays open until times_flush; read-only
// servers and slaves keep their entries in memory only.
//
// The list: entries {time, group number}, read from active.times once per
// process and grown as groups are created. It is kept in time order (equal
// times in the order recorded), so group_times finds the first entry later
// than a time by binary search and every entry from there on is later too.
// At most max_groups - 199 entries are kept; further ones are dropped with
// one error line per process.
//
// Single-threaded. The list belongs to this unit; nothing returned points
// into it.
#pragma once

#include <ctime>

// Records the creation of group g and, in the writer, appends its line to
// active.times.
void group_time_add(int g, const char* name, const char* creator, time_t when);
// Reads active.times once per process (at the end of the active.dat read);
// lines of groups not in the table and lines without a time are dropped.
void group_times_read();
// Manager fixtimes: every group gets the creation time now - |n| seconds,
// creator "reset", and active.times is written anew. Nothing in a reader.
void fixtimes(long n);
// Index of the first entry later than t; the entry count when none is.
int group_times(time_t t);
int group_times_count();
// Group number of entry i; -1 outside the list.
int group_time_group(int i);
// The name NEWGROUPS uses for group_time_group.
inline int group_time_at(int i) { return group_time_group(i); }
// Closes the append handle of active.times (the background pass, and LIST
// before it reads the file).
void times_flush();

// Tests only (called by group_table_reset): forgets the list, closes the
// handle, and lets the next group_times_read read the file again.
void group_times_reset();
