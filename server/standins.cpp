// stand-in: services of the server core whose units are not built yet. Each
// answers as an idle server with no slaves, limits, users, domains or
// statistics would; a command whose handler is missing is answered as the
// dispatcher answers a word it does not know. Each goes when its unit lands.
#include <cstdio>

#include "lib/config.h"
#include "lib/hooks.h"
#include "lib/lib_file.h"
#include "lib/lib_proc.h"
#include "lib/lib_text.h"
#include "lib/log.h"
#include "lib/nntp_sock.h"
#include "lib/str.h"
#include "server/chan.h"
#include "server/chan_input.h"
#include "server/domain.h"
#include "server/jorsil_link.h"
#include "server/ml.h"
#include "server/ncmd.h"
#include "server/pidentd.h"
#include "server/pop.h"
#include "server/slave.h"
#include "server/stats_feed.h"
#include "server/usage.h"
#include "server/users.h"

namespace {

int not_built(int ch, const char* line) {
  char word[100];
  std::snprintf(word, sizeof word, "%s", lib_word(line, 0));
  lib_lower(word);
  return ncmd_unknown(ch, word);
}

long clock_counter = 0;

}  // namespace

// stand-in: no slaves: a single server listens on PORT and has no master.
const char* slave_listen_port() { return ""; }
void master_open() {}
void slave_request_timeout(int ch) { nntp_set_noselect(ch, 0); }
void slave_lost(int) {}
int master_buildxover(int) { return 0; }
int master_xcached(int) { return 0; }
int master_xhit(int) { return 0; }
int master_db_flush() { return 0; }
void readers_setcached(int) {}
void slave_tell_newgroup(const char*, const char*, const char*, const char*, int) {}
void slave_tell_xactive(int, long, long, long, char, char) {}
void slave_tell_xbucket(int, int, int) {}
void slaves_pause(int) {}
void readers_pause() {}
void readers_unpause() {}
void slaves_shutdown() {}
int tell_master(const char*) { return 0; }

// stand-in: expire and maintenance slices: EXPIRE_QUANTA, else 1 second (30
// in the expire process).
int expire_quanta_get() {
  long q = config_num(cfg::EXPIRE_QUANTA);
  if (q) return int(q);
  return expire_mode() ? 30 : 1;
}

// stand-in: incoming articles are never paused; the disks always have room.
void incoming_pause(int, const char*) {}
int disk_space_check() { return 1; }
void disk_space_failed() {}
void disk_space_recheck() {}

// stand-in: no connection or volume limits are kept.
int ml_login(int, const char*, const char*, int, int, long, char* text) {
  if (text) text[0] = 0;
  return 1;
}
void ml_logout(int) {}
void pf_reset() {}
void chan_count_refused(int) {}

// stand-in: no usage statistics or site statistics are kept.
void usage_count(int, long, long, long) {}
void usage_group(int, int) {}
void usage_add(int) {}
void stats_feed(const char*, long, int, int, int, double, double) {}
void stats_feed_clear() {}

// stand-in: no background output states exist yet; the step only hands on
// input that the splitter left waiting.
void ncmd_background(int ch) {
  if (chan_input_pending(ch) && !nntp_backgnd(ch)) chan_split_lines(ch);
}
void ncmd_reset(int ch) { ncmd_denied_reset(ch); }
void ncmd_fetch_wakeup(int) {}
void ncmd_group_ready(int) {}

// stand-in: no virtual domains.
int domain_load() { return 1; }
int domain_select(int) { return 1; }
const char* domain_config(cfg key) { return config_str(key); }

// stand-in: no ident lookups, POP3 logins or users file lookups.
void pidentd_enqueue(int) {}
int pidentd_reply(int, char*, int) { return 0; }
void pop_init() {}
int pop_auth_reply(int, char*, int) { return 0; }
int user_lookup(const char*, const char*, char**, int*, int) { return 0; }
void user_cache_add(const char*, const char*, char**, int) {}
int user_trust() { return 0; }
// stand-in: the users file is only made empty when missing.
void users_dat_create() {
  const char* path = config_path("users.dat");
  if (!file_exists(path)) file_touch(path);
}

// stand-in: local posting, posting files and status reports do nothing.
int post_local(int, string_object*, const char*) { return 0; }
int post_to_file(string_object*, const char*, int) { return 0; }
int post_count_lines(string_object*) { return 0; }
void post_error_set(const char*) {}
void spam_flag_set(int) {}
string_object* status_report() {
  static string_object* report = str_new();
  str_reset(report);
  return report;
}
void manager_report_mail(const char*) {}

// stand-in: command timers are not kept.
void cmdstat_mark(int) {}
void cmdstat_done(int) {}
long cmdstat_clock() { return clock_counter++; }
void cmdstat_add(const char*, long, long) {}
void cmdstat_begin(const char*) {}
void cmdstat_end(const char*) {}

// stand-in: handlers of the command set whose units are not built yet.
int ncmd_authinfo(int ch, const char* line) { return not_built(ch, line); }
int ncmd_xtauthent(int ch, const char* line) { return not_built(ch, line); }
int slave_command(int ch, const char* line) { return not_built(ch, line); }
int master_xhlookup(int ch, const char* line) { return not_built(ch, line); }
int slave_xactive(int ch, const char* line) { return not_built(ch, line); }
int slave_xhresult(int ch, const char* line) { return not_built(ch, line); }
int slave_xtpost(int ch, const char* line) { return not_built(ch, line); }
int jorsil_hello(int ch, const char* line) { return not_built(ch, line); }
int chan_realip(int ch, const char* line) { return not_built(ch, line); }
int chan_realip2(int ch, const char* line) { return not_built(ch, line); }
int ncmd_xreplic(int ch, const char* line) { return not_built(ch, line); }
int ncmd_check(int ch, const char* line) { return not_built(ch, line); }
int ncmd_xtsearch(int ch, const char* line) { return not_built(ch, line); }
int ncmd_xtfind(int ch, const char* line) { return not_built(ch, line); }
int ncmd_tlist(int ch, const char* line) { return not_built(ch, line); }
int ncmd_xtomail(int ch, const char* line) { return not_built(ch, line); }
int ncmd_xtistorva(int ch, const char* line) { return not_built(ch, line); }
int ncmd_article(int ch, const char* line) { return not_built(ch, line); }
int ncmd_xtarticle(int ch, const char* line) { return not_built(ch, line); }
int ncmd_body(int ch, const char* line) { return not_built(ch, line); }
int ncmd_head(int ch, const char* line) { return not_built(ch, line); }
int ncmd_ihave(int ch, const char* line) { return not_built(ch, line); }
int ncmd_post(int ch, const char* line) { return not_built(ch, line); }
int ncmd_stat(int ch, const char* line) { return not_built(ch, line); }
int ncmd_takethis(int ch, const char* line) { return not_built(ch, line); }
int ncmd_xttakethis(int ch, const char* line) { return not_built(ch, line); }
int ncmd_post_data(int, char*, int) { return 0; }
int ncmd_article_data(int, char*, int) { return 0; }


// ---- Background states and the read test (weak, for the listing commands) ------

#include "newsdb/group_access.h"
#include "server/access.h"
#include "server/ncmd_article.h"
#include "server/ncmd_bg.h"

#define STANDIN __attribute__((weak))

namespace {
int bg_states[CHAN_SLOTS];
int bg_downloads[CHAN_SLOTS];

// stand-in: a long listing ends at its first step.
void bg_end(int ch) {
  chan_puts(ch, ".\r\n");
  bg_states[ch] = BG_NONE;
  nntp_set_backgnd(ch, 0);
}
}  // namespace

// stand-in: a listing ends at its first step with nothing in it; the texts
// of the steps are not kept.
STANDIN void ncmd_set_background(int ch, int, int, long, int, int state) {
  bg_states[ch] = state;
  nntp_set_backgnd(ch, 1);
}
STANDIN int ncmd_bg_state(int ch) { return nntp_backgnd(ch) ? bg_states[ch] : BG_NONE; }
STANDIN void ncmd_bg_xover(int ch) { bg_end(ch); }
STANDIN void ncmd_bg_xhdr(int ch) { bg_end(ch); }
STANDIN void ncmd_bg_list(int ch) { bg_end(ch); }
STANDIN void ncmd_bg_names(int ch) { bg_end(ch); }
STANDIN void ncmd_bg_newgroups(int ch) { bg_end(ch); }
STANDIN void ncmd_bg_newnews(int ch, const char*) { bg_end(ch); }
STANDIN void ncmd_bg_set_header(int, const char*) {}
STANDIN void ncmd_bg_set_pattern(int, const char*) {}
STANDIN void ncmd_bg_set_query(int, const char*) {}
STANDIN void ncmd_bg_set_xtfind(int, const char*) {}
STANDIN int ncmd_group_downloads(int ch) { return bg_downloads[ch]; }
STANDIN void ncmd_group_downloads_add(int ch) { bg_downloads[ch]++; }

// stand-in: the read test asks the access rules every time.
STANDIN int ncmd_can_read_group(int ch, int group) {
  return group < 0 || chan_can_read_group(ch, group_name(group));
}
