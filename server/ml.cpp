// Connection and volume limits, and the post counts of postip.dat.
#include "server/ml.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <ctime>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/config.h"
#include "lib/hooks.h"
#include "lib/lib_file.h"
#include "lib/lib_text.h"
#include "lib/lib_time.h"
#include "lib/log.h"
#include "lib/mem.h"
#include "lib/nntp_wait.h"
#include "lib/str.h"
#include "server/chan.h"

namespace {

// ---- Files held for one operation -------------------------------------------

// A work-area file open for one operation under an exclusive lock; closing
// drops the lock.
struct locked_file {
  int fd = -1;
  locked_file() = default;
  locked_file(const locked_file&) = delete;
  locked_file& operator=(const locked_file&) = delete;
  ~locked_file() { close(); }
  void close() {
    if (fd >= 0) xclose(fd);
    fd = -1;
  }
};

// Every process holds the lock for one short update only. One that stopped
// or hangs holding it must not stall the others' loops: the wait ends after
// this long and the operation is left to the next update or flush, which
// write the whole figures again.
constexpr long LOCK_WAIT_MS = 500;

enum class lock_outcome { locked, held_elsewhere, failed };

// Takes the lock, waiting at most LOCK_WAIT_MS for another process to give
// it up.
lock_outcome lock_within(int fd) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  long until = mono_ms() + LOCK_WAIT_MS;
  // A holder is done within microseconds as a rule: the pauses start that
  // short and grow only while it keeps the lock.
  long pause_ns = 20000;
  for (;;) {
    if (fcntl(fd, F_SETLK, &lock) == 0) return lock_outcome::locked;
    if (errno == EINTR) continue;
    if (errno != EACCES && errno != EAGAIN) return lock_outcome::failed;
    if (mono_ms() >= until) return lock_outcome::held_elsewhere;
    timespec pause{0, pause_ns};
    nanosleep(&pause, nullptr);
    pause_ns = std::min(pause_ns * 2, 2000000L);
  }
}

// Opens the file, creating it empty when missing, and waits for its lock.
// A file removed while we waited is opened again, so that nobody writes into
// a file already replaced. False when it cannot be opened or stays locked.
bool locked_open(locked_file& f, const char* path) {
  for (int tries = 0; tries < 5; tries++) {
    f.close();
    f.fd = xopen_private(path, O_RDWR | O_CREAT | O_CLOEXEC);
    if (f.fd < 0) return false;
    lock_outcome got = lock_within(f.fd);
    if (got == lock_outcome::held_elsewhere) {
      imsg("ml: %s stays locked by another process, left for later\n", path);
      f.close();
      errno = EAGAIN;
      return false;
    }
    if (got == lock_outcome::failed) fimsg("ml: could not lock %s, going on without\n", path);
    struct stat held {}, named {};
    if (fstat(f.fd, &held) == 0 && stat(path, &named) == 0 && held.st_ino == named.st_ino &&
        held.st_dev == named.st_dev)
      return true;
  }
  f.close();
  return false;
}

bool read_at(int fd, long pos, unsigned char* buf, long n) {
  return pread(fd, buf, size_t(n), pos) == n;
}
bool write_at(int fd, long pos, const unsigned char* buf, long n) {
  return pwrite(fd, buf, size_t(n), pos) == n;
}

// ---- Little-endian fields ----------------------------------------------------

void put32(unsigned char* p, int32_t v) {
  auto u = uint32_t(v);
  for (int i = 0; i < 4; i++) p[i] = static_cast<unsigned char>(u >> (8 * i));
}
int32_t get32(const unsigned char* p) {
  uint32_t u = 0;
  for (int i = 0; i < 4; i++) u |= uint32_t(p[i]) << (8 * i);
  return int32_t(u);
}
void put16(unsigned char* p, int16_t v) {
  auto u = uint16_t(v);
  p[0] = static_cast<unsigned char>(u);
  p[1] = static_cast<unsigned char>(u >> 8);
}
int16_t get16(const unsigned char* p) { return int16_t(uint16_t(p[0] | (p[1] << 8))); }

long clamp(long v, long low, long high) { return v < low ? low : v > high ? high : v; }

// ---- ml_limits.dat -------------------------------------------------------------

constexpr int ML_VERSION = 2;
constexpr long ML_REC = 142;
constexpr int ML_SLOTS = 32;      // slave numbers that share the file
constexpr int ML_NAME = 49;       // characters of a name
constexpr int EXCEEDED_MAX = 5000;
constexpr int FLUSH_SECONDS = 30;

struct file_rec {
  int32_t version = 0;
  int32_t revision = 0;
  char name[ML_NAME + 1] = "";
  int16_t count[ML_SLOTS] = {};
  int32_t volume = 0;
};

void rec_pack(const file_rec& r, unsigned char* out) {
  std::memset(out, 0, ML_REC);
  put32(out, r.version);
  put32(out + 4, r.revision);
  std::memcpy(out + 8, r.name, sizeof r.name);
  out[8 + ML_NAME] = 0;
  for (int i = 0; i < ML_SLOTS; i++) put16(out + 58 + 2 * i, r.count[i]);
  put32(out + 138, r.volume);
}

void rec_unpack(const unsigned char* in, file_rec& r) {
  r.version = get32(in);
  r.revision = get32(in + 4);
  std::memcpy(r.name, in + 8, sizeof r.name);
  r.name[ML_NAME] = 0;
  for (int i = 0; i < ML_SLOTS; i++) r.count[i] = get16(in + 58 + 2 * i);
  r.volume = get32(in + 138);
}

int count_sum(const file_rec& r) {
  int sum = 0;
  for (int c : r.count) sum += c;
  return sum;
}

// One name's counts in this process.
struct ml_rec {
  char name[ML_NAME + 1];
  int local_con;       // connections of this process on the name
  long local_volume;   // 100-byte units read since the last write to the file
  int changed;         // differs from its file copy
  long fileat;         // offset of its file record; -1 = not known
  int other_con;       // connections of the other processes (from the file)
  long file_volume;    // volume of all processes as last read or written
  bool exceeded;       // on today's exceeded list
  ml_rec* next;        // list, newest first
};

struct chan_limits {
  ml_rec* host = nullptr;
  ml_rec* area = nullptr;
  int max_con = 0;
  int max_users = 0;
  long max_volume = 0;  // units of 100 bytes
};

struct exceeded_entry {
  std::string name;
  long used_k;
  long limit_k;
};

struct ml_state {
  bool started = false;   // revision chosen
  bool zeroed = false;    // stale counts of this slave cleared from the file
  int revision = 0;
  ml_rec* records = nullptr;
  std::unordered_map<std::string_view, ml_rec*> by_name;
  chan_limits chans[CHAN_SLOTS];
  std::vector<exceeded_entry> exceeded;  // oldest first
  bool newday_due = false;
  int weekday = 0;  // Sunday
  time_t last_flush = 0;
  int pf_cursor = -1;
};

ml_state& st() {
  static ml_state* s = new ml_state;
  return *s;
}

// A read-only server has slave numbers of its own beside the writer's in
// the same work area: sharing the writer's count slots, the two would
// overwrite each other's counts. It keeps its counts in memory.
bool shares_file() { return !is_readonly() && slave_id() >= 0 && slave_id() < ML_SLOTS; }

const char* ml_path() {
  static char path[600];
  std::snprintf(path, sizeof path, "%s", work_path("ml_limits.dat"));
  return path;
}

void start_revision() {
  ml_state& s = st();
  if (s.started) return;
  s.started = true;
  s.revision = int(nntp_clock() % 1000);
  imsg("ml: Starting ml initial revision id for file will be %d\n", s.revision);
}

// Volumes and positions of the file no longer apply: every record is found
// again (or added) at the next write.
void forget_file() {
  for (ml_rec* r = st().records; r; r = r->next) {
    r->fileat = -1;
    r->file_volume = 0;
    r->changed = 1;
  }
}

file_rec header_rec() {
  file_rec h;
  h.version = ML_VERSION;
  h.revision = st().revision;
  std::snprintf(h.name, sizeof h.name, "Version %d", ML_VERSION);
  return h;
}

// ml_limits.dat open for one operation. A flush reads it whole into image.
struct ml_file {
  locked_file file;
  std::vector<unsigned char> image;  // records after the header
  bool loaded = false;
  std::unordered_map<std::string, long> where;  // first position of each name
};

// Opens the file, creating it with its header when missing. A header of
// another version deletes the file (at most 3 tries); a header of another
// revision is a new file: this process takes its revision.
bool ml_open(ml_file& f) {
  start_revision();
  const char* path = ml_path();
  for (int attempt = 0; attempt < 3; attempt++) {
    if (!locked_open(f.file, path)) return false;
    unsigned char buf[ML_REC];
    if (fd_length(f.file.fd) == 0) {
      rec_pack(header_rec(), buf);
      if (!write_at(f.file.fd, 0, buf, ML_REC)) filemsg("Could not create %s\n", path);
    }
    errno = 0;
    if (!read_at(f.file.fd, 0, buf, ML_REC)) {
      emsg("Could not read header from %s %s\n", path, errno ? std::strerror(errno) : "short file");
      f.file.close();
      return false;
    }
    file_rec h;
    rec_unpack(buf, h);
    if (h.version != ML_VERSION) {
      emsg("Wrong version of %s file, deleting it\n", path);
      unlink(path);
      f.file.close();
      continue;
    }
    if (h.revision != st().revision) {
      imsg("Revision number has changed from %d to %d (This is ok)\n", st().revision, h.revision);
      forget_file();
      st().revision = h.revision;
    }
    return true;
  }
  return false;
}

// Reads every record after the header once, and where each name first is.
void ml_load(ml_file& f) {
  if (f.loaded) return;
  f.loaded = true;
  long size = long(fd_length(f.file.fd)) - ML_REC;
  if (size <= 0) return;
  f.image.resize(size_t(size / ML_REC * ML_REC));
  if (!read_at(f.file.fd, ML_REC, f.image.data(), long(f.image.size()))) {
    imsg("fread failed\n");
    f.image.clear();
  }
  for (size_t at = 0; at < f.image.size(); at += ML_REC) {
    file_rec r;
    rec_unpack(&f.image[at], r);
    f.where.emplace(r.name, long(at) + ML_REC);
  }
}

bool ml_read_rec(ml_file& f, long pos, file_rec& r) {
  unsigned char buf[ML_REC];
  if (f.loaded) {
    long at = pos - ML_REC;
    if (at < 0 || size_t(at) + ML_REC > f.image.size()) return false;
    rec_unpack(&f.image[size_t(at)], r);
    return true;
  }
  if (!read_at(f.file.fd, pos, buf, ML_REC)) return false;
  rec_unpack(buf, r);
  return true;
}

bool ml_write_rec(ml_file& f, long pos, const file_rec& r) {
  unsigned char buf[ML_REC];
  rec_pack(r, buf);
  if (!write_at(f.file.fd, pos, buf, ML_REC)) return false;
  if (f.loaded) {
    size_t at = size_t(pos - ML_REC);
    if (f.image.size() < at + ML_REC) f.image.resize(at + ML_REC);
    std::memcpy(&f.image[at], buf, ML_REC);
    f.where.emplace(r.name, pos);
  }
  return true;
}

// Finds the record's name in the file and takes its position and figures;
// a name not in the file is appended with this process's figures. True when
// appended (nothing more to write).
bool seedadd(ml_file& f, ml_rec* r) {
  ml_load(f);
  int me = slave_id();
  auto it = f.where.find(r->name);
  file_rec rec;
  if (it != f.where.end() && ml_read_rec(f, it->second, rec)) {
    r->fileat = it->second;
    r->file_volume = rec.volume;
    r->other_con = count_sum(rec) - rec.count[me];
    return false;
  }
  rec.version = ML_VERSION;
  rec.revision = st().revision;
  strncpy0(rec.name, r->name, ML_NAME);
  rec.count[me] = int16_t(clamp(r->local_con, 0, INT16_MAX));
  rec.volume = int32_t(clamp(r->local_volume, 0, INT32_MAX));
  long pos = ML_REC + long(f.image.size());
  if (!ml_write_rec(f, pos, rec)) {
    emsg("Write failed\n");
    return true;
  }
  r->fileat = pos;
  r->file_volume = rec.volume;
  r->local_volume = 0;
  r->other_con = 0;
  r->changed = 0;
  return true;
}

enum class found { REC, ADDED, NONE };

// The record's file copy, found again by name when its position is not
// known or holds another name.
found ml_locate(ml_file& f, ml_rec* r, file_rec& rec, bool flushing) {
  if (r->fileat >= 0) {
    if (!ml_read_rec(f, r->fileat, rec))
      imsg(flushing ? "fread failed, trying seedadd\n" : "fread failed\n");
    else if (std::strcmp(rec.name, r->name) != 0)
      imsg("name failed, %d (%s) (%s) trying seedadd\n", int(r->fileat), r->name, rec.name);
    else
      return found::REC;
    r->fileat = -1;
  }
  if (seedadd(f, r)) return r->fileat >= 0 ? found::ADDED : found::NONE;
  return ml_read_rec(f, r->fileat, rec) ? found::REC : found::NONE;
}

// Writes this process's count and volume increment into the file copy.
void ml_write_figures(ml_file& f, ml_rec* r, file_rec& rec) {
  int me = slave_id();
  rec.count[me] = int16_t(clamp(r->local_con, 0, INT16_MAX));
  rec.volume = int32_t(clamp(long(rec.volume) + r->local_volume, 0, INT32_MAX));
  if (!ml_write_rec(f, r->fileat, rec)) {
    emsg("Write failed\n");
    return;
  }
  r->file_volume = rec.volume;
  r->local_volume = 0;
  r->other_con = count_sum(rec) - r->local_con;
  r->changed = 0;
}

void ml_update_in(ml_file& f, ml_rec* r) {
  file_rec rec;
  if (ml_locate(f, r, rec, false) != found::REC) return;
  if (rec.revision != st().revision) {
    emsg("Fatal error, revision wrong\n");
    return;
  }
  if (rec.version != ML_VERSION) {
    imsg("version wrong ml\n");
    return;
  }
  ml_write_figures(f, r, rec);
}

// Writes the counts of a channel's host and area records (either may be
// null) to the file in one opening (sharing slaves only).
void ml_update(ml_rec* host, ml_rec* area) {
  if (!shares_file() || (!host && !area)) return;
  ml_file f;
  if (!ml_open(f)) {
    imsg("ml_update user (%s) could not open file\n", host ? host->name : area->name);
    return;
  }
  if (host) ml_update_in(f, host);
  if (area && area != host) ml_update_in(f, area);
}

// Clears this slave's counts left in the file by an earlier run.
void ml_zero_slave() {
  ml_state& s = st();
  if (s.zeroed || !shares_file()) return;
  imsg("Trying to zero figures for this slave in accounting file\n");
  ml_file f;
  if (!ml_open(f)) return;
  ml_load(f);
  int me = slave_id();
  for (size_t at = 0; at < f.image.size(); at += ML_REC) {
    file_rec rec;
    rec_unpack(&f.image[at], rec);
    if (rec.count[me] == 0) continue;
    rec.count[me] = 0;
    if (!ml_write_rec(f, long(at) + ML_REC, rec)) emsg("Write failed\n");
  }
  s.zeroed = true;
}

ml_rec* ml_find(const char* name) {
  char cut[ML_NAME + 1];
  strncpy0(cut, name, ML_NAME);
  auto it = st().by_name.find(cut);
  if (it != st().by_name.end()) return it->second;
  auto* r = static_cast<ml_rec*>(MEM_ALLOC(sizeof(ml_rec), MK_ML));
  std::memset(r, 0, sizeof *r);
  std::memcpy(r->name, cut, sizeof cut);
  r->fileat = -1;
  r->next = st().records;
  st().records = r;
  st().by_name.emplace(std::string_view(r->name), r);
  return r;
}

// Gives back one connection of the record.
void ml_release(ml_rec* r) {
  if (r->local_con > 0) r->local_con--;
  r->changed = 1;
}

bool exempt_host(const char* name) {
  return std::strcmp(name, "(noarea)") == 0 || std::strcmp(name, "127.0.0.1") == 0 ||
         lib_strcasecmp(name, config_str(cfg::MYNAME)) == 0;
}

// The first limit the channel is over, in text; 1 when none.
int ml_check(int ch, char* text) {
  text[0] = 0;
  const chan_limits& c = st().chans[ch];
  const ml_rec* area = c.area;
  const ml_rec* host = c.host;
  if (area && area->name[0] && c.max_users > 0) {
    int users = area->local_con + area->other_con;
    if (users > c.max_users) {
      std::snprintf(text, 300, "Too many connections: %s %d, limit is %d (area)", area->name,
                    users, c.max_users);
      return 0;
    }
  }
  if (!host) return 1;
  int cons = host->local_con + host->other_con;
  if (c.max_con > 0 && cons > c.max_con && !exempt_host(host->name)) {
    std::snprintf(text, 300, "Too many connections: %s %d, limit is %d", host->name, cons,
                  c.max_con);
    return 0;
  }
  long used = host->local_volume + host->file_volume;
  if (c.max_volume > 0 && used > c.max_volume) {
    long used_k = host->local_volume / 10 + host->file_volume / 10;
    long limit_k = c.max_volume / 10;
    std::snprintf(text, 300, "Too many connections: %s %ldk, limit is %ldk", host->name, used_k,
                  limit_k);
    ml_rec* listed = c.host;
    if (!listed->exceeded && st().exceeded.size() < EXCEEDED_MAX) {
      listed->exceeded = true;
      st().exceeded.push_back({listed->name, used_k, limit_k});
    }
    return 0;
  }
  return 1;
}

bool chan_ok(int ch) { return ch >= 0 && ch < CHAN_SLOTS; }

void ml_free_unused() {
  ml_state& s = st();
  ml_rec** link = &s.records;
  while (ml_rec* r = *link) {
    if (r->local_con > 0) {
      link = &r->next;
      continue;
    }
    imsg("Freed disconnected user info %s\n", r->name);
    *link = r->next;
    s.by_name.erase(std::string_view(r->name));
    MEM_FREE(r, MK_ML);
  }
}

// Slave 0 starts the day's file afresh.
void ml_new_file() {
  const char* path = ml_path();
  {
    locked_file old;
    if (!file_exists(path)) return;
    if (!locked_open(old, path) || unlink(path) != 0) {
      if (errno == ENOENT) return;
      imsg("Remove of %s failed %s\n", path, std::strerror(errno));
      st().newday_due = true;
      return;
    }
  }
  imsg("Creating a new daily accounting file\n");
  ml_file f;
  ml_open(f);
}

bool newday_time(time_t t) {
  struct tm local {};
  localtime_r(&t, &local);
  if (!st().newday_due && (local.tm_hour >= 4 || local.tm_wday == st().weekday)) return false;
  st().weekday = local.tm_wday;
  return true;
}

}  // namespace

// ---- Connections and volume -----------------------------------------------------

int ml_connect(int ch, const char* name, const char* area, int max_con, int max_users,
               long max_volume, char* text) {
  start_revision();
  ml_zero_slave();
  debugmsg("ml: ml_connect(%s,%s)\n", name ? name : "", area ? area : "");
  text[0] = 0;
  if (!chan_ok(ch)) return 0;
  ml_logout(ch);
  chan_limits& c = st().chans[ch];
  c.host = ml_find(name ? name : "");
  c.host->local_con++;
  c.host->changed = 1;
  c.area = ml_find(area ? area : "");
  c.area->local_con++;
  c.area->changed = 1;
  c.max_con = max_con;
  c.max_users = max_users;
  c.max_volume = max_volume;
  ml_update(c.host, c.area);
  imsg("chan: Currently %d users from %s %s\n", c.area->local_con + c.area->other_con,
       c.area->name, c.host->name);
  return ml_check(ch, text);
}

int ml_login(int ch, const char* name, const char* area, int max_con, int max_users,
             long max_volume, char* text) {
  return ml_connect(ch, name, area, max_con, max_users, max_volume, text);
}

void ml_logout(int ch) {
  if (!chan_ok(ch)) return;
  chan_limits& c = st().chans[ch];
  ml_rec* host = c.host;
  ml_rec* area = c.area;
  c = chan_limits{};
  if (host) ml_release(host);
  if (area) {
    imsg("chan: Currently %d users from %s\n", area->local_con + area->other_con - 1, area->name);
    ml_release(area);
  }
  ml_update(host, area);
}

int ml_read(int ch, int, long bytes, char* text) {
  text[0] = 0;
  if (!chan_ok(ch) || !st().chans[ch].area) return 1;
  if (!ml_check(ch, text)) return 0;
  ml_rec* host = st().chans[ch].host;
  if (bytes >= 100) {
    host->local_volume += bytes / 100;
    host->changed = 1;
  }
  return 1;
}

// ---- The shared file and the accounting day ---------------------------------------

void ml_flush() {
  ml_state& s = st();
  time_t t = nntp_clock();
  if (s.last_flush && t >= s.last_flush && t - s.last_flush < FLUSH_SECONDS) return;
  s.last_flush = t;
  if (newday_time(t)) ml_newday();
  if (!shares_file()) return;
  ml_file f;
  if (!ml_open(f)) return;
  ml_load(f);
  int me = slave_id();
  for (ml_rec* r = s.records; r; r = r->next) {
    file_rec rec;
    found where = ml_locate(f, r, rec, true);
    if (where != found::REC) continue;
    if (rec.revision != s.revision) {
      emsg("Fatal error, revision wrong\n");
      return;
    }
    if (rec.version != ML_VERSION) {
      imsg("version wrong\n");
      continue;
    }
    if (!r->changed) {
      r->file_volume = rec.volume;
      if (rec.count[me] == r->local_con) {
        r->other_con = count_sum(rec) - r->local_con;
        continue;
      }
      emsg("Accounting error, (%s) file %d disagrees with in memory number %d\n", r->name,
           rec.count[me], r->local_con);
    }
    ml_write_figures(f, r, rec);
  }
}

void ml_newday() {
  ml_state& s = st();
  start_revision();
  s.newday_due = false;
  wmsg("ml: Newday, deleting daily account limit file etc\n");
  s.exceeded.clear();
  s.revision++;
  for (ml_rec* r = s.records; r; r = r->next) {
    r->fileat = -1;
    r->file_volume = 0;
    // Volume not yet merged was read yesterday.
    r->local_volume = 0;
    r->changed = 1;
    r->exceeded = false;
  }
  ml_free_unused();
  if (shares_file() && slave_id() == 0) ml_new_file();
}

void ml_show(int ch) {
  char line[300];
  chan_puts(ch, "In Memory for this slave \r\n");
  for (const ml_rec* r = st().records; r; r = r->next) {
    std::snprintf(line, sizeof line, "   ncon=%d %d, nibbles=%ld %ld, changed=%d, fileat=%ld %.55s\r\n",
                  r->local_con, r->other_con, r->local_volume, r->file_volume, r->changed,
                  r->fileat, r->name);
    chan_puts(ch, line);
  }
  chan_puts(ch, "On Disk for this slave \r\n");
  if (!shares_file()) return;
  ml_file f;
  if (!ml_open(f)) return;
  ml_load(f);
  for (size_t at = 0; at < f.image.size(); at += ML_REC) {
    file_rec rec;
    rec_unpack(&f.image[at], rec);
    std::snprintf(line, sizeof line, "   %dk %.40s ", rec.volume / 10, rec.name);
    std::string out = line;
    for (int i = 0; i < ML_SLOTS; i++) {
      if (!rec.count[i]) continue;
      std::snprintf(line, sizeof line, "[%d]=%d ", i, rec.count[i]);
      out += line;
    }
    out += "\r\n";
    chan_puts(ch, out.c_str());
  }
}

string_object* ml_exceeded_report() {
  static string_object* report = nullptr;
  if (!report) report = str_new();
  str_reset(report);
  str_append(report, "                          User        Used       Max\r\n");
  const auto& list = st().exceeded;
  for (auto it = list.rbegin(); it != list.rend(); ++it)
    str_printf(report, "%30s %10ldk %10ldk\r\n", it->name.c_str(), it->used_k, it->limit_k);
  return report;
}

namespace {
void pf_unmap();
}  // namespace

void ml_reset() {
  pf_unmap();
  ml_state& s = st();
  while (ml_rec* r = s.records) {
    s.records = r->next;
    MEM_FREE(r, MK_ML);
  }
  s.~ml_state();
  new (&s) ml_state;
}

// ---- postip.dat ---------------------------------------------------------------------

namespace {

constexpr int PF_SLOTS = 1000;
constexpr long PF_REC = 28;
constexpr int PF_NAME = 22;

struct pf_rec {
  char name[PF_NAME + 1] = "";
  int32_t count = 0;
};

void pf_pack(const pf_rec& r, unsigned char* out) {
  std::memset(out, 0, PF_REC);
  std::memcpy(out, r.name, std::strlen(r.name));
  put32(out + 24, r.count);
}

void pf_unpack(const unsigned char* in, pf_rec& r) {
  std::memcpy(r.name, in, PF_NAME);
  r.name[PF_NAME] = 0;
  r.count = get32(in + 24);
}

// postip.dat is mapped shared by every process of the server (the
// master's and the slaves' posts count together): a post counted is one
// atomic add in the file's pages, which the other processes see at once
// and a kill of the process does not lose, with no system call. A new name
// takes its slot under the file's lock, so that two processes never give
// one name two slots. The mapping follows the path: a new work area, or a
// file put in its place (looked at when the table is reset, decayed or
// shown), is mapped afresh.
struct pf_table {
  std::string path;
  int fd = -1;
  unsigned char* bytes = nullptr;  // PF_SLOTS records
};
pf_table pf;

constexpr long PF_BYTES = PF_SLOTS * PF_REC;

void pf_unmap() {
  if (pf.bytes) munmap(pf.bytes, size_t(PF_BYTES));
  if (pf.fd >= 0) xclose(pf.fd);
  pf = pf_table{};
}

// The file's lock, held while a slot is given a name or the table rewritten.
struct pf_lock {
  explicit pf_lock(int fd) : fd_(fd) { set(F_WRLCK); }
  ~pf_lock() { set(F_UNLCK); }
  pf_lock(const pf_lock&) = delete;
  pf_lock& operator=(const pf_lock&) = delete;

 private:
  void set(short type) {
    struct flock l {};
    l.l_type = type;
    l.l_whence = SEEK_SET;
    while (fcntl(fd_, F_SETLKW, &l) < 0 && errno == EINTR) {
    }
  }
  int fd_;
};

// The table mapped; with check, also when the path now names another file.
// False when the file cannot be opened or mapped (logged).
bool pf_map(bool check) {
  const char* path = work_path("postip.dat");
  if (pf.bytes && pf.path == path && (!check || file_same(pf.fd, path))) return true;
  pf_unmap();
  for (int attempt = 0; attempt < 10; attempt++) {
    locked_file f;
    if (!locked_open(f, path)) {
      if (errno == EAGAIN) return false;  // held elsewhere: ten more waits would stall the loop
      continue;
    }
    // A short file is one of free slots past its end.
    if (fd_length(f.fd) < PF_BYTES && ftruncate(f.fd, off_t(PF_BYTES)) != 0) break;
    void* m = mmap(nullptr, size_t(PF_BYTES), PROT_READ | PROT_WRITE, MAP_SHARED, f.fd, 0);
    if (m == MAP_FAILED) break;
    pf.bytes = static_cast<unsigned char*>(m);
    pf.fd = f.fd;
    f.fd = -1;  // kept open (and its lock given up) for the mapping
    struct flock l {};
    l.l_type = F_UNLCK;
    l.l_whence = SEEK_SET;
    fcntl(pf.fd, F_SETLK, &l);
    pf.path = path;
    return true;
  }
  filemsg("Could not create %s\n", path);
  return false;
}

unsigned char* pf_record(long slot) { return pf.bytes + slot * PF_REC; }

// The slot holding the name, -1 when none does.
long pf_find(const char* name) {
  for (long slot = 0; slot < PF_SLOTS; slot++) {
    pf_rec r;
    pf_unpack(pf_record(slot), r);
    if (r.name[0] && std::strcmp(r.name, name) == 0) return slot;
  }
  return -1;
}

// Adds n to the slot's count, kept within 0..INT32_MAX, in one atomic step
// against the other processes' adds; the new count. The count is the
// record's little-endian word, as the machine keeps it.
int32_t pf_count_add(long slot, long n) {
  static_assert(std::endian::native == std::endian::little, "postip.dat counts are little-endian words");
  std::atomic_ref<int32_t> count(*reinterpret_cast<int32_t*>(pf_record(slot) + 24));
  int32_t old = count.load();
  int32_t want;
  do {
    want = int32_t(clamp(long(old) + n, 0, INT32_MAX));
  } while (!count.compare_exchange_weak(old, want));
  return want;
}

int pf_next_slot() {
  int me = slave_id() < 0 ? 0 : slave_id() % PF_SLOTS;
  int& cursor = st().pf_cursor;
  if (cursor < 0) cursor = me;
  long step = config_num(cfg::SLAVE_N);
  if (step <= 0) step = 1;
  cursor += int(step);
  if (cursor >= PF_SLOTS) cursor = me;
  return cursor;
}

}  // namespace

void pf_reset() {
  if (!pf_map(true)) return;
  pf_lock lock(pf.fd);
  std::memset(pf.bytes, 0, size_t(PF_BYTES));
  if (fd_length(pf.fd) > PF_BYTES && ftruncate(pf.fd, off_t(PF_BYTES)) != 0)
    filemsg("Could not write to pf file\n");
}

int pfaddone(const char* name, int n) {
  if (!pf_map(false)) return 1;
  // Names are kept cut to the slot's size, and matched as kept.
  pf_rec rec;
  strncpy0(rec.name, name, PF_NAME);
  long slot = pf_find(rec.name);
  if (slot >= 0) return pf_count_add(slot, n);
  pf_lock lock(pf.fd);
  // Another process may have given the name a slot meanwhile.
  slot = pf_find(rec.name);
  if (slot >= 0) return pf_count_add(slot, n);
  rec.count = int32_t(clamp(n, 0, INT32_MAX));
  pf_pack(rec, pf_record(pf_next_slot()));
  return rec.count;
}

void pf_decay(int n) {
  if (!pf_map(true)) return;
  for (long slot = 0; slot < PF_SLOTS; slot++) pf_count_add(slot, -long(n));
}

void pf_show(int ch) {
  if (!pf_map(true)) return;
  char line[200];
  for (long slot = 0; slot < PF_SLOTS; slot++) {
    pf_rec r;
    pf_unpack(pf_record(slot), r);
    if (!r.name[0]) continue;
    std::snprintf(line, sizeof line, " [%ld] %d %.80s\r\n", slot, r.count, r.name);
    chan_puts(ch, line);
  }
}
