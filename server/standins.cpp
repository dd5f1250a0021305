// stand-in: services of the server core whose units are not built yet. Each
// answers as an idle server with no slaves, limits, users, domains or
// statistics would; a command whose handler is missing is answered as the
// dispatcher answers a word it does not know. Each goes when its unit lands.
#include <cstdio>
#include <cstring>

#include "lib/config.h"
#include "lib/hooks.h"
#include "lib/lib_file.h"
#include "lib/lib_proc.h"
#include "lib/lib_text.h"
#include "lib/log.h"
#include "lib/nntp_sock.h"
#include "lib/str.h"
#include "server/access.h"
#include "server/chan.h"
#include "server/chan_input.h"
#include "server/cmdstat.h"
#include "server/jorsil_link.h"
#include "server/ncmd.h"
#include "server/post_local.h"
#include "server/readers.h"
#include "server/slave.h"
#include "server/users.h"

namespace {

int not_built(int ch, const char* line) {
  char word[100];
  std::snprintf(word, sizeof word, "%s", lib_word(line, 0));
  lib_lower(word);
  return ncmd_unknown(ch, word);
}

}  // namespace

// stand-in: no slaves: a single server listens on PORT and has no master.
const char* slave_listen_port() { return ""; }
void master_open() {}
void slave_request_timeout(int ch) { nntp_set_noselect(ch, 0); }
void slave_lost(int) {}
void master_lookup(int ch, const char*, int) {
  chan_puts(ch, "430 no such article found\r\n");
}
int master_buildxover(int) { return 0; }
int master_xcached(int) { return 0; }
int master_xhit(int) { return 0; }
int master_db_flush() { return 0; }
void readers_setcached(int) {}
void slave_tell_newgroup(const char*, const char*, const char*, const char*, int) {}
void slave_tell_xactive(int, long, long, long, char, char) {}
void slave_tell_xbucket(int, int, int) {}
void slaves_pause(int) {}
void readers_pause() {}
void readers_unpause() {}
void slaves_shutdown() {}
int tell_master(const char*) { return 0; }
int master_post(int, string_object*) { return 0; }

// stand-in: expire and maintenance slices: EXPIRE_QUANTA, else 1 second (30
// in the expire process).
int expire_quanta_get() {
  long q = config_num(cfg::EXPIRE_QUANTA);
  if (q) return int(q);
  return expire_mode() ? 30 : 1;
}


// stand-in: a read-only server cannot pass posts to its master yet.
int reader_post(int ch, string_object*) {
  post_error_set("read-only server, posts cannot reach the master");
  post_reply(ch, "441 read-only server, posts cannot reach the master\r\n");
  return 0;
}

// stand-in: handlers of the command set whose units are not built yet.
int slave_command(int ch, const char* line) { return not_built(ch, line); }
int master_xhlookup(int ch, const char* line) { return not_built(ch, line); }
int slave_xactive(int ch, const char* line) { return not_built(ch, line); }
int slave_xhresult(int ch, const char* line) { return not_built(ch, line); }
int slave_xtpost(int ch, const char* line) { return not_built(ch, line); }
int jorsil_hello(int ch, const char* line) { return not_built(ch, line); }
int chan_realip(int ch, const char* line) { return not_built(ch, line); }
int chan_realip2(int ch, const char* line) { return not_built(ch, line); }
int ncmd_xtomail(int ch, const char* line) { return not_built(ch, line); }

// ---- Steps of the background pass ------------------------------------------
// Weak, so a test (or the unit when it lands) replaces them.

#define STANDIN __attribute__((weak))

// stand-in: no expire process, no slaves and no read-only servers: no
// command, batch, pause or group list waits.
STANDIN const char* master_command_read() { return nullptr; }
STANDIN void slave_batch_flush() {}
STANDIN int master_link_check() { return 1; }
STANDIN void reader_pause_wait() {}
STANDIN void slave_pause_wait() {}
STANDIN void master_xhit_read() {}
STANDIN void master_setcached_read() {}

// stand-in: no slaves to reload, no xactive batch to stop, no process group
// to stop.
STANDIN void slaves_reload() { slave_batch_flush(); }
STANDIN void slave_xactive_stop(int) {}
STANDIN void slave_shutdown() {}

