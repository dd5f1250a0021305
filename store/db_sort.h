// The continuous sort of the newest index records (SORT_LASTMB).
//
// Every SORT_FREQ minutes, or once the index has grown by the sort size, the
// last sort-size records of dbi.idx (the region) are sorted in place by gid
// and number: each gid's kept records lie together and are linked in turn,
// empty records fill the region's end. A gid whose records there are all
// deleted keeps one of them, so that its chain and its last record stay in
// the region. A repair scan then points each gid's link from before the
// region at the gid's new first record there, a slice per second; until it
// ends, chain walks are redirected by sort_jump_patch.
//
// Crash safety: before the region is rewritten, its records and the new
// first offsets go to lastmb.sav (work area, synced and renamed in place):
//   bytes 0-3 "LMB1", 4 state (0 rewrite pending, 1 region rewritten),
//   5-7 zero, 8-11 region offset, 12-15 records, 16-19 gids moved, then the
//   records (20 bytes each) and per gid moved its gid and offset (4 + 4),
//   little-endian.
// resort.dat ("Need resort") is written beside it. A start that finds the
// saved region (sort_lastmb_recover) rewrites the region again when it was
// not finished, repairs every link and writes dbfirst.idx and dblast.idx
// before the index is used.
//
// No sort starts while the index is held or a pass that addresses records
// by number (cancel, kill, index patch, resort, rebuild) is under way; the
// rewrite itself runs within one call, so none of them starts during it.
// Single-threaded; only the writer sorts.
#pragma once

#include <cstdint>

// 1 while the repair scan runs.
int sort_lastmb_running();
// The offset a chain walk follows from the record at `current` (-1: the
// gid's first entry) whose next offset is `next`: `next` itself, or during
// the repair the gid's first record in the sorted region (-1 ends the walk).
int32_t sort_jump_patch(int gid, int32_t next, int32_t current);
// Sorts the region now: 1 sorted, 0 nothing done.
int sort_lastmb();
// One slice of the repair scan: 1 more to do, 0 finished.
int sort_lastmb_scan();
// Runs a pending repair scan to its end (an expire runs or is wanted).
void sort_lastmb_finish();
// Once a second: a repair slice, or a sort when due.
void sort_lastmb_tick();
// Starts a sort unless a repair scan runs. 1.
int test_lastmb();
// Start-up, before the index is opened: finishes a sort a crash cut short.
// 1 nothing to do or finished; 0 the saved region was damaged (removed: a
// resort is needed); -1 the index could not be written (the region stays).
int sort_lastmb_recover();
// 1 while lastmb.sav exists (a start must recover before anything else).
int sort_lastmb_saved();
// Forgets all state (the store is set up afresh).
void sort_lastmb_reset();
