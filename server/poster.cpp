// Who posted an article here (see poster.h).
#include "server/poster.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>

#include "lib/config.h"
#include "lib/lib_text.h"
#include "lib/log.h"
#include "newsdb/hist.h"
#include "server/chan.h"

namespace {

constexpr const char* FILE_NAME = "poster.dat";
constexpr const char* NEW_NAME = "poster.new";
constexpr size_t VALUE_MAX = 600;

// The lines read so far and where reading goes on.
struct poster_table {
  std::unordered_map<std::string, poster_rec> by_id;
  off_t offset = 0;  // bytes of complete lines read
  dev_t dev = 0;     // the file they were read from
  ino_t ino = 0;
};
poster_table table;

// Posts a slave handed to its master, by reader channel.
struct held_post {
  std::string id, user, address, from;
};
held_post held[CHAN_SLOTS];

bool value_ok(const char* v) {
  return std::strlen(v) <= VALUE_MAX && !std::strpbrk(v, "\t\r\n");
}

// One line without its LF: 1 with the id and record, 0 for a line that is
// not whole (a crash cut it) or not ours.
bool parse_line(std::string_view line, std::string* id, poster_rec* rec) {
  std::string_view f[5];
  size_t at = 0;
  for (int i = 0; i < 5; i++) {
    size_t tab = line.find('\t', at);
    if ((tab == std::string_view::npos) != (i == 4)) return false;
    f[i] = line.substr(at, tab == std::string_view::npos ? tab : tab - at);
    at = tab + 1;
  }
  // A cut line can lose only its last field's end: the From always closes.
  if (f[0].empty() || f[0][0] != '<' || f[4].size() < 2 || f[4].front() != '<' ||
      f[4].back() != '>')
    return false;
  *id = f[0];
  rec->when = std::atol(std::string(f[1]).c_str());
  rec->user = f[2];
  rec->address = f[3];
  rec->from = f[4];
  return true;
}

// Adds the complete lines of the file past the offset; starts over when the
// file was replaced or cut.
void read_new() {
  int fd = open(work_path(FILE_NAME), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    table = poster_table{};
    return;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || st.st_dev != table.dev || st.st_ino != table.ino ||
      st.st_size < table.offset) {
    table = poster_table{};
    table.dev = st.st_dev;
    table.ino = st.st_ino;
  }
  std::string pending;
  char buf[65536];
  off_t pos = table.offset;
  for (;;) {
    ssize_t n = pread(fd, buf, sizeof buf, pos);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pos += n;
    pending.append(buf, size_t(n));
    size_t start = 0;
    for (size_t lf; (lf = pending.find('\n', start)) != std::string::npos; start = lf + 1) {
      std::string id;
      poster_rec rec;
      if (parse_line(std::string_view(pending).substr(start, lf - start), &id, &rec))
        table.by_id.try_emplace(std::move(id), std::move(rec));
      table.offset += off_t(lf + 1 - start);
    }
    pending.erase(0, start);
  }
  close(fd);
}

bool same_user(const std::string& a, const char* b) {
  return config_bool(cfg::AUTH_CASE) ? a == b : lib_strcasecmp(a.c_str(), b) == 0;
}

// The file kept open for appending: one open per process, then a lock, a
// look and a write per post.
struct appender {
  int fd = -1;
  std::string path;  // the name it was opened under
  off_t end = -1;    // the file's size after our last line, -1 unknown
};
appender out;

void appender_close() {
  if (out.fd >= 0) close(out.fd);
  out = appender{};
}

// The open file at its name, locked: reopened when the work area moved or a
// compaction replaced the file (the one held has no name left). -1 when it
// cannot be had. A file that ends inside a line (another process's write
// cut short) gets a line end first, so the next line starts on a line of
// its own; the last byte is looked at only when someone else wrote since.
int lock_current() {
  for (int tries = 0; tries < 5; tries++) {
    const char* path = work_path(FILE_NAME);
    if (out.fd >= 0 && out.path != path) appender_close();
    if (out.fd < 0) {
      out.fd = open(path, O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
      if (out.fd < 0) return -1;
      out.path = path;
    }
    int locked;
    do locked = flock(out.fd, LOCK_EX);
    while (locked != 0 && errno == EINTR);
    struct stat st {};
    if (locked == 0 && fstat(out.fd, &st) == 0 && st.st_nlink > 0) {
      char last = '\n';
      if (st.st_size != out.end && st.st_size > 0 &&
          pread(out.fd, &last, 1, st.st_size - 1) == 1 && last != '\n') {
        if (write(out.fd, "\n", 1) != 1) break;
        st.st_size++;
      }
      out.end = st.st_size;
      return out.fd;
    }
    appender_close();
  }
  appender_close();
  return -1;
}

}  // namespace

int poster_note(const char* id, const char* user, const char* address, const char* from) {
  if (id[0] != '<' || !value_ok(id) || !value_ok(user) || !value_ok(address) ||
      !value_ok(from) || from[0] != '<') {
    imsg("poster: not noting the poster of %.100s\n", lib_oneline(id));
    return 0;
  }
  int fd = lock_current();
  if (fd < 0) {
    filemsg("Couldn't append to %s\n", work_path(FILE_NAME));
    return 0;
  }
  char when[24];
  std::snprintf(when, sizeof when, "%ld", long(std::time(nullptr)));
  std::string line = std::string(id) + "\t" + when + "\t" + user + "\t" + address + "\t" + from + "\n";
  ssize_t n;
  do n = write(fd, line.data(), line.size());
  while (n < 0 && errno == EINTR);
  bool ok = n == ssize_t(line.size());
  out.end = ok ? out.end + off_t(n) : -1;
  flock(fd, LOCK_UN);
  if (!ok) {
    filemsg("Couldn't append to %s\n", work_path(FILE_NAME));
    appender_close();
  }
  return ok;
}

void poster_hold(int ch, const char* id, const char* user, const char* address,
                 const char* from) {
  if (ch < 0 || ch >= CHAN_SLOTS) return;
  held[ch] = held_post{id, user, address, from};
}

void poster_posted(int ch, bool taken) {
  if (ch < 0 || ch >= CHAN_SLOTS || held[ch].id.empty()) return;
  held_post h = std::move(held[ch]);
  held[ch] = held_post{};
  if (taken) poster_note(h.id.c_str(), h.user.c_str(), h.address.c_str(), h.from.c_str());
}

const poster_rec* poster_find(const char* id) {
  read_new();
  auto it = table.by_id.find(id);
  return it == table.by_id.end() ? nullptr : &it->second;
}

bool poster_is(const poster_rec& rec, const char* user, const char* address, const char* from) {
  if (!rec.user.empty()) return same_user(rec.user, user);
  return rec.address == address && lib_strcasecmp(rec.from.c_str(), from) == 0;
}

void poster_compact() {
  FILE* in = std::fopen(work_path(FILE_NAME), "rb");
  if (!in) return;
  // Appenders wait meanwhile, then write to the new file.
  flock(fileno(in), LOCK_EX);
  std::string fresh = work_path(NEW_NAME);
  FILE* out = std::fopen(fresh.c_str(), "wb");
  if (!out) {
    std::fclose(in);
    filemsg("Couldn't write %s\n", fresh.c_str());
    return;
  }
  fchmod(fileno(out), 0600);
  long kept = 0, all = 0;
  char* line = nullptr;
  size_t size = 0;
  ssize_t n;
  while ((n = getline(&line, &size, in)) > 0) {
    if (line[n - 1] != '\n') break;  // cut by a crash
    std::string id;
    poster_rec rec;
    if (!parse_line(std::string_view(line, size_t(n - 1)), &id, &rec)) continue;
    all++;
    if (!hist_exists(id.c_str())) continue;
    kept++;
    std::fwrite(line, 1, size_t(n), out);
  }
  std::free(line);
  bool ok = std::fflush(out) == 0 && fsync(fileno(out)) == 0;
  if (std::fclose(out) != 0) ok = false;
  if (!ok || std::rename(fresh.c_str(), work_path(FILE_NAME)) != 0) {
    filemsg("Couldn't write %s\n", fresh.c_str());
    std::remove(fresh.c_str());
    std::fclose(in);
    return;
  }
  std::fclose(in);
  imsg("poster: kept %ld of %ld posters, the others' articles are gone\n", kept, all);
  table = poster_table{};
}

void poster_reset() {
  table = poster_table{};
  appender_close();
  for (held_post& h : held) h = held_post{};
}
