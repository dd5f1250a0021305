#include "manager/expire_ctl.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "feeds/feed.h"
#include "lib/config.h"
#include "lib/hooks.h"
#include "lib/lib_file.h"
#include "lib/lib_text.h"
#include "lib/lib_time.h"
#include "lib/log.h"
#include "lib/spawn.h"
#include "maint/db_resort.h"
#include "maint/expire.h"
#include "newsdb/head_cache.h"
#include "newsdb/hist.h"
#include "server/jorsil_link.h"
#include "server/poster.h"
#include "server/torva_start.h"
#include "store/bsort.h"
#include "store/db_index.h"
#include "store/db_pile.h"
#include "store/db_start.h"
#include "store/group_dir.h"
#include "store/index_switch.h"
#include "store/pile_rule.h"
#include "upstream/suck.h"

namespace {

int spawned = 0;
int expire_pid = -1;

// The expire process learns its master's id from the environment, so that
// it can tell a master that is gone from one that started it.
constexpr const char* MASTER_ENV = "TORVA_EXPIRE_MASTER";
// ... and the groups an expire_groups empties, for the pass it runs.
constexpr const char* GROUPS_ENV = "TORVA_EXPIRE_GROUPS";
constexpr int KILL_WAIT_MS = 30000;
constexpr int KILL_STEP_MS = 100;
// How long a writer's start waits for an expire process of an earlier run
// that is still ending.
constexpr int GONE_WAIT_MS = 60000;

void done() { master_command_done(); }

// The master's caches of records and heads, after the expire process
// changed the index under them.
void caches_forget() {
  db_caches_clear();
  head_cache_clear();
}

// The master's index is held and read-only for the expire process: let it
// write again and replay what waited. The expire process may have taken
// listings meanwhile: nothing read before may be served from a cache.
void index_release() {
  db_set_index_readonly(0);
  db_close_all();
  db_index_resume();
  caches_forget();
}

// The expire process has ended: a hold of the index it asked for and did
// not release (it failed, or was stopped in the middle) ends with it, so
// that what arrived meanwhile reaches the index now.
void hold_end() {
  if (!spawned || !idx_held()) return;
  emsg("master: the expire process ended while the index was held for it, releasing the hold (%d records "
       "buffered)\n",
       idx_bf_count());
  index_release();
}

// After an expire process: the buckets and the index ranges it may have
// changed are checked.
void expire_checks() {
  // Buckets it deleted stay unusable until their records are zeroed; a
  // process that died before that left them only in dbtrim.dat.
  dbtrim_read_now();
  imsg("Check buckets incase expire deleted something\n");
  check_buckets_quiet();
  imsg("Checking index so item ranges are correct\n");
  bsort_ranges_reset();
  check_index();
}

void cmd_reuse_buckets() {
  dbtrim_clear();
  done();
}

void cmd_history_flush_pause() {
  hist_flush();
  hist_close();
  done();
  signal_wait();
  imsg("master: continuing after history_flush_unpause command - rereading history \n");
  hist_reload();
  imsg("master: reread of history completed\n");
  // The posters of the articles the expiry took go too.
  poster_compact();
}

void cmd_reread_history() {
  imsg("master: obsolete command, should not occur now\n");
  hist_reload();
  done();
}

void cmd_stop_write_dbi_index() {
  db_set_index_readonly(1);
  db_close_all();
  db_index_hold();
  done();
}

void cmd_index_pause() {
  imsg("expire: Told us to stop writing to the dbi.idx file\n");
  db_set_index_readonly(1);
  db_caches_clear();
  db_close_all();
  db_index_hold();
  done();
}

void cmd_index_unpause() {
  index_release();
  done();
}

void cmd_reread_dbi_index() {
  db_set_index_readonly(0);
  db_close_all();
  db_index_reload();
  db_caches_clear();
  done();
}

void cmd_expire_done() {
  db_close_all();
  caches_forget();
  done();
  const char* report = expire_report();
  imsg("%s\n", report);
  manager_report_mail(report);
  lib_sleep(1);
  // An expire that failed in its patch never said index_unpause: its hold
  // ends with it all the same.
  expire_kill();
  spawned = 0;
  expire_pid = -1;
  expire_checks();
  stats_feed_clear();
  feed_stats_clear();
}

void cmd_slave_flush_pause() {
  db_close_all();
  index_switch_pause();
  db_index_close();
  done();
  signal_wait();
  index_switch_resume();
  imsg("master: received slave_flush_unpause command\n");
}

struct master_row {
  const char* name;
  size_t length;
  void (*handler)();
};

constexpr master_row master_command_table[] = {
    {"reuse_buckets", 13, cmd_reuse_buckets},
    {"history_flush_pause", 19, cmd_history_flush_pause},
    {"reread_history", 14, cmd_reread_history},
    {"stop_write_dbi_index", 20, cmd_stop_write_dbi_index},
    {"index_pause", 11, cmd_index_pause},
    {"index_unpause", 13, cmd_index_unpause},
    {"reread_dbi_index", 16, cmd_reread_dbi_index},
    {"expire_done", 11, cmd_expire_done},
    {"slave_flush_pause", 17, cmd_slave_flush_pause},
};

int request_mode(void (*set_mode)()) {
  if (suck_state() == F_EXPIRE) {
    emsg("Already doing expire\n");
    return 0;
  }
  suck_request_expire(0);
  set_mode();
  return 1;
}

// In the expire process: it ends with the master that started it, and only
// one runs on a work area. One started by hand has no master to hold the
// index and the history for it: it runs only while no server writes the
// spool, and keeps the server's locks to its end.
bool expirer_may_run() {
  if (const char* master = std::getenv(MASTER_ENV)) {
    if (!spawn_parent_watch() || lib_atoi(master) != spawn_parent_id()) {
      emsg("expirer: the master that started it is gone\n");
      return false;
    }
  } else {
    char reason[1300];
    if (!db_lock_writer(reason, sizeof reason)) {
      emsg("expirer: %s; a running server expires its own spool (kestrick expire)\n", reason);
      std::fprintf(stderr, "torva -expire: not started: %s; a running server expires its own spool (kestrick expire)\n",
                   reason);
      return false;
    }
  }
  if (lib_lock_file(work_path("expire.lock")) != 1) {
    emsg("Expire already running\n");
    return false;
  }
  return true;
}

}  // namespace

int expire_running() { return suck_state() == F_EXPIRE || spawned; }

int expirer_has_master() { return std::getenv(MASTER_ENV) ? 1 : 0; }

int expire_spawned() { return spawned; }

int spawn_expire_ok() {
  if (!config_bool(cfg::SPAWN_EXPIRE)) return 0;
  // The expire process runs the pile pass only: the rule pass writes the
  // index and the history the master writes, and there it would be refused.
  if (db_piles_used() && ispile()) return 1;
  if (db_piles_used()) {
    static bool told = false;
    if (!told) emsg("spawn_expire true, but expire.conf has no pile rules: the upto rules expire in the server\n");
    told = true;
    return 0;
  }
  emsg("FATAL spawn_expire true, but piles not being used\n");
  emsg("See the documentation of piles (expire.conf) before setting spawn_expire\n");
  return 0;
}

namespace {

// The pattern of an expire_groups for the pass about to run here: its
// groups' listings go (and, with piles, their index records).
void expire_groups_apply(const char* pattern) {
  expire_groups_set(pattern);
  if (*pattern && ispile()) db_expire_groups_mark(pattern);
}

// An expire in the expire process or here, for the groups of the pattern
// ("" a normal expire): 1 accepted, 0 refused.
int expire_start_with(const char* pattern) {
  if (is_reader()) {
    imsg("slave: can't run an expire\n");
    return 0;
  }
  if (spawn_expire_ok()) {
    if (spawned) {
      imsg("master: external expire process already spawned\n");
      return 1;
    }
    imsg("spawning external expire process\n");
    tellmast_clear();
    char self[20];
    std::snprintf(self, sizeof self, "%d", spawn_self_id());
    setenv(MASTER_ENV, self, 1);
    if (*pattern)
      setenv(GROUPS_ENV, pattern, 1);
    else
      unsetenv(GROUPS_ENV);
    int pid = expire_start();
    unsetenv(GROUPS_ENV);
    if (pid > 0) {
      imsg("external expire process successfully spawned (pid=%d)\n", pid);
      expire_pid = pid;
      spawned = 1;
      return 1;
    }
    // No process: the expire runs here instead of never.
    emsg("could not spawn expire process\n");
  }
  if (suck_state() == F_EXPIRE) {
    emsg("Already doing expire\n");
    return 0;
  }
  expire_modes_clear();
  expire_groups_apply(pattern);
  suck_request_expire(0);
  return 1;
}

}  // namespace

int expire_spawn() { return expire_start_with(""); }

int expire_groups_start(const char* pattern) {
  imsg("Starting expire_groups to delete (%s) \n", pattern);
  return expire_start_with(pattern ? pattern : "");
}

int expire_request_xover() { return request_mode(expire_set_xover); }
int expire_request_rebuild() { return request_mode(expire_set_rebuild_index); }
int expire_request_resort() { return request_mode(expire_set_resort); }
int expire_request_upgrade() { return request_mode(expire_set_upgrade); }
int expire_request_reindex() { return request_mode(expire_set_reindex); }
int expire_request_refeed(int feed) {
  if (suck_state() == F_EXPIRE) {
    emsg("Already doing expire\n");
    return 0;
  }
  suck_request_expire(0);
  expire_set_refeed(feed);
  return 1;
}

void expire_set_pid(int pid) { expire_pid = pid; }

int expire_kill() {
  if (expire_pid <= 0) return 1;
  // Asked first: the expire process stops between its steps.
  spawn_signal(expire_pid, SIGTERM);
  int code = 0;
  bool ended = false;
  for (int waited = 0; waited < KILL_WAIT_MS && !ended; waited += KILL_STEP_MS) {
    ended = spawn_reap(expire_pid, &code) != 0;
    if (!ended) lib_sleep_ms(KILL_STEP_MS);
  }
  if (!ended) {
    emsg("expire process %d did not stop, killing it\n", expire_pid);
    spawn_signal(expire_pid, SIGKILL);
    while (!spawn_reap(expire_pid, &code)) lib_sleep_ms(KILL_STEP_MS);
  }
  expire_pid = -1;
  hold_end();
  return 1;
}

int expire_wait_gone() {
  const char* lock = work_path("expire.lock");
  if (lib_lock_busy(lock) != 1) return 1;
  // Its master was killed: it got SIGTERM and stops after its step.
  emsg("An expire process of the last run still ends, waiting for it (%s is locked)\n", lock);
  emsg_flush();
  for (int waited = 0; waited < GONE_WAIT_MS; waited += KILL_STEP_MS) {
    lib_sleep_ms(KILL_STEP_MS);
    if (lib_lock_busy(lock) != 1) return 1;
  }
  return 0;
}

void expire_child_check() {
  if (!spawned || expire_pid <= 0) return;
  int code = 0;
  if (!spawn_reap(expire_pid, &code)) return;
  emsg("master: expire process %d ended (status %d) without expire_done\n", expire_pid, code);
  spawned = 0;
  expire_pid = -1;
  index_release();
  expire_checks();
}

int expirer_run() {
  imsg("expirer: expire processing started\n");
  if (suck_state() == F_EXPIRE) {
    emsg("Expire already running\n");
    return 0;
  }
  if (!expirer_may_run()) return 0;
  expire_modes_clear();
  const char* pattern = std::getenv(GROUPS_ENV);
  if (pattern && *pattern) imsg("expirer: expire_groups to delete (%s)\n", pattern);
  expire_groups_apply(pattern ? pattern : "");
  suck_claim(F_EXPIRE);
  while (suck_state() != F_IDLE) {
    if (torva_stop_requested()) {
      imsg("expirer: stopped before the expire ended\n");
      return 0;
    }
    suck_expire_taken();
    expire_do();
    estatus_write();
    if (suck_expire_wanted()) suck_claim(F_EXPIRE);
  }
  tell_master("expire_done");
  imsg("expirer: expire processing done!\n");
  return 1;
}

void master_command(const char* text) {
  for (const master_row& row : master_command_table) {
    if (std::strncmp(text, row.name, row.length) != 0) continue;
    imsg("master: initiating expire command function (%.40s)\n", text);
    row.handler();
    return;
  }
  emsg("master: command not valid (%.40s)\n", text);
  done();
}

void expire_ctl_reset() {
  spawned = 0;
  expire_pid = -1;
}
