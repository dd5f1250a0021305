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




// stand-in: no overview rebuild runs.
STANDIN void xidle_queue(int) {}
STANDIN int xover_expire_busy() { return 0; }

// stand-in: no maintenance mode runs, so there is no progress to show.
STANDIN const char* expire_mode_text() { return ""; }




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

// stand-in: the history index has no test damage to make.
STANDIN void hist_corrupt() {}

// stand-in: the special expire modes are not built: a requested mode ends
// its expire at once (a rebuild lets articles in again), so no mode turns
// into a rule pass.
namespace {
const char* pending_mode = nullptr;
}  // namespace
STANDIN void expire_set_rebuild_index() { pending_mode = "index rebuild"; }
STANDIN void expire_set_xover() { pending_mode = "overview expiry"; }
STANDIN void expire_set_upgrade() { pending_mode = "upgrade"; }
STANDIN void expire_set_resort() { pending_mode = "index resort"; }
STANDIN void expire_set_reindex() { pending_mode = "reindex"; }
STANDIN void expire_set_refeed(int) { pending_mode = "refeed"; }
STANDIN int expire_modes_clear() {
  pending_mode = nullptr;
  return 0;
}
STANDIN int expire_modes_step() {
  if (!pending_mode) return 0;
  emsg("expire: %s is not available\n", pending_mode);
  if (std::strcmp(pending_mode, "index rebuild") == 0) incoming_pause(0, "Rebuilding index finished");
  pending_mode = nullptr;
  suck_set_idle();
  return 1;
}
