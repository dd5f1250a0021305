// Two small stores in front of the overview files (xover_file.h).
//
// The memory cache keeps recently used short records (at most 400 bytes) in
// S slots (XOVER_CACHE, 3500 when not a positive number), one record per
// slot, addressed by
//   slot(g, n) = |((g mod 20003) x 2000 mod 30001 + n mod 20000) mod S|
// in 32-bit signed arithmetic; a new record takes its slot over. It is set up
// at its first use and never emptied as a whole. Each slot has a fixed place
// of 400 bytes in an area of the cache's own (S x 400 bytes, memory kind
// ITEM), so a full cache costs the string pool nothing. Bytes held by the
// records are accounted to the memory kind "Xover Cache Str".
//
// The write-behind holds the records of newly stored articles per group and
// appends them to the group's file a group at a time, in the order they were
// queued: when the group's turn comes round (xover_write_cache_step, about
// every 10 seconds, round robin by group number), whenever more than W
// records are held after a queue (W = XOVER_WRITE_CACHE, 1000 for 0 or no
// value), before the group's file is rebuilt, and at exit. A negative
// XOVER_WRITE_CACHE switches it off: records are then written at once. Only
// group numbers 0 .. MAX_GROUPS - 1 are held. Bytes held are accounted to
// "Xover Write Str". Queueing and finding the next group to write are O(1).
//
// A record returned by xover_cache_get is a copy that belongs to this unit:
// valid until the next xover_cache_get. Single-threaded.
#pragma once

#include <string_view>

struct string_object;

// ---- Memory cache ------------------------------------------------------------------

// The cached record of the article, or null.
string_object* xover_cache_get(int group, int number);
// The cached record's bytes where the cache keeps them, without a copy;
// data null when not cached. Valid until the slot is next written.
std::string_view xover_cache_peek(int group, int number);
// Keeps a copy of the record (not over 400 bytes, not with
// XOVER_CACHE_DISABLE); whatever held the slot is replaced.
void xover_cache_put(int group, int number, string_object* record);
// Forgets the article's record; a slot holding another article stays.
void xover_cache_drop(int group, int number);
// The slot of an article.
int xover_cache_slot(int group, int number);
// The first number from `from` to `to` whose record the cache holds, or -1.
int xover_cache_held_in(int group, int from, int to);

// ---- Write-behind --------------------------------------------------------------------

// Reads W and sets up the lists (server start). A later call writes what is
// held first, then reads W again.
void xover_write_cache_init();
// 1 while records are held back (W positive).
int xover_write_behind_on();
// Holds the record for writing, or writes it at once (xover_write) when the
// write-behind is off.
void xover_queue(int group, int number, string_object* record, int forced);
// Writes the held records of the next group in turn.
void xover_write_cache_step();
// Writes all held records of one group, in queue order.
void xover_write_group(int group);
// Writes everything held, in group order (exit).
void xover_write_cache_flush();

// Tests only: empties the cache and drops what is held, so that the next use
// reads XOVER_CACHE and XOVER_WRITE_CACHE again.
void xover_cache_reset();
