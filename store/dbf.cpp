#include "store/dbf.h"

#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/hooks.h"
#include "lib/log.h"
#include "lib/mem.h"

namespace {

constexpr int NAME_BYTES = 600;  // whole paths, so that dbf_changed can stat them

struct dbf_slot {
  FILE* stream;    // null: slot free
  char* name;      // allocated at the slot's first use, kept
  int line;        // caller's line at open
  int64_t length;  // file length at open
  int64_t position;
  bool at_end;     // last seek went to the end with offset 0
  bool writes;     // opened for writing: output may wait in the buffer
  char* buffer;    // stream buffer, freed at close
  char* place;     // dbf_write_in_place's mapping, unmapped at close
  int64_t place_length;
  bool place_refused;  // the file cannot be mapped for writing: not tried again
};

dbf_slot slots[DBF_SLOTS];
int64_t changed_length;  // dbf_changed's remembered length

bool valid(int h) { return h >= 0 && h < DBF_SLOTS; }

bool mode_writes(const char* mode) { return std::strchr(mode, 'a') || std::strchr(mode, 'w'); }

// The stream modes of the callers with "b" added (no effect on Linux, but
// it keeps the meaning explicit).
void binary_mode(char* out, size_t size, const char* mode) {
  std::snprintf(out, size, "%s", mode);
  if (!std::strchr(out, 'b')) {
    size_t n = std::strlen(out);
    if (n + 1 < size) {
      out[n] = 'b';
      out[n + 1] = 0;
    }
  }
}

}  // namespace

int dbf_open(const char* path, const char* mode, int, int, int line) {
  int h = 0;
  while (h < DBF_SLOTS && slots[h].stream) h++;
  if (h == DBF_SLOTS) {
    emsg("No free handles for my file routines \n");
    emsg_flush();
    std::exit(1);
  }
  if (is_reader() && mode_writes(mode)) {
    emsg("slave: Attempt to open %s, %s\n", path, mode);
    errno = EACCES;
    return -1;
  }
  dbf_slot& s = slots[h];
  if (!s.name) s.name = static_cast<char*>(MEM_ALLOC(NAME_BYTES, MK_DBF));
  s.line = line;
  s.length = 0;
  s.position = 0;
  s.at_end = false;
  s.writes = std::strpbrk(mode, "aw+") != nullptr;
  char m[16];
  binary_mode(m, sizeof m, mode);
  FILE* f = std::fopen(path, m);
  int err = errno;
  std::snprintf(s.name, NAME_BYTES, "%s", path);
  debugmsg("dbf: db.c:%d dbf_open[%d]{%s} (%s) %p\n", line, h, path, mode, static_cast<void*>(f));
  if (!f) {
    errno = err;
    return -1;
  }
  s.stream = f;
  s.length = dbf_len(h);
  if (std::strchr(mode, 'a')) s.position = s.length;
  char* old = s.buffer;
  s.buffer = static_cast<char*>(MEM_ALLOC(DBF_STREAM_BUFFER, MK_DBF));
  std::setvbuf(f, s.buffer, _IOFBF, DBF_STREAM_BUFFER);
  if (old) MEM_FREE(old, MK_DBF);
  return h;
}

int dbf_close(int h, int line) {
  if (!valid(h) || !slots[h].stream) {
    emsg("myclose handle null %d line=%d\n", h, line);
    return 0;
  }
  dbf_slot& s = slots[h];
  debugmsg("dbf: dbf_close[%d] (%s) db.c:%d\n", h, s.name, line);
  if (s.place) munmap(s.place, size_t(s.place_length));
  s.place = nullptr;
  s.place_refused = false;
  int rc = std::fclose(s.stream);
  s.stream = nullptr;
  if (s.buffer) MEM_FREE(s.buffer, MK_DBF);
  s.buffer = nullptr;
  s.at_end = false;
  return rc == 0 ? 1 : 0;
}

int dbf_unbuffered(int h) {
  if (!valid(h) || !slots[h].stream) return 0;
  std::setvbuf(slots[h].stream, nullptr, _IONBF, 0);
  if (slots[h].buffer) MEM_FREE(slots[h].buffer, MK_DBF);
  slots[h].buffer = nullptr;
  return 1;
}

long myread(int h, void* buffer, long n) {
  if (!valid(h) || !slots[h].stream) {
    emsg("myread handle null %d\n", h);
    return 0;
  }
  errno = 0;
  return static_cast<long>(std::fread(buffer, 1, n, slots[h].stream));
}

long dbf_pread(int h, void* buffer, long n, int64_t offset) {
  if (!valid(h) || !slots[h].stream) {
    emsg("dbf_pread handle null %d\n", h);
    return 0;
  }
  dbf_slot& s = slots[h];
  if (s.writes) std::fflush(s.stream);
  return dbf_fd_pread(fileno(s.stream), buffer, n, offset);
}

long mywrite(int h, const void* buffer, long n, const char* file, int line) {
  if (!valid(h) || !slots[h].stream) {
    emsg("mywrite handle null %d %s:%d\n", h, file, line);
    return 0;
  }
  return static_cast<long>(std::fwrite(buffer, 1, n, slots[h].stream));
}

long dbf_pwrite(int h, const void* buffer, long n, int64_t offset) {
  if (!valid(h) || !slots[h].stream) {
    emsg("dbf_pwrite handle null %d\n", h);
    return 0;
  }
  dbf_slot& s = slots[h];
  if (s.writes && std::fflush(s.stream) != 0) return 0;
  int fd = fileno(s.stream);
  const char* from = static_cast<const char*>(buffer);
  long done = 0;
  while (done < n) {
    ssize_t w = ::pwrite(fd, from + done, size_t(n - done), static_cast<off_t>(offset + done));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    done += w;
  }
  return done;
}

long dbf_append_gather(int h, const struct iovec* pieces, int count) {
  constexpr int MAX_PIECES = 8;
  if (!valid(h) || !slots[h].stream || count > MAX_PIECES) {
    emsg("dbf_append_gather handle null %d\n", h);
    return 0;
  }
  dbf_slot& s = slots[h];
  if (s.writes && std::fflush(s.stream) != 0) return 0;
  int fd = fileno(s.stream);
  // A short write goes on from where it stopped.
  iovec left[MAX_PIECES];
  std::memcpy(left, pieces, sizeof(iovec) * size_t(count));
  iovec* at = left;
  int n = count;
  long done = 0;
  while (n > 0) {
    ssize_t w = ::writev(fd, at, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    done += w;
    while (n > 0 && size_t(w) >= at->iov_len) {
      w -= ssize_t(at->iov_len);
      at++;
      n--;
    }
    if (n > 0) {
      at->iov_base = static_cast<char*>(at->iov_base) + w;
      at->iov_len -= size_t(w);
    }
  }
  return done;
}

int dbf_seek(int h, int64_t offset, int origin, const char* file, int line) {
  if (!valid(h) || !slots[h].stream) {
    emsg("Seek to closed file %s:%d [%d] %lld\n", file, line, h, static_cast<long long>(offset));
    return 0;
  }
  dbf_slot& s = slots[h];
  debugmsg("dbf: dbf_seek[%d] %p off=%lld origin=%d end=%d %s:%d\n", h, static_cast<void*>(s.stream),
           static_cast<long long>(offset), origin, s.at_end ? 1 : 0, file, line);
  int whence = SEEK_SET;
  if (origin == 0) {
    s.position = offset;
    s.at_end = false;
  } else if (origin == 2) {
    s.position = s.length + offset;
    if (offset == 0 && s.at_end) return 1;
    s.at_end = (offset == 0);
    whence = SEEK_END;
  } else {
    s.position += offset;
    s.at_end = false;
    whence = SEEK_CUR;
  }
  return fseeko(s.stream, static_cast<off_t>(offset), whence) == 0 ? 1 : 0;
}

int64_t dbf_len(int h) {
  if (!valid(h) || !slots[h].stream) {
    emsg("dbf_len called with handle -1\n");
    return 0;
  }
  // Bytes still in the stream buffer belong to the file too.
  std::fflush(slots[h].stream);
  struct stat st;
  if (fstat(fileno(slots[h].stream), &st) != 0) {
    filemsg("Cannot tell the length of %s\n", slots[h].name);
    return 0;
  }
  return static_cast<int64_t>(st.st_size);
}

int64_t dbf_tell(int h) {
  if (!valid(h) || !slots[h].stream) return 0;
  return static_cast<int64_t>(ftello(slots[h].stream));
}

int dbf_eof(int h) {
  if (!valid(h) || !slots[h].stream) return 1;
  return std::feof(slots[h].stream) ? 1 : 0;
}

int dbf_flush(int h) {
  if (!valid(h) || !slots[h].stream) return 1;
  return std::fflush(slots[h].stream) == 0 ? 1 : 0;
}

int dbf_sync(int h) {
  if (!valid(h) || !slots[h].stream) return 1;
  if (std::fflush(slots[h].stream) != 0) return 0;
  return fdatasync(fileno(slots[h].stream)) == 0 ? 1 : 0;
}

int dbf_truncate(int h, int64_t length) {
  if (!valid(h) || !slots[h].stream) return 0;
  dbf_slot& s = slots[h];
  if (std::fflush(s.stream) != 0) std::clearerr(s.stream);
  if (ftruncate(fileno(s.stream), static_cast<off_t>(length)) != 0) return 0;
  s.length = length;
  s.at_end = false;
  return dbf_seek(h, 0, 2, __FILE_NAME__, __LINE__);
}

int dbf_changed(int h) {
  int64_t n = dbf_len(h);
  int changed = n < changed_length ? 1 : 0;
  changed_length = n;
  if (valid(h) && slots[h].stream) {
    // Renamed over or removed while open: the path names another file.
    dbf_file_id open_id = dbf_identity_of(slots[h].stream);
    dbf_file_id path_id = dbf_identity(slots[h].name);
    if (open_id.length >= 0 &&
        (path_id.length < 0 || path_id.device != open_id.device || path_id.inode != open_id.inode))
      changed = 1;
  }
  return changed;
}

void dbf_changed_reset() { changed_length = 0; }

int test_files() {
  int free_slots = 0;
  for (int h = 0; h < DBF_SLOTS; h++) {
    if (!slots[h].stream) {
      free_slots++;
    } else if (slots[h].name) {
      debugmsg("dbf: handle [%d] = %s \n", h, slots[h].name);
    }
  }
  return free_slots;
}

const char* dbf_stats_text() {
  static char text[100];
  std::snprintf(text, sizeof text, "DBI Misses %d/%d, blocks %d=%dk", 0, 0, 0, 0);
  return text;
}

const char* dbf_name(int h) {
  if (!valid(h) || !slots[h].stream || !slots[h].name) return "";
  return slots[h].name;
}

int dbf_fd_open(const char* path) { return ::open(path, O_RDONLY | O_CLOEXEC); }

int dbf_fd_dup(int fd) { return fd < 0 ? -1 : fcntl(fd, F_DUPFD_CLOEXEC, 0); }

int dbf_fd_dup_of(int h) {
  if (!valid(h) || !slots[h].stream) return -1;
  if (slots[h].writes) std::fflush(slots[h].stream);
  return dbf_fd_dup(fileno(slots[h].stream));
}

long dbf_fd_pread(int fd, void* buffer, long n, int64_t offset) {
  long got = 0;
  while (got < n) {
    ssize_t r = pread(fd, static_cast<char*>(buffer) + got, size_t(n - got), off_t(offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += long(r);
  }
  return got;
}

int64_t dbf_fd_length(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return 0;
  return static_cast<int64_t>(st.st_size);
}

void dbf_fd_close(int fd) {
  if (fd >= 0) ::close(fd);
}

// ---- Guarded copies from mappings ---------------------------------------------
//
// A copy from a mapping whose file was cut shorter faults with SIGBUS. The
// handler jumps back to the copy, which then reports failure; the jump point
// is taken with sigsetjmp(.., 0), which costs no system call, and the
// handler runs with SA_NODEFER so that SIGBUS is not left blocked after the
// jump. A SIGBUS outside a guarded copy, or at an address outside it, goes
// to the action that was in place before ours (the crash report, or the
// default end of the process).

namespace {

struct map_guard {
  sigjmp_buf jump;
  const char* mapped;  // the mapped range being read or written
  long n;
};
map_guard* volatile active_guard = nullptr;
struct sigaction bus_before;  // the action ours replaced
uintptr_t page_mask = ~uintptr_t(4095);  // set when the handler is installed

void bus_caught(int signal_number, siginfo_t* info, void*) {
  map_guard* g = active_guard;
  // The fault's address is taken to its page: a copy may load a little
  // around its bytes inside the pages that hold them.
  uintptr_t at = reinterpret_cast<uintptr_t>(info->si_addr) & page_mask;
  uintptr_t from = reinterpret_cast<uintptr_t>(g ? g->mapped : nullptr);
  if (g && at >= (from & page_mask) && at < from + uintptr_t(g->n)) {
    active_guard = nullptr;
    siglongjmp(g->jump, 1);
  }
  // Not ours: a fault re-runs its instruction under the earlier action, a
  // sent signal is sent again.
  sigaction(SIGBUS, &bus_before, nullptr);
  if (info->si_code <= 0) raise(signal_number);
}

// Puts our handler in place unless it is there already.
void bus_handler_check() {
  struct sigaction now;
  if (sigaction(SIGBUS, nullptr, &now) != 0) return;
  if ((now.sa_flags & SA_SIGINFO) && now.sa_sigaction == bus_caught) return;
  struct sigaction ours {};
  ours.sa_sigaction = bus_caught;
  ours.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&ours.sa_mask);
  long page = sysconf(_SC_PAGESIZE);
  if (page > 0) page_mask = ~uintptr_t(page - 1);
  if (sigaction(SIGBUS, &ours, nullptr) == 0) bus_before = now;
}

// Copies g->n bytes from `from` to `to`, one of which is g->mapped. No
// destructor may be skipped by the jump: only plain data here.
[[gnu::noinline]] int guarded_copy(map_guard* g, void* to, const void* from) {
  if (sigsetjmp(g->jump, 0) != 0) return 0;
  active_guard = g;
  std::memcpy(to, from, size_t(g->n));
  active_guard = nullptr;
  return 1;
}

}  // namespace

const char* dbf_map(int fd, int64_t length) {
  if (fd < 0 || length <= 0) return nullptr;
  bus_handler_check();
  void* p = mmap(nullptr, size_t(length), PROT_READ, MAP_SHARED, fd, 0);
  return p == MAP_FAILED ? nullptr : static_cast<const char*>(p);
}

void dbf_unmap(const char* map, int64_t length) {
  if (map) munmap(const_cast<char*>(map), size_t(length));
}

int dbf_map_copy(void* buffer, const char* from, long n) {
  if (n <= 0) return 1;
  map_guard g;
  g.mapped = from;
  g.n = n;
  return guarded_copy(&g, buffer, from);
}

namespace {

// The slot's shared writable mapping, made or grown to hold bytes up to
// `end`, with the stream's output in the file first: the mapping, or null
// when the file cannot be mapped (not tried again) or the output failed.
char* place_covering(dbf_slot& s, int64_t end) {
  if (s.place_refused) return nullptr;
  if (s.writes && std::fflush(s.stream) != 0) return nullptr;
  if (!s.place || end > s.place_length) {
    // Room for the file to grow: pages past its end are never touched, and
    // those the file grows into become writable as it does.
    constexpr int64_t ROOM = int64_t(64) << 20;
    int64_t length = std::max(ROOM, end * 2);
    length = (length + ROOM - 1) / ROOM * ROOM;
    if (s.place) munmap(s.place, size_t(s.place_length));
    s.place = nullptr;
    bus_handler_check();
    void* p = mmap(nullptr, size_t(length), PROT_READ | PROT_WRITE, MAP_SHARED, fileno(s.stream), 0);
    if (p == MAP_FAILED) {
      s.place_refused = true;
      return nullptr;
    }
    s.place = static_cast<char*>(p);
    s.place_length = length;
  }
  return s.place;
}

}  // namespace

int dbf_write_in_place(int h, const void* buffer, long n, int64_t offset) {
  if (!valid(h) || !slots[h].stream || n <= 0 || offset < 0) return 0;
  char* place = place_covering(slots[h], offset + n);
  if (!place) return 0;
  map_guard g;
  g.mapped = place + offset;
  g.n = n;
  return guarded_copy(&g, place + offset, buffer);
}

int dbf_read_in_place(int h, void* buffer, long n, int64_t offset) {
  if (!valid(h) || !slots[h].stream || n <= 0 || offset < 0) return -1;
  char* place = place_covering(slots[h], offset + n);
  if (!place) return -1;
  map_guard g;
  g.mapped = place + offset;
  g.n = n;
  return guarded_copy(&g, buffer, place + offset);
}

dbf_file_id dbf_identity(const char* path) {
  dbf_file_id id;
  struct stat st;
  if (stat(path, &st) != 0) return id;
  id.device = static_cast<uint64_t>(st.st_dev);
  id.inode = static_cast<uint64_t>(st.st_ino);
  id.length = static_cast<int64_t>(st.st_size);
  return id;
}

dbf_file_id dbf_identity_of(FILE* f) {
  dbf_file_id id;
  struct stat st;
  if (!f || fstat(fileno(f), &st) != 0) return id;
  id.device = static_cast<uint64_t>(st.st_dev);
  id.inode = static_cast<uint64_t>(st.st_ino);
  id.length = static_cast<int64_t>(st.st_size);
  return id;
}

int dbf_sync_path(const char* path, int directory) {
  int fd = ::open(path, directory ? O_RDONLY | O_DIRECTORY : O_RDONLY);
  if (fd < 0) return 0;
  int ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

int dbf_write_whole(const char* path, const void* data, size_t n, int durable) {
  char tmp[NAME_BYTES + 8];
  std::snprintf(tmp, sizeof tmp, "%s.tmp", path);
  FILE* f = std::fopen(tmp, "wb");
  if (!f) return -1;
  bool ok = std::fwrite(data, 1, n, f) == n && std::fflush(f) == 0;
  if (ok && durable) ok = fsync(fileno(f)) == 0;
  ok = (std::fclose(f) == 0) && ok;
  if (ok) ok = std::rename(tmp, path) == 0;
  if (!ok) {
    int err = errno;
    std::remove(tmp);
    errno = err;
    return -2;
  }
  return 1;
}
