#include "store/db_purge.h"
#include "store/db_rebuild_mark.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lib/config.h"
#include "lib/crash_point.h"
#include "lib/hooks.h"
#include "lib/lib_file.h"
#include "lib/log.h"
#include "lib/str.h"
#include "store/db_append.h"
#include "store/db_bucket.h"
#include "store/db_cancel.h"
#include "store/db_del.h"
#include "store/db_get.h"
#include "store/db_index.h"
#include "store/db_patch.h"
#include "store/db_pile.h"
#include "store/db_scan.h"
#include "store/dbf.h"
#include "store/dbi.h"
#include "store/diskuse.h"
#include "store/expire_pace.h"
#include "store/gage.h"
#include "store/group_access.h"

namespace {

constexpr size_t OUT_BUFFER = 1 << 20;   // records written to the output at once
constexpr int SQUEEZED_PAUSE = 90;       // above these the copy stops for a patch
constexpr int PATCHES_PAUSE = 13000;
constexpr int SCAN_BUCKETS = 200;        // buckets one keep-scan collects for
constexpr long SCAN_BUDGET = 100000000;  // bytes of kept data it collects for
constexpr int SCAN_CHUNK = 5000;         // index records read at once

// A record in the output buffer: where its bytes end in the file and its
// first pending patch.
struct buffered_record {
  int64_t end;
  size_t first_patch;
  long length;
};
struct pending_patch {
  int group;
  int number;
  int32_t offset;
};

struct output_state {
  int fid = -1;      // the output bucket (remembered while closed)
  int h = -1;        // its handle, -1 closed
  int64_t offset = 0;   // its size with the buffered records
  int64_t written = 0;  // bytes handed to the system
  bool unsynced = false;
  std::vector<char> buf;
  std::vector<buffered_record> records;
  std::vector<pending_patch> patches;
};
output_state out;

struct purge_state {
  bool skip[DB_FIDS] = {};
  bool done[DB_FIDS] = {};
  int fid = -1;          // bucket being copied
  int64_t read_at = 0;   // where its copy goes on
  bool in_progress = false;
  bool patch_pending = false;
  bool final_patch = false;
  bool orphans_scanned = false;  // this pass looked for buckets nothing names
  bool write_failed = false;  // the current bucket's copy lost a write
  int moved = 0;              // articles copied in this slice
  // Seek purge: the live records of the buckets of the last keep-scan.
  std::vector<std::vector<mrec>> keep;
  std::vector<bool> scan_set;
};
purge_state pg;

// The group's name; "" for an article kept only for its cross-posts.
const char* gname(int group) { return group >= 0 ? group_name(group, __FILE_NAME__, __LINE__) : ""; }

bool fid_ok(int fid) { return fid >= 0 && fid < DB_FIDS; }

// 1 when the record's Xref names a group that exists.
bool xref_names_a_group(const string_object* text) {
  bool found = false;
  record_xref_each(str_data(text), str_len(text), [&](const char* name, int length, int) {
    if (found) return;
    char group[101];
    std::snprintf(group, sizeof group, "%.*s", std::min(length, 100), name);
    found = group_find(group) >= 0;
  });
  return found;
}

// ---- The output ------------------------------------------------------------------------------------

void out_buffer_reset() {
  out.buf.clear();
  out.records.clear();
  out.patches.clear();
}

// Adds the patches of the records [0, k) of the buffer and counts their
// bytes.
void out_commit(size_t k) {
  size_t patch_end = k < out.records.size() ? out.records[k].first_patch : out.patches.size();
  for (size_t i = 0; i < patch_end; i++) {
    const pending_patch& p = out.patches[i];
    patch_add(p.group, p.number, out.fid, p.offset);
  }
  for (size_t i = 0; i < k; i++) {
    long length = out.records[i].length;
    dbn_entry* e = dbn(out.fid);
    if (!e) {
      emsg("fatal fdbp_fid unpurge %d\n", out.fid);
      continue;
    }
    diskuse_add(length);
    e->used += static_cast<int32_t>(length);
  }
}

// Hands the buffered records to the system: true when all were written. On
// a failure the records written whole keep their patches, the file is cut
// back to the end of the last of them, and the rest is dropped.
bool out_flush() {
  if (out.buf.empty()) return true;
  long n = static_cast<long>(out.buf.size());
  long got = out.h >= 0 ? DBF_WRITE(out.h, out.buf.data(), n) : 0;
  if (got == n) {
    out_commit(out.records.size());
    out.written += n;
    out.unsynced = true;
    out_buffer_reset();
    return true;
  }
  filemsg("Fatal error during purge.  You must leave enough space for torva to rewrite it's files, decrease diskspace setting\n");
  int64_t reached = out.written + (got > 0 ? got : 0);
  size_t whole = 0;
  while (whole < out.records.size() && out.records[whole].end <= reached) whole++;
  out_commit(whole);
  int64_t keep = whole ? out.records[whole - 1].end : out.written;
  if (out.h >= 0 && !dbf_truncate(out.h, keep)) filemsg("purge: could not cut %s back\n", FID_NAME(out.fid));
  out.written = keep;
  out.offset = keep;
  out.unsynced = true;
  out_buffer_reset();
  return false;
}

// Closes the output handle after writing and syncing it.
bool out_close_handle() {
  if (out.h < 0) return true;
  bool ok = out_flush();
  if (!dbf_sync(out.h)) {
    filemsg("purge: could not sync %s\n", FID_NAME(out.fid));
    ok = false;
  }
  if (!dbf_close(out.h, __LINE__)) ok = false;
  out.h = -1;
  out.unsynced = false;
  return ok;
}

// The end of a failed write: the pass fails and the purge ends with a last
// index patch, so that what was copied whole is used.
void write_failure() {
  pg.write_failed = true;
  expire_fail("Writing new bucket file");
  out_close_handle();
  pg.final_patch = true;
}

// ---- Ends of a bucket's copy -------------------------------------------------------------------------

// The bucket was copied whole: it waits for the index patch to be removed.
void bucket_squeezed(int fid) {
  dbn_entry* e = dbn(fid);
  diskuse_add(-static_cast<long>(e->used));
  patch_squeezed_add(fid, 1);
  pg.in_progress = false;
  pg.fid = -1;
  // Stays in use, and cannot look empty, until it is removed.
  e->freed = 0;
  e->used = 1;
}

// The copy ended without the whole bucket: it stays in use as it is.
void bucket_kept(int fid, const char* why) {
  emsg("purge: bucket %d kept, %s\n", fid, why);
  pg.in_progress = false;
  pg.fid = -1;
}

// Copies one record, or drops it: false when the copy failed.
bool copy_or_drop(int fid, int gid, int number, string_object* text, bool seek) {
  int group = group_from_gid(gid);
  if (group < 0 && !xref_names_a_group(text)) {
    imsg("Removing item from deleted group %d:%d\n", gid, number);
    return true;
  }
  if (seek) {
    if (debug_on()) debugmsg("dbk: seek: Unpurge [%d] %s:%d \n", fid, gname(group), number);
    imsg("dbk: Unpurge [%d] %s:%d \n", fid, gname(group), number);
  } else {
    if (debug_on()) debugmsg("dbk: Unpurge [%d] %s:%d \n", fid, gname(group), number);
    if (del_names(gid, number, str_data(text), str_len(text))) {
      if (debug_on()) debugmsg("db: Removing %d:%d\n", gid, number);
      return true;
    }
    if (debug_on()) debugmsg("dbk: Unpurge %d %s:%d\n", fid, gname(group), number);
  }
  if (!purge_copy_item(gid, number, text)) return false;
  pg.moved++;
  return true;
}

// Both purges end alike when the output cannot take a record: the source
// bucket stays in use and the pass fails.
void copy_failed(int h, int fid) {
  dbf_close(h, __LINE__);
  expire_timer_add("ItemsMoved", pg.moved);
  bucket_kept(fid, "the purge output could not be written");
  write_failure();
}

// Reads up to n index records from record rec; the records read.
long index_records(int64_t rec, unsigned char* buf, long n) {
  int h = db_index_handle();
  if (h < 0 || !dbi_seek(h, rec * FREC_SIZE, 0)) return 0;
  long got = dbi_read(h, buf, n * FREC_SIZE);
  return got > 0 ? got / FREC_SIZE : 0;
}

// The keep-scan of the seek purge: the live records of the requested bucket
// and of the buckets most worth purging next.
void keep_scan(int fid) {
  std::vector<std::pair<int, int>> freed;  // (fid, freed bytes)
  int append_fid = db_append().fid;
  for (int f = 0; f < DB_FIDS; f++) {
    const dbn_entry* e = dbn(f);
    bool candidate = f != out.fid && f != append_fid && e->inuse && e->freed != e->used && !pg.skip[f] && !pg.done[f];
    freed.emplace_back(f, candidate ? e->freed : 0);
  }
  std::sort(freed.begin(), freed.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  pg.scan_set.assign(DB_FIDS, false);
  pg.keep.assign(DB_FIDS, {});
  pg.scan_set[static_cast<size_t>(fid)] = true;
  long budget = SCAN_BUDGET;
  int taken = 0;
  for (const auto& [f, bytes] : freed) {
    if (taken >= SCAN_BUCKETS || budget <= 0 || bytes <= 0) break;
    const dbn_entry* e = dbn(f);
    if (taken < 5) imsg("Found next empty bucket is [%d] %d %d\n", f, bytes, e->freed);
    pg.scan_set[static_cast<size_t>(f)] = true;
    budget -= e->used - e->freed;
    taken++;
  }
  expire_timer_start("EmptyScan");
  if (db_openi()) {
    static unsigned char buf[SCAN_CHUNK * FREC_SIZE];
    int64_t rec = 0;
    for (;;) {
      long n = index_records(rec, buf, SCAN_CHUNK);
      for (long i = 0; i < n; i++) {
        frec f;
        std::memcpy(f.bytes, buf + i * FREC_SIZE, FREC_SIZE);
        mrec m;
        if (!frectomrec(&f, static_cast<int32_t>((rec + i) * FREC_SIZE), &m) || m.length == 0) continue;
        if (m.fid < 0 || m.fid >= DB_FIDS || !pg.scan_set[static_cast<size_t>(m.fid)]) continue;
        if (debug_on()) debugmsg("dbk: Not killed %s:%d %d\n", gname(group_from_gid(m.gid)), m.number, 0);
        pg.keep[static_cast<size_t>(m.fid)].push_back(m);
      }
      rec += n;
      if (n < SCAN_CHUNK) break;
    }
    dbi_seek(db_index_handle(), 0, 2);
  }
  expire_timer_stop("EmptyScan");
}

}  // namespace

// ---- The output -------------------------------------------------------------------------------------

int purge_output_fid() { return out.fid; }
int purge_current_fid() { return pg.in_progress ? pg.fid : -1; }

int purge_output_close() { return out_close_handle() ? 1 : 0; }

int purge_output_sync() {
  if (out.h < 0) return 1;
  bool ok = out_flush();
  if (out.unsynced) {
    if (!dbf_sync(out.h)) return 0;
    out.unsynced = false;
  }
  return ok ? 1 : 0;
}

void purge_output_open() {
  if (out.h >= 0 && out.offset <= db_bucket_size()) return;
  imsg("Purge switch to next file, was %d \n", out.fid);
  out_close_handle();
  const dbn_entry* e = dbn(out.fid);
  bool reuse = e && e->inuse && e->used < db_bucket_size() && !bucket_mark_get(out.fid, BM_PENDING) &&
               !patch_squeezed_has(out.fid);
  if (!reuse) {
    int fid = db_new_bucket();
    if (fid < 0) {
      out.fid = -1;
      return;
    }
    out.fid = fid;
    out.offset = 0;
    std::remove(del_name(fid));
    std::remove(FID_NAME(fid));
  }
  char path[DB_PATH];
  std::snprintf(path, sizeof path, "%s", FID_NAME(out.fid));
  out.h = dbf_open(path, "a", 0, 0, __LINE__);
  debugmsg("db: fid_open append %s %d\n", path, out.h);
  if (out.h < 0) {
    filemsg("Could not append to {%s} \n", path);
    return;
  }
  // Every write is one system call: a failed one is known at once, and
  // exactly how far it came.
  dbf_unbuffered(out.h);
  DBF_SEEK(out.h, 0, 2);
  out.offset = out.written = dbf_len(out.h);
  out.unsynced = false;
  dbn(out.fid)->used = static_cast<int32_t>(out.offset);
}

int purge_copy_item(int gid, int number, string_object* text) {
  purge_output_open();
  if (out.h < 0) {
    filemsg("Purge couldn't write new file, probably no disk space left\n");
    return 0;
  }
  long length = str_len(text);
  auto at = static_cast<int32_t>(out.offset);
  size_t first = out.patches.size();
  int stored = group_from_gid(gid);
  record_xref_each(str_data(text), length, [&](const char* name, int name_length, int n) {
    char group[101];
    std::snprintf(group, sizeof group, "%.*s", std::min(name_length, 100), name);
    int g = group_find(group);
    if (g < 0 || n < 0 || (g == stored && n == number)) return;
    out.patches.push_back(pending_patch{g, n, at});
  });
  if (stored >= 0) out.patches.push_back(pending_patch{stored, number, at});
  out.buf.insert(out.buf.end(), str_data(text), str_data(text) + length);
  out.offset += length;
  out.records.push_back(buffered_record{out.offset, first, length});
  crash_point("purge_copy");
  if (out.buf.size() >= OUT_BUFFER && !out_flush()) return 0;
  return 1;
}

// ---- The plain purge ------------------------------------------------------------------------------------

void db_purge_bucket(int fid) {
  time_t start = db_expire_clock();
  long start_ms = expire_clock_ms();
  if (pg.patch_pending) {
    if (dopatch()) pg.patch_pending = false;
    return;
  }
  // A half-built index lacks records of articles still to be indexed.
  if (rebuild_mark_present()) return;
  int append_fid = db_append().fid;
  if (fid >= 0) {
    del_load(fid);
    if (bucket_busy(fid) || fid == append_fid || fid == out.fid) return;
    pg.fid = fid;
    pg.read_at = 0;
    pg.write_failed = false;
    db_scan_reset();
  }
  if (!fid_ok(pg.fid)) {
    pg.in_progress = false;
    return;
  }
  // An index patch between two slices may have loaded another list.
  if (del_loaded() != pg.fid) del_load(pg.fid);
  if (out.h >= 0 && db_append().handle == out.h) {
    emsg("Using same handle %d %d \n", out.fid, append_fid);
    pg.in_progress = false;
    return;
  }
  if (out.fid == append_fid) {
    emsg("Using same fid %d %d \n", out.fid, append_fid);
    pg.in_progress = false;
    return;
  }
  char path[DB_PATH];
  std::snprintf(path, sizeof path, "%s", FID_NAME(pg.fid));
  int h = dbf_open(path, "r", 0, 0, __LINE__);
  if (h < 0) {
    filemsg("Couldn't open (%s) for read\n", path);
    bucket_kept(pg.fid, "it cannot be read");
    return;
  }
  if (pg.read_at > 0) DBF_SEEK(h, pg.read_at, 0);
  pg.in_progress = true;
  pg.moved = 0;
  int copy_fid = pg.fid;
  for (;;) {
    int gid = -1, number = 0;
    string_object* text = db_scanitem(copy_fid, h, &gid, &number);
    if (!text) break;
    if (gid < 0) {
      imsg("Scan Item GID -ve? [fid=%d] num=%d\n", copy_fid, number);
      continue;
    }
    if (!copy_or_drop(copy_fid, gid, number, text, false)) {
      copy_failed(h, copy_fid);
      return;
    }
    bool quantum = db_expire_clock() - start >= expire_quanta_get() || expire_step_yield(start_ms);
    bool patch_now = !quantum && (patch_squeezed_count() > SQUEEZED_PAUSE || patch_count() + static_cast<int>(out.patches.size()) > PATCHES_PAUSE);
    if (!quantum && !patch_now) continue;
    if (patch_now)
      imsg("Starting idx_patch as %d>90 or %d>13000\n", patch_squeezed_count(),
           patch_count() + static_cast<int>(out.patches.size()));
    pg.read_at = dbf_tell(h);
    dbf_close(h, __LINE__);
    expire_timer_add("ItemsMoved", pg.moved);
    if (!out_flush()) {
      bucket_kept(copy_fid, "the purge output could not be written");
      write_failure();
      return;
    }
    if (patch_now) pg.patch_pending = true;
    return;
  }
  bool failed = db_scan_failed();
  dbf_close(h, __LINE__);
  expire_timer_add("ItemsMoved", pg.moved);
  if (!out_flush()) {
    bucket_kept(copy_fid, "the purge output could not be written");
    write_failure();
    return;
  }
  if (failed) {
    bucket_kept(copy_fid, "it cannot be read to its end");
    return;
  }
  imsg("Purge-done Seconds %d, items %d\n", static_cast<int>(db_expire_clock() - start), pg.moved);
  crash_point("purge_squeezed");
  bucket_squeezed(copy_fid);
}

// ---- The seek purge --------------------------------------------------------------------------------------

void purge_scan(int fid) {
  if (!fid_ok(fid)) return;
  time_t start = db_expire_clock();
  if (pg.scan_set.empty() || !pg.scan_set[static_cast<size_t>(fid)]) keep_scan(fid);
  std::vector<mrec> list = std::move(pg.keep[static_cast<size_t>(fid)]);
  pg.keep[static_cast<size_t>(fid)].clear();
  pg.scan_set[static_cast<size_t>(fid)] = false;
  imsg("purge_scan bucket %d\n", fid);
  std::sort(list.begin(), list.end(), [](const mrec& a, const mrec& b) { return a.offset < b.offset; });
  char path[DB_PATH];
  std::snprintf(path, sizeof path, "%s", FID_NAME(fid));
  int h = dbf_open(path, "r", 0, 0, __LINE__);
  if (h < 0) {
    filemsg("Couldn't open (%s) for read\n", path);
    bucket_kept(fid, "it cannot be read");
    return;
  }
  pg.fid = fid;
  pg.in_progress = true;
  pg.moved = 0;
  pg.write_failed = false;
  db_scan_reset();
  int32_t previous = -1;
  bool complete = true;
  for (const mrec& m : list) {
    if (m.offset == previous) continue;
    previous = m.offset;
    int gid = -1, number = 0;
    string_object* text = DBF_SEEK(h, m.offset, 0) ? db_scanitem(fid, h, &gid, &number) : nullptr;
    if (!text) {
      complete = false;
      break;
    }
    if (gid < 0) {
      imsg("Scan Item GID -ve? [fid=%d] num=%d\n", fid, number);
      continue;
    }
    if (!copy_or_drop(fid, gid, number, text, true)) {
      copy_failed(h, fid);
      return;
    }
  }
  expire_timer_add("ItemsMoved", pg.moved);
  imsg("PurgeScan-done Seconds %d, items %d\n", static_cast<int>(db_expire_clock() - start), pg.moved);
  dbf_close(h, __LINE__);
  if (!out_flush()) {
    bucket_kept(fid, "the purge output could not be written");
    write_failure();
    return;
  }
  if (!complete) {
    bucket_kept(fid, "a kept article cannot be read");
    return;
  }
  crash_point("purge_squeezed");
  bucket_squeezed(fid);
}

void purge_keep_free() {
  pg.keep.clear();
  pg.scan_set.clear();
}

void purge_done_marks_clear() {
  for (bool& d : pg.done) d = false;
  pg.orphans_scanned = false;
}

void purge_skip_marks_clear() {
  for (bool& s : pg.skip) s = false;
}

// ---- One step ----------------------------------------------------------------------------------------------

int db_purge_step() {
  if (pg.final_patch) {
    if (!dopatch()) return 0;
    pg.final_patch = false;
    return -1;
  }
  purge_output_open();
  if (out.h < 0) {
    imsg("Purge couldn't write new file, probably no disk space left\n");
    expire_fail("Writing new bucket file");
    // What was copied before is still patched in.
    if (patch_count() > 0 || patch_squeezed_count() > 0) {
      pg.final_patch = true;
      return 0;
    }
    return -1;
  }
  if (pg.in_progress) {
    expire_timer_start("Purge One");
    db_purge_bucket(-1);
    expire_timer_stop("Purge One");
    return 0;
  }
  int append_fid = db_append().fid;
  if (!pg.orphans_scanned) {
    // Buckets a crash left with nothing the index names go without a copy.
    pg.orphans_scanned = true;
    if (patch_orphans_scan() > 0)
      for (int fid = 0; fid < DB_FIDS; fid++)
        if (patch_squeezed_has(fid)) pg.skip[fid] = true;
  }
  if (fid_ok(out.fid)) pg.skip[out.fid] = true;
  if (fid_ok(append_fid)) pg.skip[append_fid] = true;
  if (db_piles_used()) {
    for (int p = 0; p < sort_piles(); p++) {
      const db_pile_bucket* pb = db_pile_bucket_of(p);
      if (pb && fid_ok(pb->fid)) pg.skip[pb->fid] = true;
    }
  }
  imsg("purge search\n");
  double total_freed = 0, total_used = 0;
  int best = -1;
  for (int fid = 0; fid < DB_FIDS; fid++) {
    dbn_entry* e = dbn(fid);
    if (fid == out.fid || fid == append_fid || !e->inuse || pg.skip[fid]) continue;
    if (debug_on()) debugmsg("db: purge[%d] used=%d free=%d\n", fid, e->used, e->freed);
    if (pg.done[fid]) continue;
    if (e->used > 0 && e->freed >= e->used) {
      // Removed after the next index patch, once no live record names it.
      pg.skip[fid] = true;
      bucket_mark_set(fid, BM_PENDING, 1);
      patch_squeezed_add(fid, 0);
      return 0;
    }
    total_freed += e->freed;
    total_used += e->used;
    if (e->freed > 0 && (best < 0 || e->freed > dbn(best)->freed)) best = fid;
  }
  double slack = total_used > 0 ? total_freed * 100 / total_used : 0;
  int threshold = static_cast<int>(config_num(cfg::EXPIRE_MIN));
  if (disk_use_percent() > 90) threshold /= 2;
  if (slack <= threshold || best < 0) {
    if (best < 0) imsg("expire: Can't find any more db files to delete\n");
    imsg("db: Slack down to %g%% which should be less than expire_min %d%%\n", slack, threshold);
    out_close_handle();
    pg.final_patch = true;
    return 0;
  }
  dbn_entry* e = dbn(best);
  pg.done[best] = true;
  imsg("dbk: Purging file %d, used %d/%d free=%d\n", best, e->used - e->freed, e->used, e->freed);
  expire_timer_start("Purge One");
  pg.skip[best] = true;
  bucket_mark_set(best, BM_PENDING, 1);
  expire_timer_add("BucketsPurged", 1);
  if (config_bool(cfg::PURGE_SEEK))
    purge_scan(best);
  else
    db_purge_bucket(best);
  expire_timer_stop("Purge One");
  return 0;
}

// ---- Manager commands -----------------------------------------------------------------------------------

namespace {

bool manager_output_open() {
  purge_output_open();
  if (out.h >= 0) return true;
  imsg("Purge couldn't write new file, probably no disk space left\n");
  expire_fail("Writing new bucket file");
  return false;
}

}  // namespace

void purge_one(int fid) {
  if (is_reader() || !manager_output_open()) return;
  db_purge_bucket(fid);
  while (pg.in_progress) db_purge_bucket(-1);
  out_close_handle();
  dopatch_finish();
  pg.final_patch = false;
}

void db_purge_scan_now(int fid) {
  if (is_reader() || !manager_output_open()) return;
  purge_scan(fid);
  out_close_handle();
  dopatch_finish();
  pg.final_patch = false;
}
