#include "store/db_start.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "lib/config.h"
#include "lib/date_parse.h"
#include "lib/hooks.h"
#include "lib/lib_file.h"
#include "lib/lib_proc.h"
#include "lib/lib_time.h"
#include "lib/log.h"
#include "lib/nntp_sock.h"
#include "lib/sary.h"
#include "lib/str.h"
#include "store/bsort.h"
#include "store/db_append.h"
#include "store/db_bucket.h"
#include "store/db_cancel.h"
#include "store/db_del.h"
#include "store/db_get.h"
#include "store/db_index.h"
#include "store/db_pile.h"
#include "store/db_purge.h"
#include "store/db_rebuild_mark.h"
#include "store/db_scan.h"
#include "store/db_sort.h"
#include "store/dbf.h"
#include "store/dbi.h"
#include "store/diskuse.h"
#include "store/group.h"
#include "store/group_access.h"
#include "store/index_switch.h"
#include "store/store_hooks.h"

namespace {

// Descriptors the server needs: its channels, the store's handles and a
// margin for logs, history, overview and work files.
constexpr int FILES_WANTED = NNTP_SLOTS + DBF_SLOTS + 100;
constexpr const char* CHECK_TEXT = "Database Check File\n";
// The end of a refusal over the index: how to make it again.
constexpr const char* REBUILD_HINT = "; torva -rebuild_index rebuilds it from the buckets";
constexpr int HASH_DIRS = 100;
// A bucket counts among the newest when its file changed at most this long
// before dbi.idx did: the buckets being filled when the writer stopped, and
// a purge output the expire process wrote meanwhile. Older buckets' bytes
// past their last index record are articles a resort dropped.
constexpr time_t NEWEST_BUCKET_SPAN = 3600;

// A bucket the check found empty by its .del list.
struct empty_bucket {
  int fid;
  std::string path;
};

struct start_state {
  bool rebuild_asked = false;  // -rebuild_index
  std::vector<empty_bucket> empty_buckets;  // found by the running check
  time_t tick_at = 0;
  int64_t live_records = 0;  // live records the index held at start
  bool after_crash = false;  // the writer's start found the last run ended without a shutdown
  time_t index_changed = 0;  // dbi.idx's modification time before the start touched it
  string_object* dbn_text = nullptr;
  string_object* disks_text = nullptr;
  char status[400] = {};
  long misses = 0;  // articles asked for and not stored, since the start
};
start_state st;

// The writer of the store: not a read-only process, not the expire process.
bool store_writer() { return !is_reader() && !expire_mode(); }

const char* check_file(char (&buf)[DB_PATH]) { return db_work_file(buf, "dbi.chk"); }

// Why the writer's lock on path could not be taken (lib_lock_file result r,
// errno as it left it).
void lock_reason(char* reason, size_t size, const char* path, int r) {
  if (r == 0)
    std::snprintf(reason, size, "Another server is writing this spool, %s is locked", path);
  else
    std::snprintf(reason, size, "Cannot lock %s: %s", path, std::strerror(errno));
}

// The writer's lock on a directory's store.lock; false (logged, the reason
// in `reason`) when another process holds it or it cannot be made.
bool lock_directory(const char* dir, char (&reason)[DB_PATH + 100]) {
  char path[DB_PATH];
  std::snprintf(path, sizeof path, "%sstore.lock", dir);
  int r = lib_lock_file(path);
  if (r == 1) return true;
  lock_reason(reason, sizeof reason, path, r);
  emsg("FATAL: %s\n", reason);
  if (r == 0) std::snprintf(reason, sizeof reason, "Store locked by another server");
  return false;
}

// The single current append bucket: chosen, perhaps without its file yet.
bool current_single_bucket(int fid) { return !db_piles_used() && fid == db_append().fid; }

void remove_matching(const char* dir, const char* pattern) {
  string_array* names = sary_new();
  read_dir_matching(names, dir, pattern);
  for (int i = 0; i < sary_count(names); i++) {
    char path[DB_PATH];
    std::snprintf(path, sizeof path, "%s%s", dir, sary_get(names, i));
    imsg("Remove old file %s\n", path);
    std::remove(path);
  }
  sary_free(names);
}

// Stale work files of an earlier run: incoming-article buffers. Local post
// files (local_*.itm) wait in the feeds' queues; the posting side clears the
// ones no queue names.
void db_remove_stale_files() {
  char dir[DB_PATH];
  std::snprintf(dir, sizeof dir, "%s", work_path(""));
  remove_matching(dir, "big_*.tmp");
  char big[DB_PATH];
  std::snprintf(big, sizeof big, "%s", work_path("big/"));
  remove_matching(big, "big_*.tmp");
}

// Moves every file matching the pattern in dir into the subdirectory that
// `target` names for it. 0 after a failed move (the server stops).
bool move_into_hash(const char* dir, const char* pattern, const char* (*target)(const char* name)) {
  string_array* names = sary_new();
  read_dir_matching(names, dir, pattern);
  bool ok = true;
  if (sary_count(names) > 0) imsg("Moving files to hashed structure\n");
  for (int i = 0; i < sary_count(names) && ok; i++) {
    char from[DB_PATH], to[DB_PATH];
    std::snprintf(from, sizeof from, "%s%s", dir, sary_get(names, i));
    std::snprintf(to, sizeof to, "%s", target(sary_get(names, i)));
    imsg("Moving (%s) to (%s) \n", from, to);
    if (std::rename(from, to) != 0) {
      filemsg("Failed moving (%s) to (%s) \n", from, to);
      torva_exit("Fatal error, cannot continue", __FILE_NAME__, __LINE__);
      ok = false;
    }
  }
  sary_free(names);
  return ok;
}

int hash_area;  // the area db_hash_target names files for
const char* db_hash_target(const char* name) { return spool_hash_path(hash_area, name, std::atoi(name + 3)); }
const char* xover_hash_target(const char* name) { return xover_path(name, std::atoi(name + 2)); }

void make_hash_dirs(const char* dir) {
  for (int i = 0; i < HASH_DIRS; i++) {
    char sub[DB_PATH + 8];
    std::snprintf(sub, sizeof sub, "%s%d/", dir, i);
    createdir(sub);
  }
}

// The hashed layout: loose bucket files of each area (and, with XOVER_HASH,
// overview files) move into the subdirectory of their number mod 100.
void db_hash_convert() {
  if (config_bool(cfg::SPOOL_HASH)) {
    for (int a = 0; a < db_area_count(); a++) {
      char dir[DB_PATH];
      std::snprintf(dir, sizeof dir, "%s", db_area_dir(a));
      make_hash_dirs(dir);
      hash_area = a;
      if (!move_into_hash(dir, "db_*.*", db_hash_target)) return;
    }
  }
  if (config_bool(cfg::XOVER_HASH)) {
    char dir[DB_PATH];
    std::snprintf(dir, sizeof dir, "%s", xover_path("", -1));
    make_hash_dirs(dir);
    move_into_hash(dir, "x_*.xov", xover_hash_target);
  }
}

void check_bucket_file(int area, const char* name, int sub) {
  imsg("Bucket check {%s} \n", name);
  const char* p = std::strchr(name, '_');
  if (!p || !std::isdigit(static_cast<unsigned char>(p[1]))) return;
  char* end;
  long fid = std::strtol(p + 1, &end, 10);
  int pile = *end == '_' ? std::atoi(end + 1) : 0;
  if (fid < 0 || fid >= DB_FIDS) return;
  char path[DB_PATH];
  if (sub >= 0)
    std::snprintf(path, sizeof path, "%s%d/%s", db_area_dir(area), sub, name);
  else
    std::snprintf(path, sizeof path, "%s%s", db_area_dir(area), name);
  int64_t size = file_length_err(path);
  time_t mtime = file_mtime(path);
  dbn_entry& e = *dbn(static_cast<int>(fid));
  e.seen = 1;
  if (e.inuse) {
    if (e.pile != pile) {
      imsg("Bucket in wrong pile, moving %s from %d to %d\n", name, e.pile, pile);
      e.pile = pile;
    }
    if (e.area == area) {
      if (size >= 0 && size != e.used) {
        emsg("Correcting usage for %s from %d to %d\n", name, e.used, static_cast<int>(size));
        e.used = static_cast<int32_t>(size);
      }
      if (e.ctime == 0) {
        emsg("Correcting creation date [%ld] to %ld\n", fid, static_cast<long>(mtime));
        e.ctime = mtime;
      }
    } else {
      e.area = area;
      e.used = static_cast<int32_t>(size);
      e.pile = pile;
      imsg("Bucket moved disks, correcting index {%s}\n", name);
    }
  } else {
    e.inuse = 1;
    e.area = area;
    e.used = static_cast<int32_t>(size);
    e.current = 0;
    e.fid = static_cast<int32_t>(fid);
    e.pile = pile;
    e.ctime = mtime;
    emsg("Found lost fid %s size %d pile %d\n", name, static_cast<int>(size), pile);
  }
  del_load(static_cast<int>(fid));
  long freed = del_total();
  if (e.freed != freed) {
    imsg("Correcting free space in file from %d to %ld\n", e.freed, freed);
    e.freed = static_cast<int32_t>(freed);
  }
  // The current bucket stays while empty: it takes the next article.
  if (e.used - e.freed >= 1 || current_single_bucket(static_cast<int>(fid))) return;
  st.empty_buckets.push_back(empty_bucket{static_cast<int>(fid), path});
}

int live_count_of[DB_FIDS];

void count_live(const mrec& m, void*) {
  if (m.length > 0 && m.fid >= 0 && m.fid < DB_FIDS && group_from_gid(m.gid) >= 0) live_count_of[m.fid]++;
}

// Removes the buckets the check found empty by their .del lists, unless a
// live index record still names one (its .del list says more than the
// index: a kill cut short, a line repeated).
void remove_empty_buckets() {
  if (st.empty_buckets.empty()) return;
  std::fill(live_count_of, live_count_of + DB_FIDS, 0);
  bool counted = db_index_visit(count_live, nullptr) != 0;
  for (const empty_bucket& b : st.empty_buckets) {
    dbn_entry& e = *dbn(b.fid);
    if (!counted || live_count_of[b.fid] > 0) {
      emsg("Keeping bucket %s, %d index records still name it\n", b.path.c_str(), live_count_of[b.fid]);
      continue;
    }
    if (e.used != 0)
      emsg("Removing empty lost bucket [%d] free %d of %d\n", b.fid, e.freed, e.used);
    else
      imsg("Removing empty lost bucket [%d] free %d of %d\n", b.fid, e.freed, e.used);
    db_read_forget(b.fid);
    if (std::remove(b.path.c_str()) != 0 && errno != ENOENT) {
      filemsg("Couldnt remove empty bucket\n");
      continue;
    }
    std::remove(del_name(b.fid));
    e.inuse = e.used = e.freed = e.pile = 0;
  }
  st.empty_buckets.clear();
}

void check_area_dir(int area, const char* dir, int sub) {
  string_array* names = sary_new();
  read_dir_matching(names, dir, "db_*.itm");
  if (sub < 0 && sary_count(names) == 0) imsg("spool_dir = (%s) \n", dir);
  for (int i = 0; i < sary_count(names); i++) check_bucket_file(area, sary_get(names, i), sub);
  sary_free(names);
}

int bucket_check(bool quiet) {
  if (is_reader()) return 1;
  db_close_all();
  pile_buckets_reset();
  for (int fid = 0; fid < DB_FIDS; fid++) dbn(fid)->seen = 0;
  for (int a = 0; a < db_area_count(); a++) {
    char dir[DB_PATH];
    std::snprintf(dir, sizeof dir, "%s", db_area_dir(a));
    if (!config_bool(cfg::SPOOL_HASH)) {
      check_area_dir(a, dir, -1);
      continue;
    }
    for (int sub = 0; sub < HASH_DIRS; sub++) {
      char subdir[DB_PATH + 8];
      std::snprintf(subdir, sizeof subdir, "%s%d/", dir, sub);
      check_area_dir(a, subdir, sub);
    }
  }
  remove_empty_buckets();
  for (int fid = 0; fid < DB_FIDS; fid++) {
    dbn_entry& e = *dbn(fid);
    if (!e.inuse || e.seen) continue;
    // Chosen but not written to yet: its file comes with the first article.
    if (e.used == 0 && current_single_bucket(fid)) continue;
    if (!quiet) emsg("Item bucket disappeared? {%s} \n", FID_NAME(fid));
    e.inuse = 0;
    e.used = 0;
  }
  imsg("db_write_fid\n");
  db_write_fid();
  imsg("db_correct_used() \n");
  db_correct_used();
  return 1;
}

// Buckets whose files hold live bytes by the table.
int live_buckets() {
  int n = 0;
  for (int fid = 0; fid < DB_FIDS; fid++)
    if (dbn(fid)->inuse && dbn(fid)->used - dbn(fid)->freed > 0) n++;
  return n;
}

// Refuses the start (logged, torva_exit) with the reason; false.
bool refuse(const char* reason) {
  emsg("FATAL: %s\n", reason);
  torva_exit(reason, __FILE_NAME__, __LINE__);
  return false;
}

// db_init makes a missing spool directory only for a store that has nothing
// there yet; a directory still missing is a disk not mounted, and a new one
// would take articles under bucket names the real one holds. false when the
// start must stop.
bool spool_dirs_present() {
  for (int a = 0; a < db_area_count(); a++) {
    if (file_exists(db_area_dir(a))) continue;
    char reason[DB_PATH + 200];
    std::snprintf(reason, sizeof reason,
                  "Spool directory %s is missing while the store holds articles there (is its disk mounted?)",
                  db_area_dir(a));
    return refuse(reason);
  }
  return true;
}

// The writer's checks before the index is opened, which would create a
// missing one and pad or rewrite a damaged one: an index that lost the
// articles the buckets hold, a damaged record, and active.dat against the
// gids the index holds articles for. Until the index can be rebuilt from the buckets a
// damaged store is not served. false when the start must stop.
bool store_checks(idx_survey* survey) {
  char reason[DB_PATH + 200];
  char path[DB_PATH];
  db_work_file(path, "dbi.idx");
  st.index_changed = file_mtime(path);
  int rc = db_index_survey(path, survey);
  int buckets = live_buckets();
  if (rc < 0) {
    std::snprintf(reason, sizeof reason, "Cannot read %s: %s", path, std::strerror(errno));
    return refuse(reason);
  }
  // An interrupted rebuild's index was dropped above and is made again: a
  // missing or empty one is what it leaves, not damage.
  bool rebuilding = rebuild_mark_present() != 0;
  if (rc == 0 && buckets > 0 && !rebuilding) {
    std::snprintf(reason, sizeof reason, "dbi.idx missing but %d buckets present%s", buckets, REBUILD_HINT);
    return refuse(reason);
  }
  if (rc == 1 && survey->records == 0 && buckets > 0 && !rebuilding) {
    std::snprintf(reason, sizeof reason, "dbi.idx empty but %d buckets present%s", buckets, REBUILD_HINT);
    return refuse(reason);
  }
  if (survey->invalid > 0) {
    std::snprintf(reason, sizeof reason, "dbi.idx record %lld invalid (%lld of %lld records damaged)%s",
                  static_cast<long long>(survey->first_invalid), static_cast<long long>(survey->invalid),
                  static_cast<long long>(survey->records), REBUILD_HINT);
    return refuse(reason);
  }
  // What waits in idx.bf goes to the index at this start: its numbers are
  // taken as much as the index's.
  db_index_survey_held(survey);
  if (!group_store_names_check(*survey, reason, sizeof reason)) return refuse(reason);
  return true;
}

// The highest number of a group met past the index, and where.
struct unindexed_top {
  int32_t number = -1;
  int fid = -1;
};

void note_unindexed(std::unordered_map<int, unindexed_top>& tops, int g, int number, int fid) {
  if (g < 0 || number < 0) return;
  unindexed_top& t = tops[g];
  if (number > t.number) t = unindexed_top{number, fid};
}

// The numbers a record's header and Xref show.
void note_record(std::unordered_map<int, unindexed_top>& tops, string_object* rec, int gid, int number,
                 int fid) {
  note_unindexed(tops, group_from_gid(gid), number, fid);
  record_xref_each(str_data(rec), str_len(rec), [&](const char* name, int length, int n) {
    note_unindexed(tops, group_find(std::string(name, static_cast<size_t>(length)).c_str()), n, fid);
  });
}

// Cuts the bucket back to `length` bytes and makes the cut durable: 1 done.
int bucket_cut(int fid, int64_t length) {
  char path[DB_PATH];
  std::snprintf(path, sizeof path, "%s", FID_NAME(fid));
  int h = dbf_open(path, "r+", 0, 0, __LINE__);
  if (h < 0) return 0;
  int done = dbf_truncate(h, length) && dbf_sync(h);
  if (!dbf_close(h, __LINE__)) done = 0;
  return done;
}

// The numbers of the bucket records from `from` to the end of the file.
// A kill in the middle of the bucket write (the system gives a killed
// process's write up at a page boundary) leaves the bucket ending inside
// that article's record; it was never acknowledged. Its numbers are taken
// as far as its bytes show them, and the bucket is cut back to the end of
// its last whole record, before anything is written after the torn bytes:
// the next article would follow them, and a reader of the bucket by its
// records (purge, rebuild) would take the next record's start for the torn
// one's end. The records read.
int read_unindexed(int fid, int64_t from, std::unordered_map<int, unindexed_top>& tops) {
  char path[DB_PATH];
  std::snprintf(path, sizeof path, "%s", FID_NAME(fid));
  int h = dbf_open(path, "r", 0, 0, __LINE__);
  if (h < 0) return 0;
  int records = 0;
  int64_t whole = -1;
  int64_t length = -1;
  if (DBF_SEEK(h, from, 0)) {
    db_scan_reset();
    int gid = -1, number = 0;
    while (string_object* rec = db_scanitem(fid, h, &gid, &number)) {
      records++;
      note_record(tops, rec, gid, number, fid);
    }
    int64_t torn_at = 0;
    if (string_object* torn = db_scan_torn(&torn_at, &gid, &number)) note_record(tops, torn, gid, number, fid);
    whole = std::max(from, db_scan_whole_end());
    length = dbf_len(h);
  }
  dbf_close(h, __LINE__);
  if (whole < 0 || length <= whole) return records;
  emsg("Bucket %d is cut back to %lld bytes, the end of its last whole record: the bytes after it are an article "
       "a crash stopped in the middle of its write, never acknowledged (%lld bytes)\n",
       fid, static_cast<long long>(whole), static_cast<long long>(length - whole));
  if (!bucket_cut(fid, whole)) {
    filemsg("Cannot cut bucket %s back to %lld bytes\n", path, static_cast<long long>(whole));
    return records;
  }
  // The append handles were closed by the bucket check; a bucket opened
  // again for appending takes its new length.
  pile_bucket_close_fid(fid);
  db_append_state& ap = db_append();
  if (ap.handle >= 0 && ap.fid == fid) {
    dbf_close(ap.handle, __LINE__);
    ap.handle = -1;
  }
  dbn(fid)->used = static_cast<int32_t>(whole);
  return records;
}

// A kill between an article's bucket write and its index record (db_add)
// leaves the article in its bucket under numbers the index never got, and
// the next article of its groups would take them again: two articles with
// one number, which a rebuild cannot tell apart. The newest buckets' bytes
// past the last record that names them are read, and each group's high mark
// goes past every number found there (saved at once: the next crash finds
// them inside the index's bytes). The whole spool is never read.
void raise_marks_past_index(const idx_survey& survey) {
  if (survey.bucket_end.size() < static_cast<size_t>(DB_FIDS)) return;
  std::unordered_map<int, unindexed_top> tops;
  bool cut = false;
  for (int fid = 0; fid < DB_FIDS; fid++) {
    const dbn_entry& e = *dbn(fid);
    int64_t from = survey.bucket_end[static_cast<size_t>(fid)];
    if (!e.inuse || e.used <= from) continue;
    if (file_mtime(FID_NAME(fid)) + NEWEST_BUCKET_SPAN < st.index_changed) continue;
    int32_t used = e.used;
    int records = read_unindexed(fid, from, tops);
    if (e.used != used) cut = true;
    imsg("Bucket %d holds %lld bytes past the index from %lld, %d records\n", fid,
         static_cast<long long>(used - from), static_cast<long long>(from), records);
  }
  if (cut) db_write_fid();
  bool raised = false;
  for (const auto& [g, top] : tops) {
    if (top.number <= getend(g)) continue;
    emsg("group: %s high mark %d is below number %d of an article the index lacks (bucket %d), raised\n",
         group_name(g), getend(g), top.number, top.fid);
    bool empty = getrange(g) == 0;
    setend(g, top.number);
    if (empty) setstart(g, top.number + 1);
    raised = true;
  }
  if (raised) group_save();
}

// The index a rebuild is to make: dbi.idx goes unopened (a damaged one is
// never read), and with it dbfirst.idx and dblast.idx, which point into it,
// as the rebuild's own start takes them. false when the start must stop.
bool index_drop() {
  char path[DB_PATH];
  db_work_file(path, "dbi.idx");
  if (std::remove(path) != 0 && errno != ENOENT) {
    char reason[DB_PATH + 100];
    std::snprintf(reason, sizeof reason, "Cannot remove %s: %s", path, std::strerror(errno));
    torva_exit(reason, __FILE_NAME__, __LINE__);
    return false;
  }
  std::remove(db_work_file(path, "dbfirst.idx"));
  std::remove(db_work_file(path, "dblast.idx"));
  return true;
}

// -rebuild_index: the mark first, so that a crash before the rebuild ran
// asks for it again, then the index goes. false when the start must stop.
bool rebuild_asked_start() {
  rebuild_settings settings;
  settings.index = 1;
  if (!rebuild_mark_write(settings)) {
    torva_exit("Cannot write rebuild.dat for -rebuild_index", __FILE_NAME__, __LINE__);
    return false;
  }
  char path[DB_PATH];
  emsg("Rebuilding %s from the buckets as asked (-rebuild_index)\n", db_work_file(path, "dbi.idx"));
  return index_drop();
}

}  // namespace

// ---- Start-up ----------------------------------------------------------------------

void db_rebuild_at_start(int on) { st.rebuild_asked = on != 0; }

int db_start() {
  bool writer = store_writer();
  sort_lastmb_reset();
  char reason[DB_PATH + 100];
  if (writer && !lock_directory(work_path(""), reason)) {
    torva_exit(reason, __FILE_NAME__, __LINE__);
    return 0;
  }
  imsg("OS2 file handles increased to %d\n", file_limit_raise(FILES_WANTED));
  char path[DB_PATH];
  if (writer) {
    db_remove_stale_files();
    if (!sort_lastmb_saved() && file_exists(db_work_file(path, "resort.dat"))) {
      std::remove(path);
      emsg("Shutdown occured while index was sorting do a kestrick resort_index soon\n");
      cmdq_add("resort_index");
    }
    if (st.rebuild_asked && !rebuild_asked_start()) return 0;
    // An interrupted rebuild is done again before any purge may run. It
    // wrote its index with write-back, so the blocks that reached the file
    // before the crash are any of them, with zeros between: whatever
    // dbi.idx holds is the rebuild's and is made again, as the mark asks.
    if (rebuild_mark_load()) {
      cmdq_add("rebuild_index");
      if (!st.rebuild_asked) {
        emsg("Dropping %s, the index an interrupted rebuild was making; it is made again from the buckets\n",
             db_work_file(path, "dbi.idx"));
        if (!index_drop()) return 0;
      }
    }
  }
  bucket_items_init(config_num(cfg::BUCKET_ITEMS));
  bsort_ranges_reset();
  cancel_reload();
  db_init();
  if (writer) {
    if (!spool_dirs_present()) return 0;
    for (int a = 0; a < db_area_count(); a++) {
      if (lock_directory(db_area_dir(a), reason)) continue;
      torva_exit(reason, __FILE_NAME__, __LINE__);
      return 0;
    }
    db_hash_convert();
  }
  db_read_fid();
  // Buckets deleted before a stop stay marked until their records are zeroed.
  dbtrim_read_now();
  if (writer) {
    // A sort of the newest records cut short is finished first.
    int sorted = sort_lastmb_recover();
    if (sorted < 0) {
      torva_exit("Cannot finish the sort of the newest index records", __FILE_NAME__, __LINE__);
      return 0;
    }
    if (sorted == 0) {
      std::remove(db_work_file(path, "resort.dat"));
      emsg("Shutdown occured while index was sorting do a kestrick resort_index soon\n");
      cmdq_add("resort_index");
    }
  }
  idx_survey survey;
  if (writer) {
    if (!store_checks(&survey)) return 0;
    st.live_records = survey.live;
  }
  mcache_init();
  group_dir_init();
  imsg("Init_idx()\n");
  db_init_idx();
  if (writer) {
    index_switch_settle();
    // A sorted bucket swapped in before a stop gets its index records moved.
    bsort_restart();
  }
  imsg("out_init()\n");
  out_init();
  if (writer) {
    // A kill pass cut short left the bytes it freed in its journal.
    db_kill_journal_replay();
    // The high marks active.dat gave, where the index check after a crash
    // lowers them.
    std::vector<int32_t> marks_read;
    st.after_crash = file_exists(check_file(path));
    if (st.after_crash) {
      emsg("Database not shutdown cleanly, doing consistency check\n");
      for (int g = 0; g < group_count(); g++) marks_read.push_back(getend(g));
      check_buckets();
      check_index();
      emsg("Database consistency check completed\n");
    } else {
      imsg("Checking buckets on startup, not strictly necessary\n");
      check_buckets();
      imsg("Checking buckets completed\n");
    }
    // Before anyone is answered, what waited in idx.bf goes to the index,
    // linked from the tails the check found.
    idx_bf_start();
    group_store_marks_check(survey);
    std::vector<int> lowered;
    for (int g = 0; g < static_cast<int>(marks_read.size()); g++)
      if (getend(g) < marks_read[static_cast<size_t>(g)]) lowered.push_back(g);
    if (!lowered.empty()) group_marks_from_history(lowered);
    // A rebuild under way indexes the buckets whole.
    if (st.after_crash && !rebuild_mark_present()) raise_marks_past_index(survey);
    FILE* f = std::fopen(check_file(path), "w");
    bool made = f && std::fputs(CHECK_TEXT, f) >= 0;
    if (f && std::fclose(f) != 0) made = false;
    if (!made) {
      filemsg("Cannot create DB check file \n");
      // Without the marker a crash would go unnoticed at the next start.
      torva_exit("Cannot create DB check file", __FILE_NAME__, __LINE__);
      return 0;
    }
    imsg("db_correct_used()\n");
    db_correct_used();
  }
  imsg("db_init_done()\n");
  return 1;
}

int64_t db_start_live_records() { return st.live_records; }
int db_start_after_crash() { return st.after_crash ? 1 : 0; }

int db_lock_writer(char* reason, size_t size) {
  char path[DB_PATH];
  for (int a = -1; a < db_area_count(); a++) {
    const char* dir = a < 0 ? work_path("") : db_area_dir(a);
    // A spool directory still to be made is locked by db_start once made.
    if (a >= 0 && !file_exists(dir)) continue;
    std::snprintf(path, sizeof path, "%sstore.lock", dir);
    int r = lib_lock_file(path);
    if (r == 1) continue;
    lock_reason(reason, size, path, r);
    return 0;
  }
  return 1;
}

// ---- The bucket check ---------------------------------------------------------------------

int check_buckets() { return bucket_check(false); }
int check_buckets_quiet() { return bucket_check(true); }

int check_bucket_ages() {
  check_buckets();
  for (int fid = 0; fid < DB_FIDS; fid++) {
    dbn_entry& e = *dbn(fid);
    if (!e.inuse) continue;
    char path[DB_PATH];
    std::snprintf(path, sizeof path, "%s", FID_NAME(fid));
    FILE* f = std::fopen(path, "r");
    if (!f) {
      filemsg("Failed to open (%s) to check dates\n", path);
      continue;
    }
    bool dated = false;
    char line[201];
    while (std::fgets(line, sizeof line, f)) {
      line[std::strcspn(line, "\r\n")] = 0;
      if (std::strncmp(line, "Date: ", 6) != 0) continue;
      time_t t = nntp_date_parse(line + 6);
      if (t <= 0) continue;
      imsg("Check age %d, is %ld (%s)\n", fid, static_cast<long>((now() - t) / 86400), line + 6);
      if (!dated) e.ctime = t;
      dated = true;
    }
    std::fclose(f);
  }
  db_write_fid();
  return 1;
}

void db_correct_used() {
  if (!store_writer()) return;
  diskuse_set(0);
  for (int fid = 0; fid < DB_FIDS; fid++)
    if (dbn(fid)->inuse) diskuse_add(dbn(fid)->used);
  if (!config_bool(cfg::XOVER_MOVED)) diskuse_add(xover_storage_k() * 1000);
  disk_space_recheck();
}

void pile_move(int channel, const char* a_text, const char* b_text) {
  char line[DB_PATH * 3];
  std::snprintf(line, sizeof line, "  Moving buckets in pile (%s) to (%s) \r\n", a_text, b_text);
  chan_puts(channel, line);
  if (!*a_text || !*b_text || is_reader()) return;
  int a = std::atoi(a_text);
  int b = std::atoi(b_text);
  db_close_files();
  pile_buckets_reset();
  for (int fid = 0; fid < DB_FIDS; fid++) {
    dbn_entry& e = *dbn(fid);
    if (!e.inuse || e.pile != a) continue;
    char from[DB_PATH], to[DB_PATH];
    std::snprintf(from, sizeof from, "%s", FID_NAME(fid));
    e.pile = b;
    std::snprintf(to, sizeof to, "%s", FID_NAME(fid));
    if (std::rename(from, to) == 0) {
      std::snprintf(line, sizeof line, "  Renamed (%s) -> (%s) \r\n", from, to);
    } else {
      std::snprintf(line, sizeof line, "  Rename failed (%s) (%s) (%s) \r\n", from, to, std::strerror(errno));
      e.pile = a;
    }
    chan_puts(channel, line);
  }
}

// ---- Closing ---------------------------------------------------------------------------------

int db_close_files() {
  int h = db_index_handle();
  if (h >= 0 && !dbi_flush(h)) filemsg("FATAL Error flushing index file\n");
  if (!purge_output_close()) filemsg("FATAL Error closing purge file\n");
  if (!dbfirst_close()) filemsg("FATAL Error closing gid_last index file\n");
  db_append_state& ap = db_append();
  if (db_piles_used()) {
    pile_buckets_close();
  } else if (ap.handle >= 0) {
    if (!dbf_close(ap.handle, __LINE__)) {
      filemsg("FATAL Error closing item file\n");
      disk_space_failed();
    }
  }
  ap.handle = -1;
  db_read_close();
  return 1;
}

int db_close_all() {
  db_close_files();
  db_index_close();
  return 1;
}

int db_sync() {
  pile_buckets_flush();
  db_append_state& ap = db_append();
  if (ap.handle >= 0) dbf_flush(ap.handle);
  db_index_flush();
  return 1;
}

int db_shutdown() {
  db_close_files();
  if (!db_index_close()) filemsg("FATAL Error closing index file\n");
  bool last = db_write_last() != 0;
  bool table = db_write_fid() != 0;
  char path[DB_PATH];
  if (last && table && store_writer()) std::remove(check_file(path));
  return 1;
}

// ---- Background ---------------------------------------------------------------------------

void db_slave_index_check() {
  if (!is_reader()) return;
  int h = db_index_handle();
  if (h < 0 || !dbi_changed(h)) return;
  emsg("Slave detected master index changed, reloading\n");
  db_close_all();
  db_caches_clear();
}

int db_piles_tick() {
  time_t t = now();
  if (t - st.tick_at <= 60) return 1;
  st.tick_at = t;
  if (is_reader()) {
    debugmsg("pile: readonly idle \n");
    dbtrim_read();
    return 1;
  }
  db_write_fid();
  if (config_bool(cfg::SPAWN_EXPIRE) && expire_running()) return 1;
  cmdstat_mark(TIMER_DBTRIM);
  db_piles_trim();
  cmdstat_done(TIMER_DBTRIM);
  return 1;
}

// ---- Status --------------------------------------------------------------------------------

string_object* showdbn() {
  if (!st.dbn_text) st.dbn_text = str_new();
  string_object* s = st.dbn_text;
  str_truncate(s, 0);
  time_t t = now();
  for (int fid = 0; fid < DB_FIDS; fid++) {
    const dbn_entry& e = *dbn(fid);
    if (!e.inuse) continue;
    str_printf(s, "db[%d] used %d free %d, disk %d, age=%ld pile %d, %s%s%s%s \r\n", fid, e.used, e.freed, e.area,
               static_cast<long>((t - e.ctime) / 86400), e.pile,
               bucket_mark_get(fid, BM_PILE_DELETE) ? "piledel " : "", bucket_mark_get(fid, BM_REBUILD) ? "wasused " : "",
               bucket_mark_get(fid, BM_TRIM) ? "istrim " : "", bucket_mark_get(fid, BM_BUSY) ? "isbusy " : "");
  }
  return s;
}

string_object* showdisks() {
  int chosen = db_choose_area();
  db_areas_recount();
  if (!st.disks_text) st.disks_text = str_new();
  string_object* s = st.disks_text;
  str_truncate(s, 0);
  for (int a = 0; a < db_area_count(); a++) {
    long used = db_area_used_k(a);
    long free_k = db_area_size_k(a) - used;
    if (a == 0) {
      long hist = db_reserve_hist_k();
      long xov = db_reserve_xov_k();
      str_printf(s, "spool[%d] used=%ld free=%ld hist=%ld xov=%ld\n", a, used, free_k - hist - xov, hist, xov);
    } else {
      str_printf(s, "spool[%d] used=%ld free=%ld \n", a, used, free_k);
    }
  }
  str_printf(s, "Next disk chosen [%d]\n", chosen);
  return s;
}

const char* db_status_line() {
  double used = 0, slack = 0;
  for (int fid = 0; fid < DB_FIDS; fid++) {
    const dbn_entry& e = *dbn(fid);
    if (!e.inuse) continue;
    used += e.used;
    slack += e.freed;
  }
  if (used == 0) used = 1;
  int n = std::snprintf(st.status, sizeof st.status, "DB used %.2fMB, Slack %.2fMB %.2f%%, %s h=%d\r\n", used / 1000000,
                        slack / 1000000, slack * 100 / used, dbf_stats_text(), test_files());
  if (sort_lastmb_running() && n > 0 && static_cast<size_t>(n) < sizeof st.status)
    n += std::snprintf(st.status + n, sizeof st.status - n, "Sorting last mb of index\r\n");
  if (n > 0 && static_cast<size_t>(n) < sizeof st.status)
    std::snprintf(st.status + n, sizeof st.status - n, "Articles asked for and not stored: %ld\r\n",
                  st.misses);
  return st.status;
}

void db_count_miss() { st.misses++; }
long db_miss_count() { return st.misses; }
