// Index rebuild and re-adding articles: the buckets are the store's ground
// truth, and dbi.idx, dbfirst.idx, dblast.idx and the history can be made
// again from them, one article per call.
//
// rebuild.dat (work area, one line "%d %d %d %d %d %d %d %d\n": index, fast,
// renumber, regid, rules, control, remove_lost, scan only) is written and
// synced before dbi.idx is deleted and removed once the final check_index
// ran. While it stands a restart requests the rebuild again and no purge
// runs: a half-built index must not make the purge drop articles it has not
// indexed yet. A rebuild that re-stored articles (renumber, regid) resumes
// as an index rebuild that keeps the first copy of each message-id and lists
// the other in the bucket's .del file, so no article is lost or kept twice,
// and gids are never renumbered again.
#include "maint/db_rebuild.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "lib/config.h"
#include "lib/crash_point.h"
#include "lib/hooks.h"
#include "lib/lib_file.h"
#include "lib/lib_time.h"
#include "lib/log.h"
#include "lib/nntp_sock.h"
#include "lib/str.h"
#include "newsdb/hist.h"
#include "newsdb/hist_maint.h"
#include "newsdb/item_header.h"
#include "newsdb/item_store.h"
#include "newsdb/xover_file.h"
#include "store/db_add.h"
#include "store/db_append.h"
#include "store/db_bucket.h"
#include "store/db_del.h"
#include "store/db_get.h"
#include "store/db_index.h"
#include "store/db_rebuild_mark.h"
#include "store/db_scan.h"
#include "store/db_start.h"
#include "store/dbf.h"
#include "store/diskuse.h"
#include "store/group.h"
#include "store/group_access.h"
#include "store/group_dir.h"
#include "store/replic.h"

namespace {

constexpr int ITEM_GROUPS_MAX = 98;

// Settings of the rebuild under way and the state of its bucket read.
struct rebuild_state {
  int verbose = 0;       // rebuild_ahist: log each added history line
  int resumed = 0;       // restarted over re-stored articles: 1 renumber, 2 regid
  int handle = -1;       // the bucket being read
  int ok = 0;            // re-stored articles of that bucket
  int failed = 0;        // refused ones
  int store_errors = 0;  // failures of the store itself (no space ...)
  int lost_fid = -1;     // bucket whose .del list is loaded for the lost check
  FILE* del_out = nullptr;
  int del_fid = -1;      // bucket of del_out
  int had_control = 0;   // item_groups: the article has a Control header
  int import_store = 0;  // db_import_file stores through item_store
  bool history_kept = false;  // the rebuild runs over the history it found
};
rebuild_state rb;

rebuild_settings& rs() { return rebuild_current(); }

bool write_mark() {
  rebuild_settings m;
  m.index = rs().index;
  m.fast = rs().fast;
  m.renumber = rs().renumber || rb.resumed == 1;
  // Gids are given out once: a restart never renumbers them again.
  m.regid = rs().regid || rb.resumed == 2 ? 2 : 0;
  m.rules = rebuild_rules();
  m.control = rs().control;
  m.remove_lost = rs().remove_lost;
  m.scan_only = rebuild_scan_only();
  return rebuild_mark_write(m) != 0;
}

void close_del_out() {
  if (rb.del_out) std::fclose(rb.del_out);
  rb.del_out = nullptr;
  rb.del_fid = -1;
}

// The bucket's .del file open for append: 1, or 0 when it cannot be opened.
int open_del_out(int fid) {
  if (rb.del_out && rb.del_fid == fid) return 1;
  close_del_out();
  rb.del_out = std::fopen(del_name(fid), "a");
  if (!rb.del_out) return 0;
  rb.del_fid = fid;
  return 1;
}

// Lists an article in its bucket's .del file, durable before the caller
// goes on: the purge then drops it.
bool list_deleted(int fid, int gid, int number, long length) {
  if (!open_del_out(fid)) {
    filemsg("Fatal: couldn't append to {%s} \n", del_name(fid));
    return false;
  }
  std::fprintf(rb.del_out, "%d %d %ld\n", gid, number, length);
  std::fflush(rb.del_out);
  return true;
}

// Hands the new buckets, the index and the history to the disk before an
// old bucket whose articles moved into them is deleted.
bool sync_moved() {
  bool ok = pile_buckets_flush() != 0;
  for (int p = 0; p < 100; ++p) {
    db_pile_bucket* b = db_pile_bucket_of(p);
    if (b && b->handle >= 0 && !dbf_sync(b->handle)) ok = false;
  }
  if (!db_index_sync()) ok = false;
  hist_flush();
  return ok;
}

// A header's value, "" when absent (copied: the lookup's buffer is reused).
std::string header_of(const char* text, const char* name) { return std::string(getaheadraw(text, name)); }

std::string message_id_of(const char* text) { return header_of(text, "Message-ID"); }

// Splits a header value at commas and white space into words.
int split_words(const char* value, std::string* words, int max) {
  int n = 0;
  std::string w;
  for (const char* p = value;; ++p) {
    if (*p == 0 || *p == ',' || *p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') {
      if (!w.empty() && n < max) words[n++] = w;
      w.clear();
      if (*p == 0) break;
    } else {
      w += *p;
    }
  }
  return n;
}

bool usable_group(int g, int any) {
  if (g < 0 || isdeleted(g)) return false;
  return any || group_ready(g) || !config_bool(cfg::CACHEDONLY);
}

// The Xref words after the server name as group and number pairs; the walk
// stops at the first word with nothing after a colon.
int xref_pairs(const char* xref, std::string* names, int* numbers, int max) {
  std::string words[ITEM_GROUPS_MAX + 2];
  int n = split_words(xref, words, ITEM_GROUPS_MAX + 2);
  int count = 0;
  for (int i = 1; i < n && count < max; ++i) {
    size_t colon = words[i].find(':');
    if (colon == std::string::npos || colon + 1 >= words[i].size()) break;
    names[count] = words[i].substr(0, colon);
    numbers[count] = std::atoi(words[i].c_str() + colon + 1);
    ++count;
  }
  return count;
}

// The article's groups (from item_groups) that its history line still
// lists: the listings an expiry took do not come back. A line without
// pairs means the expiry took the whole article (*expired). An article
// history does not know keeps all its groups. The count left.
int groups_the_history_keeps(const char* record, int* groups, int* numbers, int n, bool* expired) {
  *expired = false;
  std::string id = message_id_of(record);
  const char* found = id.empty() ? nullptr : hist_exists(id.c_str());
  if (!found) return n;
  std::vector<std::pair<int, int>> listed;  // group, number
  for (const char* name = hist_groupfirst(found); name; name = hist_groupnext())
    listed.emplace_back(group_find(name), hist_groupnum());
  int kept = 0;
  for (int i = 0; i < n; ++i) {
    if (std::find(listed.begin(), listed.end(), std::make_pair(groups[i], numbers[i])) == listed.end()) continue;
    groups[kept] = groups[i];
    numbers[kept] = numbers[i];
    ++kept;
  }
  *expired = listed.empty();
  return kept;
}

}  // namespace

// ---- Settings ----------------------------------------------------------------------

void rebuild_set_index(int on) { rs().index = on; }
void rebuild_set_fast(int on) {
  rs().fast = on;
  if (on) rs().index = 1;
}
void rebuild_set_remove_lost(int on) { rs().remove_lost = on; }
void rebuild_set_renumber(int on) {
  rs().renumber = on;
  if (on) rs().index = 1;
}
void rebuild_set_regid(int on) {
  rs().regid = on;
  if (on) rs().index = 1;
  if (on == 1) {
    group_gids_renumber();
    group_save();
  }
}
void rebuild_set_control() { rs().control = 1; }
void db_import_via_store(int on) { rb.import_store = on; }

// ---- Resuming ------------------------------------------------------------------------

// A rebuild started again over an interrupted one takes the interrupted
// one's settings. One that re-stored articles continues as an index rebuild
// that keeps the first copy of each message-id.
void resume_from_mark() {
  const rebuild_settings& m = rebuild_mark_settings();
  rs().index = 1;
  rs().fast = m.fast;
  rebuild_set_rules(m.rules);
  if (m.control) rs().control = 1;
  rs().remove_lost = m.remove_lost;
  rebuild_set_scan_only(m.scan_only);
  rb.resumed = m.regid ? 2 : m.renumber ? 1 : 0;
  rs().renumber = rs().regid = 0;
}

void rebuild_index_finish() {
  rs().index = rs().fast = rs().renumber = rs().regid = rs().remove_lost = rb.resumed = 0;
  rb.history_kept = false;
  rebuild_set_scan_only(0);
  rebuild_set_rules(0);
  rebuild_marks_clear();
  check_index();
  db_index_sync();
  hist_flush();
  // The live index writes each record through again.
  db_index_write_back(0);
  db_index_close();
  rebuild_mark_remove();
}

// ---- The pass ----------------------------------------------------------------------------

void rebuild_index_start() {
  if (!rs().index) return;
  if (rebuild_mark_present() && !rs().renumber && !rs().regid && !rb.resumed) resume_from_mark();
  // An index rebuild keeps the history: its lines say which listings the
  // expiry left and which ids it remembers. Articles stored again get new
  // lines, so then only the remembered ids stay.
  rb.history_kept = !rs().renumber && !rs().regid && !rb.resumed;
  if (!rb.history_kept && !hist_keep_remembered()) {
    emsg("rebuild: the history could not be prepared, the rebuild is not done\n");
    rs() = rebuild_settings{};
    rb.resumed = 0;
    return;
  }
  if (!write_mark()) return;
  db_close_files();
  if (!db_index_close()) filemsg("FATAL Error closing index file\n");
  // A crash restarts the rebuild from an empty index (the mark), so the new
  // index need not be written record by record.
  db_index_write_back(1);
  slaves_pause(1);
  readers_pause();
  lib_sleep(1);
  char path[DB_PATH];
  db_work_file(path, "dbi.idx");
  for (int tries = 0; std::remove(path) != 0 && errno != ENOENT; ++tries) {
    if (tries > 100) torva_exit("Could not remove dbi.idx file", __FILE__, __LINE__);
    lib_sleep(1);
  }
  std::remove(db_work_file(path, "dbfirst.idx"));
  std::remove(db_work_file(path, "dblast.idx"));
  int32_t* first = db_gid_first();
  int32_t* last = db_gid_last();
  for (int g = 0; g < db_gid_limit(); ++g) first[g] = last[g] = -1;
  imsg("Writefirst rebuild_start\n");
  db_write_first();
  db_write_last();
  db_caches_clear();
  slaves_pause(0);
  if (rs().renumber || rs().regid) {
    imsg("Removing .xov files\n");
    for (int g = 0; g < group_count(); ++g)
      if (isxover(g)) std::remove(xover_path(group_name(g), group_gid(g)));
  }
  if (rs().regid) slaves_shutdown();
}

namespace {

// Stores a stored article again through the acceptance: not fed, as it was
// fed when it came. With regid it keeps the groups and numbers it was
// stored under, and neither its age nor its control header nor (unless
// asked) the feed rules refuse it a second time.
int restore_item(string_object* record, int number) {
  const bool regid = rs().regid;
  if (regid) {
    int groups[ITEM_GROUPS_MAX], numbers[ITEM_GROUPS_MAX];
    int n = item_groups(str_data(record), -1, number, groups, numbers, 1);
    replic_from_groups(n, groups, numbers);
  }
  replic_use_scope numbered(regid);
  feed_norules_scope rules(regid && !rebuild_rules());
  return item_store(record, item_origin{.nofeed = true, .noage = regid, .nocontrol = regid});
}

}  // namespace

int rebuild_bucket(int fid) {
  if (fid < 0 || fid >= DB_FIDS) {
    emsg("FATAL addlost bounds %d\n", fid);
    return -1;
  }
  if (rb.handle < 0) {
    char path[DB_PATH];
    std::snprintf(path, sizeof path, "%s", FID_NAME(fid));
    rb.handle = dbf_open(path, "r", 0, 0, __LINE__);
    if (rb.handle < 0) {
      std::snprintf(path, sizeof path, "%s", fid_pile_name(fid));
      rb.handle = dbf_open(path, "r", 0, 0, __LINE__);
    }
    if (rb.handle < 0) {
      filemsg("Unable to read %s\n", path);
      return -1;
    }
    imsg("Rebuild open %s\n", path);
    rb.ok = rb.failed = rb.store_errors = 0;
    rb.lost_fid = -1;
    del_load(fid);
    db_scan_reset();
  }
  for (;;) {
    int64_t offset = dbf_tell(rb.handle);
    int gid = -1, number = 0;
    string_object* record = db_scanitem(fid, rb.handle, &gid, &number);
    if (!record) break;
    if (del_loaded() == fid && del_names(gid, number, str_data(record), str_len(record))) continue;
    const char* text = str_data(record);
    int32_t at = int32_t(offset);
    if (rs().renumber || rs().regid) {
      record_strip(record);
      if (restore_item(record, number))
        rb.ok++;
      else {
        rb.failed++;
        if (item_save_failed()) rb.store_errors++;
      }
    } else if (rs().index) {
      int r = fix_index(record, rb.resumed == 2 ? -1 : gid, number, fid, at);
      if (r > 0)
        fixhist(record, gid, number, fid, at);
      else if (r == 0)
        remove_lost_item(record, gid, number, fid, at);
    } else if (rs().remove_lost) {
      remove_lost_item(record, gid, number, fid, at);
    } else {
      fixhist(record, gid, number, fid, at);
    }
    (void)text;
    crash_point("rebuild_item");
    return 0;
  }
  // The end of the bucket (or a read that failed: the bucket stays).
  const char* name = FID_NAME(fid);
  imsg("rebuild closing bucket (%s)\n", name);
  hist_commit();
  dbf_close(rb.handle, __LINE__);
  rb.handle = -1;
  if (rs().renumber || rs().regid) {
    bool keep = rb.ok == 0 || (rb.failed > rb.ok && rb.ok < 100) || rb.store_errors > 0 || db_scan_failed();
    // The moved articles must be on disk before their old copies go.
    if (!keep && !sync_moved()) keep = true;
    if (keep) {
      if (rb.failed > 0 || rb.store_errors > 0)
        emsg("PANIC, Leaving bucket %s, failed=%d ok=%d\n", name, rb.failed, rb.ok);
      imsg("Leaving bucket %s, failed=%d ok=%d\n", name, rb.failed, rb.ok);
    } else {
      imsg("Removing empty bucket %s\n", name);
      dbn_entry* e = dbn(fid);
      diskuse_add(-static_cast<long>(e->used));
      db_read_forget(fid);
      std::remove(FID_NAME(fid));
      std::remove(fid_pile_name(fid));
      std::remove(del_name(fid));
      e->used = e->freed = e->inuse = 0;
      db_write_fid();
    }
  }
  close_del_out();
  return -1;
}

int fix_index(string_object* record, int gid, int number, int fid, int offset) {
  int groups[ITEM_GROUPS_MAX], numbers[ITEM_GROUPS_MAX];
  int n = item_groups(str_data(record), gid, number, groups, numbers, 0);
  if (n <= 0) return 0;
  long length = long(str_len(record));
  bool second_copy = false, expired = false;
  if (rb.resumed) {
    // A restart over re-stored articles: the first copy indexed wins.
    std::string id = message_id_of(str_data(record));
    second_copy = !id.empty() && hist_exists(id.c_str());
  } else if (rb.history_kept) {
    n = groups_the_history_keeps(str_data(record), groups, numbers, n, &expired);
    if (n == 0 && !expired) return 0;
  }
  if (expired) {
    imsg("Removing expired item %d:%d fid=%d pnt=%d\n", gid, number, fid, offset);
    if (!list_deleted(fid, gid, number, length)) return -1;
    if (dbn_entry* e = dbn(fid)) e->freed += int32_t(length);
    return -2;
  }
  if ((rs().control && rb.had_control) || second_copy) {
    if (!list_deleted(fid, group_gid(groups[0]), number, length)) return -1;
    return second_copy ? -2 : 1;
  }
  debugmsg("db: fix_index, num=%d fid=%d len=%ld pnt=%d\n", number, fid, length, offset);
  for (int i = 0; i < n; ++i) Add_idx(fid, groups[i], numbers[i], offset, int(length));
  return 1;
}

int fixhist(string_object* record, int gid, int number, int fid, int offset) {
  (void)gid;
  std::string id = message_id_of(str_data(record));
  if (id.empty()) return 0;
  // Over the history it found, a rebuild adds only the lines it lacks.
  if ((!rs().fast || rb.history_kept) && hist_exists(id.c_str())) {
    debugmsg("fixhist: ok from fid=%d pnt=%d %s\n", fid, offset, id.c_str());
    return 0;
  }
  if (rb.verbose) imsg("db: Adding missing (%s)\n", id.c_str());
  int groups[ITEM_GROUPS_MAX], numbers[ITEM_GROUPS_MAX];
  int n = item_groups(str_data(record), -1, number, groups, numbers, 1);
  std::string line;
  for (int i = 0; i < n; ++i) {
    if (!line.empty()) line += ' ';
    line += group_name(groups[i]);
    line += '/';
    line += std::to_string(numbers[i]);
    if (long(line.size()) > nntp_max_strlen()) {
      emsg("FATAL, hline is too long\n");
      return 0;
    }
  }
  std::string d = header_of(str_data(record), "Date"), e = header_of(str_data(record), "Expires");
  // Written in batches and at the bucket's end: hist_exists sees held lines.
  hist_add_dated(id.c_str(), d.c_str(), e.c_str(), line.c_str());
  debugmsg("db: Added lost message %s:%d from fid=%d pnt=%d\n", n > 0 ? group_name(groups[0]) : "",
           n > 0 ? numbers[0] : number, fid, offset);
  return 1;
}

void remove_check(int gid, int number, int fid, const char* group, int hist_number) {
  int g = group_find(group);
  if (g < 0) {
    emsg("remove_check: group doesnt exist %d:%d fid=%d (%s:%d)\n", gid, number, fid, group, hist_number);
    return;
  }
  if (!fast_read(g, hist_number))
    emsg("remove_check: no index entry %d:%d fid=%d (%s:%d)\n", gid, number, fid, group, hist_number);
}

void remove_lost_item(string_object* record, int gid, int number, int fid, int offset) {
  std::string id = message_id_of(str_data(record));
  if (!id.empty()) {
    if (const char* line = hist_exists(id.c_str())) {
      if (!rebuild_scan_only()) return;
      if (rb.lost_fid != fid) {
        del_load(fid);
        rb.lost_fid = fid;
      }
      if (del_names(gid, number, str_data(record), str_len(record))) return;
      std::string copy = line;
      int pairs = 0;
      for (int i = 0; i < 1000; ++i) {
        int hn = hist_line_number(copy.c_str(), i);
        if (hn <= 0) break;
        int hg = hist_line_group(copy.c_str(), i);
        pairs++;
        remove_check(gid, number, fid, hg >= 0 ? group_name(hg) : "?", hn);
      }
      if (pairs > 0) return;
    }
  }
  std::string groups = header_of(str_data(record), "Newsgroups").substr(0, 50);
  if (groups.empty()) groups = "None";
  if (rb.lost_fid != fid) {
    del_load(fid);
    rb.lost_fid = fid;
  }
  if (!open_del_out(fid)) return;
  if (del_names(gid, number, str_data(record), str_len(record))) return;
  if (rebuild_scan_only()) {
    emsg("remove_check: not in history %d:%d fid=%d pnt=%d (%s)\n", gid, number, fid, offset, groups.c_str());
    return;
  }
  imsg("Removing lost item %d:%d fid=%d pnt=%d (%s)\n", gid, number, fid, offset, groups.c_str());
  list_deleted(fid, gid, number, long(str_len(record)));
  if (dbn_entry* e = dbn(fid)) e->freed += int32_t(str_len(record));
}

int item_groups(const char* record, int gid, int number, int* groups, int* numbers, int any) {
  rb.had_control = !header_of(record, "Control").empty();
  std::string names[97];
  int words = split_words(header_of(record, "Newsgroups").c_str(), names, 97);
  int n = 0;
  if (gid < 0) {
    for (int i = 0; i < words && n == 0; ++i) {
      int g = group_find(names[i].c_str());
      if (usable_group(g, any)) {
        groups[0] = g;
        numbers[0] = number;
        n = 1;
      }
    }
  } else {
    int g = group_from_gid(gid);
    if (g < 0) {
      emsg("Gid/group deleted? gid=%d\n", gid);
    } else {
      const char* name = group_name(g);
      bool named = std::strncmp(name, "control", 7) == 0;
      for (int i = 0; i < words && !named; ++i) named = strcasecmp(names[i].c_str(), name) == 0;
      if (named) {
        groups[0] = g;
        numbers[0] = number;
        n = 1;
      } else {
        emsg("Gid/group deleted? gid=%d %s\n", gid, name);
      }
    }
  }
  if (n == 0) {
    imsg("Can't find groups this item is in %s\n", std::string(record).substr(0, 150).c_str());
    return 0;
  }
  std::string xref = header_of(record, "Xref");
  if (!xref.empty()) {
    std::string xnames[ITEM_GROUPS_MAX];
    int xnumbers[ITEM_GROUPS_MAX];
    int pairs = xref_pairs(xref.c_str(), xnames, xnumbers, ITEM_GROUPS_MAX);
    if (pairs > 0) {
      n = 0;
      for (int i = 0; i < pairs; ++i) {
        int g = group_find(xnames[i].c_str());
        if (g < 0) continue;
        groups[n] = g;
        numbers[n] = xnumbers[i];
        ++n;
      }
    }
  }
  return n;
}

int readd_item(string_object* text, int number) {
  std::string ng = header_of(str_data(text), "Newsgroups");
  std::string xref = header_of(str_data(text), "Xref");
  std::string control = header_of(str_data(text), "Control");
  if (control.empty()) {
    std::string subject = header_of(str_data(text), "Subject");
    if (subject.compare(0, 5, "cmsg ") == 0) control = subject.substr(5);
  }
  if (!control.empty()) {
    for (char& ch : control) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    int g = -1;
    if (control.find("cancel") != std::string::npos) g = group_find("control.cancel");
    if (g < 0) g = group_find("control");
    if (g < 0) return 1;
    return db_add(g, number, text) > 0 ? 1 : 0;
  }
  std::string names[97];
  int words = split_words(ng.c_str(), names, 97);
  int g = -1;
  for (int i = 0; i < words && g < 0; ++i) {
    int f = group_find(names[i].c_str());
    if (usable_group(f, 0)) g = f;
  }
  if (g < 0) {
    emsg("convert: Can't find groups this item is in %s\n", std::string(str_data(text)).substr(0, 150).c_str());
    return 0;
  }
  debugmsg("db: Add item %s:%d\n", group_name(g), number);
  if (db_add(g, number, text) <= 0) return 0;
  std::string xnames[ITEM_GROUPS_MAX];
  int xnumbers[ITEM_GROUPS_MAX];
  int pairs = xref_pairs(xref.c_str(), xnames, xnumbers, ITEM_GROUPS_MAX);
  for (int i = 1; i < pairs; ++i) {
    int x = group_find(xnames[i].c_str());
    if (x < 0) continue;
    debugmsg("db: Add item %s:%d link\n", xnames[i].c_str(), xnumbers[i]);
    db_add_link(x, xnumbers[i]);
  }
  return 1;
}

namespace {

struct take_counts {
  int total = 0, done = 0, failed = 0;
};

// Every record of the open bucket file, stripped, handed to TAKE.
template <typename Take>
take_counts take_records(int h, Take take) {
  take_counts c;
  for (;;) {
    int gid = -1, n = 0;
    string_object* record = db_scanitem(-1, h, &gid, &n);
    if (!record) break;
    ++c.total;
    record_strip(record);
    if (take(record, n))
      ++c.done;
    else
      ++c.failed;
  }
  return c;
}

}  // namespace

void db_upgrade_file(int group, int number) {
  const char* itm = bucket_itm_name(group, number);
  std::string itm_path = itm, idx_path = bucket_idx_name(group, number);
  int h = dbf_open(itm_path.c_str(), "r", 0, 0, __LINE__);
  if (h < 0) {
    debugmsg("db: Could not read {%s}\n", itm_path.c_str());
    std::remove(idx_path.c_str());
    return;
  }
  db_scan_any_gid(1);
  auto [total, done, failed] = take_records(h, [](string_object* record, int n) {
    if (!readd_item(record, n)) return false;
    fixhist(record, -1, n, -1, 0);
    return true;
  });
  hist_commit();
  bool cut = db_scan_failed();
  db_scan_any_gid(0);
  dbf_close(h, __LINE__);
  std::remove(idx_path.c_str());
  if (total > 0 && failed == 0 && !cut) {
    imsg("Converted %d/%d items, removing %s\n", done, total, itm_path.c_str());
    std::remove(itm_path.c_str());
  } else {
    imsg("Converted %d/%d items, leaving %s\n", done, total, itm_path.c_str());
  }
}

void db_import_file(const char* path) {
  if (std::strstr(path, ".idx")) {
    imsg("Removing index file %s\n", path);
    std::remove(path);
    return;
  }
  int h = dbf_open(path, "r", 0, 0, __LINE__);
  if (h < 0) {
    debugmsg("db: Could not read {%s}\n", path);
    return;
  }
  db_scan_import(1);
  auto [total, done, failed] = take_records(h, [](string_object* record, int n) {
    return (rb.import_store ? item_store(record, item_origin{}) : readd_item(record, n)) != 0;
  });
  bool cut = db_scan_failed();
  db_scan_import(0);
  dbf_close(h, __LINE__);
  if (total == 0 || failed > 0 || cut) {
    imsg("dbConverted %d/%d items leaving %s\n", done, total, path);
  } else {
    imsg("dbConverted %d/%d items, removing %s\n", done, total, path);
    std::remove(path);
  }
}

int rebuild_ahist(int fid) {
  rb.verbose = 1;
  rs().fast = rs().remove_lost = rs().index = rs().regid = rs().renumber = 0;
  rebuild_set_rules(0);
  while (rebuild_bucket(fid) != -1) {
  }
  rb.verbose = 0;
  return 1;
}
