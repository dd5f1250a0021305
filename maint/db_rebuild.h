// Index rebuild and re-adding articles.
//
// The bucket files are the store's ground truth: the rebuild walks every
// bucket one article per call (rebuild_bucket) and, by its settings,
// re-indexes each article, re-stores it with new numbers (renumber) or new
// gids (regid), adds missing history lines, or lists lost articles in the
// bucket's .del file for the next purge. The expire process's rebuild mode
// drives it: rebuild_index_start once, rebuild_bucket per bucket in the order
// of rebuild_next_bucket until it answers -1, then rebuild_index_finish.
//
// rebuild.dat in the work area (the settings, "%d %d %d %d %d %d %d %d\n":
// index fast renumber regid rules control remove_lost scan_only) is synced
// before dbi.idx is deleted and removed after the final check_index. A
// start that finds it (rebuild_mark_load) requests the rebuild again; while
// it stands no purge runs (store/db_rebuild_mark.h). A rebuild started over
// an interrupted one takes its settings; one over re-stored articles indexes
// each message-id once and lists further copies for the purge.
//
// The history says what the expiry did, which the buckets do not: an index
// rebuild keeps it and indexes an article only in the groups its history
// line still lists (all its groups when history does not know it), and
// lists an article whose line has no pairs left for the purge. A rebuild
// that stores the articles again starts from the remembered ids only
// (hist_keep_remembered). A record is skipped when its bucket's .del list
// names it by its header or by a group of its Xref (del_names).
//
// No two articles are indexed under one (group, number). An index rebuild
// over the history puts off, until every bucket was read, the articles the
// history does not know (the history may give their number to an article
// met later) and those whose number an article indexed before holds. One
// whose number is still taken then is stored again under new numbers above
// every other of its groups, its old record removed in place
// (db_mark_removed), and logged; the article the history lists under the
// number keeps it.
// Single-threaded.
#pragma once

#include "store/db_rebuild_mark.h"

struct string_object;

// History fix for one bucket at once. 1.
int rebuild_ahist(int fid);
// Settings of the next index rebuild. renumber, regid and fast set index
// too; regid 1 first gives every group a new gid and saves the group file.
void rebuild_set_control();
void rebuild_set_index(int on);
void rebuild_set_fast(int on);
void rebuild_set_remove_lost(int on);
void rebuild_set_renumber(int on);
void rebuild_set_regid(int on);
// The article-file import hands each article to the acceptance pipeline (on)
// or re-adds it to the store as it is (off).
void db_import_via_store(int on);

// Starts the rebuild when the index setting is on: writes rebuild.dat, then
// empties dbi.idx, dbfirst.idx and dblast.idx; the history is kept (only
// its remembered ids when the articles are stored again).
void rebuild_index_start();
// One step over the bucket: 0 one article handled, call again; -1 the bucket
// is done or cannot be read.
int rebuild_bucket(int fid);
// After the last bucket: one article the index rebuild put off, 0 call
// again, -1 none left.
int rebuild_later_step();
// The end of the pass: the articles put off, settings cleared, check_index,
// rebuild.dat removed.
void rebuild_index_finish();

// The index records of one article: 1 indexed (or listed as a control
// article, or stored again under new numbers), 2 put off until every bucket
// was read, 0 no group found, -1 the .del file could not be written, -2
// listed for removal (a second copy of an indexed message-id, or an article
// its history line says the expiry took), -3 left unindexed (it could not
// be stored again).
int fix_index(string_object* record, int gid, int number, int fid, int offset);
// Adds the article's history line when it has none: 1 added, 0 not needed.
int fixhist(string_object* record, int gid, int number, int fid, int offset);
// Lists an article history does not know in the bucket's .del file (or only
// reports it while scanning).
void remove_lost_item(string_object* record, int gid, int number, int fid, int offset);
// Logs a history pair whose group is unknown or that has no index record.
void remove_check(int gid, int number, int fid, const char* group, int hist_number);
// The groups (and numbers) of a stored article, at most 98: from its gid
// (-1 unknown: its first usable Newsgroups group), then its Xref.
int item_groups(const char* record, int gid, int number, int* groups, int* numbers, int any);
// Stores a plain article under its first usable group and links it to its
// Xref groups: 1 stored (or nothing to do), 0 failed.
int readd_item(string_object* text, int number);
// Converts one old-format article file of a group.
void db_upgrade_file(int group, int number);
// Imports one article file.
void db_import_file(const char* path);
