// stand-in: services of units not built yet that the news database calls.
// Each answers as an idle, empty system would. They are weak, so the real
// unit (or a test) replaces them without touching the callers.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "lib/config.h"
#include "lib/date_parse.h"
#include "lib/hooks.h"
#include "lib/lib_time.h"
#include "lib/log.h"
#include "newsdb/expire.h"
#include "newsdb/expire_rule.h"
#include "newsdb/gage.h"
#include "newsdb/group_access.h"
#include "newsdb/hist_maint.h"
#include "newsdb/header_groups.h"
#include "newsdb/hcache.h"
#include "newsdb/item_access.h"
#include "newsdb/item_manage.h"
#include "newsdb/match_list.h"
#include "newsdb/part.h"
#include "newsdb/pile_rule.h"
#include "newsdb/xover_expire.h"

#define STANDIN __attribute__((weak))

// stand-in: no expiry ages are kept: DB_SORT_PILES piles (5 when unset, at
// most 30), none chosen yet.
STANDIN void gage_read() {}
STANDIN int sort_piles() {
  long n = config_num(cfg::DB_SORT_PILES);
  return n <= 0 ? 5 : static_cast<int>(std::min(n, 30L));
}
STANDIN int gage_current() { return 0; }

// stand-in: expire.conf defines no piles.
STANDIN int ispile() { return 0; }
STANDIN void pile_assign(int) {}
STANDIN int pile_sort(int) { return 0; }

// stand-in: no expire tables to allocate.
STANDIN int expire_init() { return 1; }

// stand-in: header-only groups are those HEADER_GROUPS names.
STANDIN int header_groups_match(const char* name) {
  const char* list = config_str(cfg::HEADER_GROUPS);
  return *list && match_list(list, name);
}
// stand-in: the HEADER_PREFETCH setting, but no whole group is ever
// downloaded: every request is refused.
STANDIN int header_prefetch_n() { return int(config_num(cfg::HEADER_PREFETCH)); }
STANDIN int header_group_request(int, int) { return 0; }

// stand-in: deleting an article by manager operation removes nothing yet.
STANDIN int item_delete(int, int) { return 1; }

// stand-in: no overview rebuild runs.
STANDIN void xidle_queue(int) {}
STANDIN int xover_expire_busy() { return 0; }

// stand-in: no body cache and no header host: no body can be fetched.
STANDIN int header_request(int, int) { return -1; }
STANDIN string_object* hcache_read(int, int, int, int* next) {
  if (next) *next = -1;
  return nullptr;
}
STANDIN int hcache_number(int) { return 0; }
STANDIN int hcache_errcode(int) { return 0; }
STANDIN const char* hcache_error(int) { return "No Error"; }
STANDIN int hdr_cache_parse(const char*, int*, int*) { return 0; }
// stand-in: the download marker in its stored form.
STANDIN const char* hdr_cache_marker(const char* source, const char* group, int number) {
  static char marker[700];
  std::snprintf(marker, sizeof marker, "\r\n:torva_hdr_cache1923:%.300s:%d:%.300s:-:-:\r\n", group,
                number, source);
  return marker;
}
// stand-in: no in-process expire: it ends at once.
STANDIN void expire_do() { suck_set_idle(); }
STANDIN const char* expire_mode_text() { return ""; }


// stand-in: no expire pass keeps phase timers or a failure text.
STANDIN void expire_timer_start(const char*) {}
STANDIN void expire_timer_stop(const char*) {}
STANDIN void expire_fail(const char*) {}

namespace {
bool too_old_ignored = false;
}  // namespace

// stand-in: the manager's switch that turns the age test off.
STANDIN void too_old_ignore() { too_old_ignored = true; }

// stand-in: the age test alone: older than TOO_OLD days (35 when unset) or
// dated more than 4 days ahead (unless FUTURE_OK) refuses.
STANDIN int too_old_check(const char* date) {
  if (too_old_ignored) return 0;
  long days = config_num(cfg::TOO_OLD);
  if (days == 0) days = 35;
  time_t t = nntp_date_parse(date ? date : "");
  time_t clock = now();
  time_t limit = clock - time_t(days) * 86400;
  if (t < limit) {
    imsg("too_old %d<%d days %d\n", int(t), int(limit), int(days));
    return 1;
  }
  if (config_bool(cfg::FUTURE_OK) || t <= clock + 345600) return 0;
  imsg("Dated in the future, %s (%d %d %d)\n", date, int(t), int(clock), int(time(nullptr)));
  return 1;
}


// stand-in: without expiry ages every article goes to pile 0.
STANDIN void gage_choose(const int*, int) {}

// ---- Services the server core calls at start, in its loop and at exit ----------

#ifndef STANDIN
#define STANDIN __attribute__((weak))
#endif

#include "lib/hooks.h"
#include "newsdb/expire_rule.h"
#include "newsdb/gstat.h"
#include "newsdb/hcache.h"
#include "newsdb/item.h"
#include "newsdb/part.h"
#include "newsdb/xover_cache.h"
#include "newsdb/xover_file.h"

// stand-in: no overview or head cache to set up or write.
STANDIN int item_init() { return 1; }
STANDIN void hcache_init() {}
// stand-in: no statistics series are kept.
STANDIN void gstat_init(const char*, gstat_message_fn) {}
STANDIN void gstat_sample(const char*, long) {}
// stand-in: no expire rules and no split groups.
STANDIN void expire_rules_load() {}
STANDIN void split_rules_load() {}

// stand-in: no overview sort queued, no header host.
STANDIN void xidle_step() {}
STANDIN void Hque_background() {}

// stand-in: no pile rules, ages, body cache or expire trace.
STANDIN void pile_rules_load() {}
STANDIN int gage_avg(int) { return 0; }
STANDIN int gage_hash(int) { return 0; }
STANDIN const char* hcache_status() { return ""; }
STANDIN void rebuild_hcache() {}
STANDIN void trace_expire(const char*) {}
// stand-in: the history index has no test damage to make.
STANDIN void hist_corrupt() {}
