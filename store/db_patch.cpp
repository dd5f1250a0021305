#include "store/db_patch.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "lib/crash_point.h"
#include "lib/hooks.h"
#include "lib/lib_proc.h"
#include "lib/log.h"
#include "lib/mem.h"
#include "store/db_append.h"
#include "store/db_bucket.h"
#include "store/db_cancel.h"
#include "store/db_del.h"
#include "store/db_get.h"
#include "store/db_index.h"
#include "store/db_pile.h"
#include "store/db_purge.h"
#include "store/dbf.h"
#include "store/dbi.h"
#include "store/diskuse.h"
#include "store/expire_pace.h"
#include "store/group_access.h"
#include "store/group_dir.h"
#include "store/le_bytes.h"

namespace {

constexpr unsigned PATCH_CHAINS = 8000;
constexpr int PATCH_LIMIT = 14000;   // more runs the pass to its end first
constexpr int SQUEEZED_LIMIT = 100;  // likewise
constexpr long LOOP_LIMIT = 1000000;
constexpr int CHECK_EVERY = 5000;    // the clock is read at records 1000 mod 5000
constexpr int CHECK_AT = 1000;

struct patch_node {
  int32_t offset;  // new offset in the bucket
  int32_t number;
  int32_t gid;
  int16_t fid;     // new bucket
  int32_t next;    // node index, -1 end of chain
};

struct squeezed_entry {
  int fid;
  bool copied;  // its articles were copied out (else it was wholly freed)
};

struct patch_state {
  patch_node* nodes = nullptr;  // memory kind DB, grown when needed
  int capacity = 0;
  int count = 0;
  int free_head = -1;           // freed nodes, linked through next
  int used_top = 0;             // nodes handed out from the array's top
  int32_t chain[PATCH_CHAINS];
  bool chains_ready = false;
  int64_t resume = 0;           // record the pass goes on from
  int patched_in_walk = 0;      // patches the table held when the walk began
  std::vector<int32_t> live;    // per fid: live records seen by the walk
  std::vector<squeezed_entry> squeezed;
  bool walking = false;         // a walk has begun and not ended
};
patch_state ps;

unsigned chain_of(int gid, int number) {
  return (static_cast<unsigned>(gid) + static_cast<unsigned>(number)) % PATCH_CHAINS;
}

void chains_ready() {
  if (ps.chains_ready) return;
  for (int32_t& c : ps.chain) c = -1;
  ps.chains_ready = true;
}

int node_alloc() {
  if (ps.free_head >= 0) {
    int i = ps.free_head;
    ps.free_head = ps.nodes[i].next;
    return i;
  }
  if (ps.used_top == ps.capacity) {
    int grown = ps.capacity ? ps.capacity * 2 : PATCH_LIMIT + 100;
    auto* bigger = static_cast<patch_node*>(MEM_ALLOC(sizeof(patch_node) * static_cast<size_t>(grown), MK_DB));
    if (ps.nodes) {
      std::memcpy(bigger, ps.nodes, sizeof(patch_node) * static_cast<size_t>(ps.capacity));
      MEM_FREE(ps.nodes, MK_DB);
    }
    ps.nodes = bigger;
    ps.capacity = grown;
  }
  return ps.used_top++;
}

// Frees the nodes of one chain.
void patch_free(unsigned c) {
  long steps = 0;
  for (int32_t i = ps.chain[c]; i >= 0;) {
    if (++steps > LOOP_LIMIT) {
      emsg("loop detected patch \n");
      torva_exit("loop detected patch", __FILE_NAME__, __LINE__);
      return;
    }
    int32_t next = ps.nodes[i].next;
    ps.nodes[i].next = ps.free_head;
    ps.free_head = i;
    i = next;
  }
  ps.chain[c] = -1;
}

// Applies the patches of one record: true when it changed.
bool apply(mrec* m) {
  bool changed = false;
  long steps = 0;
  for (int32_t i = ps.chain[chain_of(m->gid, m->number)]; i >= 0; i = ps.nodes[i].next) {
    if (++steps > LOOP_LIMIT) {
      emsg("loop detected patch \n");
      torva_exit("loop detected patch", __FILE_NAME__, __LINE__);
      return changed;
    }
    const patch_node& n = ps.nodes[i];
    if (n.gid != m->gid || n.number != m->number) continue;
    m->offset = n.offset;
    m->fid = n.fid;
    changed = true;
  }
  return changed;
}

// Writes records [from, to) of the chunk back at their place: true done.
bool write_run(int64_t first_rec, const unsigned char* buf, long from, long to) {
  int h = db_index_handle();
  long bytes = (to - from) * FREC_SIZE;
  bool ok = dbi_seek(h, (first_rec + from) * FREC_SIZE, 0) && dbi_write(h, buf + from * FREC_SIZE, bytes) == bytes;
  if (!ok) filemsg("m_update, rebuild_index needed\n");
  return ok;
}

// One run of records: patches them and counts the live ones. Returns the
// records read; *part gets the bytes of a broken last record.
long walk_run(int64_t rec, long want, long* part) {
  static unsigned char buf[CHECK_EVERY * FREC_SIZE];
  *part = 0;
  int h = db_index_handle();
  if (!dbi_seek(h, rec * FREC_SIZE, 0)) return 0;
  long got = dbi_read(h, buf, want * FREC_SIZE);
  if (got <= 0) return 0;
  *part = got % FREC_SIZE;
  long n = got / FREC_SIZE;
  long dirty_from = -1, dirty_to = -1;
  for (long i = 0; i < n; i++) {
    frec f;
    std::memcpy(f.bytes, buf + i * FREC_SIZE, FREC_SIZE);
    mrec m;
    if (!frectomrec(&f, static_cast<int32_t>((rec + i) * FREC_SIZE), &m)) continue;
    if (ps.count > 0 && apply(&m)) {
      // Only the place changes: the length keeps its gid bits beside it.
      le_put16(buf + i * FREC_SIZE, static_cast<uint16_t>(m.fid));
      le_put32(buf + i * FREC_SIZE + 8, m.offset);
      if (dirty_from < 0) dirty_from = i;
      dirty_to = i + 1;
      crash_point("dopatch");
    }
    if (m.length > 0 && m.fid >= 0 && m.fid < DB_FIDS && group_from_gid(m.gid) >= 0) ps.live[static_cast<size_t>(m.fid)]++;
  }
  if (dirty_from >= 0) write_run(rec, buf, dirty_from, dirty_to);
  return n;
}

// Buckets no live record names that nothing writes to: the leftovers of a
// purge cut short by a crash. They join the squeezed list.
void orphans_collect() {
  if (idx_held() || expire_mode()) return;
  long live_total = 0;
  for (int32_t n : ps.live) live_total += n;
  // An index without a live record is more likely damaged than empty.
  if (live_total == 0) return;
  int append_fid = db_append().fid;
  for (int fid = 0; fid < DB_FIDS; fid++) {
    const dbn_entry* e = dbn(fid);
    if (!e->inuse || e->used <= 1 || ps.live[static_cast<size_t>(fid)] > 0) continue;
    if (fid == append_fid || fid == purge_output_fid() || fid == purge_current_fid() || bucket_busy(fid) ||
        bucket_mark_get(fid, BM_LATER) || patch_squeezed_has(fid))
      continue;
    imsg("purge: bucket %d holds no article the index names\n", fid);
    bucket_mark_set(fid, BM_PENDING, 1);
    ps.squeezed.push_back(squeezed_entry{fid, false});
  }
}

// The bucket's counts again from its file and its .del list, when it stays.
void recount(int fid) {
  dbn_entry* e = dbn(fid);
  int64_t length = dbf_identity(FID_NAME(fid)).length;
  if (length < 0) length = 0;
  // A copied bucket's bytes were taken off the usage when it was squeezed.
  if (e->used <= 1) diskuse_add(static_cast<long>(length));
  e->used = static_cast<int32_t>(length);
  del_load(fid);
  e->freed = static_cast<int32_t>(std::min<long>(del_total(), length));
  e->inuse = 1;
}

}  // namespace

int patch_orphans_scan() {
  if (is_reader() || !db_openi()) return 0;
  ps.live.assign(DB_FIDS, 0);
  static unsigned char buf[CHECK_EVERY * FREC_SIZE];
  int h = db_index_handle();
  for (int64_t rec = 0;;) {
    if (!dbi_seek(h, rec * FREC_SIZE, 0)) break;
    long got = dbi_read(h, buf, CHECK_EVERY * FREC_SIZE);
    long n = got > 0 ? got / FREC_SIZE : 0;
    for (long i = 0; i < n; i++) {
      frec f;
      std::memcpy(f.bytes, buf + i * FREC_SIZE, FREC_SIZE);
      mrec m;
      if (frectomrec(&f, static_cast<int32_t>((rec + i) * FREC_SIZE), &m) && m.length > 0 && group_from_gid(m.gid) >= 0)
        ps.live[static_cast<size_t>(m.fid)]++;
    }
    rec += n;
    if (n < CHECK_EVERY) break;
  }
  dbi_seek(h, 0, 2);
  size_t before = ps.squeezed.size();
  orphans_collect();
  return static_cast<int>(ps.squeezed.size() - before);
}

void patch_add(int group, int number, int fid, int offset) {
  if (group < 0) return;
  if (ps.count > PATCH_LIMIT) dopatch_finish();
  chains_ready();
  ps.count++;
  int gid = group_gid(group);
  if (debug_on()) debugmsg("dbk: idx_patch %s:%d fid=%d\n", group_name(group), number, fid);
  int i = node_alloc();
  patch_node& n = ps.nodes[i];
  n.offset = offset;
  n.number = number;
  n.gid = gid;
  n.fid = static_cast<int16_t>(fid);
  unsigned c = chain_of(gid, number);
  n.next = ps.chain[c];
  ps.chain[c] = i;
}

int patch_count() { return ps.count; }

int dopatch() {
  if (is_reader()) return 1;
  if (!db_openi()) return 1;
  time_t start = db_expire_clock();
  long start_ms = expire_clock_ms();
  expire_timer_start("PatchMoved");
  int64_t records = db_index_length() / FREC_SIZE;
  imsg("idx: dopatch upto %d/%d\n", static_cast<int>(ps.resume), static_cast<int>(records));
  if (!ps.walking) {
    // Nothing may name the output's bytes before they are on disk.
    if (!purge_output_sync()) emsg("purge: could not sync the purge output\n");
    ps.live.assign(DB_FIDS, 0);
    ps.patched_in_walk = ps.count;
    ps.walking = true;
  }
  chains_ready();
  int64_t rec = ps.resume;
  for (;;) {
    int64_t end = db_index_length() / FREC_SIZE;
    if (rec >= end) break;
    long want = static_cast<long>(CHECK_AT - rec % CHECK_EVERY);
    if (want <= 0) want += CHECK_EVERY;
    want = static_cast<long>(std::min<int64_t>(want, end - rec));
    long part = 0;
    long n = walk_run(rec, want, &part);
    rec += n;
    if (n < want) {
      if (part) emsg("FATAL, idx is corrupt length, panic, got %d bytes\n", static_cast<int>(part));
      break;
    }
    if (rec % CHECK_EVERY == CHECK_AT && rec < db_index_length() / FREC_SIZE &&
        (db_expire_clock() - start > expire_quanta_get() || expire_step_yield(start_ms))) {
      imsg("idx: dopatch returning\n");
      ps.resume = rec;
      dbi_seek(db_index_handle(), 0, 2);
      expire_timer_stop("PatchMoved");
      return 0;
    }
  }
  dbi_seek(db_index_handle(), 0, 2);
  ps.resume = 0;
  ps.walking = false;
  expire_timer_stop("PatchMoved");
  expire_timer_start("PatchDel");
  int patched = ps.patched_in_walk;
  patch_clear();
  imsg("idx: dopatch delete and slave sync\n");
  orphans_collect();
  patch_del();
  db_caches_clear();
  master_db_flush();
  expire_timer_stop("PatchDel");
  imsg("idx: dopatch took %d seconds %d items\n", static_cast<int>(db_expire_clock() - start), patched);
  return 1;
}

int dopatch_running() { return ps.walking ? 1 : 0; }

int dopatch_finish() {
  while (!dopatch()) {
  }
  return 1;
}

void patch_clear() {
  if (ps.chains_ready)
    for (unsigned c = 0; c < PATCH_CHAINS; c++) patch_free(c);
  ps.count = 0;
}

void patch_del() {
  if (ps.squeezed.empty()) return;
  // The records that moved away must be on disk before their old bytes go.
  if (!db_index_sync()) {
    filemsg("purge: could not sync the index, buckets kept for now\n");
    return;
  }
  crash_point("patch_del");
  slaves_pause(1);
  for (const squeezed_entry& s : ps.squeezed) {
    int fid = s.fid;
    if (fid < 0 || fid >= DB_FIDS) {
      emsg("patch_del bounds %d\n", fid);
      continue;
    }
    int live = ps.live.empty() ? 0 : ps.live[static_cast<size_t>(fid)];
    dbn_entry* e = dbn(fid);
    if (live > 0) {
      wmsg("purge: keeping bucket %d, %d records not moved\n", fid, live);
      recount(fid);
      bucket_mark_set(fid, BM_PENDING, 0);
      continue;
    }
    db_read_close();
    char path[DB_PATH];
    std::snprintf(path, sizeof path, "%s", FID_NAME(fid));
    if (s.copied) {
      imsg("Removing squeezed bucket %s \n", path);
    } else {
      imsg("Removing empty bucket %s %d/%d\n", path, e->freed, e->used);
      expire_timer_add("BucketsDeleted", 1);
      if (e->used > 1) diskuse_add(-static_cast<long>(e->used));
    }
    e->used = e->freed = e->inuse = 0;
    if (std::remove(path) != 0 && errno != ENOENT) {
      filemsg("Removex {%s} failed\n", path);
      e->inuse = 1;
      db_later_add(fid);
    }
    if (std::remove(del_name(fid)) != 0 && errno != ENOENT) filemsg("remove %s failed\n", del_name(fid));
    crash_point("patch_del_one");
  }
  slaves_pause(0);
  ps.squeezed.clear();
}

void patch_squeezed_add(int fid, int copied) {
  ps.squeezed.push_back(squeezed_entry{fid, copied != 0});
  if (static_cast<int>(ps.squeezed.size()) > SQUEEZED_LIMIT) dopatch_finish();
}

int patch_squeezed_count() { return static_cast<int>(ps.squeezed.size()); }

int patch_squeezed_has(int fid) {
  for (const squeezed_entry& s : ps.squeezed)
    if (s.fid == fid) return 1;
  return 0;
}
