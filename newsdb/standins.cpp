// stand-in: services of units not built yet that the news database calls.
// Each answers as an idle, empty system would. They are weak, so the real
// unit replaces them without touching the callers.
#include <algorithm>

#include "lib/config.h"
#include "newsdb/expire_rule.h"
#include "newsdb/gage.h"
#include "newsdb/group.h"
#include "newsdb/hist.h"
#include "newsdb/pile_rule.h"
#include "newsdb/xover_file.h"

#define STANDIN __attribute__((weak))

// stand-in: an empty group table.
STANDIN int group_init() { return 1; }
STANDIN int group_count() { return 0; }
STANDIN int group_find(const char*) { return -1; }
STANDIN const char* group_name(int, const char*, int) { return ""; }
STANDIN int group_gid(int) { return 0; }
STANDIN int group_from_gid(int) { return -1; }
STANDIN int getend(int) { return 0; }
STANDIN void setstart(int, int) {}
STANDIN void setend(int, int) {}
STANDIN void setrange(int, int) {}
STANDIN int group_save() { return 1; }

// stand-in: no expiry ages: DB_SORT_PILES piles (5 when unset, at most 30),
// nothing chosen yet.
STANDIN int sort_piles() {
  long n = config_num(cfg::DB_SORT_PILES);
  return n <= 0 ? 5 : static_cast<int>(std::min(n, 30L));
}
STANDIN int gage_current() { return 0; }

// stand-in: expire.conf has no pile rules.
STANDIN int ispile() { return 0; }
STANDIN int pile_sort(int) { return 0; }

// stand-in: no expire tables to allocate.
STANDIN int expire_init() { return 1; }

// stand-in: an empty history and no overview files.
STANDIN long hist_size_k() { return 0; }
STANDIN long xover_storage_k() { return 0; }
