// stand-in: services of units not built yet that the news database calls.
// Each answers as an idle, empty system would. They are weak, so the real
// unit (or a test) replaces them without touching the callers.
#include <algorithm>
#include <cstring>

#include "lib/config.h"
#include "lib/lib_text.h"
#include "newsdb/active_pat.h"
#include "newsdb/empty.h"
#include "newsdb/expire_rule.h"
#include "newsdb/gage.h"
#include "newsdb/group_access.h"
#include "newsdb/group_maint.h"
#include "newsdb/group_times.h"
#include "newsdb/header_groups.h"
#include "newsdb/hist.h"
#include "newsdb/item_access.h"
#include "newsdb/item_manage.h"
#include "newsdb/match_list.h"
#include "newsdb/pile_rule.h"
#include "newsdb/xover_file.h"

#define STANDIN __attribute__((weak))

// stand-in: no change file has been applied.
STANDIN int active_pat_read() { return 1; }

// stand-in: no creation times are kept.
STANDIN void group_time_add(int, const char*, const char*, time_t) {}
STANDIN void group_times_read() {}

// stand-in: no group is hidden.
STANDIN void empty_read() {}
STANDIN int empty_write() { return 1; }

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

// stand-in: the group event log is not kept.
STANDIN void group_log(const char*, ...) {}
// stand-in: the description is kept in the record, nothing is written.
STANDIN void group_set_description(int g, const char* text) {
  if (g >= 0 && g < gtab.ngroups && gtab.recs[g] && text) gtab.recs[g]->description = strkeep(text);
}
STANDIN void active_names_write() {}

// stand-in: header-only groups are those HEADER_GROUPS names.
STANDIN int header_groups_match(const char* name) {
  const char* list = config_str(cfg::HEADER_GROUPS);
  return *list && match_list(list, name);
}

// stand-in: article access keeps only the size of the last article.
namespace {
int last_item_size = 0;
}  // namespace
STANDIN int item_size() { return last_item_size; }
STANDIN void item_size_set(int size) { last_item_size = size; }

// stand-in: an empty history and no overview files.
STANDIN long hist_size_k() { return 0; }
STANDIN long xover_storage_k() { return 0; }

// stand-in: deleting an article by manager operation removes nothing yet.
STANDIN int item_delete(int, int) { return 1; }
