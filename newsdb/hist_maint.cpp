// History maintenance: see hist_maint.h.
#include "newsdb/hist_maint.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lib/config.h"
#include "lib/hooks.h"
#include "lib/lib_file.h"
#include "lib/lib_proc.h"
#include "lib/log.h"
#include "lib/str.h"
#include "newsdb/hist.h"
#include "newsdb/item_header.h"
#include "store/db_cancel.h"
#include "store/db_get.h"
#include "store/db_index.h"
#include "store/db_start.h"
#include "store/group_access.h"
#include "store/store_hooks.h"

namespace {

constexpr size_t LINE_MAX_COPY = 9996;   // longest line addrec writes
constexpr int NEW_BUCKETS_MIN = 10000;
constexpr int NEW_BUCKETS_MAX = 600000;
constexpr int NEW_BYTES_PER_BUCKET = 500;
constexpr size_t NEW_IDX_WORDS = 2000;   // held words written past this
constexpr int STREAM_BUFFER = 32000;
constexpr int DUPLICATES_LOGGED = 9;
constexpr int ANALYZE_BUCKETS_LOGGED = 1000;
constexpr int HEAD_READ = 4000;     // bytes read for an article's head
constexpr int HEAD_REREAD = 60000;  // when the head is longer

std::string path_of(const char* name) { return history_path(name); }

// ---- The new files --------------------------------------------------------------------
//
// idle: nothing written since the last switch (a switch empties the history);
// started: open and being written; ready: closed whole, to be switched in;
// abandoned: a write failed and the files were deleted.
enum class new_state { idle, started, ready, abandoned };

struct new_files {
  new_state state = new_state::idle;
  int fd = -1;              // HISTORY_SYSOPEN on
  FILE* stream = nullptr;   // otherwise
  int64_t written = 0;      // bytes of history.dat_new
  int buckets = 0;          // N' of history.idx_new
  std::vector<int32_t> words;  // records held for history.idx_new
};
new_files nf;
char stream_buffer[STREAM_BUFFER];

// Appends the held records to history.idx_new; false (logged) when they
// could not all be written. They are never dropped while the new files go on:
// a line without its record would be lost to lookups.
bool new_idx_write() {
  if (nf.words.empty()) return true;
  std::string path = path_of("history.idx_new");
  int done = hist_idx_append(path.c_str(), nf.words.data(), nf.words.size());
  nf.words.clear();
  if (done == 0) filemsg("fatal: can't write new history index file\n");
  if (done < 0) filemsg("fatal: Error writing hist index \n");
  return done == 1;
}

// Closes the open new file; false when its bytes may not all be on disk.
bool new_dat_close(bool durable) {
  bool ok = true;
  if (nf.fd >= 0) {
    if (durable && ::fsync(nf.fd) != 0) ok = false;
    if (::close(nf.fd) != 0) ok = false;
    nf.fd = -1;
  }
  if (nf.stream) {
    if (durable && (std::fflush(nf.stream) != 0 || ::fsync(fileno(nf.stream)) != 0)) ok = false;
    if (std::fclose(nf.stream) != 0) ok = false;
    nf.stream = nullptr;
  }
  return ok;
}

// Hands a file's bytes to the disk; false when the system refused.
bool sync_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

// Makes the renames of a switch durable.
void sync_directory() {
  int fd = ::open(path_of(".").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  if (::fsync(fd) != 0) filemsg("hist: could not sync the history directory\n");
  ::close(fd);
}

// Opens history.dat_new (emptied) and sets up its index records.
bool new_start() {
  ::unlink(path_of("history.idx_new").c_str());
  std::string path = path_of("history.dat_new");
  if (config_bool(cfg::HISTORY_SYSOPEN)) {
    nf.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0770);
  } else {
    nf.stream = std::fopen(path.c_str(), "wb");
    if (nf.stream) std::setvbuf(nf.stream, stream_buffer, _IOFBF, sizeof stream_buffer);
  }
  if (nf.fd < 0 && !nf.stream) {
    emsg("fatal: Could not open/create history file {%s} \n", path.c_str());
    hist_new_abandon();
    return false;
  }
  nf.state = new_state::started;
  nf.written = 0;
  int64_t old_length = file_length(path_of("history.dat").c_str());
  nf.buckets = hist_bucket_count(int(
      std::clamp<int64_t>(old_length / NEW_BYTES_PER_BUCKET, NEW_BUCKETS_MIN, NEW_BUCKETS_MAX)));
  imsg("hist: new_hist_hash %d\n", nf.buckets);
  nf.words.clear();
  hist_idx_put_header(&nf.words, nf.buckets);
  debugmsg("hist: hsize %d", nf.buckets);
  return true;
}

// Bucket count of an index set up for an empty history, by spool size.
int empty_buckets() {
  long mb = db_total_mb();
  if (mb > 10000) return hist_bucket_count(500000);
  if (mb > 1000) return hist_bucket_count(100000);
  return hist_bucket_count(10000);
}

// Writes an empty history as the new files: history.dat_new empty and
// history.idx_new holding the header records.
bool new_write_empty() {
  emsg("New history file is empty, must have expired the lot !!!\n");
  int n = empty_buckets();
  imsg("hist: hist_hash set to %d\n", n);
  std::string dat_new = path_of("history.dat_new");
  std::string idx_new = path_of("history.idx_new");
  ::unlink(idx_new.c_str());
  int fd = ::open(dat_new.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0770);
  if (fd < 0) {
    emsg("fatal: Could not open/create history file {%s} \n", dat_new.c_str());
    return false;
  }
  ::close(fd);
  nf.words.clear();
  hist_idx_put_header(&nf.words, n);
  return new_idx_write() && sync_file(dat_new) && sync_file(idx_new);
}

// Puts the new files in place of the old ones; false when the old history
// stays (then it may lack history.idx, which the load rebuilds).
bool files_switch() {
  std::string dat = path_of("history.dat");
  std::string idx = path_of("history.idx");
  std::string dat_new = path_of("history.dat_new");
  std::string idx_new = path_of("history.idx_new");

  // The old index goes first: a history.dat with the index of another
  // history would answer lookups wrongly; a missing index is rebuilt.
  imsg_flush("hist: Delete old history index\n");
  if (::unlink(idx.c_str()) != 0 && errno != ENOENT) {
    emsg("hist: 2unable to delete %s \n", idx.c_str());
    filemsg("hist.idx");
    return false;
  }
  imsg_flush("hist: Delete old history index, completed\n");

  // The rename replaces history.dat in one step: the old file or the new one.
  imsg_flush("hist: Delete old history file\n");
  int renamed = ::rename(dat_new.c_str(), dat.c_str());
  imsg_flush("hist: Delete old history file, completed %d\n", renamed);
  if (renamed != 0) {
    emsg("hist: 3unable to delete %s \n", dat_new.c_str());
    filemsg("hist: rename of the new history file");
    sync_directory();
    return false;
  }
  if (::rename(idx_new.c_str(), idx.c_str()) != 0)
    emsg("hist: unable 4to delete %s \n", idx_new.c_str());
  sync_directory();
  return true;
}

}  // namespace

// ---- Writing the new files -----------------------------------------------------------------

int addrec(const char* line) {
  std::string text(line ? line : "");
  if (text.size() > LINE_MAX_COPY) {
    // Only whole group/number pairs are kept: a cut pair would name another
    // article.
    size_t blank = text.rfind(' ', LINE_MAX_COPY);
    text.resize(blank == std::string::npos ? LINE_MAX_COPY : blank + 1);
  }
  text += '\n';
  if (nf.state != new_state::started && !new_start()) return 0;

  size_t tab = text.find('\t');
  if (tab == std::string::npos || tab == 0) return 1;
  if (text[tab - 1] != '>') {
    emsg("hist: Message-id contained rubbish, deleting it {%.90s} \n", text.c_str() + tab);
    return 1;
  }
  hist_idx_put_record(&nf.words, str_hash(text.c_str(), nf.buckets), nf.written);
  if (nf.words.size() > NEW_IDX_WORDS && !new_idx_write()) {
    hist_new_abandon();
    return 0;
  }
  bool whole = nf.fd >= 0
                   ? ::write(nf.fd, text.data(), text.size()) == ssize_t(text.size())
                   : std::fwrite(text.data(), 1, text.size(), nf.stream) == text.size();
  if (!whole) {
    filemsg("FATAL Error writing new history file\n");
    hist_new_abandon();
    return 0;
  }
  nf.written += int64_t(text.size());
  return 1;
}

int hist_new_close() {
  if (nf.state != new_state::started) return nf.state == new_state::abandoned ? 0 : 1;
  bool ok = new_idx_write();
  // Whole on disk before a switch can rename them into place.
  if (!new_dat_close(true)) {
    filemsg("FATAL Error writing new history file\n");
    ok = false;
  }
  if (ok && !sync_file(path_of("history.idx_new"))) {
    filemsg("fatal: Error writing hist index \n");
    ok = false;
  }
  if (!ok) {
    hist_new_abandon();
    return 0;
  }
  nf.state = new_state::ready;
  return 1;
}

void hist_new_abandon() {
  new_dat_close(false);
  nf.words.clear();
  nf.state = new_state::abandoned;
  ::unlink(path_of("history.idx_new").c_str());
  ::unlink(path_of("history.dat_new").c_str());
}

// ---- Switching -------------------------------------------------------------------------------

int hist_switch() {
  imsg_flush("hist: History Switch\n");
  hist_new_close();
  hist_close();
  // Records held for the old history.idx describe the old file.
  hist_idx_held_drop();

  new_state state = nf.state;
  nf.state = new_state::idle;
  bool switched = false;
  if (state == new_state::abandoned) {
    emsg("hist: The new history files were abandoned, the old history stays in use\n");
  } else if (state != new_state::ready && !new_write_empty()) {
    emsg("hist: Could not write an empty history, the old history stays in use\n");
  } else {
    imsg_flush("hist: Pause readonly servers\n");
    readers_pause();
    switched = files_switch();
    imsg_flush("hist: Renames completed\n");
    readers_unpause();
    imsg_flush("hist: Unpaused readonly servers\n");
  }

  imsg_flush("hist: About to read index in again\n");
  if (expire_mode()) {
    hist_reload();
    imsg_flush("hist: Expire mode so not reading history back in either\n");
    return switched;
  }
  hist_reload();
  imsg_flush("hist: History read in now\n");
  if (!hist_buckets()) {
    emsg("New history file is empty, must have expired the lot !!!\n");
    int n = empty_buckets();
    imsg("hist: hist_hash set to %d\n", n);
    if (!hist_index_fresh(n, true)) emsg("fatal: Out of Memory in history");
  }
  imsg_flush("hist: Finished switch\n");
  return switched;
}

void hist_clear() {
  emsg("Deleting history file for rebuild, ignore rename warnings\n");
  hist_flush();
  hist_close();
  new_dat_close(false);
  ::unlink(path_of("history.dat_new").c_str());
  ::unlink(path_of("history.idx_new").c_str());
  nf.words.clear();
  nf.state = new_state::idle;
  hist_switch();
}

// ---- Rebuild -------------------------------------------------------------------------------------

int hist_rebuild() {
  if (nf.state == new_state::started) hist_new_abandon();
  nf.state = new_state::idle;
  int n = hist_buckets() ? hist_buckets() : HIST_BUCKETS_NEW;
  // Ids are looked up in a fresh index that holds only the lines kept so far.
  if (!hist_index_fresh(n, false)) {
    emsg("hist: Memory allocation failure hidx\n");
    hist_reload();
    return 0;
  }
  int lines = 0, duplicates = 0;
  bool failed = false;
  std::string copy;
  for (const char* line = hist_seek(0); line; line = hist_next()) {
    copy.assign(line);  // a lookup reuses the reader's buffer
    int64_t offset = hist_tell() - int64_t(copy.size()) - 1;
    ++lines;
    size_t tab = copy.find('\t');
    if (tab == std::string::npos) {
      emsg("fatal: history file corrupt, no tab found \n");
      continue;
    }
    std::string id = copy.substr(0, std::min(tab, size_t(HIST_REBUILD_ID_MAX)));
    hist_repositioned_clear();
    if (hist_exists(id.c_str())) {
      if (duplicates++ < DUPLICATES_LOGGED)
        emsg("fatal: Duplicate record found, ignoring (should delete) {%s} \n", id.c_str());
    } else {
      hist_index_put(str_hash(id.c_str(), n), offset);
      if (!addrec(copy.c_str())) {
        failed = true;
        break;
      }
    }
    if (hist_repositioned()) hist_seek(offset);  // hist_next goes on after this line
  }
  emsg("hist: Num records %d,  deleted %d \n", lines, duplicates);
  if (failed) {
    emsg("hist: Rebuild stopped, the new history could not be written; the old history stays in use\n");
    hist_close();
    hist_reload();
    return 0;
  }
  hist_new_close();
  hist_close();
  return hist_switch();
}

int hist_keep_remembered() {
  emsg("Keeping only the remembered ids of the history for the rebuild\n");
  hist_flush();
  if (nf.state == new_state::started) hist_new_abandon();
  nf.state = new_state::idle;
  int64_t kept = 0;
  for (const char* line = hist_seek(0); line; line = hist_next()) {
    const char* tab = std::strchr(line, '\t');
    tab = tab ? std::strchr(tab + 1, '\t') : nullptr;
    if (!tab || tab[1 + std::strspn(tab + 1, " ")] != 0) continue;
    if (!addrec(line)) {
      emsg("hist: The remembered ids could not be written; the old history stays in use\n");
      hist_close();
      return 0;
    }
    ++kept;
  }
  imsg("hist: %lld remembered ids kept\n", static_cast<long long>(kept));
  hist_new_close();
  hist_close();
  return hist_switch();
}

// ---- Rebuild from the store ------------------------------------------------------------------

namespace {

struct store_rebuild {
  int64_t records = 0;     // live records visited
  int64_t added = 0;       // history lines added
  int64_t unreadable = 0;  // records whose head could not be read or has no id
  int16_t last_fid = -1;   // the article read last: its further groups' records follow it
  int32_t last_offset = -1;
  bool failed = false;     // a line could not be added
};

// "Xref: host g:n g:n" as history pairs "g/n g/n "; without an Xref the
// record's own group and number.
std::string pairs_of(const char* xref, int group, int number) {
  std::string pairs;
  const char* p = std::strchr(xref, ' ');
  while (p) {
    while (*p == ' ') ++p;
    const char* end = std::strchr(p, ' ');
    std::string word(p, end ? size_t(end - p) : std::strlen(p));
    size_t colon = word.rfind(':');
    if (colon != std::string::npos && colon > 0) pairs += word.substr(0, colon) + "/" + word.substr(colon + 1) + " ";
    p = end;
  }
  if (pairs.empty()) pairs = std::string(group_name(group)) + "/" + std::to_string(number) + " ";
  return pairs;
}

void rebuild_visit(const mrec& m, void* context) {
  store_rebuild& r = *static_cast<store_rebuild*>(context);
  if (r.failed || m.length == 0) return;
  int group = group_from_gid(m.gid);
  if (group < 0 || db_is_cancelled(group, m.number)) return;
  r.records++;
  if (m.fid == r.last_fid && m.offset == r.last_offset) return;
  r.last_fid = m.fid;
  r.last_offset = m.offset;
  // Read where the record points, bucket header and all: the record of a
  // further group of a cross-post reads the same article.
  char location[200];
  std::snprintf(location, sizeof location, "%s:%d:%d:%d:%d", group_name(group), m.number, m.fid, m.offset,
                m.length);
  db_parse_location(location);
  int length = 0;
  string_object* raw = db_get(group, m.number, 0, HEAD_READ, &length);
  if (raw && !std::strstr(str_data(raw), "\r\n\r\n") && str_len(raw) < length)
    raw = db_get(group, m.number, 0, HEAD_REREAD, &length);
  db_parse_location(nullptr);
  const char* head = raw ? str_data(raw) : "";
  std::string id = getaheadraw(head, "Message-ID");
  if (id.empty()) {
    r.unreadable++;
    return;
  }
  if (hist_exists(id.c_str())) return;
  std::string date = getaheadraw(head, "Date");
  std::string expires = getaheadraw(head, "Expires");
  std::string pairs = pairs_of(getaheadraw(head, "Xref"), group, m.number);
  if (!hist_add_dated(id.c_str(), date.c_str(), expires.c_str(), pairs.c_str())) {
    // A bad id or pair text is skipped; a history that cannot take lines stops it.
    if (mid_check(id.c_str()) && pairs.size() <= size_t(HIST_GROUPS_MAX)) r.failed = true;
    r.unreadable++;
    return;
  }
  r.added++;
}

}  // namespace

int hist_rebuild_from_store() {
  emsg("hist: Rebuilding the history from the articles of the store, this may take some time\n");
  // Whatever index there is describes lines that are gone.
  ::unlink(path_of("history.idx").c_str());
  if (!hist_reload()) return 0;
  store_rebuild r;
  if (!db_index_visit(rebuild_visit, &r)) {
    emsg("hist: Cannot read the index of the store to rebuild the history\n");
    return 0;
  }
  hist_flush();
  bool written = hist_commit() == 1;
  emsg("hist: History rebuilt from the store: %lld ids from %lld records, %lld records unreadable\n",
       (long long)r.added, (long long)r.records, (long long)r.unreadable);
  if (r.failed || !written) {
    emsg("hist: The rebuilt history could not be written\n");
    return 0;
  }
  return 1;
}

int hist_recover_after_crash() {
  if (!db_start_after_crash()) return 0;
  // At most HIST_SOON_MAX lines wait; the copies of a cross-post in other
  // buckets count as articles of their own, so the scan reaches well past.
  store_rebuild r;
  if (!db_index_visit_newest(4 * HIST_ADD_MAX, rebuild_visit, &r)) {
    emsg("hist: Cannot read the index of the store to look for history lines a crash lost\n");
    return -1;
  }
  if (r.added == 0) return 0;
  bool written = hist_commit() == 1;
  emsg("hist: A crash lost the history lines of %lld stored articles, written again from the store\n",
       (long long)r.added);
  if (r.failed || !written) {
    emsg("hist: The lost history lines could not be written again\n");
    return -1;
  }
  return int(r.added);
}

int hist_store_check(int64_t live_records) {
  if (live_records <= 0 || file_length(path_of("history.dat").c_str()) > 0) return 1;
  emsg("hist: history.dat is empty but the index holds %lld live records: without it every id would be unknown\n",
       (long long)live_records);
  return hist_rebuild_from_store();
}

int hist_start_check() {
  if (!hist_store_check(db_start_live_records())) return 0;
  return hist_recover_after_crash() >= 0 ? 1 : 0;
}

// ---- The read-only master's catch-up ---------------------------------------------------------

void hist_catchup() {
  imsg("Catching up with new history entries on master\n");
  if (!hist_buckets()) {
    imsg("Can't catchup as hidx is null, trying to re-read\n");
    hist_load();
    return;
  }
  int64_t mark = hist_idx_mark();
  if (mark == 0) {
    emsg("History size was zero, restart readonly servers\n");
    return;
  }
  int fd = ::open(path_of("history.idx").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  int64_t length = fd_length(fd);
  int added = 0;
  if (length > mark) {
    imsg("Catchup from %d to %d hash=%d\n", int(mark), int(length), hist_buckets());
    int64_t end =
        hist_idx_load(fd, mark, "fatal: Catchup, History index corrupt [%d] #=%d f=%d \n", &added,
                      nullptr);
    hist_idx_mark_set(end);
  }
  ::close(fd);
  imsg("Catchup completed, got %d records\n", added);
}

// ---- Checks and statistics -------------------------------------------------------------------

void hist_check(const char* label) {
  if (!config_bool(cfg::HIST_DEBUG)) return;
  imsg("hist_check %s\n", label ? label : "");
  int nblocks = hist_block_count();
  if (!nblocks) return;
  hist_block_view last = hist_block_at(nblocks - 1);
  // Slot numbers run on from block to block; a link is a slot number + 1.
  uint64_t slots = uint64_t(last.first) + uint64_t(last.count);
  for (int b = 0; b < nblocks; ++b) {
    hist_block_view block = hist_block_at(b);
    for (int i = 0; i < block.count; ++i) {
      const hist_node& node = block.slots[i];
      if (node.offset == HIST_FREE_SLOT || node.next == 0 || node.next <= slots) continue;
      emsg("History pointer corrupt, block [%d] at %d/%d  %p  \n", b, i, block.count,
           reinterpret_cast<void*>(uintptr_t(node.next)));
      emsg("offset = %d, match = %d\n", int(node.offset), node.check);
      for (int k = 0; k < nblocks; ++k) {
        hist_block_view each = hist_block_at(k);
        emsg("Data blocks [%d] %x-%x\n", k, unsigned(each.first + 1),
             unsigned(each.first + 1 + unsigned(each.count)));
      }
      torva_exit("history_invalid2", __FILE_NAME__, __LINE__);
      return;
    }
  }
}

void hist_analyze() {
  int n = hist_buckets();
  int64_t total = 0;
  int used = 0, worst = 0;
  for (int b = 0; b < n; ++b) {
    int length = hist_chain_length(b);
    if (!length) continue;
    ++used;
    total += length;
    worst = std::max(worst, length);
    if (b < ANALYZE_BUCKETS_LOGGED) imsg("[%d]=%d\n", b, length);
  }
  if (n > 0 && used > 0)
    emsg("History tot=%d %d/%d  average %d %d worst=%d\n", int(total), used, n, int(total / n),
         int(total / used), worst);
}

void hist_block_report() {
  int nblocks = hist_block_count();
  int64_t total = 0;
  for (int b = 0; b < nblocks; ++b) {
    hist_block_view block = hist_block_at(b);
    int in_use = 0;
    for (int i = 0; i < block.count; ++i)
      if (block.slots[i].offset != HIST_FREE_SLOT) ++in_use;
    imsg("hist:  Block usedmatch size %d, used %d==%d \n", block.count, block.used, in_use);
    total += block.count;
  }
  imsg("hist: Hist Block[%d] width %d total %d n=%d\n", 0, 3, int(total), nblocks);
}

// ---- Manager switches ------------------------------------------------------------------------

void hist_fast() {
  int on = !hist_is_fast();
  hist_set_fast(on);
  if (on)
    emsg("History set to FAST lieing mode\n");
  else
    emsg("History set to normal mode \n");
}

void hist_test(int flag) { hist_set_trace(flag); }

// A damaged link would send every later lookup of its chain into memory the
// index does not own, so the word leaves the index whole and says so.
void hist_corrupt() { imsg("hist: hist_corrupt makes no damage, the index is unchanged\n"); }
