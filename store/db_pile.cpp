/*
 * Keeps piles of buckets within a share of the disk space and an age limit by deleting whole
 * buckets, oldest first, and later clears the index records that still name them. A deletion first
 * puts the fid on disk in dbtrim.dat, then removes the bucket file; db_patch_index afterwards
 * zeroes the records, syncs the index and only then takes the fid off the list. BM_TRIM mirrors
 * dbtrim.dat in memory, while BM_PILE_DELETE picks the buckets the next index patch covers, so
 * db_expire_pile has to run before db_patch_index. The rest hands cancelled articles over through
 * cancel.exp and reports disk use per pile.
 */
#include "store/db_pile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <unordered_set>
#include <vector>

#include "lib/config.h"
#include "lib/crash_point.h"
#include "lib/hooks.h"
#include "lib/lib_file.h"
#include "lib/lib_proc.h"
#include "lib/lib_text.h"
#include "lib/lib_time.h"
#include "lib/log.h"
#include "store/db_append.h"
#include "store/db_bucket.h"
#include "store/db_get.h"
#include "store/db_index.h"
#include "store/db_rebuild_mark.h"
#include "store/db_start.h"
#include "store/diskuse.h"
#include "store/group_access.h"
#include "store/group_dir.h"
#include "store/match_list.h"
#include "store/pile_rule.h"
#include "store/store_hooks.h"

namespace {

constexpr int TRIM_READ_SECONDS = 60;
constexpr int LINE_MAX = 600;
// Tested before each pile's line is added, so the report can pass this size by one line.
constexpr size_t REPORT_MAX = 2000;
constexpr int USAGE_PILES = 20;
// One-second waits before dbtrim_clear gives up: the eleventh failed removal ends the process.
constexpr int CLEAR_TRIES = 10;

struct pile_state {
  time_t trim_read_at = 0;
  std::vector<uint8_t> group_marks;  // expire_groups: one per gid, empty when none
  // Kept open between calls; the device and inode below identify the file it was opened on, so
  // cancel_exp_add can tell when the path no longer leads to it.
  FILE* cancel_exp = nullptr;        // writer's stream
  dev_t cancel_dev = 0;
  ino_t cancel_ino = 0;
  std::string report;
};
pile_state pst;

// The result lives in one static buffer that the next call overwrites.
const char* work(const char* name) {
  static char buf[DB_PATH];
  return db_work_file(buf, name);
}

// The fids dbtrim.dat lists, in file order (-1: no file).
int trim_file_read(std::vector<int>& fids) {
  FILE* f = std::fopen(work("dbtrim.dat"), "r");
  if (!f) return -1;
  char line[LINE_MAX + 2];
  while (std::fgets(line, sizeof line, f)) {
    // The list ends at the first line that does not start with a digit, an empty or a negative one
    // included; a number past the last fid is only skipped.
    if (!std::isdigit(static_cast<unsigned char>(line[0]))) break;
    int fid = std::atoi(line);
    if (fid < 0 || fid >= DB_FIDS) continue;
    fids.push_back(fid);
  }
  std::fclose(f);
  return 1;
}

// Rewrites dbtrim.dat without the fids given: 1, 0 failed (the file stays).
int trim_file_remove(const std::unordered_set<int>& gone) {
  std::vector<int> fids;
  // With no list there is nothing to take off, which counts as success.
  if (trim_file_read(fids) < 0) return 1;
  std::string keep;
  for (int fid : fids)
    if (!gone.count(fid)) keep += std::to_string(fid) + "\n";
  // Fetched after trim_file_read, which uses the same static buffer.
  const char* path = work("dbtrim.dat");
  // An empty list is stored as no file at all, and a file that is already gone is as good as
  // removed.
  if (keep.empty()) {
    if (std::remove(path) != 0 && errno != ENOENT) {
      filemsg("db_expire_pile - dbtrim.idx couldn't be removed? check reason (%s)\n", std::strerror(errno));
      return 0;
    }
    imsg("db_expire_pile - dbtrim.idx removed\n");
    return 1;
  }
  if (!file_replace(path, keep.c_str())) {
    filemsg("Cannot write to %s\n", path);
    return 0;
  }
  return 1;
}

bool in_use_of(int fid, int pile) {
  const dbn_entry* e = dbn(fid);
  return e && e->inuse && e->pile == pile;
}

}  // namespace

int db_piles_used() { return ispile() || config_bool(cfg::DB_SORT) ? 1 : 0; }

// Sums the bytes of the pile's buckets in use. Buckets already recorded for deletion are left out
// of both the sum and the count, even when their file could not be removed and they went back in
// use; otherwise a pile would be trimmed again for space already given up.
double pile_used(int p, int* entries) {
  double used = 0;
  int n = 0;
  for (int fid = 0; fid < DB_FIDS; fid++) {
    if (!in_use_of(fid, p) || bucket_mark_get(fid, BM_TRIM) || bucket_mark_get(fid, BM_PILE_DELETE)) continue;
    used += dbn(fid)->used;
    n++;
  }
  if (entries) *entries = n;
  return used;
}

// Compares the pile's part of the free pile space with its share; a negative share means no limit.
// With a share of 0.25 and 40000 MB for piles, 12000 MB in use gives 0.3 and the pile is over,
// while 10000 MB gives exactly 0.25 and it is not.
int pile_over(int p) {
  double share = pile_use(p);
  if (share < 0) return 0;
  long free_mb = db_free_mb();
  // No space for piles at all: every share would be "over".
  if (free_mb <= 0) return 0;
  int entries = 0;
  double used = pile_used(p, &entries);
  double actual = used / (static_cast<double>(free_mb) * 1000000.0);
  debugmsg("pile: pile_over Share %g actual %g\n", share, actual);
  // A pile's only bucket stays however large it is, unless the share is 0, which lets the pile be
  // emptied.
  if (entries == 1 && share > 0) return 0;
  if (share >= actual) return 0;
  debugmsg("pile: pile_over true %g<%g used=%g \n", share, actual, used);
  return 1;
}

// Picks the bucket with the smallest ctime, the lowest fid on a tie, and passes it to
// pile_bucket_delete. Busy buckets and those created in the current second or later are passed
// over. The trims loop on pile_over and stop at the 0 returned when no bucket qualifies or the
// deletion was refused.
int pile_remove_oldest(int p, int immediate) {
  time_t t = now();
  int best = -1;
  time_t best_time = 0;
  for (int fid = 0; fid < DB_FIDS; fid++) {
    if (!in_use_of(fid, p) || bucket_busy(fid)) continue;
    time_t c = dbn(fid)->ctime;
    if (c >= t) continue;
    if (best < 0 || c < best_time) best = fid, best_time = c;
  }
  if (best < 0) {
    if (p > 0) {
      if (rebuild_regid_active())
        emsg("Couldn't find an oldest one to remove %d\n", p);
      else
        emsg("Couldn't find an oldest one to remove PILE %d %ld\n", p, static_cast<long>(t));
    }
    return 0;
  }
  return pile_bucket_delete(p, best, immediate);
}

int pile_bucket_delete(int p, int fid, int immediate) {
  dbn_entry* e = dbn(fid);
  if (!e) return 0;
  if (immediate) pile_buckets_close();
  // The fid is on disk before the file goes: its records stay marked dead
  // until the index patch zeroes them, across crashes of either process.
  if (!dbtrim_add(fid)) {
    emsg("pile: bucket %d not deleted, its number could not be recorded\n", fid);
    return 0;
  }
  crash_point("pile_trim_recorded");
  // An immediate deletion leaves the index records to a later db_expire_pile, which finds the fid
  // in dbtrim.dat; a deferred one marks the bucket now, so that the db_patch_index of this pass
  // zeroes them.
  if (immediate)
    db_caches_clear();
  else
    bucket_mark_set(fid, BM_PILE_DELETE, 1);
  imsg("Cyclic, deleting oldest bucket %d for pile %d \n", fid, p);
  char path[DB_PATH];
  strncpy0(path, FID_NAME(fid), DB_PATH - 1);
  e->inuse = 0;
  bucket_mark_set(fid, BM_PENDING, 0);
  // The usage is lowered before the counts are cleared, since it needs the old value of used.
  diskuse_add(-static_cast<long>(e->used));
  e->used = e->freed = 0;
  e->ctime = 0;
  cmdstat_mark(TIMER_DBDEL);
  db_read_forget(fid);
  std::remove(del_name(fid));
  if (std::remove(path) != 0) {
    // A file that was already missing counts as deleted. One that cannot be removed keeps its fid
    // in use and pending, and goes to db_later_add. The answer is 1 in each case, because the fid
    // is recorded and its articles are given up.
    if (errno == ENOENT) {
      fimsg("Can't remove (%s)\n", path);
    } else {
      filemsg("Remove {%s} failed\n", path);
      db_later_add(fid);
      bucket_mark_set(fid, BM_PENDING, 1);
      e->inuse = 1;
    }
  } else {
    imsg("Successfully deleted (%s) %d\n", path, file_exists(path) ? 1 : 0);
  }
  cmdstat_done(TIMER_DBDEL);
  crash_point("pile_trim_deleted");
  return 1;
}

// Deletes the pile's buckets older than its day limit, but nothing when fewer than three are in
// use, and not the youngest one. Days may be a fraction: 1.5 sets the limit 129600 seconds back. A
// ctime of 0 means the age is unknown: such a bucket counts towards the three but is neither the
// youngest nor deleted.
void pile_age_trim(int p) {
  int count = 0, youngest = -1;
  for (int fid = 0; fid < DB_FIDS; fid++) {
    if (!in_use_of(fid, p)) continue;
    count++;
    time_t c = dbn(fid)->ctime;
    if (c != 0 && (youngest < 0 || c > dbn(youngest)->ctime)) youngest = fid;
  }
  if (count < 3) return;
  double days = pile_days(p);
  time_t limit = now() - static_cast<time_t>(days * 3600 * 24);
  for (int fid = 0; fid < DB_FIDS; fid++) {
    if (!in_use_of(fid, p)) continue;
    if (fid == youngest) {
      imsg("Not deleting youngest bucket for this pile %d\n", fid);
      continue;
    }
    time_t c = dbn(fid)->ctime;
    if (bucket_busy(fid) || c == 0 || c >= limit) continue;
    imsg("Deleting pile which is older than %g days\n", days);
    // A refusal means dbtrim.dat could not be written, so the remaining buckets are not tried.
    if (!pile_bucket_delete(p, fid, 0)) return;
  }
}

// ---- dbtrim.dat ------------------------------------------------------------------------

int dbtrim_add(int fid) {
  const char* path = work("dbtrim.dat");
  FILE* f = std::fopen(path, "a");
  if (!f) {
    filemsg("Could not write %s\n", path);
    return 0;
  }
  // fflush hands the line to the system and fsync puts it on disk; the caller removes the bucket
  // file on the strength of this.
  bool ok = std::fprintf(f, "%d\n", fid) > 0 && std::fflush(f) == 0 && ::fsync(fileno(f)) == 0;
  // fclose stands first so that the stream is closed even when the write failed.
  ok = std::fclose(f) == 0 && ok;
  if (!ok) {
    filemsg("Could not write %s\n", path);
    return 0;
  }
  // Set only once the line is durable, so a failed call leaves the mark as it was.
  bucket_mark_set(fid, BM_TRIM, 1);
  return 1;
}

// Makes BM_TRIM match the file in both directions: listed fids gain the mark and fids no longer
// listed lose it. A missing file clears them all.
int dbtrim_read_now() {
  pst.trim_read_at = now();
  std::vector<int> fids;
  if (trim_file_read(fids) < 0) {
    for (int fid = 0; fid < DB_FIDS; fid++) bucket_mark_set(fid, BM_TRIM, 0);
    return 1;
  }
  for (int fid = 0; fid < DB_FIDS; fid++) bucket_mark_set(fid, BM_TRIM, 0);
  for (int fid : fids) {
    bucket_mark_set(fid, BM_TRIM, 1);
    debugmsg("db: Cyclic remembered to delete %d\n", fid);
  }
  return 1;
}

// Reads the list again at most once a minute; callers that need the current list use
// dbtrim_read_now.
int dbtrim_read() {
  if (now() - pst.trim_read_at < TRIM_READ_SECONDS && pst.trim_read_at != 0) return 1;
  return dbtrim_read_now();
}

void dbtrim_clear() {
  for (int fid = 0; fid < DB_FIDS; fid++) bucket_mark_set(fid, BM_PILE_DELETE, 0);
  const char* path = work("dbtrim.dat");
  // A missing file ends the loop as success. BM_TRIM is cleared only after it, so no fid loses its
  // mark while the file still lists it.
  for (int tries = 0; std::remove(path) != 0 && errno != ENOENT; tries++) {
    if (tries >= CLEAR_TRIES) {
      torva_exit("dbtrim.dat cannot be deleted", __FILE_NAME__, __LINE__);
      return;
    }
    ::sleep(1);
  }
  for (int fid = 0; fid < DB_FIDS; fid++) bucket_mark_set(fid, BM_TRIM, 0);
}

// ---- The trims -------------------------------------------------------------------------

// A half-built index lacks records of buckets still to be rebuilt: no
// bucket goes until the rebuild has ended.
bool rebuild_holds_trim() {
  if (!rebuild_mark_present()) return false;
  imsg("pile: index rebuild unfinished, no bucket trimmed\n");
  return true;
}

// Trims by space alone, deleting at once; the records of the deleted buckets stay in the index
// until it is patched. Pile 0 is not trimmed here or in db_expire_pile.
int db_piles_trim() {
  if (!config_bool(cfg::DISKIO_MIN)) imsg("db_piles_trim called\n");
  debugmsg("pile: piles trim called\n");
  if (rebuild_holds_trim()) return 1;
  dbtrim_read();
  // pile_over would answer 0 for every pile here; the check puts the reason in the log.
  if (db_free_mb() <= 0) {
    emsg("pile: no spool space left for piles (%ld MB), nothing trimmed\n", db_free_mb());
    return 1;
  }
  for (int p = 1; p < pile_count(); p++) {
    debugmsg("pile: pile trim called %d %d\n", p, pile_over(p));
    while (pile_over(p)) {
      debugmsg("pile: Removing oldest  %d %d\n", p, 0);
      if (!pile_remove_oldest(p, 1)) break;
    }
  }
  return 1;
}

int db_expire_pile() {
  if (rebuild_holds_trim()) return 1;
  pile_buckets_close();
  // The delete marks are rebuilt from dbtrim.dat, so buckets deleted at once by db_piles_trim, or
  // by a pass that ended before its index patch, are covered by the coming patch too. This is done
  // before the space check, whose early return therefore still leaves them marked.
  for (int fid = 0; fid < DB_FIDS; fid++) bucket_mark_set(fid, BM_PILE_DELETE, 0);
  dbtrim_read_now();
  for (int fid = 0; fid < DB_FIDS; fid++)
    if (bucket_mark_get(fid, BM_TRIM)) bucket_mark_set(fid, BM_PILE_DELETE, 1);
  if (db_free_mb() <= 0) {
    emsg("pile: no spool space left for piles (%ld MB), nothing trimmed\n", db_free_mb());
    return 1;
  }
  for (int p = 1; p < pile_count(); p++)
    while (pile_over(p))
      if (!pile_remove_oldest(p, 0)) break;
  // Age comes after space, so the minimum of three buckets is counted on what the space trim left.
  // Negative days mean no age limit.
  for (int p = 1; p < pile_count(); p++)
    if (pile_days(p) >= 0) pile_age_trim(p);
  return 1;
}

// ---- The index patch ------------------------------------------------------------------------

namespace {

// Context of patch_choose; marks points at pst.group_marks, which must stay unchanged until the
// index pass has ended.
struct patch_walk {
  const std::vector<uint8_t>* marks;
  bool debug;
};

// A record of a marked group or of a bucket being deleted goes. Only the
// articles of deleted buckets go to the deleted-article set: a marked
// group's listing goes alone, the article stays for its other groups.
bool patch_choose(const mrec& m, void* context) {
  const patch_walk& w = *static_cast<const patch_walk*>(context);
  if (m.fid < 0) return false;
  // The mark table is empty unless db_expire_groups_mark filled it, and then it is indexed by gid,
  // not by group number.
  bool marked = !w.marks->empty() && m.gid >= 0 && static_cast<size_t>(m.gid) < w.marks->size() &&
                (*w.marks)[static_cast<size_t>(m.gid)];
  bool deleted = bucket_mark_get(m.fid, BM_PILE_DELETE) != 0;
  if (!marked && !deleted) return false;
  if (w.debug) {
    char line[200];
    std::snprintf(line, sizeof line, "del fid[%d] gid=%d num=%d len=%d pnt=%d\n", m.fid, m.gid, m.number, m.length,
                  m.at);
    index2_log(line);
  }
  if (deleted) pile_deleted_add(m.gid, m.number);
  return true;
}

}  // namespace

// Zeroes the records of deleted buckets and marked groups, then frees the fids. For a writer the
// answer is 1 even when a step failed: the fids then stay in dbtrim.dat and keep their marks, and
// a later patch takes them up again. Repeating is harmless, as records already zeroed are not
// offered to patch_choose.
int db_patch_index() {
  if (is_reader()) return -1;
  if (db_index_handle() < 0 && !db_openi()) return 1;
  cancel_exp_apply();
  // Noted before the pass, so that only fids whose records this pass looked for are freed.
  std::unordered_set<int> zeroed;
  for (int fid = 0; fid < DB_FIDS; fid++)
    if (bucket_mark_get(fid, BM_PILE_DELETE)) zeroed.insert(fid);
  patch_walk w{&pst.group_marks, config_bool(cfg::INDEX_DEBUG) != 0};
  long count = 0;
  bool failed = !db_index_zero_if(patch_choose, &w, &count);
  if (count > 0) imsg("db: Patched %ld records in dbi.idx, handle %d\n", count, db_index_handle());
  // Group marks serve one patch only and are dropped whether or not it succeeded.
  pst.group_marks.clear();
  pst.group_marks.shrink_to_fit();
  // The fids are free again only once no record on disk names them.
  bool freed = false;
  // The order is index on disk, then the list, then the marks. A crash after the sync leaves the
  // fids listed, and the next patch finds nothing left to zero and drops them.
  if (!failed && db_index_sync()) {
    crash_point("patch_index_synced");
    if (trim_file_remove(zeroed)) {
      freed = true;
      for (int fid : zeroed) {
        bucket_mark_set(fid, BM_TRIM, 0);
        bucket_mark_set(fid, BM_PILE_DELETE, 0);
      }
    }
  }
  db_caches_clear();
  master_db_flush();
  // The master drops its dbtrim.dat on this word; while records of a deleted
  // bucket may still be on disk it must keep them out of use.
  if (expire_mode() && freed) tell_master("reuse_buckets");
  return 1;
}

// ---- cancel.exp -------------------------------------------------------------------------

void cancel_exp_add(int gid, int number) {
  if (!ispile()) return;
  const char* path = work("cancel.exp");
  struct stat st;
  // The pile pass takes the file away: follow the path, not the old file.
  if (pst.cancel_exp && (::stat(path, &st) != 0 || st.st_dev != pst.cancel_dev || st.st_ino != pst.cancel_ino)) {
    std::fclose(pst.cancel_exp);
    pst.cancel_exp = nullptr;
  }
  if (!pst.cancel_exp) {
    pst.cancel_exp = std::fopen(path, "a");
    if (!pst.cancel_exp) {
      filemsg("Could no write %s\n", path);
      return;
    }
    struct stat own;
    if (::fstat(fileno(pst.cancel_exp), &own) == 0) pst.cancel_dev = own.st_dev, pst.cancel_ino = own.st_ino;
  }
  std::fprintf(pst.cancel_exp, "%d %d\n", gid, number);
  // Flushed line by line, so a pass in another process that takes the file finds the pair in it.
  std::fflush(pst.cancel_exp);
}

void cancel_exp_apply() {
  if (pst.cancel_exp) std::fclose(pst.cancel_exp);
  pst.cancel_exp = nullptr;
  char path[DB_PATH], taken[DB_PATH];
  db_work_file(path, "cancel.exp");
  db_work_file(taken, "cancel.exp.run");
  // A file taken by a pass that did not finish is read first.
  if (std::rename(path, taken) != 0 && !file_exists(taken)) {
    imsg("No cancel.exp data waiting\n");
    return;
  }
  FILE* f = std::fopen(taken, "r");
  if (!f) {
    imsg("No cancel.exp data waiting\n");
    return;
  }
  char line[LINE_MAX];
  while (std::fgets(line, sizeof line, f)) {
    char* words[16];
    // Lines with fewer than two words are skipped.
    if (lib_tokenize(line, words, " \r\n", 16) < 2) continue;
    pile_deleted_add(std::atoi(words[0]), std::atoi(words[1]));
  }
  std::fclose(f);
  std::remove(taken);
}

// Replaces all earlier marks; the next db_patch_index uses them up. Patterns are lowered to suit
// the lower-case group names, and null is taken as an empty list.
void db_expire_groups_mark(const char* patterns) {
  std::string lower = patterns ? patterns : "";
  for (char& c : lower) c = static_cast<char>(lib_tolower(static_cast<unsigned char>(c)));
  pst.group_marks.assign(static_cast<size_t>(db_gid_limit()), 0);
  for (int g = 0; g < group_count(); g++) {
    int gid = group_gid(g);
    if (gid >= 0 && gid < db_gid_limit())
      pst.group_marks[static_cast<size_t>(gid)] = match_list(lower.c_str(), group_name_lc(g)) ? 1 : 0;
  }
}

// ---- Reports ------------------------------------------------------------------------------

const char* db_piles_report() {
  bool moved = config_bool(cfg::HISTORY_MOVED);
  long free_mb = db_free_mb();
  char line[1200];
  // With HISTORY_MOVED set, both the history and dbi.idx figures print as 0.
  std::snprintf(line, sizeof line,
                "Disk space %dMB - history*2=%dMB,xover=%dMB,dbi.idx*2=%dMB = %dMB for piles\r\n",
                static_cast<int>(db_total_mb()), moved ? 0 : static_cast<int>(hist_size_k() * 2 / 1000),
                config_bool(cfg::XOVER_MOVED) ? 0 : static_cast<int>(xover_storage_k() / 1000),
                moved ? 0 : static_cast<int>(db_index_length() * 2 / 1000 / 1000), static_cast<int>(free_mb));
  pst.report = line;
  for (int p = 0; p < pile_count() && pst.report.size() <= REPORT_MAX; p++) {
    double share = pile_use(p), days = pile_days(p), used = pile_used(p);
    double actual = free_mb > 0 ? used / (static_cast<double>(free_mb) * 1000000.0) : 0;
    char share_text[80], days_text[40];
    // Shows the used part beside the share. A share of 0.25 with 0.2 in use works out at 19.9992
    // and prints as "20.0/25.0%"; the small addend avoids a division by zero for a share of 0,
    // whose used part prints as 0.0.
    if (share < 0)
      std::snprintf(share_text, sizeof share_text, "%3.1f/(nolimit) ", actual * 100 / 1.00001);
    else
      std::snprintf(share_text, sizeof share_text, "%3.1f/%3.1f%% ", actual * share * 100 / (share + 0.00001),
                    share * 100);
    if (days < 0)
      std::snprintf(days_text, sizeof days_text, "      ");
    else
      std::snprintf(days_text, sizeof days_text, "days=%g ", days);
    std::snprintf(line, sizeof line, "  Pile %d, %s%8.0fMB, %s%s%s%s\n", p, share_text, used / 1000000,
                  pile_sort(p) ? "Sort " : "", p == unread_pile() ? "Unread " : "", days_text, pile_groups(p));
    pst.report += line;
  }
  return pst.report.c_str();
}

void showpiles(int ch) { chan_puts(ch, db_piles_report()); }

namespace {

// Sizes are in units of 100 bytes, so 10000 units make one MB.
struct usage_walk {
  std::vector<uint8_t> marked;  // per gid
  long total = 0;
  int articles = 0;
  long pile_size[USAGE_PILES] = {};
  int pile_items[USAGE_PILES] = {};
};

void usage_visit(const mrec& m, void* context) {
  usage_walk& u = *static_cast<usage_walk*>(context);
  if (m.length == 0 || m.gid < 0 || static_cast<size_t>(m.gid) >= u.marked.size() || !u.marked[static_cast<size_t>(m.gid)])
    return;
  // Rounded per record: 12345 bytes count as 123 units, and a record under 50 bytes adds none but
  // still counts as an article.
  long size = (m.length + 50) / 100;
  u.total += size;
  // The index has one record per group, so an article in two marked groups is counted twice, size
  // included.
  u.articles++;
  const dbn_entry* e = dbn(m.fid);
  // Piles from USAGE_PILES up enter the totals but get no line of their own.
  if (e && e->pile >= 0 && e->pile < USAGE_PILES) {
    u.pile_size[e->pile] += size;
    u.pile_items[e->pile]++;
  }
}

}  // namespace

// Adds up the live index records of the groups that match the patterns, in one pass over the
// index. Prints a line for each pile with items and returns the total in units of 100 bytes, not
// in bytes.
long diskuse(int ch, int* groups, const char* patterns, int* articles) {
  usage_walk u;
  u.marked.assign(static_cast<size_t>(db_gid_limit()), 0);
  std::string lower = patterns ? patterns : "";
  for (char& c : lower) c = static_cast<char>(lib_tolower(static_cast<unsigned char>(c)));
  int n = 0;
  for (int g = 0; g < group_count(); g++) {
    int gid = group_gid(g);
    if (gid < 0 || gid >= db_gid_limit() || !match_list(lower.c_str(), group_name_lc(g))) continue;
    u.marked[static_cast<size_t>(gid)] = 1;
    n++;
  }
  db_index_visit(usage_visit, &u);
  for (int p = 0; p < USAGE_PILES; p++) {
    if (u.pile_items[p] == 0) continue;
    char line[120];
    // Whole MB, rounded down: 9999 units print as 0 MB.
    std::snprintf(line, sizeof line, "Pile %d, %d items, %d MB\r\n", p, u.pile_items[p],
                  static_cast<int>(u.pile_size[p] / 10000));
    chan_puts(ch, line);
  }
  *groups = n;
  *articles = u.articles;
  return u.total;
}
