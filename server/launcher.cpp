// The server's side of the launcher: its link, relayed connections, the
// stop file; and the expire process's command file.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/config.h"
#include "lib/hooks.h"
#include "lib/lib_file.h"
#include "lib/lib_proc.h"
#include "lib/lib_text.h"
#include "lib/log.h"
#include "lib/manager_key.h"
#include "lib/nntp_sock.h"
#include "lib/nntp_wait.h"
#include "lib/spawn.h"
#include "manager/expire_ctl.h"
#include "manager/manager.h"
#include "server/chan.h"
#include "server/jorsil_link.h"
#include "server/login_fail.h"
#include "server/master.h"
#include "server/pidentd.h"
#include "server/torva_start.h"

namespace {

constexpr int COMMAND_MAX = 600;
constexpr int ATTEMPTS = 60;

int launcher = -1;
int quantum = 0;  // 0 until decided

// The launcher proves itself with the manager key, which no one guesses.
bool key_ok(int ch, const char* given) {
  return manager_login_try(ch, given, manager_forms::link) == manager_login::key;
}

const char* tellmast() { return work_path("tellmast.dat"); }

// Up to 60 attempts, a second apart, to remove tellmast.dat; 1 when gone.
bool tellmast_remove() {
  for (int i = 0; i < ATTEMPTS; i++) {
    if (file_delete(tellmast()) || !file_exists(tellmast())) return true;
    sleep(1);
  }
  return false;
}

void send_now(int ch, const char* text) {
  chan_puts(ch, text);
  nntp_flush(ch);
}

}  // namespace

int launcher_channel() { return launcher; }

void launcher_reset() {
  launcher = -1;
  quantum = 0;
}

int jorsil_hello(int ch, const char* line) {
  if (!key_ok(ch, lib_word(line, 1))) {
    login_fail_log(login_kind::manager, "slave: xjorsil password failed (%s)\n", "XXXXX");
    manager_password_failed(ch, "xjorsil key");
    return 1;
  }
  chan_puts(ch, "Hi there jorsil, nice to hear from you\r\n");
  imsg("slave: Connection from jorsil on port %d\n", ch);
  chan_set_idle_limit(ch, MASTER_LINK_IDLE);
  chan_set_auth(ch, 1);
  chan_set_trusted(ch, 1);
  launcher = ch;
  return 1;
}

void realip_parse(const char* line, realip_words* w) {
  *w = realip_words{};
  std::snprintf(w->client, sizeof w->client, "%s", lib_word(line, 1));
  if (lib_word(line, 3)[0]) {
    std::snprintf(w->local, sizeof w->local, "%s", lib_word(line, 2));
    std::snprintf(w->password, sizeof w->password, "%s", lib_word(line, 3));
  }
  if (lib_word(line, 4)[0]) {
    w->lport = std::atoi(lib_word(line, 4));
    w->rport = std::atoi(lib_word(line, 5));
    w->ports = true;
  }
}

void realip_taken(int ch, const realip_words& w) {
  nntp_set_ports(ch, w.lport, w.rport);
  if (config_num(cfg::SLAVE_N) > 0 && config_bool(cfg::PIDENT)) pidentd_enqueue(ch);
}

int chan_realip(int ch, const char* line) {
  realip_words w;
  realip_parse(line, &w);
  if (w.ports)
    imsg("pident: lclip=%s rmtip=%s lport=%d rport=%d\n", w.local, w.client, w.lport, w.rport);
  bool ok = key_ok(ch, w.password);
  std::memset(w.password, 0, sizeof w.password);
  if (!ok) {
    // Left open, the connection would run under the launcher's own
    // address and its access rules.
    login_fail_log(login_kind::manager, "jorsil sent wrong kestrick password (%s)\n", "XXXXX");
    chan_puts(ch, "502 Permission denied\r\n");
    chan_close_queue(ch);
    return 1;
  }
  imsg("Multi link from (%s) to (%s)\n", w.client, w.local);
  nntp_set_local(ch, w.local);
  nntp_realip(ch, w.client);
  if (!chan_isopen(ch) || nntp_closing(ch)) return 1;
  realip_taken(ch, w);
  return 1;
}

int chan_realip2(int ch, const char* line) {
  chan_realip(ch, line);
  if (!chan_isopen(ch) || nntp_closing(ch)) return 1;
  chan_set_domain(ch, nullptr);
  chan_puts(ch, nntp_greeting(ch));
  return 1;
}

int slave_shutdown(int asked_on) {
  if (!is_master()) return 0;
  char line[200];
  // The launcher ends the slaves, then this master, each through its own
  // orderly stop. One that asked itself (it did not start the processes)
  // waits for them to end.
  if (launcher >= 0 && asked_on != launcher) {
    std::snprintf(line, sizeof line, "xtslave %s norestart\r\nxtslave %s shutdown\r\n", manager_key(),
                  manager_key());
    send_now(launcher, line);
    explicit_bzero(line, sizeof line);
    if (!nntp_pending(launcher)) {
      imsg("Tell jorsil we are shutting down %d\n", launcher);
      return 1;
    }
    emsg("slave: jorsil did not take the shutdown on its link %d, stopping the group here\n", launcher);
  }
  // A launcher whose link is down finds the stop file.
  if (FILE* f = std::fopen(log_path("jorsil.exit"), "w")) {
    std::fputs("shutting requested", f);
    std::fclose(f);
  } else {
    filemsg("Could not create %s\n", log_path("jorsil.exit"));
  }
  imsg("Telling the slaves to exit...\n");
  slaves_shutdown();
  return 0;
}

void launcher_lost(int ch) {
  if (ch >= 0 && ch == launcher) launcher = -1;
}

// ---- The expire process's commands ------------------------------------------------

int tell_master(const char* command) {
  // An expire process started by hand holds the spool alone: no one to tell.
  if (!expire_mode() || !expirer_has_master()) return 0;
  imsg("expirer: tell_master(%s)\n", command);
  if (file_exists(tellmast())) {
    emsg("expirer: tellmast.dat already exists\n");
    return 0;
  }
  // Exclusive: a command line is never written over another one.
  FILE* f = std::fopen(tellmast(), "wx");
  if (!f) {
    emsg("expirer: couldn't create tellmast.dat\n");
    return 0;
  }
  if (std::fputs(command, f) < 0) {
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
  while (!file_wait(tellmast(), 0, 1000))
    if (torva_stop_requested()) return 0;
  return 1;
}

const char* master_command_read() {
  static char command[COMMAND_MAX + 1];
  FILE* f = std::fopen(tellmast(), "r");
  if (!f) return nullptr;
  bool read = std::fgets(command, sizeof command, f) != nullptr;
  bool closed = std::fclose(f) == 0;
  if (!read) {
    emsg("master: could not read expire command\n");
    if (!closed) emsg("error: tell master: couldn't close tellmast.dat\n");
    return nullptr;
  }
  if (!closed) emsg("expirer: couldn't close tellmast.dat (%s)\n", std::strerror(errno));
  return command;
}

int master_command_done() {
  if (tellmast_remove()) return 1;
  emsg("master: couldn't signal command completion - could not remove tellmast.dat (%s)\n",
       std::strerror(errno));
  return 0;
}

int signal_wait() {
  // The master's loop stands still meanwhile: it goes on as soon as the
  // expire process has written its next command.
  if (!file_wait(tellmast(), 1, ATTEMPTS * 1000L)) {
    emsg("master: signal_wait never found tellmast.dat (%s)\n", std::strerror(ENOENT));
    return 0;
  }
  if (tellmast_remove()) return 1;
  emsg("master: signal_wait timed out trying to remove tellmast.dat (%s)\n", std::strerror(errno));
  return 0;
}

void tellmast_clear() {
  for (int i = 0; i < ATTEMPTS; i++) {
    if (!file_exists(tellmast())) return;
    if (file_delete(tellmast())) {
      imsg("master: removed previous existing tellmast.dat\n");
      return;
    }
    sleep(1);
  }
}

// The server's own program with -expire and this configuration; no shell.
// Weak: a test of the expire control starts a child of its own.
__attribute__((weak)) int expire_start() {
  std::string program = spawn_own_program();
  if (program.empty()) return -1;
  std::string conf = config_file_name();
  const char* argv[] = {program.c_str(), "-expire", conf.c_str(), nullptr};
  return spawn_process(argv);
}

int expire_quanta_get() {
  if (quantum) return quantum;
  long q = config_num(cfg::EXPIRE_QUANTA);
  if (q) {
    quantum = int(q);
  } else {
    long disk = config_num(cfg::DISKSPACE);
    quantum = 1;
    if (disk > 2000) quantum = 2;
    if (config_num(cfg::SLAVE_N) > 0 || disk > 10000) quantum = 4;
    if (expire_mode()) quantum = 30;
  }
  return quantum;
}
