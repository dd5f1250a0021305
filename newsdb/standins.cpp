// stand-in: services of units not built yet that the news database calls.
// Each answers as an idle, empty system would.
#include <cstring>

#include "lib/config.h"
#include "lib/lib_text.h"
#include "newsdb/active_pat.h"
#include "newsdb/empty.h"
#include "newsdb/gage.h"
#include "newsdb/group_access.h"
#include "newsdb/group_maint.h"
#include "newsdb/group_times.h"
#include "newsdb/header_groups.h"
#include "newsdb/match_list.h"
#include "newsdb/pile_rule.h"

// stand-in: no change file has been applied.
int active_pat_read() { return 1; }

// stand-in: no creation times are kept.
void group_time_add(int, const char*, const char*, time_t) {}
void group_times_read() {}

// stand-in: no group is hidden.
void empty_read() {}
int empty_write() { return 1; }

// stand-in: no expiry ages are kept.
void gage_read() {}

// stand-in: expire.conf defines no piles.
int ispile() { return 0; }
void pile_assign(int) {}

// stand-in: the group event log is not kept.
void group_log(const char*, ...) {}
// stand-in: the description is kept in the record, nothing is written.
void group_set_description(int g, const char* text) {
  if (g >= 0 && g < gtab.ngroups && gtab.recs[g] && text) gtab.recs[g]->description = strkeep(text);
}
void active_names_write() {}

// stand-in: header-only groups are those HEADER_GROUPS names.
int header_groups_match(const char* name) {
  const char* list = config_str(cfg::HEADER_GROUPS);
  return *list && match_list(list, name);
}

// ---- Services the server core calls at start, in its loop and at exit ----------

#ifndef STANDIN
#define STANDIN __attribute__((weak))
#endif

#include "lib/hooks.h"
#include "newsdb/expire_rule.h"
#include "newsdb/gstat.h"
#include "newsdb/hcache.h"
#include "newsdb/hist.h"
#include "newsdb/item.h"
#include "newsdb/part.h"
#include "newsdb/xover_cache.h"
#include "newsdb/xover_file.h"

// stand-in: an empty history: nothing to load, flush or close.
STANDIN int hist_load() { return 1; }
STANDIN void hist_flush() {}
STANDIN void hist_close() {}
STANDIN void hist_offer_drop(int) {}
STANDIN const char* hist_status_line() { return ""; }
// stand-in: no overview or head cache to set up or write.
STANDIN int item_init() { return 1; }
STANDIN void item_flush() {}
STANDIN void xover_scan() {}
STANDIN void xover_write_cache_init() {}
STANDIN void xover_write_cache_flush() {}
STANDIN void hcache_init() {}
// stand-in: no statistics series are kept.
STANDIN void gstat_init(const char*, gstat_message_fn) {}
STANDIN void gstat_sample(const char*, long) {}
// stand-in: no expire rules and no split groups.
STANDIN void expire_rules_load() {}
STANDIN void split_rules_load() {}
// stand-in: the multi-part collector is off.
STANDIN int part_init() { return 0; }
// stand-in: no usage log is open; no status line; no spool use measured.
STANDIN void group_used_flush() {}
STANDIN const char* group_status_line() { return ""; }
STANDIN long diskuse_get() { return 0; }
