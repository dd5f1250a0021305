// The index resort and its switch, run by the expire pass.
//
// The resort writes dbi.new group chunk by group chunk (each chunk read from
// the whole of dbi.idx, sorted by gid and number), dropping deleted records,
// records older than a group's kept range and duplicates, and links every
// gid's records in file order. The switch then puts dbi.new in place of
// dbi.idx in one atomic rename:
//   1. dbi.new is synced (before readers are paused, so the pause is short);
//   2. readers are paused and dbi.idx closed;
//   3. dbi.idx is linked to dbi.old, dbswitch.dat is written (synced): a
//      switch is under way;
//   4. dbi.new is renamed over dbi.idx and the directory synced;
//   5. dbfirst.idx and dblast.idx are written for the new index, then
//      dbswitch.dat and dbi.old deleted, readers resumed.
// A crash before step 4 leaves the old index with its own first/last files;
// after it, the note makes the next start build first/last from the sorted
// index (index_switch_settle, store/index_switch). A failed rename keeps the
// old index in use. What the store and the readers need of the resort (its
// MAX_ITEMS, whether it runs, the pause around a switch) is there too.
// While the index is held (idx.bf) new records wait for the switch.
// Single-threaded.
#pragma once

#include <cstdint>

// One step of the resort: 0 call again, -1 finished or failed; it sets
// db_resort_running for the store's other passes.
int db_resort_step();
// One slice of a chunk pass: 1 chunk written or slice over (reindex_reading
// then tells), 0 failure. The clock is looked at every 5000 records; a pass
// yields after expire_quanta_get() seconds and goes on from that record.
int reindex_pass();
// 1 while a chunk pass is in the middle of the index.
int reindex_reading();
// Creates dbi.new: 1, 0 failed.
int reindex_open_new();
// Puts dbi.new in place of dbi.idx: 1 switched, 0 the old index stays.
int index_switch();
// Stacked resort (REINDEX_STACK): records go to one stack file per group
// range in one pass, then each stack is sorted and appended to dbi.new.
// start 1 sets it up; 1 finished (switched, or failed), 0 more to do.
int reindex_new(int start);

// The master's side of the expire process's index switch: new index records
// wait in idx.bf while held; resume and reload release the hold and replay
// them (reload re-reads the last-record file first).
void db_index_hold();
void db_index_resume();
void db_index_reload();
