// stand-in: services of units not built yet that the spool store calls. Each
// answers as an idle, empty system would. They are weak, so the real unit
// replaces them without touching the callers.
#include <cstdint>
#include <cstdio>

#include "lib/lib_text.h"

#include "lib/config.h"
#include "lib/hooks.h"
#include "lib/log.h"
#include "newsdb/pile_rule.h"
#include "store/bsort.h"
#include "store/db_pile.h"
#include "store/db_rebuild.h"
#include "store/db_resort.h"
#include "store/db_index.h"
#include "store/db_start.h"
#include "store/group_dir.h"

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

// stand-in: no rebuild runs.
STANDIN int rebuild_renumber_on() { return 0; }
STANDIN int rebuild_regid_on() { return 0; }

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
// stand-in: no rebuild runs, so its settings are not kept.
STANDIN int rebuild_ahist(int) { return 1; }
STANDIN void rebuild_set_control() {}
STANDIN void rebuild_set_index(int) {}
STANDIN void rebuild_set_fast(int) {}
STANDIN void rebuild_set_remove_lost(int) {}
STANDIN void rebuild_set_renumber(int) {}
STANDIN void rebuild_set_regid(int) {}
STANDIN void db_import_via_store(int) {}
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

// stand-in: the index hold of the resort unit, over the index's own hold
// and idx.bf, so the master can serve an expire process.
STANDIN void db_index_hold() { idx_hold_set(1); }
STANDIN void db_index_resume() {
  idx_hold_set(0);
  imsg("expire: Told us to continue writing to the dbi.idx file again\n");
  db_caches_clear();
  db_close_all();
  idx_bf_replay();
}
STANDIN void db_index_reload() {
  idx_hold_set(0);
  imsg("db_read_last()\n");
  db_read_last();
  idx_bf_replay();
}
STANDIN void index_switch_pause() {
  slaves_pause(1);
  readers_pause();
}
STANDIN void index_switch_resume() {
  slaves_pause(0);
  readers_unpause();
}
// stand-in: no pile-trim marks are kept; only dbtrim.dat goes.
STANDIN void dbtrim_clear() { std::remove(work_path("dbtrim.dat")); }
