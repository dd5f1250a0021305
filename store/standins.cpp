// stand-in: services of units not built yet that the spool store calls. Each
// answers as an idle, empty system would. They are weak, so the real unit
// replaces them without touching the callers.
#include "lib/config.h"
#include "newsdb/pile_rule.h"
#include "store/bsort.h"
#include "store/db_append.h"
#include "store/db_cancel.h"
#include "store/db_get.h"
#include "store/db_index.h"
#include "store/db_pile.h"
#include "store/db_purge.h"
#include "store/db_rebuild.h"
#include "store/db_start.h"
#include "store/dbf.h"

#define STANDIN __attribute__((weak))

// stand-in: the bucket check finds nothing to correct.
STANDIN int check_buckets() { return 1; }

// stand-in: no store side files are open beyond those closed here.
STANDIN int db_close_files() { return 1; }

// stand-in: closes what the store has open so far: the append buckets,
// dbfirst.idx and dbi.idx.
STANDIN int db_close_all() {
  db_append_state& ap = db_append();
  if (db_piles_used()) {
    pile_buckets_close();
  } else if (ap.handle >= 0) {
    dbf_close(ap.handle, __LINE__);
    ap.handle = -1;
  }
  dbfirst_close();
  db_index_close();
  return 1;
}

// stand-in: the store holds no article of any group.
STANDIN int db_item_range(int, int*, int*) { return 0; }
STANDIN int db_iter_first(int) { return -1; }
STANDIN int db_iter_next() { return -1; }
STANDIN int db_item_after(int, int) { return -1; }
STANDIN int db_item_before(int, int) { return -1; }

// stand-in: the group directory holds no groups.
STANDIN int g_slot_of(int) { return -1; }
STANDIN int g_slot_load(int) { return -1; }
STANDIN db_node* g_find(int, int) { return nullptr; }
STANDIN void g_insert(int, const mrec*) {}
STANDIN void free_gindex() {}

// stand-in: no cancel is waiting.
STANDIN int cancel_lookup(int, int, int*) { return 0; }

// stand-in: piles are used when expire.conf defines them or DB_SORT is set.
STANDIN int db_piles_used() { return ispile() || config_bool(cfg::DB_SORT); }
// stand-in: no bucket is being trimmed.
STANDIN int dbtrim_read() { return 1; }

// stand-in: no outside sorter runs.
STANDIN int bsort_queue(int) { return 1; }

// stand-in: no purge is writing.
STANDIN int purge_output_fid() { return -1; }

// stand-in: no rebuild runs.
STANDIN int rebuild_renumber_on() { return 0; }
STANDIN int rebuild_regid_on() { return 0; }


// ---- Start-up and shutdown of the store (server core) --------------------------

#ifndef STANDIN
#define STANDIN __attribute__((weak))
#endif

#include "lib/hooks.h"

// stand-in: no per-group tables are needed while the store holds nothing.
STANDIN int db_alloc_groups() { return 1; }
// stand-in: an empty store starts with nothing to open.
STANDIN void db_start() {}
// stand-in: nothing is open, so the close is clean.
STANDIN int db_shutdown() { return 1; }
