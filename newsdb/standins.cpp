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
#include "newsdb/item_access.h"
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



// stand-in: no overview rebuild runs.
STANDIN void xidle_queue(int) {}
STANDIN int xover_expire_busy() { return 0; }

// stand-in: no maintenance mode runs, so there is no progress to show.
STANDIN const char* expire_mode_text() { return ""; }


// stand-in: no expiry ages are kept, so no sample is folded in and no
// active.age is written.
STANDIN void gage_sample(int, long) {}
STANDIN void gage_write() {}
// stand-in: no maintenance mode is ever pending.
STANDIN int expire_modes_step() { return 0; }
// stand-in: expire.conf defines no piles, so no pile pass runs; a step that
// reaches it ends the expire at once.
STANDIN void expire_pile() { suck_set_idle(); }

// stand-in: without expiry ages every article goes to pile 0.
STANDIN void gage_choose(const int*, int) {}

// ---- Services the server core calls at start, in its loop and at exit ----------

#ifndef STANDIN
#define STANDIN __attribute__((weak))
#endif

#include "lib/hooks.h"
#include "newsdb/expire_rule.h"
#include "newsdb/item.h"
#include "newsdb/part.h"
#include "newsdb/xover_cache.h"
#include "newsdb/xover_file.h"

// stand-in: no overview sort queued.
STANDIN void xidle_step() {}

// stand-in: no pile rules or ages.
STANDIN void pile_rules_load() {}
STANDIN int gage_avg(int) { return 0; }
STANDIN int gage_hash(int) { return 0; }
// stand-in: the history index has no test damage to make.
STANDIN void hist_corrupt() {}
