/*
 * Wraps the system's file calls: counted opens, owner-only files, replacing and moving by rename,
 * path building, disk figures and flock locks. Two counters follow the handles and streams of the
 * counted wrappers, so what such a wrapper opens must be closed by its counted partner. Locks
 * taken by lib_lock_file are remembered by device and inode, and lib_lock_busy looks in the same
 * list before it tries the file. Several name builders return a static buffer that a later call
 * overwrites, so a caller copies what it wants to keep.
 */
#include "lib/lib_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lib/config.h"
#include "lib/hooks.h"
#include "lib/lib_text.h"
#include "lib/log.h"
#include "lib/sary.h"
#include "lib/wildmat.h"

namespace {

// Balances of opens less closes, not running totals. Files from lib_fopen or a bare open are left
// out.
int handles_open = 0;
int streams_open = 0;

// Copies at most n characters into a buffer of n + 1 bytes.
void copy_cut(char* out, const char* text, size_t n) {
  // With n = 3, "abcd" is cut to "abc" and the terminator lands in out[3], hence the n + 1 bytes.
  size_t len = strnlen(text, n);
  std::memcpy(out, text, len);
  out[len] = 0;
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

}  // namespace

// ---- Counted opens --------------------------------------------------------

int xopen(const char* name, int access, int mode) {
  int handle = open(name, access, mode);
  if (handle >= 0) handles_open++;
  debugmsg("lib: file: xopen %d {%s} access=%d Totals (%d:%d)\n", handle, name, access,
           handles_open, streams_open);
  return handle;
}

int file_open(const char* name, int access, int mode) { return xopen(name, access, mode); }

int xclose(int handle) {
  debugmsg("lib: file: xclose %d\n", handle);
  // Counted down whatever close answers: on Linux a close that fails with an I/O error has still
  // released the descriptor.
  handles_open--;
  int result = close(handle);
  if (result != 0) filemsg("XClose error \n");
  return result;
}

FILE* xfopen(const char* name, const char* mode) {
  FILE* stream = std::fopen(name, mode);
  if (stream) {
    streams_open++;
    debugmsg("lib: file: xfopen %d {%s} Totals (%d:%d)\n", fileno(stream), name, handles_open,
             streams_open);
  }
  return stream;
}

FILE* file_fopen(const char* name, const char* mode) { return xfopen(name, mode); }

int xfclose(FILE* stream) {
  if (!stream) {
    emsg("lib: xfclose of a null stream\n");
    return EOF;
  }
  debugmsg("lib: file: xfclose %d\n", fileno(stream));
  streams_open--;
  int result = std::fclose(stream);
  if (result != 0) filemsg("lib: xfclose failed\n");
  return result;
}

int xopen_count() { return handles_open; }
int xfopen_count() { return streams_open; }

FILE* lib_fopen(const char* name, const char* mode) { return std::fopen(name, mode); }

int lib_fclose(FILE** stream) {
  if (!*stream) {
    emsg("lib: lib_fclose of a null stream\n");
    return EOF;
  }
  // The stream is gone even when fclose fails, so the caller's pointer is cleared either way and a
  // second call ends in the branch above.
  int result = std::fclose(*stream);
  *stream = nullptr;
  return result;
}

FILE* lib_fopen_private(const char* name, const char* mode) {
  // Only the first letter of mode counts: 'a' appends, anything else truncates and writes.
  bool append = mode[0] == 'a';
  int fd = open(name, O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0600);
  if (fd < 0) return nullptr;
  fchmod(fd, 0600);  // a file made before under a wider mode
  FILE* stream = fdopen(fd, append ? "a" : "w");
  if (!stream) {
    // close may overwrite errno, and the caller should see why fdopen failed.
    int e = errno;
    close(fd);
    errno = e;
  }
  return stream;
}

int xopen_private(const char* name, int access) {
  int handle = xopen(name, access, 0600);
  // The mode given to open works only on a file it creates; one that existed is narrowed here.
  if (handle >= 0) fchmod(handle, 0600);
  return handle;
}

FILE* xfopen_private(const char* name, const char* mode) {
  FILE* stream = lib_fopen_private(name, mode);
  // lib_fopen_private does not count, so the stream is counted here and must go back through
  // xfclose.
  if (stream) streams_open++;
  return stream;
}

// ---- Secret files -------------------------------------------------------------

namespace {

// Execute bits are left out: mode 0640 is caught by its group read bit, while 0711 passes.
constexpr mode_t OTHERS_RW = S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH;

// The empty string means no fault found. Anything but a regular file is not judged.
std::string open_to_others(const struct stat& st, const char* path) {
  if (!S_ISREG(st.st_mode) || !(st.st_mode & OTHERS_RW)) return "";
  char text[1400];
  std::snprintf(text, sizeof text,
                "%s may be read or written by others than its owner (mode %04o), so it is not "
                "used; mend it with: chmod 600 %s",
                path, unsigned(st.st_mode & 07777), path);
  return text;
}

}  // namespace

// Judges the file actually opened, even if its name has come to mean another file since.
std::string secret_file_fault(int fd, const char* path) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return "";
  return open_to_others(st, path);
}

std::string secret_path_fault(const char* path) {
  struct stat st {};
  if (lstat(path, &st) != 0) return "";
  return open_to_others(st, path);
}

// Answers 1 when group and others end up without access. A directory of mode 0755 is changed to
// 0700, but only when this process's effective user owns it; otherwise the answer is 0 and nothing
// is touched.
int dir_keep_private(const char* path) {
  struct stat st {};
  if (stat(path, &st) != 0 || !S_ISDIR(st.st_mode)) return 0;
  if (!(st.st_mode & 077)) return 1;
  if (st.st_uid != geteuid()) return 0;
  return chmod(path, st.st_mode & 07700) == 0;
}

// ---- File facts -------------------------------------------------------------

int file_exists(const char* name) {
  // Existing means that it can be opened for reading: a file this process may not read counts as
  // missing, and a directory counts as present.
  int handle = xopen(name, O_RDONLY, 0);
  if (handle < 0) return 0;
  xclose(handle);
  return 1;
}

namespace {

// stat(2); a failure of a loud query gives the debug line.
bool file_stat(const char* name, struct stat* st, bool loud) {
  if (stat(name, st) == 0) return true;
  if (loud) debugmsg("lib: Can't open {%s} \n", name);
  return false;
}

}  // namespace

// 0 stands for an empty file and for a missing one; file_length_err tells them apart by answering
// -1 for the latter.
int64_t file_length(const char* name) {
  struct stat st;
  return file_stat(name, &st, false) ? st.st_size : 0;
}

int64_t file_length_err(const char* name) {
  struct stat st;
  return file_stat(name, &st, true) ? st.st_size : -1;
}

int64_t fd_length(int handle) {
  struct stat st;
  if (fstat(handle, &st) != 0) {
    filemsg("FATAL Could not get file length\n");
    return 0;
  }
  return st.st_size;
}

// Device and inode together identify a file, so this answers 0 once another file was renamed over
// the name while the handle still holds the old one.
int file_same(int handle, const char* name) {
  struct stat open_one, named;
  if (fstat(handle, &open_one) != 0 || stat(name, &named) != 0) return 0;
  return open_one.st_dev == named.st_dev && open_one.st_ino == named.st_ino;
}

time_t file_mtime(const char* name) {
  struct stat st;
  return file_stat(name, &st, false) ? st.st_mtime : 0;
}

time_t file_mtime_err(const char* name) {
  struct stat st;
  return file_stat(name, &st, true) ? st.st_mtime : -1;
}

int file_delete(const char* name) { return unlink(name) == 0; }

// Waits at most ms milliseconds until the file is there (present not 0) or gone (present 0), and
// answers whether that came about. The directory is watched, as a file that does not exist yet
// cannot be.
int file_wait(const char* name, int present, long ms) {
  auto settled = [&] { return (file_exists(name) != 0) == (present != 0); };
  if (settled()) return 1;
  std::string dir(name);
  size_t slash = dir.rfind('/');
  // "a" watches ".", "/a" watches "/", and "/x/y/a" watches "/x/y".
  dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
  int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  // Opening and closing for reading are not in the mask; otherwise each look by file_exists would
  // wake the watch itself.
  if (fd >= 0 && inotify_add_watch(fd, dir.c_str(),
                                   IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                       IN_CLOSE_WRITE) < 0) {
    close(fd);
    fd = -1;
  }
  using clock = std::chrono::steady_clock;
  const clock::time_point end = clock::now() + std::chrono::milliseconds(ms);
  // Checked again once the watch is set: the change may have come between.
  while (!settled()) {
    // Worked out anew each round from the fixed end, so events of other files in the directory
    // cannot lengthen the wait.
    long left = long(std::chrono::duration_cast<std::chrono::milliseconds>(end - clock::now()).count());
    if (left <= 0) break;
    // A look every second with the watch, as a safeguard; every 100 ms
    // without one (poll skips a negative descriptor and only waits).
    const long period = fd < 0 ? 100 : 1000;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, int(left < period ? left : period)) > 0) {
      char events[4096];
      // The events are only drained, since the loop looks at the file itself; left unread, they
      // would make the next poll return at once.
      while (read(fd, events, sizeof events) > 0) {
      }
    }
  }
  if (fd >= 0) close(fd);
  return settled() ? 1 : 0;
}

void file_touch(const char* name) {
  // An existing file keeps its contents and, as nothing is written, its modification time.
  int handle = open(name, O_WRONLY | O_CREAT | O_APPEND, 0666);
  if (handle >= 0) close(handle);
}

int file_replace(const char* name, const char* text) {
  // The new text is written beside the target and renamed over it, so a reader that opens the name
  // finds the old text or the new, never a part.
  std::string tmp = std::string(name) + ".tmp";
  FILE* out = xfopen(tmp.c_str(), "w");
  if (!out) return 0;
  int ok = std::fputs(text, out) >= 0;
  // Buffered text may reach the disk only at the close, so a full disk can show up here first; the
  // rename must wait for this result.
  if (xfclose(out) != 0) ok = 0;
  if (ok && std::rename(tmp.c_str(), name) == 0) return 1;
  unlink(tmp.c_str());
  return 0;
}

int file_move_new(const char* from, const char* to) {
  if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 1;
  // Only a file system or kernel that lacks the call goes on to the link; any other error, a taken
  // name among them, is final.
  if (errno != EINVAL && errno != ENOSYS) return 0;
  // A file system without the no-replace rename: a second name, then the
  // old one goes; a crash between leaves both, never neither.
  if (link(from, to) != 0) return 0;
  unlink(from);
  return 1;
}

// ---- Directories --------------------------------------------------------------

// Walks the separators from the second character on: a leading '/' names the
// root, which exists.
void createdir(const char* path) {
  debugmsg("lib: createdir (%s) \n", path);
  char copy[600];
  copy_cut(copy, path, sizeof copy - 1);
  if (std::strlen(copy) < 2) return;
  // Only parts followed by a separator are made: "a/b/c" makes "a" and "a/b", "a/b/c/" makes all
  // three.
  for (char* p = copy + 1; *p; p++) {
    if (!is_separator(*p)) continue;
    char keep = *p;
    *p = 0;
    // Parts that exist already fail here as a matter of course, so the walk goes on after a
    // failure.
    if (mkdir(copy, 0777) != 0)
      debugmsg("lib: Create failed (if file exists then its OK) %d %s\n", errno,
               std::strerror(errno));
    *p = keep;
  }
}

void read_dir_matching(string_array* names, const char* directory, const char* pattern) {
  // Cleared before the directory is opened, so an unreadable one leaves an empty list and not the
  // names of an earlier call.
  sary_clear(names);
  DIR* dir = opendir(directory);
  if (!dir) {
    debugmsg("lib: Could not read any files %s \n", directory);
    return;
  }
  while (struct dirent* entry = readdir(dir)) {
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    if (pattern_match(pattern, name)) sary_add(names, name);
  }
  closedir(dir);
}

long dir_listing_size() { return 0; }

// ---- Paths ------------------------------------------------------------------------

int path_split(const char* path, char* dir, char* name) {
  char copy[PATH_SPLIT_DIR];
  copy_cut(copy, path, sizeof copy - 1);
  name[0] = 0;
  char* cut = nullptr;
  for (char* p = copy; *p; p++)
    if (*p == '/' || *p == ':' || *p == '\\' || *p == ']') cut = p;
  if (!cut) {
    emsg("Split directory failed {%s} \n", path);
    return 0;
  }
  // The name must be copied out first: after a ']' the terminator below lands on its first
  // character.
  copy_cut(name, cut + 1, PATH_SPLIT_NAME - 1);
  // A ']' stays with the directory, other separators are dropped: "[a]b" gives "[a]" and "b",
  // "a/b" gives "a" and "b".
  if (*cut == ']') cut++;
  *cut = 0;
  copy_cut(dir, copy, PATH_SPLIT_DIR - 1);
  return 1;
}

// Puts name in place of what follows the last separator: "/a/b.txt" and "c" give "/a/c". A path
// without a separator is replaced whole.
const char* path_replace_file(const char* path, const char* name) {
  static char result[600];
  copy_cut(result, path, 200);
  char* last = nullptr;
  for (char* p = result; *p; p++)
    if (is_separator(*p)) last = p;
  char* tail = last ? last + 1 : result;
  // The room left depends on where the tail starts: at offset 3, 596 characters and the terminator
  // fill bytes 3 to 599.
  copy_cut(tail, name, sizeof result - 1 - size_t(tail - result));
  return result;
}

int lib_plain_name(const char* name) {
  // Two dots are refused wherever they stand, so "a..b" is no plain name either.
  return !std::strpbrk(name, "/\\") && !std::strstr(name, "..");
}

int copy_file(const char* source, const char* destination) {
  FILE* in = xfopen(source, "rb");
  if (!in) return 0;
  // Appends: what the destination already holds stays in front of the copy.
  FILE* out = xfopen(destination, "ab");
  if (!out) {
    filemsg("Can't open output file (%s)\n", destination);
    xfclose(in);
    return 0;
  }
  std::vector<char> buffer(65536);
  int ok = 1;
  size_t n;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), in)) > 0)
    if (std::fwrite(buffer.data(), 1, n, out) != n) {
      ok = 0;
      break;
    }
  // fread answers 0 at the end of the file and on an error alike; only ferror tells which it was.
  if (std::ferror(in)) ok = 0;
  xfclose(in);
  if (xfclose(out) != 0) ok = 0;
  if (!ok) filemsg("Error writing %s \n", destination);
  return ok;
}

const char* site_file_name(const char* site, const char* suffix) {
  static char result[1300];
  char name[201];
  copy_cut(name, site, 200);
  // Only the site's part is changed, the suffix keeps its dots: "a.b:119" with ".log" ends in
  // "a_b_119.log".
  for (char* p = name; *p; p++)
    if (*p == '.' || *p == ':') *p = '_';
  char tail[21];
  copy_cut(tail, suffix, 20);
  std::snprintf(result, sizeof result, "%s%s%s", work_path(""), name, tail);
  return result;
}

// Finds how many streams the process can hold open at once, up to 1000. They must all stay open
// until the count is done, and only then are closed and deleted.
int lib_test_files() {
  std::vector<FILE*> files;
  int count = 0;
  for (; count < 1000; count++) {
    char name[32];
    std::snprintf(name, sizeof name, "test%d.tmp", count);
    FILE* f = xfopen(work_path(name), "w");
    if (!f) {
      emsg("lib_test_files %d \n", count);
      break;
    }
    files.push_back(f);
  }
  for (size_t i = 0; i < files.size(); i++) {
    char name[32];
    std::snprintf(name, sizeof name, "test%zu.tmp", i);
    xfclose(files[i]);
    file_delete(work_path(name));
  }
  return count;
}

// ---- Names of the older per-group spool layout ---------------------------------

void bucket_split(long number, long* bucket, long* slot) {
  *bucket = number / 100;
  *slot = number % 100;
}

// Number 1234 gives base 1200 and slot 34, where bucket_split gives bucket 12 and slot 34.
void bucket_split_base(long number, long* base, long* slot) {
  *base = number / 100 * 100;
  *slot = number % 100;
}

namespace {

char* group_path_lc(int group) {
  static char path[600];
  copy_cut(path, group_name_lc(group, __FILE_NAME__, __LINE__), sizeof path - 1);
  return group_to_path(path);
}

// The suffix brings the two zeros that the division took off: article 1234 gives 12 and "00.itm",
// so "1200.itm" serves articles 1200 to 1299. Under DIRFAST the file lies directly in the spool
// with the gid in front, as "7_1200.itm" for gid 7.
void bucket_name(char* out, size_t size, int group, long number, const char* suffix) {
  if (config_bool(cfg::DIRFAST)) {
    std::snprintf(out, size, "%s/%d_%ld%s", config_str(cfg::SPOOL), group_gid(group),
                  number / 100, suffix);
    imsg("fast unix {%s} \n", out);
  } else {
    std::snprintf(out, size, "%s/%s/%ld%s", config_str(cfg::SPOOL), group_path_lc(group),
                  number / 100, suffix);
  }
}

}  // namespace

const char* group_dir_path(int group) {
  static char result[1300];
  std::snprintf(result, sizeof result, "%s/%s", config_str(cfg::SPOOL), group_path_lc(group));
  return result;
}

// The conversion asks for the same file once per article of a hundred.
const char* bucket_itm_name(int group, long number) {
  static char result[1300];
  static int last_group = -1;
  static long last_number = -1;
  if (group == last_group && number == last_number) return result;
  bucket_name(result, sizeof result, group, number, "00.itm");
  last_group = group;
  last_number = number;
  return result;
}

const char* bucket_idx_name(int group, long number) {
  static char result[1300];
  bucket_name(result, sizeof result, group, number, "00.idx");
  return result;
}

// ---- Disk ---------------------------------------------------------------------------

int disk_use_percent() {
  long total = db_total_mb();
  if (total == 0) total = DISK_UNSET_MB;
  // Use is in thousands of bytes and the total in MB, so the factor 100 for percent leaves a
  // divisor of total * 10: 2500000 of 5000 MB gives 2500000 / 50000 = 50. It may pass 100.
  return int(diskuse_get() / (total * 10));
}

int64_t disk_free(const char* directory) {
  struct statvfs fs;
  const char* where = directory && *directory ? directory : ".";
  if (statvfs(where, &fs) != 0) {
    debugmsg("lib: Could not get free space of %s %s\n", where, std::strerror(errno));
    return 0;
  }
  // In thousands of bytes, counting only blocks open to ordinary users: 1000000 blocks of 4096
  // bytes give 4096000.
  return int64_t(fs.f_bavail) * int64_t(fs.f_frsize) / 1000;
}

int64_t disk_footprint(const char* directory, std::initializer_list<int64_t> sizes) {
  struct statvfs fs;
  const char* where = directory && *directory ? directory : ".";
  int64_t block = statvfs(where, &fs) == 0 && fs.f_frsize > 0 ? int64_t(fs.f_frsize) : 4096;
  int64_t total = 0;
  // Each file takes whole blocks: with 4096-byte blocks, sizes 1 and 5000 count 4096 + 8192 =
  // 12288, and size 0 counts nothing.
  for (int64_t size : sizes) total += (size + block - 1) / block * block;
  return total;
}

// ---- Process limits and writer locks --------------------------------------------------

int file_limit_raise(int wanted) {
  rlimit lim;
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  rlim_t want = rlim_t(wanted);
  // Only the soft limit is raised, at most to the hard one: 8192 wanted under a hard limit of 4096
  // gives 4096. A higher soft limit is left alone.
  if (lim.rlim_max != RLIM_INFINITY && want > lim.rlim_max) want = lim.rlim_max;
  if (lim.rlim_cur < want) {
    lim.rlim_cur = want;
    // After a refusal lim still holds the wished value, so the limit in force is read back for the
    // answer.
    if (setrlimit(RLIMIT_NOFILE, &lim) != 0) getrlimit(RLIMIT_NOFILE, &lim);
  }
  return lim.rlim_cur > rlim_t(INT32_MAX) ? INT32_MAX : int(lim.rlim_cur);
}

namespace {

// The descriptor has to stay open, because closing it would let go of the flock.
struct held_lock {
  dev_t device;
  ino_t inode;
  int fd;
};
std::vector<held_lock> held_locks;

}  // namespace

int lib_lock_file(const char* name) {
  // Checked by name before any open: a second descriptor on a locked file
  // would only conflict with our own lock.
  struct stat st;
  if (stat(name, &st) == 0)
    for (const held_lock& h : held_locks)
      if (h.device == st.st_dev && h.inode == st.st_ino) return 1;
  int fd = open(name, O_RDWR | O_CREAT | O_CLOEXEC, 0660);
  if (fd < 0) return -1;
  // Does not wait: 0 tells that the lock is held elsewhere, -1 that the file could not be opened
  // or locked.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    close(fd);
    errno = err;
    return err == EWOULDBLOCK ? 0 : -1;
  }
  if (fstat(fd, &st) == 0) held_locks.push_back(held_lock{st.st_dev, st.st_ino, fd});
  return 1;
}

int lib_lock_busy(const char* name) {
  struct stat st;
  // A lock of this process does not count as busy. Without this look, the flock below would
  // conflict with it through the second descriptor.
  if (stat(name, &st) == 0)
    for (const held_lock& h : held_locks)
      if (h.device == st.st_dev && h.inode == st.st_ino) return 0;
  int fd = open(name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? 0 : -1;
  int busy = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  // Closing lets go of a lock taken here.
  close(fd);
  return busy ? 1 : 0;
}

int lib_lock_dir(const char* directory) {
  int fd = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  while (flock(fd, LOCK_EX) != 0) {
    // A signal may interrupt the wait; it is then taken up again.
    if (errno != EINTR) break;
  }
  return fd;
}

void lib_unlock_dir(int handle) {
  if (handle < 0) return;
  // An explicit unlock frees the lock even while a forked child still has the descriptor open;
  // close alone would not.
  flock(handle, LOCK_UN);
  close(handle);
}

int file_open_locked(const char* path, int flags) {
  for (;;) {
    int fd = open(path, flags | O_CLOEXEC, 0660);
    if (fd < 0) return -1;
    while (flock(fd, LOCK_EX) != 0) {
      if (errno != EINTR) {
        int err = errno;
        close(fd);
        errno = err;
        return -1;
      }
    }
    struct stat held, named;
    // While this process waited for the lock, the file may have been deleted or another renamed
    // over it. The lock would then guard a file nobody finds by name, so the open starts again.
    if (fstat(fd, &held) == 0 && stat(path, &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino)
      return fd;
    int err = errno;
    close(fd);
    // Gone without a successor: only a creating open can go on.
    if (!(flags & O_CREAT) && access(path, F_OK) != 0) {
      errno = err ? err : ENOENT;
      return -1;
    }
  }
}

void file_unlock_close(int fd) {
  if (fd < 0) return;
  flock(fd, LOCK_UN);
  close(fd);
}

int file_rename_new(const char* from, const char* to) {
  // A hard link is made only when the name is free; the old name then goes.
  if (link(from, to) == 0) {
    unlink(from);
    return 1;
  }
  // 0 means the name is taken, -1 any other failure; the old name is kept in both cases.
  if (errno == EEXIST) return 0;
  if (errno != EPERM && errno != EXDEV && errno != ENOTSUP) return -1;
  // A file system without hard links: the name is checked first.
  struct stat st;
  if (stat(to, &st) == 0) return 0;
  return std::rename(from, to) == 0 ? 1 : -1;
}

path_kind path_kind_of(const char* name) {
  struct stat st;
  // lstat does not follow links, so a symbolic link is other, even one that leads to a regular
  // file.
  if (lstat(name, &st) != 0) return path_kind::none;
  if (S_ISREG(st.st_mode)) return path_kind::file;
  if (S_ISDIR(st.st_mode)) return path_kind::directory;
  return path_kind::other;
}

// rmdir removes only an empty directory; one with entries stays and gives 0.
int dir_delete(const char* name) { return rmdir(name) == 0; }

// Moves the whole process, so relative names used afterwards start from the new directory.
int dir_change(const char* name) { return chdir(name) == 0; }
