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
#include "feeds/readonly_posts.h"
#include "feeds/suck.h"
#include "feeds/suck_generate.h"
#include "feeds/suck_sched.h"
#include "feeds/tomail.h"
#include "feeds/uucp_import.h"
#include "lib/config.h"
#include "lib/hooks.h"
#include "lib/lib_text.h"
#include "lib/log.h"
#include "lib/str.h"
#include "server/ncmd.h"
#include "server/ncmd_bg.h"

// ---- Steps of the background pass ------------------------------------------
// Weak, so a test (or the unit when it lands) replaces them.

#define STANDIN __attribute__((weak))

// stand-in: no UUCP bags, spool trees, mail gateways or read-only servers
// to serve.
STANDIN void spool_convert() {}
STANDIN void uucp_suck() {}

// ---- Gateways -----------------------------------------------------------------

// stand-in: no spool conversion.
STANDIN void spool_convert_start(const char* dir) {
  emsg("Spool conversion of %s is not available\n", dir);
}
STANDIN void convert_set_mode(int) {}
STANDIN void convert_set_all_names() {}
STANDIN void convert_set_ms() {}
