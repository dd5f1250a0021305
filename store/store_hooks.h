// What the store calls up into the news database above it, all in one
// place. The store keeps no history, overview or article heads of its own,
// yet the steps that move, kill or size its records must reach them: held
// history lines go to their file before index records move or go (a start
// after a crash gives the newest records their lines back), a killed
// article leaves the caches, buckets are sized against the history and the
// overview, an idle group's overview file goes, and the group table's start
// recovers lost groups and marks from the history.
//
// The news database defines these in its own units, named under each
// heading, and declares them in its own headers too; each defining unit
// includes this header, so the two declarations cannot drift apart. No
// store file includes a header of newsdb/.
#pragma once

#include <vector>

struct idx_survey;

// ---- History ----------------------------------------------------------------------
// Defined in newsdb/hist.cpp, newsdb/hist_maint.cpp.

// Writes every held history line to history.dat: 1 when nothing is held any
// more, 0 when lines could not be written (they stay held).
int hist_commit();
// Size of history.dat in thousands of bytes.
long hist_size_k();
// With HIST_DEBUG on, checks the history's node links (label for the log).
void hist_check(const char* label);

// ---- Overview and the caches of a killed article ---------------------------------
// Defined in newsdb/xover_file.cpp, newsdb/xover_cache.cpp, newsdb/head_cache.cpp.

// Overview storage total / 1000, 0 when negative.
long xover_storage_k();
// The path of a file name of the overview directory (static buffer).
const char* xover_path(const char* name, int gid);
// The group's overview file, x_<gid>.xov (static buffer): the group table
// removes it once the group's overview is no longer kept.
const char* xover_file(int group);
// Overview hits / (hits + lookups that were not hits).
double xover_hit_ratio();
void xover_cache_drop(int group, int number);
void head_cache_drop(int group, int number);

// ---- Deleting articles --------------------------------------------------------------
// Defined in newsdb/item_manage.cpp.

// Removes the article with its overview record and cached copies. 1.
int item_delete(int group, int number);
// Deletes the article and every article its Xref names (report to the
// channel, or the info log with -1). 0 when the article has no head.
int delete_all(int ch, int group, int number);

// ---- Expire rules ---------------------------------------------------------------------
// Defined in newsdb/expire_rule.cpp.

// Sizes the expire rules' tables once the group table is sized. 1.
int expire_init();

// ---- Groups recovered from the history --------------------------------------------
// Defined in newsdb/group_recover.cpp.

// active.gone, the groups removed on purpose: read at start (entries the
// survey shows stale dropped), rewritten when it changed (1 done, 0 failed).
void group_recover_gone_read(const idx_survey& survey);
int group_recover_gone_write();
// Recreates the groups of the gids in *lost that the history names; *lost
// keeps the gids left without a group, *removed counts those removed on
// purpose. The number of groups recreated.
int group_recover_lost(const idx_survey& survey, std::vector<int>* lost, int* removed);
// Each group takes the highest number the history holds for it.
void group_marks_from_history(const std::vector<int>& groups);
// Forgets the active.gone entries read (a new group table).
void group_recover_reset();
