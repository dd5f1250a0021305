/*
 * Sorts the newest part of dbi.idx in place and then mends what pointed into it. sort_lastmb saves
 * the old records, writes the layout built by lay_out and fills the state in ss; sort_lastmb_scan
 * then walks the older records in slices, pointing their links at the new offsets. While that
 * runs, sort_jump_patch gives chain walks the offsets the scan has yet to write. The order on disk
 * carries the crash safety: saved copy, rewritten region, state byte, links and first entries,
 * then removal of the copy. sort_lastmb_recover repeats the same steps from the saved copy at
 * start-up, on its own descriptor because the index is not open yet.
 */
#include "store/db_sort.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "lib/config.h"
#include "lib/crash_point.h"
#include "lib/hooks.h"
#include "lib/lib_file.h"
#include "lib/lib_time.h"
#include "lib/log.h"
#include "store/db_bucket.h"
#include "store/db_cancel.h"
#include "store/db_index.h"
#include "store/db_patch.h"
#include "store/db_rebuild_mark.h"
#include "store/dbf.h"
#include "store/dbi.h"
#include "store/group_dir.h"
#include "store/index_switch.h"
#include "store/le_bytes.h"
#include "store/store_hooks.h"

namespace {

// Records, not bytes: a sort takes at least this many, or the whole index when it is shorter.
constexpr long SIZE_MIN = 10000;
// A repair slice handles at most this many records.
constexpr long SCAN_SLICE = 50001;
// Records per read, so the buffers of the repair scan and of the recovery are 5000 x 20 = 100000
// bytes.
constexpr long READ_BLOCK = 5000;
constexpr size_t SAVE_HEAD = 20;
constexpr char SAVE_MAGIC[4] = {'L', 'M', 'B', '1'};
constexpr char NEED_TEXT[] = "Need resort";

// State that outlives a call. region_at, region_end, moved and repaired describe one sort and have
// meaning only while running is set; size, last_start and sorted_upto carry over from one sort to
// the next.
struct sort_state {
  bool running = false;    // the repair scan is under way
  int32_t region_at = 0;   // region start (byte offset)
  int32_t region_end = 0;  // start + records read x 20
  int64_t scan_rec = 0;    // repair position (record number)
  time_t last_start = 0;
  int64_t sorted_upto = 0;  // index length after the last sort
  long size = 0;            // sort size, computed once
  std::vector<int32_t> moved;     // per gid: first record in the region, -1 none
  std::vector<uint8_t> repaired;  // per gid: its link from before the region is set
};
sort_state ss;

const char* save_path() {
  static char path[DB_PATH];
  return db_work_file(path, "lastmb.sav");
}

const char* need_path() {
  static char path[DB_PATH];
  return db_work_file(path, "resort.dat");
}

// The region laid out in order: its bytes and per gid moved its first and
// last record there.
struct layout {
  std::vector<unsigned char> bytes;
  std::vector<std::pair<int32_t, int32_t>> firsts, lasts;
  long kept = 0;
};

// The sort key with the record's old position, so that sorting moves these small entries and each
// record is copied just once, into its final place.
struct node {
  uint32_t gid;
  int32_t number;
  uint32_t i;  // record index in the region
};

// Builds the sorted region without touching the index. Example with region_at 1000 and the records
// gid 7 number 12, gid 3 number 5, gid 7 number 11, gid 3 number 4 deleted: the order becomes 3/5,
// 7/11, 7/12, empty, at 1000, 1020, 1040 and 1060, with links -1, 1040, -1, -1. firsts holds
// 3:1000 and 7:1020, lasts 3:1000 and 7:1040, and kept is 3.
layout lay_out(const unsigned char* recs, long n, int32_t region_at) {
  layout out;
  std::vector<node> nodes;
  nodes.reserve(static_cast<size_t>(n));
  std::unordered_set<uint32_t> live;
  std::unordered_map<uint32_t, uint32_t> anchor;  // gid: its last deleted record
  for (long i = 0; i < n; i++) {
    frec f;
    std::memcpy(f.bytes, recs + FREC_SIZE * i, FREC_SIZE);
    mrec m;
    // A record that does not decode is left out; an empty one at the region's end makes up for it.
    if (!frectomrec(&f, region_at + static_cast<int32_t>(FREC_SIZE * i), &m)) continue;
    uint32_t gid = static_cast<uint32_t>(m.gid);
    if (m.length == 0) {
      // Later records overwrite earlier ones, which leaves the last deleted record of the gid.
      anchor[gid] = static_cast<uint32_t>(i);
      continue;
    }
    live.insert(gid);
    nodes.push_back({gid, m.number, static_cast<uint32_t>(i)});
  }
  // A gid whose records here are all deleted keeps one: its chain from
  // before the region and its last record must stay its own.
  for (const auto& [gid, i] : anchor) {
    // With a live record present the gid has its place in the region, and its deleted records are
    // dropped.
    if (live.count(gid)) continue;
    mrec m;
    frec f;
    std::memcpy(f.bytes, recs + FREC_SIZE * i, FREC_SIZE);
    // The result needs no test: this record decoded in the loop above, or it would not be in
    // anchor.
    frectomrec(&f, 0, &m);
    nodes.push_back({gid, m.number, i});
  }
  // The old index breaks ties between equal numbers, so the order depends on the input alone. The
  // recovery relies on that: it lays the saved records out again and uses the first offsets saved
  // before the crash.
  std::sort(nodes.begin(), nodes.end(), [](const node& a, const node& b) {
    if (a.gid != b.gid) return a.gid < b.gid;
    if (a.number != b.number) return a.number < b.number;
    return a.i < b.i;
  });
  out.kept = static_cast<long>(nodes.size());
  out.bytes.assign(static_cast<size_t>(n) * FREC_SIZE, 0);
  for (size_t k = 0; k < nodes.size(); k++) {
    unsigned char* to = out.bytes.data() + FREC_SIZE * k;
    // The copy brings the old link along in bytes 16-19; the next lines replace it, since it names
    // an offset from before the sort.
    std::memcpy(to, recs + FREC_SIZE * static_cast<size_t>(nodes[k].i), FREC_SIZE);
    int32_t at = region_at + static_cast<int32_t>(FREC_SIZE * k);
    bool same_next = k + 1 < nodes.size() && nodes[k + 1].gid == nodes[k].gid;
    le_put32(to + 16, same_next ? at + FREC_SIZE : -1);
    if (k == 0 || nodes[k - 1].gid != nodes[k].gid) out.firsts.push_back({static_cast<int32_t>(nodes[k].gid), at});
    if (!same_next) out.lasts.push_back({static_cast<int32_t>(nodes[k].gid), at});
  }
  // Empty records keep the region's size.
  for (size_t k = nodes.size(); k < static_cast<size_t>(n); k++) le_put32(out.bytes.data() + FREC_SIZE * k + 16, -1);
  return out;
}

// Points a record's link into the old region at its gid's first record
// there: 1 when the bytes changed.
int repair(unsigned char* bytes, int32_t at, int32_t region_at, int32_t region_end, const std::vector<int32_t>& moved,
           std::vector<uint8_t>& repaired) {
  // Bytes 16-19 of a record hold the offset of the next record of its gid. An end of chain (-1)
  // lies below any region start and so is left alone by the range test.
  int32_t next = le_get32(bytes + 16);
  if (next < region_at || next >= region_end) return 0;
  frec f;
  std::memcpy(f.bytes, bytes, FREC_SIZE);
  mrec m;
  if (!frectomrec(&f, at, &m) || m.gid < 0 || static_cast<size_t>(m.gid) >= moved.size()) return 0;
  int32_t first = moved[static_cast<size_t>(m.gid)];
  if (first < 0) return 0;
  // Set even when the link is already right. The mark says that an older record leads into the
  // region, so the gid's first entry must not be moved there at the end of the scan.
  repaired[static_cast<size_t>(m.gid)] = 1;
  // An equal link needs no write, which also makes a second pass over repaired records harmless.
  if (next == first) return 0;
  le_put32(bytes + 16, first);
  return 1;
}

// The saved region, synced and renamed in place, then resort.dat.
bool save_write(int32_t region_at, const std::vector<unsigned char>& recs, long n, const layout& l) {
  // Head, old records, then 8 bytes per gid: 3 records of 2 gids give 20 + 60 + 16 = 96 bytes. The
  // zero fill leaves the state byte at 4 as "rewrite pending".
  std::vector<unsigned char> image(SAVE_HEAD + recs.size() + 8 * l.firsts.size(), 0);
  std::memcpy(image.data(), SAVE_MAGIC, 4);
  le_put32(image.data() + 8, region_at);
  le_put32(image.data() + 12, static_cast<int32_t>(n));
  le_put32(image.data() + 16, static_cast<int32_t>(l.firsts.size()));
  std::memcpy(image.data() + SAVE_HEAD, recs.data(), recs.size());
  unsigned char* p = image.data() + SAVE_HEAD + recs.size();
  for (const auto& [gid, at] : l.firsts) {
    le_put32(p, gid);
    le_put32(p + 4, at);
    p += 8;
  }
  if (dbf_write_whole(save_path(), image.data(), image.size(), 1) != 1) {
    filemsg("Cannot write to %s\n", save_path());
    return false;
  }
  if (dbf_write_whole(need_path(), NEED_TEXT, std::strlen(NEED_TEXT), 1) != 1) {
    filemsg("Cannot write to %s\n", need_path());
    // The caller gives up the sort here with the index untouched, so no saved region may remain
    // for a start to act on.
    std::remove(save_path());
    return false;
  }
  return true;
}

// Notes in the saved region that dbi.idx holds the sorted region (synced).
void save_mark_rewritten() {
  // Changes the one state byte in place. It may be called only after the region is synced: a start
  // that reads 1 here does not write the region again.
  int fd = ::open(save_path(), O_WRONLY);
  unsigned char one = 1;
  bool ok = fd >= 0 && ::pwrite(fd, &one, 1, 4) == 1 && ::fdatasync(fd) == 0;
  if (fd >= 0) ::close(fd);
  if (!ok) filemsg("Cannot write to %s\n", save_path());
}

void save_remove() {
  std::remove(save_path());
  std::remove(need_path());
}

long sort_size() {
  if (ss.size > 0) return ss.size;
  long n = config_num(cfg::SORT_SIZE);
  // Without a setting the size is a fifteenth of the index: 3,000,000 records give 200,000, while
  // 90,000 give 6,000, raised to 10,000. The value is kept until sort_lastmb_reset, however much
  // the index grows.
  if (n <= 0) n = static_cast<long>(db_index_length() / FREC_SIZE / 15);
  ss.size = std::max(n, SIZE_MIN);
  imsg("Continuous sort size is %dk\n", static_cast<int>(ss.size * FREC_SIZE / 1024));
  return ss.size;
}

// Passes that address records by number must not see them move.
bool sort_may_start() {
  // sort_lastmb does not ask this itself; its callers here, the tick and test_lastmb, must do so
  // first.
  return !idx_held() && !cancel_running() && !doexpire_running() && !dopatch_running() && !db_resort_running() &&
         !rebuild_mark_present();
}

void sort_start(time_t t) {
  // Time and length are noted whether or not the sort succeeds, so a failing one is not tried
  // again every second.
  ss.last_start = t;
  sort_lastmb();
  ss.sorted_upto = db_index_length();
}

}  // namespace

int sort_lastmb_running() { return ss.running ? 1 : 0; }

int32_t sort_jump_patch(int gid, int32_t next, int32_t current) {
  // Only a step from before the region (or from the first entry, current -1) into it is
  // redirected; links inside and after the region are already in the new order. With a region from
  // 200000 to 400000 and the gid's first record at 200040, a step from 40 to 260000 goes to 200040
  // instead.
  if (!ss.running || next < ss.region_at || next >= ss.region_end || current >= ss.region_at) return next;
  // The table was sized when the sort ran; a gid beyond it had no entry then.
  if (gid < 0 || static_cast<size_t>(gid) >= ss.moved.size()) return next;
  // Both a link not yet repaired and one already set lead here.
  int32_t first = ss.moved[static_cast<size_t>(gid)];
  if (first != next) imsg("Sort in progress, patching jump %d:%d->%d\n", gid, next, first);
  return first;
}

int sort_lastmb() {
  if (is_reader() || ss.running) return 0;
  if (db_index_handle() < 0 && !db_openi()) return 0;
  imsg("Starting sort lastmb\n");
  long size = sort_size();
  int64_t records = db_index_length() / FREC_SIZE;
  // With 1,000,000 records and a size of 66,666 the region starts at record 933,334, byte offset
  // 18,666,680, and reaches to the end of the index.
  int64_t start = std::max<int64_t>(0, records - size);
  long n = static_cast<long>(records - start);
  int32_t region_at = static_cast<int32_t>(start * FREC_SIZE);
  imsg("Starting sort lastmb from %d\n", region_at);
  if (n == 0) return 0;
  // The held history lines first: a start after a crash looks for their
  // articles among the newest records in arrival order.
  hist_commit();
  int h = db_index_handle();
  std::vector<unsigned char> old(static_cast<size_t>(n) * FREC_SIZE);
  dbi_seek(h, region_at, 0);
  long got = dbi_read(h, old.data(), static_cast<long>(old.size()));
  // Back to the end before the length is tested, so that the failure return leaves the handle
  // there as well.
  dbi_seek(h, 0, 2);
  if (got != static_cast<long>(old.size())) {
    filemsg("lastmb update failed\n");
    return 0;
  }
  layout l = lay_out(old.data(), n, region_at);
  imsg("Writing new data %d records\n", static_cast<int>(l.kept));
  // Without the saved copy on disk nothing may be overwritten: a half-written region could not be
  // put right.
  if (!save_write(region_at, old, n, l)) return 0;
  crash_point("lastmb_saved");
  // In two writes, so that a crash can fall between them.
  long half = n / 2 * FREC_SIZE;
  dbi_seek(h, region_at, 0);
  bool ok = dbi_write(h, l.bytes.data(), half) == half;
  crash_point("lastmb_rewrite_mid");
  imsg("Filling in gap of %d records\n", static_cast<int>(n - l.kept));
  long rest = static_cast<long>(l.bytes.size()) - half;
  ok = dbi_write(h, l.bytes.data() + half, rest) == rest && ok;
  dbi_seek(h, 0, 2);
  // The sync has to come before the mark, or a crash could leave the state byte at 1 with the old
  // region still in the file.
  if (!ok || !db_index_sync())
    filemsg("lastmb update failed\n");
  else
    save_mark_rewritten();
  crash_point("lastmb_rewritten");
  imsg("Finding first gid's\n");
  ss.region_at = region_at;
  ss.region_end = region_at + static_cast<int32_t>(n * FREC_SIZE);
  size_t gids = static_cast<size_t>(db_gid_limit());
  ss.moved.assign(gids, -1);
  ss.repaired.assign(gids, 0);
  int32_t* last = db_gid_last();
  // Just moved is filled here. Whether a gid's first entry has to change is known only once the
  // scan has looked for older links, and until then sort_jump_patch redirects that entry. A
  // negative gid turns into a huge size_t and fails the bound.
  for (const auto& [gid, at] : l.firsts)
    if (static_cast<size_t>(gid) < gids) ss.moved[static_cast<size_t>(gid)] = at;
  // The region runs to the end of the index, so a gid's last record there is its last of all; the
  // table in memory is right from here on and is written when the scan ends.
  for (const auto& [gid, at] : l.lasts)
    if (static_cast<size_t>(gid) < gids) last[gid] = at;
  imsg("Now scan any still left and set gid_first correctly\n");
  ss.running = true;
  ss.scan_rec = 0;
  db_caches_clear();
  return 1;
}

int sort_lastmb_scan() {
  if (!ss.running) return 0;
  // Records from the region on were linked by lay_out, so the scan stops at its start.
  int64_t region_rec = ss.region_at / FREC_SIZE;
  imsg("Scanning for inbound pointers %d/%d \n", static_cast<int>(ss.scan_rec), static_cast<int>(region_rec));
  if (db_index_handle() < 0 && !db_openi()) return 1;
  int h = db_index_handle();
  std::vector<unsigned char> buf(READ_BLOCK * FREC_SIZE);
  long handled = 0;
  while (ss.scan_rec < region_rec) {
    if (handled >= SCAN_SLICE) {
      dbi_seek(h, 0, 2);
      return 1;
    }
    // A full slice is ten reads of 5000 and one of a single record; near the region the remaining
    // distance is the limit.
    long want = static_cast<long>(std::min<int64_t>({READ_BLOCK, region_rec - ss.scan_rec, SCAN_SLICE - handled}));
    dbi_seek(h, ss.scan_rec * FREC_SIZE, 0);
    long whole = dbi_read(h, buf.data(), want * FREC_SIZE) / FREC_SIZE;
    for (long i = 0; i < std::max(whole, 0L); i++) {
      unsigned char* rec = buf.data() + FREC_SIZE * i;
      int32_t at = static_cast<int32_t>((ss.scan_rec + i) * FREC_SIZE);
      if (!repair(rec, at, ss.region_at, ss.region_end, ss.moved, ss.repaired)) continue;
      // Writes the four link bytes alone. A crash between two such writes leaves old and new links
      // mixed, which the recovery sorts out by checking them all again.
      dbi_seek(h, at + 16, 0);
      if (dbi_write(h, rec + 16, 4) != 4) filemsg("lastmb update failed\n");
      crash_point("lastmb_repair");
    }
    handled += std::max(whole, 0L);
    ss.scan_rec += std::max(whole, 0L);
    if (whole < want) break;
  }
  dbi_seek(h, 0, 2);
  ss.running = false;
  // A gid with records in the region and no older link into it begins its chain there, so its
  // first entry gets the new offset. For the others the first entry names an older record that did
  // not move.
  for (size_t g = 0; g < ss.moved.size(); g++)
    if (ss.moved[g] >= 0 && !ss.repaired[g]) dbfirst_put(static_cast<int>(g), ss.moved[g]);
  // The links and first entries are on disk before the saved region goes.
  db_index_sync();
  db_write_last();
  ss.moved = {};
  ss.repaired = {};
  db_caches_clear();
  // The saved region goes last: up to here a crash is mended from it.
  save_remove();
  master_db_flush();
  imsg("lastmb sort completed\n");
  return 0;
}

// Weak: a test of the background pass records these calls instead.
__attribute__((weak)) void sort_lastmb_finish() {
  while (sort_lastmb_scan()) {
  }
}

__attribute__((weak)) void sort_lastmb_tick() {
  // A repair under way goes on whatever the setting, the schedule and the other passes say,
  // because links stay wrong on disk until it ends.
  if (ss.running) {
    sort_lastmb_scan();
    return;
  }
  if (is_reader() || !config_bool(cfg::SORT_LASTMB) || !sort_may_start()) return;
  if (db_index_handle() < 0 && !db_openi()) return;
  time_t t = now();
  long freq = config_num(cfg::SORT_FREQ);
  // The setting counts minutes: 30 means more than 1800 seconds since the last start. After a
  // reset last_start is 0, so the first tick that gets this far sorts.
  if (t - ss.last_start > freq * 60) {
    sort_start(t);
    return;
  }
  // Early sort on growth: more new records than one region holds would leave some of them outside
  // the next one.
  if ((db_index_length() - ss.sorted_upto) / FREC_SIZE > sort_size() && t != ss.last_start) sort_start(t);
}

// Ignores both the schedule and the SORT_LASTMB setting, but not the passes that forbid a sort.
int test_lastmb() {
  if (!ss.running && !is_reader() && sort_may_start()) sort_start(now());
  return 1;
}

int sort_lastmb_saved() { return file_exists(save_path()); }

void sort_lastmb_reset() { ss = sort_state{}; }

// Works from the saved file and dbi.idx alone, and can be repeated after another crash, since the
// same input gives the same region, links and tables. db_start stops on -1 and queues resort_index
// on 0.
int sort_lastmb_recover() {
  if (!sort_lastmb_saved()) return 1;
  std::string image;
  {
    FILE* f = std::fopen(save_path(), "rb");
    if (f) {
      char chunk[65536];
      size_t got;
      while ((got = std::fread(chunk, 1, sizeof chunk, f)) > 0) image.append(chunk, got);
      std::fclose(f);
    }
  }
  const unsigned char* b = reinterpret_cast<const unsigned char*>(image.data());
  bool whole = image.size() >= SAVE_HEAD && std::memcmp(b, SAVE_MAGIC, 4) == 0;
  int32_t region_at = whole ? le_get32(b + 8) : 0;
  int32_t n = whole ? le_get32(b + 12) : 0;
  int32_t moved_count = whole ? le_get32(b + 16) : 0;
  // The size must match the counts exactly, so a cut or lengthened file is refused before anything
  // in the index is changed.
  whole = whole && region_at >= 0 && n >= 0 && moved_count >= 0 &&
          image.size() == SAVE_HEAD + static_cast<size_t>(n) * FREC_SIZE + 8 * static_cast<size_t>(moved_count);
  char idx[DB_PATH];
  db_work_file(idx, "dbi.idx");
  int fd = whole ? ::open(idx, O_RDWR) : -1;
  // Tested before fd, which is -1 in this case too; the two failures need different answers.
  if (!whole) {
    emsg("Saved sort region %s is damaged, ignoring it\n", save_path());
    std::remove(save_path());
    return 0;
  }
  if (fd < 0) {
    filemsg("Cannot open %s\n", idx);
    return -1;
  }
  emsg("Shutdown occured while index was sorting, finishing the sort\n");
  const unsigned char* recs = b + SAVE_HEAD;
  int32_t region_end = region_at + n * FREC_SIZE;
  bool ok = true;
  // The layout is made from the saved records, never from dbi.idx: after a crash between the two
  // writes the first half there is already sorted, and records it replaced may exist only in the
  // saved copy.
  if (b[4] == 0) {
    layout l = lay_out(recs, n, region_at);
    ok = ::pwrite(fd, l.bytes.data(), l.bytes.size(), region_at) == static_cast<ssize_t>(l.bytes.size());
  }
  size_t gids = static_cast<size_t>(db_gid_limit());
  std::vector<int32_t> moved(gids, -1);
  std::vector<uint8_t> repaired(gids, 0);
  const unsigned char* p = recs + static_cast<size_t>(n) * FREC_SIZE;
  // The offsets come from the file because with state 1 no layout is made here.
  for (int32_t k = 0; k < moved_count; k++, p += 8) {
    int32_t gid = le_get32(p);
    if (gid >= 0 && static_cast<size_t>(gid) < gids) moved[static_cast<size_t>(gid)] = le_get32(p + 4);
  }
  // The links into the region, then first and last from the file's order.
  int32_t* first = db_gid_first();
  int32_t* last = db_gid_last();
  // Both tables are built anew from the index, so whatever the crash left in their files does not
  // matter.
  std::fill(first, first + gids, -1);
  std::fill(last, last + gids, -1);
  std::vector<unsigned char> buf(READ_BLOCK * FREC_SIZE);
  for (int64_t pos = 0;; pos += static_cast<int64_t>(buf.size())) {
    ssize_t got = ::pread(fd, buf.data(), buf.size(), pos);
    if (got < FREC_SIZE) break;
    for (ssize_t i = 0; i + FREC_SIZE <= got; i += FREC_SIZE) {
      int32_t at = static_cast<int32_t>(pos + i);
      // The repair comes before the record is decoded below and applies just to records older than
      // the region.
      if (at < region_at && repair(buf.data() + i, at, region_at, region_end, moved, repaired))
        ok = ::pwrite(fd, buf.data() + i + 16, 4, at + 16) == 4 && ok;
      frec f;
      std::memcpy(f.bytes, buf.data() + i, FREC_SIZE);
      mrec m;
      if (!frectomrec(&f, at, &m) || static_cast<size_t>(m.gid) >= gids) continue;
      // The file is read in rising offsets: the first record met for a gid stays its first, and
      // each later one replaces its last.
      if (first[m.gid] < 0) first[m.gid] = at;
      last[m.gid] = at;
    }
  }
  // The index is synced before the two tables that point into it are written.
  ok = ::fdatasync(fd) == 0 && ok;
  ::close(fd);
  // The saved region is kept on failure, so the next start goes through the whole recovery again.
  if (!ok || !db_write_first() || !db_write_last()) {
    filemsg("lastmb update failed\n");
    return -1;
  }
  save_remove();
  imsg("lastmb sort completed\n");
  return 1;
}
