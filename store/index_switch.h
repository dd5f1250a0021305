// What the store and the readers know of the index resort: the MAX_ITEMS
// limit it keeps groups to, whether it is under way, the files of its switch
// with the settle of a switch a crash cut short, and the pause of the
// readers around a switch. The resort pass itself is maint/db_resort; these
// live below it because the store's start, the continuous sort, the group
// table and the readers use them.
//
// The switch puts dbi.new in place of dbi.idx in one rename, noted in
// dbswitch.dat beforehand (see maint/db_resort.h for its steps). A crash
// before the rename leaves the old index with its own first/last files
// (index_switch_settle deletes dbi.new and the note); after it, the note
// makes the next start build first/last from the sorted index.
// Single-threaded.
#pragma once

#include "store/db_bucket.h"

// A resort keeps the records of a group numbered within MAX_ITEMS less this
// margin of its newest.
constexpr int DB_ITEMS_MARGIN = 1000;

// MAX_ITEMS: the most records of one group followed or kept (90000 when 0,
// negative or unset).
int db_max_items();
// At a writer's start: logs the built-in MAX_ITEMS in force when the
// setting leaves it unset, and what it holds back.
void db_max_items_note();

// True while a resort is under way (its passes address records by number);
// the pass sets it after each of its steps.
bool db_resort_running();
void db_resort_running_set(bool running);

// The work-area files of a switch, one buffer per name.
struct index_switch_files {
  char idx[DB_PATH], fresh[DB_PATH], old[DB_PATH], note[DB_PATH], dir[DB_PATH];
  index_switch_files();
};
// Syncs the work-area directory: false when that failed.
bool index_switch_sync_dir();

// Pause and resume the slaves and read-only servers around a switch.
void index_switch_pause();
void index_switch_resume();
// Start-up: settles a switch a crash cut short (see above). 1.
int index_switch_settle();
