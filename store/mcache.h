// The recent-add cache (mcache): the index records of the articles stored
// last, found by gid and number without reading dbi.idx.
//
// A ring of DB_INDEX_CACHE entries (0 or unset: 2000; memory kind DB,
// allocated zeroed at the first add) of 30-byte nodes, hashed into 1000
// chains by (gid + number) mod 1000 (unsigned). Each add takes the ring's
// next position, dropping the entry stored there. Entries carry the frec
// offset 0: they locate bytes, they are not written back. With MCACHE_DISABLE
// the cache is neither filled nor consulted. Single-threaded.
#pragma once

struct mrec;

// Re-reads DB_INDEX_CACHE and empties the cache; the ring is allocated again
// at the next add (store start-up).
void mcache_init();
void mcache_add(int fid, int group, int number, int offset, int length);
// The entry of (gid, number) or null. The cancel code may set its length to
// 0; the entry stays valid until the next add or clear.
mrec* cache_find(int gid, int number);
// Unlinks the entry at a ring position from its chain.
void cache_free(int position);
void mcache_clear();
