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
#include "server/domain.h"
#include "server/jorsil_link.h"
#include "server/ncmd.h"
#include "server/pidentd.h"
#include "server/pop.h"
#include "server/post_local.h"
#include "server/radius.h"
#include "server/readers.h"
#include "server/slave.h"
#include "server/usage.h"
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

// stand-in: refused posts are not counted.
void chan_count_refused(int) {}

// stand-in: no usage statistics are kept.
void usage_count(int, long, long, long) {}
void usage_group(int, int) {}
void usage_add(int) {}

// stand-in: no virtual domains.
int domain_load() { return 1; }
int domain_select(int) { return 1; }
const char* domain_config(cfg key) { return config_str(key); }

// stand-in: no ident lookups or POP3 logins.
void pidentd_enqueue(int) {}
int pidentd_reply(int, char*, int) { return 0; }
void pop_init() {}
void pop_channel_closed(int) {}
int pop_auth_reply(int, char*, int) { return 0; }
// stand-in: no mail server answers: the login falls back to access.conf,
// as a failed POP3 check does.
int pop_login(int ch, const char*, const char* password) {
  imsg("Trying access.conf since pop lookup failed for %s\n", chan_user(ch));
  if (chan_login(ch, password)) {
    chan_puts(ch, "281 Ok\r\n");
  } else {
    chan_puts(ch, "502 Authentication error, Could not open connection to pop server, try "
                  "later\r\n");
  }
  return 1;
}
// stand-in: no RADIUS server answers.
int radius_lookup(const char*, const char*, const char*, const char*, int, char* text) {
  text[0] = 0;
  return 0;
}

// stand-in: a read-only server cannot pass posts to its master yet.
int reader_post(int ch, string_object*) {
  post_error_set("read-only server, posts cannot reach the master");
  post_reply(ch, "441 read-only server, posts cannot reach the master\r\n");
  return 0;
}

// stand-in: handlers of the command set whose units are not built yet.
int ncmd_xtauthent(int ch, const char* line) { return not_built(ch, line); }
int slave_command(int ch, const char* line) { return not_built(ch, line); }
int master_xhlookup(int ch, const char* line) { return not_built(ch, line); }
int slave_xactive(int ch, const char* line) { return not_built(ch, line); }
int slave_xhresult(int ch, const char* line) { return not_built(ch, line); }
int slave_xtpost(int ch, const char* line) { return not_built(ch, line); }
int jorsil_hello(int ch, const char* line) { return not_built(ch, line); }
int chan_realip(int ch, const char* line) { return not_built(ch, line); }
int chan_realip2(int ch, const char* line) { return not_built(ch, line); }

// ---- Steps of the background pass ------------------------------------------
// Weak, so a test (or the unit when it lands) replaces them.

#define STANDIN __attribute__((weak))

// stand-in: no ident lookup or POP3 login check is queued.
STANDIN void pidentd_step() {}
STANDIN void pop_auth_step() {}
// stand-in: no expire process, no slaves and no read-only servers: no
// command, batch, pause or group list waits.
STANDIN const char* master_command_read() { return nullptr; }
STANDIN void slave_batch_flush() {}
STANDIN int master_link_check() { return 1; }
STANDIN void reader_pause_wait() {}
STANDIN void slave_pause_wait() {}
STANDIN void master_xhit_read() {}
STANDIN void master_setcached_read() {}
// stand-in: the summary of a server without connections.
STANDIN const char* chan_summary() {
  return "Con 0, Unique 0, Feeds_in 0, Feeds_out 0, Total_in 0k/s, Total_out 0k/s\n";
}

// stand-in: no slaves to reload, no xactive batch to stop, no process group
// to stop.
STANDIN void slaves_reload() { slave_batch_flush(); }
STANDIN void slave_xactive_stop(int) {}
STANDIN void slave_shutdown() {}
// stand-in: no usage table.
STANDIN void usage_report(int) {}
STANDIN void usage_clear() {}
// stand-in: no POP3 login cache.
STANDIN void pop_cache_clear() {}
STANDIN int pop_cache_forget(const char*) { return 0; }
