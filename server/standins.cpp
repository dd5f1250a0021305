// stand-in: services of the server core whose units are not built yet. Each
// answers as an idle server with no slaves, limits, users, domains or
// statistics would; a command whose handler is missing is answered as the
// dispatcher answers a word it does not know. Each goes when its unit lands.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "lib/config.h"
#include "lib/hooks.h"
#include "lib/lib_file.h"
#include "lib/lib_proc.h"
#include "lib/lib_text.h"
#include "lib/lib_time.h"
#include "lib/log.h"
#include "lib/nntp_sock.h"
#include "lib/spawn.h"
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
#include "server/torva_start.h"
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

// stand-in: no slaves and no read-only servers: no batch, pause or group
// list waits.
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

// ---- The expire process's commands through tellmast.dat ----------------------
// stand-in: the launcher link unit's tellmast.dat exchange and the start of
// the expire process, so that a spawned expire can run.

namespace {

constexpr int TELLMAST_TRIES = 60;

const char* tellmast_path() { return work_path("tellmast.dat"); }

// Up to 60 attempts, 1 s apart, to delete tellmast.dat: 1 gone, 0 not.
int tellmast_remove() {
  for (int i = 0; i < TELLMAST_TRIES; i++) {
    if (std::remove(tellmast_path()) == 0 || !file_exists(tellmast_path())) return 1;
    lib_sleep(1);
  }
  return 0;
}

}  // namespace

STANDIN int tell_master(const char* command) {
  if (!expire_mode()) return 0;
  imsg("expirer: tell_master(%s)\n", command);
  const char* path = tellmast_path();
  if (file_exists(path)) {
    emsg("expirer: tellmast.dat already exists\n");
    return 0;
  }
  FILE* f = std::fopen(path, "wx");
  if (!f) {
    emsg("expirer: couldn't create tellmast.dat\n");
    return 0;
  }
  if (std::fputs(command, f) == EOF) {
    emsg("expirer: error writing to tellmast.dat\n");
    std::fclose(f);
    return 0;
  }
  if (std::fclose(f) != 0) {
    emsg("expirer: couldn't close tellmast.dat (%s)\n", std::strerror(errno));
    return 0;
  }
  // No time limit: the master answers when it gets to it; a stop request
  // or the master's end (SIGTERM by the parent watch) ends the wait.
  while (file_exists(path)) {
    if (torva_stop_requested()) return 0;
    lib_sleep(1);
  }
  return 1;
}

STANDIN const char* master_command_read() {
  static char line[601];
  FILE* f = std::fopen(tellmast_path(), "r");
  if (!f) return nullptr;
  bool got = std::fgets(line, sizeof line, f) != nullptr;
  if (std::fclose(f) != 0) emsg("expirer: couldn't close tellmast.dat (%s)\n", std::strerror(errno));
  if (!got) {
    emsg("master: could not read expire command\n");
    return nullptr;
  }
  return line;
}

STANDIN int master_command_done() {
  if (tellmast_remove()) return 1;
  emsg("master: couldn't signal command completion - could not remove tellmast.dat (%s)\n",
       std::strerror(errno));
  return 0;
}

STANDIN int signal_wait() {
  int waited = 0;
  while (!file_exists(tellmast_path()) && waited < TELLMAST_TRIES) {
    lib_sleep(1);
    waited++;
  }
  if (!file_exists(tellmast_path())) {
    emsg("master: signal_wait never found tellmast.dat (%s)\n", std::strerror(ENOENT));
    return 0;
  }
  if (tellmast_remove()) return 1;
  emsg("master: signal_wait timed out trying to remove tellmast.dat (%s)\n", std::strerror(errno));
  return 0;
}

STANDIN void tellmast_clear() {
  if (!file_exists(tellmast_path())) return;
  if (tellmast_remove()) imsg("master: removed previous existing tellmast.dat\n");
}

// The server's own program with -expire and this configuration; no shell.
STANDIN int expire_start() {
  std::string program = spawn_own_program();
  if (program.empty()) return -1;
  std::string conf = config_file_name();
  const char* argv[] = {program.c_str(), "-expire", conf.c_str(), nullptr};
  return spawn_process(argv);
}
