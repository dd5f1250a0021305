/*
 * Keeps the in-memory table of bucket files and decides which numbered file, in which spool area,
 * takes new articles. All state sits in one process-wide struct, whose area list and record ranges
 * are filled on first need. db_read_fid loads the table from dbpile.idx, or has the disk searched
 * when that file cannot be opened, and a writer without a current bucket then chooses one.
 * Choosing settles number, area and pile, makes sure no file of that number is left, and appends
 * the result to dbpile.idx. Readers follow that file by rereading it. Buckets awaiting removal
 * wait in db_later.dat until the index is on disk.
 */
#include "store/db_bucket.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/config.h"
#include "lib/hooks.h"
#include "lib/lib_file.h"
#include "lib/lib_time.h"
#include "lib/log.h"
#include "lib/mem.h"
#include "store/db_append.h"
#include "store/db_get.h"
#include "store/db_index.h"
#include "store/db_pile.h"
#include "store/db_purge.h"
#include "store/db_rebuild_mark.h"
#include "store/db_start.h"
#include "store/dbf.h"
#include "store/group.h"
#include "store/le_bytes.h"
#include "store/pile_rule.h"
#include "store/store_hooks.h"

namespace {

// The position is the area number, so this list and space_keys must stay in the same order:
// position 1 pairs SPOOL2 with DISKSPACE2.
constexpr cfg spool_keys[DB_AREAS] = {
    cfg::SPOOL,   cfg::SPOOL2,  cfg::SPOOL3,  cfg::SPOOL4,  cfg::SPOOL5,  cfg::SPOOL6,  cfg::SPOOL7,  cfg::SPOOL8,
    cfg::SPOOL9,  cfg::SPOOL10, cfg::SPOOL11, cfg::SPOOL12, cfg::SPOOL13, cfg::SPOOL14, cfg::SPOOL15, cfg::SPOOL16,
    cfg::SPOOL17, cfg::SPOOL18, cfg::SPOOL19, cfg::SPOOL20, cfg::SPOOL21, cfg::SPOOL22, cfg::SPOOL23, cfg::SPOOL24,
    cfg::SPOOL25, cfg::SPOOL26, cfg::SPOOL27, cfg::SPOOL28, cfg::SPOOL29, cfg::SPOOL30};
constexpr cfg space_keys[DB_AREAS] = {
    cfg::DISKSPACE,   cfg::DISKSPACE2,  cfg::DISKSPACE3,  cfg::DISKSPACE4,  cfg::DISKSPACE5,  cfg::DISKSPACE6,
    cfg::DISKSPACE7,  cfg::DISKSPACE8,  cfg::DISKSPACE9,  cfg::DISKSPACE10, cfg::DISKSPACE11, cfg::DISKSPACE12,
    cfg::DISKSPACE13, cfg::DISKSPACE14, cfg::DISKSPACE15, cfg::DISKSPACE16, cfg::DISKSPACE17, cfg::DISKSPACE18,
    cfg::DISKSPACE19, cfg::DISKSPACE20, cfg::DISKSPACE21, cfg::DISKSPACE22, cfg::DISKSPACE23, cfg::DISKSPACE24,
    cfg::DISKSPACE25, cfg::DISKSPACE26, cfg::DISKSPACE27, cfg::DISKSPACE28, cfg::DISKSPACE29, cfg::DISKSPACE30};

constexpr long BUCKET_SIZE_START = 10000000;
// Lines of db_later.dat handled in one retry; the rest go back into the file.
constexpr int LATER_LINES = 7000;

// size_k and used_k both count thousands of bytes, so they can be subtracted directly: 500 MB
// gives a size_k of 500000.
struct spool_area {
  char* dir;     // mem_strdup copy, ends in "/"
  long mb;       // DISKSPACEn
  long size_k;   // mb x 1000
  long used_k;   // recomputed when an area is chosen
};

struct bucket_store {
  dbn_entry table[DB_FIDS];
  // One byte of bucket_mark bits per fid; a mark above 128 would not fit.
  uint8_t marks[DB_FIDS];
  int32_t range_first[DB_FIDS];
  int32_t range_last[DB_FIDS];
  bool ranges_ready;
  spool_area areas[DB_AREAS];
  int area_count;
  bool areas_read;
  long total_mb;
  long bucket_size = BUCKET_SIZE_START;
  int area_hint;               // 0 none, else area + 1
  int max_groups;
  int gid_limit;
  int16_t* resort_marks;
  dbf_file_id reread_seen;     // dbpile.idx at the last re-read
  // Buckets the rebuild has still to visit, held apart from the shared BM_REBUILD marks, which are
  // rewritten from here.
  bool rebuild_copy[DB_FIDS];  // private rebuild marks
  int scan_only;
  int rules;
  time_t free_mb_at;
  long free_mb;
};
// Static storage starts as zeros, so the "ready" and "read" flags begin false and the pointers
// null; the ensure functions rely on that.
bucket_store bs;

// Room for all 10000 entries of 56 bytes, 560000 bytes in all, so db_write_fid cannot run past it;
// static because that is much for a stack.
unsigned char table_image[DB_FIDS * DBN_BYTES];

// Runs before any range is read or set: the zeros of static storage would otherwise pass for a
// known first record 0 instead of -1, unknown.
void ensure_ranges() {
  if (bs.ranges_ready) return;
  std::fill(bs.range_first, bs.range_first + DB_FIDS, -1);
  std::fill(bs.range_last, bs.range_last + DB_FIDS, 0);
  bs.ranges_ready = true;
}

void ensure_areas() {
  if (!bs.areas_read) db_read_areas();
}

bool fid_ok(int fid) { return fid >= 0 && fid < DB_FIDS; }

// The area's directory for a bucket name; a bad area is logged and area 0
// used instead.
const char* area_dir_for(int area, int fid) {
  ensure_areas();
  if (area < 0 || area >= bs.area_count) {
    emsg("FATAL, DISK OUT OF RANGE spool[%d] fid=%d\n", area, fid);
    area = 0;
  }
  return bs.area_count > 0 ? bs.areas[area].dir : "";
}

// "<dir>[hash/]name"
const char* place(char (&buf)[DB_PATH], const char* dir, const char* name, int number) {
  // The subdirectory is the number modulo 100: fid 1234 becomes "34/db_1234.itm" below the area.
  if (config_bool(cfg::SPOOL_HASH))
    std::snprintf(buf, sizeof buf, "%s%d/%s", dir, number % 100, name);
  else
    std::snprintf(buf, sizeof buf, "%s%s", dir, name);
  return buf;
}

// The pile comes from the table but the area from the caller. Fid 12 in pile 3 gives db_12_3.itm;
// pile 0, or a setup without piles, gives db_12.itm. The entry's pile must therefore be right
// before a name is built.
const char* bucket_name_into(char (&buf)[DB_PATH], int area, int fid) {
  int pile = fid_ok(fid) ? bs.table[fid].pile : 0;
  char name[64];
  if (ispile() && pile > 0)
    std::snprintf(name, sizeof name, "db_%d_%d.itm", fid, pile);
  else
    std::snprintf(name, sizeof name, "db_%d.itm", fid);
  return place(buf, area_dir_for(area, fid), name, fid);
}

// Leaves pile, seen and ctime as they were; load_entries overwrites them for the fids it finds in
// the file.
void table_reset_words() {
  for (int fid = 0; fid < DB_FIDS; fid++) {
    dbn_entry& e = bs.table[fid];
    e.fid = fid;
    e.inuse = e.used = e.freed = e.area = e.current = 0;
  }
}

// Reads dbpile.idx entries; the fid of the last entry with current set, or
// -1.
int load_entries(FILE* f) {
  unsigned char buf[DBN_BYTES];
  int current = -1;
  // A broken entry at the end of the file ends the loop, as does a fid out of range, after which
  // nothing more is taken.
  while (std::fread(buf, 1, DBN_BYTES, f) == DBN_BYTES) {
    dbn_entry e = dbn_decode(buf);
    debugmsg("db: Read dbn[%d] data used %d\n", e.fid, e.used);
    if (!fid_ok(e.fid)) break;
    // A later entry replaces an earlier one of the same fid, which is what lets append_table
    // record a change without rewriting the file.
    bs.table[e.fid] = e;
    if (e.current) current = e.fid;
  }
  return current;
}

// The path is copied because fid_name returns a static buffer. The table entry must already hold
// the area and pile, since the name is built from them.
void set_current(int fid) {
  db_append_state& ap = db_append();
  std::snprintf(ap.current_path, sizeof ap.current_path, "%s", FID_NAME(fid));
  ap.fid = fid;
}

// Logs the entries from 0 up to and including the first one not in use, with the marks that can
// keep a bucket from being chosen.
void find_free() {
  for (int fid = 0; fid < DB_FIDS; fid++) {
    const dbn_entry& e = bs.table[fid];
    emsg("find_free [%d] used %d, inuse %d  pending=%d isbusy=%d, piledel=%d wasused=%d istrim=%d\n", fid, e.used,
         e.inuse, bucket_mark_get(fid, BM_PENDING), bucket_mark_get(fid, BM_BUSY),
         bucket_mark_get(fid, BM_PILE_DELETE), bucket_mark_get(fid, BM_REBUILD), bucket_mark_get(fid, BM_TRIM));
    if (!e.inuse) break;
  }
}

void out_of_buckets() {
  emsg("FATAL: Used up all file names\n");
  find_free();
  emsg("All buckets used, this can be caused by two things\n");
  emsg("Either you have a large spool (e.g. 100gig or more) and \n");
  emsg("you haven't increased bucket_size in torva.conf\n");
  emsg("Or, your directory protections are wrong so torva can't\n");
  emsg("create buckets (Check this first)\n");
  emsg("Then increase bucket_size to 50000000 (50mb) in torva.conf and\n");
  emsg("immediately run an expire, also you should be using piles based expiration\n");
  torva_exit("dbn ran out", __FILE_NAME__, __LINE__);
}

// Appends the old current entry (current cleared) and the new one to
// dbpile.idx. 1 done, 0 the file cannot be opened.
int append_table(int old_fid, int fid) {
  char path[DB_PATH];
  db_work_file(path, "dbpile.idx");
  FILE* f = std::fopen(path, "ab");
  if (!f) {
    filemsg("FATAL Cannot append to {%s} \n", path);
    return 0;
  }
  unsigned char buf[DBN_BYTES];
  // The old entry goes out first with current cleared, then the new one with it set, so that a
  // reader of the file ends on the new bucket. With no old bucket only the new entry is written.
  if (fid_ok(old_fid)) {
    dbn_entry old = bs.table[old_fid];
    old.current = 0;
    dbn_encode(old, buf);
    if (std::fwrite(buf, 1, DBN_BYTES, f) != DBN_BYTES) filemsg("while writing to file_fid\n");
  }
  // Clearing the whole table keeps at most one entry current in memory.
  for (int i = 0; i < DB_FIDS; i++) bs.table[i].current = 0;
  bs.table[fid].current = 1;
  dbn_encode(bs.table[fid], buf);
  if (std::fwrite(buf, 1, DBN_BYTES, f) != DBN_BYTES) filemsg("error writing to file_fid\n");
  if (std::fclose(f) != 0) filemsg("closing file_fid\n");
  return 1;
}

}  // namespace

// ---- The table ---------------------------------------------------------------------------

dbn_entry* dbn(int fid) { return fid_ok(fid) ? &bs.table[fid] : nullptr; }

// The creation time passes through an unsigned 32-bit value, so times after January 2038 survive;
// dbn_decode reads it back unsigned for the same reason.
void dbn_encode(const dbn_entry& e, unsigned char out[DBN_BYTES]) {
  const int32_t words[DBN_WORDS] = {e.fid,     e.area, e.used, e.freed,
                                    e.inuse,   e.current, e.seen, e.pile,
                                    static_cast<int32_t>(static_cast<uint32_t>(e.ctime)), 0, 0, 0, 0, 0};
  for (int i = 0; i < DBN_WORDS; i++) le_put32(out + 4 * i, words[i]);
}

dbn_entry dbn_decode(const unsigned char in[DBN_BYTES]) {
  dbn_entry e;
  e.fid = le_get32(in);
  e.area = le_get32(in + 4);
  e.used = le_get32(in + 8);
  e.freed = le_get32(in + 12);
  e.inuse = le_get32(in + 16);
  e.current = le_get32(in + 20);
  e.seen = le_get32(in + 24);
  e.pile = le_get32(in + 28);
  e.ctime = static_cast<time_t>(le_get32u(in + 32));
  return e;
}

int bucket_mark_get(int fid, bucket_mark mark) { return fid_ok(fid) && (bs.marks[fid] & mark) ? 1 : 0; }

void bucket_mark_set(int fid, bucket_mark mark, int on) {
  if (!fid_ok(fid)) return;
  if (on)
    bs.marks[fid] |= mark;
  else
    bs.marks[fid] &= static_cast<uint8_t>(~mark);
}

// BM_PENDING and BM_LATER do not count as busy; a caller that must avoid such buckets has to test
// them as well, as the refill search does.
int bucket_busy(int fid) {
  return fid_ok(fid) && (bs.marks[fid] & (BM_PILE_DELETE | BM_REBUILD | BM_TRIM | BM_BUSY)) ? 1 : 0;
}

int db_range_first(int fid) {
  ensure_ranges();
  return fid_ok(fid) ? bs.range_first[fid] : -1;
}

int db_range_last(int fid) {
  ensure_ranges();
  return fid_ok(fid) ? bs.range_last[fid] : 0;
}

void db_range_set(int fid, int first, int last) {
  ensure_ranges();
  if (!fid_ok(fid)) return;
  bs.range_first[fid] = first;
  bs.range_last[fid] = last;
}

const char* db_work_file(char (&buf)[DB_PATH], const char* name) {
  std::snprintf(buf, sizeof buf, "%s", work_path(name));
  return buf;
}

// ---- Areas, sizes and group tables -----------------------------------------------------------

int db_alloc_groups() {
  bs.max_groups = static_cast<int>(config_num(cfg::MAX_GROUPS));
  bs.gid_limit = bs.max_groups + 5000;
  // A repeated call replaces the earlier array, so pointers obtained from db_resort_marks before
  // it are no longer valid.
  if (bs.resort_marks) MEM_FREE(bs.resort_marks, MK_DB);
  bs.resort_marks = static_cast<int16_t*>(MEM_ALLOC(2L * bs.max_groups, MK_DB));
  std::memset(bs.resort_marks, 0, 2L * bs.max_groups);
  db_index_tables_alloc(bs.gid_limit);
  suck_queue_init();
  group_init();
  expire_init();
  return 1;
}

int db_max_groups() { return bs.max_groups; }
int db_gid_limit() { return bs.gid_limit; }
int16_t* db_resort_marks() { return bs.resort_marks; }

void db_read_areas() {
  // The directory strings belong to the list; a second reading frees them, which ends the life of
  // pointers handed out by db_area_dir.
  for (int a = 0; a < bs.area_count; a++) mem_strfree(bs.areas[a].dir, SK_DB);
  bs.area_count = 0;
  bs.total_mb = 0;
  for (int a = 0; a < DB_AREAS; a++) {
    // Area 0 is taken even without a value, so the list has at least one area. With SPOOL, SPOOL2
    // and SPOOL4 set but not SPOOL3, two areas are read.
    if (a > 0 && !config_str(spool_keys[a])[0]) break;
    spool_area& sa = bs.areas[a];
    sa.dir = mem_strdup(config_dir(spool_keys[a]), SK_DB);
    sa.mb = config_num(space_keys[a]);
    sa.size_k = sa.mb * 1000;
    sa.used_k = 0;
    bs.area_count++;
    bs.total_mb += sa.mb;
  }
  bs.areas_read = true;
}

int db_area_may_create(int n) {
  char path[DB_PATH];
  if (file_length_err(db_work_file(path, "dbi.idx")) <= 0) return 1;
  FILE* f = std::fopen(db_work_file(path, "dbpile.idx"), "rb");
  // Articles are indexed but no table tells where they are, so a new area cannot be told from an
  // unmounted disk.
  if (!f) return 0;
  // The last entry of a fid is the one that holds.
  std::vector<int32_t> area_of(DB_FIDS, -1);
  unsigned char buf[DBN_BYTES];
  while (std::fread(buf, 1, DBN_BYTES, f) == DBN_BYTES) {
    dbn_entry e = dbn_decode(buf);
    // An entry not in use withdraws an earlier claim: fid 7 listed in area 2 and later as unused
    // no longer ties area 2.
    if (fid_ok(e.fid)) area_of[e.fid] = e.inuse ? e.area : -1;
  }
  std::fclose(f);
  bool any = false;
  for (int32_t area : area_of) {
    if (area == n) return 0;
    // At least one bucket must be recorded somewhere; a table that names none proves nothing about
    // area n.
    if (area >= 0) any = true;
  }
  return any ? 1 : 0;
}

void db_init() {
  db_read_areas();
  for (int a = 0; a < bs.area_count; a++)
    if (file_exists(bs.areas[a].dir) || db_area_may_create(a)) createdir(bucket_path(a, 0));
  long total = bs.total_mb;
  // Larger spools get larger buckets, as there are only 10000 numbers. A total of 70000 MB gives
  // 50000000 bytes, 50 MB gives 1000000 and 5 MB gives 100000; from 100 to 60000 MB the size stays
  // as it was. A positive BUCKET_SIZE overrides all of these.
  if (total > 60000)
    bs.bucket_size = 50000000;
  else if (total < 10)
    bs.bucket_size = 100000;
  else if (total < 100)
    bs.bucket_size = 1000000;
  long configured = config_num(cfg::BUCKET_SIZE);
  if (configured > 0) bs.bucket_size = configured;
  imsg("db_init: Bucket size %ld total space %ld\n", bs.bucket_size, total);
}

int db_area_count() {
  ensure_areas();
  return bs.area_count;
}

long db_total_mb() {
  ensure_areas();
  return bs.total_mb;
}

const char* db_area_dir(int n) {
  ensure_areas();
  if (n < 0 || n >= bs.area_count) return "CORRUPT_IDX_ENTRY";
  return bs.areas[n].dir;
}

long db_bucket_size() { return bs.bucket_size; }

void db_area_hint_set(int hint) { bs.area_hint = hint; }

void db_areas_recount() {
  ensure_areas();
  for (int a = 0; a < bs.area_count; a++) bs.areas[a].used_k = 0;
  for (int fid = 0; fid < DB_FIDS; fid++) {
    const dbn_entry& e = bs.table[fid];
    // Each bucket is rounded down by itself, so 1999 bytes count as 1. Entries naming an area
    // outside the list are left out.
    if (e.inuse && e.area >= 0 && e.area < bs.area_count) bs.areas[e.area].used_k += e.used / 1000;
  }
}

long db_area_size_k(int a) {
  ensure_areas();
  return a >= 0 && a < bs.area_count ? bs.areas[a].size_k : 0;
}

long db_area_used_k(int a) {
  ensure_areas();
  return a >= 0 && a < bs.area_count ? bs.areas[a].used_k : 0;
}

long db_reserve_hist_k() {
  if (config_bool(cfg::HISTORY_MOVED)) return 0;
  // One and a half times the history and the index, in thousands of bytes: an index of 10000000
  // bytes adds 15000.
  return hist_size_k() * 3 / 2 + static_cast<long>(db_index_length() * 3 / 2000);
}

long db_reserve_xov_k() { return config_bool(cfg::XOVER_MOVED) ? 0 : xover_storage_k(); }

int db_choose_area() {
  ensure_areas();
  if (bs.area_count <= 1) return 0;
  if (config_bool(cfg::SPOOL_FREE)) {
    int best = 0;
    // Starting at -1 lets an area with 0 free still be chosen; on a tie the lower area number
    // stays.
    int64_t best_free = -1;
    for (int a = 0; a < bs.area_count; a++) {
      int64_t f = disk_free(bs.areas[a].dir);
      if (f > best_free) {
        best_free = f;
        best = a;
      }
    }
    imsg("Chose spool area %s with %ldMB's free\n", bs.areas[best].dir, static_cast<long>(best_free / 1000));
    return best;
  }
  db_areas_recount();
  long hist = db_reserve_hist_k();
  long xov = db_reserve_xov_k();
  // The hint is stored as area + 1, so 0 becomes -1 here and fails the range test.
  int h = bs.area_hint - 1;
  if (config_bool(cfg::PILE_SEPARATE) && h >= 0 && h < bs.area_count) {
    // The hinted area is used only if a full bucket fits with room to spare: for 10000000 bytes
    // the room must exceed 10000. Otherwise the areas are compared as usual.
    long room = bs.areas[h].size_k - bs.areas[h].used_k - (h == 0 ? hist + xov : 0);
    if (bs.bucket_size / 1000 < room) return h;
  }
  int best = 0;
  long best_free = 0;
  for (int a = 0; a < bs.area_count; a++) {
    const spool_area& sa = bs.areas[a];
    long free_k = sa.size_k - sa.used_k;
    if (a == 0) {
      free_k -= hist + xov;
      imsg("spool[%d] used=%ld free=%ld hist=%ld xov=%ld\n", a, sa.used_k, free_k, hist, xov);
      // Area 0 sets the mark to beat even when its free space is negative, so some area is
      // returned however full the spool is: -500 in area 0 still wins over -700 in area 1.
      best_free = free_k;
    } else {
      imsg("spool[%d] used=%ld free=%ld \n", a, sa.used_k, free_k);
      if (free_k > best_free) {
        best_free = free_k;
        best = a;
      }
    }
  }
  imsg("Chosen next disk spool[%d] used=%ld \n", best, bs.areas[best].used_k);
  return best;
}

// ---- Names --------------------------------------------------------------------------------------

const char* fid_name(int fid, int line) {
  static char buf[DB_PATH];
  if (!fid_ok(fid)) return "FID_NAME_RANGE";
  const dbn_entry& e = bs.table[fid];
  // The line number is the caller's, passed in by FID_NAME, and serves only this message.
  if (ispile() && e.pile == 0) debugmsg("db: db.c:%d, pile 0 used fid=db_%d.itm\n", line, fid);
  return bucket_name_into(buf, e.area, fid);
}

// Takes the area from the caller, not from the table, so it can name a bucket in an area its entry
// does not record.
const char* bucket_path(int area, int fid) {
  static char buf[DB_PATH];
  return bucket_name_into(buf, area, fid);
}

// The pile is in the name even when it is 0 or no piles are defined: fid 12 in pile 0 gives
// db_12_0.itm.
const char* fid_pile_name(int fid) {
  static char buf[DB_PATH];
  if (!fid_ok(fid)) return "FID_NAME_RANGE";
  char name[64];
  std::snprintf(name, sizeof name, "db_%d_%d.itm", fid, bs.table[fid].pile);
  return place(buf, area_dir_for(bs.table[fid].area, fid), name, fid);
}

const char* del_name(int fid) {
  static char buf[DB_PATH];
  if (!fid_ok(fid)) {
    emsg("del_name with bad fid %d\n", fid);
    fid = 0;
  }
  char name[64];
  std::snprintf(name, sizeof name, "db_%d.del", fid);
  return place(buf, area_dir_for(bs.table[fid].area, fid), name, fid);
}

const char* spool_hash_path(int area, const char* name, int number) {
  static char buf[DB_PATH];
  return place(buf, area_dir_for(area, number), name, number);
}

// ---- Choosing buckets -----------------------------------------------------------------------------

namespace {

// A file of the fid in its area under any pile's name, or null: a bucket
// the table lost (it was written before a crash) keeps its number whatever
// pile is choosing now.
const char* fid_file_present(int fid) {
  static char path[DB_PATH];
  dbn_entry& e = bs.table[fid];
  int chosen = e.pile;
  // The chosen pile is probed even when it lies past the configured ones: with 3 piles and pile 5
  // chosen, 0 to 5 are tried.
  int piles = ispile() ? std::max(pile_count(), chosen + 1) : 1;
  const char* found = nullptr;
  for (int p = 0; p < piles && !found; p++) {
    // bucket_name_into reads the pile from the table, so the entry is changed for each probe and
    // must get its own pile back before returning.
    e.pile = p;
    bucket_name_into(path, e.area, fid);
    // An empty file has length 0 and counts as present.
    if (dbf_identity(path).length >= 0) found = path;
  }
  e.pile = chosen;
  return found;
}

}  // namespace

// Tries first, unless noreuse is set, to refill a bucket of the same pile, then takes the lowest
// free number. Refilling returns at once without touching dbpile.idx; a new number is recorded
// there. Returns -1 for a reader, when the numbers run out or when the table file cannot be
// opened.
int db_next_bucket(int pile, int noreuse) {
  // Read-only processes never choose buckets: they would write dbpile.idx.
  if (is_reader()) return -1;
  db_append_state& ap = db_append();
  int old_fid = fid_ok(ap.fid) ? ap.fid : -1;
  int purge_fid = purge_output_fid();
  for (;;) {
    if (!noreuse && (config_bool(cfg::BUCKET_FILL) || db_piles_used())) {
      for (int fid = 0; fid < DB_FIDS; fid++) {
        dbn_entry& e = bs.table[fid];
        if (e.pile != pile || bucket_busy(fid) || bucket_mark_get(fid, BM_PENDING) ||
            bucket_mark_get(fid, BM_LATER) || fid == purge_fid)
          continue;
        // Recorded bytes mean the bucket is in use, whatever the flag says; the search for a free
        // number below applies the same rule.
        if (e.used > 0) e.inuse = 1;
        // Both limits must hold: with buckets of 1000000 bytes one holding 900000 is refilled,
        // while with 50000000 the 9000000 limit decides.
        if (e.inuse && e.used < DB_REFILL_LIMIT && e.used < bs.bucket_size) {
          imsg("Found un-full bucket, filling it up [%d] %d\n", fid, e.used);
          return fid;
        }
      }
    }
    int fid = 0;
    for (; fid < DB_FIDS; fid++) {
      dbn_entry& e = bs.table[fid];
      if (bucket_mark_get(fid, BM_PENDING) || bucket_busy(fid) || fid == purge_fid) continue;
      if (e.used > 0) e.inuse = 1;
      if (!e.inuse) break;
    }
    if (fid == DB_FIDS) {
      out_of_buckets();
      return -1;
    }
    imsg("next bucket chosen %d pile %d\n", fid, pile);
    db_read_forget(fid);  // a handle on an old bucket of this number must not read the new one
    dbn_entry& e = bs.table[fid];
    // The entry is filled in before the file check because the names probed there are built from
    // its area and pile.
    e.inuse = 1;
    e.area = db_choose_area();
    e.ctime = now();
    e.fid = fid;
    e.pile = pile;
    if (const char* path = fid_file_present(fid)) {
      emsg("Lost bucket found %s, checking buckets\n", path);
      check_buckets();
      // The disk check may have changed the table, so the whole choice starts again, refilling
      // included.
      continue;
    }
    slave_tell_xbucket(fid, e.area, pile);
    // A .del file left from an earlier bucket of this number would count its deletions against the
    // new one.
    std::remove(del_name(fid));
    if (!append_table(old_fid, fid)) return -1;
    return fid;
  }
}

int db_new_bucket() { return db_next_bucket(0, 1); }
int db_next_single_bucket() { return db_next_bucket(0, 0); }

int db_buckets_in_use() {
  int n = 0;
  for (int fid = 0; fid < DB_FIDS; fid++)
    if (bs.table[fid].inuse) n++;
  return n;
}

// ---- The table file ---------------------------------------------------------------------------------

int db_read_fid() {
  table_reset_words();
  char path[DB_PATH];
  db_work_file(path, "dbpile.idx");
  int current = -1;
  FILE* f = std::fopen(path, "rb");
  if (!f) {
    // Without the table the buckets are found on disk; a new spool has none,
    // and then nothing is amiss.
    int missing = errno == ENOENT;
    // errno was saved before this call, as the disk search may overwrite it.
    check_buckets();
    if (missing && db_buckets_in_use() == 0)
      imsg("Couldn't read (%s), searching for existing buckets\n", path);
    else
      filemsg("Couldn't read (%s), searching for existing buckets\n", path);
  } else {
    current = load_entries(f);
    std::fclose(f);
  }
  // Choosing appends to dbpile.idx, so a reader without a current entry goes on without one.
  if (current < 0 && !is_reader()) current = db_next_single_bucket();
  if (current >= 0) set_current(current);
  return 1;
}

int db_write_fid() {
  if (is_reader()) {
    imsg("slave: not writing FID\n");
    return 1;
  }
  size_t n = 0;
  // Writing one entry per bucket in use drops the repeated and unused entries that appending has
  // left in the file.
  for (int fid = 0; fid < DB_FIDS; fid++) {
    if (!bs.table[fid].inuse) continue;
    dbn_encode(bs.table[fid], table_image + n);
    n += DBN_BYTES;
  }
  char path[DB_PATH];
  db_work_file(path, "dbpile.idx");
  for (int attempt = 0; attempt < 10; attempt++) {
    int rc = dbf_write_whole(path, table_image, n, 1);
    if (rc == 1) return 1;
    // A result of -2 is given up at once; other failures are tried ten times in all, with a
    // second's sleep between tries.
    if (rc == -2) {
      filemsg("Cannot write %s\n", path);
      return 0;
    }
    if (attempt < 9) lib_sleep(1);
  }
  filemsg("FATAL Cannot append to {%s} \n", path);
  return 0;
}

int db_reread_fid() {
  if (!is_reader()) return 1;
  char path[DB_PATH];
  db_work_file(path, "dbpile.idx");
  FILE* f = std::fopen(path, "rb");
  // The remembered identity stays unchanged, so the next call tries again, and the table in memory
  // is kept meanwhile.
  if (!f) {
    filemsg("Couldn't read (%s), will try later\n", path);
    return 1;
  }
  // A rewrite is renamed over the old file: compare its identity too.
  dbf_file_id id = dbf_identity_of(f);
  // An append changes the length and a rename changes the inode; either one causes a new reading.
  if (id.length == bs.reread_seen.length && id.inode == bs.reread_seen.inode &&
      id.device == bs.reread_seen.device) {
    std::fclose(f);
    return 1;
  }
  // Taken before the entries are read: if the writer appends meanwhile, the length differs at the
  // next call and the file is read again.
  bs.reread_seen = id;
  imsg("Reading new FID data from master\n");
  // Buckets that have left the file must lose their in-use flag, which reading the entries alone
  // would not do.
  table_reset_words();
  int current = load_entries(f);
  std::fclose(f);
  if (current >= 0) set_current(current);
  db_read_check();  // buckets removed or renumbered meanwhile are let go
  return 1;
}

void db_bucket_from_master(int fid, int area, int pile) {
  imsg("Master just told us bucket %d is on disk %d\n", fid, area);
  if (!fid_ok(fid)) return;
  db_read_forget(fid);  // the number names a new bucket
  dbn_entry& e = bs.table[fid];
  e.inuse = 1;
  e.area = area;
  e.fid = fid;
  e.pile = pile;
}

// ---- Deferred removal ---------------------------------------------------------------------------------

void db_later_add(int fid) {
  char path[DB_PATH];
  db_work_file(path, "db_later.dat");
  FILE* f = std::fopen(path, "a");
  if (!f) {
    filemsg("Cannot write %s\n", path);
  } else {
    std::fprintf(f, "%d\n", fid);
    std::fclose(f);
  }
  // Set even when the line could not be written, so that the refill search leaves the bucket alone
  // in this process.
  bucket_mark_set(fid, BM_LATER, 1);
}

// The list is taken off the disk, or cut to the lines past the limit, before any bucket is
// removed. Each bucket that has to wait longer is therefore appended again with db_later_add. Of
// 7010 lines, 7000 are handled and 10 written back.
void db_later_retry() {
  if (is_reader()) return;
  char path[DB_PATH];
  db_work_file(path, "db_later.dat");
  FILE* f = std::fopen(path, "r");
  if (!f) return;
  std::vector<int> fids;
  std::string rest;  // lines past the limit, kept for the next retry
  char line[256];
  int lines = 0;
  while (std::fgets(line, sizeof line, f)) {
    if (lines++ < LATER_LINES) {
      if (line[0] >= '0' && line[0] <= '9') fids.push_back(std::atoi(line));
    } else {
      rest += line;
      // A last line without its end gets one, or the next fid appended would run into it.
      if (rest.back() != '\n') rest += '\n';
    }
  }
  std::fclose(f);
  if (rest.empty())
    std::remove(path);
  else if (dbf_write_whole(path, rest.data(), rest.size(), 0) != 1)
    filemsg("Cannot write %s\n", path);
  // Nothing may still name a removed bucket: the index records that moved
  // away from these buckets reach the disk first.
  if (!fids.empty() && !db_index_sync()) {
    filemsg("Cannot sync the index, buckets kept for later\n");
    for (int fid : fids)
      if (fid_ok(fid)) db_later_add(fid);
    return;
  }
  for (int fid : fids) {
    if (!fid_ok(fid)) continue;
    char bucket[DB_PATH];
    // Copied because fid_name's static buffer may be overwritten by the calls made before the name
    // is last used.
    std::snprintf(bucket, sizeof bucket, "%s", FID_NAME(fid));
    imsg("Remove Later (%s) \n", bucket);
    bucket_mark_set(fid, BM_PENDING, 0);
    bucket_mark_set(fid, BM_LATER, 0);
    dbn_entry& e = bs.table[fid];
    e.inuse = 0;
    db_read_forget(fid);
    // A file that is already gone counts as removed.
    if (std::remove(bucket) != 0 && errno != ENOENT) {
      filemsg("Remove later {%s} failed\n", bucket);
      db_later_add(fid);
      // The number must not be given to a new bucket while the old file is still there.
      e.inuse = 1;
      bucket_mark_set(fid, BM_LATER, 1);
      continue;  // the file and its bytes are still there
    }
    // The byte count has to go with the file: db_next_bucket marks an entry with used above 0 as
    // in use again, and the number would never come free.
    e.used = 0;
    e.freed = 0;
  }
}

long db_free_mb() {
  time_t t = now();
  // The sum is worked out at most once per clock second; calls within the same second get the
  // stored value.
  if (t == bs.free_mb_at) return bs.free_mb;
  bs.free_mb_at = t;
  long reserve = 0;
  if (!config_bool(cfg::HISTORY_MOVED)) reserve = hist_size_k() * 2 + static_cast<long>(db_index_length() * 2 / 1000);
  if (!config_bool(cfg::XOVER_MOVED)) reserve += xover_storage_k();
  // The reserve is in thousands of bytes. With 5000 MB in all, a history of 300000, an index of
  // 50000000 bytes and an overview of 300000, it is 600000 + 100000 + 300000, which leaves 4000
  // MB. The result can be negative.
  bs.free_mb = db_total_mb() - reserve / 1000;
  return bs.free_mb;
}

// ---- The rebuild's bucket order -----------------------------------------------------------------------

int rebuild_next_bucket(int previous) {
  // Without renumbering, buckets come in fid order after `previous`. With it they come oldest
  // first, and `previous` matters only when negative, which starts a new round.
  bool renumbering = rebuild_renumber_on() || rebuild_regid_on();
  if (previous < 0) {
    for (int fid = 0; fid < DB_FIDS; fid++) {
      bs.rebuild_copy[fid] = bs.table[fid].inuse != 0;
      bucket_mark_set(fid, BM_REBUILD, bs.rebuild_copy[fid]);
    }
    // The marks are already set, and db_next_bucket passes over marked buckets. A bucket newly
    // taken into use from here on is not in rebuild_copy, so the rebuild does not visit its own
    // output.
    if (renumbering) db_choose_bucket();
  }
  if (!renumbering) {
    for (int fid = std::max(previous + 1, 0); fid < DB_FIDS; fid++)
      if (bs.table[fid].inuse) return fid;
    return -1;
  }
  int best = -1;
  time_t limit = now() + 100000;
  for (int fid = 0; fid < DB_FIDS; fid++) {
    // Buckets dated 100000 seconds or more ahead of the clock are not returned in this mode.
    if (!bs.rebuild_copy[fid] || bs.table[fid].ctime >= limit) continue;
    // Of buckets with equal times the lowest fid comes first.
    if (best < 0 || bs.table[fid].ctime < bs.table[best].ctime) best = fid;
  }
  if (best >= 0) {
    imsg("Next oldest bucket that was being used %d\n", best);
    bs.rebuild_copy[best] = false;
  }
  // The bucket being returned loses its mark here, while those still to be visited stay busy and
  // cannot be refilled.
  for (int fid = 0; fid < DB_FIDS; fid++) bucket_mark_set(fid, BM_REBUILD, bs.rebuild_copy[fid]);
  return best;
}

void rebuild_marks_clear() {
  for (int fid = 0; fid < DB_FIDS; fid++) bucket_mark_set(fid, BM_REBUILD, 0);
}

void rebuild_set_scan_only(int flag) { bs.scan_only = flag; }
void rebuild_set_rules(int flag) { bs.rules = flag; }
int rebuild_scan_only() { return bs.scan_only; }
int rebuild_rules() { return bs.rules; }
int rebuild_regid_active() { return rebuild_regid_on(); }
