// Overview rebuild and expiry: rewriting a group's overview file
// (xover_file.h) from the group's directory in the store.
//
// The full rewrite writes, in store order, one line per article the store
// still holds: copied from the old file, or built from the article's head.
// It works through a work file in the overview directory (xov.new for the
// expiry, xov.new2 for the idle rebuild, so both can be under way) in time
// slices of expire_quanta_get() seconds, resuming at the first number at or
// above the one it stopped at (the directory iterator is positioned anew,
// never walked from the start). The fast expiry only drops old lines: a line
// goes when its number is below both the group's low number and
// high - count - 10 (a count below 0, a recount pending, drops only below
// the low number), so the line of every held article stays.
//
// Switching files: the work file is synced and renamed over the group's
// file in one step, so a crash leaves the old file or the new one whole;
// after any failed or short write the work file is discarded and the old
// file kept. The fast expiry reads the old file without a lock, then takes
// the group file's advisory lock (the writer appends under the same lock),
// copies the lines appended meanwhile and renames while holding it.
//
// The idle queue holds the groups found damaged or full of holes; the
// background pass rebuilds one group at a time. Single-threaded.
#pragma once

// 1 the group is done, 0 stopped on the time limit (call again to resume;
// while a rewrite is pending the remembered group is worked on whatever the
// argument).
int Expire_xover(int group);
// Rewrites the group's file keeping only the lines of recent numbers.
void Expire_xover_fast(int group);
// As Expire_xover, for the idle rebuild (its own work file and position).
int Expire_xover_idle(int group);
// Asks for an idle rebuild of the group's overview file (once per process).
void xidle_queue(int group);
// One step of the idle rebuild (once a second).
void xidle_step();
// 1 done, 0 stopped; timed as XSORT.
int xidle_expire(int group);
// "xbuild: q=%d sorted=%d, fillin=%d copy=%d\r\n", or "" before the first
// group was taken from the queue (static buffer).
const char* xbuild();
// 1 while an overview rewrite works on a group (the placeholder head then
// starts no download).
int xover_expire_busy();

// Tests only: forgets the queue, both positions and the idle counters.
void xover_expire_state_reset();
