// Overview rebuild and expiry: the sliced full rewrite of a group's file,
// the fast expiry that only drops old lines, the switch of the work file
// over the group's file and the idle rebuild queue.
#include "newsdb/xover_expire.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/config.h"
#include "lib/crash_point.h"
#include "lib/hooks.h"
#include "lib/lib_file.h"
#include "lib/lib_proc.h"
#include "lib/lib_text.h"
#include "lib/lib_time.h"
#include "lib/log.h"
#include "lib/mem.h"
#include "lib/str.h"
#include "newsdb/item_access.h"
#include "newsdb/xover_cache.h"
#include "newsdb/xover_file.h"
#include "newsdb/xover_rec.h"
#include "store/db_bucket.h"
#include "store/group_access.h"
#include "store/group_dir.h"
#include "store/index_switch.h"

namespace {

constexpr int WRITE_MAX = 19998;   // characters of a line written
constexpr int READ_MAX = 19997;    // characters of a line the fast expiry reads
constexpr int STREAM_BUFFER = 32000;
constexpr int READ_CHUNK = 1 << 16;
constexpr int SLICE_FIRST = 50;    // articles before the clock is looked at
constexpr int SLICE_EVERY = 20;

// One sliced rewrite: the expiry's or the idle rebuild's.
struct rewrite_state {
  bool resume = false;   // a group is half done
  int group = -1;        // the group half done
  int upto = 0;          // the first number not yet written
  bool failed = false;   // a write of the work file failed: keep the old file
  bool idle = false;
  int64_t* fillin;       // lines built from heads
  int64_t* copy;         // lines copied from the old file
};

int64_t idle_fillin = 0;
int64_t idle_copy = 0;
rewrite_state expiry{false, -1, 0, false, false, &xover_count.fillin, &xover_count.copy};
rewrite_state idle{false, -1, 0, false, true, &idle_fillin, &idle_copy};

bool busy = false;

// The idle queue: one mark per group number.
struct idle_queue {
  char* marks = nullptr;
  int size = 0;
  int q = 0;              // groups marked
  int sorted = 0;         // groups taken from the queue
  int group = -1;         // group in progress
  bool in_progress = false;
};
idle_queue iq;

char line[WRITE_MAX + 2];

const char* work_path(bool idle_work) {
  static char path[600];
  std::snprintf(path, sizeof path, "%s%s", xover_new_path(), idle_work ? "2" : "");
  return path;
}

// Writes and syncs the work file and closes it; false when anything of it
// failed.
bool finish_work(FILE* work) {
  bool ok = std::fflush(work) == 0 && fdatasync(fileno(work)) == 0;
  return xfclose(work) == 0 && ok;
}

// Renames the synced work file over the group's file while holding the
// group file's lock, so a writer never appends to the file being replaced.
// `held` is a descriptor of the group's file already locked (fast expiry),
// else -1.
bool switch_files(const char* work, const char* path, int held, bool idle_work) {
  int fd = held >= 0 ? held : file_open_locked(path, O_RDONLY);
  crash_point("xover_switch");
  bool ok = std::rename(work, path) == 0;
  if (!ok && idle_work) {
    // The slaves close their files while paused.
    fimsg("Rename to %s failed, pausing slaves\n", path);
    slaves_pause(1);
    ok = std::rename(work, path) == 0;
    slaves_pause(0);
  }
  if (!ok) {
    fimsg("Rename to %s failed\n", path);
    file_delete(work);
  }
  crash_point("xover_switched");
  if (held < 0) file_unlock_close(fd);
  return ok;
}

// The full rewrite of one group (Expire_xover, Expire_xover_idle).
int rewrite_group(rewrite_state& rw, int group) {
  time_t start = now();
  if (rw.resume) group = rw.group;
  if (config_bool(cfg::XOVER_ONDEMAND)) {
    file_delete(xover_file(group));
    rw.resume = false;
    return 1;
  }
  busy = true;
  // The held records first, so the old file is complete.
  xover_write_group(group);
  if (!rw.idle && (config_bool(cfg::XOVER_EXPIRE_FAST) || expire_mode())) {
    Expire_xover_fast(group);
    busy = false;
    return 1;
  }
  const char* gname = group_name(group);
  char work[600];
  strncpy0(work, work_path(rw.idle), sizeof work - 1);
  bool resuming = rw.resume;
  cmdstat_mark(TIMER_XOPEN);
  FILE* out = xfopen(work, resuming ? "a" : "w");
  cmdstat_done(TIMER_XOPEN);
  if (resuming) {
    imsg(rw.idle ? "Idle Expire xover group %s, upto %d\n" : "Expire xover group %s, upto %d\n",
         gname, rw.upto);
  } else {
    wmsg(rw.idle ? "Idle Expire xover group %s\n" : "Expire xover group %s\n", gname);
    rw.failed = false;
  }
  if (!out) {
    filemsg("Couldn't write to %s\n", work);
    rw.resume = false;
    busy = false;
    return 1;
  }
  std::setvbuf(out, nullptr, _IOFBF, STREAM_BUFFER);
  // The iterator may have been reset since the last slice (every index
  // change empties it): it is positioned anew at the first number at or
  // above the saved one, never walked from the start.
  int n = db_iter_first(group);
  if (resuming && n >= 0 && n < rw.upto) n = db_iter_skip(rw.upto);
  rw.resume = false;
  int limit = db_max_items();
  for (int i = 0; i < limit && n >= 0; i++) {
    if (i > SLICE_FIRST && i % SLICE_EVERY == SLICE_EVERY - 1 &&
        now() - start > expire_quanta_get()) {
      rw.upto = n;
      rw.group = group;
      if (std::fflush(out) != 0) rw.failed = true;
      xfclose(out);
      rw.resume = true;
      busy = false;
      return 0;
    }
    hitxover_suspend(1);
    string_object* rec = xover_read(group, n);
    hitxover_suspend(0);
    if (rec) {
      (*rw.copy)++;
    } else {
      (*rw.fillin)++;
      string_object* head = item_head(group, n);
      if (!head) {
        debugmsg("xov: fill in failed %s:%d\n", gname, n);
      } else {
        int head_len = str_len(head);
        rec = xover_line_stored(group, n, head);
        if (rec) imsg("xov: fill in %s:%d %d\n", gname, n, head_len);
      }
    }
    if (rec) {
      strncpy0(line, str_data(rec), WRITE_MAX);
      if (char* crlf = std::strstr(line, "\r\n")) {
        crlf[0] = '\n';
        crlf[1] = 0;
        size_t len = size_t(crlf + 1 - line);
        xover_count.storage += int64_t(len);
        if (std::fwrite(line, 1, len, out) != len) {
          filemsg("Failed writing new xover file {%s} please delete it\n", work);
          rw.failed = true;
        }
      }
    }
    int prev = n;
    n = db_iter_next();
    // Something reset the iterator under the slice: find the place again.
    if (n < 0 && (n = db_item_after(group, prev)) >= 0) {
      db_iter_first(group);
      n = db_iter_skip(n);
    }
  }
  rw.resume = false;
  xover_close_forget();
  bool ok = finish_work(out) && !rw.failed;
  const char* path = xover_file(group);
  if (!ok) {
    // A cut work file would lose lines: the old file stays.
    emsg("Overview rewrite of %s failed, old file kept {%s}\n", gname, path);
    file_delete(work);
  } else {
    switch_files(work, path, -1, rw.idle);
  }
  imsg("Expire_xover returning\n");
  rw.failed = false;
  busy = false;
  return 1;
}

// The fast expiry's walk over the old file: lines split at LF (a CR before
// it dropped), each kept or dropped by its number.
struct fast_walk {
  FILE* out = nullptr;
  const char* gname = "";
  const char* work = "";
  int drop_below = 0;      // numbers below this go
  int max = 0;             // highest number met
  int kept = 0;
  int dropped = 0;
  bool failed = false;
  std::string carry;       // an unfinished line from the last read
  bool overlong = false;   // skipping the rest of a line too long to read

  void take(const char* p, size_t len) {
    if (len > 0 && p[len - 1] == '\r') len--;
    int n = std::atoi(std::string(p, std::min<size_t>(len, 16)).c_str());
    if (n < max) return;  // out of order
    max = n;
    if (n < drop_below) {
      dropped++;
      return;
    }
    if (std::fwrite(p, 1, len, out) != len || std::fputc('\n', out) == EOF) {
      if (!failed) filemsg("Failed writing new xover file {%s} please delete it\n", work);
      failed = true;
    }
    xover_count.storage += int64_t(len + 1);
    kept++;
  }

  void corrupt() { imsg("Corrupt line in xover file, group %s %s\n", gname, work); }

  // Reads the file from its position to its end.
  bool read_to_end(int fd, char* buf) {
    for (;;) {
      ssize_t got = ::read(fd, buf, READ_CHUNK);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return false;
      if (got == 0) return true;
      const char* p = buf;
      const char* end = buf + got;
      while (p < end) {
        auto* lf = static_cast<const char*>(std::memchr(p, '\n', size_t(end - p)));
        if (!lf) {
          if (!overlong) carry.append(p, size_t(end - p));
          if (carry.size() > size_t(READ_MAX)) {
            carry.clear();
            overlong = true;
          }
          break;
        }
        if (overlong) {
          overlong = false;
          corrupt();
        } else if (carry.empty()) {
          if (lf - p > READ_MAX) corrupt(); else take(p, size_t(lf - p));
        } else {
          carry.append(p, size_t(lf - p));
          if (carry.size() > size_t(READ_MAX)) corrupt(); else take(carry.data(), carry.size());
          carry.clear();
        }
        p = lf + 1;
      }
    }
  }
};

}  // namespace

int Expire_xover(int group) { return rewrite_group(expiry, group); }

int Expire_xover_idle(int group) { return rewrite_group(idle, group); }

void Expire_xover_fast(int group) {
  int low = getstart(group);
  int high = getend(group);
  int count = getrange_shown(group);
  xover_close_forget();
  const char* gname = group_name(group);
  char work[600], path[600];
  strncpy0(work, work_path(false), sizeof work - 1);
  strncpy0(path, xover_file(group), sizeof path - 1);
  cmdstat_mark(TIMER_XOPEN);
  FILE* out = xfopen(work, "w");
  cmdstat_done(TIMER_XOPEN);
  if (!out) {
    filemsg("Could not write (%s)\n", work);
    busy = false;
    return;
  }
  int fd = xopen(path, O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) {
    xfclose(out);
    file_delete(work);
    busy = false;
    return;
  }
  std::setvbuf(out, nullptr, _IOFBF, STREAM_BUFFER);
  imsg("Expire Xover Fast %d->%d %d (%s)\n", low, high, count, gname);
  fast_walk w;
  w.out = out;
  w.gname = gname;
  w.work = work;
  // A line goes only when its article cannot be held: below the low number
  // as well as below the recent count (unknown while a recount is pending).
  int held_low = std::min(low, getstart_raw(group));
  w.drop_below = count < 0 ? held_low : std::min(held_low, high - count - 10);
  char* buf = static_cast<char*>(MEM_ALLOC(READ_CHUNK, MK_ITEM));
  bool read_ok = w.read_to_end(fd, buf);
  // The writer appends under the lock: once it is ours, what follows the
  // bytes read is whole and nothing more arrives until the switch.
  while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
  struct stat held, named;
  bool same = fstat(fd, &held) == 0 && stat(path, &named) == 0 && held.st_dev == named.st_dev &&
              held.st_ino == named.st_ino;
  if (read_ok) read_ok = w.read_to_end(fd, buf);
  MEM_FREE(buf, MK_ITEM);
  bool keep_old = false;
  if (!w.carry.empty() || w.overlong) {
    imsg("Corrupt but at end of file so that's ok (%s) (%s)\n", gname, path);
    keep_old = true;
  }
  bool ok = finish_work(out) && !w.failed && read_ok && same;
  if (!keep_old && !ok) emsg("Overview rewrite of %s failed, old file kept {%s}\n", gname, path);
  if (keep_old || !ok) {
    file_delete(work);
  } else if (switch_files(work, path, fd, false)) {
    imsg("Expire_xover returning deleted %d items, left %d\n", w.dropped, w.kept);
  }
  flock(fd, LOCK_UN);
  xclose(fd);
  busy = false;
}

void xidle_queue(int group) {
  if (!iq.marks || group < 0 || group >= iq.size || iq.marks[group]) return;
  if (getxsort(group)) {
    imsg("xidle: Not sorting group again %s\n", group_name(group));
    return;
  }
  setxsort(group, 1);
  if (config_bool(cfg::XOVER_NOIDLE)) return;
  iq.marks[group] = 1;
  if (slave_id() > 0) {
    master_buildxover(group);
    return;
  }
  iq.q++;
}

void xidle_step() {
  if (!iq.marks) {
    // Nothing to queue before the store sized its group tables.
    if (db_max_groups() <= 0) return;
    iq.size = db_max_groups();
    iq.marks = static_cast<char*>(MEM_ALLOC(size_t(iq.size), MK_ITEM));
    std::memset(iq.marks, 0, size_t(iq.size));
  }
  if (iq.in_progress) {
    if (xidle_expire(iq.group)) iq.in_progress = false;
    return;
  }
  if (iq.q <= 0) return;
  for (int g = 0; g < iq.size; g++) {
    if (!iq.marks[g]) continue;
    iq.marks[g] = 0;
    iq.group = g;
    iq.in_progress = true;
    iq.sorted++;
    iq.q--;
    return;
  }
  iq.q = 0;
}

int xidle_expire(int group) {
  cmdstat_mark(TIMER_XSORT);
  int done = Expire_xover_idle(group);
  cmdstat_done(TIMER_XSORT);
  if (!done) return 0;
  wmsg("xidle: Sort completed\n");
  return 1;
}

const char* xbuild() {
  static char text[160];
  if (iq.sorted == 0) return "";
  std::snprintf(text, sizeof text, "xbuild: q=%d sorted=%d, fillin=%d copy=%d\r\n", iq.q, iq.sorted,
                int(idle_fillin), int(idle_copy));
  return text;
}

int xover_expire_busy() { return busy ? 1 : 0; }

void xover_expire_state_reset() {
  if (iq.marks) MEM_FREE(iq.marks, MK_ITEM);
  iq = idle_queue{};
  expiry.resume = idle.resume = false;
  expiry.failed = idle.failed = false;
  idle_fillin = idle_copy = 0;
  busy = false;
}
