/*
 * Carries out long maintenance jobs on the article index, overview data and history in small
 * slices. expire_modes_step hands each call to one requested mode, which takes its place from a
 * file-scope record, works for its slice and stores the new place for the next call. At its end a
 * mode resets that record and clears its flag. The upgrade also keeps its place on disk, and both
 * it and the rebuild hold incoming articles. Modes can follow each other: a finished upgrade
 * requests a resort, and a pass's first resort requests an overview expiry.
 */
#include "maint/expire_maint.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/config.h"
#include "lib/hooks.h"
#include "lib/lib_file.h"
#include "lib/lib_proc.h"
#include "lib/lib_time.h"
#include "lib/log.h"
#include "lib/nntp_wait.h"
#include "lib/sary.h"
#include "maint/db_rebuild.h"
#include "maint/db_resort.h"
#include "maint/expire.h"
#include "newsdb/expire_rule.h"
#include "newsdb/hist.h"
#include "newsdb/hist_maint.h"
#include "newsdb/item_store.h"
#include "newsdb/xover_expire.h"
#include "newsdb/xover_file.h"
#include "store/db_bucket.h"
#include "store/db_index.h"
#include "store/db_start.h"
#include "store/diskuse.h"
#include "store/group.h"
#include "store/group_access.h"

namespace {

constexpr int REFEED_LINES = 102;
constexpr int RESTART_SEARCH = 200;
constexpr int UPGRADE_SPAN = 100000;
constexpr int GROUPS_MAX = 20;

struct mode_flags {
  int rebuild = 0, purge = 0, xover = 0, upgrade = 0, resort = 0, reindex = 0, findlost = 0, refeed = 0;
  int refeed_feed = 0;
};
mode_flags flags;
// The unit depends on the mode: a bucket number for the rebuild, a group index for purge links,
// upgrade, reindex and findlost, groups finished for the overview, lines offered for the refeed.
// The resort leaves it as it was.
int progress = 0;
// Incoming articles are held from the upgrade's request on: a fresh upgrade
// empties the history at its first step, which would drop the lines of
// articles taken in between.
bool upgrade_paused = false;

void upgrade_pause(bool on, const char* reason) {
  // Only a change reaches incoming_pause. The request and the first upgrade step both ask for the
  // hold, and expire_modes_clear asks for its release even when no upgrade was requested, which
  // must not end a hold made by the rebuild.
  if (upgrade_paused == on) return;
  upgrade_paused = on;
  incoming_pause(on ? 1 : 0, reason);
}

// fid -1 with in_bucket false means not started, and a fid of 0 or more is the bucket being read.
// A negative fid with in_bucket true means the buckets are done and the put-off articles remain,
// so in_bucket keeps the start from running twice.
struct rebuild_pos {
  int fid = -1;
  bool in_bucket = false;
  int done = 0;
  int in_use = 0;
};
rebuild_pos rb;

struct group_walk {
  int index = 0;
  bool in_group = false;
  int upto = 0;
  int low = 0, high = 0;
  int done = 0;
  long storage_k = 0;
};
group_walk pl, xo, up;

struct list_walk {
  int index = 0;
  bool in_group = false;
  string_array* names = nullptr;
  int at = 0;
};
list_walk ri, fl;

// pos is the offset after the last line offered and id the message-id of the line that follows it,
// so a step can find its place again. State 0 is the start, 1 the walk, 3 a history that ended
// after its first line.
struct refeed_pos {
  int state = 0;
  int64_t pos = 0;
  char id[HIST_ID_MAX + 1] = {};
};
refeed_pos rf;

bool resort_first = true;

void mode_done() {
  setsleep(3);
  suck_set_idle();
}

// The message-id of a history line (empty when it has no tab).
void line_id(const char* line, char (&out)[HIST_ID_MAX + 1]) {
  const char* tab = std::strchr(line, '\t');
  size_t n = tab ? std::min<size_t>(size_t(tab - line), HIST_ID_MAX) : 0;
  std::memcpy(out, line, n);
  out[n] = 0;
}

// ---- Rebuild index ----------------------------------------------------------------------

void rebuild_end() {
  rb.in_bucket = false;
  rb.fid = -1;
  setsleep(3);
  flags.rebuild = 0;
  expire_counts().forgotten = 0;
  incoming_pause(0, "Rebuilding index finished");
  expire_processed_ref() = 0;
  wmsg("Now running check_index to complete rebuild operation\n");
  rebuild_index_finish();
  wmsg("Rebuild completed\n");
  suck_set_idle();
}

// One piece of the rebuild: 1 when the rebuild ended.
int expire_rebuild_step() {
  if (rb.fid == -1 && !rb.in_bucket) {
    rb.done = 0;
    rebuild_index_start();
    imsg("rebuild_start_done\n");
    setsleep(0);
    imsg("setsleep 0\n");
    rb.in_use = db_buckets_in_use();
    imsg("db_fidn returned\n");
    rb.fid = rebuild_next_bucket(-1);
    rb.in_bucket = rb.fid >= 0;
    if (!rb.in_bucket) {
      rebuild_end();
      return 1;
    }
  }
  for (;;) {
    progress = rb.fid;
    if (rb.fid >= 0) {
      // A result of 0 or more means the bucket has more to read, so the caller decides whether
      // time is left. A negative one finishes the bucket, and the next is entered at once without
      // returning.
      if (rebuild_bucket(rb.fid) >= 0) return 0;
      rb.done++;
      rb.fid = rebuild_next_bucket(rb.fid);
      if (rb.fid >= 0) continue;
    }
    // Every bucket read: the articles put off come last.
    if (rebuild_later_step() >= 0) return 0;
    rebuild_end();
    return 1;
  }
}

}  // namespace

void expire_rebuild_run() {
  time_t second = now();
  // The clock is read after a piece, so each call does at least one. A call that begins at 10.9
  // seconds stops after the first piece that ends at 11.0 or later.
  while (expire_rebuild_step() == 0 && now() == second) {
  }
}

namespace {

// ---- Upgrade ----------------------------------------------------------------------------

// upgrade.dat replaced whole and synced: a crash leaves the old number or the new.
void upgrade_mark_write(int index) {
  std::string path = log_path("upgrade.dat");
  std::string tmp = path + ".tmp";
  char line[32];
  int n = std::snprintf(line, sizeof line, "%d\n", index);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  bool ok = fd >= 0 && ::write(fd, line, size_t(n)) == n && ::fsync(fd) == 0;
  if (fd >= 0) ::close(fd);
  if (ok && std::rename(tmp.c_str(), path.c_str()) == 0) return;
  // Kept before std::remove, which may change errno. A failed write leaves the earlier upgrade.dat
  // in place and does not stop the upgrade.
  int err = errno;
  std::remove(tmp.c_str());
  emsg("Can't open upgrade.dat\n");
  emsg("%s\n", std::strerror(err));
}

constexpr int MARK_ABSENT = -2;

// The group index an interrupted upgrade reached: MARK_ABSENT without
// upgrade.dat, -1 when it holds no number.
int upgrade_mark_read() {
  const char* path = log_path("upgrade.dat");
  FILE* f = std::fopen(path, "r");
  // Only ENOENT counts as absent. Any other open error returns -1, because upgrade_step takes
  // MARK_ABSENT as leave to empty the history files.
  if (!f) return errno == ENOENT ? MARK_ABSENT : -1;
  char line[591] = {};
  bool got = std::fgets(line, sizeof line, f) != nullptr;
  std::fclose(f);
  char* end = nullptr;
  long n = got ? std::strtol(line, &end, 10) : -1;
  if (!got || end == line || n < 0 || n > INT32_MAX) return -1;
  return int(n);
}

// The old files the interrupted group still holds: not converted by the
// restarted upgrade, so the manager can import them.
void upgrade_skipped_log(int group) {
  string_array* names = sary_new();
  read_dir_matching(names, group_dir_path(group), "*.itm");
  for (int i = 0; i < sary_count(names); i++)
    emsg("expire: upgrade skipped group %s, file %s not converted\n", group_name(group), sary_get(names, i));
  sary_free(names);
}

void upgrade_step() {
  debugmsg("expire: upgrade g=%d upto=%d ingroup=%d \n", up.index, up.upto, up.in_group ? 1 : 0);
  // True once per upgrade, since the index is not 0 again outside a group until the upgrade has
  // ended. With 7 in upgrade.dat the walk goes on at group 8, and group 7's remaining old files
  // are logged.
  if (!up.in_group && up.index == 0) {
    upgrade_pause(true, "Upgrading database to v4 format");
    setsleep(0);
    int found = upgrade_mark_read();
    if (found >= 0 && found < group_count()) {
      up.index = found + 1;
      emsg("Found %s restarting upgrade from %d %s, previous group may not be completed\n", log_path("upgrade.dat"),
           up.index, up.index < group_count() ? group_name(up.index) : "");
      upgrade_skipped_log(found);
    } else if (found == MARK_ABSENT) {
      // Only a fresh upgrade starts empty history files: a restarted one
      // keeps the lines it added for the groups already converted.
      hist_clear();
    } else {
      emsg("expire: upgrade.dat names no group of the table (%d), upgrade restarts from group 0\n", found);
    }
  }
  if (!up.in_group && up.index >= group_count()) {
    imsg_flush("Upgrade completing...\n");
    up.index = 0;
    setsleep(3);
    flags.upgrade = 0;
    suck_set_idle();
    std::remove(log_path("upgrade.dat"));
    check_index();
    db_correct_used();
    upgrade_pause(false, "Upgrade finished");
    wmsg("Upgrade finished, sorting new index file... (this will take 10 minutes)");
    expire_request_resort();
    return;
  }
  if (!up.in_group) {
    // Written before the group's first file is converted, so after a crash upgrade.dat names the
    // group that may be half done.
    upgrade_mark_write(up.index);
    up.low = getstart(up.index);
    up.high = getend(up.index);
    up.upto = up.low;
    if (up.high - up.low > UPGRADE_SPAN) {
      emsg("Range of items in group %s is wrong, adjusting during rebuild\n", group_name(up.index));
      up.upto = up.high - UPGRADE_SPAN;
    }
    up.in_group = true;
    return;
  }
  // Compared in hundreds because upto keeps its offset within the hundred. With low 1234 and high
  // 1410 the calls get 1234, 1334 and 1434; 1434 is beyond high yet shares its hundred, and 1534
  // ends the group.
  if (up.upto / 100 > up.high / 100) {
    up.upto = 0;
    up.in_group = false;
    up.index++;
    return;
  }
  if (up.low < up.high) {
    imsg("expire: Upgrading group file {%s}  %d \n", group_name(up.index), up.upto);
    db_upgrade_file(up.index, up.upto);
  }
  up.upto += 100;
}

}  // namespace

void expire_upgrade_run() {
  time_t start = now();
  do {
    upgrade_step();
  } while (flags.upgrade && now() - start < 3);
  progress = up.index;
}

namespace {

// ---- Purge links ------------------------------------------------------------------------

}  // namespace

void purgelinks() {
  debugmsg("expire: purgelinks g=%d upto=%d ingroup=%d \n", pl.index, pl.upto, pl.in_group ? 1 : 0);
  if (!pl.in_group) {
    if (pl.index == 0) setsleep(0);
    int n = group_count();
    while (pl.index < n && getend(pl.index) < getstart_raw(pl.index)) pl.index++;
    progress = pl.index;
    if (pl.index >= n) {
      pl.index = 0;
      setsleep(3);
      flags.rebuild = flags.purge = 0;
      expire_counts().forgotten = 0;
      expire_processed_ref() = 0;
      suck_set_idle();
      return;
    }
    pl.in_group = true;
    pl.upto = getstart_raw(pl.index);
    // Counted again from the index once the walk is done with it.
    setrange(pl.index, -1);
    return;
  }
  int high = getend(pl.index);
  if (high < pl.upto) {
    pl.in_group = false;
    pl.index++;
    return;
  }
  // Goes to the next multiple of 100 but at most one past high: from 1234 with high 1410 the
  // places are 1300, 1400 and 1411, and 1411 ends the group.
  pl.upto = std::min(pl.upto / 100 * 100 + 100, high + 1);
}

namespace {

// ---- Expire overview --------------------------------------------------------------------

}  // namespace

void expire_xover_all() {
  time_t second = now();
  do {
    if (!xo.in_group) {
      if (xo.index == 0) {
        expire_xover_seconds_ref() = 0;
        xo.storage_k = xover_storage_k();
        xover_expire_reset();
        xo.done = 0;
        setsleep(0);
      }
      int n = group_count();
      while (xo.index < n && !isxover(xo.index)) xo.index++;
      if (xo.index >= n) {
        // Negative when the overview shrank. From 52000K to 48000K the log says 48 MB changed by
        // -4000K, and diskuse_add gets -4000000 unless XOVER_MOVED is set.
        long change = xover_storage_k() - xo.storage_k;
        imsg("xover: Xover data now takes %d MB changed by %dK \n", int(xover_storage_k() / 1000), int(change));
        if (!config_bool(cfg::XOVER_MOVED)) diskuse_add(change * 1000);
        xo.index = 0;
        setsleep(3);
        expire_mark_finish();
        const char* subject = config_bool(cfg::REPORT_OLD) ? "Daily expire report" : expire_report();
        if (!expire_mode()) manager_report_mail(subject);
        stats_feed_clear();
        feed_stats_clear();
        flags.rebuild = flags.xover = 0;
        suck_set_idle();
        return;
      }
      xo.in_group = true;
    }
    time_t began = now();
    int r = Expire_xover(xo.index);
    expire_xover_seconds_ref() += int(now() - began);
    if (r != 0) {
      xo.in_group = false;
      xo.done++;
      xo.index++;
    }
    progress = xo.done;
  } while (now() == second);
}

namespace {

// ---- Resort -----------------------------------------------------------------------------

}  // namespace

void expire_resort() {
  if (resort_first) {
    // The expire process tells the master to stop writing the index before it closes its own
    // database files and sorts. The end of the resort tells the master to read the index again.
    if (expire_mode()) tell_master("stop_write_dbi_index");
    db_close_all();
  }
  time_t start = now();
  int r = 0;
  do {
    r = db_resort_step();
    if (resort_first) {
      expire_resort_seconds_ref() = 0;
      resort_first = false;
    }
  } while (r >= 0 && now() - start < 3);
  int took = int(now() - start);
  expire_resort_seconds_ref() += took;
  if (took > 5) imsg("expire_resort: Delay %d seconds\n", took);
  if (r >= 0) return;
  resort_first = true;
  flags.resort = 0;
  mode_done();
  // The first resort finished in a pass asks for an overview expiry; the flag set below keeps
  // later resorts of the same pass from asking again.
  if (!expire_resort_chained_ref()) expire_request_xover();
  expire_resort_chained_ref() = true;
  if (expire_mode()) {
    // The order matters: the master is told to read the index again only after the files are
    // closed and db_write_last has run, otherwise it could read before that work is done.
    db_close_all();
    db_write_last();
    tell_master("reread_dbi_index");
  }
  imsg("Resort Index Finished %d\n", r);
}

namespace {

// ---- Reindex and findlost ---------------------------------------------------------------

void list_step(list_walk& w, int& flag, const char* pattern, const char* what) {
  time_t second = now();
  // A continue jumps to the clock test, so time is checked after each file and each finished
  // group. A long directory is spread over several calls, with w.at keeping the place in the
  // names.
  do {
    if (w.in_group) {
      if (w.at < sary_count(w.names)) {
        const char* name = sary_get(w.names, w.at++);
        int number = std::atoi(name ? name : "");
        if (std::strcmp(what, "reindex") == 0)
          imsg("reindex: Processing {%s} {%s} %d \n", group_name(w.index), name, number);
        else
          debugmsg("findlost: Processing {%s} {%s} %d \n", group_name(w.index), name, number);
        getstart(w.index);
        getend(w.index);
        continue;
      }
      setrange(w.index, -1);
      w.in_group = false;
      w.index++;
      continue;
    }
    if (w.index == 0) setsleep(0);
    progress = w.index;
    if (w.index >= group_count()) {
      w.index = 0;
      setsleep(3);
      flags.rebuild = 0;
      flag = 0;
      suck_set_idle();
      if (w.names) sary_free(w.names);
      w.names = nullptr;
      return;
    }
    if (!w.names) w.names = sary_new();
    sary_clear(w.names);
    read_dir_matching(w.names, group_dir_path(w.index), pattern);
    w.at = 0;
    w.in_group = true;
  } while (now() == second);
}

}  // namespace

void reindex() { list_step(ri, flags.reindex, "*.itm", "reindex"); }
void findlost() { list_step(fl, flags.findlost, "*.idx", "findlost"); }

namespace {

// ---- Refeed -----------------------------------------------------------------------------

void refeed_end() {
  suck_set_idle();
  setsleep(3);
  expire_mark_finish();
  flags.refeed = 0;
  rf.state = 0;
}

void offer(const char* line) {
  expire_line(line);
  progress++;
}

}  // namespace

void refeed() {
  if (rf.state == 3) {
    refeed_end();
    return;
  }
  if (rf.state == 0) {
    progress = 0;
    rf.pos = 0;
    expire_counts() = expire_counters{};
    expire_mark_start();
    setsleep(0);
    const char* line = hist_seek(0);
    if (!line) {
      emsg("Nothing to expire\n");
      refeed_end();
      return;
    }
    offer(line);
    // Taken before hist_next reads the following line, so a seek to pos gives that line again, the
    // one whose id is saved.
    rf.pos = hist_tell();
    line = hist_next();
    if (!line) {
      rf.state = 3;
      return;
    }
    line_id(line, rf.id);
    rf.state = 1;
    return;
  }
  // Up to 200 lines from the saved offset are searched for the saved id. An empty id, from a line
  // with no tab, matches the first line. Without a match the refeed ends and the remaining lines
  // are not offered.
  const char* line = hist_seek(rf.pos);
  bool found = false;
  for (int i = 0; line && i < RESTART_SEARCH; i++, line = hist_next())
    if (std::strstr(line, rf.id)) {
      debugmsg("expire: refeed Found restart position {%s} \n", line);
      found = true;
      break;
    }
  if (!found) {
    emsg("expire: Failed to find restart position {%s} \n", rf.id);
    refeed_end();
    return;
  }
  for (int n = 0; line; n++) {
    if (n == REFEED_LINES) {
      line_id(line, rf.id);
      return;
    }
    offer(line);
    rf.pos = hist_tell();
    line = hist_next();
  }
  refeed_end();
}

// ---- Interface ----------------------------------------------------------------------------

void expire_set_rebuild_index() { flags.rebuild = 1; }
void expire_set_purgelinks() { flags.purge = 1; }
void expire_set_xover() { flags.xover = 1; }
void expire_set_upgrade() {
  flags.upgrade = 1;
  upgrade_pause(true, "Upgrading database to v4 format");
}
void expire_set_resort() { flags.resort = 1; }
void expire_set_reindex() { flags.reindex = 1; }
void expire_set_findlost() { flags.findlost = 1; }
void expire_set_refeed(int feed) {
  flags.refeed = 1;
  flags.refeed_feed = feed;
}

int expire_modes_clear() {
  flags = mode_flags{};
  upgrade_pause(false, "Upgrade not run");
  return 0;
}

int expire_modes_step() {
  if (flags.rebuild) {
    // The rebuild takes articles out of the index: nothing may arrive meanwhile.
    if (rb.fid == -1 && !rb.in_bucket) incoming_pause(1, "Rebuilding index");
    expire_rebuild_run();
  } else if (flags.purge) {
    purgelinks();
  } else if (flags.xover) {
    expire_xover_all();
  } else if (flags.upgrade) {
    expire_upgrade_run();
  } else if (flags.resort) {
    expire_resort();
  } else if (flags.reindex) {
    reindex();
  } else if (flags.findlost) {
    findlost();
  } else if (flags.refeed) {
    refeed();
  } else {
    return 0;
  }
  return 1;
}

// The id ends at the first tab, and the group/number pairs begin after the second, separated by
// blanks. Pairs reading alt.test/12 misc.test/7 give the groups alt.test and misc.test and the
// location alt.test:12. A line with fewer than two tabs or no usable pair returns 0.
int expire_line(const char* line) {
  debugmsg("expire_line: %.599s\n", line);
  char id[HIST_ID_MAX + 1];
  line_id(line, id);
  const char* tab = std::strchr(line, '\t');
  const char* pairs = tab ? std::strchr(tab + 1, '\t') : nullptr;
  if (!pairs) return 0;
  pairs++;
  char names[GROUPS_MAX][GROUP_NAME_HIST_MAX + 1];
  char* groups[GROUPS_MAX + 1];
  int count = 0;
  int first_number = 0;
  const char* p = pairs;
  // Pairs after the twentieth are ignored, which leaves the last slot of groups for the closing
  // null.
  while (*p && count < GROUPS_MAX) {
    while (*p == ' ') p++;
    const char* end = p + std::strcspn(p, " \r\n");
    const char* slash = static_cast<const char*>(std::memchr(p, '/', size_t(end - p)));
    if (slash && slash > p) {
      size_t n = std::min<size_t>(size_t(slash - p), GROUP_NAME_HIST_MAX);
      std::memcpy(names[count], p, n);
      names[count][n] = 0;
      if (count == 0) first_number = std::atoi(slash + 1);
      groups[count] = names[count];
      count++;
    }
    // Here p is at a line end or the closing zero; without this exit a newline would keep the loop
    // in place forever.
    if (end == p) break;
    p = end;
  }
  if (count == 0) return 0;
  groups[count] = nullptr;
  if (!feed_test_timed(flags.refeed_feed, id, "", groups, 0, "", 1000, nullptr)) return 0;
  // The extra 16 hold the colon, at most 11 characters of number and the closing zero.
  char location[GROUP_NAME_HIST_MAX + 16];
  std::snprintf(location, sizeof location, "%s:%d", names[0], first_number);
  feed_queue(flags.refeed_feed, id, location, 0);
  return 1;
}

const char* expire_mode_text() {
  static char text[64];
  text[0] = 0;
  if (flags.refeed) std::snprintf(text, sizeof text, "(Refeed %d/%d) ", progress, expire_processed_ref());
  if (flags.rebuild) std::snprintf(text, sizeof text, "(Rebuild_index %d/%d) ", rb.done, rb.in_use);
  if (flags.purge) std::snprintf(text, sizeof text, "(Purge %d/%d) ", pl.index, group_count());
  if (flags.xover) std::snprintf(text, sizeof text, "(Expire Xover %d/%d) ", xo.done, xover_group_count());
  if (flags.upgrade) std::snprintf(text, sizeof text, "(Upgrade %d/%d) ", up.index, group_count());
  if (flags.resort) std::snprintf(text, sizeof text, "(Resort Index)");
  if (flags.reindex) std::snprintf(text, sizeof text, "(Reindex %d/%d) ", ri.index, group_count());
  if (flags.findlost) std::snprintf(text, sizeof text, "(Findlost %d/%d) ", fl.index, group_count());
  return text;
}

int expire_mode_progress() { return progress; }
