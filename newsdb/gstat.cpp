// Group statistics time series: running sums in memory, flushed as 16-byte
// records to gstat.dat and compacted by age. See gstat.h for the files.
#include "newsdb/gstat.h"
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>
#include "lib/lib_file.h"
#include "store/le_bytes.h"

namespace {

// One series known to this process: its name and its id in gstat.nam.
struct gstat_name {
  std::string name;
  int id;
};

// A running sum: 64 bits, as a busy server's output in 10 s passes 2^31.
struct gstat_sum {
  std::string name;
  int64_t sum;
  time_t start;  // 0: no value since the last flush
};

bool gstat_on = false;               // set by gstat_init
gstat_message_fn gstat_msg = nullptr;
std::string nam_path, dat_path, tmp_path;
std::vector<gstat_name> names;       // at most GSTAT_SERIES_MAX
std::vector<gstat_sum> sums;         // at most GSTAT_SUMS_MAX
time_t (*gstat_clock)() = nullptr;

time_t gstat_now() { return gstat_clock ? gstat_clock() : std::time(nullptr); }

int find_name(const char* name) {
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i].name == name) return int(i);
  return -1;
}

// Adds the lines of gstat.nam whose names the table lacks: "<id>:<name>\n".
void read_names() {
  FILE* f = std::fopen(nam_path.c_str(), "r");
  if (!f) return;
  char line[512];
  while (std::fgets(line, sizeof line, f)) {
    char* colon = std::strchr(line, ':');
    if (!colon) continue;
    *colon = 0;
    char* name = colon + 1;
    name[std::strcspn(name, ":\r\n")] = 0;
    int id = std::atoi(line);
    if (id < 0 || id >= GSTAT_SERIES_MAX || !*name) continue;
    if (find_name(name) >= 0 || names.size() >= size_t(GSTAT_SERIES_MAX)) continue;
    names.push_back(gstat_name{name, id});
  }
  std::fclose(f);
}

void put_rec(unsigned char* p, int32_t t, int32_t id, int32_t value) {
  le_put32(p, t);
  le_put32(p + 4, id);
  le_put32(p + 8, value);
  le_put32(p + 12, -1);
}

bool write_all(int fd, const unsigned char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

// One sample of a series in the compaction.
struct gstat_node {
  int32_t time;
  int64_t value;
};

// Coarsens one series given in ascending time: samples 200000 s older than
// the newest go, the rest fall into 10, 100 or 1000 s buckets by age, each
// becoming one sample {bucket start, integer mean}.
std::vector<gstat_node> coarsen(const std::vector<gstat_node>& in) {
  std::vector<gstat_node> out;
  if (in.empty()) return out;
  int64_t newest = in.back().time;
  int64_t prev_step = 0, start = 0;
  size_t i = 0;
  while (i < in.size()) {
    int64_t age = newest - in[i].time;
    if (age >= 200000) {
      ++i;
      continue;
    }
    int64_t step = age < 1000 ? 10 : age < 10000 ? 100 : 1000;
    start = step == prev_step ? start + step : in[i].time;
    while (start + step < in[i].time) start += step;
    int64_t total = in[i].value, count = 1;
    size_t j = i + 1;
    while (j < in.size() && in[j].time < start + step) {
      total += in[j].value;
      ++count;
      ++j;
    }
    out.push_back(gstat_node{int32_t(start), total / count});
    prev_step = step;
    i = j;
  }
  return out;
}

}  // namespace

void gstat_init(const char* base, gstat_message_fn message) {
  gstat_msg = message;
  nam_path = std::string(base) + ".nam";
  dat_path = std::string(base) + ".dat";
  tmp_path = std::string(base) + ".tmp";
  gstat_on = true;
  if (gstat_msg) gstat_msg("Gstat initialized\n");
}

void gstat_sample(const char* name, long value) {
  if (!gstat_on) return;
  // Runs for every read and write: the names are unique, so the first
  // match ends the search, and lengths are compared before the bytes.
  gstat_sum* s = nullptr;
  std::string_view wanted(name);
  for (gstat_sum& x : sums)
    if (x.name.size() == wanted.size() && std::string_view(x.name) == wanted) {
      s = &x;
      break;
    }
  if (!s) {
    if (sums.size() >= size_t(GSTAT_SUMS_MAX)) return;
    sums.push_back(gstat_sum{name, 0, 0});
    s = &sums.back();
  }
  s->sum += value;
  if (s->start == 0) s->start = gstat_now();
}

int gstat_series_id(const char* name) {
  int i = find_name(name);
  if (i >= 0) return i;
  read_names();
  i = find_name(name);
  if (i >= 0) return i;
  if (names.size() >= size_t(GSTAT_SERIES_MAX)) return -1;
  bool held[GSTAT_SERIES_MAX] = {};
  for (const gstat_name& n : names) held[n.id] = true;
  int id = GSTAT_SERIES_MAX - 1;
  for (int k = 0; k < GSTAT_SERIES_MAX; ++k)
    if (!held[k]) {
      id = k;
      break;
    }
  if (FILE* f = std::fopen(nam_path.c_str(), "a")) {
    std::fprintf(f, "%d:%s\n", id, name);
    std::fclose(f);
  }
  names.push_back(gstat_name{name, id});
  return int(names.size()) - 1;
}

int gstat_add_to(const char* name, long value, int fd) {
  int i = gstat_series_id(name);
  if (i < 0) return 0;
  time_t began = gstat_now();
  unsigned char rec[GSTAT_REC_SIZE];
  put_rec(rec, int32_t(began), names[size_t(i)].id, int32_t(std::clamp<long>(value, INT32_MIN, INT32_MAX)));
  write_all(fd, rec, sizeof rec);
  long took = long(gstat_now() - began);
  if (took > 2 && gstat_msg)
    gstat_msg("gstat_add: took %d seconds, disable with gstat false in torva.conf\n", int(took));
  return 1;
}

void gstat_flush() {
  if (!gstat_on) return;
  time_t t = gstat_now();
  // The lock also covers gstat.nam: two processes never give two names one id.
  int fd = file_open_locked(dat_path.c_str(), O_WRONLY | O_APPEND | O_CREAT);
  if (fd < 0) {
    if (gstat_msg) gstat_msg("Can't append to %s %s\n", dat_path.c_str(), std::strerror(errno));
    return;
  }
  for (gstat_sum& s : sums) {
    int64_t span = std::max<int64_t>(1, int64_t(t - s.start));
    if (s.sum >= 0) {
      int64_t per_second = std::min<int64_t>(s.sum / span, INT32_MAX);
      gstat_add_to(s.name.c_str(), long(per_second), fd);
    }
    s.sum = 0;
    s.start = t;
  }
  file_unlock_close(fd);
}

void gstat_compact() {
  if (!gstat_on) return;
  int fd = file_open_locked(dat_path.c_str(), O_RDONLY);
  if (fd < 0) {
    if (gstat_msg) gstat_msg("Can't append to %s %s\n", dat_path.c_str(), std::strerror(errno));
    return;
  }
  std::vector<std::vector<gstat_node>> series(GSTAT_SERIES_MAX);
  {
    unsigned char buf[GSTAT_REC_SIZE * 4096];
    size_t have = 0;
    for (;;) {
      ssize_t n = ::read(fd, buf + have, sizeof buf - have);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      have += size_t(n);
      size_t whole = have - have % GSTAT_REC_SIZE;
      for (size_t off = 0; off < whole; off += GSTAT_REC_SIZE) {
        int32_t id = le_get32(buf + off + 4);
        if (id < 0 || id >= GSTAT_SERIES_MAX) continue;
        series[size_t(id)].push_back(gstat_node{le_get32(buf + off), le_get32(buf + off + 8)});
      }
      std::memmove(buf, buf + whole, have - whole);
      have -= whole;
    }
  }
  int out = ::open(tmp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0660);
  if (out < 0) {
    if (gstat_msg) gstat_msg("Can't write to %s\n", tmp_path.c_str());
    file_unlock_close(fd);
    return;
  }
  bool ok = true;
  std::vector<unsigned char> block;
  for (int id = 0; id < GSTAT_SERIES_MAX; ++id) {
    // Records were appended in time order; equal times of one series add up.
    std::vector<gstat_node> merged;
    for (const gstat_node& n : series[size_t(id)]) {
      if (!merged.empty() && merged.back().time == n.time)
        merged.back().value += n.value;
      else
        merged.push_back(n);
    }
    for (const gstat_node& n : coarsen(merged)) {
      unsigned char rec[GSTAT_REC_SIZE];
      put_rec(rec, n.time, id, int32_t(std::clamp<int64_t>(n.value, INT32_MIN, INT32_MAX)));
      block.insert(block.end(), rec, rec + sizeof rec);
    }
  }
  ok = write_all(out, block.data(), block.size()) && ::fsync(out) == 0;
  ok = ::close(out) == 0 && ok;
  if (!ok || std::rename(tmp_path.c_str(), dat_path.c_str()) != 0) {
    if (gstat_msg) gstat_msg("Can't write to %s\n", tmp_path.c_str());
    std::remove(tmp_path.c_str());
  }
  file_unlock_close(fd);
}

void gstat_set_clock(time_t (*clock)()) { gstat_clock = clock; }

void gstat_reset() {
  gstat_on = false;
  gstat_msg = nullptr;
  names.clear();
  sums.clear();
  nam_path.clear();
  dat_path.clear();
  tmp_path.clear();
}
