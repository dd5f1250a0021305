/*
 * Rewrites dbi.idx so that each gid's records lie together in number order, then puts the result
 * in its place. db_resort_step drives the work in slices, with its progress kept in rs: cancels
 * and an index check come first, then one chunk of groups after another, each collected by a pass
 * over the whole index, sorted in memory and appended to dbi.new. index_switch swaps the files and
 * writes the first and last tables under a note file, from which index_switch_settle clears up a
 * switch that was cut short.
 */
#include "store/db_resort.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "lib/config.h"
#include "lib/crash_point.h"
#include "lib/hooks.h"
#include "lib/lib_file.h"
#include "lib/lib_proc.h"
#include "lib/lib_text.h"
#include "lib/lib_time.h"
#include "lib/log.h"
#include "newsdb/expire_rule.h"
#include "newsdb/group_access.h"
#include "store/bsort.h"
#include "store/db_bucket.h"
#include "store/db_cancel.h"
#include "store/db_index.h"
#include "store/db_start.h"
#include "store/db_work.h"
#include "store/dbi.h"
#include "store/group_dir.h"
#include "store/le_bytes.h"

namespace {

constexpr int MAX_ITEMS_DEFAULT = 90000;
constexpr int KEEP_MARGIN = 1000;
constexpr int CHUNK_SPLIT = 5000;
constexpr int NODE_SLACK = 1000;
// A chunk pass looks at the clock at record numbers SLICE_AT mod SLICE_CHECK.
constexpr int SLICE_CHECK = 5000;
constexpr int SLICE_AT = 500;

struct resort_state {
  int chunk_start = 0;      // group number where the next chunk begins
  bool cancel_phase = false;
  bool cancel_done = false;  // the cancel phase of this resort is over
  bool reading = false;      // a chunk pass yielded in the middle of the index
  int64_t resume = 0;        // record number it goes on from
  time_t pass_start = 0;     // when the chunk pass began
  int corrupt_before = 0;    // invalid records met before the chunk pass
  FILE* out = nullptr;      // dbi.new
  int64_t out_at = 0;       // its append offset
  int removed = 0;
  int pruned_group = -1;    // last group logged as pruned
};
resort_state rs;

// Work-area paths, one buffer per name kept by the caller.
struct work_paths {
  char idx[DB_PATH], fresh[DB_PATH], old[DB_PATH], note[DB_PATH], dir[DB_PATH];
  work_paths() {
    db_work_file(idx, "dbi.idx");
    db_work_file(fresh, "dbi.new");
    db_work_file(old, "dbi.old");
    db_work_file(note, "dbswitch.dat");
    // The name x only serves to find the directory: the path is cut after its last slash, and
    // fsync_work_dir opens what is left.
    db_work_file(dir, "x");
    char* slash = std::strrchr(dir, '/');
    if (slash) slash[1] = 0;
  }
};

int fsync_path(const char* path, int flags) {
  int fd = ::open(path, flags);
  if (fd < 0) return 0;
  int ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

// A rename or a new name is durable only once its directory is synced, so index_switch calls this
// after writing the note and again after the rename.
int fsync_work_dir() { return fsync_path(work_paths().dir, O_RDONLY | O_DIRECTORY); }

// The nodes of the current chunk, read from the whole index.
struct chunk_walk {
  int16_t* marks;
  int max_items;
};

// Collects the live records of the marked groups as nodes. Removed records are counted before the
// group test, so each chunk pass counts them all again and rs.removed is the figure of one pass,
// not of the resort.
void chunk_visit(const mrec& m, void* context) {
  chunk_walk& w = *static_cast<chunk_walk*>(context);
  if (m.length == 0) {
    rs.removed++;
    return;
  }
  int g = group_from_gid(m.gid);
  if (g < 0) {
    imsg("gidtogroup lost %d %d\n", m.gid, -1);
    return;
  }
  if (g >= db_max_groups() || w.marks[g] != 1) return;
  // With 90000 items at most and a group ending at 200000, the limit is 200000 - 89000 = 111000:
  // record 111001 stays and 111000 is pruned.
  if (m.number > getend(g) - (w.max_items - KEEP_MARGIN)) {
    int low = expire_group_low(g);
    if (low >= 0 && m.number < low) {
      imsg("Triming item not in history index %s:%d\n", group_name(g), m.number);
      return;
    }
    db_node n{m, 0};
    db_node_append(&n);
    return;
  }
  if (rs.pruned_group != g) {
    imsg("Pruning large group %s:%d\n", group_name(g), m.number);
    rs.pruned_group = g;
  }
}

bool node_less(const db_node& a, const db_node& b) { return db_node_compare(&a, &b) < 0; }

// Writes the sorted nodes to dbi.new, linking each gid's records.
int chunk_write() {
  db_node* nodes = db_nodes();
  size_t count = db_node_count();
  int32_t* first = db_gid_first();
  int32_t* last = db_gid_last();
  int limit = db_gid_limit();
  int written_gid = -1;
  for (size_t i = 0; i < count; i++) {
    mrec m = nodes[i].m;
    if (m.gid < 0 || m.gid >= limit) {
      imsg("resort gid funny %d %d \n", static_cast<int>(i), m.gid);
      continue;
    }
    bool same_next = i + 1 < count && nodes[i + 1].m.gid == m.gid;
    if (same_next && nodes[i + 1].m.number == m.number) {
      imsg("db: Removing duplicate item from group gid=%d:%d\n", m.gid, m.number);
      continue;
    }
    // A group lies in one chunk: its first node here is its first in the file.
    if (m.gid != written_gid) first[m.gid] = static_cast<int32_t>(rs.out_at);
    written_gid = m.gid;
    // The gid's next record lands right behind this one: a dropped duplicate does not move out_at,
    // and its twin takes the place. -1 ends the chain.
    m.next = same_next ? static_cast<int32_t>(rs.out_at + FREC_SIZE) : -1;
    if (!same_next) last[m.gid] = static_cast<int32_t>(rs.out_at);
    frec f;
    mrectofrec(&m, &f);
    if (std::fwrite(f.bytes, 1, FREC_SIZE, rs.out) != FREC_SIZE) {
      filemsg("Failed writing new index file \n");
      return 0;
    }
    rs.out_at += FREC_SIZE;
  }
  return 1;
}

// Sends the next resort back to its cancel phase and first group. It does not close rs.out, so
// callers must have done that before.
void resort_reset() {
  rs.chunk_start = 0;
  rs.reading = false;
  rs.resume = 0;
  rs.cancel_phase = false;
  rs.cancel_done = false;
  rs.pruned_group = -1;
}

}  // namespace

int db_max_items() {
  long n = config_num(cfg::MAX_ITEMS);
  return n > 0 ? static_cast<int>(n) : MAX_ITEMS_DEFAULT;
}

// ---- The hold --------------------------------------------------------------------

void db_index_hold() {
  idx_hold_keep(1);
  idx_hold_set(1);
}

void db_index_resume() {
  idx_hold_set(0);
  idx_hold_keep(0);
  imsg("expire: Told us to continue writing to the dbi.idx file again\n");
  db_caches_clear();
  // A handle opened before the switch would still refer to the replaced file, so the files are
  // closed before the replay.
  db_close_all();
  idx_bf_replay();
}

void db_index_reload() {
  idx_hold_set(0);
  idx_hold_keep(0);
  imsg("db_read_last()\n");
  db_read_last();
  idx_bf_replay();
}

void index_switch_pause() {
  slaves_pause(1);
  readers_pause();
}

void index_switch_resume() {
  slaves_pause(0);
  readers_unpause();
}

// ---- The resort ------------------------------------------------------------------------

int reindex_open_new() {
  if (is_reader()) {
    emsg("cannot reindex from slave!!!\n");
    return 0;
  }
  if (rs.out) {
    emsg("New index already open?\n");
    std::fclose(rs.out);
    rs.out = nullptr;
  }
  work_paths wp;
  const char* path = wp.fresh;
  std::remove(path);
  rs.out = std::fopen(path, "w+b");
  if (!rs.out) {
    filemsg("Problem opening %s\n", path);
    return 0;
  }
  rs.out_at = 0;
  int32_t* first = db_gid_first();
  int32_t* last = db_gid_last();
  std::fill(first, first + db_gid_limit(), -1);
  std::fill(last, last + db_gid_limit(), -1);
  return 1;
}

// Reads the index for the current chunk over as many calls as the time quanta require. A return of
// 1 means either that the slice is over or that the chunk is written, which rs.reading tells
// apart; 0 means the index did not open or the write failed.
int reindex_pass() {
  if (db_index_handle() < 0 && !db_openi()) return 0;
  time_t start = db_expire_clock();
  if (!rs.reading) {
    imsg("reindex_pass starts\n");
    rs.reading = true;
    rs.resume = 0;
    rs.removed = 0;
    rs.corrupt_before = frec_corrupt_count();
    rs.pass_start = start;
  }
  chunk_walk w{db_resort_marks(), db_max_items()};
  int h = db_index_handle();
  int64_t records = db_index_length() / FREC_SIZE;
  unsigned char buf[SLICE_CHECK * FREC_SIZE];
  int64_t rec = rs.resume;
  while (rec < records) {
    // Reads run up to the next time check, at 500 mod 5000.
    int64_t check = rec - rec % SLICE_CHECK + SLICE_AT;
    // From record 0 the check falls at 500; from 500 it would fall at 500 again, so it moves to
    // 5500. A read thus never exceeds the 5000 records buf holds.
    if (check <= rec) check += SLICE_CHECK;
    int64_t upto = std::min(records, check);
    long want = static_cast<long>(upto - rec);
    dbi_seek(h, rec * FREC_SIZE, 0);
    long got = dbi_read(h, buf, want * FREC_SIZE);
    long whole = got > 0 ? got / FREC_SIZE : 0;
    for (long i = 0; i < whole; i++) {
      frec f;
      std::memcpy(f.bytes, buf + FREC_SIZE * i, FREC_SIZE);
      mrec m;
      if (frectomrec(&f, static_cast<int32_t>((rec + i) * FREC_SIZE), &m)) chunk_visit(m, &w);
    }
    rec += whole;
    if (whole < want) {
      if (got % FREC_SIZE != 0) emsg("FATAL, idx is corrupt length, panic, got %d bytes\n", static_cast<int>(got % FREC_SIZE));
      break;
    }
    if (rec % SLICE_CHECK == SLICE_AT && rec < records && db_expire_clock() - start > expire_quanta_get()) {
      // The nodes collected so far stay in memory, and the next call goes on from this record.
      rs.resume = rec;
      dbi_seek(h, 0, 2);
      imsg("reindex_reading %d seconds done %d \n", static_cast<int>(db_expire_clock() - rs.pass_start),
           static_cast<int>(rec));
      return 1;
    }
  }
  dbi_seek(h, 0, 2);
  rs.reading = false;
  rs.resume = 0;
  crash_point("resort_chunk");
  // The counter is not reset per pass, so the difference gives this pass's share.
  int corrupt = frec_corrupt_count() - rs.corrupt_before;
  if (corrupt > 0) emsg("Removed %d corrupt lines, a rebuild_index might be needed\n", corrupt);
  size_t count = db_node_count();
  imsg("reindex_sort %d\n", static_cast<int>(count));
  // Stable: of two records with one number the later in the file stays.
  if (count > 1) std::stable_sort(db_nodes(), db_nodes() + count, node_less);
  imsg("reindex_write %d records removed %d records\n", static_cast<int>(count), rs.removed);
  int ok = chunk_write();
  imsg("reindex_done %d seconds \n", static_cast<int>(db_expire_clock() - rs.pass_start));
  db_nodes_reset();
  return ok;
}

int reindex_reading() { return rs.reading ? 1 : 0; }

// The files on disk show how far the switch came. The note together with dbi.new means the rename
// has not happened; the note alone means it has, but the tables may be stale. The order of the
// steps below must keep this true.
int index_switch() {
  work_paths wp;
  const char* idx = wp.idx;
  const char* fresh = wp.fresh;
  const char* old = wp.old;
  const char* note = wp.note;
  // Synced before the pause: the readers wait only for renames.
  bool ok = rs.out && std::fflush(rs.out) == 0 && ::fsync(fileno(rs.out)) == 0;
  if (rs.out) ok = std::fclose(rs.out) == 0 && ok;
  rs.out = nullptr;
  crash_point("switch_new_complete");
  if (expire_mode())
    tell_master("slave_flush_pause");
  else
    index_switch_pause();
  // Every return after the pause has to run this, or the readers stay paused.
  auto resume = [] {
    if (expire_mode())
      tell_master("slave_flush_unpause");
    else
      index_switch_resume();
  };
  if (!ok) {
    emsg("DBf close failed, index switch failed\n");
    resume();
    return 0;
  }
  imsg("Switching to new index file\n");
  db_index_close();
  std::remove(old);
  // A hard link keeps the old index as dbi.old while dbi.idx itself never goes missing. ENOENT
  // just means there was no index to keep.
  if (::link(idx, old) != 0 && errno != ENOENT) filemsg("Cannot keep %s as %s\n", idx, old);
  if (!file_replace(note, "switching\n") || !fsync_work_dir()) {
    filemsg("Cannot write to %s\n", note);
    std::remove(fresh);
    resume();
    return 0;
  }
  crash_point("switch_noted");
  if (std::rename(fresh, idx) != 0) {
    filemsg("Rename sort to current failed\n");
    // The note goes before dbi.new: a note standing alone would read as a completed rename.
    std::remove(note);
    std::remove(fresh);
    resume();
    return 0;
  }
  fsync_work_dir();
  crash_point("switch_renamed");
  imsg("Writing new first stuff\n");
  db_write_first();
  db_write_last();
  crash_point("switch_tables_written");
  // Until this line a crash leaves the note behind, and index_switch_settle rebuilds the tables
  // from the index.
  std::remove(note);
  std::remove(old);
  fsync_work_dir();
  db_caches_clear();
  resume();
  bsort_ranges_reset();
  return 1;
}

// Clears up after a switch that was cut short. Without a note, a dbi.new found here belongs to an
// unfinished resort and is dropped.
int index_switch_settle() {
  work_paths wp;
  const char* note = wp.note;
  if (!file_exists(note)) {
    std::remove(wp.fresh);
    return 1;
  }
  if (file_exists(wp.fresh)) {
    // Cut short before the rename: the old index and its tables stand.
    imsg("Index switch did not finish, keeping the old index\n");
    std::remove(wp.fresh);
  } else {
    // The sorted index is in place: its tables follow from its order.
    imsg("Index switch did not finish, writing the first and last tables\n");
    int32_t* first = db_gid_first();
    int32_t* last = db_gid_last();
    std::fill(first, first + db_gid_limit(), -1);
    std::fill(last, last + db_gid_limit(), -1);
    db_index_visit(
        [](const mrec& m, void*) {
          if (m.gid < 0 || m.gid >= db_gid_limit()) return;
          // The first record met of a gid sets its first offset and each later one overwrites
          // last, which relies on records being visited in file order.
          if (db_gid_first()[m.gid] < 0) db_gid_first()[m.gid] = m.at;
          db_gid_last()[m.gid] = m.at;
        },
        nullptr);
    // The note stays when a table cannot be written, so the next settle tries again.
    if (!db_write_first() || !db_write_last()) return 1;
  }
  std::remove(note);
  std::remove(wp.old);
  return 1;
}

// Runs one slice of the resort: 0 asks for another call, -1 means it is over or failed. The hold
// is on while chunks are read and off during the cancel phase, and every -1 return releases it.
int db_resort_step() {
  if (!db_nodes() || db_node_capacity() == 0) db_nodes_alloc(static_cast<size_t>(db_sort_chunk() + NODE_SLACK));
  idx_hold_set(1);
  if (rs.chunk_start == 0 && !rs.cancel_done) {
    if (!rs.cancel_phase) {
      wmsg("Processing cancelled items, this could take some time\n");
      idx_hold_set(0);
      rs.cancel_phase = true;
      db_cancel_start();
    }
    idx_hold_set(0);
    if (cancel_process()) return 0;
    rs.cancel_phase = false;
    rs.cancel_done = true;
    idx_hold_set(1);
    wmsg("Checking index for consistency (nightly check)\n");
    check_index();
    imsg_flush("Index check completed\n");
    if (!reindex_open_new()) {
      idx_hold_set(0);
      resort_reset();
      return -1;
    }
    db_caches_clear();
  }
  int groups = group_count();
  // A pass that yielded keeps its marks. Choosing new groups midway would miss their records in
  // the part of the index already read.
  if (!rs.reading) {
    int16_t* marks = db_resort_marks();
    std::fill(marks, marks + db_max_groups(), static_cast<int16_t>(0));
    imsg("Resort upto group %d/%d\n", rs.chunk_start, groups);
    long sum = 0;
    int chunk = db_sort_chunk();
    for (int g = rs.chunk_start; g < groups; g++) {
      long n = std::max(getrange(g), 0);
      // Ends the chunk early rather than let a group overfill it. With a chunk of 100000 and 90000
      // summed, a group of 6000 gives 96000, above 95000, and waits for the next chunk. The first
      // group is always taken, however large, so each chunk makes progress.
      if (g != rs.chunk_start && sum + n > CHUNK_SPLIT && sum + n > chunk - CHUNK_SPLIT) break;
      marks[g] = 1;
      sum += n;
      rs.chunk_start = g + 1;
      if (sum >= chunk) break;
    }
  }
  if (!reindex_pass()) {
    emsg("Reindex_pass failed?\n");
    idx_hold_set(0);
    if (rs.out) std::fclose(rs.out);
    rs.out = nullptr;
    // The next call starts over from the cancel phase; reindex_open_new then removes the dbi.new
    // left here.
    resort_reset();
    return -1;
  }
  if (rs.reading || rs.chunk_start < groups) return 0;
  wmsg("Finished reindex procedure\n");
  index_switch();
  idx_hold_set(0);
  // In expire mode the replay is left to the master, through db_index_resume or db_index_reload.
  if (!expire_mode()) idx_bf_replay();
  free_gindex();
  db_nodes_forget();
  db_caches_clear();
  resort_reset();
  return -1;
}
