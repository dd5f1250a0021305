// History maintenance: a new history written line by line and switched in,
// the history emptied or rebuilt without duplicate ids, a read-only master
// following the writer's index, and checks and statistics of the index.
//
// New files (HISTORY directory): history.dat_new and history.idx_new, in the
// formats of history.dat and history.idx (newsdb/hist.h). Their bucket count
// is the length of the history.dat being rewritten / 500, within 10000 ..
// 600000, fixed by the first addrec.
//
// Durability: nothing here touches history.dat or history.idx until the new
// files are whole and on disk (closed, fsync'd). The switch then deletes
// history.idx, renames history.dat_new over history.dat (atomic) and renames
// history.idx_new to history.idx. A crash at any point leaves one whole
// history.dat, the old or the new, and at worst no history.idx, which the
// next load rebuilds from history.dat. A switch never replaces the history
// by files that were abandoned after a write failure.
//
// All state is of this process; single-threaded. The expire process writes
// and switches the new files but does not load the index.
#pragma once

#include <cstdint>

// Writes a whole history line (without LF) to the new files, starting them
// at the first call: 1 written or skipped (no TAB, or an id not ending in
// '>'), 0 the new files failed and were abandoned.
int addrec(const char* line);
// Writes the held index records and closes the new files, on disk; 1, or 0
// when that failed and the new files were abandoned.
int hist_new_close();
// Closes and deletes both new files; a switch then keeps the old history.
void hist_new_abandon();
// Replaces history.dat and history.idx by the new files while read-only
// servers are paused, then loads the index (not in the expire process).
// No addrec since the last switch switches in an empty history. 1 switched,
// 0 the old history stays (the new files were abandoned, or a file
// operation failed).
int hist_switch();
// Empties the history (switches in an empty one).
void hist_clear();
// Keeps only the lines without pairs (ids remembered after their articles
// went) and switches them in: a rebuild that stores the articles again
// starts from these. 1, or 0 when the old history stays in use.
int hist_keep_remembered();
// Rewrites the history without duplicate ids and switches it in; 1, or 0
// when the old history stays in use.
int hist_rebuild();
// Builds the history again from the articles of the store: every live
// index record's head gives the id, the dates and (from Xref) the groups of
// a new line; ids already present are skipped. 1, or 0 when the store's
// index cannot be read or the history cannot be written.
int hist_rebuild_from_store();
// At the writer's start, after the store's checks (db_start) and before
// anyone is answered: when the last run ended without a shutdown, the
// history lines a killed writer held back (hist_commit_soon) are given
// back. They are those of its newest stored articles, so only the newest
// records of the store's index are read: each of those articles whose id
// the history lacks gets a line built as hist_rebuild_from_store builds
// it. The lines added (0 none or no crash), or -1 when the index could not
// be read or the lines could not be written.
int hist_recover_after_crash();
// The writer's history check at start, after db_start: hist_store_check
// with the live records the start found, then hist_recover_after_crash.
// 1 the history may be served, 0 it may not.
int hist_start_check();
// At start, after the store's checks: a history.dat without a line while
// the store holds live articles is rebuilt from the store (logged loudly).
// 1 the history may be served, 0 it may not.
int hist_store_check(int64_t live_records);
// Read-only master: adds the records appended to history.idx since the last
// load or catch-up to the index in memory.
void hist_catchup();
// With HIST_DEBUG on, checks every link of the node allocator and stops the
// server on a bad one (label for the log).
void hist_check(const char* label);
// Logs the chain statistics of the index.
void hist_analyze();
// Logs the blocks of the index's node allocator.
void hist_block_report();
// Toggles fast mode (every id reported unseen) and logs the new mode.
void hist_fast();
// Sets the lookup trace of hist_exists.
void hist_test(int flag);
// Manager test word: logs that it leaves the history index unchanged.
void hist_corrupt();
