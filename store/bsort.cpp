/*
 * Replaces a bucket by a sorted copy that a child process made, and moves the index records to the
 * articles' new offsets. Queueing only marks a bucket; the scheduler starts one sorter at a time
 * and knows it has finished when its result file appears. The result is checked against the sorted
 * file and the index before anything on disk changes. Then a mark file holding every new offset is
 * written, the sorted file is renamed over the bucket, the index is patched and the mark removed.
 * After a crash, bsort_restart finishes the patch from that mark. The queue, the running sort and
 * the resolved patch are kept in ss and plan.
 */
#include "store/bsort.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <unordered_map>
#include <vector>

#include "lib/config.h"
#include "lib/crash_point.h"
#include "lib/hooks.h"
#include "lib/lib_file.h"
#include "lib/lib_proc.h"
#include "lib/lib_time.h"
#include "lib/log.h"
#include "store/db_append.h"
#include "store/db_bucket.h"
#include "store/db_get.h"
#include "store/db_index.h"
#include "store/db_pile.h"
#include "store/dbf.h"
#include "store/group_dir.h"
#include "store/index_switch.h"
#include "store/le_bytes.h"
#include "store/pile_rule.h"

namespace {

constexpr int QUEUE_QUIET = 20;     // queueings logged below this count
// Serves as an open upper end when a result names no last record, and as the starting value of the
// minimum in bsort_ranges_scan.
constexpr int32_t NO_LIMIT = 1000000000;
// 1 + 8 + 1 + 10 + 1 + 6 + 1 = 28 bytes, with the colons at 9, 20 and 27, which record_at tests.
constexpr int RECORD_HEAD = 28;     // "~%08d:%010d:%06d:"
constexpr int OLD_RECORD_HEAD = 20;  // "~%08d:%010d:", records from before gids

// The queue and the running sort.
struct sort_state {
  // One flag a bucket, so a bucket queued twice before its sort starts is sorted once, while count
  // goes up both times.
  unsigned char queued[DB_FIDS] = {};
  int count = 0;           // queueings not yet started (reset when no mark is found)
  bool running = false;
  int fid = -1;            // the bucket being sorted
  time_t started = 0;
  int pid = 0;             // from lib_spawn; 0 none
  bool cancel = false;     // an expire began during the sort: its result is ignored
  time_t last_action = 0;
  char status[400] = {};
};
sort_state ss;

// One record to move: its place in dbi.idx and the article's new offset.
struct patch_item {
  // A byte position in the index, as db_index_read takes it; the plan's from and to are record
  // numbers, smaller by the factor FREC_SIZE.
  int64_t at;
  int32_t offset;
};

// The patch bsort_result resolved for bsort_patch.
struct patch_plan {
  int fid = -1;
  int64_t from = 0, to = 0;  // record numbers looked at
  int by_key = 0;            // records found by gid and number
  std::vector<patch_item> items;
};
// Filled by plan_build, written to the mark by mark_write, applied by bsort_patch and emptied by
// bsort_result on the way out.
patch_plan plan;

const char* mark_path() { return work_path("bsort.dat"); }

// A new or renamed file name is durable only once its directory is synced. The slash is kept, so
// "/a/b.dat" gives "/a/" and "/b.dat" gives "/"; a bare name gives ".".
int fsync_dir_of(const char* path) {
  std::string dir(path);
  size_t slash = dir.rfind('/');
  dir = slash == std::string::npos ? "." : dir.substr(0, slash + 1);
  return dbf_sync_path(dir.c_str(), 1);
}

bsort_header header_decode(const unsigned char* b) {
  bsort_header h;
  h.version = le_get32(b);
  h.count = le_get32(b + 4);
  h.success = le_get32(b + 8);
  h.fid = le_get32(b + 12);
  h.first = std::max(0, le_get32(b + 16));
  h.last = le_get32(b + 20);
  // A last record of 0 or less means no limit; plan_build cuts the value down to the last record
  // the index has.
  if (h.last <= 0) h.last = NO_LIMIT;
  std::memcpy(h.text, b + 224, 200);
  // The 200 bytes of text in the file need not end in a zero, and the text is later printed as a
  // string.
  h.text[200] = 0;
  return h;
}

struct entry {
  int32_t gid, number, old_offset, new_offset;
};

// Digits of a record header field: the value, or -1 when not all digits.
long digits(const char* p, int n) {
  long v = 0;
  for (int i = 0; i < n; i++) {
    if (p[i] < '0' || p[i] > '9') return -1;
    v = v * 10 + (p[i] - '0');
  }
  return v;
}

// The record at offset in the sorted file: its article number and whole
// length, or false when no record starts there or it runs past the end.
bool record_at(int h, int64_t size, int32_t offset, long* number, long* length) {
  char b[RECORD_HEAD];
  // Refuses offsets that cannot hold even the shorter head, before anything is read.
  if (offset < 0 || offset + OLD_RECORD_HEAD > size) return false;
  long got = dbf_pread(h, b, RECORD_HEAD, offset);
  if (got < OLD_RECORD_HEAD || b[0] != '~' || b[9] != ':' || b[20] != ':') return false;
  long text = digits(b + 1, 8);
  *number = digits(b + 10, 10);
  if (text < 0 || *number < 0) return false;
  // The longer head is taken only when all 28 bytes were read and six digits and a colon end it.
  // "~00000100:0000000042:000007:" gives number 42 and length 28 + 100 + 1 = 129.
  int head = got == RECORD_HEAD && b[27] == ':' && digits(b + 21, 6) >= 0 ? RECORD_HEAD : OLD_RECORD_HEAD;
  *length = head + text + 1;
  return offset + *length <= size;
}

// The gid fills the upper 32 bits and the number the lower: gid 2, number 5 gives 2 * 2^32 + 5 =
// 8589934597. The inner casts to uint32_t keep a negative number from spreading its sign bits over
// the gid.
uint64_t key_of(int32_t gid, int32_t number) {
  return (static_cast<uint64_t>(static_cast<uint32_t>(gid)) << 32) | static_cast<uint32_t>(number);
}

// Reads every entry of the open result file: false on a short read (logged).
bool entries_read(FILE* f, int count, int64_t file_size, std::vector<entry>* out) {
  // The count comes from the file, so memory is reserved for no more entries than the file has
  // room for, and at most 4194304. A count that is too high then fails in the loop as a short
  // read; a negative one reads nothing.
  int64_t room = (file_size - BSORT_HEADER_BYTES) / BSORT_ENTRY_BYTES;
  out->reserve(static_cast<size_t>(std::clamp<int64_t>(std::min<int64_t>(count, room), 0, 1 << 22)));
  unsigned char b[BSORT_ENTRY_BYTES];
  for (int i = 0; i < count; i++) {
    if (std::fread(b, 1, sizeof b, f) != sizeof b) {
      emsg("Failed reading patch %d\n", i);
      return false;
    }
    out->push_back({le_get32(b), le_get32(b + 4), le_get32(b + 8), le_get32(b + 12)});
  }
  return true;
}

// Every new offset starts a record of the entry's article inside the sorted
// file.
bool entries_check(const std::vector<entry>& entries, const char* sorted, int64_t size) {
  int h = dbf_open(sorted, "r", 0, 0, __LINE__);
  if (h < 0) {
    filemsg("Can't open %s\n", sorted);
    return false;
  }
  bool ok = true;
  for (size_t i = 0; i < entries.size() && ok; i++) {
    const entry& e = entries[i];
    long number = -1, length = 0;
    // An entry carries no length, so only the number is compared here; plan_build compares the
    // length with that of the index record.
    if (!record_at(h, size, e.new_offset, &number, &length) || number != e.number) {
      emsg("bsort: entry %d of %d:%d points at no record of it in the sorted bucket (%d), ignoring it\n",
           static_cast<int>(i), e.gid, e.number, e.new_offset);
      ok = false;
    }
  }
  dbf_close(h, __LINE__);
  return ok;
}

// Finds the new offset of every live index record of the bucket; false when
// one has no entry, or its entry's record has another length.
bool plan_build(const bsort_header& hd, const std::vector<entry>& entries, const char* sorted, int64_t size) {
  std::unordered_map<uint64_t, int32_t> by_key, by_old;
  by_key.reserve(entries.size());
  by_old.reserve(entries.size());
  for (const entry& e : entries) {
    // emplace keeps the first entry when two have the same key.
    by_key.emplace(key_of(e.gid, e.number), e.new_offset);
    by_old.emplace(static_cast<uint32_t>(e.old_offset), e.new_offset);
  }
  plan = patch_plan{};
  plan.fid = hd.fid;
  // A negative first record means the ranges are not known, as after bsort_ranges_reset.
  if (db_range_first(hd.fid) < 0) bsort_ranges_scan();
  // The bucket's own range too: a record outside the sorter's range would
  // keep an offset of the old layout.
  int64_t records = db_index_length() / FREC_SIZE;
  // The wider of both ranges is taken, then cut at the end of the index: a header range of 100 to
  // 200, a bucket range of 90 to 250 and 240 index records give 90 to 239.
  plan.from = std::min<int64_t>(hd.first, db_range_first(hd.fid));
  plan.to = std::min<int64_t>(std::max<int64_t>(hd.last, db_range_last(hd.fid)), records - 1);
  int h = dbf_open(sorted, "r", 0, 0, __LINE__);
  if (h < 0) {
    filemsg("Can't open %s\n", sorted);
    return false;
  }
  bool ok = true;
  for (int64_t r = plan.from; r <= plan.to && ok; r++) {
    mrec m;
    // Records of other buckets and those of length 0 need no new offset and are passed over
    // without failing the plan.
    if (db_index_read(r * FREC_SIZE, &m) != 1 || m.fid != hd.fid || m.length == 0) continue;
    auto k = by_key.find(key_of(m.gid, m.number));
    bool keyed = k != by_key.end();
    // A record whose gid and number the sorter did not list may still be found by the place its
    // article had before the sort. Such a match is patched too, but does not count in plan.by_key.
    if (!keyed) k = by_old.find(static_cast<uint32_t>(m.offset));
    if (k == by_old.end()) {
      emsg("bsort: Patched item missing %d:%d\n", m.gid, m.number);
      ok = false;
      break;
    }
    long number = 0, length = 0;
    if (!record_at(h, size, k->second, &number, &length) || length != m.length) {
      emsg("bsort: record %d:%d would move to another article (%d), ignoring result\n", m.gid, m.number,
           k->second);
      ok = false;
      break;
    }
    if (keyed) plan.by_key++;
    // Nothing is written to the index yet: one unmatched record drops the whole plan while the old
    // bucket is still in place.
    plan.items.push_back({m.at, k->second});
  }
  dbf_close(h, __LINE__);
  return ok;
}

// Writes bsort.dat and makes it and its name durable.
bool mark_write(int fid, const dbf_file_id& sorted) {
  std::string text;
  text.reserve(plan.items.size() * 20 + 64);
  char line[100];
  // Device and inode are those of the sorted file, which a rename keeps. The bucket carries them
  // only once the swap has happened, and that is how bsort_restart tells the two cases apart. The
  // last number is the count of lines that follow.
  std::snprintf(line, sizeof line, "bsort %d %llu %llu %d\n", fid, static_cast<unsigned long long>(sorted.device),
                static_cast<unsigned long long>(sorted.inode), static_cast<int>(plan.items.size()));
  text += line;
  for (const patch_item& p : plan.items) {
    std::snprintf(line, sizeof line, "%lld %d\n", static_cast<long long>(p.at), p.offset);
    text += line;
  }
  // The bucket is untouched at this point, so a mark that could not be made durable is removed and
  // the sort given up.
  if (dbf_write_whole(mark_path(), text.data(), text.size(), 1) != 1 || !fsync_dir_of(mark_path())) {
    filemsg("bsort: cannot write %s\n", mark_path());
    std::remove(mark_path());
    return false;
  }
  return true;
}

// Sets each record's bucket offset and makes dbi.idx durable. Records that
// no longer belong to the bucket are left alone. false when a write or the
// sync failed.
bool items_apply(int fid, const std::vector<patch_item>& items) {
  bool ok = true;
  size_t half = items.size() / 2;
  // A failed write does not end the loop: the other records still get their offsets, and the
  // result is false at the end. The offsets are absolute, so going through the same items again
  // after a crash gives the same index.
  for (size_t i = 0; i < items.size(); i++) {
    if (i == half) crash_point("bsort_patching");
    mrec m;
    // The record is read afresh so that only its offset changes, whatever else was written to it
    // since the plan was made.
    if (db_index_read(items[i].at, &m) != 1 || m.fid != fid) continue;
    m.offset = items[i].offset;
    if (!m_update(&m)) ok = false;
  }
  if (!db_index_sync()) ok = false;
  return ok;
}

void mark_remove() {
  // A mark that is already gone is no failure.
  if (std::remove(mark_path()) != 0 && errno != ENOENT) filemsg("Remove of (%s) failed \n", mark_path());
}

// Puts the sorted file in place of the bucket: 1, 0 nothing changed.
int bucket_swap(int fid, const char* sorted, const char* bucket) {
  // The order matters: the sorted data must be on disk before the mark names it, and the mark
  // before the rename. Otherwise a crash could leave a new bucket under old offsets with nothing
  // to correct them from.
  if (!dbf_sync_path(sorted, 0)) {
    filemsg("bsort: cannot sync %s\n", sorted);
    return 0;
  }
  dbf_file_id id = dbf_identity(sorted);
  if (!mark_write(fid, id)) return 0;
  crash_point("bsort_marked");
  // No store handle may go on reading the old file under the new offsets.
  db_read_forget(fid);
  if (std::rename(sorted, bucket) != 0) {
    filemsg("bsort: rename of bucket failed %s\n", bucket);
    // The old bucket is still in place and its offsets hold, so no patch may be left pending.
    mark_remove();
    return 0;
  }
  // The new bucket must outlast a crash before the index names its offsets.
  if (!fsync_dir_of(bucket)) filemsg("bsort: cannot sync the directory of %s\n", bucket);
  crash_point("bsort_renamed");
  return 1;
}

// Fids read from files and index records pass through here before they are used as a table index.
bool sorting_fid_ok(int fid) { return fid >= 0 && fid < DB_FIDS; }

}  // namespace

// ---- The queue ------------------------------------------------------------------------

int bsort_queue(int fid) {
  // The result is 1 on every path, so a caller cannot tell from it whether the bucket was queued.
  if (!db_piles_used() || is_reader()) return 1;
  if (feed_any_live()) {
    emsg("Cannot sort buckets with outgoing live/tfeed feeds\n");
    return 1;
  }
  if (!sorting_fid_ok(fid)) return 1;
  ss.count++;
  // The count is raised first, so queueings 1 to 19 are logged and later ones are silent until the
  // count falls again.
  if (ss.count < QUEUE_QUIET) imsg("bsort: Qued sort of bucket %d\n", fid);
  ss.queued[fid] = 1;
  return 1;
}

int bsort_pile_policy(int fid) {
  const dbn_entry* e = dbn(fid);
  if (!e || !pile_sort(e->pile)) return 1;
  imsg("bsort: Sorting as pile is set to sort, bkt %d, pile %d\n", fid, e->pile);
  return bsort_queue(fid);
}

// Sets marks only; bsort_sched then takes the buckets one at a time, the lowest number first.
int buckets_sort() {
  for (int fid = 0; fid < DB_FIDS; fid++)
    if (dbn(fid)->inuse) bsort_queue(fid);
  return 1;
}

int bsort_queue_pile(int pile) {
  for (int fid = 0; fid < DB_FIDS; fid++)
    if (dbn(fid)->inuse && dbn(fid)->pile == pile) bsort_queue(fid);
  return 1;
}

// ---- The scheduler ----------------------------------------------------------------------

int bsort_sched() {
  if (is_reader()) return 1;
  time_t t = now();
  // Works at most every third second: after a pass at 100, calls at 101 and 102 return and the one
  // at 103 goes on.
  if (t - ss.last_action <= 2) return 1;
  ss.last_action = t;
  if (expire_running() && ss.running && !ss.cancel) {
    // The child is not stopped here. It runs on until its result file appears, which is then
    // dropped, or until the timeout, and no other sort starts before that.
    ss.cancel = true;
    imsg("Cancelling current sort as we are expiring\n");
  }
  if (ss.running) {
    char pat[600];
    std::snprintf(pat, sizeof pat, "%s", work_path("torvasrt.pat"));
    if (file_exists(pat)) {
      imsg("Yes it does exist\n");
      if (ss.cancel) {
        imsg("Cancelled bsort during expire\n");
      } else {
        cmdstat_mark(TIMER_BSORT);
        bsort_result(pat);
        cmdstat_done(TIMER_BSORT);
      }
      ss.cancel = false;
      // The result file goes whether it was taken in, refused or cancelled, so none is tried
      // twice. A refused bucket keeps its old layout and must be queued again to be sorted.
      if (std::remove(pat) != 0) filemsg("Remove of (%s) failed \n", pat);
      bsort_kill();
      ss.running = false;
    }
    if (ss.running && t - ss.started > BSORT_TIMEOUT) {
      imsg("bsort: timeout\n");
      bsort_kill();
      if (ss.fid > 0)
        std::snprintf(ss.status, sizeof ss.status, "Killed torvasrt process as it didn't finish %d %s\n", ss.fid,
                      FID_NAME(ss.fid));
      ss.running = false;
    }
    if (!ss.running) ss.fid = -1;
    return 1;
  }
  if (expire_running() || ss.count <= 0) return 1;
  for (int fid = 0; fid < DB_FIDS; fid++) {
    if (!ss.queued[fid]) continue;
    // A file left by an earlier sort, such as one killed at the timeout, would pass for the end of
    // the new one.
    std::remove(work_path("torvasrt.pat"));
    imsg("bsort: spawn bucket sort %d\n", fid);
    bsort_spawn(fid);
    ss.fid = fid;
    ss.started = t;
    ss.running = true;
    // The timeout path leaves this flag as it was, so it is cleared at each start.
    ss.cancel = false;
    ss.queued[fid] = 0;
    ss.count--;
    return 1;
  }
  // Marks and count can differ: bucket 5 queued twice gives a count of 2, its one sort leaves 1,
  // and the next pass finds no mark and sets 0.
  ss.count = 0;
  return 1;
}

int bsort_spawn(int fid) {
  // A scan leaves a bucket without records at NO_LIMIT and 0, which is not negative, so an empty
  // bucket does not cause a scan each time.
  if (db_range_first(fid) < 0) {
    imsg_flush("bsort: Finding bucket ranges for sorting...\n");
    bsort_ranges_scan();
  }
  char bucket[DB_PATH], result[DB_PATH], command[3 * DB_PATH];
  std::snprintf(bucket, sizeof bucket, "%s", FID_NAME(fid));
  std::snprintf(result, sizeof result, "%s", work_path("torvasrt.pat"));
  std::snprintf(command, sizeof command, "%s %s %d %s %d %d", prog_path("torvasrt"), bucket, fid, result,
                db_range_first(fid), db_range_last(fid));
  ss.pid = lib_spawn(command);
  imsg("Spawned bucket sorter %d %s\n", ss.pid, command);
  return 1;
}

int bsort_kill() {
  if (ss.pid > 0 && proc_alive(ss.pid)) proc_kill(ss.pid);
  // Cleared so that a later call cannot hit another process that was given the same number.
  ss.pid = 0;
  return 1;
}

const char* bsort_status() { return ss.status; }

// ---- Taking a result in ------------------------------------------------------------------

int bsort_result(const char* path) {
  imsg("bsort: Processing patch file from torvasrt for\n");
  FILE* f = std::fopen(path, "rb");
  if (!f) {
    filemsg("Can't open %s %s\n", path, std::strerror(errno));
    return 0;
  }
  unsigned char raw[BSORT_HEADER_BYTES];
  if (std::fread(raw, 1, sizeof raw, f) != sizeof raw) {
    filemsg("Failed to read header %s %s\n", path, "short file");
    std::fclose(f);
    return 0;
  }
  bsort_header hd = header_decode(raw);
  if (hd.version != BSORT_VERSION || !sorting_fid_ok(hd.fid)) {
    emsg("bsort mismatch version with torvasrt program %d\n", hd.version);
    std::fclose(f);
    return 0;
  }
  if (hd.success == 0) {
    emsg("torvasrt failed, examine torvasrt.log %s\n", hd.text);
    std::fclose(f);
    return 0;
  }
  // Without a sort under way ss.fid is -1, which no accepted header can match, so the result is
  // refused then as well.
  if (hd.fid != ss.fid) {
    emsg("bsort: result is for bucket %d, not the bucket being sorted %d, ignoring it\n", hd.fid, ss.fid);
    std::fclose(f);
    return 0;
  }
  std::snprintf(ss.status, sizeof ss.status, "BSort %d qued, %.80s", ss.count, hd.text);
  imsg("bsort: Patching %d entries\n", hd.count);
  std::vector<entry> entries;
  bool read = entries_read(f, hd.count, file_length(path), &entries);
  std::fclose(f);
  if (!read) return 0;

  pile_bucket_close_fid(hd.fid);
  char bucket[DB_PATH], sorted[DB_PATH];
  std::snprintf(bucket, sizeof bucket, "%s", FID_NAME(hd.fid));
  std::snprintf(sorted, sizeof sorted, "%s", path_replace_file(bucket, "torvasrt.itm"));
  int64_t sorted_size = file_length(sorted), bucket_size = file_length(bucket);
  // Sorting only changes the order of the records, so another length means that the bucket changed
  // meanwhile or the copy is incomplete. A negative length is refused even when both are equal.
  if (sorted_size != bucket_size || sorted_size < 0) {
    imsg("bsort: sorted bucket is wrong size, ignoring it %d!=%d %s\n", static_cast<int>(sorted_size),
         static_cast<int>(bucket_size), bucket);
    return 0;
  }
  if (!entries_check(entries, sorted, sorted_size)) return 0;
  if (db_index_handle() < 0 && !db_openi()) {
    filemsg("Cant open index\n");
    return 0;
  }
  if (!plan_build(hd, entries, sorted, sorted_size)) {
    emsg("bsort: result leaves records of bucket %d unmatched, ignoring it\n", hd.fid);
    plan = patch_plan{};
    return 0;
  }
  // From the rename until the last record is patched, bucket and index disagree. The pause covers
  // both steps, and the resume is reached when the swap fails too.
  index_switch_pause();
  int swapped = bucket_swap(hd.fid, sorted, bucket);
  if (swapped) bsort_patch(hd);
  index_switch_resume();
  plan = patch_plan{};
  if (!swapped) return 0;
  imsg("bsort: Patch file processed for torvasrt\n");
  return 1;
}

int bsort_patch(const bsort_header& hd) {
  // Returning here leaves the mark in place, so bsort_restart can still set the offsets.
  if (db_index_handle() < 0 && !db_openi()) return 0;
  imsg("bsort: patching from %d to %d\n", static_cast<int>(plan.from), static_cast<int>(plan.to));
  time_t start = now();
  if (items_apply(hd.fid, plan.items)) {
    crash_point("bsort_patched");
    mark_remove();
  } else {
    // The mark stays: the next start sets the offsets again.
    emsg("bsort: index patch of bucket %d not on disk, kept %s\n", hd.fid, mark_path());
  }
  imsg("bsort: patch done, took %d seconds, patched %d total %d\n", static_cast<int>(now() - start), plan.by_key,
       static_cast<int>(plan.items.size()));
  // Worth a note but no error, since plan_build has already matched every live record: 100 entries
  // with 97 found by key means that three entries had no such record.
  if (plan.by_key != hd.count) imsg("bsort: must be some deleted items %d!=%d\n", plan.by_key, hd.count);
  // Anything cached before the patch may still carry offsets of the old layout.
  db_caches_clear();
  free_gindex();
  return 1;
}

// ---- Record ranges -------------------------------------------------------------------------

void bsort_ranges_reset() {
  // A first record of -1 makes bsort_spawn and plan_build scan the index before they use a range.
  for (int fid = 0; fid < DB_FIDS; fid++) db_range_set(fid, -1, 0);
}

void bsort_ranges_scan() {
  // Starts each range inverted so that the first record sets both ends: records 7, 3 and 9 of a
  // bucket give 3 to 9.
  for (int fid = 0; fid < DB_FIDS; fid++) db_range_set(fid, NO_LIMIT, 0);
  db_index_visit(
      [](const mrec& m, void*) {
        if (!sorting_fid_ok(m.fid)) return;
        int r = static_cast<int>(m.at / FREC_SIZE);
        db_range_set(m.fid, std::min(db_range_first(m.fid), r), std::max(db_range_last(m.fid), r));
      },
      nullptr);
}

// ---- Start-up ----------------------------------------------------------------------------

int bsort_restart() {
  // No mark is the usual case: no swap was left half done.
  FILE* f = std::fopen(mark_path(), "r");
  if (!f) return 1;
  int fid = -1, count = -1;
  unsigned long long device = 0, inode = 0;
  if (std::fscanf(f, "bsort %d %llu %llu %d\n", &fid, &device, &inode, &count) != 4 || !sorting_fid_ok(fid) ||
      count < 0) {
    std::fclose(f);
    emsg("bsort: %s unreadable, removed\n", mark_path());
    mark_remove();
    return 1;
  }
  dbf_file_id now_id = dbf_identity(FID_NAME(fid));
  if (now_id.device != device || now_id.inode != inode) {
    // The sorted file never replaced the bucket: the index is still right.
    std::fclose(f);
    imsg("bsort: sort of bucket %d stopped before the swap, dropped\n", fid);
    mark_remove();
    return 1;
  }
  std::vector<patch_item> items;
  items.reserve(static_cast<size_t>(std::min(count, 1 << 22)));
  long long at = 0;
  int offset = 0;
  while (std::fscanf(f, "%lld %d\n", &at, &offset) == 2) items.push_back({at, offset});
  std::fclose(f);
  if (static_cast<int>(items.size()) != count) {
    emsg("bsort: %s holds %d of %d records\n", mark_path(), static_cast<int>(items.size()), count);
  }
  imsg("bsort: finishing the index patch of sorted bucket %d (%d records)\n", fid, static_cast<int>(items.size()));
  // With the mark kept, the next start can repeat the whole patch, including records that were
  // already set.
  if (!items_apply(fid, items)) {
    emsg("bsort: index patch of bucket %d not on disk, kept %s\n", fid, mark_path());
    return 0;
  }
  mark_remove();
  db_caches_clear();
  return 1;
}

// ---- Tests ----------------------------------------------------------------------------------

int bsort_sorting_fid() { return ss.running ? ss.fid : -1; }
int bsort_queue_count() { return ss.count; }
// Forgets the state only: a child still running is not killed, and the result and mark files stay.
void bsort_reset() {
  ss = sort_state{};
  plan = patch_plan{};
}
