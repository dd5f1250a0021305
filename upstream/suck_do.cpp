#include "upstream/suck_do.h"

#include <ctime>

#include "control/nocem.h"
#include "control/pgp.h"
#include "feeds/feed.h"
#include "feeds/live.h"
#include "feeds/readonly_posts.h"
#include "filters/spam.h"
#include "fts/fts.h"
#include "lib/config.h"
#include "lib/hooks.h"
#include "lib/lib_file.h"
#include "lib/log.h"
#include "lib/mem.h"
#include "lib/nntp_wait.h"
#include "lib/pool.h"
#include "lib/trace.h"
#include "mail/getmail.h"
#include "mail/tomail.h"
#include "manager/expire_ctl.h"
#include "manager/spool_convert.h"
#include "newsdb/header_host.h"
#include "newsdb/hist.h"
#include "newsdb/hist_maint.h"
#include "newsdb/item_store.h"
#include "newsdb/xover_cache.h"
#include "newsdb/xover_expire.h"
#include "server/chan.h"
#include "server/cmdstat.h"
#include "server/incoming.h"
#include "server/jorsil_link.h"
#include "server/readers.h"
#include "server/server_timed.h"
#include "server/stats_feed.h"
#include "server/torva_start.h"
#include "server/usage.h"
#include "store/active_pat.h"
#include "store/bsort.h"
#include "store/db_bucket.h"
#include "store/db_cancel.h"
#include "store/db_get.h"
#include "store/db_pile.h"
#include "store/db_sort.h"
#include "store/db_start.h"
#include "store/diskuse.h"
#include "store/group.h"
#include "store/group_maint.h"
#include "store/group_times.h"
#include "upstream/pull.h"
#include "upstream/suck.h"
#include "upstream/suck_sched.h"
#include "upstream/uucp_import.h"

namespace {

constexpr int SLOW_SECONDS = 2;

// Process-wide state of the pass; all 0 at start, so the first pass runs
// every set.
struct pass_state {
  time_t last_second;  // the last pass that ran the new-second set
  time_t t_1, t_10, t_60, t_180, t_800, t_7200;  // when each set last ran
  time_t checkpoint;   // start of the steps the next label accounts for
  bool sites_loaded;   // the upstream site table was loaded
  bool client_ready;   // the upstream client's objects were made
  int stats_minute;    // minute of the hour of the last "stats:" line
  int batchn;          // SUCK_BATCHN as last read
  long batchsize;      // SUCK_BATCHSIZE as last read
  int timeout;         // SUCK_TIMEOUT as last read
};

pass_state bg{};

time_t clock_now() { return nntp_clock(); }

// Ends a labelled step: warns when the steps since the last checkpoint took
// too long.
void step_done(const char* label) {
  time_t t = clock_now();
  long took = long(t - bg.checkpoint);
  if (took > SLOW_SECONDS) wmsg("slow: %s %d seconds\n", label, int(took));
  bg.checkpoint = t;
}

// True when more than `period` seconds passed since `timer`.
bool due(time_t timer, long period) { return clock_now() - timer > period; }

// The set of a new second; `second` is the second the pass began in.
void new_second_set(time_t second) {
  item_write_behind();
  if (!is_reader() && expire_spawned()) {
    expire_child_check();
    const char* command = expire_spawned() ? master_command_read() : nullptr;
    if (command) master_command(command);
  }
  xidle_step();
  spam_copies_flush();
  cmdstat_mark(TIMER_FLUSH1);
  if (is_readonly_master()) {
    reader_pause_wait();
    // No link tells a read-only server of cancels: it reads the writer's file.
    cancel_follow();
  }
  spool_convert();
  step_done("suck_convert");
  live_bkgnd();
  step_done("live_idle");
  db_piles_tick();
  step_done("db_idle");
  if (!incoming_paused() && !is_reader())
    uucp_suck();
  else
    uucp_rest();
  step_done("uucp_suck");
  // The second the pass began in, not the clock now: a UUCP slice ends at
  // the change of second, and the next pass runs that second's slice.
  bg.last_second = second;
  suck_sched();
  gateway_checks();
  step_done("suck_sched");
  busy_sample();
  step_done("ncmd_backgnd");
  group_backgnd();
  step_done("group_backgnd");
  server_timed_second(second);
  cmdstat_mark(TIMER_CANCEL);
  cancel_process();
  cmdstat_done(TIMER_CANCEL);
  if (suck_state() == F_EXPIRE || suck_expire_wanted())
    sort_lastmb_finish();
  else
    sort_lastmb_tick();
  debugmsg("nocem: Background\n");
  if (!is_reader()) nocem_del();
  bsort_sched();
  cmdstat_done(TIMER_FLUSH1);
  Hque_background();
  if (is_readonly_master())
    active_pat_read();
  else if (config_bool(cfg::SLAVE_BYFILE) && is_reader())
    active_pat_read();
  slave_pause_wait();
}

void auto_expire() {
  long limit = config_num(cfg::AUTOEXPIRE);
  if (db_piles_used() || limit <= 0 || suck_state() == F_EXPIRE) return;
  int use = disk_use_percent();
  if (use <= limit) return;
  wmsg("Auto Expire, usage %d%% is > %d%%\n", use, int(limit));
  expire_spawn();
}

void set_10() {
  const char* getmail_at = config_str(cfg::GETMAIL_AT);
  if (schedule_match(*getmail_at ? getmail_at : "*3 *")) getmail_run();
  pull_timers();
  feed_group_files_check();
  // Timing is on unless a TIMING line switches it off.
  cmdstat_enable(config_bool(cfg::TIMING));
  xover_write_cache_step();
  db_slave_index_check();
  bg.batchn = int(config_num(cfg::SUCK_BATCHN));
  bg.batchsize = config_num(cfg::SUCK_BATCHSIZE);
  slave_requests_timeout();
  bg.t_10 = clock_now();
  emsg_flush();
  step_done("emsg_flush");
  bg.timeout = int(config_num(cfg::SUCK_TIMEOUT));
  auto_expire();
  mem_check();
  chan_ihave_timeout();
  if (is_readonly_master()) {
    active_pat_read();
    group_rescan();
  }
  if (is_writer()) readonly_posts();
  server_timed_ten();
}

void set_60() {
  nread_hourly();
  server_timed_minute();
  debugmsg("suck: flush 60 \n");
  bg.t_60 = clock_now();
  item_flush();
  step_done("item_flush");
  debugmsg("suck: flush 60 part 2 \n");
  chan_idle_check();
  debugmsg("suck: Chan purge done\n");
  step_done("chan_purge");
  times_flush();
  step_done("times_flush");
  diskuse_sync();
  step_done("mem_flush");
  pool_trim();
  step_done("p_flush");
  fts_expire();
  step_done("fts_background");
  group_used_flush();
  step_done("group_used_flush");
  stats_feed_log();
  step_done("stats_show_changes");
  if (is_readonly_master()) hist_catchup();
  if (is_writer()) group_write();
  if (!is_reader()) lost_index_process();
}

void set_180() {
  suck_info_clear();
  debugmsg("suck: flush 300 part 2 \n");
  bg.t_180 = clock_now();
  feed_flush();
  step_done("feed_flush");
  hist_flush();
  step_done("hist_flush");
  db_close_files();
  step_done("db_flush");
  db_later_retry();
  group_write();
}

void set_800() {
  debugmsg("suck: suck 20 minutes\n");
  feed_sync();
  bg.t_800 = clock_now();
  group_write();
  step_done("group_write");
  debugmsg("suck: fts_reload\n");
  if (*config_str(cfg::FTS_DIR)) fts_switch();
  debugmsg("suck: fts_reload_done\n");
}

void timed_sets() {
  if (due(bg.t_1, 1)) {
    bg.t_1 = clock_now();
    chan_line_timeout();
    if (is_writer()) readonly_posts();
  }
  if (due(bg.t_10, 10)) set_10();
  if (due(bg.t_60, 60)) set_60();
  if (due(bg.t_180, is_master() ? 60 : 180)) set_180();
  if (due(bg.t_800, 800)) set_800();
  if (due(bg.t_7200, 7200)) {
    bg.t_7200 = clock_now();
    group_save();
  }
}

void client_step() {
  int state = suck_state();
  debugmsg("lib: suck_do, State {%s}\n",
           state >= 0 && state < F_STATE_COUNT ? suck_state_names[state] : "?");
  suck_lost_check();
  if (is_reader()) return;
  suck_run();
}

}  // namespace

void suck_do() {
  bg.checkpoint = clock_now();
  if (!bg.sites_loaded) {
    suck_sites_load();
    bg.sites_loaded = true;
  }
  trace_mark(__FILE_NAME__, __LINE__);
  server_timed_pass();
  // Every pass: a finished gpgv ended the wait, its verdict is due now.
  pgp_poll();
  time_t second = clock_now();
  if (second != bg.last_second) {
    new_second_set(second);
  } else {
    // A reader waits for a body or group request: it leaves now, not at the
    // next second.
    if (hque_length() > 0) Hque_background();
    if (suck_state() == F_IDLE) return;
  }
  if (!bg.client_ready) {
    suck_client_init();
    bg.client_ready = true;
  }
  timed_sets();
  client_step();
}

void gateway_checks() {
  tomail_check();
  getmail_check();
  if (config_bool(cfg::DISKIO_MIN)) return;
  time_t t = clock_now();
  struct tm local {};
  if (!localtime_r(&t, &local)) return;
  if (local.tm_min % 5 != 0 || local.tm_min == bg.stats_minute) return;
  bg.stats_minute = local.tm_min;
  imsg("stats: %s\n", chan_summary());
}

int suck_batchn() { return bg.batchn; }
long suck_batchsize() { return bg.batchsize; }
int suck_timeout() { return bg.timeout; }

void suck_do_reset() { bg = pass_state{}; }
