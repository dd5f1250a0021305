#include "store/group_dir.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <vector>

#include "lib/config.h"
#include "lib/hooks.h"
#include "lib/lib_time.h"
#include "lib/log.h"
#include "lib/mem.h"
#include "store/db_bucket.h"
#include "store/db_cancel.h"
#include "store/db_index.h"
#include "store/db_sort.h"
#include "store/group.h"
#include "store/index_switch.h"
#include "store/mcache.h"

namespace {

// A node keeps the article's number and where its record is in dbi.idx;
// the record itself is read when asked for (g_find), so that every reader
// slave does not keep a copy of what the index file holds. A record the
// master could not write yet (the index held) has no place there: it is
// kept whole in `held`, at -1 - its place.
struct dnode {
  int32_t number;
  int32_t at;
};
static_assert(sizeof(dnode) == 8);

// One group's records: nodes[begin .. begin + count) in ascending number.
// Dropping the oldest moves begin; the array is compacted when it grows.
struct gslot {
  int owner = -1;
  dnode* nodes = nullptr;
  int begin = 0;
  int count = 0;
  int capacity = 0;
  int last_hit = -1;  // index from begin of the last lookup's node
  // The group's live articles, those beyond MAX_ITEMS included, and the
  // lowest of their numbers: the group's count and low when recounted.
  int total = 0;
  int lowest = 0;
};

struct dir_state {
  gslot slots[GDIR_SLOTS];
  long nodes = 0;       // all slots
  long limit = 0;       // DB_DIR_CACHE, 0 until computed
  int turn = 0;         // slot taken last
  int nothing_spared = -2;  // spared slot of the last trim that freed nothing
  time_t fid_reread_at = 0;
  std::vector<mrec> held;  // records not in dbi.idx yet; gone when no slot is left
};
dir_state dir;

struct iter_state {
  int slot = -1;
  bool has_node = false;
  int number = -1;  // the current node's number
  int index = -1;   // where it stood; checked before use, the slot may change
  bool started = false;
};
iter_state it;

dnode* at(gslot& s, int i) { return &s.nodes[s.begin + i]; }

long node_limit() {
  if (dir.limit) return dir.limit;
  long n = config_num(cfg::DB_DIR_CACHE);
  if (n <= 0) {
    long mb = db_total_mb();
    n = 20000;
    if (mb > 59000)
      n = 600000;
    else if (mb > 19000)
      n = 300000;
    else if (mb > 9000)
      n = 150000;
    else if (mb > 1000)
      n = 50000;
  }
  if (n < db_max_items()) n = 2L * db_max_items();
  dir.limit = n;
  return n;
}

void slot_release(gslot& s) {
  if (s.nodes) MEM_FREE(s.nodes, MK_DIR);
  dir.nodes -= s.count;
  s = gslot{};
  if (dir.nodes == 0) std::vector<mrec>().swap(dir.held);
}

// Room for one more node at the end.
void slot_room(gslot& s) {
  if (s.begin + s.count < s.capacity) return;
  if (s.begin > 0 && s.begin >= s.count / 2) {
    std::memmove(s.nodes, s.nodes + s.begin, sizeof(dnode) * s.count);
    s.begin = 0;
    return;
  }
  int cap = s.capacity ? s.capacity * 2 : 64;
  dnode* fresh = static_cast<dnode*>(MEM_ALLOC(static_cast<long>(sizeof(dnode)) * cap, MK_DIR));
  if (s.count) std::memcpy(fresh, s.nodes + s.begin, sizeof(dnode) * s.count);
  if (s.nodes) MEM_FREE(s.nodes, MK_DIR);
  s.nodes = fresh;
  s.capacity = cap;
  s.begin = 0;
}

void drop_oldest(gslot& s, int n) {
  n = std::min(n, s.count);
  s.begin += n;
  s.count -= n;
  dir.nodes -= n;
  s.last_hit = -1;
}

// Index of the first node whose number is at least n.
int lower(gslot& s, int n) {
  dnode* first = at(s, 0);
  dnode* p = std::lower_bound(first, first + s.count, n, [](const dnode& a, int v) { return a.number < v; });
  return static_cast<int>(p - first);
}

int slot_ok(int slot) { return slot >= 0 && slot < GDIR_SLOTS; }

const char* gname(int group) { return group_name(group, __FILE_NAME__, __LINE__); }

// The collected records of a load in number order, each number once (the
// first met is kept), at most `keep` of them, the newest. The count of
// numbers met twice.
long settle(std::vector<dnode>& v, size_t keep) {
  auto by_number = [](const dnode& a, const dnode& b) { return a.number < b.number; };
  if (!std::is_sorted(v.begin(), v.end(), by_number)) std::stable_sort(v.begin(), v.end(), by_number);
  size_t before = v.size();
  v.erase(std::unique(v.begin(), v.end(), [](const dnode& a, const dnode& b) { return a.number == b.number; }),
          v.end());
  long twice = static_cast<long>(before - v.size());
  if (v.size() > keep) v.erase(v.begin(), v.end() - static_cast<long>(keep));
  return twice;
}

// Brings a read-only process up to the master's appends.
void reopen_index() {
  db_index_close();
  dbfirst_close();
  db_openi();
}

}  // namespace

void group_dir_init() {
  free_gindex();
  dir.limit = 0;
  dir.turn = 0;
  dir.nothing_spared = -2;
}

long db_dir_limit() { return node_limit(); }
long db_dir_nodes() { return dir.nodes; }

int g_slot_of(int group) {
  for (int s = 0; s < GDIR_SLOTS; s++) {
    if (dir.slots[s].owner != group) continue;
    if (dir.slots[s].count > 0) return s;
    g_free(s);
  }
  return -1;
}

int g_slot_load(int group) {
  int s = g_slot_of(group);
  if (s < 0) s = group_read_timed(group);
  if (s < 0 || dir.slots[s].count == 0) return -1;
  return s;
}

namespace {

// The slot's node of that number: its index from begin, -1 when none.
int node_of(gslot& s, int number) {
  // Sequential readers ask for the last hit or the one after it.
  for (int i : {s.last_hit, s.last_hit + 1})
    if (i >= 0 && i < s.count && at(s, i)->number == number) return i;
  int i = lower(s, number);
  return i < s.count && at(s, i)->number == number ? i : -1;
}

// The record a node names, read from dbi.idx (or kept whole while the
// index was held); false when the index no longer holds that article
// there, as after the master rewrote the index under a reader.
bool node_record(int group, const dnode& n, mrec* m) {
  if (n.at < 0) {
    size_t k = static_cast<size_t>(-1 - static_cast<long>(n.at));
    if (k >= dir.held.size()) return false;
    *m = dir.held[k];
    return true;
  }
  return db_index_read(n.at, m) == 1 && m->gid == group_gid(group) && m->number == n.number;
}

}  // namespace

db_node* g_find(int group, int number) {
  static db_node found;
  for (int round = 0; round < 2; round++) {
    int slot = g_slot_load(group);
    if (slot < 0) return nullptr;
    gslot& s = dir.slots[slot];
    int i = node_of(s, number);
    if (i < 0) return nullptr;
    s.last_hit = i;
    if (node_record(group, *at(s, i), &found.m)) {
      found.link = 0;
      return &found;
    }
    // The slot is older than the index: load the group again, once.
    debugmsg("db: directory of %s is stale at %d, reloading\n", gname(group), number);
    g_free(slot);
  }
  return nullptr;
}

void g_insert(int slot, const mrec* m) {
  if (!slot_ok(slot) || dir.slots[slot].owner < 0) return;
  if (dir.nodes > node_limit()) db_dir_trim(slot);
  gslot& s = dir.slots[slot];
  s.last_hit = -1;
  int max = db_max_items();
  int i = s.count ? lower(s, m->number) : 0;
  if (i < s.count && at(s, i)->number == m->number) return;
  s.total++;
  if (s.total == 1 || m->number < s.lowest) s.lowest = m->number;
  if (i == 0 && s.count >= max) {
    // Older than every record kept: the slot keeps the newest.
    emsg("FATAL, insert failed, group too big\n");
    return;
  }
  int32_t where = m->at;
  if (where < 0) {
    where = static_cast<int32_t>(-1 - static_cast<long>(dir.held.size()));
    dir.held.push_back(*m);
  }
  slot_room(s);
  dnode* base = at(s, 0);
  if (i < s.count) std::memmove(base + i + 1, base + i, sizeof(dnode) * (s.count - i));
  base[i] = dnode{m->number, where};
  s.count++;
  dir.nodes++;
  if (s.count > max) drop_oldest(s, s.count - max);
}

int group_read(int group) {
  int gid = group_gid(group);
  int old = g_slot_of(group);
  if (old >= 0) g_free(old);
  dir.turn = (dir.turn + 1) % GDIR_SLOTS;
  int slot = dir.turn;
  imsg("Group_read (%s) \n", gname(group));
  g_free(slot);
  gslot& s = dir.slots[slot];
  s.owner = group;
  dir.nothing_spared = -2;
  if (!db_openi()) {
    s.owner = -1;
    return -1;
  }
  time_t started = now();
  int max = db_max_items();
  int high = getend(group);
  bool sorting = sort_lastmb_running() != 0;
  int32_t off = dbfirst_get(gid);
  if (sorting) off = sort_jump_patch(gid, off, -1);

  std::vector<dnode> got;
  long visited = 0, jumps = 0, cancelled = 0, expired = 0, ndel = 0;
  long live = 0;  // records kept or dropped as the oldest, each number once
  int lowest = 0;
  int32_t prev = -1;
  // Loop guard: the next offset at visit 30000, 60000, 120000 ... and never
  // more visits than the index has records.
  long mark_visit = 30000;
  int32_t mark = -2;
  while (off >= 0) {
    if (is_reader() && off >= db_index_length()) reopen_index();
    int64_t length = db_index_length();
    if (off >= length) {
      if (!is_reader()) emsg("Read group, seek past end of index %d %d\n", off, static_cast<int>(length));
      break;
    }
    if (prev >= 0 && off != prev + FREC_SIZE) jumps++;
    mrec m;
    int r = db_index_read(off, &m);
    if (r == -1) {
      filemsg("dbi: Seek failed %d\n", off);
      break;
    }
    if (r == -2) {
      filemsg("IDX read failed %d\n", off);
      break;
    }
    if (r == 0) {
      // The chain goes on at the gid's next record in the file, where it
      // would have led: one damaged record must not cut off those after it.
      int32_t resume = db_index_next_of_gid(static_cast<int64_t>(off) + FREC_SIZE, gid);
      emsg("Idx read bad item from index? %s:%d, record %d (at %d) skipped, chain goes on at %d\n", gname(group),
           m.number, off / FREC_SIZE, off, resume);
      if (++visited > length / FREC_SIZE) break;
      off = resume;
      continue;
    }
    visited++;
    int32_t next = sorting ? sort_jump_patch(gid, m.next, off) : m.next;
    if (next != -1 && (next < 0 || next % FREC_SIZE != 0)) {
      int32_t resume = db_index_next_of_gid(static_cast<int64_t>(off) + FREC_SIZE, gid);
      emsg("Idx bad link %d in record %d (at %d) of %s, chain goes on at %d\n", next, off / FREC_SIZE, off,
           gname(group), resume);
      next = resume;
    }
    if (m.length > 0) {
      bool near_end = visited > 1000 && m.number > high - 100;
      if (m.gid != gid) {
        // A damaged link led here: go on after the last record of the chain.
        int32_t resume = db_index_next_of_gid(prev >= 0 ? static_cast<int64_t>(prev) + FREC_SIZE : 0, gid);
        emsg("Index corrupt, item in wrong group %s %d:%d %d, at %d, issrt=%d pnt=%d:%d srtbase=%d, chain goes on at %d\n",
             gname(group), m.gid, m.number, gid, off, sorting ? 1 : 0, prev, m.next, 0, resume);
        if (visited > length / FREC_SIZE) break;
        off = resume;
        continue;
      }
      if (db_is_cancelled(group, m.number)) {
        cancelled++;
        if (near_end) imsg("Cancelled item near end of group %s:%d max %d\n", gname(group), m.number, high);
      } else if (bucket_mark_get(m.fid, BM_TRIM)) {
        expired++;
        if (near_end) imsg("Expired item near end of group, that is very odd %s:%d of %d\n", gname(group), m.number, high);
      } else {
        got.push_back(dnode{m.number, off});
        live++;
        if (live == 1 || m.number < lowest) lowest = m.number;
        if (got.size() > 2u * static_cast<size_t>(max)) live -= settle(got, static_cast<size_t>(max));
      }
      if (visited == 90000)
        imsg_flush("Wow, over 90,000 items in one group %s, consider using small pile for this group\n", gname(group));
    } else {
      ndel++;
    }
    if (visited == mark_visit) {
      mark = next;
      mark_visit *= 2;
    } else if ((next >= 0 && next == mark) || visited > length / FREC_SIZE) {
      emsg("Loop detected at %d %d:%d , you need to do a,  REBUILD_INDEX\n", off, gid, m.number);
      break;
    }
    prev = off;
    off = next;
  }
  live -= settle(got, static_cast<size_t>(max));

  long took = static_cast<long>(now() - started);
  if (took > 1) imsg("db: group_read %s took %ld seconds %ld items\n", gname(group), took, visited);
  debugmsg("group_read: %s took %ld seconds, %ld items, %ld jumps, %ld cancelled \n", gname(group), took, visited, jumps,
           cancelled);
  imsg("group_read: %s took %ld seconds, %ld items, %ld jumps, %ld cancelled, %ld expired, %ld ndel \n", gname(group),
       took, visited, jumps, cancelled, expired, ndel);
  if (visited >= max)
    emsg("Too many items in one group, move (%s) into short retention pile, or increase max_items from %d \n",
         gname(group), max);
  if (visited == 0) {
    s.owner = -1;
    return -1;
  }
  if (!got.empty()) {
    int n = static_cast<int>(got.size());
    s.nodes = static_cast<dnode*>(MEM_ALLOC(static_cast<long>(sizeof(dnode)) * n, MK_DIR));
    std::memcpy(s.nodes, got.data(), sizeof(dnode) * n);
    s.capacity = n;
    s.count = n;
    dir.nodes += n;
  }
  s.total = static_cast<int>(live);
  s.lowest = lowest;
  if (dir.nodes > node_limit()) db_dir_trim(slot);
  return slot;
}

int group_read_timed(int group) {
  long ms = msec_clock();
  long clock = cmdstat_clock();
  int slot = group_read(group);
  cmdstat_add("group_read", ms, clock);
  return slot;
}

void db_dir_trim(int spared) {
  if (dir.nothing_spared == spared) return;
  imsg("db: Trimming directory cache from %ld items\n", dir.nodes);
  bool freed = false;
  for (int s = 0; s < GDIR_SLOTS && dir.nodes > node_limit(); s++) {
    if (s == spared || dir.slots[s].owner < 0) continue;
    g_free(s);
    freed = true;
  }
  if (freed) {
    imsg("db: Trimed directory cache to %ld items\n", dir.nodes);
    dir.nothing_spared = -2;
  } else {
    wmsg("db: Nothing to trim %ld\n", dir.nodes);
    dir.nothing_spared = spared;
  }
}

void g_free(int slot) {
  if (!slot_ok(slot)) {
    emsg("g_free, directory bounds check  failed %d\n", slot);
    return;
  }
  debugmsg("db: g_free %d\n", slot);
  slot_release(dir.slots[slot]);
  db_iter_reset(slot);
}

void g_clear() {
  imsg("Group clear cache\n");
  free_gindex();
}

void free_gindex() {
  for (int s = 0; s < GDIR_SLOTS; s++)
    if (dir.slots[s].owner >= 0 || dir.slots[s].nodes) g_free(s);
}

void g_remove(int group, int number) {
  int slot = g_slot_of(group);
  if (slot < 0) return;
  gslot& s = dir.slots[slot];
  int i = lower(s, number);
  if (i >= s.count || at(s, i)->number != number) return;
  imsg("removing item from group_dir cache %s:%d\n", gname(group), number);
  dnode* base = at(s, 0);
  std::memmove(base + i, base + i + 1, sizeof(dnode) * (s.count - i - 1));
  s.count--;
  s.total--;
  dir.nodes--;
  s.last_hit = -1;
  // A recount must not bring the removed low number back.
  if (number == s.lowest) s.lowest = s.count > 0 ? at(s, 0)->number : 0;
}

void db_group_changed(int group) {
  db_group_uncache(group);
  db_iter_reset(-1);
  if (!is_reader()) return;
  db_index_close();
  dbfirst_close();
  if (now() != dir.fid_reread_at) {
    dir.fid_reread_at = now();
    db_reread_fid();
  }
}

void db_group_uncache(int group) {
  for (int s = 0; s < GDIR_SLOTS; s++)
    if (dir.slots[s].owner == group) g_free(s);
}

void db_caches_clear() {
  mcache_clear();
  free_gindex();
  db_iter_reset(-1);
}

// ---- NEXT, LAST and the range --------------------------------------------------------

int db_item_after(int group, int n) {
  int slot = g_slot_load(group);
  if (slot < 0) return -1;
  gslot& s = dir.slots[slot];
  int i = lower(s, n == INT32_MAX ? n : n + 1);
  return i < s.count ? at(s, i)->number : -1;
}

int db_item_before(int group, int n) {
  int slot = g_slot_load(group);
  if (slot < 0) return -1;
  gslot& s = dir.slots[slot];
  int i = lower(s, n);
  return i > 0 ? at(s, i - 1)->number : -1;
}

namespace {

// The group's slot (loaded when needed) with *low and *high set to its first
// and last numbers; null when the group has no records.
gslot* span_of(int group, int* low, int* high) {
  int slot = g_slot_load(group);
  if (slot < 0) return nullptr;
  gslot& s = dir.slots[slot];
  *low = at(s, 0)->number;
  *high = at(s, s.count - 1)->number;
  return &s;
}

}  // namespace

int db_item_total(int group, int* low, int* high) {
  gslot* s = span_of(group, low, high);
  if (!s) return 0;
  *low = s->lowest;
  return s->total;
}

int db_item_range(int group, int* low, int* high) {
  gslot* s = span_of(group, low, high);
  return s ? s->count : 0;
}

// ---- The item iterator -------------------------------------------------------------------

namespace {

// The number of the first node at or above n in the iterator's slot (the
// iteration ends when there is none).
int iter_seek(int n) {
  gslot& s = dir.slots[it.slot];
  int i = lower(s, n);
  if (i >= s.count) {
    it.has_node = false;
    return -1;
  }
  it.index = i;
  it.number = at(s, i)->number;
  return it.number;
}

// The node after the current one, found without a search while the slot
// still holds the current node where it was (numbers ascend, each once).
int iter_step() {
  gslot& s = dir.slots[it.slot];
  int i = it.index;
  if (i < 0 || i >= s.count || at(s, i)->number != it.number) return iter_seek(it.number + 1);
  if (i + 1 >= s.count) {
    it.has_node = false;
    return -1;
  }
  it.index = i + 1;
  it.number = at(s, i + 1)->number;
  return it.number;
}

}  // namespace

int db_iter_first(int group) {
  it = iter_state{};
  int slot = g_slot_load(group);
  if (slot >= 0) {
    it.slot = slot;
    it.has_node = true;
    it.number = at(dir.slots[slot], 0)->number;
    it.index = 0;
  }
  // A group not ready lists its placeholder first; a group over MAX_ITEMS
  // has none (its shown low is a stored article the walk meets anyway).
  int shown = getstart(group);
  if (group_ready(group) || !group_is_placeholder(group, shown)) {
    it.started = true;
    return it.has_node ? it.number : -1;
  }
  return shown;
}

int db_iter_skip(int n) {
  if (!it.has_node) return -1;
  int target = it.started ? std::max(n, it.number) : n;
  it.started = true;
  return iter_seek(target);
}

int db_iter_next() {
  if (!it.has_node) return -1;
  if (!it.started) {
    it.started = true;
    return it.number;
  }
  if (it.number == INT32_MAX) {
    it.has_node = false;
    return -1;
  }
  return iter_step();
}

int db_iter_run_to(int last) {
  if (!it.has_node || !it.started) return -1;
  gslot& s = dir.slots[it.slot];
  int i = it.index;
  if (i < 0 || i >= s.count || at(s, i)->number != it.number) return it.number;
  // Numbers ascend, each once: the node d places on holds number + d exactly
  // when every number between is there.
  long lo = 0, hi = std::min(long(last) - it.number, long(s.count) - 1 - i);
  // Mostly the whole way: one look instead of a search through memory.
  if (hi > 0 && long(at(s, i + int(hi))->number) - it.number == hi) lo = hi;
  while (lo < hi) {
    long mid = lo + (hi - lo + 1) / 2;
    if (long(at(s, i + int(mid))->number) - it.number == mid)
      lo = mid;
    else
      hi = mid - 1;
  }
  it.index = i + int(lo);
  it.number = at(s, it.index)->number;
  return it.number;
}

void db_iter_reset(int slot) {
  if (slot < 0 || it.slot == slot) {
    it.has_node = false;
    it.slot = -1;
  }
}
