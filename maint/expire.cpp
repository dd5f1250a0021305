#include "maint/expire.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "lib/config.h"
#include "lib/crash_point.h"
#include "lib/hooks.h"
#include "lib/lib_file.h"
#include "lib/lib_proc.h"
#include "lib/lib_text.h"
#include "lib/lib_time.h"
#include "lib/log.h"
#include "lib/nntp_wait.h"
#include "lib/str.h"
#include "lib/trace.h"
#include "newsdb/expire_rule.h"
#include "newsdb/head_cache.h"
#include "newsdb/hist.h"
#include "newsdb/hist_maint.h"
#include "newsdb/xover_file.h"
#include "store/db_cancel.h"
#include "store/db_pile.h"
#include "store/db_start.h"
#include "store/diskuse.h"
#include "store/gage.h"
#include "store/group_dir.h"
#include "store/pile_rule.h"

namespace {

constexpr int RESTART_SEARCH = 200;
constexpr int HIST_CHECK_SECONDS = 300;
constexpr int SLOW_STEP = 5;
constexpr int SKIPS_MAX = 10;
constexpr int CHUNK_MARGIN = 1000;
constexpr int HIGH_USE = 89;
constexpr int CHECK_LINES = 256;   // lines between two looks at the clock
constexpr long SMALL_MIN = 1000;
constexpr long SMALL_MAX = 1000000;

// The pass: see expire.h for the states.
struct pass_data {
  int state = 0;
  int logged_state = -3;
  int64_t restart_pos = 0;       // offset of the next line to decide
  char restart_id[HIST_ID_MAX + 1] = {};
  int64_t walk_end = 0;          // where the walk met the end of history.dat
  int pass = 1;
  int deleting = 0;              // the last result of doexpire
  int processed = 0;             // lines decided
  time_t start_time = 0;
  time_t finish_time = 0;
  char start_text[32] = {};
  char finish_text[32] = {};
  int start_use = 0;
  int end_use = 0;
  double speed = 0;
  bool resort_chained = true;
  int pile_seconds = 0, xover_seconds = 0, resort_seconds = 0;
  time_t last_step_end = 0;
  int skipped = 0;
  time_t last_check = 0;
  char report[100] = {};
  bool switched = false;         // the new history is in place
};
pass_data pd;

string_object* status_text = nullptr;

// Entries of the kill list per delete phase: EXPIRE_SMALL, else spool MB x 30
// within 1000..1000000.
long expire_small() {
  long n = config_num(cfg::EXPIRE_SMALL);
  if (n > 0) return n;
  return std::clamp(db_total_mb() * 30, SMALL_MIN, SMALL_MAX);
}

// The message-id of a history line.
void line_id(const char* line, char (&out)[HIST_ID_MAX + 1]) {
  const char* tab = std::strchr(line, '\t');
  if (!tab) {
    emsg("fatal: dud message id in expire\n");
    out[0] = 0;
    return;
  }
  long length = tab - line;
  if (length > HIST_ID_MAX) {
    emsg("fatal: dud message id in expire, negative value %ld\n", length);
    strncpy0(out, "<dud>", HIST_ID_MAX);
    return;
  }
  std::memcpy(out, line, static_cast<size_t>(length));
  out[length] = 0;
}

void status_log() {
  string_object* s = expire_status();
  char text[1001];
  strncpy0(text, str_data(s), 1000);
  char* save = nullptr;
  for (char* line = strtok_r(text, "\r\n", &save); line; line = strtok_r(nullptr, "\r\n", &save)) wmsg("%s\n", line);
}

// The end work of every pass (also after a failure or an empty history):
// the report, the caches and the resort that follows.
void pass_finish(const char* done_line) {
  suck_set_idle();
  // An expire_groups pattern is for its own pass: the next scheduled
  // expire must not empty the groups again.
  expire_groups_set("");
  if (!pd.switched) hist_new_abandon();
  setsleep(3);
  expire_new_move();
  strncpy0(pd.finish_text, time_text(), sizeof pd.finish_text - 1);
  wmsg("%s", done_line);
  status_log();
  pd.end_use = expire_use();
  std::snprintf(pd.report, sizeof pd.report, "Daily expire report,start %d%% end %d%%", pd.start_use, pd.end_use);
  pd.state = 0;
  debugmsg("expire: clear item header cache\n");
  head_cache_clear();
  gage_write();
  if (!expire_has_failed() && !pd.resort_chained) expire_request_resort();
}

// The end of a rule pass.
void pass_end() {
  pass_finish("Expire history completed\n");
  debugmsg("expire: Expire75 exit %d %d \n", pd.state, pd.deleting);
}

// In the expire process the rule pass needs the spool's writer lock: no
// master may write the index and the history meanwhile.
bool rule_pass_allowed() {
  if (!expire_mode()) return true;
  if (lib_lock_file(work_path("store.lock")) == 1) return true;
  emsg("expire: rule expiry must run in the server process\n");
  expire_fail("rule expiry must run in the server process");
  return false;
}
// What every pass starts from: its timers, counters, failure flag and the
// rules read afresh; with reference, the disk use the upto rules compare
// against is taken now.
void pass_reset(bool reference) {
  pd.pile_seconds = pd.xover_seconds = pd.resort_seconds = 0;
  expire_timers_clear();
  hist_flush();
  expire_fail_clear();
  pd.resort_chained = false;
  pd.switched = false;
  if (reference) expire_use_reference_set(expire_use());
  expire_rules_load();
  pd.start_use = expire_use();
  expire_counts() = expire_counters{};
  pd.processed = 0;
  pd.start_time = now();
  pd.finish_time = 0;
  setsleep(0);
  strncpy0(pd.start_text, time_text(), sizeof pd.start_text - 1);
}

// The new history in place of the old, between the pass's two crash points.
void new_history_in_place(const char* before, const char* after) {
  debugmsg("expire: hist_next() finished, END OF FILE\n");
  crash_point(before);
  hist_check("hist_switch");
  pd.switched = hist_switch() != 0;
  if (!pd.switched) expire_fail("Switching history file");
  crash_point(after);
}


// The lines added to history.dat since the walk reached its end, copied
// unchanged, then the new history in place of the old.
void history_switch() {
  if (expire_has_failed()) return;
  hist_flush();
  for (const char* line = hist_seek(pd.walk_end); line; line = hist_next()) {
    pd.processed++;
    if (!addrec(line)) {
      expire_fail("Writing new history file");
      return;
    }
  }
  new_history_in_place("switch_before", "switch_after");
}

// State 0: the start of a pass and its first line.
void pass_start() {
  pd.pass = 1;
  wmsg("Expire starting, expire_quanta %d \n", expire_quanta_get());
  hist_check("starting");
  pass_reset(true);
  pd.restart_pos = 0;
  pd.walk_end = 0;
  if (!rule_pass_allowed()) {
    pass_end();
    return;
  }
  // A pass that failed before left the store's expire work unfinished.
  doexpire_reset();
  const char* line = hist_seek(0);
  if (!line) {
    emsg("Nothing to expire\n");
    pass_end();
    return;
  }
  pd.processed++;
  expire_item(line);
  if (expire_has_failed()) {
    pass_end();
    return;
  }
  pd.restart_pos = hist_tell();
  line = hist_next();
  if (!line) {
    pd.walk_end = hist_tell();
    pd.state = 3;
    return;
  }
  line_id(line, pd.restart_id);
  pd.state = 1;
  expire_rule_cache_clear();
  imsg("expire: Percent disk used %d, chunk %d/%ld \n", expire_use(), expire_chunk_size(), expire_small());
}

// Finds the line to go on with: the line at the restart offset that holds
// the restart id, looked for over up to 200 lines.
const char* restart_line() {
  const char* line = hist_seek(pd.restart_pos);
  if (line) debugmsg("expire: restart search from {%s} \n", line);
  if (pd.restart_pos != 0) {
    for (int i = 0; line && i < RESTART_SEARCH; i++, line = hist_next()) {
      if (std::strstr(line, pd.restart_id)) {
        debugmsg("expire: Found restart position {%s} \n", line);
        return line;
      }
    }
  }
  emsg("expire: Failed to find restart position, %d {%s} \n", static_cast<int>(pd.restart_pos), pd.restart_id);
  // history.dat is only appended to during a pass: the line at the offset is
  // the one not yet decided.
  return hist_seek(pd.restart_pos);
}

// The start of a delete phase, with the id of the line to go on with.
void delete_start(const char* next) {
  line_id(next, pd.restart_id);
  pd.state = 2;
  imsg("expire: purging files now\n");
  debugmsg("expire: Expire exit %d %d \n", pd.state, pd.deleting);
  hist_check("hist_startpurge2");
}

// State 1: the walk. true when the delete phase follows in this step.
bool walk(long start_ms) {
  const char* line = restart_line();
  if (!line) {
    emsg("expire: Failed to find restart position {%s} \n", pd.restart_id);
    pass_end();
    return false;
  }
  debugmsg("expire: Restarting at {%s} {%s} \n", pd.restart_id, line);
  expire_timer_start("History");
  long small = expire_small();
  int chunk = expire_chunk_size();
  time_t start = now();
  for (int n = 1;; n++) {
    pd.processed++;
    if (debug_on()) debugmsg("Expire line (%s)\n", line);
    crash_point("walk");
    expire_item(line);
    pd.restart_pos = hist_tell();
    if (expire_has_failed()) {
      expire_timer_stop("History");
      pass_end();
      return false;
    }
    line = hist_next();
    if (!line) {
      pd.walk_end = hist_tell();
      debugmsg("expire: hist_next() finished, END OF FILE\n");
      expire_timer_stop("History");
      pd.state = 3;
      return true;
    }
    int kills = expire_counts().kills;
    if (expire_use() > HIGH_USE && kills > small) {
      emsg("expire: Use is high so killing %ld items at a time, this may slow expire down\n", small);
      hist_check("hist_startpurge");
      delete_start(line);
      expire_timer_stop("History");
      return false;
    }
    if (kills + CHUNK_MARGIN > chunk) {
      delete_start(line);
      expire_timer_stop("History");
      return false;
    }
    if (n % CHECK_LINES == 0 && (now() - start > expire_quanta_get() || expire_step_yield(start_ms))) {
      line_id(line, pd.restart_id);
      debugmsg("expire: Expire exit2 %d %d \n", pd.state, pd.deleting);
      expire_timer_stop("History");
      return false;
    }
  }
}

// States 2 and 3: one call of the store's expire work.
void delete_phase() {
  debugmsg("expire: Expire3 exit %d %d \n", pd.state, pd.deleting);
  expire_timer_start("Delete Files");
  pd.deleting = doexpire();
  expire_timer_stop("Delete Files");
  if (pd.deleting >= 0) return;
  expire_counts().kills = 0;
  if (pd.state == 2) {
    pd.state = 1;
    pd.pass++;
    return;
  }
  debugmsg("expire: Expire566 exit %d %d \n", pd.state, pd.deleting);
  history_switch();
  pd.state = 4;
}

void pass_step(long start_ms) {
  switch (pd.state) {
    case 0:
      pass_start();
      return;
    case 1:
      if (!walk(start_ms)) return;
      [[fallthrough]];
    case 2:
    case 3:
      delete_phase();
      return;
    default:
      debugmsg("expire: Expire4 exit %d %d \n", pd.state, pd.deleting);
      if (pd.state == 4) {
        hist_check("hist_state4");
        pass_end();
      } else {
        debugmsg("expire: Expire5 exit %d %d \n", pd.state, pd.deleting);
      }
  }
}

// Skips the step while channels are ready, in a normal server that is not
// a master: true when the step is skipped.
bool paced() {
  if (is_master() || expire_mode() || config_bool(cfg::EXPIRE_FAST)) return false;
  long delay = config_num(cfg::EXPIRE_DELAY);
  if ((now() - pd.last_step_end > delay && pd.skipped > 1) || pd.skipped > SKIPS_MAX) {
    debugmsg("expire: Doing a bit of expiring anyway %d \n", pd.skipped);
    return false;
  }
  pd.skipped++;
  return nntp_poll() != 0;
}

// ---- The pile pass --------------------------------------------------------------------------

// The pile pass: state 0 deletes buckets, 1 patches the index, 2 walks the
// history, 3 ends. The walk keeps its own place, apart from the rule pass.
struct pile_data {
  int state = 0;
  int walk_state = 0;            // 0 start, 1 walking
  int64_t restart_pos = 0;
  char restart_id[HIST_ID_MAX + 1] = {};
};
pile_data pp;

void pile_pass_end() {
  pp.state = 0;
  pass_finish("Expire completed\n");
  pile_deleted_clear();
}

void pile_pass_start() {
  pile_deleted_clear();
  pass_reset(false);
  pp.walk_state = 0;
}

// The lines added to history.dat since the walk met its end, decided too,
// then the new history in place of the old.
int pile_history_switch(int64_t walk_end) {
  tell_master("history_flush_pause");
  hist_flush();
  for (const char* line = hist_seek(walk_end); line && !expire_has_failed(); line = hist_next()) {
    pd.processed++;
    expire_pile_item(line);
  }
  if (expire_has_failed()) {
    tell_master("history_flush_unpause");
    return -1;
  }
  new_history_in_place("pile_switch_before", "pile_switch_after");
  tell_master("history_flush_unpause");
  return pd.switched ? 1 : -1;
}

// One slice of the pile history walk: 1 complete, 0 yielded, -1 failed.
int pile_history_slice(long start_ms) {
  time_t start = now();
  const char* line = nullptr;
  if (pp.walk_state == 0) {
    expire_group_low_reset();
    hist_flush();
    line = hist_seek(0);
    if (!line) {
      emsg("Nothing to expire\n");
      return -1;
    }
    pd.processed++;
    expire_pile_item(line);
    if (expire_has_failed()) return -1;
    pp.restart_pos = hist_tell();
    line = hist_next();
    if (!line) return pile_history_switch(hist_tell());
    line_id(line, pp.restart_id);
    pp.walk_state = 1;
  } else {
    line = hist_seek(pp.restart_pos);
    if (line) debugmsg("expire: restart search from {%s} \n", line);
    const char* found = nullptr;
    for (int i = 0; line && i < RESTART_SEARCH && pp.restart_pos != 0; i++, line = hist_next())
      if (std::strstr(line, pp.restart_id)) {
        debugmsg("expire: pile Found restart position {%s} \n", line);
        found = line;
        break;
      }
    if (!found) {
      emsg("expire: Failed to find restart position, %d {%s} \n", static_cast<int>(pp.restart_pos), pp.restart_id);
      found = hist_seek(pp.restart_pos);
    }
    if (!found) {
      emsg("expire: Failed to find restart position {%s} \n", pp.restart_id);
      return -1;
    }
    line = found;
  }
  for (int n = 1;; n++) {
    pd.processed++;
    if (debug_on()) debugmsg("Expire line (%s)\n", line);
    crash_point("pile_walk");
    expire_pile_item(line);
    pp.restart_pos = hist_tell();
    if (expire_has_failed()) return -1;
    line = hist_next();
    if (!line) return pile_history_switch(hist_tell());
    if (n > 1000 && n % CHECK_LINES == 0 && (now() - start > expire_quanta_get() || expire_step_yield(start_ms))) {
      line_id(line, pp.restart_id);
      debugmsg("expire: Expire exit2 %d %d \n", pp.walk_state, pd.deleting);
      return 0;
    }
  }
}

int expire_pile_history(long start_ms) {
  expire_timer_start("History");
  time_t start = now();
  int r = pile_history_slice(start_ms);
  expire_timer_stop("History");
  long took = static_cast<long>(now() - start);
  if (r == 0 && took > SLOW_STEP)
    wmsg("expire: pile Expire took %ld seconds. state=%d upto=%d\n", took, pp.walk_state, pd.deleting);
  if (r != 0) pp.walk_state = 0;
  return r;
}

void pile_step(long start_ms) {
  debugmsg("Expire pile %d\n", pp.state);
  switch (pp.state) {
    case 0: {
      pile_pass_start();
      pd.state = 1;
      int r = db_expire_pile();
      if (r < 0) {
        pp.state = 3;
      } else if (r > 0) {
        imsg("expire: pile, piles deleted, now patch the index\n");
        pp.state = 1;
        if (expire_mode()) {
          tell_master("index_pause");
          db_close_all();
        }
        db_caches_clear();
      }
      break;
    }
    case 1: {
      pd.pile_seconds = 0;
      int r = db_patch_index();
      if (r < 0) {
        pp.state = 3;
        break;
      }
      pp.state = 2;
      if (expire_mode()) {
        db_close_all();
        db_caches_clear();
        tell_master("index_unpause");
      }
      imsg("expire: pile, now process history file\n");
      break;
    }
    case 2: {
      time_t start = now();
      int r = expire_pile_history(start_ms);
      pd.pile_seconds += static_cast<int>(now() - start);
      if (r < 0) {
        if (!expire_has_failed()) expire_fail("pile history walk");
        pp.state = 3;
      } else if (r > 0) {
        imsg("expire: pile, finished, now switch to new index \n");
        pp.state = 3;
      }
      break;
    }
    default:
      pile_pass_end();
      break;
  }
  debugmsg("Expire pile done %d\n", pp.state);
}

}  // namespace

void expire_pile() { pile_step(expire_clock_ms()); }

// ---- One step -----------------------------------------------------------------------------

void expire_do() {
  long start_ms = expire_clock_ms();
  time_t start = now();
  int entry_state = pd.state;
  if (start - pd.last_check > HIST_CHECK_SECONDS) {
    hist_check("hist_check, 5 minutes");
    pd.last_check = start;
  }
  if (paced()) return;
  pd.skipped = 0;
  trace_mark(__FILE_NAME__, __LINE__);
  debugmsg("expire: Expire do %d %d %d \n", pd.state, pd.deleting, static_cast<int>(pd.restart_pos));
  if (!expire_modes_step()) {
    expire_use_set(disk_use_percent());
    if (ispile()) {
      expire_pile();
    } else {
      if (pd.state != pd.logged_state) {
        imsg("expire: Expire is upto state %d\n", pd.state);
        pd.logged_state = pd.state;
      }
      trace_mark(__FILE_NAME__, __LINE__);
      pass_step(start_ms);
    }
  }
  pd.last_step_end = now();
  long took = static_cast<long>(pd.last_step_end - start);
  if (took > SLOW_STEP)
    wmsg("expire: Expire took %ld seconds. state=%d was=%d upto=%d\n", took, pd.state, entry_state, pd.deleting);
}

int expire_state() { return pd.state; }

int& expire_processed_ref() { return pd.processed; }
int& expire_xover_seconds_ref() { return pd.xover_seconds; }
int& expire_resort_seconds_ref() { return pd.resort_seconds; }
bool& expire_resort_chained_ref() { return pd.resort_chained; }
void expire_mark_start() {
  pd.start_time = now();
  pd.finish_time = 0;
  strncpy0(pd.start_text, time_text(), sizeof pd.start_text - 1);
}
void expire_mark_finish() {
  pd.finish_time = now();
  strncpy0(pd.finish_text, time_text(), sizeof pd.finish_text - 1);
}

// ---- Failure and status ----------------------------------------------------------------------

const char* expire_report() {
  static char text[100];
  std::snprintf(text, sizeof text, "Daily expire report,start %d%% end %d%%", pd.start_use, disk_use_percent());
  return text;
}

string_object* expire_status() {
  if (!status_text) status_text = str_new();
  string_object* s = status_text;
  str_reset(s);
  if (!expire_mode() && spawn_expire_ok()) {
    if (!str_load_file(s, work_path("estatus.dat"))) {
      emsg("unable to read spawned expire status file\n");
      str_set(s, "Spawned expire status information unavailable\n\n");
    }
    return s;
  }
  const char* word = pd.finish_time ? "Done" : pd.start_time ? "Working" : "None";
  if (pd.state != 0) {
    long seconds = std::max<long>(1, static_cast<long>(now() - pd.start_time));
    pd.speed = static_cast<double>(expire_counts().examined) / static_cast<double>(seconds);
  }
  if (log_level_get() >= L_DEBUG) expire_timers_show(s);
  const expire_counters& c = expire_counts();
  str_printf(s, "%sExpire started at %s %s, start %d%% end %d%% \r\n", config_bool(cfg::SPAWN_EXPIRE) ? "Spawned " : "",
             pd.start_text, word, pd.start_use, pd.end_use);
  // "removed" is the articles the pass took off the spool, as an administrator
  // reads it; the history lines dropped are counted apart ("forgotten").
  str_printf(s, "  Processed %d removed %d forgotten %d deleting %d/%d/%d speed %g pass %d\r\n", pd.processed,
             c.whole, c.forgotten, c.expired, pd.deleting, c.whole, pd.speed, pd.pass);
  if (ispile())
    str_printf(s, "  Pile hist_mins %d, xover_mins %d, resort_mins %d, %s\r\n", pd.pile_seconds / 60,
               pd.xover_seconds / 60, pd.resort_seconds / 60, xover_fill_text());
  else
    str_printf(s, "  Xover_mins %d, resort_mins %d, %s\r\n", pd.xover_seconds / 60, pd.resort_seconds / 60,
               xover_fill_text());
  if (pd.finish_time) {
    long elapsed = static_cast<long>(pd.finish_time - pd.start_time);
    str_printf(s, "Expire finished at: %s, Elapsed %ld hours, %ld minutes\n", pd.finish_text, elapsed / 3600,
               elapsed % 3600 / 60);
  }
  str_append(s, "\r\n");
  return s;
}

int estatus_write() {
  string_object* s = expire_status();
  // The master shows the expire process's failure from this file only.
  str_append(s, expire_failed_text());
  if (str_save_file(s, work_path("estatus.dat"))) return 1;
  emsg("unable to write spawned expire status file\n");
  return 0;
}
