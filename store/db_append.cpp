/*
 * Keeps the append buckets open and decides when to leave one for the next. For each article
 * db_open_n_g picks the pile and copies its handle, fid and offset into append_state; db_add
 * writes there and hands the new offset back through pile_offset_set. Without piles the same state
 * is filled from the single current bucket. Until out_init has run with piles in use, the
 * pile-wide flush and close functions return 1 and do nothing.
 */
#include "store/db_append.h"

#include <cstdio>

#include "lib/config.h"
#include "lib/hooks.h"
#include "lib/lib_proc.h"
#include "lib/log.h"
#include "store/bsort.h"
#include "store/db_bucket.h"
#include "store/db_index.h"
#include "store/db_pile.h"
#include "store/dbf.h"
#include "store/gage.h"

namespace {

db_append_state append_state;
db_pile_bucket piles[DB_PILES];

bool pile_ok(int p) { return p >= 0 && p < DB_PILES; }

// Pile operations act only once piles are in use and out_init has run.
bool piles_active() { return append_state.out_opened && db_piles_used(); }

int append_piles() {
  int n = sort_piles();
  return n < 0 ? 0 : (n > DB_PILES ? DB_PILES : n);
}

// Opens the single current bucket for appending; its length is the append
// offset. The handle, -1 when it cannot be opened.
int current_open() {
  db_append_state& ap = append_state;
  ap.handle = bucket_open_append(ap.current_path, __LINE__);
  if (ap.handle >= 0) ap.offset = dbf_len(ap.handle);
  return ap.handle;
}

}  // namespace

db_append_state& db_append() { return append_state; }

db_pile_bucket* db_pile_bucket_of(int pile) { return pile_ok(pile) ? &piles[pile] : nullptr; }

int bucket_open_append(const char* path, int line) {
  return dbf_open(path, is_reader() ? "r" : "a+", 10, 8000, line);
}

void out_init() {
  dbtrim_read();
  if (append_state.out_opened || !db_piles_used()) return;
  append_state.out_opened = 1;
  imsg("Out init called %d piles\n", sort_piles());
  for (db_pile_bucket& pb : piles) {
    pb.handle = -1;
    pb.fid = -1;
  }
  if (is_reader() || expire_mode()) return;
  for (int p = 0; p < append_piles(); p++) pile_bucket_open(p);
}

// Reopens the bucket the pile still names, or chooses one when its fid is -1. So
// pile_buckets_close, which keeps the fid, leads back to the same bucket, while pile_bucket_close
// forces a new choice. A reader gets 1 with nothing opened.
int pile_bucket_open(int p) {
  if (is_reader()) return 1;
  if (!pile_ok(p)) return 0;
  db_pile_bucket& pb = piles[p];
  if (pb.handle >= 0) return 1;
  if (pb.fid < 0) {
    // Spreads the piles over the areas, counted from 1: with 3 areas, piles 0, 1, 2, 3 get hints
    // 1, 2, 3, 1. The hint is cleared straight after the choice.
    db_area_hint_set(p % db_area_count() + 1);
    int fid = db_next_bucket(p, 0);
    db_area_hint_set(0);
    imsg("Opening bucket %d for pile %d\n", fid, p);
    if (fid < 0) return 0;
    pb.fid = fid;
  }
  char path[DB_PATH];
  std::snprintf(path, sizeof path, "%s", FID_NAME(pb.fid));
  imsg("reopen append (%d) %s\n", p, path);
  pb.handle = bucket_open_append(path, __LINE__);
  if (pb.handle < 0) {
    filemsg("Unable to append to %s\n", path);
    return 0;
  }
  pb.offset = dbf_len(pb.handle);
  if (pb.offset == 0) db_range_set(pb.fid, 1000000000, 0);
  bucket_mark_set(pb.fid, BM_BUSY, 1);
  return 1;
}

void pile_bucket_close(int p) {
  if (!pile_ok(p)) return;
  db_pile_bucket& pb = piles[p];
  bucket_mark_set(pb.fid, BM_BUSY, 0);
  if (pb.handle >= 0) dbf_close(pb.handle, __LINE__);
  // Compared before pb.handle is cleared, so the shared state does not keep a handle that has just
  // been closed.
  if (append_state.handle == pb.handle) append_state.handle = -1;
  pb.handle = -1;
  pb.fid = -1;
}

int db_open_n_g(int group) {
  out_init();
  db_append_state& ap = append_state;
  if (!db_piles_used()) {
    if (ap.piles_were_used) {
      emsg("FATAL, the pile settings of expire.conf changed on a live system, restart torva\n");
      torva_exit("FATAL, PILES EXPIRE.CONF CHANGED", __FILE_NAME__, __LINE__);
      return 0;
    }
    return db_open_current();
  }
  ap.piles_were_used = 1;
  ap.handle = -1;
  ap.fid = -1;
  if (is_reader()) return 0;
  int p = gage_current();
  if (p == 0 || !pile_ok(p)) {
    emsg("gage_getnext zero %d = %d\n", group, p);
    p = 0;
  }
  // A pass that finds the bucket full closes it, so that the next pass chooses another; after 100
  // full ones the call gives up with 0.
  for (int changes = 0; changes < 100; changes++) {
    db_pile_bucket& pb = piles[p];
    if (pb.handle < 0 && !pile_bucket_open(p)) return 0;
    ap.handle = pb.handle;
    ap.fid = pb.fid;
    ap.offset = pb.offset;
    ap.pile = p;
    if (dbn_entry* e = dbn(pb.fid)) e->used = static_cast<int32_t>(pb.offset);
    if (config_bool(cfg::INDEX_DEBUG)) {
      char line[200];
      std::snprintf(line, sizeof line, "open [%d] fdbn=%d fid=%d pnt=%lld\n", p, pb.handle, pb.fid,
                    static_cast<long long>(pb.offset));
      index_log(line);
    }
    // Fullness is judged before the write, so a bucket may end past its size: with a size of
    // 1000000, offset 999999 is still accepted and a 1029-byte record takes it to 1001028.
    if (pb.offset <= db_bucket_size()) return 1;
    // Sorting is queued before the close, since closing resets pb.fid to -1.
    if (config_bool(cfg::BUCKETS_SORT)) {
      bsort_queue(pb.fid);
    } else {
      bsort_pile_policy(pb.fid);
    }
    pile_bucket_close(p);
    ap.handle = -1;
    imsg("Choosing next bucket for pile %d\n", p);
  }
  return 0;
}

int db_open_current() {
  db_append_state& ap = append_state;
  if (is_reader()) return 0;
  if (ap.handle < 0) {
    if (!ap.current_path[0]) {
      imsg("Db_current should be set by db_init from last entry in dbfid.idx\n");
      if (ap.fid < 0) ap.fid = 0;
      std::snprintf(ap.current_path, sizeof ap.current_path, "%s", FID_NAME(ap.fid));
    }
    int h = current_open();
    imsg("fid_name dbn_name {%s} %d\n", ap.current_path, h);
    if (h < 0) {
      filemsg("%s\n", ap.current_path);
      return 0;
    }
  }
  if (ap.handle < 0) {
    filemsg("Could not append to {%s} \n", ap.current_path);
    return 0;
  }
  if (ap.offset <= db_bucket_size()) return 1;
  return db_choose_bucket();
}

int db_choose_bucket() {
  if (db_piles_used()) return pile_buckets_next();
  db_append_state& ap = append_state;
  if (ap.handle >= 0) dbf_close(ap.handle, __LINE__);
  ap.handle = -1;
  int fid = db_next_single_bucket();
  if (fid < 0) return 0;
  ap.fid = fid;
  ap.offset = 0;
  std::snprintf(ap.current_path, sizeof ap.current_path, "%s", FID_NAME(fid));
  // Removal must precede the open, so that the bucket starts empty. Otherwise current_open takes
  // the file's length as the offset and appending continues behind what is there.
  if (config_bool(cfg::BUCKET_NOFILL)) std::remove(ap.current_path);
  int h = current_open();
  imsg("fdbn_name aaa %s %d\n", ap.current_path, h);
  if (h < 0) {
    filemsg("Could not append to {%s} \n", ap.current_path);
    return 0;
  }
  return 1;
}

// Needed after each write: db_open_n_g reloads the offset from the pile, so without this the next
// article would be indexed at the previous record's offset. Without piles, pile stays -1 and
// nothing happens.
void pile_offset_set(int64_t offset) {
  if (pile_ok(append_state.pile)) piles[append_state.pile].offset = offset;
}

int pile_buckets_flush() {
  if (!piles_active()) return 1;
  for (db_pile_bucket& pb : piles)
    if (pb.handle >= 0) dbf_flush(pb.handle);
  return 1;
}

int pile_bucket_flush_fid(int fid) {
  if (!piles_active()) return 1;
  for (db_pile_bucket& pb : piles)
    if (pb.fid == fid && pb.handle >= 0) dbf_flush(pb.handle);
  return 1;
}

int pile_bucket_close_fid(int fid) {
  if (!piles_active()) return 1;
  // Idle piles carry fid -1; the fid >= 0 test keeps a call with -1 from matching them.
  for (int p = 0; p < DB_PILES; p++)
    if (piles[p].fid == fid && fid >= 0) pile_bucket_close(p);
  return 1;
}

int pile_buckets_close() {
  if (!piles_active()) return 1;
  for (db_pile_bucket& pb : piles) {
    if (pb.handle < 0) continue;
    if (append_state.handle == pb.handle) append_state.handle = -1;
    dbf_close(pb.handle, __LINE__);
    pb.handle = -1;
  }
  return 1;
}

int pile_buckets_reset() {
  if (!piles_active()) return 1;
  for (int p = 0; p < DB_PILES; p++) pile_bucket_close(p);
  return 1;
}

int pile_buckets_next() {
  if (!piles_active()) return 1;
  for (int p = 0; p < append_piles(); p++) {
    pile_bucket_close(p);
    db_area_hint_set(p % db_area_count() + 1);
    // Only names the new bucket; pile_bucket_open opens, measures and marks it busy when an
    // article needs it.
    piles[p].fid = db_next_bucket(p, 1);
    db_area_hint_set(0);
  }
  return 1;
}
