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
#include "store/db_resort.h"
#include "store/db_index.h"
#include "store/db_start.h"
#include "store/group_dir.h"

#define STANDIN __attribute__((weak))


// stand-in: no outside sorter runs.
STANDIN int bsort_queue(int) { return 1; }
STANDIN void bsort_ranges_reset() {}

// stand-in: no outside sorter.
STANDIN void bsort_sched() {}

// stand-in: no outside sorter takes buckets.
STANDIN int buckets_sort() { return 1; }
STANDIN int bsort_queue_pile(int) { return 1; }
