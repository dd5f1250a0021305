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
#include <bitset>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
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

// The (gid, number) pairs an index rebuild has indexed: one bit each, in
// blocks of 1024 numbers of one gid, so a spool of millions of articles
// costs a few megabytes.
class taken_numbers {
 public:
  bool has(int gid, int number) const {
    auto at = blocks_.find(key(gid, number));
    return at != blocks_.end() && at->second.test(bit(number));
  }
  void take(int gid, int number) { blocks_[key(gid, number)].set(bit(number)); }
  void clear() { blocks_.clear(); }

 private:
  static constexpr int BLOCK = 1024;
  static uint64_t key(int gid, int number) {
    return (uint64_t(uint32_t(gid)) << 32) | (uint32_t(number) / BLOCK);
  }
  static size_t bit(int number) { return uint32_t(number) % BLOCK; }
  std::unordered_map<uint64_t, std::bitset<BLOCK>> blocks_;
};

// An article the index rebuild put off until every bucket was read.
struct later_item {
  int fid;
  int32_t offset;  // of its bucket record
};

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
  // Two articles with one number (a kill between an article's bucket write
  // and its index record, before the start raised the high marks past such
  // articles): the one the history lists under the number keeps it.
  bool in_buckets = false;      // the pass over the buckets runs (else the put-off articles)
  bool owners_possible = false;  // the history held lines at the start
  taken_numbers taken;          // pairs indexed so far
  std::vector<int32_t> top_seen;  // per gid: the highest number a bucket record carries
  std::vector<later_item> later;  // put off: unknown to the history, or under a number taken
  size_t later_next = 0;
  int later_handle = -1;  // the bucket the put-off articles are read from
  int later_fid = -1;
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
  if (db_append().handle >= 0 && !dbf_sync(db_append().handle)) ok = false;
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
// history does not know (*known false) keeps all its groups. The count
// left.
int groups_the_history_keeps(const char* record, int* groups, int* numbers, int n, bool* expired, bool* known) {
  *expired = false;
  std::string id = message_id_of(record);
  const char* found = id.empty() ? nullptr : hist_exists(id.c_str());
  *known = found != nullptr;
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

void note_seen(const int* groups, const int* numbers, int n) {
  for (int i = 0; i < n; ++i) {
    size_t gid = size_t(group_gid(groups[i]));
    if (gid < rb.top_seen.size()) rb.top_seen[gid] = std::max(rb.top_seen[gid], numbers[i]);
  }
}

bool any_taken(const int* groups, const int* numbers, int n) {
  for (int i = 0; i < n; ++i)
    if (rb.taken.has(group_gid(groups[i]), numbers[i])) return true;
  return false;
}

// A number of group g above every one its articles in the buckets carry
// and its high mark.
int number_past_all(int g) {
  size_t gid = size_t(group_gid(g));
  int32_t top = getend(g);
  if (gid < rb.top_seen.size()) top = std::max(top, rb.top_seen[gid]);
  int32_t next = top + 1;
  if (gid < rb.top_seen.size()) rb.top_seen[gid] = next;
  setend(g, next);
  return next;
}

// The article text with its Xref line naming these pairs; unchanged without
// one (its one group and number are those of the bucket record's header).
std::string with_xref(std::string_view text, const int* groups, const int* numbers, int n) {
  size_t head_end = text.find("\r\n\r\n");
  if (head_end == std::string_view::npos) return std::string(text);
  for (size_t at = 0; at <= head_end;) {
    size_t eol = text.find("\r\n", at);
    if (text.size() - at < 5 || strncasecmp(text.data() + at, "Xref:", 5) != 0) {
      at = eol + 2;
      continue;
    }
    // The field ends before the next line that does not go on with it.
    size_t end = eol + 2;
    while (end <= head_end && (text[end] == ' ' || text[end] == '\t')) end = text.find("\r\n", end) + 2;
    std::string host[1];
    split_words(std::string(text.substr(at + 5, eol - at - 5)).c_str(), host, 1);
    std::string line = "Xref: " + host[0];
    for (int i = 0; i < n; ++i) line += " " + std::string(group_name(groups[i])) + ":" + std::to_string(numbers[i]);
    return std::string(text.substr(0, at)) + line + "\r\n" + std::string(text.substr(end));
  }
  return std::string(text);
}

// Adds the history line of the article filed under these pairs: true when
// the line was built (a line too long is logged and not added).
bool add_history_line(const char* text, const std::string& id, const int* groups, const int* numbers, int n) {
  std::string line;
  for (int i = 0; i < n; ++i) {
    if (!line.empty()) line += ' ';
    line += group_name(groups[i]);
    line += '/';
    line += std::to_string(numbers[i]);
    if (long(line.size()) > nntp_max_strlen()) {
      emsg("FATAL, hline is too long\n");
      return false;
    }
  }
  std::string d = header_of(text, "Date"), e = header_of(text, "Expires");
  // Written in batches and at the bucket's end: hist_exists sees held lines.
  hist_add_dated(id.c_str(), d.c_str(), e.c_str(), line.c_str());
  return true;
}

// Stores the article again where another article holds one of its numbers:
// those pairs get numbers above every other, the copy goes to the append
// bucket with its Xref naming them and is indexed, then the old record is
// removed in place (the copy on disk first), then the history line follows
// with the new numbers (a line it had, naming the other article's number,
// stops being found). A crash loses neither article: before the removal the
// restarted rebuild stores the old record again and keeps the first copy as
// one more under numbers no other article carries; after it, the copy is
// the article. 1 stored again, 0 not (logged; the old record stays as it
// is, in no index record).
int store_again(string_object* record, int* groups, int* numbers, int n, int fid, int offset, bool known) {
  std::string id = message_id_of(str_data(record));
  int old_numbers[ITEM_GROUPS_MAX];
  std::copy(numbers, numbers + n, old_numbers);
  for (int i = 0; i < n; ++i)
    if (rb.taken.has(group_gid(groups[i]), numbers[i])) numbers[i] = number_past_all(groups[i]);
  string_object* text = str_new();
  str_set_bytes(text, str_data(record), str_len(record));
  record_strip(text);
  int64_t text_at = int64_t(offset) + str_len(record) - str_len(text) - 1;
  std::string renewed = with_xref(str_view(text), groups, numbers, n);
  str_set_bytes(text, renewed.data(), long(renewed.size()));
  bool stored = db_add(groups[0], numbers[0], text) > 0;
  for (int i = 1; stored && i < n; ++i)
    if (!db_add_link(groups[i], numbers[i]))
      emsg("rebuild: %s could not be indexed in %s:%d\n", id.c_str(), group_name(groups[i]), numbers[i]);
  if (!stored || !sync_moved()) {
    emsg("rebuild: %s could not be stored again, the copy in bucket %d at %d is left unindexed\n", id.c_str(), fid,
         offset);
    str_free(text);
    return 0;
  }
  for (int i = 0; i < n; ++i) rb.taken.take(group_gid(groups[i]), numbers[i]);
  db_mark_removed(fid, text_at);
  for (int i = 0; i < n; ++i)
    if (numbers[i] != old_numbers[i])
      emsg("rebuild: %s:%d is held by two articles, %s is stored again as %s:%d\n", group_name(groups[i]),
           old_numbers[i], id.c_str(), group_name(groups[i]), numbers[i]);
  if (!id.empty()) {
    if (known) hist_forget(id.c_str());
    add_history_line(str_data(text), id, groups, numbers, n);
  }
  str_free(text);
  return 1;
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
  while (rebuild_later_step() == 0) {
  }
  rb.later.clear();
  rb.later.shrink_to_fit();
  rb.later_next = 0;
  rb.taken.clear();
  rb.top_seen.clear();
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
  rb.in_buckets = true;
  rb.taken.clear();
  rb.top_seen.assign(size_t(std::max(db_gid_limit(), 0)), -1);
  rb.later.clear();
  rb.later_next = 0;
  // Without a line no article is the history's: none is put off for one.
  rb.owners_possible = rb.history_kept && hist_seek(0) != nullptr;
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
    int gid = -1, number = 0;
    string_object* record = db_scanitem(fid, rb.handle, &gid, &number);
    if (!record) break;
    // Where the record begins: the scanner may have passed over damaged
    // bytes or records removed in place before it.
    int64_t offset = dbf_tell(rb.handle) - str_len(record);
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
      if (r == 1)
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
  bool second_copy = false, expired = false, known = true;
  if (rb.resumed) {
    // A restart over re-stored articles: the first copy indexed wins.
    std::string id = message_id_of(str_data(record));
    second_copy = !id.empty() && hist_exists(id.c_str());
  } else if (rb.history_kept) {
    note_seen(groups, numbers, n);
    n = groups_the_history_keeps(str_data(record), groups, numbers, n, &expired, &known);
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
  if (rb.history_kept) {
    // A number taken, or one the history may give another article met
    // later: decided once every bucket was read.
    bool clash = any_taken(groups, numbers, n);
    if (rb.in_buckets && (clash || (!known && rb.owners_possible))) {
      rb.later.push_back(later_item{fid, offset});
      return 2;
    }
    if (clash) return store_again(record, groups, numbers, n, fid, offset, known) ? 1 : -3;
    for (int i = 0; i < n; ++i) rb.taken.take(group_gid(groups[i]), numbers[i]);
  }
  debugmsg("db: fix_index, num=%d fid=%d len=%ld pnt=%d\n", number, fid, length, offset);
  for (int i = 0; i < n; ++i) Add_idx(fid, groups[i], numbers[i], offset, int(length));
  return 1;
}

int rebuild_later_step() {
  rb.in_buckets = false;
  if (rb.later_next >= rb.later.size()) {
    if (rb.later_handle >= 0) dbf_close(rb.later_handle, __LINE__);
    rb.later_handle = rb.later_fid = -1;
    return -1;
  }
  if (rb.later_next == 0) imsg("rebuild: indexing %d articles put off\n", int(rb.later.size()));
  later_item it = rb.later[rb.later_next++];
  if (it.fid != rb.later_fid) {
    if (rb.later_handle >= 0) dbf_close(rb.later_handle, __LINE__);
    char path[DB_PATH];
    std::snprintf(path, sizeof path, "%s", FID_NAME(it.fid));
    rb.later_handle = dbf_open(path, "r", 0, 0, __LINE__);
    if (rb.later_handle < 0) {
      std::snprintf(path, sizeof path, "%s", fid_pile_name(it.fid));
      rb.later_handle = dbf_open(path, "r", 0, 0, __LINE__);
    }
    if (rb.later_handle < 0) filemsg("Unable to read %s\n", path);
    rb.later_fid = it.fid;
  }
  if (rb.later_handle < 0 || !DBF_SEEK(rb.later_handle, it.offset, 0)) return 0;
  int gid = -1, number = 0;
  string_object* record = db_scanitem(it.fid, rb.later_handle, &gid, &number);
  // The record read must be the one put off, not one after it.
  if (!record || dbf_tell(rb.later_handle) != int64_t(it.offset) + str_len(record)) return 0;
  int r = fix_index(record, gid, number, it.fid, it.offset);
  if (r == 1)
    fixhist(record, gid, number, it.fid, it.offset);
  else if (r == 0)
    remove_lost_item(record, gid, number, it.fid, it.offset);
  return 0;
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
  if (!add_history_line(str_data(record), id, groups, numbers, n)) return 0;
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
