// Overview files: paths, the one open file of the process, the reader with
// its interpolating seek, the appending writer, the start-up scan and the
// counters behind the overview status lines.
#include "newsdb/xover_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/config.h"
#include "lib/hooks.h"
#include "lib/lib_file.h"
#include "lib/lib_text.h"
#include "lib/lib_time.h"
#include "lib/log.h"
#include "lib/mem.h"
#include "lib/sary.h"
#include "lib/str.h"
#include "newsdb/item_access.h"
#include "newsdb/xover_cache.h"
#include "newsdb/xover_expire.h"
#include "newsdb/xover_rec.h"
#include "store/db_get.h"
#include "store/diskuse.h"
#include "store/group_access.h"
#include "store/store_hooks.h"

xover_counters xover_count = {};

namespace {

constexpr int PATH_TEXT = 600;
constexpr int READ_MAX = 19997;        // characters of a line read
constexpr int WRITE_MAX = 19998;       // characters of a record written
constexpr int RECORD_LIMIT = 19994;    // longer records are not written
constexpr int STREAM_BUFFER = 32000;
constexpr int FORWARD_WITHOUT_SEEK = 20;
constexpr int SEEK_PROBES = 10;
constexpr int PROBE_READ = 500;
constexpr int PROBE_MORE = 19512;
constexpr int PROBE_NUMBER = 24;       // bytes wanted after a probe's LF
constexpr int BUG_PIECE = 599;
constexpr int TEST_SECONDS = 160;

// The one overview file of the process, and what is known of it. The state
// survives a close, so a missing file is not looked for again until another
// group's file is opened.
struct current_file {
  int group = -1;          // group of the file open or opened last; -1 none
  FILE* stream = nullptr;  // the reader's stream
  bool writing = false;    // the writer's buffer belongs to this group
  size_t pending = 0;      // bytes in the writer's buffer
  int first = -1;          // number of the file's first line; -1 unknown
  int last = -1;           // number of the line read last; -1 at the start
  int end = -1;            // number of the last line; 0 no file; -1 unknown
  int older = -1;          // the two numbers read last, in file order
  int newer = -1;
  bool at_start = false;   // the stream stands at the file's first byte
  char path[PATH_TEXT] = "";
  dev_t dev = 0;           // identity of the open file
  ino_t ino = 0;
  time_t checked = 0;      // when the identity was compared last
};

current_file cur;
char* stream_buffer = nullptr;           // setvbuf buffer of the reader's stream
char* write_buffer = nullptr;            // lines appended, not yet written
char line[WRITE_MAX + 2];                // the reader's and writer's line
char probe[PROBE_READ + PROBE_MORE + PROBE_NUMBER + 1];
string_object* found = nullptr;          // record returned by xover_read
bool bug_copied = false;
bool scanned = false;

void forget_position() { cur.first = cur.last = cur.older = cur.newer = -1; }

void forget_window() { cur.older = cur.newer = -1; }

// Appends the buffered lines to the group's file under its advisory lock,
// in the file now at the path (the expiry may have renamed a new one over
// it since the last flush). A failed or short write is cut off again, so
// the file never holds half a line in its middle.
void flush_writer() {
  if (!cur.pending) return;
  size_t n = cur.pending;
  cur.pending = 0;
  cmdstat_mark(TIMER_XOPEN);
  int fd = file_open_locked(cur.path, O_WRONLY | O_APPEND | O_CREAT);
  cmdstat_done(TIMER_XOPEN);
  if (fd < 0) {
    filemsg("Cannot append to {%s} \n", cur.path);
    return;
  }
  struct stat st;
  off_t before = fstat(fd, &st) == 0 ? st.st_size : -1;
  size_t done = 0;
  while (done < n) {
    ssize_t w = ::write(fd, write_buffer + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    done += size_t(w);
  }
  if (done < n) {
    filemsg("Failed writing xover file {%s} please delete it\n", cur.path);
    if (before >= 0 && ftruncate(fd, before) != 0)
      filemsg("Could not cut back {%s}\n", cur.path);
  }
  file_unlock_close(fd);
}

void close_stream() {
  if (cur.writing) {
    flush_writer();
    cur.writing = false;
  }
  if (!cur.stream) return;
  xfclose(cur.stream);
  cur.stream = nullptr;
}

// Opens the group's file; the path is kept even when the open fails.
bool open_stream(int group, const char* mode) {
  strncpy0(cur.path, xover_file(group), PATH_TEXT - 1);
  cmdstat_mark(TIMER_XOPEN);
  cur.stream = xfopen(cur.path, mode);
  cmdstat_done(TIMER_XOPEN);
  if (!cur.stream) return false;
  if (!stream_buffer) stream_buffer = static_cast<char*>(MEM_ALLOC(STREAM_BUFFER, MK_ITEM));
  std::setvbuf(cur.stream, stream_buffer, _IOFBF, STREAM_BUFFER);
  struct stat st;
  if (fstat(fileno(cur.stream), &st) == 0) {
    cur.dev = st.st_dev;
    cur.ino = st.st_ino;
  }
  cur.checked = now();
  cur.at_start = true;
  return true;
}

// Whether another process replaced or removed the open file (the expiry
// renames a new file over it). Asked at most once a second.
bool stream_replaced() {
  time_t t = now();
  if (!cur.stream || t == cur.checked) return false;
  cur.checked = t;
  struct stat st;
  if (stat(cur.path, &st) != 0 || st.st_dev != cur.dev || st.st_ino != cur.ino) {
    debugmsg("xover: Reopen replaced file {%s}\n", cur.path);
    return true;
  }
  return false;
}

void rewind_stream() {
  std::fseek(cur.stream, 0, SEEK_SET);
  cur.at_start = true;
  cur.last = -1;
  forget_window();
}

// Keeps one copy of a damaged file in the log directory, once per process.
void copy_damaged(const char* path) {
  if (bug_copied) return;
  bug_copied = true;
  close_stream();
  char bug[PATH_TEXT];
  strncpy0(bug, log_path("xover2.bug"), PATH_TEXT - 1);
  emsg("Copying corrupt xover file to (%s)\n", bug);
  FILE* in = xfopen(path, "rb");
  if (!in) {
    filemsg("Could not open %s to make copy of it\n", path);
    return;
  }
  FILE* out = xfopen(bug, "wb");
  if (!out) {
    filemsg("Could not open %s\n", bug);
    xfclose(in);
    return;
  }
  char piece[BUG_PIECE];
  size_t n;
  while ((n = std::fread(piece, 1, sizeof piece, in)) > 0) std::fwrite(piece, 1, n, out);
  xfclose(in);
  xfclose(out);
}

// Reads forward from the stream's position to the wanted number.
string_object* xover_read_line(int group, int number) {
  if (!found) found = str_new();
  for (;;) {
    // Only a line read from the very start tells the file's first number.
    bool first_line = cur.at_start;
    cur.at_start = false;
    if (!std::fgets(line, READ_MAX + 1, cur.stream)) break;
    size_t n = std::strlen(line);
    if (n == 0 || line[n - 1] != '\n') {
      if (is_reader()) {
        // The writer may not have flushed its last line yet.
        imsg("Incomplete line, ok as file may not be flushed (item=%d+1) (%s)\n", cur.last,
             cur.path);
        continue;
      }
      filemsg("Error reading xover file, deleting it {%s} \n", cur.path);
      close_stream();
      copy_damaged(cur.path);
      cur.first = cur.last = -1;
      file_delete(cur.path);
      return nullptr;
    }
    n--;
    if (n > 0 && line[n - 1] == '\r') n--;
    line[n] = 0;
    int num = std::atoi(line);
    if (first_line && cur.first < 0) cur.first = num;
    if (cur.last >= 0 && cur.last > num) {
      wmsg("xov: Xover file out of order (3) ? %s:%d %d %d\n", group_name(group), num, cur.last,
           int(std::ftell(cur.stream)));
      xidle_queue(group);
      return nullptr;
    }
    cur.last = num;
    cur.older = cur.newer;
    cur.newer = num;
    if (num > number) return nullptr;
    if (num == number) {
      str_set_bytes(found, line, long(n));
      str_append_bytes(found, "\r\n", 2);
      return found;
    }
  }
  cur.end = cur.last < 0 ? 0 : cur.last;
  return nullptr;
}

// One probe of the seek: the number of the first line that begins after
// pos (`*line_at` its offset); -1 when nothing could be read, INT64_MAX when
// no line begins after pos.
int64_t probe_number(int64_t pos, int64_t* line_at) {
  if (fseeko(cur.stream, pos, SEEK_SET) != 0) return -1;
  size_t got = std::fread(probe, 1, PROBE_READ, cur.stream);
  if (!got) return -1;
  auto* lf = static_cast<char*>(std::memchr(probe, '\n', got));
  if (!lf) {
    size_t more = std::fread(probe + got, 1, PROBE_MORE, cur.stream);
    if (!more) return -1;
    got += more;
    lf = static_cast<char*>(std::memchr(probe, '\n', got));
    if (!lf) return -1;
  }
  size_t after = got - size_t(lf + 1 - probe);
  if (after < PROBE_NUMBER) got += std::fread(probe + got, 1, PROBE_NUMBER - after, cur.stream);
  probe[got] = 0;
  *line_at = pos + (lf + 1 - probe);
  if (lf + 1 == probe + got) return INT64_MAX;
  return std::atol(lf + 1);
}

// Jumps close to the number by interpolation; on any failure the stream is
// left at the file's start. After a find the stream stands at the start of
// a line n with number - 5 <= n <= number, and everything before it is
// taken as read (last = n - 1).
void xov_seek(int group, int number) {
  struct stat st;
  if (fstat(fileno(cur.stream), &st) != 0) return;
  int64_t size = st.st_size;
  int64_t r = getrange(group);
  int64_t high = getend(group);
  if (r < 10) return;
  int64_t avg = size / r;
  int64_t pos = avg * (r - (high - number));
  if (pos < 100) return;
  int64_t lo = 0, hi = size;
  int probes = 0;
  bool read_failed = false;
  while (probes < SEEK_PROBES) {
    probes++;
    int64_t line_at = 0;
    int64_t n = probe_number(pos, &line_at);
    if (n < 0) {
      read_failed = true;
      break;
    }
    // No line after pos: the number lies before it.
    if (n == INT64_MAX) n = std::max<int64_t>(high, int64_t(number) + 1);
    if (n > number) {
      hi = pos;
      pos -= (n - number + 1) * avg;
      if (pos <= lo || hi - lo < 100) break;
    } else if (n < int64_t(number) - 5) {
      lo = pos;
      pos += (number - n + 1) * avg;
      if (pos >= hi || hi - lo < 100) break;
    } else {
      fseeko(cur.stream, line_at, SEEK_SET);
      cur.at_start = line_at == 0;
      cur.last = int(n) - 1;
      forget_window();
      debugmsg("xover: Seeks %d\n", probes);
      return;
    }
  }
  if (probes > 7 && !read_failed) imsg("Searching failed, thats odd\n");
  rewind_stream();
}

// A record built in the middle of a large group: the file has a hole there,
// so the group is queued for the idle rebuild (once per process).
void gap_test(int group, int number, const string_object* rec) {
  if (!isxover(group)) return;
  int r = getrange(group);
  if (r <= 100) return;
  int high = getend(group);
  int low = getstart_raw(group);
  if (high - number <= 100 || high - number <= r / 5) return;
  if (number - low <= 100 || number - low <= r / 5) return;
  if (getxsort(group)) return;
  int len = str_len(rec);
  if (len < 19000) {
    if (config_bool(cfg::XOVER_NOIDLE)) {
      wmsg("NOT Sorting xover for (%s) as it seems to have gaps %d/%d/%d r=%d len=%d\n",
           group_name(group), low, number, high, r, len);
    } else {
      wmsg("Sorting xover for (%s) as it seems to have gaps %d/%d/%d r=%d len=%d\n",
           group_name(group), low, number, high, r, len);
      xidle_queue(group);
    }
  }
  setxsort(group, 1);
}

// The size of one directory's overview files; removes those of groups that
// no longer keep overview (writer only).
int64_t scan_directory(const char* dir, int hash) {
  imsg("xover: Scanning disk for xover files hash=%d\n", hash);
  string_array* names = sary_new();
  read_dir_matching(names, dir, "*.xov");
  int64_t total = 0;
  char path[PATH_TEXT];
  for (int i = 0; i < sary_count(names); i++) {
    const char* name = sary_get(names, i);
    if (!name) continue;
    std::snprintf(path, sizeof path, "%s%s", dir, name);
    if (std::strlen(name) > 3 && lib_isdigit(static_cast<unsigned char>(name[2]))) {
      int g = group_from_gid(std::atoi(name + 2));
      if (g >= 0 && !isxover(g) && !is_reader()) {
        imsg("Removing xover file that is no longer used (%s)\n", name);
        file_delete(path);
        continue;
      }
    }
    total += file_length(path);
  }
  sary_free(names);
  return total;
}

}  // namespace

// ---- Finding records ---------------------------------------------------------

namespace {

// item_xover, the record kept in the memory cache or not.
string_object* find_record(int group, int number, bool keep) {
  if (group < 0) return nullptr;
  if (string_object* hit = xover_cache_get(group, number)) {
    xover_count.hits++;
    return hit;
  }
  bool ondemand = config_bool(cfg::XOVER_ONDEMAND);
  string_object* rec = nullptr;
  if (!ondemand) {
    xover_count.lookups++;
    long start = msec_clock();
    rec = xover_read(group, number);
    xover_count.file_ms += msec_clock() - start;
  }
  if (!rec) {
    long start = msec_clock();
    xover_count.builds++;
    string_object* head = item_head(group, number);
    xover_count.db_ms += msec_clock() - start;
    if (!head) return nullptr;
    rec = xover_line_stored(group, number, head);
    if (!ondemand && !xover_write_behind_on()) xover_write(group, number, rec, 0);
    gap_test(group, number, rec);
  }
  if (keep) xover_cache_put(group, number, rec);
  xover_count.misses++;
  return rec;
}

}  // namespace

string_object* item_xover(int group, int number) { return find_record(group, number, true); }

string_object* item_xover_scan(int group, int number) {
  long start = msec_clock();
  string_object* rec = find_record(group, number, false);
  xover_count.xover_ms += msec_clock() - start;
  return rec;
}

string_object* item_xover_timed(int group, int number) {
  long start = msec_clock();
  string_object* rec = item_xover(group, number);
  xover_count.xover_ms += msec_clock() - start;
  return rec;
}

string_object* xover_read(int group, int number) {
  if (group < 0 || !hitxover(group)) return nullptr;
  if (cur.group == group && cur.stream && !cur.writing && stream_replaced()) {
    close_stream();
    cur.group = -1;  // what was known belongs to the old file
  }
  bool reading = cur.group == group && cur.stream && !cur.writing;
  if (cur.group == group) {
    if (cur.older >= 0 && cur.newer >= 0 && number > cur.older && number < cur.newer)
      return nullptr;
    if (cur.end >= 0 && cur.end < number) return nullptr;
  }
  if (!reading) {
    close_stream();
    cur.group = group;
    cur.writing = false;
    forget_position();
    if (!open_stream(group, "r")) {
      fimsg("Couldn't find a {%s} file so I will create it\n", cur.path);
      cur.end = 0;
      return nullptr;
    }
    cur.end = -1;
  }
  if (cur.first >= 0 && number < cur.first) return nullptr;
  if (cur.last >= 0 && number <= cur.last) {
    debugmsg("xover: Seek Start %d %d\n", number, cur.last);
    rewind_stream();
  }
  if (number > cur.last + FORWARD_WITHOUT_SEEK && !config_bool(cfg::XOVER_SEEK_DISABLE))
    xov_seek(group, number);
  return xover_read_line(group, number);
}

// ---- Scanning a group ------------------------------------------------------------

namespace {

constexpr size_t SCAN_WALK = 8192;  // bytes the seek leaves to walking
constexpr int SCAN_LEAP = 1000;     // numbers ahead that a seek reaches sooner than a walk
constexpr time_t SCAN_KEEP = 60;    // seconds a mapping no pass used is kept
constexpr size_t SCAN_BUILT_MAX = size_t(4) << 20;  // bytes of built records kept with it

// A line of the file where the walk from its start found it.
struct listed_line {
  uint32_t offset;
  int32_t number;
};

// The group's file as mapped for the passes. The mapping outlives a pass
// while the file stays the same file, so the searches of a group map its
// pages once; a file grown or changed is mapped anew to its size and walked
// afresh. `used` reaches to its last LF. The walk stands at `pos`, the start
// of a line; every line before it has a number below the one asked last
// (`asked`), `previous` is the number of the line before pos. The lines the
// walk passed from the file's start on are listed (up to `listed_end`, the
// start of the first line not listed), so the next passes step through the
// list instead of searching each line's end again; `k` is the entry at pos.
// The records of numbers the file lacks (articles that came before the group
// kept overview), built from their heads, are kept with the mapping: an
// article does not change, and the file gains no line below its last one
// but by being put anew, which ends the mapping.
struct scan_map {
  int group = -1;
  const char* base = nullptr;
  size_t size = 0;
  size_t used = 0;
  dev_t dev = 0;
  ino_t ino = 0;
  timespec mtime{};
  size_t pos = 0;
  int asked = -1;
  int previous = -1;
  std::vector<listed_line> lines;
  size_t listed_end = 0;
  size_t k = 0;
  std::unordered_map<int, std::pair<uint32_t, uint32_t>> built;  // number: offset, length
  std::string built_text;
  bool usable = false;  // the walk agrees with the stream's reader
  bool ready = false;   // the current pass reads the mapping
  bool in_pass = false;
  long start = 0;
  time_t left = 0;      // when a pass last ended
};

scan_map sm;

void scan_unmap() {
  if (sm.base) munmap(const_cast<char*>(sm.base), sm.size);
  bool in_pass = sm.in_pass;
  long start = sm.start;
  sm = scan_map{};
  sm.in_pass = in_pass;
  sm.start = start;
}

void walk_afresh() {
  sm.pos = 0;
  sm.asked = -1;
  sm.previous = -1;
  sm.lines.clear();
  sm.listed_end = 0;
  sm.k = 0;
  sm.usable = true;
  // An unfinished last line is left to the stream's reader.
  const char* end = sm.base + sm.size;
  while (end > sm.base && end[-1] != '\n') end--;
  sm.used = size_t(end - sm.base);
}

// Maps the open file of the group, keeping the mapping when it is of the
// same file: untouched, with its walk; grown or changed, resized.
void scan_map_file(int group, int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_size <= 0) {
    scan_unmap();
    return;
  }
  size_t size = size_t(st.st_size);
  bool same_file = sm.base && sm.group == group && sm.dev == st.st_dev && sm.ino == st.st_ino;
  if (same_file && sm.size == size && sm.mtime.tv_sec == st.st_mtim.tv_sec &&
      sm.mtime.tv_nsec == st.st_mtim.tv_nsec)
    return;
  void* p = MAP_FAILED;
  if (same_file) {
    p = mremap(const_cast<char*>(sm.base), sm.size, size, MREMAP_MAYMOVE);
    if (p == MAP_FAILED) scan_unmap();
  } else {
    scan_unmap();
  }
  if (p == MAP_FAILED) p = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    scan_unmap();
    return;
  }
  sm.group = group;
  sm.base = static_cast<const char*>(p);
  sm.size = size;
  sm.dev = st.st_dev;
  sm.ino = st.st_ino;
  sm.mtime = st.st_mtim;
  walk_afresh();
}

// The number at the start of a line (before `used`, so an LF ends it),
// read as the stream's reader reads it; plain digits without a call.
int number_at(const char* p) {
  int v = 0;
  for (int i = 0; i < 9; i++, p++) {
    if (!lib_isdigit(static_cast<unsigned char>(*p))) return i ? v : std::atoi(p);
    v = v * 10 + (*p - '0');
  }
  return lib_isdigit(static_cast<unsigned char>(*p)) ? std::atoi(p - 9) : v;
}

int line_number(size_t at) { return number_at(sm.base + at); }

// Moves the walk back to a line before the first one that may hold the
// number: in the list when it reaches the number, else by halving the
// mapping while more than SCAN_WALK bytes remain (on from the list's end
// when that is further).
void scan_seek(int number) {
  if (!sm.lines.empty() && number <= sm.lines.back().number) {
    auto it = std::lower_bound(sm.lines.begin(), sm.lines.end(), number,
                               [](const listed_line& l, int n) { return l.number < n; });
    sm.k = size_t(it - sm.lines.begin());
    sm.pos = it->offset;
    sm.previous = sm.k > 0 ? sm.lines[sm.k - 1].number : -1;
    return;
  }
  size_t lo = 0, hi = sm.used;
  while (hi - lo > SCAN_WALK) {
    size_t mid = lo + (hi - lo) / 2;
    auto* lf = static_cast<const char*>(std::memchr(sm.base + mid, '\n', sm.used - mid));
    size_t next = lf ? size_t(lf + 1 - sm.base) : sm.used;
    if (next >= hi) {
      hi = mid;
    } else if (line_number(next) < number) {
      lo = next;
    } else {
      hi = mid;
    }
  }
  if (lo <= sm.listed_end) {
    sm.pos = sm.listed_end;
    sm.k = sm.lines.size();
    sm.previous = sm.lines.empty() ? -1 : sm.lines.back().number;
  } else {
    sm.pos = lo;
    sm.previous = -1;
  }
}

// Lists the line after the listed ones without walking to it; false at the
// end, or where the walk must judge the line (longer than the stream's
// reader reads, out of order, a number twice): the listed numbers ascend,
// each once.
bool list_next_line() {
  size_t start = sm.listed_end;
  if (start >= sm.used) return false;
  const char* at = sm.base + start;
  auto* lf = static_cast<const char*>(std::memchr(at, '\n', sm.used - start));
  size_t n = size_t(lf - at);
  int num = number_at(at);
  if (n + 1 > size_t(READ_MAX) || (!sm.lines.empty() && num <= sm.lines.back().number) ||
      start + n + 1 > UINT32_MAX)
    return false;
  sm.lines.push_back({uint32_t(start), num});
  sm.listed_end = start + n + 1;
  return true;
}

// The line of the number in the mapping, without its line end; data null
// when it is not there. Gives up the mapping (usable false) where the
// stream's reader would not agree with a plain walk: lines out of order or
// longer than it reads.
xover_text scan_find(int number) {
  xover_text none{nullptr, 0, ""};
  if (number <= sm.asked || sm.asked < 0 || number - sm.asked > SCAN_LEAP) scan_seek(number);
  sm.asked = number;
  while (sm.pos < sm.used) {
    const size_t start = sm.pos;
    const char* at = sm.base + start;
    size_t n;
    int num;
    // The walk lists the lines it passes from the file's start on.
    if (start == sm.listed_end) list_next_line();
    if (start < sm.listed_end) {
      num = sm.lines[sm.k].number;
      size_t next = sm.k + 1 < sm.lines.size() ? sm.lines[sm.k + 1].offset : sm.listed_end;
      if (num > number) return none;
      n = next - start - 1;
      sm.k++;
    } else {
      auto* lf = static_cast<const char*>(std::memchr(at, '\n', sm.used - start));
      n = size_t(lf - at);
      num = number_at(at);
      if (n + 1 > size_t(READ_MAX) || num < sm.previous) {
        sm.usable = false;
        return none;
      }
      if (num > number) return none;
    }
    sm.pos = start + n + 1;
    sm.previous = num;
    if (num == number) {
      if (n > 0 && at[n - 1] == '\r') n--;
      return {at, long(n), "\r\n", long(start)};
    }
  }
  return none;
}

}  // namespace

void xover_scan_begin(int group) {
  xover_scan_end();
  sm.in_pass = true;
  sm.start = msec_clock();
  if (group < 0 || !hitxover(group) || config_bool(cfg::XOVER_ONDEMAND)) return;
  // Lines this process holds for the group go into the file first.
  if (cur.group == group && cur.writing) close_stream();
  cmdstat_mark(TIMER_XOPEN);
  int fd = ::open(xover_file(group), O_RDONLY | O_CLOEXEC);
  cmdstat_done(TIMER_XOPEN);
  if (fd < 0) {
    if (sm.group == group) scan_unmap();
    return;
  }
  scan_map_file(group, fd);
  ::close(fd);
  sm.ready = sm.base != nullptr;
}

xover_text item_xover_view(int group, int number) {
  xover_text none{nullptr, 0, ""};
  if (group < 0) return none;
  const bool mapped = sm.ready && sm.usable && group == sm.group;
  if (mapped) {
    std::string_view hit = xover_cache_peek(group, number);
    if (hit.data()) {
      xover_count.hits++;
      return {hit.data(), long(hit.size()), ""};
    }
    xover_text t = scan_find(number);
    if (t.data) {
      xover_count.lookups++;
      xover_count.misses++;
      return t;
    }
    auto kept = sm.built.find(number);
    if (kept != sm.built.end()) return {sm.built_text.data() + kept->second.first, long(kept->second.second), ""};
  }
  string_object* rec = find_record(group, number, false);
  if (!rec) return none;
  // A placeholder stands for an article still to come.
  if (mapped && sm.built_text.size() + size_t(str_len(rec)) <= SCAN_BUILT_MAX &&
      !item_is_placeholder(group, number)) {
    uint32_t at = uint32_t(sm.built_text.size());
    sm.built_text.append(str_data(rec), size_t(str_len(rec)));
    sm.built[number] = {at, uint32_t(str_len(rec))};
  }
  return {str_data(rec), str_len(rec), ""};
}

namespace {

// The list entry of the number's line when the pass may step past it: the
// next numbers of a pass going on, its line listed (listing on the way) and
// starting before `before`; -1 otherwise.
long passable_line(int group, int number, long before) {
  if (!sm.ready || !sm.usable || group != sm.group || sm.asked < 0 || number <= sm.asked ||
      number - sm.asked > SCAN_LEAP || sm.pos > sm.listed_end)
    return -1;
  size_t k = sm.k;
  for (;; k++) {
    if (k == sm.lines.size() && !list_next_line()) return -1;
    if (sm.lines[k].number >= number) break;
  }
  if (sm.lines[k].number != number || long(sm.lines[k].offset) >= before) return -1;
  return long(k);
}

// The pass stands after `passed` numbers up to `last`, whose line is the
// entry before `next`.
void step_past(size_t next, int last, long passed) {
  sm.asked = last;
  sm.previous = last;
  sm.k = next;
  sm.pos = sm.k < sm.lines.size() ? sm.lines[sm.k].offset : sm.listed_end;
  xover_count.lookups += passed;
  xover_count.misses += passed;
}

}  // namespace

bool xover_scan_pass_by(int group, int number, long before) {
  long k = passable_line(group, number, before);
  if (k < 0 || xover_cache_peek(group, number).data()) return false;
  step_past(size_t(k) + 1, number, 1);
  return true;
}

int xover_scan_run_end(int group, int number, long before, int most) {
  long found = most < 2 ? -1 : passable_line(group, number, before);
  if (found < 0) return -1;
  const size_t k = size_t(found);
  while (sm.lines.size() - k < size_t(most) && long(sm.listed_end) < before && list_next_line()) {
  }
  // The run's last line: within `most` lines, starting before `before`, and
  // (the listed numbers ascending each once) d lines on holding number + d.
  auto in_run = [&](long d) {
    const listed_line& l = sm.lines[k + size_t(d)];
    return long(l.offset) < before && long(l.number) - number == d;
  };
  // Galloping from the number on: runs between words that lie close are
  // short, and their lines near.
  const long limit = std::min(long(most), long(sm.lines.size() - k)) - 1;
  long lo = 0, hi = limit;
  for (long step = 1; lo < limit; step *= 2) {
    long probe = std::min(lo + step, limit);
    if (!in_run(probe)) {
      hi = probe - 1;
      break;
    }
    lo = probe;
  }
  while (lo < hi) {
    long mid = lo + (hi - lo + 1) / 2;
    if (in_run(mid))
      lo = mid;
    else
      hi = mid - 1;
  }
  int last = number + int(lo);
  int held = xover_cache_held_in(group, number, last);
  if (held >= 0) last = held - 1;
  return last > number ? last : -1;
}

void xover_scan_pass_to(int group, int number, int last) {
  if (!sm.ready || group != sm.group || last < number) return;
  // The run's lines are one a number from the line of `number` on.
  size_t k = sm.k;
  while (k < sm.lines.size() && sm.lines[k].number < number) k++;
  const long passed = long(last) - number + 1;
  step_past(std::min(k + size_t(passed), sm.lines.size()), last, passed);
}

std::string_view xover_scan_ahead(long at) {
  if (!sm.ready || at < 0 || size_t(at) >= sm.used) return {};
  return {sm.base + at, sm.used - size_t(at)};
}

void xover_scan_end() {
  if (!sm.in_pass) return;
  sm.in_pass = false;
  sm.ready = false;
  sm.left = now();
  xover_count.xover_ms += msec_clock() - sm.start;
}

void xover_scan_drop_idle() {
  if (!sm.in_pass && sm.base && now() - sm.left >= SCAN_KEEP) scan_unmap();
}

void xover_write(int group, int number, string_object* record, int forced) {
  if (!record || is_reader() || !isxover(group)) return;
  if (str_len(record) > RECORD_LIMIT || number < getstart_raw(group)) return;
  if (cur.group == group) {
    // Records built on demand only go after the file's known last line.
    if (!forced && (cur.end < 0 || cur.end >= number)) return;
    if (cur.stream) close_stream();
  } else {
    close_stream();
    forget_position();
    cur.end = -1;
    cur.group = group;
  }
  if (!cur.writing) {
    strncpy0(cur.path, xover_file(group), PATH_TEXT - 1);
    if (!write_buffer) write_buffer = static_cast<char*>(MEM_ALLOC(STREAM_BUFFER, MK_ITEM));
    debugmsg("xover: Open write {%s} %d\n", cur.path, group);
    cur.writing = true;
  }
  strncpy0(line, str_data(record), WRITE_MAX);
  char* crlf = std::strstr(line, "\r\n");
  if (!crlf) return;
  crlf[0] = '\n';
  crlf[1] = 0;
  size_t n = size_t(crlf + 1 - line);
  // Lines reach the file only whole and under the lock.
  if (cur.pending + n > STREAM_BUFFER) flush_writer();
  std::memcpy(write_buffer + cur.pending, line, n);
  cur.pending += n;
  if (!config_bool(cfg::XOVER_MOVED)) diskuse_add(long(n));
  xover_count.storage += int64_t(n);
  cur.end = number;
}

void xover_close() { close_stream(); }

void xover_close_forget() {
  close_stream();
  forget_position();
  cur.end = -1;
}

// ---- Paths -----------------------------------------------------------------------

const char* xover_path(const char* name, int gid) {
  static char path[PATH_TEXT];
  char hashed[PATH_TEXT];
  if (config_bool(cfg::XOVER_HASH) && gid >= 0) {
    std::snprintf(hashed, sizeof hashed, "%d/%s", gid % 100, name);
    name = hashed;
  }
  const char* dir = config_str(cfg::XOVER_DIR);
  if (dir[0]) {
    int len = int(std::strlen(dir));
    while (len > 1 && dir[len - 1] == '/') len--;
    // Cut at the buffer like every path builder.
    std::string_view parts[] = {std::string_view(dir, size_t(len)), "/", name};
    size_t n = 0;
    for (std::string_view part : parts) {
      size_t take = std::min(part.size(), sizeof path - 1 - n);
      std::memcpy(path + n, part.data(), take);
      n += take;
    }
    path[n] = 0;
  } else {
    strncpy0(path, work_path(name), PATH_TEXT - 1);
  }
  return path;
}

const char* xover_file(int group) {
  char name[40];
  int gid = group_gid(group);
  std::snprintf(name, sizeof name, "x_%d.xov", gid);
  return xover_path(name, gid);
}

const char* xover_new_path() {
  static char path[PATH_TEXT];
  return strncpy0(path, xover_path("xov.new", -1), PATH_TEXT - 1);
}

// ---- Start-up, storage and reports ------------------------------------------------

void xover_scan() {
  if (scanned) return;
  scanned = true;
  char dir[PATH_TEXT];
  int64_t total = 0;
  if (config_bool(cfg::XOVER_HASH)) {
    for (int i = 0; i < 100; i++) {
      strncpy0(dir, xover_path("", i), PATH_TEXT - 1);
      createdir(dir);
      total += scan_directory(dir, i);
    }
  } else {
    strncpy0(dir, xover_path("", -1), PATH_TEXT - 1);
    createdir(dir);
    total = scan_directory(dir, -1);
  }
  xover_count.storage = total;
  imsg("xover: total storage is %ld\n", long(total));
}

long xover_storage_k() {
  if (xover_count.storage == 0) xover_scan();
  return xover_count.storage < 0 ? 0 : long(xover_count.storage / 1000);
}

void test_xover(int channel) {
  time_t start = now();
  char text[300];
  for (int g = 0; g < group_count() && now() - start < TEST_SECONDS; g++) {
    if (!iscached(g)) continue;
    for (int n = db_iter_first(g); n >= 0; n = db_iter_next()) {
      string_object* stored = xover_read(g, n);
      if (!stored) continue;
      string_object* head = item_head(g, n);
      if (!head) continue;
      string_object* built = xover_line(head, n);
      // Compared: the number, Subject, From, Date and Message-ID.
      const char* s = str_data(stored);
      const char* p = s;
      int tabs = 0;
      for (; *p; p++)
        if (*p == '\t' && ++tabs == 5) break;
      if (tabs < 5) continue;
      size_t len = size_t(p - s);
      if (size_t(str_len(built)) >= len && std::memcmp(s, str_data(built), len) == 0) continue;
      chan_puts(channel, s);
      chan_puts(channel, str_data(built));
      std::snprintf(text, sizeof text, "Xover mismatch %s:%d\r\n", group_name(g), n);
      chan_puts(channel, text);
      emsg("XOVER Mismatch %s:%d\n", group_name(g), n);
    }
  }
}

double xover_hit_ratio() {
  double misses = xover_count.misses ? double(xover_count.misses) : 1.0;
  return double(xover_count.hits) / (misses + double(xover_count.hits));
}

const char* xover_stats() {
  static char text[200];
  long file_n = xover_count.lookups ? long(xover_count.lookups) : 1;
  long db_n = xover_count.builds ? long(xover_count.builds) : 1;
  double file_s = double(xover_count.file_ms) / 1000.0;
  double db_s = double(xover_count.db_ms) / 1000.0;
  std::snprintf(text, sizeof text, "Xover %lds, file=%lds/%ld=%3.3f db=%lds/%ld=%3.3f\r\n",
                long(xover_count.xover_ms / 1000), long(xover_count.file_ms / 1000), file_n,
                file_s / double(file_n), long(xover_count.db_ms / 1000), db_n,
                db_s / double(db_n));
  return text;
}

const char* xover_fill_text() {
  static char text[80];
  std::snprintf(text, sizeof text, "fillin %ld, copy %ld", long(xover_count.fillin),
                long(xover_count.copy));
  return text;
}

void xover_expire_reset() {
  xover_count.fillin = 0;
  xover_count.copy = 0;
  xover_count.storage = 0;
}

void xover_file_reset() {
  xover_scan_end();
  scan_unmap();
  cur.pending = 0;
  cur.writing = false;
  close_stream();
  cur = current_file{};
  bug_copied = false;
  scanned = false;
  xover_count = {};
}
