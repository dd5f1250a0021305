// Outside bucket sorter exchange: a full bucket is handed to the sorter
// program torvasrt, which writes the bucket with its articles reordered; the
// master then swaps the files and moves the bucket's index records to the
// articles' new offsets.
//
// Command line: "<torvasrt> <bucket path> <fid> <work>/torvasrt.pat <first>
// <last>" (the bucket's first and last record numbers in dbi.idx).
//
// torvasrt.itm: the sorted bucket, beside the bucket file, of exactly its size.
// torvasrt.pat (work area, little-endian): a 424-byte header, then entries.
//   header bytes 0-3 version (100), 4-7 entry count, 8-11 success (0 failed),
//   12-15 fid, 16-19 first record to patch (negative: 0), 20-23 last record
//   (0 or negative: no limit), 224-423 the sorter's message, NUL-terminated.
//   entry (24 bytes): 0-3 gid, 4-7 article number, 8-11 old offset, 12-15 new
//   offset, 16-23 unused.
//
// A result is taken only when it is whole and agrees with the bucket: the
// header names the bucket being sorted, torvasrt.itm has the bucket's size,
// every new offset starts a record of that article inside torvasrt.itm, and
// every live index record of the bucket finds its entry. Otherwise nothing
// changes. The resolved patch (record offset, new bucket offset) is written
// to bsort.dat in the work area and synced before the bucket is replaced
// (one rename of the synced torvasrt.itm); it stands until the patched
// records are on disk, and bsort_restart applies it again at the next start
// when the swap took place. Setting an absolute offset twice does no harm, so
// a crash at any point leaves every article of the bucket readable.
//
// bsort.dat (text): "bsort %d %llu %llu %d\n" (fid, device and inode of the
// sorted file, patch count), then "%lld %d\n" per record (offset of the
// record in dbi.idx, new offset in the bucket).
//
// Only the master sorts; one sort at a time. Single-threaded.
#pragma once

#include <cstdint>

constexpr int BSORT_VERSION = 100;
constexpr int BSORT_HEADER_BYTES = 424;
constexpr int BSORT_ENTRY_BYTES = 24;
constexpr int BSORT_TIMEOUT = 1800;

// The result file's header, decoded.
struct bsort_header {
  int32_t version = 0;
  int32_t count = 0;
  int32_t success = 0;
  int32_t fid = -1;
  int32_t first = 0;  // first record number to patch, 0 or above
  int32_t last = 0;   // last record number to patch, 1000000000 for no limit
  char text[201] = {};
};

// Queues a full bucket for the outside sorter (with piles, in the master,
// without live or tfeed feeds). 1.
int bsort_queue(int fid);
// Queues the bucket when its pile's rule asks for sorting. 1.
int bsort_pile_policy(int fid);
// Queues every bucket in use, or every bucket in use of one pile. 1.
int buckets_sort();
int bsort_queue_pile(int pile);
// The scheduler, from the background pass once a second: acts at most every
// 3 s; starts the next queued sort, takes a result in or times a sort out
// after 1800 s.
int bsort_sched();
// Starts the sorter on the bucket. 1.
int bsort_spawn(int fid);
// Stops a started sorter still running. 1.
int bsort_kill();
// Checks and takes in the result at path: 1 applied, 0 not (nothing
// changed).
int bsort_result(const char* path);
// Moves the bucket's index records to their new offsets, from the patch
// bsort_result resolved: 1, or 0 without an index.
int bsort_patch(const bsort_header& header);
// "BSort %d qued, %.80s" after a result, the time-out line after a time-out,
// else "". Static buffer.
const char* bsort_status();
// Forgets every bucket's record range (first -1 unknown, last 0).
void bsort_ranges_reset();
// Recomputes every bucket's record range from dbi.idx.
void bsort_ranges_scan();
// Writer's start: finishes a patch that a stop cut short after the swap, or
// drops one whose swap never happened. 1, 0 when it could not be finished
// (logged; the patch stays for the next start).
int bsort_restart();

// Tests: the bucket being sorted (-1 none) and the queue count.
int bsort_sorting_fid();
int bsort_queue_count();
// Tests: forgets the queue, the running sort and the status.
void bsort_reset();
