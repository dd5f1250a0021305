// stand-in: services of the feeds, gateways and management whose units are
// not built yet. Each answers as an idle system with no feeds, upstream
// sites, rules, gateways or expire process would. Each goes when its unit
// lands.
#include <cstdio>
#include <cstring>

#include "feeds/cmdq.h"
#include "feeds/confirm.h"
#include "feeds/control.h"
#include "feeds/expire_ctl.h"
#include "feeds/feed.h"
#include "feeds/feed_queue.h"
#include "feeds/fts.h"
#include "feeds/getmail.h"
#include "feeds/live.h"
#include "feeds/manager.h"
#include "feeds/nocem.h"
#include "feeds/pull.h"
#include "feeds/readonly_posts.h"
#include "feeds/rules.h"
#include "feeds/spam.h"
#include "feeds/suck.h"
#include "feeds/suck_generate.h"
#include "feeds/suck_sched.h"
#include "feeds/tomail.h"
#include "feeds/uucp.h"
#include "feeds/uucp_import.h"
#include "lib/config.h"
#include "lib/hooks.h"
#include "lib/lib_text.h"
#include "lib/log.h"
#include "lib/str.h"
#include "server/ncmd.h"
#include "server/ncmd_bg.h"

// stand-in: the background command queue takes no commands.
void cmdq_add(const char*) {}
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

// stand-in: no spam filter: nothing is spam and there are no phrases.
void spam_set_host(const char*) {}
int spam_test(string_object*, int, char*, int) { return 0; }
void spam_load_phrases(const char*) {}
void spam_phrases_clear() {}
void spam_hash_add(const char*) {}
void rules_reject_save(string_object*) {}

// stand-in: the filter rules language is not built: a rules file compiles to
// no rule set, so the feed takes articles without it.
rule_set* rules_compile(const char* path) {
  emsg("rules: filter rules are not available, %s not used\n", path);
  return nullptr;
}
void rules_free(rule_set*) {}
int rules_run(rule_set*, const char*, long, char* reason, int size) {
  strncpy0(reason, "No Rule Applied", size - 1);
  return 1;
}
int rules_skip_filter(const rule_set*) { return 0; }
int rules_skip_from(const rule_set*) { return 0; }
int rules_skip_dup(const rule_set*) { return 0; }
void score_clear() {}
void score_load(const char*) {}

// stand-in: no UUCP batches are written.
void uucp_add(int, string_object*) {}
void uucp_batch_close(int) {}

// stand-in: no live link is ever open, so a live feed's article goes to its
// queue file; no pool holds items.
void live_send(int feed, const char* msgid, const char* location, string_object*) {
  if (location && *location) feed_queue(feed, msgid, location, 0);
}
void live_pool_flush() {}
void live_lost(int) {}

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

// stand-in: the manager word tables are not built: no word is known, so
// every fcmd line that proves the password answers as for an unknown word.
__attribute__((weak)) int manager_words(int, const manager_line&, manager_section) { return 0; }
__attribute__((weak)) int manager_maintenance(int, const char*, const char*) { return 0; }

// ---- Steps of the background pass ------------------------------------------
// Weak, so a test (or the unit when it lands) replaces them.

#define STANDIN __attribute__((weak))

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

// stand-in: no posting confirmations are sent.
STANDIN void tell_user(string_object*, string_object*, const char*) {}

// stand-in: no background commands are queued.
STANDIN int cmdq_next() { return 0; }
STANDIN const char* cmdq_pop() { return nullptr; }
STANDIN int cmdq_count() { return 0; }
STANDIN const char* cmdq_item(int) { return ""; }

// stand-in: a fetched group list is dropped unprocessed: generation and
// matching end at once, descriptions are not stored.
STANDIN void suck_generate_start() {}
STANDIN void suck_generate() {
  suck_list_free();
  suck_set_idle();
}
STANDIN void matchsite_step() {
  suck_matchsite_clear();
  suck_list_free();
  suck_set_idle();
}
STANDIN void do_names() {
  if (string_object* list = suck_list()) str_reset(list);
}

// stand-in: no pull links: every group goes to the upstream client.
STANDIN int pull_active(int) { return 0; }
STANDIN int pull_take_group(int, int, int) { return 0; }
STANDIN int pull_suck_group(int, int, int) { return 1; }
STANDIN const char* pull_status() { return ""; }
