/*
 * Hands each timed set of the background pass to the modules that do the work; the order of calls
 * matters where one step queues output that the next one looks at.
 */
#include "server/server_timed.h"

#include "lib/hooks.h"
#include "lib/lib_time.h"
#include "newsdb/hist.h"
#include "newsdb/xover_file.h"
#include "server/chan_admit.h"
#include "server/login_fail.h"
#include "server/master.h"
#include "server/ml.h"
#include "server/pidentd.h"
#include "server/pop.h"
#include "server/reader_count.h"
#include "server/readers.h"
#include "server/slave.h"
#include "server/spam_post.h"

void server_timed_pass() {
  pidentd_step();
  slave_catch_up_steps();
  // Sends only when 50 ms have passed since the last flush; otherwise it asks to be woken then.
  slave_batch_pass(mono_ms());
}

void server_timed_second(time_t second) {
  pop_auth_step();
  chan_admit_sweep();
  cmdstat_mark(TIMER_SLAVESND);
  // Flushed before slave_wait, which then counts slaves whose output is still stuck.
  slave_batch_flush();
  slave_wait();
  slave_sync_sweep(second);
  if (is_slave()) {
    master_hold_sweep(second);
    master_relay_sweep(second);
    master_link_retry();
    // The lookups by id find what the master wrote without a look of their own.
    hist_follow();
  }
  cmdstat_done(TIMER_SLAVESND);
}

void server_timed_ten() {
  if (is_slave()) master_link_check();
  master_xhit_read();
  master_setcached_read();
}

void server_timed_minute() {
  ml_flush();
  spam_post_decay();
  login_fail_log_flush();
  reader_count_sweep();
  if (is_slave()) hist_close();
  readers_unpause();
  xover_scan_drop_idle();
}
