// The settings of the index rebuild and its mark, rebuild.dat in the work
// area.
//
// One line "%d %d %d %d %d %d %d %d\n": the settings index, fast, renumber,
// regid, rules, control, remove_lost and scan only. It is written and synced
// before dbi.idx is deleted and removed after the final check_index, so a
// crash in between is seen at the next start: the index the rebuild was
// making is dropped unread (db_start.h), the rebuild is requested again with
// these settings, and no purge runs while the mark stands (the half-built
// index lacks records of articles still to be indexed).
// Kept apart from the rebuild so that the store's start and the purge can
// ask for it cheaply. Single-threaded.
#pragma once

struct rebuild_settings {
  int index = 0;
  int fast = 0;
  int renumber = 0;
  int regid = 0;
  int rules = 0;
  int control = 0;
  int remove_lost = 0;
  int scan_only = 0;
};

// The settings in force (rules and scan only live with the bucket order,
// store/db_bucket.h); db_rebuild.h's setters change them.
rebuild_settings& rebuild_current();
// 1 while a rebuild re-stores articles with new numbers (renumber setting).
int rebuild_renumber_on();
// 1 while a rebuild gives the articles new gids (regid setting).
int rebuild_regid_on();
// 1 while an index rebuild is set or under way.
int rebuild_index_on();

// Reads rebuild.dat: 1 found (logged; its settings kept), 0 none.
int rebuild_mark_load();
// 1 while the mark stands.
int rebuild_mark_present();
// The settings read by rebuild_mark_load or last written.
const rebuild_settings& rebuild_mark_settings();
// Writes and syncs the mark: 1, or 0 when it cannot be written (logged).
int rebuild_mark_write(const rebuild_settings& s);
void rebuild_mark_remove();
