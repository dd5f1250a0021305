#include "server/torva_start.h"

#include <unistd.h>

#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <string>

#include "control/control.h"
#include "control/nocem.h"
#include "control/pgp.h"
#include "feeds/feed.h"
#include "filters/rules.h"
#include "filters/spam.h"
#include "fts/fts.h"
#include "lib/big.h"
#include "lib/cmdline.h"
#include "lib/conf_refusal.h"
#include "lib/config.h"
#include "lib/hooks.h"
#include "lib/lib_file.h"
#include "lib/lib_proc.h"
#include "lib/lib_text.h"
#include "lib/log.h"
#include "lib/manager_key.h"
#include "lib/manager_password.h"
#include "lib/mem.h"
#include "lib/nntp_sock.h"
#include "lib/nntp_wait.h"
#include "lib/server_addr.h"
#include "lib/trace.h"
#include "mail/getmail.h"
#include "mail/tomail.h"
#include "manager/expire_ctl.h"
#include "newsdb/expire_rule.h"
#include "newsdb/gstat.h"
#include "newsdb/hcache.h"
#include "newsdb/hist.h"
#include "newsdb/hist_maint.h"
#include "newsdb/item.h"
#include "newsdb/part.h"
#include "newsdb/xover_cache.h"
#include "newsdb/xover_file.h"
#include "server/access.h"
#include "server/chan.h"
#include "server/disk_space.h"
#include "server/domain.h"
#include "server/handover.h"
#include "server/jorsil_link.h"
#include "server/master.h"
#include "server/ml.h"
#include "server/post_file.h"
#include "server/poster.h"
#include "server/slave.h"
#include "server/users.h"
#include "store/db_bucket.h"
#include "store/db_get.h"
#include "store/db_start.h"
#include "store/dbi.h"
#include "store/group.h"
#include "store/group_access.h"
#include "store/group_maint.h"
#include "store/index_switch.h"
#include "upstream/pull.h"

namespace {

constexpr const char* level_names[] = {"error", "warn", "info", "debug", "flush"};

int slave_number = 0;
bool master_switch = false;
bool slave_seen = false;
int preopened_socket = -1;
bool started = false;
bool exiting = false;
// The groups, the history and the store are loaded and checked: from here
// on the shutdown saves them. A start that stops before (a lock held, a
// port taken, damaged files) ends without writing any of them.
bool loaded = false;
volatile sig_atomic_t stop_signal = 0;

// A manager word's stop (exit, shutdown): the loop serves on until the
// answer is out, that is until the client's quit closed the channel, or
// STOP_ANSWER_SECONDS passed.
constexpr int STOP_ANSWER_SECONDS = 5;
struct word_stop_state {
  bool asked = false;
  bool group = false;
  int chan = -1;
  bool answered = false;  // the channel closed
  time_t until = 0;
};
word_stop_state word_stop;

bool word_stop_due() {
  if (!word_stop.asked) return false;
  // The launcher reads no answer; it waits for its link to close.
  if (word_stop.chan == launcher_channel()) return true;
  return word_stop.answered || std::time(nullptr) >= word_stop.until;
}

// What this process still owes its clients leaves before it ends: the
// manager words a slave handed to its master are answered, and queued
// output goes as far as the sockets take it.
void answers_out() {
  if (is_slave()) master_relays_stop();
  for (int ch = 0; ch < nntp_high_water(); ch++)
    if (chan_isopen(ch) && nntp_pending(ch)) nntp_flush(ch);
}

long readonly_id() { return config_num(cfg::READONLY_ID); }

constexpr const char* USAGE =
    "Usage: torva [FILE]                 serve news; FILE is the configuration (torva.conf)\n"
    "       torva -s N [FILE]            process N of a jorsil group (0 the master)\n"
    "       torva -pN [FILE]             serve on the listening socket N handed in\n"
    "       torva -test [FILE]           say \"Torva running normally\", then serve\n"
    "       torva -expire [FILE]         run as the expire process of a server\n"
    "       torva -rebuild_index [FILE]  build the index again from the spool, then serve\n"
    "       torva -h | --help            this text\n";

enum torva_switch { SW_SLAVE, SW_SOCKET, SW_TEST, SW_EXPIRE, SW_REBUILD };
constexpr cmdline_switch switches[] = {
    {"-s", 1, true},
    {"-p", 1, true, cmdline_join::joined},
    {"-test", 0, false},
    {"-expire", 0, false},
    {"-rebuild_index", 0, false},
};

// One switch and one configuration file at most; a line that asks for
// anything else starts nothing. -1 to go on, else the exit status.
int read_switches(int argc, char** argv) {
  cmdline c = cmdline_scan(argc, argv, switches, 1);
  int chosen = 0;
  for (const cmdline_item& item : c.items) chosen += item.sw >= 0;
  cmdline_need(&c, chosen <= 1, "one switch at a time");
  if (int status = cmdline_stop(c, "torva", USAGE); status >= 0) return status;
  for (const cmdline_item& item : c.items) {
    switch (item.sw) {
      case -1:
        config_file_set(item.value[0]);
        break;
      case SW_SLAVE:
        set_slave_number(std::atoi(item.value[0]));
        break;
      case SW_SOCKET:
        preopened_socket = std::atoi(item.value[0]);
        // Accepting on anything else fails at every pass of the loop.
        if (!nntp_is_listener(preopened_socket))
          return cmdline_refuse("torva", std::string("-p") + item.value[0] + ": descriptor " +
                                             item.value[0] + " is not a listening socket",
                                USAGE);
        break;
      case SW_TEST:
        std::printf("Torva running normally\n");
        std::fflush(stdout);
        break;
      case SW_EXPIRE:
        set_expire_mode(1);
        break;
      case SW_REBUILD:
        // The way out of a start refused for a damaged index.
        db_rebuild_at_start(1);
        break;
    }
  }
  return -1;
}

const char* role_line() {
  if (is_readonly_master()) return "Read Only Master process running\n";
  if (is_slave() && is_readonly()) return "Read Only Slave server running\n";
  if (is_slave()) return "Slave server running\n";
  if (is_master()) return "Master torva process running\n";
  if (expire_mode()) return "Torva expire process running\n";
  return "Normal torva process running\n";
}

void info_log(const char* format, ...) __attribute__((format(printf, 1, 2)));
void info_log(const char* format, ...) {
  char text[1000];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  imsg("%s", text);
}

void touch_tfeed_exit() {
  const char* path = work_path("tfeed.exit");
  if (!file_exists(path)) file_touch(path);
}

void create_control_groups() {
  if (config_bool(cfg::NOCONTROL)) return;
  for (const char* name : {"control", "control.cancel"})
    if (group_find(name) < 0) group_create(name, "me", "y", "");
}

// A start-time check that found a reason ends the start before anything
// is opened, bound or written, as a refused setting does.
void start_refuse_if(const std::string& reason) {
  if (reason.empty()) return;
  std::fprintf(stderr, "torva: not started: %s\n", reason.c_str());
  std::exit(EXIT_FAILURE);
}

// The writer's locks (work area, spool areas, history), before anything is
// opened, bound, rotated or written: a second server on the same
// configuration ends here, with the reason on standard error and nothing
// touched; so does a start that finds an expire process of the last run
// still running after a minute.
void lock_or_end() {
  if (!is_writer() || expire_mode()) return;
  char reason[1300];
  if (db_lock_writer(reason, sizeof reason) && hist_lock_writer(reason, sizeof reason)) {
    // An expire process of a master that was killed may still be ending:
    // it writes the index and the history until it has.
    if (expire_wait_gone()) return;
    std::snprintf(reason, sizeof reason, "an expire process of the last run still runs (%s is locked)",
                  work_path("expire.lock"));
  }
  std::fprintf(stderr, "torva: not started: %s\n", reason);
  std::exit(EXIT_FAILURE);
}

// The built-in limits that drop or refuse articles, logged once at a
// writer's start where the files leave them in force.
void limits_note() {
  if (!is_writer() || expire_mode()) return;
  disk_space_limit_note();
  db_max_items_note();
  expire_rules_limit_note();
}

// After the store's checks: an empty history over a store that holds
// articles would answer 430 for every id and take every re-offer again.
// After a crash the newest articles get back the history lines the killed
// run still held.
void history_check() {
  if (!is_writer() || expire_mode()) return;
  if (!hist_start_check())
    torva_exit("The history could not be rebuilt from the store", __FILE_NAME__, __LINE__);
}

void stop_handler(int signal_number) { stop_signal = signal_number; }

void install(int signal_number, void (*handler)(int), int flags) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = flags;
  sigaction(signal_number, &sa, nullptr);
}

}  // namespace

// ---- Roles ------------------------------------------------------------------------

void set_slave_number(int n) {
  slave_number = n;
  if (n == 0) master_switch = true;
}
int slave_id() { return slave_number; }
int is_slave() { return slave_number > 0; }
int is_readonly() { return readonly_id() > 0; }
int is_readonly_master() {
  return readonly_id() > 0 && !is_slave() && config_num(cfg::READONLY_N) <= 0;
}
int is_reader() { return is_slave() || readonly_id() > 0; }
int is_master() { return master_switch || slave_seen; }
int is_writer() { return slave_number == 0 && readonly_id() <= 0; }
void torva_note_slave_connected() { slave_seen = true; }
void torva_roles_reset() {
  slave_number = 0;
  master_switch = false;
  slave_seen = false;
}

// ---- Log level ----------------------------------------------------------------------

void log_level_init() {
  const char* classes = config_str(cfg::DEBUG);
  log_debug_classes_set(*classes ? classes : LOG_DEFAULT_CLASSES);
  log_level_set_value(L_ERROR);
  log_level_set(config_str(cfg::LOGLVL));
}

void log_level_set(const char* name) {
  char word[40];
  strncpy0(word, name, sizeof word - 1);
  lib_lower(word);
  for (int i = 0; i < 5; i++)
    if (std::strcmp(word, level_names[i]) == 0) log_level_set_value(i);
}

int debug_mem_setting() {
  FILE* f = std::fopen(config_file(), "r");
  if (!f) return 0;
  char line[600];
  int found = 0;
  while (!found && std::fgets(line, 591, f)) {
    lib_lower(line);
    char* save = nullptr;
    char* first = strtok_r(line, " \t", &save);
    char* second = strtok_r(nullptr, " \t\r\n", &save);
    found = first && second && std::strcmp(first, "debug_mem") == 0 && std::strcmp(second, "true") == 0;
  }
  std::fclose(f);
  return found;
}

namespace {

// The logs hold what readers asked for (every command with LOG_NNTP): the
// log directory is for the news user alone, as is every log in it.
void keep_logs_private() {
  const char* dir = config_dir(cfg::LOGDIR);
  if (!dir_keep_private(dir))
    wmsg("init: others may reach the log directory %s (it is not ours to change); the logs in it "
         "are for the news user alone\n",
         dir);
}

// A manager key or password that another local user may have read proves
// nothing: a loose key is replaced, and the start stops on a loose password
// file (or a key that cannot be replaced) until it is mended.
void refuse_open_secrets() {
  std::string fault = manager_files_fault();
  if (!fault.empty()) torva_exit(fault.c_str(), __FILE_NAME__, __LINE__);
}

}  // namespace

// ---- Start-up -------------------------------------------------------------------------

int server_main(int argc, char** argv) {
  if (started) return 0;
  started = true;
  // A stop request, even one during start-up, ends the select loop, which
  // then exits in order.
  install(SIGINT, stop_handler, 0);
  install(SIGTERM, stop_handler, 0);
  if (int status = read_switches(argc, argv); status >= 0) std::exit(status);
  bool expire = expire_mode();
  // Every bad setting at once, before anything is opened, locked or written.
  config_read();
  config_require_paths();
  config_exit_if_refused("torva: not started", 1);
  // A process of a group listens on loopback whatever BIND_IN says.
  if (!expire && !*slave_listen_port()) start_refuse_if(nntp_bind_in_error());

  log_level_init();
  for (const std::string& w : config_warnings()) wmsg("config: %s\n", w.c_str());
  // What the files' loaders skip is said on the terminal too, until the
  // server serves (the expire process's server has said it).
  conf_warnings_on_terminal(!expire);
  keep_logs_private();
  lock_or_end();
  if (!is_reader() && !expire) rules_start();
  imsg_flush("init: nntp server %s %s %s starting %s\n", "TORVA", "5.4c3", "OS2",
             level_names[log_level_get() < 5 ? log_level_get() : 0]);
  imsg("%s", role_line());
  emsg_flush();
  strstr_selftest();
  lib_platform_init();
  if (preopened_socket >= 0) imsg("init: Using pre-opened channel %d \n", preopened_socket);
  imsg_flush("init: Loading history database, may take some time \n");
  db_alloc_groups();
  if (argc >= 1) imsg("ARgs {%s} \n", argv[0]);
  if (!expire) {
    if (const char* v = std::getenv("PGPPATH")) imsg("Env PGPPATH=%s\n", v);
    if (const char* v = std::getenv("TZ")) imsg("Env TZ=%s\n", v);
    nntp_sockinit();
    access_load();
    if (access_load_refused()) torva_exit(access_refusal(), __FILE_NAME__, __LINE__);
    // It may be meant, but it is said once: on standard error by the
    // master of a group (or the server alone), in every process's log.
    if (access_rules_held() == 0)
      conf_warning("access", std::string(config_path("access.conf")) + " holds no rule: nobody may connect");
    rules_set_output(info_log);
    if (!feed_load() && *feed_refusal()) torva_exit(feed_refusal(), __FILE_NAME__, __LINE__);
    imsg_flush("init: Loading NNTP  %d\n", 451);
    refuse_open_secrets();
    manager_password();
    // Made now, so that kestrick and jorsil find it before the first link.
    manager_key();
    tcpnntpserver(preopened_socket);
    // The road of the server's own programs, which no other user may take.
    nntp_own_server(server_addr_socket(slave_id()));
  }
  domain_load();
  nntp_set_welcome(config_str(cfg::WELCOME));
  imsg_flush("init: Reading history index... \n");
  if (!expire && !is_reader()) touch_tfeed_exit();
  dbi_set_map(config_bool(cfg::INDEX_MAP));
  dbi_set_nbuffer(int(config_num(cfg::INDEX_NBUFFER)));
  dbi_set_buffer(int(config_num(cfg::INDEX_BUFFER)));
  hist_load();
  big_mem_channels(int(config_num(cfg::BIG_NGROW)));
  expire_rules_load();
  imsg_flush("init: Reading groups... \n");
  active_read();
  diskuse_get();
  if (!expire) nocem_load();
  imsg_flush("init: Initializing Database... \n");
  file_limit_raise(db_read_files_wanted());
  db_start();
  history_check();
  if (!expire && is_writer()) {
    post_files_clean();
    poster_compact();
  }
  loaded = true;
  item_init();
  xover_scan();
  if (!expire) {
    imsg_flush("init: Reading Full Text Search dictionary\n");
    fts_init(fts_directory(), 1);
  }
  imsg_flush("init: Reading split rules\n");
  split_rules_load();
  if (!expire) {
    xover_write_cache_init();
    hcache_init();
    users_dat_create();
    users_dat_check();
    control_conf_check();
    if (config_bool(cfg::GSTAT)) gstat_init(work_path("gstat"), info_log);
    if (!is_reader()) {
      create_control_groups();
      pull_init();
      part_init();
    }
  }
  if (!config_bool(cfg::ATEXIT_DISABLE)) std::atexit(exit_handler);
  signals_init();
  limits_note();
  conf_warnings_on_terminal(false);
  if (!expire) imsg_flush("init: Server initialized and running, %d groups \n", group_count());
  emsg_flush();
  tomail_init();
  getmail_init();
  if (expire) {
    expirer_run();
    return 0;
  }
  // Started by jorsil: it hands clients over instead of relaying them.
  if (is_slave() || master_switch) handover_listen();
  if (is_slave()) {
    master_open();
    master_hold_readers(std::time(nullptr));
  }
  if (is_writer()) pf_reset();
  torva_run_loop();
  wmsg_flush("init: Server Exiting for some reason \n");
  return 0;
}

void torva_run_loop() {
  debugmsg("nntp: Wait start\n");
  for (;;) {
    while (!stop_signal && !word_stop_due()) nntp_wait_pass();
    if (stop_signal) break;
    word_stop_state asked = word_stop;
    word_stop = word_stop_state{};
    // The launcher ends the group, this master last: serve on until then.
    if (!asked.group || !slave_shutdown(asked.chan)) {
      answers_out();
      torva_exit("Exit command", __FILE_NAME__, __LINE__);
    }
  }
  answers_out();
  torva_exit(stop_signal == SIGTERM ? "Terminated" : "Interrupted", __FILE_NAME__, __LINE__);
}

void torva_stop_after_answer(int ch, bool group) {
  word_stop = word_stop_state{true, group, ch, !chan_isopen(ch), std::time(nullptr) + STOP_ANSWER_SECONDS};
}

void torva_chan_closed(int ch) {
  if (word_stop.asked && ch == word_stop.chan) word_stop.answered = true;
}

int torva_stop_requested() { return stop_signal != 0; }

// ---- Shutdown --------------------------------------------------------------------------

void exit_flush() {
  handover_close();
  nntp_own_server_close();
  spam_copies_flush();
  item_flush();
  feed_flush();
  feed_sync();
  hist_flush();
  hist_close();
  group_used_flush();
  emsg_flush();
}

void torva_exit(const char* reason, const char* file, int line) {
  if (exiting) return;
  exiting = true;
  if (!loaded) {
    // Nothing of this run is worth saving, and saving would write what was
    // only partly read (or another server's files) over the good files.
    emsg("SHUTDOWN: torva_exit %s  from %s:%d \n", reason, file, line);
    emsg("%s", LOG_START_STOPPED);
    emsg_flush();
    std::fprintf(stderr, "torva: not started: %s\n", reason);
    std::exit(1);
  }
  expire_kill();
  emsg("SHUTDOWN: torva_exit %s  from %s:%d \n", reason, file, line);
  mem_check();
  feed_close_programs();
  // A check still running would outlive the server; its job stays queued.
  pgp_stop();
  bool expire = expire_mode();
  if (!expire) {
    group_save();
    active_names_write();
  }
  exit_flush();
  if (!expire && !is_reader()) touch_tfeed_exit();
  db_shutdown();
  if (!expire) {
    imsg_flush("Writing xover cache\n");
    xover_write_cache_flush();
  }
  nntp_exit();
  mem_close();
  emsg("Exit completed\n");
  emsg_flush();
  std::exit(1);
}

void exit_handler() { torva_exit("Exit Handler", __FILE_NAME__, __LINE__); }

// ---- Signals ---------------------------------------------------------------------------

void crash_signal(int signal_number) {
  // A fault or the abort below while reporting ends the process at once.
  for (int s : {SIGSEGV, SIGBUS, SIGILL, SIGABRT}) install(s, SIG_DFL, 0);
  trace_print();
  // What follows is not safe in a signal handler; a hang in it ends with
  // the alarm instead of holding the process.
  alarm(10);
  emsg("torva: Signal %d causing exit \n", signal_number);
  mem_trace_close();
  mem_exit_report();
  mem_check();
  exit_flush();
  std::abort();
}

void signals_init() {
  if (!config_bool(cfg::ATEXIT_DISABLE)) {
    // The debug allocator ends a corrupt process by abort: it reports too.
    for (int s : {SIGSEGV, SIGBUS, SIGILL, SIGABRT}) install(s, crash_signal, SA_RESETHAND);
  }
  install(SIGFPE, SIG_IGN, 0);
  install(SIGPIPE, SIG_IGN, 0);
}
