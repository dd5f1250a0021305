// Services of the server (its core and its NNTP command front) and of the
// subsystems above that the library, the store, the news database and the
// maintenance passes call up into: the acceptance pipeline, for one, hands
// each article to the feed test, the spam filter, control messages, NoCem
// and the mail gateway, which sit above it and call it in turn.
//
// The server defines them in its own units, named under each heading, so a
// reader goes from a declaration here to the one that runs. Every other
// program links lib/client_hooks, whose versions do nothing or return
// constants, so the library works without the server. Channels are slot
// numbers 0..799.
#pragma once

#include "lib/config.h"

struct string_object;

// ---- Server core: process roles and shutdown --------------------------------
// Defined in server/torva_start.cpp, server/master.cpp, server/launcher.cpp, server/incoming.cpp,
// server/disk_space.cpp.

// Orderly end of the process: logs, runs the shutdown steps, "Exit completed",
// exit code 1 (during start-up, before the data is loaded, it writes
// nothing). A call during the shutdown returns at once.
void torva_exit(const char* reason, const char* file, int line);
int is_reader();
int is_slave();
int is_master();
int is_readonly();
int is_readonly_master();
int slave_id();
const char* slave_listen_port();
// 1 when the configuration file has a "debug_mem true" line; works before
// torva.conf was read.
int debug_mem_setting();
void log_level_init();
void log_level_set(const char* name);
int expire_quanta_get();
void incoming_pause(int on, const char* reason);
int disk_space_check();
void disk_space_failed();
void disk_space_recheck();

// ---- Server core: channels --------------------------------------------------
// Defined in server/chan_output.cpp, server/chan.cpp, server/access.cpp, server/chan_admit.cpp,
// server/usage.cpp, server/chan_input.cpp, nntp/ncmd_bg.cpp, server/domain.cpp.

// Record handler of a channel in state C_FN; called with "Channel Closing"
// and length -1 when the channel closes.
typedef void (*chan_handler)(int chan, const char* text, int length);

void chan_puts(int chan, const char* text);
void chan_write(int chan, string_object* s);
int chan_open(const char* host);
void chan_set_handler(int chan, chan_handler handler);
// While set, a C_FN channel hands this handler every line too long to be
// one record (the input layer's record limit or more), in pieces, in order,
// the line's CR LF ending its last piece: the owner is collecting article
// text. Shorter lines still reach the record handler. Null: a long line is
// cut like any record.
void chan_set_pieces(int chan, chan_handler handler);
void chan_set_idle_limit(int chan, int seconds);
void chan_close_clear(int chan);
void chan_reset(int chan);
int chan_is_unused(int chan);
void chan_closed(int chan);
void chan_set_ipnum(int chan, const char* text);
void setipname(int chan, const char* name);
const char* chan_ipname(int chan);
const char* chan_ipnum(int chan);
const char* chan_user(int chan);
int chan_has_access(int chan);
// Whether a connection the access rules admitted may keep its slot: null
// when it may, else the line that refuses it (slots kept back for feed
// peers and the own host, caps per address and network of readers).
const char* chan_admit(int chan);
int chan_can_post(int chan);
int chan_is_feed_only(int chan);
int chan_can_post_group(int chan, const char* group);
int chan_is_ihave(int chan);
// A channel's input and output limits in bytes a second: its own from the
// access rules, else MAX_SPEED and MAX_OUT; NNTP_NO_LIMIT when none is set.
long chan_speed_in(int chan);
long chan_speed_out(int chan);
void chan_count_refused(int chan);
void usage_count(int chan, long reads, long overviews, long bytes);
void io_count(int chan, long n);
void access_load();
const char* access_reason();
void chan_ident_start(int chan);
void chan_read_input(int chan);
int chan_input_pending(int chan);
void ncmd_background(int chan);
void ncmd_reset(int chan);
void ncmd_fetch_wakeup(int slot);
void ncmd_group_ready(int chan);
int domain_select(int chan);
const char* domain_config(cfg key);
void log_to_listeners(const char* line);

// ---- Server core: posting, status and statistics ----------------------------
// Defined in server/post_local.cpp, server/post_file.cpp, server/incoming.cpp,
// server/cmdstat.cpp, server/stats_feed.cpp.

int post_local(int chan, string_object* article, const char* text);
int post_to_file(string_object* text, const char* recipient, int flag);
// Removes local_%d.itm number n (a missing file is no error); 1.
int post_file_remove(int n);
// Tells the manager that a local post was blocked by the spam rules.
void spam_report_mail(string_object* article);
int post_count_lines(string_object* item);
void post_error_set(const char* text);
void spam_flag_set(int on);
string_object* status_report();
void manager_report_mail(const char* subject);
void stats_feed_clear();

// ---- Server core: master, slaves and read-only servers ----------------------
// Defined in server/master.cpp, server/readonly.cpp, server/slave.cpp, server/launcher.cpp.

int master_buildxover(int group);
int master_xcached(int group);
int master_xhit(int group);
int master_db_flush();
void readers_setcached(int group);
void slave_tell_newgroup(const char* name, const char* creator, const char* status,
                         const char* description, int gid);
void slave_tell_xactive(int group, long low, long high, long count, char cached, char status);
void slave_tell_xbucket(int fid, int area, int pile);
// A cancel this process noted (or took from the writer's cancel file): the
// slaves hide the article at once.
void slave_tell_cancel(int group, int number, int flag);
// The cancels waiting in cancel2.dat changed other than by appending (a
// cancel pass applied some to the index): the slaves read the file and the
// index afresh.
void slave_tell_cancel_reread();
void slaves_pause(int flag);
void readers_pause();
void readers_unpause();
void slaves_shutdown();
int tell_master(const char* command);

// ---- Status lines of the store and the news database -------------------------
// Defined in store/dbi.cpp, newsdb/hist.cpp, store/group_maint.cpp.

// Bytes of the index block cache; the history and group lines of the status
// and memory reports ("" in programs without a store).
long dbf_buffer_bytes();
const char* hist_status_line();
const char* group_status_line();

// ---- Store and news database: what the file layer names ----------------------
// Defined in store/group_access.cpp, store/diskuse.cpp, store/db_bucket.cpp.

// Lower-cased group name (static; "" for a bad number) and the group's gid,
// for the names of the older per-group spool layout.
const char* group_name_lc(int group, const char* file, int line);
int group_gid(int group);
// Spool use in thousands of bytes, and the configured spool size in MB.
long diskuse_get();
long db_total_mb();

// ---- Server core: command timers --------------------------------------------
// Defined in server/cmdstat.cpp.

// The operation kinds, in the order of the timer table's names ("WriteHist",
// "WriteXov", "DBFlush" ... "PartSnd").
enum op_timer : int {
  TIMER_WRITEHIST, TIMER_WRITEXOV, TIMER_DBFLUSH, TIMER_MCOMPACT, TIMER_DBADD,
  TIMER_DBFEED, TIMER_FLUSH1, TIMER_FLUSH10, TIMER_FLUSH60, TIMER_FLUSH180,
  TIMER_FLUSH800, TIMER_SLAVESND, TIMER_CANCEL, TIMER_DBOPEN, TIMER_DBADDDATA,
  TIMER_DBSEEK, TIMER_DBWRITE, TIMER_NNTPWRITE, TIMER_NNTPREAD, TIMER_LOOP,
  TIMER_NNTPREADSK, TIMER_NNTPDATA, TIMER_DOREST, TIMER_NNTPLINE, TIMER_IDATA,
  TIMER_IHAVEDO, TIMER_DBDEL, TIMER_XSORT, TIMER_DBTRIM, TIMER_BSORT,
  TIMER_ART_GET, TIMER_ART_SEND, TIMER_UNCOMPRESS, TIMER_XOPEN, TIMER_PART,
  TIMER_PARTSND, TIMER_KINDS
};

void cmdstat_mark(int kind);
void cmdstat_done(int kind);
long cmdstat_clock();
void cmdstat_add(const char* name, long start_ms, long start_clock);
void cmdstat_begin(const char* name);
// As cmdstat_begin, for a step that continues a command already counted.
void cmdstat_continue(const char* name);
void cmdstat_end(const char* name);

// ---- Feeds and management: background pass and expire ----------------------
// Defined in upstream/suck_do.cpp, upstream/suck.cpp, manager/expire_ctl.cpp, manager/cmdq.cpp,
// upstream/suck_queue.cpp.

void suck_do();
void suck_set_idle();
int expire_running();
int expire_spawned();
int spawn_expire_ok();
int expire_request_resort();
int expire_request_xover();
int expire_request_upgrade();
int cmdq_add(const char* command);
void suck_queue_init();

// ---- Feeds and management: feeds and the spam filter ------------------------
// Defined in feeds/feed_test.cpp, feeds/feed_queue.cpp, feeds/feed.cpp, filters/spam.cpp.

int feed_test_me(const char* msgid, const char* distribution, char** groups, const int* gnums,
                 const char* path, long size, string_object* item);
// location: the store_location text ("group:number:fid:offset:length:area:
// pile") of the stored article; null for an article not stored here.
int feed_article(const char* msgid, const char* distribution, char** groups, const int* gnums,
                 const char* path, long size, const char* location, string_object* item);
int feed_test_timed(int feed, const char* msgid, const char* path, char** groups, int flags,
                    const char* distribution, long size, string_object* item);
int feed_queue(int feed, const char* msgid, const char* location, int retries);
int feed_me_accepts(const char* group);
void feed_mask_add_group(int group);
void feed_masks_reload();
int feed_any_live();
// The feed tests skip their rule sets and the spam test (1) or run them
// (0); answers the flag it replaces.
int feed_set_norules(int flag);
// feed_set_norules on for a scope (one article's store) and back to what it
// was after it, whatever way the scope is left. Off leaves the flag alone.
struct feed_norules_scope {
  int before = -1;  // -1: not switched
  explicit feed_norules_scope(bool on) {
    if (on) before = feed_set_norules(1);
  }
  ~feed_norules_scope() {
    if (before >= 0) feed_set_norules(before);
  }
  feed_norules_scope(const feed_norules_scope&) = delete;
  feed_norules_scope& operator=(const feed_norules_scope&) = delete;
};
void feed_set_nospam(int on);
int feed_spam_tested();
void spam_set_host(const char* name);
void feed_stats_clear();

// ---- Feeds and management: control messages, NoCem, mail ---------------------
// Defined in control/control.cpp, control/nocem.cpp, mail/tomail.cpp.

int control_message(const char* control, string_object* item);
void cancel_by_id(const char* msgid);
int nocem_process(string_object* item, char** groups, int count);
int tomail_match(const char* subject, const char* xref, const int* gnums, int count,
                  const char* location, long size);

// ---- Feeds and management: upstream client ----------------------------------
// Defined in upstream/suck_queue.cpp, upstream/suck_site.cpp.

int suck_queue_anyone(const char* group, int flag, const char* file, int line);
void suck_request_list(int site);
int suck_site_get(int site, const char** host, const char** user, const char** password);
// The upstream site that carries the group (the highest whose patterns take
// it), -1 when none does.
int suck_site_of_group(const char* name);
void suck_status(string_object* out);
void suck_status_long(string_object* out, const char* group);
