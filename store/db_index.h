// The index file dbi.idx: one 20-byte record (frec) per group and article,
// appended in arrival order; a record's address is its byte offset. Each gid
// has a forward chain through its records; the chain's head is kept in
// dbfirst.idx and its tail in memory (gid_last, saved in dblast.idx). A
// record is appended first and then linked from the gid's previous one, in
// two writes: a crash between them leaves the chain ending before it, and
// check_index (the start after a crash) joins such a chain to the records
// that follow it in the file.
// Records are never moved by deletion: a deleted article keeps its record
// with length 0.
//
// frec (dbi.idx, idx.bf, dbi.new), little-endian:
//   bytes  0-1   fid, int16 (bucket 0..9999)
//   bytes  2-3   gid bits 0-15
//   bytes  4-7   article number, int32
//   bytes  8-11  offset of the bucket record in the bucket file, int32
//   bytes 12-15  bits 0-27 record length, bits 28-31 gid bits 16-19;
//                length 0 marks a deleted article; 0x0FFFFFFF reads as -1,
//                and a nibble of 15 reads as gid bits 0
//   bytes 16-19  offset in dbi.idx of the gid's next record, -1 = last
// A record is valid when fid is 0..9999, gid below the gid limit, number,
// offset and length not negative and length at most 10000000.
//
// dbfirst.idx, dblast.idx (work area): gid-limit int32 (little-endian),
// entry g at byte 4 x g: offset of gid g's first / last record, -1 none.
// Both are written whole through a temporary file renamed over the old one;
// dbfirst.idx also gets single entries in place when a gid gets its first
// record.
//
// idx.bf (work area): while the index is held for the expire process, each
// new record goes here instead: a 4-byte group number (in-memory number, not
// the gid) and the 20-byte frec. It is appended to, and emptied once its
// records are in dbi.idx; a start that finds records in it replays them.
//
// index.log, index2.log (log directory): "%s %s" lines, the time as
// "dd hh:mm:ss" and the message.
//
// Only the master (or single) process appends and links; read-only
// processes open the index read-only and refuse updates. Single-threaded.
#pragma once

#include <cstdint>
#include <vector>

constexpr int FREC_SIZE = 20;
constexpr int32_t FREC_MAX_LENGTH = 10000000;

struct frec {
  unsigned char bytes[FREC_SIZE];
};

#pragma pack(push, 1)
// An index record in memory, with its own offset in dbi.idx.
struct mrec {
  int32_t at;      // offset of the frec in dbi.idx
  int16_t fid;
  int32_t gid;
  int32_t number;
  int32_t length;  // whole bucket record; 0 deleted
  int32_t offset;  // of the bucket record in the bucket file
  int32_t next;    // offset of the gid's next frec, -1 last
};
// An mrec and a link: the 30-byte node of the work area, the group
// directory and the recent-add cache.
struct db_node {
  mrec m;
  int32_t link;
};
#pragma pack(pop)
static_assert(sizeof(mrec) == 26 && sizeof(db_node) == 30);

// ---- Records ------------------------------------------------------------------

// Packs a record; the group number is mapped to its gid. Static buffer.
const frec* frec_pack(int fid, int group, int number, int offset, int length, int next);
// Unpacks a record found at offset `at`: 1 valid, 0 invalid (the first 100
// invalid records of the process are logged).
int frectomrec(const frec* f, int32_t at, mrec* m);
// Packs an mrec, its gid mapped to its group and back: a gid without a
// group is written as a deleted record under the gid of group 0.
void mrectofrec(const mrec* m, frec* f);
// Invalid records met so far.
int frec_corrupt_count();

// ---- The index ------------------------------------------------------------------

// Allocates gid_first and gid_last (all -1) for the gid limit.
void db_index_tables_alloc(int gid_limit);
int32_t* db_gid_first();
int32_t* db_gid_last();

int db_init_idx();
int db_openi();
int dbfirst_open();
// Closes dbi.idx, dbfirst.idx (the next user opens them again).
int db_index_close();
int dbfirst_close();
// Hands what was written to dbi.idx and dbfirst.idx to the system (no
// fsync): 1, or 0 when a flush failed.
int db_index_flush();
// As db_index_flush, and makes dbi.idx durable on disk (fdatasync): 1, or 0
// when that failed. Before a bucket is removed, the records that moved away
// from it must be on disk.
int db_index_sync();
// Reads the record at byte offset `at` (opening the index when needed):
// 1 valid, 0 invalid, -1 the seek failed, -2 the read came short.
int db_index_read(int64_t at, mrec* m);
// The gid's dbfirst.idx entry as the file holds it (-1 none or unreadable).
int32_t dbfirst_get(int gid);
// Sets the gid's dbfirst.idx entry in place: 1, 0 failed.
int dbfirst_put(int gid, int32_t at);
// The index handle (-1 closed), the offset of the next append.
int db_index_handle();
int64_t db_index_length();
// 1 once dbi.idx was found cut shorter under the server (before a write):
// from then on it takes no record, and the feeds are refused as for a full
// disk, until an index made anew (a rebuild) replaces it.
int db_index_cut();

int Add_idx(int fid, int group, int number, int offset, int length);
int write_idx(int group, const frec* f);
int m_update(const mrec* m);
int m_zero(const mrec* m);

// The hold: while set, new records go to idx.bf.
void idx_hold_set(int flag);
int idx_held();
int idx_bf_add(int group, const frec* f);
// Sends the held records to dbi.idx and empties idx.bf once they reached
// the system (a crash before that replays them again: duplicates the resort
// drops). 1, 0 when the index or idx.bf cannot be opened.
int idx_bf_replay();
int idx_bf_count();
// idxhold.dat (work area) exists while the index is held for the expire
// process; a start that finds it knows the last run stopped during an
// expire.
void idx_hold_keep(int flag);
// Writer's start, after an unfinished switch is settled and the index
// checked: a hold left by the last run ends (no expire process outlives
// its master) and what idx.bf holds is replayed. 1.
int idx_bf_start();

int db_set_index_readonly(int flag);
// While set, an index opened from then on keeps its written blocks until a
// flush, sync or close instead of writing each record through: for a bulk
// load that a crash restarts from the beginning anyway.
void db_index_write_back(int flag);

// What one pass over dbi.idx found at start, before the store opens it.
struct idx_survey {
  int64_t records = 0;         // whole records
  int64_t invalid = 0;         // records that do not unpack or whose link is not a record offset
  int64_t first_invalid = -1;  // record number (offset / 20) of the first of them
  int64_t live = 0;            // valid records of articles not deleted
  std::vector<int32_t> high;   // per gid: highest number of any valid record, -1 none
  std::vector<int32_t> low;    // per gid: lowest number of a live record, -1 none
  std::vector<int32_t> count;  // per gid: live records
  std::vector<mrec> newest;    // per gid: the live record of the highest number (length 0: none)
  // Per fid: where the bucket's bytes that records name end (the start of a
  // deleted article's record, whose length is gone), 0 none: what lies past
  // it no record names.
  std::vector<int64_t> bucket_end;
};
// Reads the index file at path whole (a partial last record is left out)
// into *out, sized for the gid limit: 1 read, 0 the file is missing, -1 it
// cannot be read (errno tells why). Logs the first invalid records as
// frectomrec does.
int db_index_survey(const char* path, idx_survey* out);
// Adds to *out the records idx.bf holds for the index (a start replays
// them into it), as if they were there already: the numbers they carry are
// taken. The number of records added.
int db_index_survey_held(idx_survey* out);
// Calls fn for every valid record of dbi.idx, in file order (the index is
// opened when needed). 0 when it cannot be opened.
typedef void (*db_index_visitor)(const mrec& m, void* context);
int db_index_visit(db_index_visitor fn, void* context);
// As db_index_visit for the records of the newest `articles` articles only:
// from the end of dbi.idx back, each live record naming another bucket
// record than the one after it starts another article (an article's
// records follow each other). 0 when the index cannot be opened.
int db_index_visit_newest(int articles, db_index_visitor fn, void* context);
// Zeroes, as m_zero does, every valid record with a live length for which
// zero(m, context) is true, in file order: each block is read once and
// written back once when it changed, so a pass over millions of records
// costs a read of the file. *count gets the records zeroed. 1, 0 when the
// index cannot be opened or a write failed.
typedef bool (*db_index_chooser)(const mrec& m, void* context);
int db_index_zero_if(db_index_chooser zero, void* context, long* count);
// Offset of the first valid record of gid at or after offset `from`, -1
// none: where a chain broken by a damaged record goes on.
int32_t db_index_next_of_gid(int64_t from, int gid);

// The start check after a crash: every record read, group ranges and the
// chains' heads and tails set from them, chains cut by a crash joined again.
int check_index();
int check_group(const char* name);
void trim_range();
void db_mark_used_gids(unsigned char* used, int size);
typedef void (*test_idx_reply)(const char* text);
int test_idx(test_idx_reply reply, int gid, int length);

int db_write_first();
int db_write_last();
int db_read_last();

void index_log(const char* text);
void index2_log(const char* text);
