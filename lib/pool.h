// String pool: the movable characters of string objects.
//
// A chain of large blocks, each cut into pieces that cover its data area in
// address order. A string object keeps the address of its piece record (the
// handle), never of the characters, so the pool may move the characters to
// close gaps or to empty a later block. Raw character pointers stay valid only
// while the pool is locked (pool_lock nests: each lock needs its unlock).
//
// Cost: every free piece of a block is kept on one of the block's free lists
// by size (one list per power of two), and a freed piece merges at once with
// its free neighbours on both sides, so a request looks at a few list heads
// and never walks the pieces of a block; only compress2 and the maintenance
// walk them. Single-threaded.
#pragma once

#include <cstdint>

struct pool_block;

// One piece; `address` is where its bytes lie now.
struct pool_piece {
  char* address;
  int32_t magic;        // always 12345
  int32_t size;         // bytes, a multiple of 4
  int32_t free;         // 1 while free
  pool_piece* next;     // next piece of the same block
  pool_piece* last;     // previous piece
  pool_block* block;    // block that holds it
  pool_piece* free_next;  // neighbours on the block's free list of its size
  pool_piece* free_last;  // (while free)
};

// Free lists of a block: list k holds the free pieces of 2^k .. 2^(k+1)-1
// bytes, list 0 also the empty ones.
inline constexpr int POOL_FREE_LISTS = 32;

// One block of the pool.
struct pool_block {
  int32_t size;         // bytes of the data area
  int32_t biggest;      // a request larger than this skips the block
  int32_t free;         // bytes not handed out
  char* base;           // data area
  pool_piece* first;    // pieces in address order
  pool_piece* cursor;   // piece tried first ("upto")
  pool_block* next;
  pool_piece* free_lists[POOL_FREE_LISTS];  // free pieces by size
};

// A piece of at least n bytes (rounded up to 4); null for 0.
pool_piece* p_malloc(long n);
void p_free(pool_piece* piece);

void pool_lock();
void pool_unlock();
int pool_locked();

void compress1(pool_block* b);
int compress2(pool_block* b);
void pool_compact();
void p_flush();
// Frees the blocks after the first that hold no piece (nothing with
// STRINGS_STATIC); cheap, no compaction.
void pool_free_empty();
// Pool maintenance of the server: p_flush (compaction unless STRINGS_STATIC,
// empty blocks freed).
void pool_trim();

// Report line of block n (from 0); "" past the last block. Static buffer.
const char* pool_block_line(int n);
// "%dk/%dk/%dk": in use, highest in use, reserved. Static buffer.
const char* pool_stats();
void pool_dump();
void pool_dump_block(pool_block* b);

// Bytes handed out, their peak, and bytes reserved in blocks.
int64_t pool_in_use();
int64_t pool_reserved();
pool_block* pool_first_block();
