// stand-in: services of the feeds, gateways and management whose units are
// not built yet. Each answers as an idle system with no feeds, upstream
// sites, rules, gateways or expire process would. Each goes when its unit
// lands.
#include <cstdio>
#include <cstring>

#include "feeds/confirm.h"
#include "feeds/control.h"
#include "feeds/expire_ctl.h"
#include "feeds/feed.h"
#include "feeds/fts.h"
#include "feeds/getmail.h"
#include "feeds/live.h"
#include "feeds/manager.h"
#include "feeds/nocem.h"
#include "feeds/pull.h"
#include "feeds/readonly_posts.h"
#include "feeds/rules.h"
#include "feeds/suck.h"
#include "feeds/suck_sched.h"
#include "feeds/tomail.h"
#include "feeds/uucp_import.h"
#include "lib/hooks.h"
#include "lib/lib_text.h"
#include "lib/log.h"
#include "server/ncmd.h"
#include "server/ncmd_bg.h"

namespace {

int not_built(int ch, const char* line) {
  char word[100];
  strncpy0(word, lib_word(line, 0), sizeof word - 1);
  lib_lower(word);
  return ncmd_unknown(ch, word);
}

}  // namespace

void suck_set_idle() {}
void suck_queue_init() {}
void cmdq_add(const char*) {}
int suck_queue_anyone(const char*, int, const char*, int) { return 1; }
void suck_queue_feeder(int) {}
void suck_request_list(int) {}
int suck_site_get(int, const char** host, const char** user, const char** password) {
  *host = *user = *password = "";
  return 0;
}
void suck_status(string_object*) {}
void suck_status_long(string_object*, const char*) {}

// stand-in: no upstream client runs, so its states see no records.
int suck_get_item(char*, int) { return 0; }
int suck_check(char*, int) { return 0; }
int suck_getlist(char*, int) { return 0; }
int item_status(char*, int) { return 0; }
int suck_next(char*, int) { return 0; }
int stream_next(char*, int) { return 0; }
int stream_item(char*, int) { return 0; }
int stream_group(char*, int) { return 0; }
int suck_listgroup(char*, int) { return 0; }
int live_read(int, char*, int) { return 0; }
// stand-in: no live link has an article in transmission; its state ends.
void live_send_chunk(int ch) { ncmd_bg_end(ch); }

// stand-in: no expire process is ever started.
int expire_running() { return 0; }
int expire_spawned() { return 0; }
int spawn_expire_ok() { return 0; }
int expire_request_resort() { return 0; }
int expire_request_xover() { return 0; }
int expire_request_upgrade() { return 0; }
int expire_kill() { return 1; }
int expirer_run() { return 0; }

// stand-in: no feeds: every article is wanted locally and queued nowhere.
int feed_load() { return 1; }
void feed_close_programs() {}
void feed_flush() {}
void feed_sync() {}
int flushsite(const char*) { return 0; }
int feed_have_posting() { return 0; }
int feed_test_me(const char*, const char*, char**, const int*, const char*, long,
                 string_object*) {
  return 1;
}
int feed_article(const char*, const char*, char**, const int*, const char*, long, const char*,
                 string_object*) {
  return 1;
}
int feed_test_timed(int, const char*, const char*, char**, int, const char*, long,
                    string_object*) {
  return 0;
}
int feed_queue(int, const char*, const char*, int) { return 1; }
int feed_me_accepts(const char*) { return 1; }
void feed_mask_add_group(int) {}
void feed_masks_reload() {}
int feed_any_live() { return 0; }
void feed_set_norules(int) {}
void feed_set_nospam(int) {}
int feed_spam_tested() { return 0; }
void spam_set_host(const char*) {}
void feed_stats_clear() {}

// stand-in: no rules, control messages, NoCem, full-text index, pull links
// or mail gateways.
void rules_start() {}
void rules_set_output(rules_output_fn) {}
int control_message(const char*, string_object*) { return 0; }
void cancel_by_id(const char*) {}
int nocem_process(string_object*, char**, int) { return 0; }
int nocem_load() { return 1; }
void tomail_match(const char*, const char*, const int*, int, const char*, long) {}
void tomail_init() {}
void getmail_init() {}
void fts_init(const char*, int) {}
void pull_init() {}

// stand-in: the manager protocol is not built: its words are unknown.
int fcmd_hash_code(int ch, const char* line) { return not_built(ch, line); }
int manager_command(int ch, const char* line) { return not_built(ch, line); }

// ---- Steps of the background pass ------------------------------------------
// Weak, so a test (or the unit when it lands) replaces them.

#define STANDIN __attribute__((weak))

// stand-in: the upstream client stays idle: no sites, no connection, no job.
STANDIN int suck_state() { return F_IDLE; }
STANDIN int suck_expire_wanted() { return 0; }
STANDIN void suck_client_init() {}
STANDIN void suck_info_clear() {}
STANDIN void suck_lost_check() {}
STANDIN void suck_run() {}
STANDIN void suck_sites_load() {}
// stand-in: nothing is scheduled by the time of day.
STANDIN void suck_sched() {}

// stand-in: no expire can be started; no expire process leaves commands.
STANDIN int expire_spawn() { return 0; }
STANDIN void master_command(const char*) {}

// stand-in: no UUCP bags, spool trees, live links, NoCem queue, mail
// gateways, pull links, read-only servers or full-text index to serve.
STANDIN void spool_convert() {}
STANDIN void uucp_suck() {}
STANDIN void live_bkgnd() {}
STANDIN int nocem_del() { return 1; }
STANDIN void tomail_check() {}
STANDIN void getmail_check() {}
STANDIN void getmail_run() {}
STANDIN void pull_timers() {}
STANDIN void readonly_posts() {}
STANDIN void fts_expire() {}
STANDIN void fts_switch() {}
// stand-in: no feed has a group file (the feed definitions replace this).
STANDIN void feed_group_files_check() {}

// stand-in: no posting feed and no builtin or SMTP feed to kick.
STANDIN void feed_set_local(int) {}
STANDIN int feed_find_posting(char**, int) { return 0; }
STANDIN int feed_posting_selected() { return 0; }
STANDIN void feed_kick() {}

// stand-in: the bare address of an address header, as the control unit
// reads one.
STANDIN void control_address(char* text) {
  char copy[200];
  strncpy0(copy, text, sizeof copy - 1);
  const char* separators = " \t\n<>";
  for (char* word = std::strtok(copy, separators); word;
       word = std::strtok(nullptr, " \t\n<>()")) {
    if (word[0] == '(' || !std::strchr(word, '@')) continue;
    std::memmove(text, word, std::strlen(word) + 1);
    return;
  }
  debugmsg("control: Invalid address {%s} \n", text);
}

// stand-in: the address of a From value in angle brackets, as the
// confirmation unit reads one.
STANDIN const char* mail_address(const char* text) {
  static char out[600];
  char copy[600];
  strncpy0(copy, text, sizeof copy - 1);
  char* words[200];
  int n = lib_tokenize(copy, words, " \t\n", 200);
  for (int i = 0; i < n; i++)
    if (words[i][0] == '<') return strncpy0(out, words[i], sizeof out - 1);
  for (int i = 0; i < n; i++) {
    if (!std::strchr(words[i], '@')) continue;
    std::snprintf(out, sizeof out, "<%s>", words[i]);
    return out;
  }
  return "<>";
}
