// stand-in: services of units not built yet that the spool store calls. Each
// answers as an idle, empty system would. They are weak, so the real unit
// replaces them without touching the callers.
#include <cstdint>

#include "lib/lib_text.h"

#include "lib/config.h"
#include "newsdb/pile_rule.h"
#include "store/bsort.h"
#include "store/db_pile.h"
#include "store/db_resort.h"

#define STANDIN __attribute__((weak))

// stand-in: piles are used when expire.conf defines them or DB_SORT is set.
STANDIN int db_piles_used() { return ispile() || config_bool(cfg::DB_SORT); }
// stand-in: no bucket is being trimmed, and no pile is over its share.
STANDIN int dbtrim_read() { return 1; }
STANDIN int db_piles_trim() { return 1; }

// stand-in: no outside sorter runs.
STANDIN int bsort_queue(int) { return 1; }
STANDIN void bsort_ranges_reset() {}

// stand-in: no pile pass of an expire process reads cancel.exp.
STANDIN void cancel_exp_add(int, int) {}

// stand-in: no sort runs; MAX_ITEMS as configured (90000 when 0 or less).
STANDIN int db_max_items() {
  long n = config_num(cfg::MAX_ITEMS);
  return n > 0 ? static_cast<int>(n) : 90000;
}
STANDIN int sort_lastmb_running() { return 0; }
STANDIN int32_t sort_jump_patch(int, int32_t next, int32_t) { return next; }

// stand-in: no newest-records sort and no outside sorter.
STANDIN void sort_lastmb_finish() {}
STANDIN void sort_lastmb_tick() {}
STANDIN void bsort_sched() {}

// stand-in: no outside sorter takes buckets.
STANDIN int buckets_sort() { return 1; }
STANDIN int bsort_queue_pile(int) { return 1; }
// stand-in: no piles: no groups to mark, no pile lines.
STANDIN void db_expire_groups_mark(const char*) {}
STANDIN void showpiles(int) {}
STANDIN long diskuse(int, int* groups, const char*, int* articles) {
  *groups = 0;
  *articles = 0;
  return 0;
}
// stand-in: no continuous sort.
STANDIN int test_lastmb() { return 1; }
