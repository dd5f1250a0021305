// Spool areas, buckets and the bucket table.
//
// Articles live in bucket files numbered by their fid (0..9999), each in one
// of up to 30 spool areas. Area 0 is SPOOL/DISKSPACE, areas 1..29 are
// SPOOL2/DISKSPACE2 .. SPOOL30/DISKSPACE30 (there is no SPOOL1); the list
// ends at the first SPOOLn without a value. The bucket table `dbn` has one
// entry per fid and is kept in the work-area file dbpile.idx.
//
// dbpile.idx: a sequence of 56-byte entries, each 14 little-endian int32:
//   word 0 fid (the entry's own index)   word 5 current (newest append
//   word 1 spool area                            bucket when last appended)
//   word 2 used bytes                     word 6 seen (bucket check)
//   word 3 freed bytes (deleted, not      word 7 pile (0 without piles)
//          yet purged)                    word 8 creation time, seconds
//   word 4 in use                                since 1970 (unsigned 32 bits)
//   words 9..13 reserved, written as 0
// It holds one entry per bucket in use, in fid order when written whole
// (always through a temporary file renamed over the old one); entries
// appended later follow, and the last occurrence of a fid wins on reading.
// Read-only processes re-read it when its length or its identity changes.
//
// db_later.dat (work area, text): "%d\n" per bucket whose file could not
// be removed yet.
//
// Bucket files: "<area>db_%d.itm" (fid), or "<area>db_%d_%d.itm" (fid, pile)
// when expire.conf defines piles and the bucket's pile is above 0; with
// SPOOL_HASH the name goes into the subdirectory fid mod 100. The path
// builders return static buffers, one per function, overwritten by its next
// call. The table and the marks are process-wide; single-threaded.
#pragma once

#include <cstdint>
#include <ctime>

constexpr int DB_FIDS = 10000;
constexpr int DB_AREAS = 30;
constexpr int DBN_WORDS = 14;
constexpr int DBN_BYTES = DBN_WORDS * 4;
constexpr int DB_PATH = 600;
// A bucket of the same pile is filled up again only below this many bytes.
constexpr int32_t DB_REFILL_LIMIT = 9000000;

// One entry of the bucket table, in memory.
struct dbn_entry {
  int32_t fid;      // the entry's index
  int32_t area;     // spool area of the bucket
  int32_t used;     // the file's length as the store knows it
  int32_t freed;    // bytes of deleted articles not yet purged
  int32_t inuse;    // 1: the bucket exists or is being filled
  int32_t current;  // 1: newest append bucket when dbpile.idx was appended
  int32_t seen;     // set by the bucket check for each file found
  int32_t pile;
  time_t ctime;     // creation time
};

// The entry of fid, null outside 0..9999.
dbn_entry* dbn(int fid);
// The 56-byte image of an entry, and back.
void dbn_encode(const dbn_entry& e, unsigned char out[DBN_BYTES]);
dbn_entry dbn_decode(const unsigned char in[DBN_BYTES]);

// Per-bucket marks, in memory only.
enum bucket_mark : uint8_t {
  BM_BUSY = 1,         // a pile's open append bucket
  BM_TRIM = 2,         // the pile trimmer is deleting it
  BM_REBUILD = 4,      // the rebuild has still to visit it
  BM_PILE_DELETE = 8,  // the pile code is deleting it
  BM_PENDING = 16,     // its removal is pending
  BM_LATER = 32,       // listed in db_later.dat
};
int bucket_mark_get(int fid, bucket_mark mark);
void bucket_mark_set(int fid, bucket_mark mark, int on);
// Pile-delete, rebuild, trim or busy mark set.
int bucket_busy(int fid);

// First and last index record numbers per bucket, for the outside sorter
// (first -1: unknown).
int db_range_first(int fid);
int db_range_last(int fid);
void db_range_set(int fid, int first, int last);

// ---- Areas, sizes and group tables --------------------------------------------

// Per-group tables of the store (MAX_GROUPS: 0 or unset 55000, within
// 1000..200000; gid limit MAX_GROUPS + 5000), then those of the upstream
// client, the group table and the expire rules. 1.
int db_alloc_groups();
int db_max_groups();
int db_gid_limit();
// One int16 per group number for the index resort.
int16_t* db_resort_marks();

// Reads the spool areas and sets the bucket size. A missing area directory
// is made only when db_area_may_create allows it.
void db_init();
// 1 when area n's directory may be made: nothing is stored yet (dbi.idx
// missing or empty), or dbpile.idx records buckets and none of them in
// that area (an area new to the spool). A directory missing otherwise is a
// disk not mounted.
int db_area_may_create(int n);
void db_read_areas();
int db_area_count();
long db_total_mb();
// The area's directory (ends in "/"), "CORRUPT_IDX_ENTRY" for a bad number.
const char* db_area_dir(int n);
long db_bucket_size();
// Spool area for a new bucket.
int db_choose_area();
// Each area's used total (thousands of bytes) from the buckets in use, and
// what db_choose_area weighs: the configured size, that total, and the
// reserves of area 0 for the history and the overview.
void db_areas_recount();
long db_area_size_k(int area);
long db_area_used_k(int area);
long db_reserve_hist_k();
long db_reserve_xov_k();
// Area hint for the next new bucket: 0 none, else area + 1.
void db_area_hint_set(int hint);

// ---- Names ----------------------------------------------------------------------

// The work-area path of a file, in the caller's buffer.
const char* db_work_file(char (&buf)[DB_PATH], const char* name);
const char* fid_name(int fid, int line);
const char* bucket_path(int area, int fid);
const char* fid_pile_name(int fid);
const char* del_name(int fid);
const char* spool_hash_path(int area, const char* name, int number);
#define FID_NAME(fid) fid_name((fid), __LINE__)

// ---- Choosing buckets -------------------------------------------------------------

int db_next_bucket(int pile, int noreuse);
int db_new_bucket();
int db_next_single_bucket();
int db_buckets_in_use();

// ---- The table file, deferred removal, read-only processes -------------------------

int db_read_fid();
int db_write_fid();
int db_reread_fid();
void db_bucket_from_master(int fid, int area, int pile);
// The current fid named by dbpile.idx at the last read (-1 none).
int db_current_fid();
void db_later_add(int fid);
void db_later_retry();
// Spool megabytes left for piles.
long db_free_mb();

// ---- The rebuild's bucket order and settings ---------------------------------------------

int rebuild_next_bucket(int previous);
void rebuild_marks_clear();
void rebuild_set_scan_only(int flag);
void rebuild_set_rules(int flag);
int rebuild_scan_only();
int rebuild_rules();
int rebuild_regid_active();
