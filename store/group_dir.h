// The group directory (group_dir): the index records of recently read
// groups in memory, in article-number order, for reads by number, NEXT and
// LAST, the article range and the item iterator.
//
// 200 slots; a slot belongs to one group and holds its articles (8-byte
// nodes, memory kind DIR: the number and where its record is in dbi.idx,
// the record being read from there when asked for) sorted by article
// number, each number once. A group
// is loaded by following its gid chain through dbi.idx (group_read); the next
// slot in turn is taken (round robin). The master adds its new articles to
// the slot of a cached group (g_insert, from Add_idx); read-only processes
// drop a slot when the group's list changes.
//
// Bounds: a slot keeps at most MAX_ITEMS records, the newest (a longer chain
// is followed to its end, dropping the oldest, so that readers reach the
// newest articles; the group's table shows only those, see getstart); all
// slots together hold about DB_DIR_CACHE nodes (0 or
// unset: 20000, more for large spools, at least 2 x MAX_ITEMS), whole slots
// being freed in order when a load or an insert goes over it.
//
// The node g_find gives is a copy of the record as dbi.idx holds it now,
// valid until the next g_find; a record that is no longer where the slot
// says (the index rewritten under a reader) loads the group again.
// The iterator follows article numbers, so new articles do not disturb it;
// freeing its slot ends it. Single-threaded.
#pragma once

#include <cstdint>

struct mrec;
struct db_node;

constexpr int GDIR_SLOTS = 200;

// Re-reads DB_DIR_CACHE and frees every slot (store start-up).
void group_dir_init();
// The node limit and the nodes held now.
long db_dir_limit();
long db_dir_nodes();

// Slot of the group, -1 when not cached (an empty slot of the group is
// freed on the way).
int g_slot_of(int group);
// As g_slot_of, loading the group when needed; -1 when it has no records.
int g_slot_load(int group);
// The node of that article (loading the group when needed), null when none:
// a copy of its record, overwritten by the next call.
db_node* g_find(int group, int number);
// Inserts a record into a slot in number order; a number already held is
// dropped.
void g_insert(int slot, const mrec* m);
// Loads the group from its gid chain into the next slot: the slot, or -1 when
// the group has no records or the index cannot be opened. A damaged record
// or link on the way is logged with its position and the chain goes on at
// the gid's next record in the file.
int group_read(int group);
// group_read timed under "group_read" (also the manager command).
int group_read_timed(int group);
// Frees slots while the directory holds more than its limit, sparing one.
void db_dir_trim(int spared);

void g_free(int slot);
void g_clear();
void free_gindex();
// Drops one number from the group's slot (a cancel).
void g_remove(int group, int number);
// The group's article list changed (read-only servers): its slot goes; a
// read-only process also reopens the index and, at most once a second,
// re-reads dbpile.idx.
void db_group_changed(int group);
void db_group_uncache(int group);
// Empties the mcache, the directory and the iterator (every index change).
void db_caches_clear();

// NNTP NEXT and LAST: the first number above n, the last below n; -1 none.
int db_item_after(int group, int n);
int db_item_before(int group, int n);
// Number of articles held for the group; when above 0, *low and *high get
// the lowest and highest numbers.
int db_item_range(int group, int* low, int* high);
// Number of the group's live articles, those beyond MAX_ITEMS included (as
// met by the load, kept up to date by inserts and removals); when above 0,
// *low and *high get the lowest and highest of their numbers. The group's
// count and low when they are recounted.
int db_item_total(int group, int* low, int* high);

// The item iterator, one per process. db_iter_first gives the group's first
// number (-1 none), or its placeholder's number while the group is not ready;
// then db_iter_next gives the following numbers and -1 at the end;
// db_iter_skip(n) moves on to the first number not below n.
int db_iter_first(int group);
int db_iter_skip(int n);
int db_iter_next();
// Steps on from the number db_iter_next gave last, without a search, to the
// furthest number up to `last` that the group's numbers reach one by one
// (each following number there), and gives it: the number itself when the
// next is missing, -1 when the iteration stands at no number.
int db_iter_run_to(int last);
// Ends the iteration when it walks that slot, or for a negative slot.
void db_iter_reset(int slot);
