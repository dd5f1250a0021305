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


// stand-in: the history index has no test damage to make.
STANDIN void hist_corrupt() {}

