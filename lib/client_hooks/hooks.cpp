// Server hooks of the client programs.
//
// The library calls back into the server core and the feeds through the
// functions of lib/hooks.h. Every program that links the library without the
// server (torvaweb, vorn, vandrel, kestrick) links this file: each hook
// answers at once with the fixed answer of a client program and keeps no
// state. The definitions are weak, so a program that needs real behaviour
// (vorn's log, its exit routine, its input splitter and tick) replaces just
// those hooks with its own.
//
// Where a client program's answer would be a null text, this file answers
// "": the library's memory report appends these texts.
#include <cstdio>
#include <cstdlib>

#include "lib/hooks.h"
#include "lib/log.h"
#include "lib/str.h"

// A strong definition of the same hook in the program wins at link time, with no duplicate-symbol
// error. It must repeat the parameter list declared in lib/hooks.h exactly, as other parameter
// types would declare a different function and leave the one here in use.
#define HOOK __attribute__((weak))

// A fatal library condition ends a client program at once; its reason goes
// to the program's log first.
HOOK void torva_exit(const char* reason, const char* file, int line) {
  emsg("torva_exit %s from %s:%d \n", reason, file, line);
  std::fputs("Crashing\n", stdout);
  // The flush comes before the exit so that the line is out even if an exit handler or a static
  // destructor then hangs or crashes.
  std::fflush(stdout);
  // Runs the exit handlers and static destructors and never returns; the status 1 tells the
  // calling shell that the program failed.
  std::exit(1);
}
// All the role questions get 0, is_master() included: a client program is not a master by default,
// so code that asks for any of these roles skips that branch.
HOOK int is_reader() { return 0; }
HOOK int is_slave() { return 0; }
HOOK int is_master() { return 0; }
HOOK int is_readonly() { return 0; }
HOOK int is_readonly_master() { return 0; }
// The number becomes part of the temporary file names of lib/big.cpp: channel 7 spills to
// big/big_7_0, followed by the role mark and .tmp.
HOOK int slave_id() { return 0; }
HOOK const char* slave_listen_port() { return ""; }
HOOK int debug_mem_setting() { return 0; }
HOOK void log_level_init() {}
HOOK void log_level_set(const char*) {}
HOOK int expire_quanta_get() { return 1; }
HOOK void incoming_pause(int, const char*) {}
HOOK int disk_space_check() { return 1; }
HOOK void disk_space_failed() {}
HOOK void disk_space_recheck() {}

// Output for a channel is dropped here without a word, so a program that wants to see it must
// define the hook itself.
HOOK void chan_puts(int, const char*) {}
HOOK void chan_write(int, string_object*) {}
// No channel was opened. -1 lies outside the 0 to 799 that the big buffers accept, so passing it
// on to them is logged and refused.
HOOK int chan_open(const char*) { return -1; }
// The handler is not stored, so nothing here will ever call it; code that waits for its callback
// needs a real definition.
HOOK void chan_set_handler(int, chan_handler) {}
HOOK void chan_set_pieces(int, chan_handler) {}
HOOK void chan_set_idle_limit(int, int) {}
HOOK void chan_close_clear(int) {}
HOOK void chan_reset(int) {}
HOOK int chan_is_unused(int) { return 1; }
HOOK void chan_closed(int) {}
HOOK void chan_set_ipnum(int, const char*) {}
HOOK void setipname(int, const char*) {}
HOOK const char* chan_ipname(int) { return ""; }
HOOK const char* chan_ipnum(int) { return "xxx"; }
HOOK const char* chan_user(int) { return ""; }
HOOK int chan_has_access(int) { return 1; }
// Null, unlike the empty texts that the neighbouring hooks return. A caller can tell the two
// apart, so replacing one with the other changes the answer.
HOOK const char* chan_admit(int) { return nullptr; }
HOOK int chan_can_post(int) { return 1; }
HOOK int chan_is_feed_only(int) { return 0; }
HOOK int chan_can_post_group(int, const char*) { return 0; }
// With 0 here add_to_memory() in lib/big.cpp never marks a buffer as allowed to grow. It spills to
// its temporary file as soon as it holds more than big_size(): at a threshold of 50000, the append
// that makes 50001 bytes moves it to disk.
HOOK int chan_is_ihave(int) { return 0; }
HOOK long chan_speed_in(int) { return 1000000; }
HOOK long chan_speed_out(int) { return 100000000; }
HOOK void chan_count_refused(int) {}
HOOK void usage_count(int, long, long, long) {}
HOOK void io_count(int, long) {}
HOOK void access_load() {}
HOOK const char* access_reason() { return ""; }
HOOK void chan_ident_start(int) {}
HOOK void chan_read_input(int) {}
HOOK int chan_input_pending(int) { return 0; }
HOOK void ncmd_background(int) {}
HOOK void ncmd_reset(int) {}
HOOK void ncmd_fetch_wakeup(int) {}
HOOK void ncmd_group_ready(int) {}
HOOK int domain_select(int) { return 1; }
// The one hook whose answer comes from the configuration: with no domains to choose between, each
// key reads the program's general setting.
HOOK const char* domain_config(cfg key) { return config_str(key); }
HOOK void log_to_listeners(const char*) {}

HOOK int post_local(int, string_object*, const char*) { return 0; }
HOOK int post_to_file(string_object*, const char*, int) { return 1; }
HOOK int post_count_lines(string_object*) { return 0; }
HOOK void post_error_set(const char*) {}
HOOK void spam_flag_set(int) {}
HOOK string_object* status_report() {
  // Made on the first call and used again by each later one, so callers must not free it. A
  // pointer from an earlier call is the same object and sees the reset below, which keeps text
  // appended by one caller out of the next report.
  static string_object* report = str_new();
  str_reset(report);
  return report;
}
HOOK void manager_report_mail(const char*) {}
HOOK void stats_feed_clear() {}

HOOK int master_buildxover(int) { return 0; }
HOOK int master_xcached(int) { return 0; }
HOOK int master_xhit(int) { return 0; }
HOOK int master_db_flush() { return 0; }
HOOK void readers_setcached(int) {}
HOOK void slave_tell_newgroup(const char*, const char*, const char*, const char*, int) {}
HOOK void slave_tell_xactive(int, long, long, long, char, char) {}
HOOK void slave_tell_xbucket(int, int, int) {}
HOOK void slave_tell_cancel(int, int, int) {}
HOOK void slave_tell_cancel_reread() {}
HOOK void slaves_pause(int) {}
HOOK void readers_pause() {}
HOOK void readers_unpause() {}
HOOK void slaves_shutdown() {}
HOOK int tell_master(const char*) { return 0; }

HOOK long dbf_buffer_bytes() { return 0; }
HOOK const char* hist_status_line() { return ""; }
HOOK const char* group_status_line() { return ""; }

HOOK const char* group_name_lc(int, const char*, int) { return "nogroupname"; }
// The number is its own answer, so different groups stay different without a group table: 42 gives
// 42.
HOOK int group_gid(int group) { return group; }
HOOK long diskuse_get() { return 0; }
// Not 0, so a share worked out against it is defined: diskuse_get() of 0 over 100 gives 0.
HOOK long db_total_mb() { return 100; }

HOOK void cmdstat_mark(int) {}
HOOK void cmdstat_done(int) {}
// A constant, so the difference of two readings is 0. big_add() and big_get() still take a reading
// before their work and hand it to cmdstat_add(), which discards it.
HOOK long cmdstat_clock() { return 1; }
HOOK void cmdstat_add(const char*, long, long) {}
HOOK void cmdstat_begin(const char*) {}
HOOK void cmdstat_continue(const char*) {}
HOOK void cmdstat_end(const char*) {}

HOOK void suck_do() {}
HOOK void suck_set_idle() {}
HOOK int expire_running() { return 0; }
HOOK int expire_spawned() { return 0; }
HOOK int spawn_expire_ok() { return 0; }
HOOK int expire_request_resort() { return 0; }
HOOK int expire_request_xover() { return 0; }
HOOK int expire_request_upgrade() { return 0; }
HOOK int cmdq_add(const char*) { return 0; }
HOOK void suck_queue_init() {}

HOOK int feed_test_me(const char*, const char*, char**, const int*, const char*, long,
                      string_object*) {
  return 1;
}
HOOK int feed_article(const char*, const char*, char**, const int*, const char*, long, const char*,
                      string_object*) {
  return 1;
}
// Answers 0 where feed_test_me() and feed_article() above answer 1; keep the difference when
// editing them together.
HOOK int feed_test_timed(int, const char*, const char*, char**, int, const char*, long,
                         string_object*) {
  return 0;
}
HOOK int feed_queue(int, const char*, const char*, int) { return 1; }
HOOK int feed_me_accepts(const char*) { return 1; }
HOOK void feed_mask_add_group(int) {}
HOOK void feed_masks_reload() {}
HOOK int feed_any_live() { return 0; }
HOOK int feed_set_norules(int) { return 0; }
HOOK void feed_set_nospam(int) {}
HOOK int feed_spam_tested() { return 0; }
HOOK void spam_set_host(const char*) {}
HOOK void feed_stats_clear() {}

HOOK int control_message(const char*, string_object*) { return 0; }
HOOK void cancel_by_id(const char*) {}
HOOK int nocem_process(string_object*, char**, int) { return 0; }
HOOK int tomail_match(const char*, const char*, const int*, int, const char*, long) { return 0; }

HOOK int suck_queue_anyone(const char*, int, const char*, int) { return 1; }
HOOK void suck_request_list(int) {}
HOOK int suck_site_get(int, const char** host, const char** user, const char** password) {
  *host = *user = *password = "";
  return 0;
}
// -1 and not 0, since 0 could be taken for the index of a site.
HOOK int suck_site_of_group(const char*) { return -1; }
// The string is left as it was: a report being put together gains nothing from this call.
HOOK void suck_status(string_object*) {}
HOOK void suck_status_long(string_object*, const char*) {}
