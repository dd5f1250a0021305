#include "store/db_cancel.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lib/config.h"
#include "lib/crash_point.h"
#include "lib/hooks.h"
#include "lib/lib_file.h"
#include "lib/lib_proc.h"
#include "lib/lib_time.h"
#include "lib/log.h"
#include "lib/mem.h"
#include "lib/trace.h"
#include "store/db_bucket.h"
#include "store/db_get.h"
#include "store/db_index.h"
#include "store/db_pile.h"
#include "store/db_purge.h"
#include "store/db_start.h"
#include "store/db_work.h"
#include "store/dbi.h"
#include "store/diskuse.h"
#include "store/expire_pace.h"
#include "store/group_access.h"
#include "store/group_dir.h"
#include "store/le_bytes.h"
#include "store/mcache.h"
#include "store/store_hooks.h"

namespace {

constexpr int CANCEL_CHAINS = 5000;
constexpr int KILL_CHAINS = 10000;
constexpr long LOOP_LIMIT = 1000000;
constexpr int CANCEL_CHECK_EVERY = 101;
constexpr int KILL_CHECK_EVERY = 3000;
constexpr int KILL_CHECK_AT = 2000;
constexpr int WALK_CHUNK = 500;
constexpr int LINE_MAX = 590;
constexpr size_t CANCELLER_MAX = 400;

time_t (*test_clock)() = nullptr;
time_t clock_now() { return test_clock ? test_clock() : now(); }

const char* gname(int group) { return group_name(group, __FILE_NAME__, __LINE__); }

// ---- The index, read in runs of whole records ---------------------------------------

// Reads up to n records from record number rec into buf: the whole records
// read (0 at the end or on a failed seek); *part gets the bytes of a broken
// record after them.
long read_records(int64_t rec, unsigned char* buf, long n, long* part = nullptr) {
  if (part) *part = 0;
  int h = db_index_handle();
  if (h < 0 || !dbi_seek(h, rec * FREC_SIZE, 0)) return 0;
  long got = dbi_read(h, buf, n * FREC_SIZE);
  if (got < 0) return 0;
  if (part) *part = got % FREC_SIZE;
  return got / FREC_SIZE;
}

// Calls fn(mrec, valid) for every record of the index, unsliced.
template <typename F>
void walk_index(F fn) {
  unsigned char buf[WALK_CHUNK * FREC_SIZE];
  int64_t rec = 0;
  for (;;) {
    long n = read_records(rec, buf, WALK_CHUNK);
    for (long i = 0; i < n; i++) {
      frec f;
      std::memcpy(f.bytes, buf + i * FREC_SIZE, FREC_SIZE);
      mrec m{};
      int valid = frectomrec(&f, static_cast<int32_t>((rec + i) * FREC_SIZE), &m);
      fn(m, valid, rec + i);
    }
    rec += n;
    if (n < WALK_CHUNK) break;
  }
  dbi_seek(db_index_handle(), 0, 2);
}

// A record with its length set to 0, written in place: 1 done.
int zero_record(mrec m) {
  m.length = 0;
  return m_update(&m);
}

// Reads the bucket headers of index records, one bucket open at a time.
struct stored_copy_reader {
  FILE* f = nullptr;
  int fid = -1;
  ~stored_copy_reader() {
    if (f) std::fclose(f);
  }
  // True when the record is the article's stored copy (the bucket header
  // names its gid and number), or when the header cannot be read.
  bool names(const mrec& m) {
    if (m.fid != fid) {
      if (f) std::fclose(f);
      fid = m.fid;
      f = std::fopen(FID_NAME(m.fid), "rb");
    }
    char head[32] = {};
    if (!f || fseeko(f, m.offset, SEEK_SET) != 0 || std::fread(head, 1, 29, f) != 29) return true;
    long gid = -1, number = -1;
    if (std::sscanf(head, "~%*8d:%10ld:%6ld:", &number, &gid) != 2) return true;
    return gid == m.gid && number == m.number;
  }
};

// ---- The cancel table ---------------------------------------------------------------

struct cancel_node {
  int32_t group;
  int32_t number;
  cancel_node* next;
  uint8_t taken;  // in the table when the running pass started
  uint8_t flag;   // 0 first group, 1 further group of a cross-post
};

struct cancel_state {
  cancel_node* chain[CANCEL_CHAINS];
  int count;
  bool overflow_logged;
  FILE* file;  // cancel2.dat, appended to
  // A read-only server's: cancel2.dat as it was read, open where the
  // reading stopped. Held open, the file is known apart from one put in
  // its place.
  FILE* follow;
  bool running;
  int64_t resume;  // record the pass goes on from
};
cancel_state cs;

// |key mod chains|: the chain of a hash table.
int chain_of(long key, int chains) {
  long c = key % chains;
  return static_cast<int>(c < 0 ? -c : c);
}

int cancel_chain(int group, int number) { return chain_of(static_cast<long>(group) + number + 2, CANCEL_CHAINS); }

long cancel_store() { return config_num(cfg::CANCEL_STORE); }

const cancel_node* cancel_find(int group, int number) {
  if (cs.count == 0) return nullptr;  // the walks of a group ask for every number
  for (const cancel_node* c = cs.chain[cancel_chain(group, number)]; c; c = c->next)
    if (c->group == group && c->number == number) return c;
  return nullptr;
}

// Frees the nodes that are taken (or all of them).
void cancel_free(bool taken_only) {
  for (cancel_node*& head : cs.chain) {
    cancel_node** link = &head;
    while (*link) {
      cancel_node* c = *link;
      if (taken_only && !c->taken) {
        link = &c->next;
        continue;
      }
      *link = c->next;
      MEM_FREE(c, MK_DB);
      cs.count--;
    }
  }
}

const char* cancel_path() {
  static char path[DB_PATH];
  return db_work_file(path, "cancel2.dat");
}

void cancel_file_close() {
  if (cs.file) std::fclose(cs.file);
  cs.file = nullptr;
}

void follow_close() {
  if (cs.follow) std::fclose(cs.follow);
  cs.follow = nullptr;
}

// Calls fn(gid, number, flag) for every line of cancel2.dat from the
// stream's place on that begins with three numbers; the lines read. A last
// line without its end is taken as it is, unless `whole_only`: then the
// stream is left at its start, to be read once the writer has ended it.
template <typename F>
int cancel_lines(FILE* f, bool whole_only, F fn) {
  char line[LINE_MAX + 2];
  int lines = 0;
  bool whole = true;  // the previous piece ended its line
  for (;;) {
    long at = std::ftell(f);
    if (!std::fgets(line, sizeof line, f)) break;
    bool ended = std::strchr(line, '\n') != nullptr;
    if (!ended && whole_only && std::feof(f)) {
      std::fseek(f, at, SEEK_SET);
      break;
    }
    bool starts = whole;
    whole = ended;
    if (!starts) continue;
    lines++;
    long v[3];
    int found = 0;
    char* rest = line;
    while (found < 3) {
      rest += std::strspn(rest, " \t\r\n");
      char* end;
      v[found] = std::strtol(rest, &end, 10);
      if (end == rest) break;
      found++;
      rest = end;
    }
    if (found == 3) fn(static_cast<int>(v[0]), static_cast<int>(v[1]), static_cast<int>(v[2]));
  }
  return lines;
}

// After a pass: cancel2.dat keeps exactly the cancels still waiting,
// replaced whole so that a crash leaves either the old or the new list.
void cancel_file_rewrite() {
  cancel_file_close();
  const char* path = cancel_path();
  if (cs.count == 0) {
    std::remove(path);
    return;
  }
  char tmp[DB_PATH];
  db_work_file(tmp, "cancel2.tmp");
  FILE* f = std::fopen(tmp, "w");
  if (!f) {
    filemsg("Can't append to (%s)\n", tmp);
    return;
  }
  for (const cancel_node* head : cs.chain)
    for (const cancel_node* c = head; c; c = c->next)
      std::fprintf(f, "%d %d %d \n", group_gid(c->group), c->number, c->flag);
  bool ok = std::fflush(f) == 0 && !std::ferror(f);
  ok = std::fclose(f) == 0 && ok;
  if (!ok || std::rename(tmp, path) != 0) {
    filemsg("Can't append to (%s)\n", path);
    std::remove(tmp);
  }
}

// The canceller text on one line: a line end in it would forge further
// cancel lines when the file is read back.
void one_line(char* out, size_t size, const char* text) {
  size_t i = 0;
  for (; text && text[i] && i + 1 < size; i++) out[i] = (text[i] == '\r' || text[i] == '\n') ? ' ' : text[i];
  out[i] = 0;
}

// ---- The kill list -----------------------------------------------------------------------

#pragma pack(push, 1)
struct kill_entry {
  int32_t gid;
  int32_t number;
  int32_t length;  // 0 until the record is found
  uint8_t flag;    // 0 first group: its bytes are freed
  int16_t fid;     // -1 until the record is found
  int32_t next;    // entry index, -1 end of chain
};
#pragma pack(pop)

struct kill_state {
  kill_entry* list;
  int capacity;
  int count;
  int32_t chain[KILL_CHAINS];
  int state = -1;     // doexpire state
  int64_t resume;     // record idx_dokill goes on from
  int position;       // kill list entry state 2 goes on from
  bool killing;       // a kill pass started and not finished
  FILE* journal;      // dbkill.dat while the kill pass appends to it
  bool journal_failed;  // a journal line could not be written
};
kill_state ks;

int kill_chain(int gid, int number) { return chain_of(static_cast<long>(gid) + number, KILL_CHAINS); }

void kill_chains_clear() {
  for (int32_t& c : ks.chain) c = -1;
}

// Records [from, to) of a run, some of them zeroed, written back at their
// place: 1 done.
int kill_write_run(int64_t first_rec, const unsigned char* buf, long from, long to) {
  int h = db_index_handle();
  long bytes = (to - from) * FREC_SIZE;
  int ok = dbi_seek(h, (first_rec + from) * FREC_SIZE, 0) && dbi_write(h, buf + from * FREC_SIZE, bytes) == bytes;
  if (!ok) filemsg("Fatal error writing IDX file, rebuild_index will be needed\n");
  return ok;
}

// dbkill.dat (work area): one line "%d %d %d %d\n" (fid, gid, number,
// length) per first-group record the kill pass zeroes, handed to the system
// before the record is zeroed. Its lines become .del lines in doexpire
// state 2, or at the next start of the store after a crash, so that no
// zeroed record's bytes are listed nowhere.
const char* journal_path() {
  static char path[DB_PATH];
  return db_work_file(path, "dbkill.dat");
}

void journal_close() {
  if (ks.journal) std::fclose(ks.journal);
  ks.journal = nullptr;
}

// Appends the lines of one run's hits and hands them to the system: true
// done.
bool journal_write(const std::vector<mrec>& hits) {
  if (hits.empty()) return true;
  if (!ks.journal) ks.journal = std::fopen(journal_path(), "a");
  if (!ks.journal) {
    filemsg("Fatal: couldn't append to {%s} \n", journal_path());
    return false;
  }
  for (const mrec& m : hits) std::fprintf(ks.journal, "%d %d %d %d\n", m.fid, m.gid, m.number, m.length);
  if (std::fflush(ks.journal) != 0 || std::ferror(ks.journal)) {
    filemsg("Fatal: couldn't append to {%s} \n", journal_path());
    journal_close();
    return false;
  }
  return true;
}

// Entries of the kill list in fid order, then the .del lines of the first
// groups; the state-2 slice. 1 done, 0 the second changed, -1 failed.
int write_del_lines(time_t start, long start_ms) {
  FILE* f = nullptr;
  int open_fid = -1;
  int rc = 1;
  while (ks.position < ks.count) {
    if (clock_now() != start || expire_step_yield(start_ms)) {
      rc = 0;
      break;
    }
    const kill_entry& e = ks.list[ks.position];
    if (e.fid < 0) {
      debugmsg("dbk: Can't find items FID %d:%d (probably already cancel'd)\n", e.gid, e.number);
    } else if (e.flag == 0) {
      if (e.fid != open_fid) {
        if (f) std::fclose(f);
        open_fid = e.fid;
        f = std::fopen(del_name(e.fid), "a");
        if (!f) {
          filemsg("Fatal: couldn't append to {%s} \n", del_name(e.fid));
          expire_fail("Writing *.del files");
          return -1;
        }
      }
      std::fprintf(f, "%d %d %d\n", e.gid, e.number, e.length);
      crash_point("del_lines");
    }
    ks.position++;
  }
  if (f && std::fclose(f) != 0) {
    filemsg("Fatal: couldn't append to {%s} \n", del_name(open_fid));
    expire_fail("Writing *.del files");
    return -1;
  }
  return rc;
}

// The .del lines of the journal, in fid order, then the journal goes: 1
// done (or no journal), 0 a .del file could not be written (the journal
// stays).
int journal_replay() {
  journal_close();
  FILE* j = std::fopen(journal_path(), "r");
  if (!j) return 1;
  struct line {
    int fid, gid, number, length;
  };
  std::vector<line> lines;
  char text[LINE_MAX + 2];
  while (std::fgets(text, sizeof text, j)) {
    line l{};
    if (std::sscanf(text, "%d %d %d %d", &l.fid, &l.gid, &l.number, &l.length) == 4 && l.fid >= 0 && l.fid < DB_FIDS)
      lines.push_back(l);
  }
  std::fclose(j);
  std::stable_sort(lines.begin(), lines.end(), [](const line& a, const line& b) { return a.fid < b.fid; });
  FILE* f = nullptr;
  int open_fid = -1;
  bool ok = true;
  for (const line& l : lines) {
    if (l.fid != open_fid) {
      if (f && std::fclose(f) != 0) ok = false;
      open_fid = l.fid;
      f = std::fopen(del_name(l.fid), "a");
      if (!f) {
        filemsg("Fatal: couldn't append to {%s} \n", del_name(l.fid));
        return 0;
      }
    }
    std::fprintf(f, "%d %d %d\n", l.gid, l.number, l.length);
  }
  if (f && std::fclose(f) != 0) ok = false;
  if (!ok) {
    filemsg("Fatal: couldn't append to {%s} \n", del_name(open_fid));
    return 0;
  }
  if (!lines.empty()) imsg("db: %d deletions of an unfinished expire listed\n", static_cast<int>(lines.size()));
  std::remove(journal_path());
  return 1;
}

}  // namespace

void db_cancel_set_clock(time_t (*clock)()) { test_clock = clock; }
time_t db_expire_clock() { return clock_now(); }

// ---- Cancels ------------------------------------------------------------------------

namespace {

// Adds the cancel to the table: false when the table is full and the
// cancel was dropped.
bool cancel_add(int group, int number, int flag) {
  long limit = cancel_store();
  debugmsg("dbk: cancel_fast %s:%d %d\n", gname(group), number, flag);
  if (cs.count > 2 * limit) {
    if (!cs.overflow_logged) emsg("db: Cancel overflow, some cancels ignored\n");
    cs.overflow_logged = true;
    return false;
  }
  auto* c = static_cast<cancel_node*>(MEM_ALLOC(sizeof(cancel_node), MK_DB));
  std::memset(c, 0, sizeof *c);
  c->group = group;
  c->number = number;
  c->flag = static_cast<uint8_t>(flag ? 1 : 0);
  int k = cancel_chain(group, number);
  c->next = cs.chain[k];
  cs.chain[k] = c;
  cs.count++;
  xover_cache_drop(group, number);
  head_cache_drop(group, number);
  // Only the writer applies cancels to the index.
  if (cs.count > limit && !is_reader()) {
    imsg("Cancel start %d>%ld\n", cs.count, limit);
    db_cancel_start();
  }
  return true;
}

// Appends the cancel's line to cancel2.dat and notes it: 1, or 0 when the
// line did not reach the system (nothing noted then). The slaves hear of
// it with the next notices; a read-only server reads the line.
int cancel_note(int group, int number, const char* canceller, int flag) {
  const char* path = cancel_path();
  if (!cs.file) cs.file = std::fopen(path, "a");
  if (!cs.file) {
    filemsg("Can't append to (%s)\n", path);
    return 0;
  }
  char text[CANCELLER_MAX];
  one_line(text, sizeof text, canceller);
  std::fprintf(cs.file, "%d %d %d %s\n", group_gid(group), number, flag, text);
  // The cancel is answered as done only once its line reached the system.
  if (std::fflush(cs.file) != 0 || std::ferror(cs.file)) {
    filemsg("Can't append to (%s)\n", path);
    cancel_file_close();
    return 0;
  }
  if (cancel_add(group, number, flag)) slave_tell_cancel(group, number, flag);
  return 1;
}

}  // namespace

void db_cancel(int group, int number, const char* canceller, int flag) {
  if (group < 0 || number < 0 || group >= group_count()) return;
  // Noted once: a repeated cancel would lower the count again.
  if (cancel_find(group, number)) {
    debugmsg("db: Cancel %s:%d already noted\n", gname(group), number);
    return;
  }
  // Looked up before the cancel hides it from the group directory.
  const mrec* m = fast_read(group, number);
  bool stored = m && m->length > 0;
  if (!cancel_note(group, number, canceller, flag)) return;
  cancel_exp_add(group_gid(group), number);
  debugmsg("db: Cancel %s:%d\n", gname(group), number);
  g_remove(group, number);
  if (stored) addrange(group, -1);
}

void cancel_fast(int group, int number, int flag) { cancel_add(group, number, flag); }

void cancel_reload() {
  cancel_file_close();
  follow_close();
  // A start-up of the store begins from the file alone.
  cancel_free(false);
  cs.running = false;
  cs.resume = 0;
  const char* path = cancel_path();
  FILE* f = std::fopen(path, "r");
  if (!f) return;
  imsg("Reading %s\n", path);
  // A read-only server goes on reading the lines the writer appends.
  bool follows = is_readonly_master() != 0;
  int lines = cancel_lines(f, follows, [](int gid, int number, int flag) {
    int g = group_from_gid(gid);
    if (g >= 0) cancel_fast(g, number, flag);
  });
  if (follows)
    cs.follow = f;
  else
    std::fclose(f);
  imsg("Read %d lines from cancel.dat\n", lines);
}

void db_cancel_told(int gid, int number, int flag) {
  int g = group_from_gid(gid);
  if (g < 0 || number < 0) {
    debugmsg("db: cancel of %d:%d, no such group\n", gid, number);
    return;
  }
  if (cancel_find(g, number)) return;
  debugmsg("db: Cancel %s:%d told\n", gname(g), number);
  if (!cancel_add(g, number, flag)) return;
  g_remove(g, number);
  slave_tell_cancel(g, number, flag);
}

void cancel_reread() {
  // The writer zeroed the records of the cancels that left the file: the
  // index is read afresh, as are the cancels.
  db_close_all();
  db_caches_clear();
  cancel_reload();
}

void cancel_follow() {
  if (!is_readonly_master()) return;
  const char* path = cancel_path();
  if (cs.follow && file_same(fileno(cs.follow), path)) {
    std::clearerr(cs.follow);
    cancel_lines(cs.follow, true, [](int gid, int number, int flag) { db_cancel_told(gid, number, flag); });
    return;
  }
  if (!cs.follow && !file_exists(path)) return;
  // Put in its place or removed after a pass of the writer, or made anew.
  imsg("db: %s changed, reading the cancels again\n", path);
  cancel_reread();
  slave_tell_cancel_reread();
}

void db_cancel_start() {
  // Only the writer changes the index; the expire process holds it now.
  if (cs.running || idx_held() || is_reader()) return;
  cs.running = true;
  cs.resume = 0;
}

int cancel_process() {
  if (!cs.running) return 0;
  imsg("db: cancel upto %d\n", static_cast<int>(cs.resume));
  if (cs.resume == 0) {
    for (cancel_node* head : cs.chain)
      for (cancel_node* c = head; c; c = c->next) c->taken = 1;
    // The file stays until the pass has written its records: a crash
    // half-way must not lose the cancels.
    cancel_file_close();
  }
  debugmsg("db: cancel openi %d\n", static_cast<int>(cs.resume));
  time_t start = clock_now();
  if (!db_openi()) {
    cs.running = false;
    return 0;
  }
  debugmsg("db: cancel seek %d\n", static_cast<int>(cs.resume));
  imsg("Cancel processing %d buffered cancels, upto %d \n", cs.count, static_cast<int>(cs.resume));
  unsigned char buf[CANCEL_CHECK_EVERY * FREC_SIZE];
  int64_t rec = cs.resume;
  for (bool first = true;; first = false) {
    if (!first && clock_now() > start) {
      cs.resume = rec;
      dbi_seek(db_index_handle(), 0, 2);
      return 1;
    }
    long n = read_records(rec, buf, CANCEL_CHECK_EVERY);
    for (long i = 0; i < n; i++) {
      frec f;
      std::memcpy(f.bytes, buf + i * FREC_SIZE, FREC_SIZE);
      mrec m;
      if (!frectomrec(&f, static_cast<int32_t>((rec + i) * FREC_SIZE), &m) || m.length == 0) continue;
      int g = group_from_gid(m.gid);
      int flag = 0;
      if (g < 0 || !cancel_lookup(g, m.number, &flag)) continue;
      if (flag == 0) db_del_item(g, m.number, &m);
      zero_record(m);
    }
    rec += n;
    if (n < CANCEL_CHECK_EVERY) break;
  }
  dbi_seek(db_index_handle(), 0, 2);
  cs.resume = 0;
  cs.running = false;
  db_caches_clear();
  // The taken cancels leave the file only once their records reached the
  // system.
  if (db_index_flush()) {
    cancel_free(true);
    // The expire process applies the master's cancels; their file stays the
    // master's, which may append to it meanwhile.
    if (expire_mode()) {
      cancel_file_close();
    } else {
      cancel_file_rewrite();
      // The slaves forget the cancels applied only now that the records
      // are zeroed on disk.
      slave_tell_cancel_reread();
    }
  } else {
    emsg("db: cancel pass could not flush the index, cancels kept\n");
  }
  master_db_flush();
  return 0;
}

int db_is_cancelled(int group, int number) { return cancel_find(group, number) ? 1 : 0; }

int cancel_lookup(int group, int number, int* flag) {
  const cancel_node* c = cancel_find(group, number);
  if (!c) return 0;
  *flag = c->flag;
  return 1;
}

int cancel_count() { return cs.count; }

int cancel_running() { return cs.running ? 1 : 0; }

long cancel_room() {
  long room = 2 * cancel_store() - cs.count;
  return room > 0 ? room : 0;
}

// ---- Single removals ----------------------------------------------------------------

int db_remove_item(int group, int number) {
  if (is_reader()) {
    imsg("slave: cannot remove item %s:%d\n", gname(group), number);
    return 0;
  }
  const mrec* found = fast_read(group, number);
  if (!found) return 0;
  mrec m = *found;
  // Already deleted: a second .del line would count its bytes twice.
  if (m.length == 0) return 1;
  if (idx_held()) {
    // The index being rewritten elsewhere would lose the zeroing: the
    // cancel pass after the hold frees and zeroes it.
    if (cancel_find(group, number)) return 1;
    if (!cancel_note(group, number, "", 0)) return 0;
    debugmsg("db: Removing item %s:%d\n", gname(group), number);
    g_remove(group, number);
    return 1;
  }
  // The start after a crash gives back held history lines only to live
  // records: a line still held for this article goes to the file first, so
  // that its id stays refused.
  hist_commit();
  // Zeroed first: bytes listed as freed while the record still points at
  // them would be reused under a live article.
  if (!m_zero(&m)) {
    emsg("db: Cannot remove item %s:%d, its index record was not zeroed\n", gname(group), number);
    return 0;
  }
  db_del_item(group, number, &m);
  debugmsg("db: Removing item %s:%d\n", gname(group), number);
  if (mrec* c = cache_find(m.gid, number)) c->length = 0;
  // The directory would still hand the old record to a reader.
  g_remove(group, number);
  return 1;
}

int db_cancel_item(int group, int number) {
  long ms = msec_clock();
  long clock = cmdstat_clock();
  int rc = db_remove_item(group, number);
  cmdstat_add("cancel", ms, clock);
  return rc;
}

void db_del_item(int group, int number, const mrec* m) {
  if (m->fid < 0 || m->fid >= DB_FIDS) {
    emsg("db_del_item, invalid %d:%d %d\n", group, number, m->fid);
    return;
  }
  FILE* f = std::fopen(del_name(m->fid), "a");
  if (!f) return;
  std::fprintf(f, "%d %d %d\n", m->gid, number, m->length);
  std::fclose(f);
  dbn(m->fid)->freed += m->length;
}

// ---- Expire: the kill list ----------------------------------------------------------

int kill_add(int group, int number, int flag) {
  debugmsg("dbk: %s:%d %d\n", gname(group), number, flag);
  if (!ks.list) {
    ks.capacity = expire_chunk_size();
    ks.list = static_cast<kill_entry*>(db_work_area(sizeof(kill_entry) * static_cast<size_t>(ks.capacity)));
    ks.count = 0;
    kill_chains_clear();
    imsg("kill_max is set to %d history records \n", ks.capacity);
    wmsg("mem: dbmmem malloced KILL\n");
  }
  if (ks.count >= ks.capacity) {
    emsg("fatal: item kill exceeded, bug in code \n");
    return 0;
  }
  kill_entry& e = ks.list[ks.count];
  e.gid = group_gid(group);
  e.number = number;
  e.length = 0;
  e.flag = static_cast<uint8_t>(flag ? 1 : 0);
  e.fid = -1;
  int k = kill_chain(e.gid, number);
  e.next = ks.chain[k];
  ks.chain[k] = ks.count;
  ks.count++;
  return 1;
}

int db_iskilled(int gid, int number, int fid, int length, int* flag) {
  *flag = 0;
  if (!ks.list) return 0;
  long steps = 0;
  for (int32_t i = ks.chain[kill_chain(gid, number)]; i >= 0; i = ks.list[i].next) {
    if (++steps > LOOP_LIMIT) {
      emsg("loop detected %d %d \n", gid, number);
      torva_exit("db_iskilled", __FILE_NAME__, __LINE__);
      return 0;
    }
    kill_entry& e = ks.list[i];
    if (e.gid != gid || e.number != number) continue;
    e.fid = static_cast<int16_t>(fid);
    e.length = length;
    *flag = e.flag;
    return 1;
  }
  return 0;
}

void kill_free() {
  if (ks.list) wmsg("mem: dbmmem freed KILL\n");
  ks.list = nullptr;
  ks.count = 0;
  ks.capacity = 0;
  kill_chains_clear();
}

int kill_count() { return ks.count; }

int idx_dokill() {
  time_t start = clock_now();
  long start_ms = expire_clock_ms();
  imsg_flush("idx_dokill processing upto %d/%d\n", static_cast<int>(ks.resume),
             static_cast<int>(db_index_length() / FREC_SIZE));
  if (!db_openi()) return 1;
  int64_t end = db_index_length() / FREC_SIZE;
  unsigned char buf[KILL_CHECK_EVERY * FREC_SIZE];
  std::vector<mrec> hits;
  std::vector<long> at;
  int64_t rec = ks.resume;
  while (rec < end) {
    // Runs end at records numbered 2000 mod 3000, where the clock is read.
    long want = static_cast<long>(KILL_CHECK_AT - rec % KILL_CHECK_EVERY);
    if (want <= 0) want += KILL_CHECK_EVERY;
    want = static_cast<long>(std::min<int64_t>(want, end - rec));
    long part = 0;
    long n = read_records(rec, buf, want, &part);
    hits.clear();
    at.clear();
    for (long i = 0; i < n; i++) {
      frec f;
      std::memcpy(f.bytes, buf + i * FREC_SIZE, FREC_SIZE);
      mrec m;
      if (!frectomrec(&f, static_cast<int32_t>((rec + i) * FREC_SIZE), &m)) continue;
      if (m.fid < 0 || m.fid >= DB_FIDS) {
        emsg("idx_dokill: Corrupt %s:%d m.fid=%d\n", gname(group_from_gid(m.gid)), m.number, m.fid);
        continue;
      }
      int flag = 0;
      if (m.length == 0 || !db_iskilled(m.gid, m.number, m.fid, m.length, &flag)) continue;
      if (debug_on()) debugmsg("dbk: Kill Index Entry %s:%d %d\n", gname(group_from_gid(m.gid)), m.number, flag);
      if (flag == 0) hits.push_back(m);
      at.push_back(i);
    }
    // The bytes of a zeroed first-group record are listed before it is
    // zeroed; a record whose line cannot be written stays as it is.
    if (!journal_write(hits)) {
      ks.journal_failed = true;
      expire_fail("Writing *.del files");
      ks.resume = rec;
      dbi_seek(db_index_handle(), 0, 2);
      return 0;
    }
    for (const mrec& m : hits) dbn(m.fid)->freed += m.length;
    for (long i : at) {
      unsigned char* bytes = buf + i * FREC_SIZE;
      le_put32(bytes + 12, static_cast<int32_t>(le_get32u(bytes + 12) & 0xF0000000u));
    }
    if (!at.empty()) {
      kill_write_run(rec, buf, at.front(), at.back() + 1);
      crash_point("kill");
    }
    rec += n;
    if (n < want) {
      if (part) emsg("FATAL, idx is corrupt length, panic, got %d bytes\n", static_cast<int>(part));
      break;
    }
    if (rec % KILL_CHECK_EVERY == KILL_CHECK_AT && rec < end &&
        (clock_now() - start > expire_quanta_get() || expire_step_yield(start_ms))) {
      ks.resume = rec;
      dbi_seek(db_index_handle(), 0, 2);
      return 0;
    }
  }
  dbi_seek(db_index_handle(), 0, 2);
  imsg_flush("Finished idx_dokill\n");
  ks.resume = 0;
  return 1;
}

int doexpire_running() { return ks.state >= 0 ? 1 : 0; }

int doexpire() {
  time_t start = clock_now();
  long start_ms = expire_clock_ms();
  if (is_reader()) {
    emsg("expire does nothing from slave\n");
    return -1;
  }
  if (ks.state < 0) ks.state = 0;
  if (ks.state == 0) {
    trace_mark(__FILE_NAME__, __LINE__);
    if (!ks.killing) {
      imsg("expire: dokill\n");
      purge_keep_free();
      purge_done_marks_clear();
    }
    expire_timer_start("IDX Kill");
    ks.killing = true;
    if (idx_dokill()) {
      ks.state = 1;
      ks.killing = false;
    }
    expire_timer_stop("IDX Kill");
    ks.position = 0;
    // A kill pass that cannot list its deletions stops here.
    if (ks.journal_failed) return -1;
  } else if (ks.state == 1 || ks.state == 2) {
    if (ks.state == 1) {
      trace_mark(__FILE_NAME__, __LINE__);
      crash_point("kill_done");
      imsg("expire: sort fid \n");
      hist_check("sort");
      ks.state = 2;
      expire_timer_start("Sort");
      if (ks.list)
        std::sort(ks.list, ks.list + ks.count,
                  [](const kill_entry& a, const kill_entry& b) { return a.fid < b.fid; });
      expire_timer_stop("Sort");
    }
    trace_mark(__FILE_NAME__, __LINE__);
    imsg("expire: write .del files \n");
    debugmsg("db: P_FID\n");
    expire_timer_start("Write Del");
    int rc = write_del_lines(start, start_ms);
    expire_timer_stop("Write Del");
    if (rc < 0) return -1;
    if (rc == 1) {
      // Every line of the journal is in a .del file now.
      journal_close();
      std::remove(journal_path());
      ks.state = 3;
    }
    imsg("expire: purge db files\n");
    purge_skip_marks_clear();
    for (int fid = 0; fid < DB_FIDS; fid++) bucket_mark_set(fid, BM_PENDING, 0);
  } else {
    trace_mark(__FILE_NAME__, __LINE__);
    debugmsg("db: P_PURGE\n");
    int step = 0;
    while (step == 0 && clock_now() - start <= expire_quanta_get()) {
      expire_timer_start("Purge");
      step = db_purge_step();
      expire_timer_stop("Purge");
      if (expire_step_yield(start_ms)) break;
    }
    if (step < 0) {
      ks.state = -1;
      kill_free();
      free_gindex();
      hist_check("finished db purge");
    }
  }
  debugmsg("db: doexpire_exit state=%d\n", ks.state);
  return ks.state;
}

void doexpire_reset() {
  if (is_reader()) return;
  journal_replay();
  kill_free();
  ks.state = -1;
  ks.resume = 0;
  ks.position = 0;
  ks.killing = false;
  ks.journal_failed = false;
}

int db_kill_journal_replay() { return journal_replay(); }

// ---- Manager commands ---------------------------------------------------------------

void Purge_items() {
  if (is_reader()) {
    imsg("slave: purge_items is the writer's work\n");
    return;
  }
  if (!db_openi()) return;
  imsg_flush("Purge_items processing starts\n");
  stored_copy_reader reader;
  walk_index([&reader](const mrec& m, int valid, int64_t rec) {
    if (rec % 10000 == 0) imsg("Upto %d \n", static_cast<int>(rec));
    if (!valid || m.length == 0) return;
    int g = group_from_gid(m.gid);
    if (g < 0 || !isdeleted(g)) return;
    // The bytes are listed under the stored copy's own record only: a link
    // record listed too would count them twice.
    if (reader.names(m)) db_del_item(g, m.number, &m);
    zero_record(m);
  });
}

void debug_index_show(const char* name) {
  if (!db_openi()) return;
  int group = group_find(name);
  imsg_flush("debug_index_show for %s %d\n", name, group);
  walk_index([group, name](const mrec& m, int valid, int64_t) {
    if (group_from_gid(m.gid) != group) return;
    imsg("[%d] %s:%d ok=%d len=%d pnt=%d jump=%d\n", m.at, name, m.number, valid, m.length, m.offset, m.next);
  });
}
