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
#include "store/db_pile.h"
#include "store/db_resort.h"
#include "store/db_index.h"
#include "store/db_start.h"
#include "store/group_dir.h"

#define STANDIN __attribute__((weak))


STANDIN int sort_lastmb_running() { return 0; }
STANDIN int32_t sort_jump_patch(int, int32_t next, int32_t) { return next; }

// stand-in: no newest-records sort.
STANDIN void sort_lastmb_finish() {}
STANDIN void sort_lastmb_tick() {}

// stand-in: no continuous sort.
STANDIN int test_lastmb() { return 1; }
// stand-in: no stacked resort: REINDEX_STACK resorts by chunks.
STANDIN int reindex_new(int) { return 1; }
