// Read-only servers and the work-area signal files (see readers.h).
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "lib/config.h"
#include "lib/hooks.h"
#include "lib/lib_file.h"
#include "lib/log.h"
#include "lib/str.h"
#include "newsdb/head_cache.h"
#include "newsdb/hist.h"
#include "newsdb/xover_file.h"
#include "server/readers.h"
#include "server/slave.h"
#include "store/db_start.h"
#include "store/group_access.h"
#include "store/group_dir.h"

namespace {

// Passes of one second each: a reader goes on after about 1000 seconds even if its pause file is
// still there.
constexpr int PAUSE_WAIT_MAX = 1000;
constexpr int FLUSH_WAIT_MAX = 1199;
// From this pass on a waiting slave removes flush.now itself, so the wait normally ends after
// about 601 seconds, well before FLUSH_WAIT_MAX.
constexpr int FLUSH_REMOVE_AFTER = 600;
constexpr int LINE_MAX = 590;

// The READONLY_N that readers_pause last saw; it stays set after the readers are let go, and
// `paused` alone tells whether pause files are out.
int paused_n = 0;
bool paused = false;
// Goes up with each name tried in reader_post, taken or not, so a retry moves on to a new name.
int post_count = 0;

// The name is in one static buffer that the next call overwrites, so callers hand it straight to
// work_path.
const char* pause_name(int n) {
  static char name[40];
  std::snprintf(name, sizeof name, "pause%d.dat", n);
  return name;
}

// Opens the file for appending under an exclusive lock; -1 on failure. A
// file the master took (removed) while we waited for the lock is opened
// again, so the line lands in the file the master reads next.
int open_locked(const char* path) {
  for (int tries = 0; tries < 100; tries++) {
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    struct stat st {};
    // A link count of 0 means the master removed the file before the lock came: a line written
    // here would be lost with it. The lock is held until the caller closes fd.
    if (flock(fd, LOCK_EX) == 0 && fstat(fd, &st) == 0 && st.st_nlink > 0) return fd;
    close(fd);
  }
  return -1;
}

// Reads the file whole under its lock and removes it; the lines go to fn.
template <class Fn>
void take_file(const char* name, Fn fn) {
  // Without read-only servers nobody appends, so the file is not even looked for.
  if (config_num(cfg::READONLY_N) == 0) return;
  const char* path = work_path(name);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  std::string text;
  if (flock(fd, LOCK_EX) == 0) {
    char buffer[8192];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, size_t(n));
    // Removed while the lock is still held: an appender waiting for it then sees a link count of 0
    // and makes a new file.
    unlink(path);
  }
  // Closing gives up the lock before the groups are handled, so appenders do not wait for fn.
  close(fd);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // A last line without its newline is taken too.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, std::min(end - start, size_t(LINE_MAX)));
    start = end + 1;
    // Only the first word counts: "misc.test\r" becomes "misc.test", and a line that starts with a
    // space becomes empty and is skipped.
    size_t cut = line.find_first_of(" \r\n");
    if (cut != std::string::npos) line.resize(cut);
    if (!line.empty()) fn(group_find(line.c_str()));
  }
}

// Goes on after short writes and interrupts; on failure *written still tells how many bytes went
// out, which reader_post logs.
bool write_all(int fd, const char* bytes, size_t length, size_t* written) {
  *written = 0;
  while (*written < length) {
    ssize_t n = write(fd, bytes + *written, length - *written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    *written += size_t(n);
  }
  return true;
}

}  // namespace

void readers_reset() {
  paused_n = 0;
  paused = false;
  post_count = 0;
}

int readers_append(const char* file, const char* text) {
  int fd = open_locked(work_path(file));
  if (fd < 0) {
    filemsg("Could not create %s\n", work_path(file));
    return 0;
  }
  // Text and newline go out in one buffer under the lock, so lines of several processes do not
  // mix.
  std::string line = std::string(text) + "\n";
  size_t written = 0;
  bool ok = write_all(fd, line.data(), line.size(), &written);
  close(fd);
  return ok ? 1 : 0;
}

void readers_pause() {
  long n = config_num(cfg::READONLY_N);
  paused_n = int(n);
  if (n <= 0) return;
  paused = true;
  for (int i = 0; i <= n; i++) {
    FILE* f = std::fopen(work_path(pause_name(i)), "w");
    if (!f) {
      filemsg("Could not create pause file\n");
      break;
    }
    std::fprintf(f, "%d", int(std::time(nullptr)));
    std::fclose(f);
  }
  imsg("Waiting 5 seconds for readonly servers to pause\n");
  sleep(5);
}

void readers_unpause() {
  // Called every minute too: once the files of a pause are removed there is nothing to do. With
  // paused_n 0 it goes on and removes a leftover pause0.dat.
  if (paused_n > 0 && !paused) return;
  if (paused_n > 0) imsg("lib: Unpausing readonly servers\n");
  paused = false;
  for (int i = 0; i <= paused_n; i++) {
    const char* path = work_path(pause_name(i));
    for (int tries = 0; tries < 100 && file_exists(path); tries++) file_delete(path);
  }
}

// Weak, so a test of the background pass can record the step instead.
__attribute__((weak)) void reader_pause_wait() {
  const char* path = work_path(pause_name(int(config_num(cfg::READONLY_ID))));
  if (!file_exists(path)) return;
  emsg("Master TORVA asked readers to pause for index switching\n");
  // Everything open on the old index and history is let go before the wait, and this server's own
  // slaves are then told to do the same through flush.now.
  db_close_all();
  db_caches_clear();
  hist_close();
  slaves_pause(1);
  emsg_flush();
  for (int i = 0; i < PAUSE_WAIT_MAX && file_exists(path); i++) {
    sleep(1);
    imsg_flush("Still waiting for master to let us go\n");
  }
  emsg("Master TORVA said we can start again, yipee\n");
  slaves_pause(0);
  emsg("Reading new history file, may take 2 minutes\n");
  // The history is read anew only after the wait, when the master has switched it.
  hist_reload();
  emsg("Reading new history file completed\n");
}

void readers_setcached(int group) {
  // Only the read-only server itself writes the list; its slaves and the master return here.
  if (group < 0 || !is_readonly() || is_slave()) return;
  readers_append("setcached.dat", group_name(group));
}

void master_xhit_read() {
  take_file("xhit.dat", [](int g) { hitxover(g); });
}

void master_setcached_read() {
  take_file("setcached.dat", [](int g) { setcached_from_slave(g); });
}

int reader_post(int ch, string_object* article) {
  char name[100];
  char temp[1300];
  char final_path[1300];
  const char* error = nullptr;
  for (;;) {
    // Slave 2 of read-only server 1 starts with post2_1_0, then post2_1_1.
    std::snprintf(name, sizeof name, "post%d_%d_%d", slave_id(), int(config_num(cfg::READONLY_ID)),
                  post_count++);
    std::snprintf(final_path, sizeof final_path, "%s.rdr", work_path(name));
    std::snprintf(temp, sizeof temp, "%s.tmp", work_path(name));
    // A post the master has not taken yet keeps its name: a restarted
    // server counts from 0 again.
    if (file_exists(final_path)) continue;
    int fd = open(temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    // A .tmp of that name exists already, so the next count is tried.
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) {
      error = std::strerror(errno);
      filemsg("FATAL Write to %s failed, cannot post messages\n", final_path);
      break;
    }
    size_t length = size_t(str_len(article));
    size_t written = 0;
    bool ok = write_all(fd, str_data(article), length, &written);
    if (!ok) {
      error = std::strerror(errno ? errno : EIO);
      filemsg("FATAL Writing to %s failed wrote %d of %d bytes, cannot post messages\n", final_path,
              int(written), int(length));
    } else if (!write_all(fd, ".\r\n", 3, &written) || fsync(fd) != 0) {
      ok = false;
      error = std::strerror(errno ? errno : EIO);
      filemsg("FATAL Write to %s failed, cannot post messages\n", final_path);
    }
    // A failing close counts as a failed write, but does not hide an earlier error.
    if (close(fd) != 0 && ok) {
      ok = false;
      error = std::strerror(errno);
    }
    if (!ok) {
      unlink(temp);
      break;
    }
    // link, never rename: an existing post is not replaced.
    int linked = link(temp, final_path);
    // Kept because the unlink below may change errno.
    int link_errno = errno;
    unlink(temp);
    // Another post took the name since the check above; the article is written again under the
    // next count.
    if (linked != 0 && link_errno == EEXIST) continue;
    if (linked != 0) {
      error = std::strerror(link_errno);
      filemsg("FATAL Write to %s failed, cannot post messages\n", final_path);
      break;
    }
    chan_puts(ch, "240 article posted ok, wait 3 minutes for it to appear\r\n");
    return 1;
  }
  char reply[600];
  std::snprintf(reply, sizeof reply,
                "441 posting failed - could not write to master torva processes disk, report to "
                "news admin (%s)\r\n",
                error ? error : "");
  chan_puts(ch, reply);
  return 0;
}

// The file's existence is the signal: slave_pause_wait looks for it and not at its text. The two
// seconds give the slaves time to see it and close their files.
void slaves_pause(int on) {
  if (slave_count() == 0) return;
  const char* path = work_path("flush.now");
  if (on) {
    imsg("Asking slaves to pause\n");
    FILE* f = std::fopen(path, "w");
    if (!f) {
      filemsg("Could not create %s\n", path);
      return;
    }
    std::fputs("flushnow", f);
    std::fclose(f);
    sleep(2);
    return;
  }
  imsg("Asked slaves to unpause\n");
  for (int tries = 0; tries < 3; tries++) {
    // Done as well when a slave has already removed the file.
    if (file_delete(path) || !file_exists(path)) return;
    filemsg("Remove(%s) failed\n", path);
    sleep(2);
  }
}

// Weak, so a test of the background pass can record the step instead.
__attribute__((weak)) void slave_pause_wait() {
  // With this setting flush.now is neither looked for nor removed here.
  if (config_bool(cfg::DISKIO_MIN)) return;
  const char* path = work_path("flush.now");
  if (!file_exists(path)) return;
  if (!is_reader()) {
    // Left by a writer that ended during a pause.
    file_delete(path);
    return;
  }
  db_close_all();
  xover_close();
  db_caches_clear();
  // Heads held here would go on answering for articles the writer deleted.
  head_cache_clear();
  emsg("slave: master process asked us to close database files, waiting...\n");
  emsg_flush();
  for (int i = 0; i < FLUSH_WAIT_MAX && file_exists(path); i++) {
    if (i >= FLUSH_REMOVE_AFTER) file_delete(path);
    sleep(1);
  }
  emsg("slave: Starting again 2\n");
}
