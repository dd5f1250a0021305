// Who posted an article here (see poster.h).
#include "server/poster.h"

#include <fcntl.h>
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
#include "server/torva_start.h"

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
bool parse_whole(std::string_view line, std::string* id, poster_rec* rec) {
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

// As parse_whole. Appenders do not lock the file, so a line a crash or a
// full disk cut short has the next line written right after it: the line
// then ends in a whole one, which begins at the last '<' from which the
// rest reads as a line (only an id's '<' has four TABs after it).
// *whole, when given, gets the line that was read.
bool parse_line(std::string_view line, std::string* id, poster_rec* rec, std::string_view* whole = nullptr) {
  if (whole) *whole = line;
  if (parse_whole(line, id, rec)) return true;
  for (size_t lt = line.rfind('<'); lt != std::string_view::npos && lt > 0; lt = line.rfind('<', lt - 1)) {
    if (!parse_whole(line.substr(lt), id, rec)) continue;
    if (whole) *whole = line.substr(lt);
    return true;
  }
  return false;
}

// Calls fn(line) for each whole line (without its LF) of the file from
// offset `from` on; the offset past the last whole line. A cut last line is
// left where it is.
template <class Fn>
off_t each_line(int fd, off_t from, Fn&& fn) {
  std::string pending;
  char buf[65536];
  off_t pos = from;
  for (;;) {
    ssize_t n = pread(fd, buf, sizeof buf, pos);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pos += n;
    pending.append(buf, size_t(n));
    size_t start = 0;
    for (size_t lf; (lf = pending.find('\n', start)) != std::string::npos; start = lf + 1) {
      fn(std::string_view(pending).substr(start, lf - start));
      from += off_t(lf + 1 - start);
    }
    pending.erase(0, start);
  }
  return from;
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
  table.offset = each_line(fd, table.offset, [](std::string_view line) {
    std::string id;
    poster_rec rec;
    if (parse_line(line, &id, &rec)) table.by_id.try_emplace(std::move(id), std::move(rec));
  });
  close(fd);
}

bool same_user(const std::string& a, const char* b) {
  return config_bool(cfg::AUTH_CASE) ? a == b : lib_strcasecmp(a.c_str(), b) == 0;
}

// The file kept open for appending: one open per process, then one write
// per post, and in the other processes of the group a look after it.
struct appender {
  int fd = -1;
  std::string path;  // the name it was opened under
};
appender out;

void appender_close() {
  if (out.fd >= 0) close(out.fd);
  out = appender{};
}

// The file at its name, opened for appending when the work area moved or
// none is open; -1 when it cannot be opened.
int appender_fd() {
  const char* path = work_path(FILE_NAME);
  if (out.fd >= 0 && out.path != path) appender_close();
  if (out.fd < 0) {
    out.fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (out.fd >= 0) out.path = path;
  }
  return out.fd;
}

ssize_t write_once(int fd, const std::string& text) {
  ssize_t n;
  do n = write(fd, text.data(), text.size());
  while (n < 0 && errno == EINTR);
  return n;
}

// Whole lines of `in` from offset `from` to its end appended to fd; the
// offset past the last whole line.
off_t copy_lines(int in, off_t from, int fd, bool* ok) {
  std::string lines;
  from = each_line(in, from, [&](std::string_view line) {
    lines.append(line);
    lines += '\n';
  });
  if (!lines.empty() && write_once(fd, lines) != ssize_t(lines.size())) *ok = false;
  return from;
}

}  // namespace

int poster_note(const char* id, const char* user, const char* address, const char* from) {
  if (id[0] != '<' || !value_ok(id) || !value_ok(user) || !value_ok(address) ||
      !value_ok(from) || from[0] != '<') {
    imsg("poster: not noting the poster of %.100s\n", lib_oneline(id));
    return 0;
  }
  char when[24];
  std::snprintf(when, sizeof when, "%ld", long(std::time(nullptr)));
  std::string line = std::string(id) + "\t" + when + "\t" + user + "\t" + address + "\t" + from + "\n";
  // One write with O_APPEND: lines of other processes never land inside it.
  // A compaction copies what reached the old file before it put the new one
  // in place; a line that finds its file without a name came later and goes
  // to the new file too (a line twice is harmless: the first counts).
  for (int tries = 0; tries < 5; tries++) {
    int fd = appender_fd();
    if (fd < 0) break;
    ssize_t n = write_once(fd, line);
    if (n != ssize_t(line.size())) {
      // The next line must not continue a cut one.
      if (n > 0) write_once(fd, "\n");
      break;
    }
    // Only the writer compacts, and it reopens its own file then.
    if (is_writer()) return 1;
    struct stat st {};
    if (fstat(fd, &st) == 0 && st.st_nlink > 0) return 1;
    appender_close();
  }
  filemsg("Couldn't append to %s\n", work_path(FILE_NAME));
  appender_close();
  return 0;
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
  int in = open(work_path(FILE_NAME), O_RDONLY | O_CLOEXEC);
  if (in < 0) return;
  std::string fresh = work_path(NEW_NAME);
  FILE* kept_file = std::fopen(fresh.c_str(), "wb");
  if (!kept_file) {
    close(in);
    filemsg("Couldn't write %s\n", fresh.c_str());
    return;
  }
  fchmod(fileno(kept_file), 0600);
  long kept = 0, all = 0;
  // Bytes of whole lines taken from the old file.
  off_t read_to = each_line(in, 0, [&](std::string_view line) {
    std::string id;
    poster_rec rec;
    if (!parse_line(line, &id, &rec, &line)) return;
    all++;
    if (!hist_exists(id.c_str())) return;
    kept++;
    std::fwrite(line.data(), 1, line.size(), kept_file);
    std::fputc('\n', kept_file);
  });
  bool ok = std::fflush(kept_file) == 0;
  // Appenders go on meanwhile: what they added while the file was read goes
  // over before the new file takes its place, and what they add until then
  // right after.
  read_to = copy_lines(in, read_to, fileno(kept_file), &ok);
  ok = ok && fsync(fileno(kept_file)) == 0;
  if (std::fclose(kept_file) != 0) ok = false;
  if (!ok || std::rename(fresh.c_str(), work_path(FILE_NAME)) != 0) {
    filemsg("Couldn't write %s\n", fresh.c_str());
    std::remove(fresh.c_str());
    close(in);
    return;
  }
  appender_close();
  int fd = appender_fd();
  if (fd >= 0) {
    bool copied = true;
    copy_lines(in, read_to, fd, &copied);
    if (!copied) filemsg("Couldn't append to %s\n", work_path(FILE_NAME));
  }
  close(in);
  imsg("poster: kept %ld of %ld posters, the others' articles are gone\n", kept, all);
  table = poster_table{};
}

void poster_reset() {
  table = poster_table{};
  appender_close();
  for (held_post& h : held) h = held_post{};
}
