// stand-in: services of the feeds, gateways and management whose units are
// not built yet. Each answers as an idle system with no feeds, upstream
// sites, gateways or expire process would. Each goes when its unit
// lands.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "feeds/cmdq.h"
#include "feeds/confirm.h"
#include "feeds/expire_ctl.h"
#include "feeds/feed.h"
#include "feeds/feed_queue.h"
#include "feeds/getmail.h"
#include "feeds/manager.h"
#include "feeds/manager_words.h"
#include "feeds/pull.h"
#include "feeds/readonly_posts.h"
#include "feeds/suck.h"
#include "feeds/suck_generate.h"
#include "feeds/suck_sched.h"
#include "feeds/tomail.h"
#include "feeds/uucp_import.h"
#include "lib/config.h"
#include "lib/hooks.h"
#include "lib/lib_text.h"
#include "lib/log.h"
#include "lib/str.h"
#include "server/ncmd.h"
#include "server/ncmd_bg.h"

// stand-in: no expire process is ever started.
int expire_running() { return 0; }
int expire_spawned() { return 0; }
int spawn_expire_ok() { return 0; }
int expire_request_resort() { return 0; }
int expire_request_xover() { return 0; }
int expire_request_upgrade() { return 0; }
int expire_kill() { return 1; }
int expirer_run() { return 0; }

// stand-in: no pull links.
void pull_init() {}

// ---- Steps of the background pass ------------------------------------------
// Weak, so a test (or the unit when it lands) replaces them.

#define STANDIN __attribute__((weak))

// stand-in: nothing is scheduled by the time of day.
STANDIN void suck_sched() {}

// stand-in: no expire can be started; no expire process leaves commands.
STANDIN int expire_spawn() { return 0; }
STANDIN void master_command(const char*) {}

// stand-in: no UUCP bags, spool trees, mail gateways, pull links or
// read-only servers to serve.
STANDIN void spool_convert() {}
STANDIN void uucp_suck() {}
STANDIN void pull_timers() {}
STANDIN void readonly_posts() {}
// stand-in: no posting confirmations are sent.
STANDIN void tell_user(string_object*, string_object*, const char*) {}

// stand-in: no background command runs (the queue below only holds them).
STANDIN int cmdq_next() { return 0; }

// stand-in: a fetched group list is dropped unprocessed: generation and
// matching end at once, descriptions are not stored.
STANDIN void suck_generate_start() {}
STANDIN void suck_generate() {
  suck_list_free();
  suck_set_idle();
}

// ---- Upstream sites, the fetching queue and the background commands ---------

namespace {

std::vector<std::string> command_queue;
constexpr size_t COMMANDS_MAX = 100;

}  // namespace

// stand-in: the background command queue holds up to 100 commands; no
// upstream client runs them yet.
STANDIN void cmdq_add(const char* command) {
  if (command_queue.size() >= COMMANDS_MAX) {
    emsg("Cannot add to cmd que %s\n", command);
    return;
  }
  command_queue.push_back(command);
}
STANDIN const char* cmdq_pop() {
  static std::string first;
  if (command_queue.empty()) return nullptr;
  first = command_queue.front();
  command_queue.erase(command_queue.begin());
  return first.c_str();
}
STANDIN int cmdq_count() { return int(command_queue.size()); }
STANDIN const char* cmdq_item(int i) {
  if (i < 0 || size_t(i) >= command_queue.size()) return "thats most strnage";
  return command_queue[size_t(i)].c_str();
}

// stand-in: no group list is fetched, so no list file is matched.
STANDIN int matchfile(int ch, const char*) {
  manager_unknown(ch);
  return 0;
}
// stand-in: no pull link is open.
STANDIN void pull_clear() {}

// ---- Expire modes ------------------------------------------------------------

// stand-in: no expire process runs the special modes; every request is
// refused.
STANDIN int expire_request_rebuild() {
  emsg("expire: index rebuilds are not available\n");
  return 0;
}
STANDIN int expire_request_refeed(int) {
  emsg("expire: refeeds are not available\n");
  return 0;
}
STANDIN int expire_request_reindex() {
  emsg("expire: reindexing is not available\n");
  return 0;
}

// ---- Gateways -----------------------------------------------------------------

// stand-in: no group update mail.
STANDIN void gup_generate() {}
// stand-in: no spool conversion.
STANDIN void spool_convert_start(const char* dir) {
  emsg("Spool conversion of %s is not available\n", dir);
}
STANDIN void convert_set_mode(int) {}
STANDIN void convert_set_all_names() {}
STANDIN void convert_set_ms() {}
// stand-in: no outgoing feed summary lines.
STANDIN void feed_summary_log() {}
// stand-in: the feed table report without its lines.
STANDIN string_object* feed_stats_report() {
  static string_object* report = nullptr;
  if (!report) report = str_new();
  str_reset(report);
  return report;
}

// ---- Manager words whose units are not built ----------------------------------
// Each answers as a word this server does not know.

#define WORD_STANDIN(name)                                     \
  STANDIN int name(int ch, const manager_line&) {              \
    manager_unknown(ch);                                       \
    return 1;                                                  \
  }

// stand-in: the article maintenance words.
WORD_STANDIN(mw_cancel)
WORD_STANDIN(mw_reject)
WORD_STANDIN(mw_killitem)
WORD_STANDIN(mw_killone)
WORD_STANDIN(mw_delete_items)
WORD_STANDIN(mw_histforget)
WORD_STANDIN(mw_cancelitem)
STANDIN void item_info(int ch, const char*, const char*) { manager_unknown(ch); }
STANDIN void item_copy(int ch, const char*, const char*, int) { manager_unknown(ch); }
STANDIN void group_copy(int ch, const char*, const char*) { manager_unknown(ch); }
STANDIN void subject_copy(int ch, const char*, const char*, const char*, const char*, int) {
  manager_unknown(ch);
}
STANDIN void backup_groups(int ch, const char*) { manager_unknown(ch); }
STANDIN void spool_remove_tree(int ch) { manager_unknown(ch); }

// stand-in: the string pool tests and the crash tests.
WORD_STANDIN(mw_test_strings)
WORD_STANDIN(mw_test_strings2)
WORD_STANDIN(mw_test_strings3)
WORD_STANDIN(mw_test_stack)
WORD_STANDIN(mw_crash_now)
WORD_STANDIN(mw_abort_now)
WORD_STANDIN(mw_memdebug_die)
WORD_STANDIN(mw_corrupt_mem)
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
