// Index resort, switching and the continuous sort.
#pragma once

#include <cstdint>

// MAX_ITEMS: the most records of one group followed or kept (90000 when 0,
// negative or unset).
int db_max_items();
// 1 while a continuous sort of the newest records repairs the links into
// its region.
int sort_lastmb_running();
// The offset a chain walk follows from the record at `current` (-1: the
// gid's first entry) whose next offset is `next`: `next` itself, or during
// the repair the gid's record moved by the sort (-1 ends the walk).
int32_t sort_jump_patch(int gid, int32_t next, int32_t current);
// Runs a pending sort of the newest records to its end (expire running or
// asked for).
void sort_lastmb_finish();
// SORT_LASTMB: sorts the newest index records when due; continues a running
// sort.
void sort_lastmb_tick();
// Starts a continuous sort of the newest records unless one runs. 1.
int test_lastmb();

// The master's side of the expire process's index switch: new index records
// wait in idx.bf while held; resume and reload release the hold and replay
// them (reload re-reads the last-record file first).
void db_index_hold();
void db_index_resume();
void db_index_reload();
// Pause and resume the slaves and read-only servers around a switch.
void index_switch_pause();
void index_switch_resume();
