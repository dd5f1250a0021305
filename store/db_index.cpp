#include "store/db_index.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "lib/config.h"
#include "lib/crash_point.h"
#include "lib/hooks.h"
#include "lib/lib_file.h"
#include "lib/lib_time.h"
#include "lib/log.h"
#include "lib/mem.h"
#include "store/db_bucket.h"
#include "store/db_cancel.h"
#include "store/db_get.h"
#include "store/db_start.h"
#include "store/dbf.h"
#include "store/dbi.h"
#include "store/group.h"
#include "store/le_bytes.h"

namespace {

constexpr int BF_PAIR = 4 + FREC_SIZE;
constexpr int SCAN_CHUNK = FX_BLOCK;  // whole records, one cache block
constexpr int CORRUPT_LOGGED = 100;

struct index_state {
  int h = -1;          // dbi.idx (index layer handle)
  int first = -1;      // dbfirst.idx (store handle)
  int64_t length = 0;  // offset of the next append
  bool held = false;
  bool readonly = false;
  bool write_back = false;  // bulk load: blocks go out at flush, sync and close
  FILE* bf = nullptr;  // idx.bf while records are held back
  int bf_count = 0;
  int32_t* gid_first = nullptr;
  int32_t* gid_last = nullptr;
  int gid_limit = 0;
  int corrupt = 0;
  FILE* log[2] = {};
  bool cut = false;  // dbi.idx was found cut short: nothing is written to it until it is made anew
};
index_state ix;

const char* gname(int group, char (&buf)[200]) {
  std::snprintf(buf, sizeof buf, "%s", group_name(group, __FILE_NAME__, __LINE__));
  return buf;
}

void pack(frec* f, int fid, int gid, int number, int offset, int length, int next) {
  unsigned char* b = f->bytes;
  le_put16(b, fid);
  le_put16(b + 2, gid & 0xFFFF);
  le_put32(b + 4, number);
  le_put32(b + 8, offset);
  uint32_t field = (static_cast<uint32_t>(length) & 0x0FFFFFFFu) | ((static_cast<uint32_t>(gid) & 0xF0000u) << 12);
  le_put32(b + 12, static_cast<int32_t>(field));
  le_put32(b + 16, next);
}

void set_gid(frec* f, int gid) {
  unsigned char* b = f->bytes;
  le_put16(b + 2, gid & 0xFFFF);
  uint32_t field = (le_get32u(b + 12) & 0x0FFFFFFFu) | ((static_cast<uint32_t>(gid) & 0xF0000u) << 12);
  le_put32(b + 12, static_cast<int32_t>(field));
}

// Writes a gid table file whole (values null: every entry -1). 1 done, else
// the result of dbf_write_whole.
int write_table(const char* path, const int32_t* values, int count) {
  long bytes = static_cast<long>(count) * 4;
  unsigned char* image = static_cast<unsigned char*>(MEM_ALLOC(bytes > 0 ? bytes : 4, MK_DB));
  for (int g = 0; g < count; g++) le_put32(image + 4 * g, values ? values[g] : -1);
  int rc = dbf_write_whole(path, image, static_cast<size_t>(bytes), 1);
  MEM_FREE(image, MK_DB);
  return rc;
}

// Visits every whole record from offset `from` (a record's) with fn(mrec,
// valid). 0 when the index cannot be opened.
template <class Fn>
int scan_index(Fn&& fn, int64_t from = 0) {
  if (ix.h < 0 && !db_openi()) return 0;
  unsigned char buf[SCAN_CHUNK];
  int64_t pos = from;
  for (;;) {
    dbi_seek(ix.h, pos, 0);
    long got = dbi_read(ix.h, buf, SCAN_CHUNK);
    long whole = got / FREC_SIZE;
    for (long i = 0; i < whole; i++) {
      frec f;
      std::memcpy(f.bytes, buf + FREC_SIZE * i, FREC_SIZE);
      mrec m;
      int ok = frectomrec(&f, static_cast<int32_t>(pos + FREC_SIZE * i), &m);
      fn(m, ok);
    }
    pos += whole * FREC_SIZE;
    if (got < SCAN_CHUNK) break;
  }
  dbi_seek(ix.h, 0, 2);
  return 1;
}

void log_to(int which, const char* name, const char* text) {
  if (!ix.log[which]) {
    ix.log[which] = std::fopen(log_path(name), "a");
    if (!ix.log[which]) return;
  }
  time_t t = now();
  struct tm tm;
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%d %H:%M:%S", &tm);
  std::fprintf(ix.log[which], "%s %s", stamp, text);
  std::fflush(ix.log[which]);
}

// Before a write: true when dbi.idx was found cut shorter under the server
// (now or before). Its newest records are lost, and the writes would land
// past its new end with a hole before them: the index takes nothing more,
// the feeds are refused as for a full disk, and the log says once how to
// mend it.
bool index_cut_short() {
  if (ix.cut) return true;
  if (!dbi_cut_short(ix.h)) return false;
  ix.cut = true;
  char path[DB_PATH];
  db_work_file(path, "dbi.idx");
  emsg("%s was cut short under the server: %lld of its %lld bytes left, its newest records lost\n", path,
       static_cast<long long>(file_length(path)), static_cast<long long>(ix.length));
  emsg("Incoming articles are refused until dbi.idx is rebuilt: kestrick rebuild_index, or a restart with torva "
       "-rebuild_index\n");
  emsg_flush();
  disk_space_failed();
  return true;
}

}  // namespace

// ---- Records ------------------------------------------------------------------------

const frec* frec_pack(int fid, int group, int number, int offset, int length, int next) {
  static frec f;
  pack(&f, fid, group_gid(group), number, offset, length, next);
  return &f;
}

int frectomrec(const frec* f, int32_t at, mrec* m) {
  const unsigned char* b = f->bytes;
  uint32_t field = le_get32u(b + 12);
  uint32_t nibble = field >> 28;
  if (nibble == 15) nibble = 0;
  uint32_t len = field & 0x0FFFFFFFu;
  m->at = at;
  m->fid = static_cast<int16_t>(le_get16u(b));
  m->gid = static_cast<int32_t>(le_get16u(b + 2) | (nibble << 16));
  m->number = le_get32(b + 4);
  m->offset = le_get32(b + 8);
  m->length = len == 0x0FFFFFFFu ? -1 : static_cast<int32_t>(len);
  m->next = le_get32(b + 16);
  int reason = 0;
  if (m->fid < 0)
    reason = 1;
  else if (m->fid >= DB_FIDS)
    reason = 2;
  else if (static_cast<uint32_t>(m->gid) >= static_cast<uint32_t>(ix.gid_limit))
    reason = 4;
  else if (m->number < 0)
    reason = 5;
  else if (m->offset < 0)
    reason = 6;
  else if (m->length < 0)
    reason = 7;
  else if (m->length > FREC_MAX_LENGTH)
    reason = 8;
  if (!reason) return 1;
  if (ix.corrupt < CORRUPT_LOGGED) {
    imsg("Corrupt [%x] fid=%x gid=%x num=%x pnt=%x len=%x r=%d\n", static_cast<unsigned>(at),
         static_cast<unsigned>(m->fid), static_cast<unsigned>(m->gid), static_cast<unsigned>(m->number),
         static_cast<unsigned>(m->offset), static_cast<unsigned>(m->length), reason);
  }
  ix.corrupt++;
  return 0;
}

void mrectofrec(const mrec* m, frec* f) {
  int group = group_from_gid(m->gid);
  int length = m->length;
  int gid;
  if (group < 0) {
    gid = group_gid(0);
    length = 0;
  } else {
    gid = group_gid(group);
  }
  pack(f, m->fid, gid, m->number, m->offset, length, m->next);
}

int frec_corrupt_count() { return ix.corrupt; }

// ---- Tables ----------------------------------------------------------------------------

void db_index_tables_alloc(int gid_limit) {
  if (ix.gid_first) MEM_FREE(ix.gid_first, MK_DB);
  if (ix.gid_last) MEM_FREE(ix.gid_last, MK_DB);
  ix.gid_limit = gid_limit;
  ix.gid_first = static_cast<int32_t*>(MEM_ALLOC(4L * gid_limit, MK_DB));
  ix.gid_last = static_cast<int32_t*>(MEM_ALLOC(4L * gid_limit, MK_DB));
  std::fill(ix.gid_first, ix.gid_first + gid_limit, -1);
  std::fill(ix.gid_last, ix.gid_last + gid_limit, -1);
}

int32_t* db_gid_first() { return ix.gid_first; }
int32_t* db_gid_last() { return ix.gid_last; }

int db_write_first() {
  if (is_reader()) return 1;
  char path[DB_PATH];
  db_work_file(path, "dbfirst.idx");
  dbfirst_close();  // reopened by the next user
  if (write_table(path, ix.gid_first, ix.gid_limit) != 1) {
    filemsg("Cannot write to %s\n", path);
    return 0;
  }
  return 1;
}

int db_write_last() {
  if (is_reader()) {
    imsg("slave: not writing last file\n");
    return 1;
  }
  char path[DB_PATH];
  db_work_file(path, "dblast.idx");
  int rc = write_table(path, ix.gid_last, ix.gid_limit);
  if (rc == -1) {
    filemsg("Could not write %s\n", path);
    return 0;
  }
  if (rc != 1) {
    filemsg("Cannot write to %s\n", path);
    return 0;
  }
  return 1;
}

int db_read_last() {
  char path[DB_PATH];
  db_work_file(path, "dblast.idx");
  FILE* f = std::fopen(path, "rb");
  if (!f) {
    // A spool whose index holds nothing yet has no last numbers to keep; a
    // reader links no records, and the writer saves the tails only now and
    // then.
    int missing = errno == ENOENT;
    char index[DB_PATH];
    db_work_file(index, "dbi.idx");
    if (missing && (file_length(index) == 0 || is_reader()))
      imsg("Can't read {%s} \n", path);
    else
      filemsg("Can't read {%s} \n", path);
    return 0;
  }
  unsigned char buf[4096];
  int g = 0;
  while (g < ix.gid_limit) {
    size_t want = std::min<size_t>(sizeof buf, 4u * static_cast<size_t>(ix.gid_limit - g));
    size_t got = std::fread(buf, 1, want, f);
    for (size_t i = 0; i + 4 <= got; i += 4) ix.gid_last[g++] = le_get32(buf + i);
    if (got < want) break;
  }
  std::fclose(f);
  return 1;
}

// ---- Opening -------------------------------------------------------------------------------

int dbfirst_open() {
  if (ix.first >= 0) return 1;
  char path[DB_PATH];
  db_work_file(path, "dbfirst.idx");
  int h = dbf_open(path, is_reader() ? "r" : "r+", 0, 0, __LINE__);
  if (h < 0 && errno == ENOENT) {
    if (is_reader()) return 0;
    if (write_table(path, nullptr, ix.gid_limit) != 1) {
      emsg("FATAL: Could not create groups file\n");
      return 0;
    }
    h = dbf_open(path, "r+", 0, 0, __LINE__);
  }
  if (h < 0) {
    filemsg("Cannot open %s\n", path);
    return 0;
  }
  if (!is_reader()) {
    // A file made for a smaller gid limit: the new gids have no records yet.
    int64_t entries = dbf_len(h) / 4;
    if (entries < ix.gid_limit) {
      unsigned char none[4] = {0xFF, 0xFF, 0xFF, 0xFF};
      DBF_SEEK(h, entries * 4, 0);
      for (int64_t g = entries; g < ix.gid_limit; g++) DBF_WRITE(h, none, 4);
      dbf_flush(h);
    }
  }
  ix.first = h;
  return 1;
}

int dbfirst_close() {
  if (ix.first < 0) return 1;
  int rc = dbf_close(ix.first, __LINE__);
  ix.first = -1;
  return rc;
}

int db_openi() {
  if (!dbfirst_open()) return 0;
  if (ix.h >= 0) return 1;
  char path[DB_PATH];
  db_work_file(path, "dbi.idx");
  bool read_only = is_reader() || ix.readonly;
  dbi_set_write_through(!read_only && !ix.write_back);
  int h = dbi_open(path, read_only ? "r" : "r+", 0, 0);
  if (h < 0 && errno == ENOENT) {
    if (is_reader()) {
      emsg("slave: Can't find index\n");
      return 0;
    }
    if (!ix.readonly) h = dbi_open(path, "w+", 0, 0);
    // A new index (a rebuild removed the old one) holds nothing cut.
    if (h >= 0 && ix.cut) {
      ix.cut = false;
      disk_space_recheck();
    }
  }
  if (h < 0) {
    filemsg("Can't open append to {%s} \n", path);
    return 0;
  }
  ix.h = h;
  for (int pass = 0; pass < 3; pass++) {
    int64_t len = dbi_len(h);
    dbi_seek(h, 0, 2);
    if (len % FREC_SIZE == 0) {
      ix.length = len;
      return 1;
    }
    // A file found cut short takes nothing until it is rebuilt: its
    // partial record is left as it is, and the check that would set the
    // groups' ranges from what is left of it does not run.
    if (read_only || ix.cut) {
      ix.length = len - len % FREC_SIZE;
      return 1;
    }
    emsg("FATAL: dbi.idx is corrupt, performing consistency check, rebuild_index may be needed\n");
    check_index();
  }
  dbi_close(ix.h);
  ix.h = -1;
  return 0;
}

int db_init_idx() {
  free_gindex();
  if (ix.gid_first) std::fill(ix.gid_first, ix.gid_first + ix.gid_limit, -1);
  if (ix.gid_last) std::fill(ix.gid_last, ix.gid_last + ix.gid_limit, -1);
  db_read_last();
  return db_openi();
}

int db_index_close() {
  if (ix.h < 0) return 1;
  int rc = dbi_close(ix.h);
  ix.h = -1;
  return rc;
}

int db_index_handle() { return ix.h; }

int db_index_read(int64_t at, mrec* m) {
  if (ix.h < 0 && !db_openi()) return -1;
  frec f;
  if (!dbi_seek(ix.h, at, 0)) return -1;
  if (dbi_read(ix.h, f.bytes, FREC_SIZE) != FREC_SIZE) {
    dbi_seek(ix.h, 0, 2);
    return -2;
  }
  dbi_seek(ix.h, 0, 2);
  return frectomrec(&f, static_cast<int32_t>(at), m);
}

int32_t dbfirst_get(int gid) {
  if (gid < 0 || gid >= ix.gid_limit || !dbfirst_open()) return -1;
  unsigned char b[4];
  if (!DBF_SEEK(ix.first, 4L * gid, 0) || myread(ix.first, b, 4) != 4) return -1;
  DBF_SEEK(ix.first, 0, 2);
  return le_get32(b);
}

int dbfirst_put(int gid, int32_t at) {
  if (gid < 0 || gid >= ix.gid_limit || is_reader() || !dbfirst_open()) return 0;
  unsigned char b[4];
  le_put32(b, at);
  int ok = DBF_SEEK(ix.first, 4L * gid, 0) && DBF_WRITE(ix.first, b, 4) == 4;
  DBF_SEEK(ix.first, 0, 2);
  ix.gid_first[gid] = at;
  return ok ? 1 : 0;
}

int db_index_flush() {
  int rc = 1;
  if (ix.h >= 0 && !dbi_flush(ix.h)) rc = 0;
  if (ix.first >= 0 && !dbf_flush(ix.first)) rc = 0;
  return rc;
}

int db_index_sync() {
  int rc = db_index_flush();
  if (ix.h >= 0 && !dbi_sync(ix.h)) rc = 0;
  return rc;
}

int db_index_cut() { return ix.cut ? 1 : 0; }

int64_t db_index_length() {
  if (ix.h >= 0) return ix.length;
  dbf_file_id id = dbf_identity(work_path("dbi.idx"));
  return id.length < 0 ? 0 : id.length;
}

// ---- Appending ----------------------------------------------------------------------------------

int Add_idx(int fid, int group, int number, int offset, int length) {
  // The group's name only for the debug lines: this runs for every article.
  bool debug = debug_on();
  char name[200] = {};
  if (debug || config_bool(cfg::INDEX_DEBUG)) gname(group, name);
  if (config_bool(cfg::INDEX_DEBUG)) {
    char line[300];
    std::snprintf(line, sizeof line, "%s:%d %d %d %d\n", name, number, fid, offset, length);
    index_log(line);
  }
  if (debug) debugmsg("db: Add_idx %s:%d %d:%d len=%d\n", name, number, fid, offset, length);
  if (ix.h < 0 && !db_openi()) {
    filemsg("Cant open index\n");
    return 0;
  }
  int r = static_cast<int>(ix.length / FREC_SIZE);
  if (db_range_first(fid) >= 0)
    db_range_set(fid, std::min(db_range_first(fid), r), std::max(db_range_last(fid), r + 2));
  frec f = *frec_pack(fid, group, number, offset, length, -1);
  int32_t at = static_cast<int32_t>(ix.length);
  bool held = ix.held;
  if (!write_idx(group, &f)) return 0;
  // Only a record that was written goes to the directory; a held one has
  // no place in dbi.idx yet (-1), so nothing updates it in place.
  int slot = g_slot_of(group);
  if (slot >= 0) {
    if (debug) debugmsg("db: Add_cache[%d] %s:%d %d:%d\n", slot, name, number, fid, offset);
    mrec m;
    frectomrec(&f, held ? -1 : at, &m);
    g_insert(slot, &m);
  }
  return 1;
}

int write_idx(int group, const frec* given) {
  int gid = group_gid(group);
  if (gid < 0) {
    emsg("Write to negative gid %d\n", gid);
    return 0;
  }
  // Refuse before writing anything, so that the file and its length agree.
  if (gid >= ix.gid_limit) {
    emsg("Gid out of bounds in write_idx %d\n", gid);
    return 0;
  }
  frec f = *given;
  set_gid(&f, gid);
  if (ix.held) return idx_bf_add(group, &f);
  if (ix.h < 0 && !db_openi()) return 0;
  if (index_cut_short()) return 0;
  int32_t p = ix.gid_last[gid];
  if (p == -1 && !dbfirst_open()) return 0;
  int32_t at = static_cast<int32_t>(ix.length);
  unsigned char link[4];
  le_put32(link, at);
  // The group's last record just before the new one (a run of articles in
  // one group): its link and the record are one stretch of the file, so
  // one write lands both.
  bool joined = p >= 0 && p + FREC_SIZE == at;
  unsigned char joint[4 + FREC_SIZE];
  if (joined) {
    std::memcpy(joint, link, 4);
    std::memcpy(joint + 4, f.bytes, FREC_SIZE);
    dbi_seek(ix.h, p + 16, 0);
  } else {
    dbi_seek(ix.h, 0, 2);
  }
  long want = joined ? long(sizeof joint) : long(FREC_SIZE);
  if (dbi_write(ix.h, joined ? joint : f.bytes, want) != want) {
    char path[DB_PATH];
    filemsg("Cannot append idx data to %s\n", db_work_file(path, "dbi.idx"));
    disk_space_failed();
    db_close_all();
    return 0;
  }
  // The record is in the file and, unless joined, nothing links to it yet.
  crash_point("index_appended");
  if (joined) {
    ix.gid_last[gid] = at;
    ix.length += FREC_SIZE;
    return 1;
  }
  if (p == -1) {
    DBF_SEEK(ix.first, 4L * gid, 0);
    DBF_WRITE(ix.first, link, 4);
    DBF_SEEK(ix.first, 0, 2);
  } else if (p < 0 || p >= at) {
    emsg("Add idx past end gid=%d, at %d past %d\n", gid, p + 16, at);
  } else {
    dbi_seek(ix.h, p + 16, 0);
    dbi_write(ix.h, link, 4);
    dbi_seek(ix.h, 0, 2);
  }
  ix.gid_last[gid] = at;
  ix.length += FREC_SIZE;
  return 1;
}

namespace {

// Before an update in place: 1 go on, 0 failed, -1 refused quietly in a
// read-only process (the callers answer 1 then).
int update_check(const mrec* m) {
  if (is_reader()) {
    imsg("slave: cannot update record\n");
    return -1;
  }
  if (ix.h < 0 && !db_openi()) return 0;
  if (index_cut_short()) return 0;
  if (m->at < 0 || static_cast<int64_t>(m->at) + FREC_SIZE > ix.length) {
    emsg("Update past end of index %d %d \n", m->at, static_cast<int>(ix.length));
    return 0;
  }
  return 1;
}

int write_back(int32_t at, const frec& f) {
  dbi_seek(ix.h, at, 0);
  int ok = dbi_write(ix.h, f.bytes, FREC_SIZE) == FREC_SIZE;
  if (!ok) filemsg("m_update, rebuild_index needed\n");
  dbi_seek(ix.h, 0, 2);
  return ok ? 1 : 0;
}

}  // namespace

int m_update(const mrec* m) {
  int go = update_check(m);
  if (go <= 0) return go < 0 ? 1 : 0;
  frec f;
  mrectofrec(m, &f);
  return write_back(m->at, f);
}

int m_zero(const mrec* m) {
  if (!m) return 0;
  int go = update_check(m);
  if (go <= 0) return go < 0 ? 1 : 0;
  frec f;
  dbi_seek(ix.h, m->at, 0);
  if (dbi_read(ix.h, f.bytes, FREC_SIZE) != FREC_SIZE) {
    dbi_seek(ix.h, 0, 2);
    return 0;
  }
  // Length 0, the gid bits beside it kept.
  le_put32(f.bytes + 12, static_cast<int32_t>(le_get32u(f.bytes + 12) & 0xF0000000u));
  return write_back(m->at, f);
}

// ---- The hold buffer ------------------------------------------------------------------------------

void idx_hold_set(int flag) { ix.held = flag != 0; }
int idx_held() { return ix.held ? 1 : 0; }
int idx_bf_count() { return ix.bf_count; }

namespace {

const char* bf_path() {
  static char path[DB_PATH];
  return db_work_file(path, "idx.bf");
}

const char* hold_path() {
  static char path[DB_PATH];
  return db_work_file(path, "idxhold.dat");
}

// Whole pairs in idx.bf; a partial pair a failed write or a crash left at
// the end is cut off so the next pair starts on a boundary.
int bf_pairs_on_disk() {
  struct stat st;
  if (::stat(bf_path(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  int64_t size = st.st_size;
  if (size % BF_PAIR != 0 && ::truncate(bf_path(), static_cast<off_t>(size - size % BF_PAIR)) != 0)
    filemsg("Error writing to (%s) \n", bf_path());
  return static_cast<int>(size / BF_PAIR);
}

// Sends the held pairs to dbi.idx; by_gid takes each record's group from
// the gid it carries (after a restart the group numbers may differ).
int bf_replay(bool by_gid) {
  imsg("Sending buffered data to index, %d records\n", ix.bf_count);
  if (ix.bf_count == 0) return 1;
  if (!db_openi()) {
    filemsg("Unable to write buffered data to index\n");
    return 0;
  }
  if (ix.bf) std::fclose(ix.bf);
  ix.bf = nullptr;
  int held = ix.bf_count;
  ix.bf_count = 0;
  const char* path = bf_path();
  FILE* in = std::fopen(path, "rb");
  if (!in) {
    filemsg("Could not read (%s) \n", path);
    return 0;
  }
  int done = 0;
  // Only the pairs that were reported held: a failed write may have left
  // bytes behind them.
  while (done < held) {
    unsigned char pair[BF_PAIR];
    size_t got = std::fread(pair, 1, BF_PAIR, in);
    if (got == 0) break;
    if (got < BF_PAIR) {
      filemsg("Buffered read failed in resort %d\n", done);
      break;
    }
    frec f;
    std::memcpy(f.bytes, pair + 4, FREC_SIZE);
    int group = le_get32(pair);
    if (by_gid) {
      mrec m;
      frectomrec(&f, -1, &m);
      group = group_from_gid(m.gid);
    }
    if (group >= 0) write_idx(group, &f);
    done++;
  }
  std::fclose(in);
  crash_point("bf_replayed");
  // Emptied only once the records reached the system: a crash before this
  // replays them again, and the resort drops the duplicates.
  if (db_index_flush())
    std::remove(path);
  else
    emsg("Buffered index data kept in %s\n", path);
  imsg("Finished sending buffered index data, %d items\n", done);
  return 1;
}

}  // namespace

int idx_bf_add(int group, const frec* f) {
  const char* path = bf_path();
  if (!ix.bf) {
    // Appended to: what the file holds is waiting for the index.
    ix.bf = std::fopen(path, "ab");
    if (!ix.bf) {
      ix.bf_count = 0;
      filemsg("Could not write to (%s) \n", path);
      return 0;
    }
    ix.bf_count = bf_pairs_on_disk();
  }
  unsigned char pair[BF_PAIR];
  le_put32(pair, group);
  std::memcpy(pair + 4, f->bytes, FREC_SIZE);
  if (std::fwrite(pair, 1, BF_PAIR, ix.bf) != BF_PAIR || std::fflush(ix.bf) != 0) {
    filemsg("Error writing to (%s) \n", path);
    // Keep the pairs already held: the next one goes where this one began.
    std::fclose(ix.bf);
    ix.bf = nullptr;
    if (::truncate(path, static_cast<off_t>(ix.bf_count) * BF_PAIR) != 0) {
      std::remove(path);
      ix.bf_count = 0;
    }
    return 0;
  }
  ix.bf_count++;
  return 1;
}

int idx_bf_replay() { return bf_replay(false); }

void idx_hold_keep(int flag) {
  if (flag) {
    if (!file_replace(hold_path(), "held\n")) filemsg("Cannot write to %s\n", hold_path());
  } else {
    std::remove(hold_path());
  }
}

int idx_bf_start() {
  if (ix.bf) std::fclose(ix.bf);
  ix.bf = nullptr;
  ix.bf_count = bf_pairs_on_disk();
  ix.held = false;
  if (file_exists(hold_path())) {
    // A hold lives as long as the expire process that asked for it, and
    // none runs at a writer's start: the last run stopped during an expire.
    wmsg("Index hold left by an expire process that is gone released, %d records buffered\n", ix.bf_count);
    std::remove(hold_path());
  }
  if (ix.bf_count == 0) {
    std::remove(bf_path());
    return 1;
  }
  return bf_replay(true);
}

int db_set_index_readonly(int flag) {
  ix.readonly = flag != 0;
  return flag;
}

void db_index_write_back(int flag) { ix.write_back = flag != 0; }

// ---- Whole-index checks ---------------------------------------------------------------------------

namespace {

constexpr size_t SURVEY_CHUNK = FREC_SIZE * 52428;  // about 1 MB of whole records

// A link is -1 or the offset of a record; anything else is damage. A link
// past the end is not: a crash can lose the records it pointed to, and the
// chain then ends there. Nor is a link to the first record, which starts its
// chain: chains run forward, so 0 is what a record zeroed by a torn write
// holds.
bool link_sane(int32_t next, int32_t at) { return next == -1 || (next > 0 && next % FREC_SIZE == 0 && next != at); }

bool all_zero(const frec& f) {
  for (unsigned char b : f.bytes)
    if (b) return false;
  return true;
}

// Counts one valid record into the survey.
void survey_add(idx_survey* out, const mrec& m) {
  size_t gid = static_cast<size_t>(m.gid);
  int32_t number = m.number;  // mrec is packed: no reference to its fields
  out->high[gid] = std::max(out->high[gid], number);
  if (static_cast<size_t>(m.fid) < out->bucket_end.size()) {
    int64_t& end = out->bucket_end[static_cast<size_t>(m.fid)];
    end = std::max(end, int64_t(m.offset) + m.length);
  }
  if (m.length == 0) return;
  out->live++;
  if (out->low[gid] < 0 || number < out->low[gid]) out->low[gid] = number;
  if (out->count[gid] == 0 || number > out->newest[gid].number) out->newest[gid] = m;
  out->count[gid]++;
}

}  // namespace

int db_index_survey(const char* path, idx_survey* out) {
  *out = idx_survey{};
  out->high.assign(static_cast<size_t>(ix.gid_limit), -1);
  out->low.assign(static_cast<size_t>(ix.gid_limit), -1);
  out->count.assign(static_cast<size_t>(ix.gid_limit), 0);
  out->newest.assign(static_cast<size_t>(ix.gid_limit), mrec{});
  out->bucket_end.assign(DB_FIDS, 0);
  FILE* f = std::fopen(path, "rb");
  if (!f) return errno == ENOENT ? 0 : -1;
  struct stat st {};
  int64_t last_at = ::fstat(fileno(f), &st) == 0 ? (st.st_size / FREC_SIZE - 1) * FREC_SIZE : -1;
  std::vector<unsigned char> buf(SURVEY_CHUNK);
  int64_t pos = 0;
  int rc = 1;
  for (;;) {
    size_t got = std::fread(buf.data(), 1, buf.size(), f);
    size_t whole = got / FREC_SIZE;
    for (size_t i = 0; i < whole; i++) {
      frec fr;
      std::memcpy(fr.bytes, buf.data() + FREC_SIZE * i, FREC_SIZE);
      int32_t at = static_cast<int32_t>(pos + static_cast<int64_t>(FREC_SIZE * i));
      mrec m;
      bool valid = frectomrec(&fr, at, &m) == 1;
      // A last record of zeros is one an earlier release padded a partial
      // record to; anywhere else zeros are damage.
      bool padded = at == last_at && all_zero(fr);
      if (valid && !padded && !link_sane(m.next, at)) {
        imsg("Corrupt [%x] link %x is not a record\n", static_cast<unsigned>(at), static_cast<unsigned>(m.next));
        valid = false;
      }
      out->records++;
      if (!valid) {
        if (out->first_invalid < 0) out->first_invalid = at / FREC_SIZE;
        out->invalid++;
        continue;
      }
      survey_add(out, m);
    }
    pos += static_cast<int64_t>(whole * FREC_SIZE);
    if (got < buf.size()) {
      if (std::ferror(f)) rc = -1;
      break;
    }
  }
  int err = errno;
  std::fclose(f);
  errno = err;
  return rc;
}

int db_index_survey_held(idx_survey* out) {
  FILE* f = std::fopen(bf_path(), "rb");
  if (!f) return 0;
  int added = 0;
  unsigned char pair[BF_PAIR];
  while (std::fread(pair, 1, BF_PAIR, f) == BF_PAIR) {
    frec fr;
    std::memcpy(fr.bytes, pair + 4, FREC_SIZE);
    mrec m;
    if (!frectomrec(&fr, -1, &m)) continue;
    if (static_cast<size_t>(m.gid) >= out->high.size()) continue;
    survey_add(out, m);
    added++;
  }
  std::fclose(f);
  return added;
}

int db_index_visit(db_index_visitor fn, void* context) {
  return scan_index([&](const mrec& m, int ok) {
    if (ok) fn(m, context);
  });
}

int db_index_visit_newest(int articles, db_index_visitor fn, void* context) {
  if (ix.h < 0 && !db_openi()) return 0;
  // Backwards from the end: the records of one article follow each other,
  // so each change of bucket record among the live ones is another article.
  unsigned char buf[SCAN_CHUNK];
  int64_t from = 0;
  int seen = 0;
  int16_t fid = -1;
  int32_t offset = -1;
  for (int64_t end = ix.length; end > 0 && from == 0;) {
    int64_t start = std::max<int64_t>(0, end - SCAN_CHUNK);
    dbi_seek(ix.h, start, 0);
    long got = dbi_read(ix.h, buf, static_cast<long>(end - start));
    if (got != end - start) break;
    for (int64_t at = end - FREC_SIZE; at >= start; at -= FREC_SIZE) {
      frec f;
      std::memcpy(f.bytes, buf + (at - start), FREC_SIZE);
      mrec m;
      if (!frectomrec(&f, static_cast<int32_t>(at), &m) || m.length == 0) continue;
      if (m.fid == fid && m.offset == offset) continue;
      fid = m.fid;
      offset = m.offset;
      if (++seen > articles) {
        from = at + FREC_SIZE;
        break;
      }
    }
    end = start;
  }
  dbi_seek(ix.h, 0, 2);
  return scan_index(
      [&](const mrec& m, int ok) {
        if (ok) fn(m, context);
      },
      from);
}

int db_index_zero_if(db_index_chooser zero, void* context, long* count) {
  *count = 0;
  if (is_reader()) return 0;
  if (ix.h < 0 && !db_openi()) return 0;
  unsigned char buf[SCAN_CHUNK];
  bool ok = true;
  for (int64_t pos = 0; pos < ix.length;) {
    dbi_seek(ix.h, pos, 0);
    long got = dbi_read(ix.h, buf, std::min<int64_t>(SCAN_CHUNK, ix.length - pos));
    long whole = got / FREC_SIZE;
    if (whole == 0) break;
    bool changed = false;
    for (long i = 0; i < whole; i++) {
      frec f;
      std::memcpy(f.bytes, buf + FREC_SIZE * i, FREC_SIZE);
      mrec m;
      if (!frectomrec(&f, static_cast<int32_t>(pos + FREC_SIZE * i), &m) || m.length == 0 || !zero(m, context))
        continue;
      // Length 0, the gid bits beside it kept.
      unsigned char* field = buf + FREC_SIZE * i + 12;
      le_put32(field, static_cast<int32_t>(le_get32u(field) & 0xF0000000u));
      changed = true;
      ++*count;
    }
    if (changed) {
      dbi_seek(ix.h, pos, 0);
      if (dbi_write(ix.h, buf, whole * FREC_SIZE) != whole * FREC_SIZE) {
        filemsg("m_update, rebuild_index needed\n");
        ok = false;
      }
      crash_point("patch_index_mid");
    }
    pos += whole * FREC_SIZE;
  }
  dbi_seek(ix.h, 0, 2);
  return ok ? 1 : 0;
}

int32_t db_index_next_of_gid(int64_t from, int gid) {
  if (ix.h < 0 && !db_openi()) return -1;
  from += (FREC_SIZE - from % FREC_SIZE) % FREC_SIZE;
  unsigned char buf[SCAN_CHUNK];
  int32_t found = -1;
  for (int64_t pos = from; found < 0 && pos < ix.length;) {
    dbi_seek(ix.h, pos, 0);
    long got = dbi_read(ix.h, buf, SCAN_CHUNK);
    long whole = got / FREC_SIZE;
    for (long i = 0; i < whole && found < 0; i++) {
      frec f;
      std::memcpy(f.bytes, buf + FREC_SIZE * i, FREC_SIZE);
      int32_t at = static_cast<int32_t>(pos + FREC_SIZE * i);
      mrec m;
      if (frectomrec(&f, at, &m) && m.gid == gid && link_sane(m.next, at)) found = at;
    }
    if (whole == 0) break;
    pos += whole * FREC_SIZE;
  }
  dbi_seek(ix.h, 0, 2);
  return found;
}

namespace {

// A record is appended before the link to it is written into its gid's
// previous record, and the two writes reach the file apart: a kill between
// them leaves the newest record out of its chain, and with it every record
// linked on from it after the restart. Chains run forward in file order, so
// following each gid's chain while the records go by in that order finds a
// chain that ended (-1) with a record of its gid still to come.
struct chain_cuts {
  static constexpr int32_t NOT_MET = -2;
  std::vector<int32_t> expect;  // per gid: where its chain leads next; NOT_MET before its first record
  std::vector<int32_t> last;    // per gid: the chain's last record met
  std::vector<std::pair<int32_t, int32_t>> joins;  // (record, the record its link must name)

  explicit chain_cuts(int gids) : expect(size_t(std::max(gids, 0)), NOT_MET), last(expect.size(), -1) {}

  void follow(const mrec& m) {
    if (m.gid < 0 || size_t(m.gid) >= expect.size()) return;
    int32_t& want = expect[size_t(m.gid)];
    if (want == -1)
      joins.emplace_back(last[size_t(m.gid)], m.at);
    else if (want != NOT_MET && want != m.at)
      return;  // passed over by its chain, or the chain leads elsewhere: not a cut
    last[size_t(m.gid)] = m.at;
    want = m.next;
  }
};

// Writes the links the cut chains lost: 1, 0 when one could not be written.
int join_cuts(const chain_cuts& cuts) {
  int ok = 1;
  for (auto [from, to] : cuts.joins) {
    unsigned char link[4];
    le_put32(link, to);
    if (!dbi_seek(ix.h, int64_t(from) + 16, 0) || dbi_write(ix.h, link, 4) != 4) ok = 0;
  }
  dbi_seek(ix.h, 0, 2);
  if (cuts.joins.empty()) return ok;
  if (!db_index_flush()) ok = 0;
  emsg("Index chains cut by a crash joined again at %d records, first at record %d\n",
       static_cast<int>(cuts.joins.size()), cuts.joins.front().first / FREC_SIZE);
  if (!ok) filemsg("Cannot write the links of chains cut by a crash, a rebuild_index is needed\n");
  return ok;
}

}  // namespace

int check_index() {
  free_gindex();
  if (ix.gid_first) std::fill(ix.gid_first, ix.gid_first + ix.gid_limit, -1);
  if (ix.gid_last) std::fill(ix.gid_last, ix.gid_last + ix.gid_limit, -1);
  int groups = group_count();
  int n = groups + 1;
  int32_t* low = static_cast<int32_t*>(MEM_ALLOC(4L * n, MK_DB));
  int32_t* high = static_cast<int32_t*>(MEM_ALLOC(4L * n, MK_DB));
  int32_t* live = static_cast<int32_t*>(MEM_ALLOC(4L * n, MK_DB));
  std::fill(low, low + n, INT_MAX);
  std::fill(high, high + n, 0);
  std::fill(live, live + n, 0);
  bool upgrade = dbf_identity(log_path("upgrade.dat")).length >= 0;

  int64_t records = 0;
  int skipped = 0;
  long last_got = 0;
  chain_cuts cuts(ix.gid_limit);
  if (ix.h >= 0 || db_openi()) {
    unsigned char buf[SCAN_CHUNK];
    int64_t pos = 0;
    for (;;) {
      dbi_seek(ix.h, pos, 0);
      long got = dbi_read(ix.h, buf, SCAN_CHUNK);
      last_got = got;
      long whole = got / FREC_SIZE;
      for (long i = 0; i < whole; i++) {
        records++;
        frec f;
        std::memcpy(f.bytes, buf + FREC_SIZE * i, FREC_SIZE);
        int32_t at = static_cast<int32_t>(pos + FREC_SIZE * i);
        mrec m;
        if (!frectomrec(&f, at, &m)) {
          skipped++;
          continue;
        }
        cuts.follow(m);
        if (m.length == 0) continue;
        int g = group_from_gid(m.gid);
        if (g >= 0) {
          int flag = 0;
          if (cancel_lookup(g, m.number, &flag)) continue;
          if (g < n) {
            int32_t number = m.number;
            low[g] = std::min(low[g], number);
            high[g] = std::max(high[g], number);
            live[g]++;
          }
        }
        if (m.gid < ix.gid_limit) {
          ix.gid_last[m.gid] = at;
          if (ix.gid_first[m.gid] == -1) ix.gid_first[m.gid] = at;
        }
      }
      pos += whole * FREC_SIZE;
      long rest = got % FREC_SIZE;
      if (rest) {
        emsg("Correcting last record in index, was %ld \n", rest);
        // A deleted record that ends its chain: a link left pointing at it
        // stops there.
        unsigned char pad[FREC_SIZE] = {};
        le_put32(pad + 16, -1);
        dbi_seek(ix.h, -rest, 2);
        dbi_write(ix.h, pad, FREC_SIZE);
        break;
      }
      if (got < SCAN_CHUNK) break;
    }
    ix.length = dbi_len(ix.h) - dbi_len(ix.h) % FREC_SIZE;
    join_cuts(cuts);
    if (records == 0)
      filemsg("check_index: Read no records from index file eof=%d last rec len=%ld\n", dbi_eof(ix.h), last_got);
  }
  if (skipped) emsg("Skipped %d corrupt records, a rebuild_index might be needed\n", skipped);

  if (upgrade) {
    emsg("Not fixing group ranges because upgrade is in progress\n");
  } else {
    bool setend_always = config_bool(cfg::GROUP_SETEND);
    for (int g = 0; g < groups; g++) {
      if (live[g] == 0) {
        setrange(g, 0);
        setstart(g, getend(g) + 1);
        continue;
      }
      setstart(g, low[g]);
      int stored = getend(g);
      if (setend_always || high[g] >= stored || stored >= high[g] + 900) setend(g, high[g]);
      setrange(g, live[g]);
    }
  }
  group_save();
  db_write_first();
  db_write_last();
  MEM_FREE(low, MK_DB);
  MEM_FREE(high, MK_DB);
  MEM_FREE(live, MK_DB);
  return 1;
}

int check_group(const char* name) {
  int g = group_find(name);
  if (g < 0) return 1;
  g_slot_load(g);
  struct row {
    int32_t at, next, live, count, number, length;
  };
  std::vector<row> rows;
  std::vector<unsigned char> seen(10000, 0);
  bool have_base = false;
  int32_t base = 0;
  int duplicates = 0;
  int32_t live = 0;
  int32_t count = 0;
  scan_index([&](const mrec& m, int ok) {
    if (!ok || group_from_gid(m.gid) != g) return;
    if (!have_base) {
      have_base = true;
      base = m.number;
    } else {
      int64_t d = static_cast<int64_t>(m.number) - base;
      if (d >= 1 && d <= 9999) {
        if (seen[d]) {
          emsg("Duplicate %d\n", m.number);
          duplicates++;
        }
        seen[d] = 1;
      }
    }
    count++;
    if (m.length > 0) live++;
    rows.push_back(row{m.at, m.next, live, count, m.number, m.length});
  });
  char gn[200];
  gname(g, gn);
  for (const row& r : rows) {
    int flag = 0;
    if (g_find(g, r.number))
      imsg("OK  %x %x [%d/%d] %s:%d len %d\n", static_cast<unsigned>(r.at), static_cast<unsigned>(r.next), r.live,
           r.count, gn, r.number, r.length);
    else if (cancel_lookup(g, r.number, &flag))
      imsg("CanPend %x %x [%d/%d] %s:%d len %d\n", static_cast<unsigned>(r.at), static_cast<unsigned>(r.next),
           r.live, r.count, gn, r.number, r.length);
    else if (r.length > 0)
      emsg("Missing  %x %x [%d/%d] %s:%d len %d\n", static_cast<unsigned>(r.at), static_cast<unsigned>(r.next),
           r.live, r.count, gn, r.number, r.length);
    else
      imsg("CanDone %x %x [%d/%d] %s:%d len %d\n", static_cast<unsigned>(r.at), static_cast<unsigned>(r.next),
           r.live, r.count, gn, r.number, r.length);
  }
  emsg("nduplicates %d\n", duplicates);
  return 1;
}

void trim_range() {
  scan_index([&](const mrec& m, int ok) {
    if (!ok || m.length == 0) return;
    int g = group_from_gid(m.gid);
    if (g < 0) return;
    if (m.number < getend(g) - 15000) {
      char gn[200];
      imsg("Removing item %s:%d\n", gname(g, gn), m.number);
      mrec z = m;
      z.length = 0;
      m_update(&z);
    }
  });
}

void db_mark_used_gids(unsigned char* used, int size) {
  scan_index([&](const mrec& m, int ok) {
    if (ok && m.length > 0 && m.gid < size) used[m.gid] = 1;
  });
}

int test_idx(test_idx_reply, int gid, int length) {
  imsg_flush("Testing gid %d len %d\n", gid, length);
  mrec m{};
  m.gid = gid;
  m.length = length;
  frec f;
  mrectofrec(&m, &f);
  mrec back{};
  frectomrec(&f, 0, &back);
  imsg_flush("Result %d==%d %d==%d\n", gid, back.gid, length, back.length);
  return 1;
}

void index_log(const char* text) { log_to(0, "index.log", text); }
void index2_log(const char* text) { log_to(1, "index2.log", text); }
