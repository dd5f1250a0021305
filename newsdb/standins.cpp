// stand-in: services of units not built yet that the news database calls.
// Each answers as an idle, empty system would.
#include <cstring>

#include "lib/config.h"
#include "lib/lib_text.h"
#include "newsdb/active_pat.h"
#include "newsdb/diskuse.h"
#include "newsdb/empty.h"
#include "newsdb/gage.h"
#include "newsdb/group_access.h"
#include "newsdb/group_maint.h"
#include "newsdb/group_times.h"
#include "newsdb/header_groups.h"
#include "newsdb/item_access.h"
#include "newsdb/match_list.h"
#include "newsdb/pile_rule.h"
#include "newsdb/xover_expire.h"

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

// stand-in: article access keeps only the size of the last article.
namespace {
int last_item_size = 0;
}  // namespace
int item_size() { return last_item_size; }
void item_size_set(int size) { last_item_size = size; }
// stand-in: no article can be read. Weak, so a test can give it articles.
__attribute__((weak)) string_object* item_head(int, int) { return nullptr; }

// stand-in: no overview rebuild runs.
void xidle_queue(int) {}

// stand-in: the spool use is not counted.
void diskuse_add(long) {}
