// stand-in: services of the feeds, gateways and management whose units are
// not built yet. Each answers as an idle system with no feeds, upstream
// sites, gateways or expire process would. Each goes when its unit
// lands.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "feeds/cmdq.h"
#include "feeds/confirm.h"
#include "feeds/expire_ctl.h"
#include "feeds/feed.h"
#include "feeds/feed_queue.h"
#include "feeds/getmail.h"
#include "feeds/manager.h"
#include "feeds/manager_words.h"
#include "feeds/pull.h"
#include "feeds/readonly_posts.h"
#include "feeds/suck.h"
#include "feeds/suck_generate.h"
#include "feeds/suck_sched.h"
#include "feeds/tomail.h"
#include "lib/config.h"
#include "lib/hooks.h"
#include "lib/lib_text.h"
#include "lib/log.h"
#include "lib/str.h"
#include "server/ncmd.h"
#include "server/ncmd_bg.h"

// stand-in: no pull links.
void pull_init() {}

// ---- Steps of the background pass ------------------------------------------
// Weak, so a test (or the unit when it lands) replaces them.

#define STANDIN __attribute__((weak))

// stand-in: no pull links to serve.
STANDIN void pull_timers() {}

// ---- Upstream sites, the fetching queue and the background commands ---------

// stand-in: no pull link is open.
STANDIN void pull_clear() {}

// ---- Gateways -----------------------------------------------------------------

// stand-in: no pull links: every group goes to the upstream client.
STANDIN int pull_active(int) { return 0; }
STANDIN int pull_take_group(int, int, int) { return 0; }
STANDIN int pull_suck_group(int, int, int) { return 1; }
STANDIN const char* pull_status() { return ""; }
