#include "maint/db_resort.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "lib/config.h"
#include "lib/crash_point.h"
#include "lib/hooks.h"
#include "lib/lib_file.h"
#include "lib/lib_proc.h"
#include "lib/log.h"
#include "newsdb/expire_rule.h"
#include "newsdb/hist.h"
#include "store/bsort.h"
#include "store/db_bucket.h"
#include "store/db_cancel.h"
#include "store/db_index.h"
#include "store/db_sort.h"
#include "store/db_start.h"
#include "store/db_work.h"
#include "store/dbi.h"
#include "store/expire_pace.h"
#include "store/group_access.h"
#include "store/group_dir.h"
#include "store/index_switch.h"
#include "store/le_bytes.h"

namespace {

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
  bool stacked = false;     // a stacked resort runs
};
resort_state rs;

// The nodes of the current chunk (or every stack), read from the whole index.
struct chunk_walk {
  int16_t* marks;
  int max_items;
  bool stacked;  // marks hold stack numbers
};

// The group of a record the pass keeps, -1 when it is dropped or not in
// the pass.
int record_kept(const mrec& m, const chunk_walk& w) {
  if (m.length == 0) {
    rs.removed++;
    return -1;
  }
  int g = group_from_gid(m.gid);
  if (g < 0) {
    imsg("gidtogroup lost %d %d\n", m.gid, -1);
    return -1;
  }
  if (g >= db_max_groups() || (w.stacked ? w.marks[g] < 0 : w.marks[g] != 1)) return -1;
  if (m.number > getend(g) - (w.max_items - DB_ITEMS_MARGIN)) {
    int low = expire_group_low(g);
    if (low >= 0 && m.number < low) {
      imsg("Triming item not in history index %s:%d\n", group_name(g), m.number);
      return -1;
    }
    return g;
  }
  if (rs.pruned_group != g) {
    imsg("Pruning large group %s:%d\n", group_name(g), m.number);
    rs.pruned_group = g;
  }
  return -1;
}

void chunk_visit(const mrec& m, void* context) {
  if (record_kept(m, *static_cast<chunk_walk*>(context)) < 0) return;
  db_node n{m, 0};
  db_node_append(&n);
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

// The end of a resort: the held records go to the index (the expire
// process's master replays its own), the memory is given back.
void resort_release() {
  idx_hold_set(0);
  if (!expire_mode()) idx_bf_replay();
  free_gindex();
  db_nodes_forget();
  db_caches_clear();
}

void resort_reset() {
  rs.chunk_start = 0;
  rs.reading = false;
  rs.resume = 0;
  rs.cancel_phase = false;
  rs.cancel_done = false;
  rs.pruned_group = -1;
  rs.stacked = false;
}

}  // namespace

// ---- The hold --------------------------------------------------------------------

void db_index_hold() {
  // The repair of a sort of the newest records must not outlast the hold.
  sort_lastmb_finish();
  // The articles held history lines wait for are the newest in dbi.idx,
  // where a start after a crash looks for them; a resort during the hold
  // moves them away.
  hist_commit();
  idx_hold_keep(1);
  idx_hold_set(1);
}

void db_index_resume() {
  idx_hold_set(0);
  idx_hold_keep(0);
  imsg("expire: Told us to continue writing to the dbi.idx file again\n");
  db_caches_clear();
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
  index_switch_files wp;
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

namespace {

// Reads dbi.idx from the resume record on, visiting each valid record:
// true at the end of the index, false when the slice is over (the clock is
// looked at on records 500 mod 5000; the resume record is kept).
bool index_walk(db_index_visitor visit, void* context, time_t start) {
  int h = db_index_handle();
  int64_t records = db_index_length() / FREC_SIZE;
  unsigned char buf[SLICE_CHECK * FREC_SIZE];
  int64_t rec = rs.resume;
  while (rec < records) {
    // Reads run up to the next time check, at 500 mod 5000.
    int64_t check = rec - rec % SLICE_CHECK + SLICE_AT;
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
      if (frectomrec(&f, static_cast<int32_t>((rec + i) * FREC_SIZE), &m)) visit(m, context);
    }
    rec += whole;
    if (whole < want) {
      if (got % FREC_SIZE != 0) emsg("FATAL, idx is corrupt length, panic, got %d bytes\n", static_cast<int>(got % FREC_SIZE));
      break;
    }
    if (rec % SLICE_CHECK == SLICE_AT && rec < records && db_expire_clock() - start > expire_quanta_get()) {
      rs.resume = rec;
      dbi_seek(h, 0, 2);
      imsg("reindex_reading %d seconds done %d \n", static_cast<int>(db_expire_clock() - rs.pass_start),
           static_cast<int>(rec));
      return false;
    }
  }
  dbi_seek(h, 0, 2);
  rs.resume = 0;
  return true;
}

void corrupt_report() {
  int corrupt = frec_corrupt_count() - rs.corrupt_before;
  if (corrupt > 0) emsg("Removed %d corrupt lines, a rebuild_index might be needed\n", corrupt);
}

}  // namespace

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
  chunk_walk w{db_resort_marks(), db_max_items(), false};
  if (!index_walk(chunk_visit, &w, start)) return 1;
  rs.reading = false;
  crash_point("resort_chunk");
  corrupt_report();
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

int index_switch() {
  index_switch_files wp;
  const char* idx = wp.idx;
  const char* fresh = wp.fresh;
  const char* old = wp.old;
  const char* note = wp.note;
  // Synced before the pause: the readers wait only for renames.
  bool ok = rs.out && std::fflush(rs.out) == 0 && ::fsync(fileno(rs.out)) == 0;
  if (rs.out) ok = std::fclose(rs.out) == 0 && ok;
  rs.out = nullptr;
  // The new index is in another order: no history line may wait for an
  // article of the old one (see db_index_hold).
  hist_commit();
  crash_point("switch_new_complete");
  if (expire_mode())
    tell_master("slave_flush_pause");
  else
    index_switch_pause();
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
  if (::link(idx, old) != 0 && errno != ENOENT) filemsg("Cannot keep %s as %s\n", idx, old);
  if (!file_replace(note, "switching\n") || !index_switch_sync_dir()) {
    filemsg("Cannot write to %s\n", note);
    std::remove(fresh);
    resume();
    return 0;
  }
  crash_point("switch_noted");
  if (std::rename(fresh, idx) != 0) {
    filemsg("Rename sort to current failed\n");
    std::remove(note);
    std::remove(fresh);
    resume();
    return 0;
  }
  index_switch_sync_dir();
  crash_point("switch_renamed");
  imsg("Writing new first stuff\n");
  db_write_first();
  db_write_last();
  crash_point("switch_tables_written");
  std::remove(note);
  std::remove(old);
  index_switch_sync_dir();
  db_caches_clear();
  resume();
  bsort_ranges_reset();
  return 1;
}

// ---- The stacked resort ------------------------------------------------------------

namespace {

constexpr int STACKS_MAX = 5000;
constexpr size_t STACK_FLUSH = 10000;
constexpr size_t NODE_IMAGE = 30;

struct stack_state {
  int count = 0;
  bool scanning = false;
  int sorting = 0;                   // the stack the sort phase goes on with
  bool failed = false;               // a stack or dbi.new write failed
  std::vector<std::string> buffers;  // node images not yet appended
};
stack_state sk;

const char* stack_path(int stack) {
  char name[40];
  std::snprintf(name, sizeof name, "dbsrt_%d.tmp", stack);
  return config_path(name);
}

void stack_fail(const char* reason) {
  sk.failed = true;
  expire_fail(reason);
}

void stack_flush(int stack) {
  std::string& b = sk.buffers[static_cast<size_t>(stack)];
  if (b.empty()) return;
  std::string path = stack_path(stack);
  debugmsg("db: Stack flush %d bytes to %s\n", static_cast<int>(b.size()), path.c_str());
  FILE* f = std::fopen(path.c_str(), "ab");
  if (!f) {
    filemsg("%s\n", path.c_str());
    stack_fail("Writing new index file 2 ");
  } else {
    bool ok = std::fwrite(b.data(), 1, b.size(), f) == b.size();
    if (std::fclose(f) != 0) ok = false;
    if (!ok) {
      emsg("expire writing new index failed\n");
      stack_fail("Writing new index files");
    }
  }
  b.clear();
}

void stack_visit(const mrec& m, void* context) {
  chunk_walk& w = *static_cast<chunk_walk*>(context);
  int g = record_kept(m, w);
  if (g < 0) return;
  int stack = w.marks[g];
  unsigned char image[NODE_IMAGE] = {};
  le_put32(image, m.at);
  image[4] = static_cast<unsigned char>(m.fid & 0xFF);
  image[5] = static_cast<unsigned char>((m.fid >> 8) & 0xFF);
  le_put32(image + 6, m.gid);
  le_put32(image + 10, m.number);
  le_put32(image + 14, m.length);
  le_put32(image + 18, m.offset);
  le_put32(image + 22, m.next);
  std::string& b = sk.buffers[static_cast<size_t>(stack)];
  b.append(reinterpret_cast<const char*>(image), NODE_IMAGE);
  if (b.size() > STACK_FLUSH) stack_flush(stack);
}

// Reads a stack file into the node array: false when it is missing.
bool stack_load(int stack) {
  FILE* f = std::fopen(stack_path(stack), "rb");
  if (!f) return false;
  unsigned char image[NODE_IMAGE];
  while (std::fread(image, 1, NODE_IMAGE, f) == NODE_IMAGE) {
    db_node n{};
    n.m.at = le_get32(image);
    n.m.fid = static_cast<int16_t>(image[4] | (image[5] << 8));
    n.m.gid = le_get32(image + 6);
    n.m.number = le_get32(image + 10);
    n.m.length = le_get32(image + 14);
    n.m.offset = le_get32(image + 18);
    n.m.next = le_get32(image + 22);
    db_node_append(&n);
  }
  std::fclose(f);
  return true;
}

void stacks_remove() {
  for (int k = 0; k < sk.count; k++) std::remove(stack_path(k));
}

int reindex_new_start() {
  if (!db_nodes() || db_node_capacity() == 0) db_nodes_alloc(static_cast<size_t>(db_sort_chunk() + NODE_SLACK));
  int16_t* marks = db_resort_marks();
  std::fill(marks, marks + db_max_groups(), static_cast<int16_t>(-1));
  int groups = group_count();
  int chunk = db_sort_chunk();
  long sum = 0;
  int stack = 0;
  bool first = true;
  for (int g = 0; g < groups; g++) {
    long n = std::max(getrange(g), 0);
    if (!first && sum + n > CHUNK_SPLIT && sum + n > chunk - CHUNK_SPLIT) {
      stack++;
      sum = 0;
    }
    marks[g] = static_cast<int16_t>(std::min(stack, STACKS_MAX));
    sum += n;
    first = false;
  }
  sk = stack_state{};
  sk.count = groups > 0 ? stack + 1 : 0;
  imsg_flush("Sorting dbi.idx into %d stacks\n", sk.count);
  if (sk.count >= STACKS_MAX) {
    torva_exit("sort_chunk is too small dieing", __FILE_NAME__, __LINE__);
    return 1;
  }
  sk.buffers.assign(static_cast<size_t>(sk.count), std::string());
  stacks_remove();
  sk.scanning = true;
  rs.resume = 0;
  rs.removed = 0;
  rs.corrupt_before = frec_corrupt_count();
  rs.pass_start = db_expire_clock();
  rs.pruned_group = -1;
  return 0;
}

}  // namespace

int reindex_new(int start) {
  if (start) return reindex_new_start();
  if (sk.scanning) {
    if (db_index_handle() < 0 && !db_openi()) {
      stack_fail("Writing new index file");
      sk.scanning = false;
      sk.sorting = sk.count;
      return 0;
    }
    imsg("db_reindex_new_scan %d\n", static_cast<int>(rs.resume));
    chunk_walk w{db_resort_marks(), db_max_items(), true};
    if (!index_walk(stack_visit, &w, db_expire_clock())) return 0;
    corrupt_report();
    for (int k = 0; k < sk.count; k++) stack_flush(k);
    sk.buffers = {};
    sk.scanning = false;
    sk.sorting = 0;
    crash_point("resort_stacks");
    return 0;
  }
  if (sk.sorting < sk.count) {
    int k = sk.sorting++;
    imsg("db_reindex_new_sort %d\n", k);
    if (!stack_load(k)) {
      imsg("No stack %s found\n", stack_path(k));
      return 0;
    }
    size_t count = db_node_count();
    imsg("new_reindex_sort %d\n", static_cast<int>(count));
    // Stable: of two records with one number the later in the file stays.
    if (count > 1) std::stable_sort(db_nodes(), db_nodes() + count, node_less);
    if (!sk.failed && !chunk_write()) stack_fail("Writing new index file");
    imsg("new_reindex_done %d seconds \n", static_cast<int>(db_expire_clock() - rs.pass_start));
    db_nodes_reset();
    if (sk.sorting < sk.count) return 0;
  }
  stacks_remove();
  wmsg("Finished reindex_new procedure\n");
  // A dbi.new that lacks records never replaces the index.
  if (sk.failed || expire_has_failed()) {
    if (rs.out) std::fclose(rs.out);
    rs.out = nullptr;
    index_switch_files wp;
    std::remove(wp.fresh);
  } else {
    index_switch();
  }
  resort_release();
  sk = stack_state{};
  return 1;
}

namespace {

bool resort_underway() {
  return rs.chunk_start != 0 || rs.reading || rs.cancel_phase || rs.cancel_done || rs.out || rs.stacked;
}

int resort_step() {
  if (!resort_underway()) sort_lastmb_finish();
  if (!db_nodes() || db_node_capacity() == 0) db_nodes_alloc(static_cast<size_t>(db_sort_chunk() + NODE_SLACK));
  idx_hold_set(1);
  if (rs.stacked && config_bool(cfg::REINDEX_STACK)) {
    if (reindex_new(0) == 0) return 0;
    resort_reset();
    return -1;
  }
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
    if (config_bool(cfg::REINDEX_STACK)) {
      reindex_new(1);
      rs.stacked = true;
      return 0;
    }
  }
  int groups = group_count();
  if (!rs.reading) {
    int16_t* marks = db_resort_marks();
    std::fill(marks, marks + db_max_groups(), static_cast<int16_t>(0));
    imsg("Resort upto group %d/%d\n", rs.chunk_start, groups);
    long sum = 0;
    int chunk = db_sort_chunk();
    for (int g = rs.chunk_start; g < groups; g++) {
      long n = std::max(getrange(g), 0);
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
    resort_reset();
    return -1;
  }
  if (rs.reading || rs.chunk_start < groups) return 0;
  wmsg("Finished reindex procedure\n");
  index_switch();
  resort_release();
  resort_reset();
  return -1;
}

}  // namespace

int db_resort_step() {
  int more = resort_step();
  db_resort_running_set(resort_underway());
  return more;
}
