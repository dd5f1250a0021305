// The manager words: the vocabulary of "fcmd" lines.
//
// The first table is searched in two sections around the second table
// (manager_maintenance): from "cancel" through "upgrade", then from "stats"
// through "refeed" and "help" (manager_words, manager.h). Each word is a row
// of name and handler; a handler parses its arguments from the split line
// (ARG1..ARG3 as words, the rest of the line where a word takes a text) and
// answers through manager_reply, and the protocol adds "281 Completed".
// Numbers are read as decimal integers, empty or non-numeric as 0.
//
// The group words loop over every group (manager_groups.cpp) and hold the
// server while they run; their answers can be as long as the group table
// and go out through the channel's long-text path. Work that takes longer
// is queued (cmdq_add) or handed to the expire process, and the word answers
// before it runs.
//
// Words whose work belongs to another unit (feeds, filters, control, the
// upstream client) call that unit's operations under its own names.
// Single-threaded.
#pragma once

#include "manager/manager.h"

// A word's handler: the channel and the split line. 1.
typedef int (*manager_word_fn)(int ch, const manager_line& m);

struct manager_word {
  const char* name;
  manager_word_fn handler;
  manager_reach reach;
};

// The rows of a section of the first table in lookup order, and their count.
const manager_word* manager_words_table(manager_section section, int* count);
// The words of the second table in lookup order: their count and word i
// (null outside).
int manager_maintenance_count();
const char* manager_maintenance_word(int i);

// The help text of the word "help".
void manager_help(int ch);
// The checkgroups file run: FILE from the configuration directory (a name
// only: "/", "\" and ".." are refused) applied as a checkgroups list.
void checkgroups_file(int ch, const char* file);

// ---- Group words (manager_groups.cpp) -------------------------------------------

// A word that changed the group table saves it before its answer, so that
// a server killed once the answer is out comes back with the change:
// active.dat (written aside and renamed) with active.names and empty.dat.
// False, refused on ch, when it could not be written.
bool manager_groups_save(int ch);

int mw_newgroup(int ch, const manager_line& m);
int mw_rmgroup(int ch, const manager_line& m);
int mw_undelete(int ch, const manager_line& m);
int mw_killgroup(int ch, const manager_line& m);
int mw_purgegroups(int ch, const manager_line& m);
int mw_matchfeed(int ch, const manager_line& m);
int mw_cached(int ch, const manager_line& m);
int mw_uncached(int ch, const manager_line& m);
int mw_xcached(int ch, const manager_line& m);
int mw_xuncached(int ch, const manager_line& m);
int mw_showcached(int ch, const manager_line& m);
int mw_showgroups(int ch, const manager_line& m);
int mw_morethan(int ch, const manager_line& m);
int mw_showover(int ch, const manager_line& m);
int mw_delover(int ch, const manager_line& m);
int mw_setend(int ch, const manager_line& m);
int mw_real_resetall(int ch, const manager_line& m);
int mw_getold(int ch, const manager_line& m);
int mw_updateone(int ch, const manager_line& m);
int mw_read_check(int ch, const manager_line& m);

// ---- Article words (manager_articles.cpp) ---------------------------------------

int mw_cancel(int ch, const manager_line& m);
int mw_reject(int ch, const manager_line& m);
int mw_killitem(int ch, const manager_line& m);
int mw_killone(int ch, const manager_line& m);
int mw_delete_items(int ch, const manager_line& m);
int mw_histforget(int ch, const manager_line& m);
int mw_cancelitem(int ch, const manager_line& m);
// Where an article is stored and whether it reads (showinfo, iteminfo).
void item_info(int ch, const char* id_or_group, const char* number);
// Copies one article, a whole group, or the articles of a thread or a
// subject (moving deletes the originals; an empty target only deletes).
// item_copy gives 1 when the copy was stored.
int item_copy(int ch, const char* from, const char* to, int number);
void group_copy(int ch, const char* from, const char* to);
void subject_copy(int ch, const char* from, const char* to, const char* subject, const char* id,
                  int move);
// Writes the matching groups' articles to backup.bag in the work area.
void backup_groups(int ch, const char* pattern);
// Removes the article and index files of an older spool layout.
void spool_remove_tree(int ch);

// ---- Test words of the string pool and crash tests (manager_tests.cpp) ----------

int mw_test_strings(int ch, const manager_line& m);
int mw_test_strings2(int ch, const manager_line& m);
int mw_test_strings3(int ch, const manager_line& m);
int mw_test_stack(int ch, const manager_line& m);
int mw_crash_now(int ch, const manager_line& m);
int mw_abort_now(int ch, const manager_line& m);
int mw_memdebug_die(int ch, const manager_line& m);
int mw_corrupt_mem(int ch, const manager_line& m);
