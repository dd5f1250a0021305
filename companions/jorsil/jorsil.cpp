// jorsil's start, settings, slaves, routing, log and tick.
#include "companions/jorsil/jorsil.h"

#include <fcntl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "lib/cmdline.h"
#include "lib/config.h"
#include "lib/dns.h"
#include "lib/lib_file.h"
#include "lib/manager_key.h"
#include "lib/nntp_sock.h"
#include "lib/server_addr.h"
#include "lib/spawn.h"
#include "lib/wildmat.h"

namespace {

constexpr const char* keys[] = {"TCP_NODELAY", "PORT",     "OPEN_RETRY",       "SLAVE_PORTS",
                                "SLAVE_N",     "MYNAME",   "CONFIG",           "SLAVE_FEED",
                                "WORKAREA",    "SLAVE_RESTART", "SLAVE_DEBUG", "CONCURRENT_LIMIT",
                                "LOGDIR",      "OUT_SIZE", "BIND_IN",          "MANAGER_PASSWORD"};
constexpr int ROUTES_MAX = 1000;
constexpr int LOG_LINES_MAX = 7000;
constexpr int KILL_GRACE = 10;       // seconds from SIGTERM to SIGKILL
constexpr int LINK_SETUPS_MAX = 10;  // set-ups in the first 300 s
constexpr int STOP_SLAVES_GRACE = 10;  // a stop: seconds the slaves get before the master is told
constexpr int STOP_GRACE = 60;         // a stop: seconds before what still runs is killed
// A process that ends sooner than this after its start failed it: it is
// started again only after a wait that doubles with each such end, up to
// RESTART_WAIT_MAX, so a process that cannot start is no round of starts.
constexpr int SHORT_RUN = 10;
constexpr int RESTART_WAIT_MAX = 60;
// Seconds a start waits for the ports of the group that an earlier group,
// still ending, holds.
constexpr int PORTS_WAIT = 15;

struct route {
  std::string hosts;
  int slave;
};

// A slave process jorsil started.
struct slave_proc {
  std::string line;       // its command line
  pid_t pid = 0;          // 0 when not running
  time_t term_sent = 0;   // a kill asked for: SIGTERM sent at this second
  time_t started = 0;     // the second it was started
  int short_runs = 0;     // starts in a row that failed (SHORT_RUN)
  time_t next_start = 0;  // not started again before this second
};

std::vector<std::string> feed_patterns;
std::vector<route> routes;
bool access_loaded = false;
bool feed_logged = false;
int turn = 0;
slave_proc slaves[JORSIL_SLAVES_MAX];
bool norestart = false;
int link_socket = -1;
bool hello_pending = false;
int link_setups = 0;
time_t start_time = 0;
int last_hour = -1;
bool exiting = false;
// The master answered on the launcher link: it got through its start. One
// that ends before it ever did cannot start, and jorsil ends with it.
bool master_answered = false;
std::string master_failure;  // why the master cannot start; "" while it may
bool spawned_any = false;    // this jorsil started processes (not -restart)

// A stop of the group, stepped once a second by the tick, or at once by
// jorsil_exit: asked for by a signal (SIGTERM, SIGINT, SIGHUP) or by the
// reason jorsil ends for.
volatile std::sig_atomic_t stop_signal = 0;
std::string stop_reason;    // "" unless jorsil_exit asked for the stop
time_t stop_started = 0;  // 0 until the stop began
bool master_told = false; // the master has been sent its SIGTERM
bool stop_by_link = false;  // no process of ours: the master was asked over the link
bool stop_driven = false;   // jorsil_exit steps the stop itself
// The stop was asked for (a signal, the manager's shutdown, the stop file),
// no failure: jorsil ends with status 0.
bool stop_orderly = false;
constexpr const char* SHUTDOWN_ASKED = "Master process asked us to shutdown\n";

// The log is written by the accepting thread and the relay loops alike.
std::mutex log_lock;
FILE* log_file = nullptr;
int log_lines = 0;
std::atomic<int> debug_on{-1};  // SLAVE_DEBUG; -1 until read after a load

std::string path_in(const char* dir_key, const char* name) {
  return std::string(config_str(dir_key)) + "/" + name;
}

void log_line(const char* format, va_list ap) {
  std::lock_guard<std::mutex> hold(log_lock);
  if (!log_file) return;
  if (++log_lines > LOG_LINES_MAX) {
    log_lines = 0;
    std::fclose(log_file);
    log_file = lib_fopen_private(path_in("LOGDIR", "jorsil.log").c_str(), "w");
    if (!log_file) return;
  }
  time_t t = std::time(nullptr);
  char stamp[40];
  char clock_text[40];
  ctime_r(&t, clock_text);
  // "Thu Dec 17 17:13:04 2026": the day of month and the time.
  std::snprintf(stamp, sizeof stamp, "%.11s", clock_text + 8);
  std::fprintf(log_file, "%s: ", stamp);
  std::vfprintf(log_file, format, ap);
  std::fflush(log_file);
}

void leave(const char* reason);

void signal_exit(int signal_number) {
  jlog("torva: Signal %d causing exit \n", signal_number);
  // No orderly stop from a fault: the processes are told at once (the
  // parent watch would tell them as this process ends).
  for (slave_proc& s : slaves)
    if (s.pid > 0) kill(s.pid, SIGTERM);
  jlog("Exit requested (%s)\n", "Signal");
  _exit(1);
}

void stop_handler(int signal_number) { stop_signal = signal_number; }

bool stop_asked() { return stop_signal || !stop_reason.empty(); }

// "exit status N" or "signal N" of a waitpid status.
std::string end_text(int status) {
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "exit status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
}

// A start of the process failed (it could not be run, or it ended soon
// after): the next waits longer.
void hold_back(slave_proc& s, time_t now) {
  s.short_runs++;
  int wait = 1 << std::min(s.short_runs - 1, 6);
  s.next_start = now + std::min(wait, RESTART_WAIT_MAX);
}

// A process of ours ended: before the stop, its start failed when it ran
// only briefly, and the master cannot start when it ended by itself before
// it ever answered.
void ended(int i, int status, time_t now) {
  slave_proc& s = slaves[i];
  long ran = long(now - s.started);
  if (stop_asked() || norestart) return;
  std::string how = end_text(status);
  // A master that gave up during its start ("torva: not started: ...")
  // cannot start; one killed meanwhile is started again.
  if (i == 0 && !master_answered && WIFEXITED(status)) {
    master_failure = "the master (" + s.line.substr(0, s.line.find(' ')) + " -s 0) ended during its start (" +
                     how + "); its log is " + path_in("LOGDIR", "torva.log");
    return;
  }
  if (ran < SHORT_RUN) {
    hold_back(s, now);
    jlog("Process %d ended %ld seconds after its start (%s); starting it again in %ld seconds\n", i, ran,
         how.c_str(), long(s.next_start - now));
  } else {
    s.short_runs = 0;
    s.next_start = now;
    jlog("Process %d ended (%s)\n", i, how.c_str());
  }
}

// At process end: the reason is logged once, never a second exit.
void exit_handler() {
  // Whatever ends the process, its socket file goes with it.
  jorsil_own_close();
  if (exiting) return;
  exiting = true;
  jlog("Exit requested (%s)\n", "Exit handler");
}

bool split_char(char c, const char* set) { return std::strchr(set, c) != nullptr; }

std::vector<std::string> split(const std::string& text, const char* separators) {
  std::vector<std::string> words;
  std::string word;
  for (char c : text) {
    if (split_char(c, separators)) {
      if (!word.empty()) words.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(word);
  return words;
}

bool alive(pid_t pid) { return pid > 0 && kill(pid, 0) == 0; }

// A slave this jorsil started runs while it has a process; one it did not
// start (-restart) is taken to run.
bool slave_running(int i) {
  if (i < 0 || i >= JORSIL_SLAVES_MAX) return false;
  return slaves[i].line.empty() || slaves[i].pid > 0;
}

// Ended slaves are reaped (no zombies) and forgotten.
void reap(time_t now) {
  for (;;) {
    int status = 0;
    pid_t pid = waitpid(-1, &status, WNOHANG);
    if (pid <= 0) return;
    for (int i = 0; i < JORSIL_SLAVES_MAX; i++) {
      slave_proc& s = slaves[i];
      if (s.pid != pid) continue;
      s.pid = 0;
      s.term_sent = 0;
      ended(i, status, now);
    }
  }
}

bool stop_file_present() { return access(path_in("LOGDIR", "jorsil.exit").c_str(), F_OK) == 0; }

void restart_check(time_t now) {
  reap(now);
  if (!master_failure.empty()) {
    std::fprintf(stderr, "jorsil: %s\n", master_failure.c_str());
    jlog("%s\n", master_failure.c_str());
    jorsil_exit("Master cannot start");
  }
  for (int i = 0; i < jorsil_slave_n() && i < JORSIL_SLAVES_MAX; i++) {
    slave_proc& s = slaves[i];
    if (s.pid && s.term_sent && now - s.term_sent >= KILL_GRACE && alive(s.pid)) {
      jlog("Slave %d did not end, killing process %d\n", i, int(s.pid));
      kill(s.pid, SIGKILL);
      s.term_sent = now;
    }
    if (norestart || s.line.empty() || s.pid || now < s.next_start) continue;
    if (stop_file_present()) continue;
    jlog("Restarting missing slave process %s\n", s.line.c_str());
    jorsil_spawn(s.line.c_str(), i);
  }
}

void kill_slave(int n, time_t now) {
  jlog("Master asked us to kill slave %d\n", n);
  if (n < 1 || n >= jorsil_slave_n() || n >= JORSIL_SLAVES_MAX || !slaves[n].pid) {
    jlog("Cannot terminate process\n");
    return;
  }
  kill(slaves[n].pid, SIGTERM);
  slaves[n].term_sent = now;
}

void link_close() {
  if (link_socket >= 0) close(link_socket);
  link_socket = -1;
  hello_pending = false;
}

// Sends the hello; a short send leaves it for the next tick.
bool send_hello() {
  std::string hello = "xjorsil " + jorsil_password() + "\r\n";
  ssize_t n = send(link_socket, hello.data(), hello.size(), MSG_NOSIGNAL);
  hello_pending = n != ssize_t(hello.size());
  if (!hello_pending) return true;
  if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
    jlog("Master Socket closed on read: %s\n", std::strerror(errno));
    link_close();
  } else {
    jlog("Master socket blocked, try later\n");
  }
  return false;
}

// The first line of what the master sent, for the log: never the password.
std::string shown_line(const char* data) {
  std::string line(data, std::min<size_t>(std::strlen(data), 80));
  line = line.substr(0, line.find('\r'));
  line = line.substr(0, line.find('\n'));
  if (line.compare(0, 8, "xtslave ") == 0) {
    size_t end = line.find(' ', 8);
    line = "xtslave XXXXX" + (end == std::string::npos ? std::string() : line.substr(end));
  }
  return line;
}

void link_read(time_t now) {
  pollfd p{link_socket, POLLIN, 0};
  if (poll(&p, 1, 0) <= 0) return;
  char data[301];
  ssize_t n = recv(link_socket, data, 300, 0);
  if (n == 0) {
    jlog("Master socket closed2\n");
    link_close();
    return;
  }
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return;
    jlog("Master Socket closed on read: %s\n", std::strerror(errno));
    link_close();
    return;
  }
  data[n] = 0;
  master_answered = true;
  jlog("Master %s\n", shown_line(data).c_str());
  if (const char* k = std::strstr(data, "kill")) {
    int number = std::strlen(k) > 5 ? std::atoi(k + 5) : -1;
    kill_slave(number, now);
  }
  if (std::strstr(data, "norestart")) {
    norestart = true;
    jlog("Shutting down...\n");
  }
  if (std::strstr(data, "shutdown")) {
    stop_orderly = true;
    jorsil_exit(SHUTDOWN_ASKED);
  }
}

void link_check(time_t now) {
  if (link_socket < 0) {
    if (link_setups > LINK_SETUPS_MAX) jorsil_exit("Cannot connect to master");
    jlog("Attempting to establish link to master (%s)...\n", jorsil_master_address());
    link_socket = jorsil_connect(jorsil_master_address(), -1, true);
    if (link_socket < 0) return;
    jlog("Link successful !\n");
    int flags = fcntl(link_socket, F_GETFL);
    fcntl(link_socket, F_SETFL, flags | O_NONBLOCK);
    if (now - start_time < 300) link_setups++;
    send_hello();
    return;
  }
  if (hello_pending) {
    send_hello();
    return;
  }
  link_read(now);
}

// Whether a process of the group that jorsil started runs: the master
// (from 0) or the slaves (from 1).
bool any_running(int from) {
  for (int i = from; i < jorsil_slave_n() && i < JORSIL_SLAVES_MAX; i++)
    if (slaves[i].pid) return true;
  return false;
}

void signal_processes(int from, int to, int signal_number) {
  for (int i = from; i < to && i < jorsil_slave_n() && i < JORSIL_SLAVES_MAX; i++)
    if (slaves[i].pid) {
      if (signal_number == SIGKILL) jlog("Slave %d did not end, killing process %d\n", i, int(slaves[i].pid));
      kill(slaves[i].pid, signal_number);
    }
}

// One step of a stop, once a second: the slaves are asked to end first,
// then the master (it holds the writes the slaves hand it), each through
// its orderly exit; jorsil ends once none runs. Processes it did not start
// (-restart) are asked through the master, as the manager's shutdown does.
void stop_step(time_t now) {
  if (!stop_asked()) return;
  reap(now);
  if (!stop_started) {
    stop_started = now;
    norestart = true;
    if (stop_reason.empty())
      jlog("Signal %d: stopping the group\n", int(stop_signal));
    else
      jlog("%s: stopping the group\n", stop_reason.substr(0, stop_reason.find('\n')).c_str());
    if (!spawned_any) {
      stop_by_link = link_socket >= 0;
      if (stop_by_link) jorsil_link_command("shutdown");
    }
    signal_processes(1, JORSIL_SLAVES_MAX, SIGTERM);
  }
  if (!master_told && slaves[0].pid && (!any_running(1) || now - stop_started >= STOP_SLAVES_GRACE)) {
    kill(slaves[0].pid, SIGTERM);
    master_told = true;
  }
  bool waiting = any_running(0) || (stop_by_link && link_socket >= 0);
  if (waiting && now - stop_started < STOP_GRACE) return;
  signal_processes(0, JORSIL_SLAVES_MAX, SIGKILL);
  reap(now);
  leave(stop_reason.empty() ? "Signal" : stop_reason.c_str());
}

// The end of the process, every process of ours stopped: the reason is
// logged once.
void leave(const char* reason) {
  if (exiting) return;
  exiting = true;
  jlog("Exit requested (%s)\n", reason);
  std::exit(stop_orderly || stop_signal ? 0 : 1);
}

// True when the port is held on 127.0.0.1 (by a listener: a bind beside a
// connection that is closing is taken, as the server's own is).
bool port_taken(long port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  int on = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool taken = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno == EADDRINUSE;
  close(s);
  return taken;
}

// Why a start stops at a port another listener holds.
std::string taken_text(long port, const std::string& which, const char* key) {
  return "port " + std::to_string(port) + " of " + which +
         " is taken: an earlier group of this server may still run (kestrick -s 0 shutdown stops it), or "
         "another program holds the port (set another " + key + " in torva.conf)";
}

// A start that cannot go on: said on the console and in the log.
void refuse_start(const std::string& text) {
  std::fprintf(stderr, "jorsil: not started: %s\n", text.c_str());
  jlog("Not started: %s\n", text.c_str());
}

// Every process of the group finds its port free, or none is started: the
// ports of an earlier group that is still ending are waited for a while; a
// port that stays taken (an earlier group still running, another program)
// is said on the console and in the log.
bool ports_free() {
  long base = config_num(cfg::SLAVE_PORTS);
  time_t until = std::time(nullptr) + PORTS_WAIT;
  bool waited = false;
  for (;;) {
    int taken = -1;
    for (int i = 0; i < jorsil_slave_n() && i < JORSIL_SLAVES_MAX && taken < 0; i++)
      if (port_taken(base + i)) taken = i;
    if (taken < 0) return true;
    if (std::time(nullptr) >= until) {
      std::string which = "process " + std::to_string(taken) + " (SLAVE_PORTS + " + std::to_string(taken) + ")";
      refuse_start(taken_text(base + taken, which, "SLAVE_PORTS"));
      return false;
    }
    if (!waited) jlog("Port %ld of process %d is taken, waiting up to %d seconds\n", base + taken, taken, PORTS_WAIT);
    waited = true;
    usleep(200000);
  }
}

void handle_count() {
  std::vector<int> opened;
  while (opened.size() < 1000) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) break;
    opened.push_back(s);
  }
  for (int s : opened) close(s);
  jlog("Free handles %d used %d total %d\n", int(opened.size()), 0, int(opened.size()));
}

}  // namespace

// ---- Settings ------------------------------------------------------------------

int jorsil_config_load(const char* path) {
  if (access(path, R_OK) != 0) {
    std::printf("Could not read %s\n", path);
    std::perror(path);
    return 0;
  }
  // The server's own reader and table: a value the server would refuse
  // stops jorsil too, before it starts any process.
  config_file_set(path);
  bool ok = config_read() == 1;
  if (ok) ok = config_check_paths() == 1;
  if (!ok) {
    for (const std::string& e : config_errors()) std::fprintf(stderr, "jorsil: not started: %s\n", e.c_str());
    return 0;
  }
  // Never every address in place of the one asked for.
  std::string bind_in = nntp_bind_in_error();
  if (!bind_in.empty()) {
    std::fprintf(stderr, "jorsil: not started: %s\n", bind_in.c_str());
    return 0;
  }
  debug_on = -1;
  return 1;
}

void jorsil_settings_log() {
  // For the log, not the terminal: the administrator wrote them.
  for (const char* name : keys) {
    cfg key = static_cast<cfg>(config_key(name));
    if (!config_line(key)) continue;
    bool secret = config_entry(key).flags & CFG_SECRET;
    jlog("Got ini setting %s = %s\n", name, secret ? "(not shown)" : config_str(key));
  }
}

const char* config_str(const char* key) {
  int k = config_key(key);
  return k < 0 ? "" : config_str(static_cast<cfg>(k));
}

int jorsil_config_bool(const char* key) {
  int k = config_key(key);
  return k < 0 ? 0 : config_bool(static_cast<cfg>(k));
}

void jorsil_reset() {
  debug_on = -1;
  feed_patterns.clear();
  routes.clear();
  access_loaded = false;
  feed_logged = false;
  turn = 0;
  for (slave_proc& s : slaves) s = slave_proc{};
  norestart = false;
  master_answered = false;
  master_failure.clear();
  spawned_any = false;
  stop_signal = 0;
  stop_reason.clear();
  stop_driven = false;
  stop_orderly = false;
  stop_started = 0;
  master_told = false;
  stop_by_link = false;
  link_socket = -1;
  hello_pending = false;
  link_setups = 0;
  start_time = 0;
  last_hour = -1;
}

// ---- Log -------------------------------------------------------------------------

int jorsil_log_open(bool append) {
  log_file = lib_fopen_private(path_in("LOGDIR", "jorsil.log").c_str(), append ? "a" : "w");
  log_lines = 0;
  return log_file != nullptr;
}

void jlog(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  log_line(format, ap);
  va_end(ap);
}

int jorsil_debug_on() {
  // Asked several times per relayed chunk: the setting is looked up once
  // per load.
  if (debug_on < 0) {
    debug_on = config_bool(cfg::SLAVE_DEBUG);
  }
  return debug_on;
}

void jdebug(const char* format, ...) {
  if (!jorsil_debug_on()) return;
  va_list ap;
  va_start(ap, format);
  log_line(format, ap);
  va_end(ap);
}

// ---- Start -----------------------------------------------------------------------

namespace {

constexpr const char* USAGE =
    "Usage: jorsil [-pN] [-restart]\n"
    "  run a news server as a master and reader slaves (SLAVE_N in torva.conf)\n"
    "  -pN       listen on the socket N handed in instead of PORT\n"
    "  -restart  the slaves are running already: start none\n"
    "  -h, --help  this text\n";

enum jorsil_switch { SW_SOCKET, SW_RESTART };
constexpr cmdline_switch switches[] = {
    {"-p", 1, true, cmdline_join::joined},
    {"-restart", 0, false},
};

}  // namespace

int jorsil_main(int argc, char** argv) {
  cmdline c = cmdline_scan(argc, argv, switches, 0);
  if (int status = cmdline_stop(c, "jorsil", USAGE); status >= 0) return status;
  int preopened = -1;
  bool restart = false;
  for (const cmdline_item& item : c.items) {
    if (item.sw == SW_SOCKET) preopened = std::atoi(item.value[0]);
    if (item.sw == SW_RESTART) restart = true;
  }
  // Accepting on anything else fails at every pass of the loop.
  if (preopened >= 0 && !nntp_is_listener(preopened))
    return cmdline_refuse("jorsil", "-p" + std::to_string(preopened) + ": descriptor " +
                                        std::to_string(preopened) + " is not a listening socket",
                          USAGE);
  std::atexit(exit_handler);
  if (!jorsil_config_load("torva.conf")) std::exit(1);
  // The group's processes would refuse such a key or password one by one.
  if (std::string fault = manager_files_fault(); !fault.empty()) {
    std::fprintf(stderr, "jorsil: not started: %s\n", fault.c_str());
    std::exit(1);
  }
  dir_keep_private(config_str("LOGDIR"));
  // The news port first: a jorsil already running here holds it, and a
  // second one must leave that group's log and stop file as they are.
  if (!jorsil_listen(preopened)) {
    int error = errno;
    int port = jorsil_news_port();
    jorsil_log_open(true);
    if (error == EADDRINUSE)
      refuse_start(taken_text(port, "the news server", "PORT"));
    else
      refuse_start("cannot listen on port " + std::to_string(port) + ": " + std::strerror(error));
    std::exit(1);
  }
  if (!jorsil_log_open(false)) {
    std::string path = path_in("LOGDIR", "jorsil.log");
    std::printf("File %s\n", path.c_str());
    std::perror("Couldn't open output log file");
    std::exit(1);
  }
  jlog("JORSIL, Version %s Starting\n", JORSIL_VERSION);
  jorsil_settings_log();
  jorsil_own_listen();
  unlink(path_in("LOGDIR", "jorsil.exit").c_str());
  for (int i = 0; i < argc; i++) jlog("argv[%d] = %s\n", i, argv[i]);
  std::signal(SIGSEGV, signal_exit);
  std::signal(SIGFPE, signal_exit);
  std::signal(SIGPIPE, SIG_IGN);
  // A stop by a service manager, or a Ctrl-C at the terminal, ends the
  // group in order, not jorsil alone.
  struct sigaction stop {};
  stop.sa_handler = stop_handler;
  sigemptyset(&stop.sa_mask);
  sigaction(SIGTERM, &stop, nullptr);
  sigaction(SIGINT, &stop, nullptr);
  sigaction(SIGHUP, &stop, nullptr);
  if (*config_str("PORT")) jlog("nntp: port selected %s \n", config_str("PORT"));
  int limit = int(config_num(cfg::CONCURRENT_LIMIT));
  if (!restart) jorsil_spawn_slaves();
  int out_size = int(config_num(cfg::OUT_SIZE));
  if (out_size < 10 || out_size > JORSIL_OUT_MAX) out_size = JORSIL_OUT_MAX;
  jlog("out_size set to %d\n", out_size);
  jorsil_relay_limits(out_size, limit);
  jorsil_relay_loop();
}

// ---- Slaves ---------------------------------------------------------------------

int jorsil_slave_n() { return int(config_num(cfg::SLAVE_N)); }

int jorsil_slave_pid(int slave) {
  return slave >= 0 && slave < JORSIL_SLAVES_MAX ? int(slaves[slave].pid) : 0;
}

void jorsil_spawn_slaves() {
  int n = jorsil_slave_n();
  if (n < 2) {
    jlog("slave_n must be 2 or more, jorsil exiting\n");
    jorsil_exit("slave_n not defined in torva.conf");
    return;
  }
  if (!ports_free()) jorsil_exit("Ports taken");
  for (int i = 0; i < n && i < JORSIL_SLAVES_MAX; i++) {
    char line[1400];
    std::snprintf(line, sizeof line, "%s -s %d >slave_%d.out", path_in("CONFIG", "torva").c_str(), i, i);
    jlog("Spawning process %s\n", line);
    if (jorsil_spawn(line, i) || i > 0) continue;
    // Without its master the group serves nothing.
    std::fprintf(stderr, "jorsil: not started: the master cannot be run: CONFIG must hold the torva program "
                         "(or a link to it) as torva\n");
    jorsil_exit("Master cannot start");
  }
}

int jorsil_spawn(const char* line, int slave) {
  std::vector<std::string> words = split(line, " ");
  if (words.empty()) return 0;
  words.resize(std::min<size_t>(words.size(), 3));
  std::vector<char*> args;
  for (std::string& w : words) args.push_back(w.data());
  args.push_back(nullptr);
  // Each process in a process group of its own: a Ctrl-C at the terminal
  // reaches jorsil alone, which then stops the group in order, instead of
  // every process at once while jorsil would start them again. However
  // jorsil ends, even by a SIGKILL, they are told to end too: no process of
  // the group runs on without its launcher, holding its port.
  int rc = 0;
  int pid = spawn_bound(args.data(), &rc);
  time_t now = std::time(nullptr);
  bool known = slave >= 0 && slave < JORSIL_SLAVES_MAX;
  if (pid < 0) {
    std::fprintf(stderr, "Problem with spawn %s: %s\n", args[0], std::strerror(rc));
    jlog("Problem with spawn %s: %s\n", args[0], std::strerror(rc));
    // Tried again later, and known to be down meanwhile.
    if (known) {
      slaves[slave].line = line;
      hold_back(slaves[slave], now);
    }
    return 0;
  }
  jlog("Handle %d\n", pid);
  spawned_any = true;
  if (known) {
    slaves[slave].line = line;
    slaves[slave].pid = pid;
    slaves[slave].term_sent = 0;
    slaves[slave].started = now;
  }
  return pid;
}

// ---- Routing --------------------------------------------------------------------

int jorsil_route(const char* address) {
  const char* feed = config_str("SLAVE_FEED");
  if (!feed_logged) {
    jlog("Slave_feed = (%s)\n", feed);
    feed_logged = true;
  }
  bool is_feed = false;
  if (!*feed) {
    is_feed = jorsil_feed_peer(address);
  } else {
    for (const std::string& p : split(feed, ", \n"))
      if (pattern_match(p.c_str(), address)) is_feed = true;
  }
  if (is_feed) return 0;
  int routed = jorsil_route_lookup(address);
  if (routed >= 0) return routed;
  // A slave that is down (crashed, held back before its next start) would
  // turn the reader away: the next running one takes it. With none running
  // the turn stands and the reader hears that the server is not available.
  int n = jorsil_slave_n();
  if (++turn >= n) turn = 1;
  for (int tried = 1; tried < n && !slave_running(turn); tried++)
    if (++turn >= n) turn = 1;
  return turn;
}

int jorsil_feed_peer(const char* address) {
  if (!access_loaded) jorsil_access_load();
  for (const std::string& p : feed_patterns)
    if (pattern_match(p.c_str(), address)) return 1;
  return 0;
}

void jorsil_access_load() {
  access_loaded = true;
  std::string path = path_in("CONFIG", "access.conf");
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) {
    jlog("Could not read (%s) \n", path.c_str());
    return;
  }
  char line[1000];
  while (std::fgets(line, 991, f)) {
    std::string whole = line;
    std::string text = whole.substr(0, whole.find('#'));
    size_t colon = text.find(':');
    if (colon == std::string::npos || colon == 0) continue;
    std::string host = text.substr(0, colon);
    size_t at = whole.find("slave=");
    if (at != std::string::npos) {
      int n = std::atoi(whole.c_str() + at + 6);
      jlog("Route add (%s) to s%d\n", host.c_str(), n);
      jorsil_route_add(host.c_str(), n);
    }
    std::string rest = text.substr(colon + 1);
    std::string perms = rest.substr(0, rest.find(':'));
    for (char& c : perms) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (perms.find('i') == std::string::npos || host[0] == '#') continue;
    if (feed_patterns.size() >= ROUTES_MAX) continue;
    if (std::isdigit(static_cast<unsigned char>(host[0])) ||
        host.find_first_of("*,[") != std::string::npos) {
      jlog("access.conf: Adding ip number for feed %s\n", host.c_str());
      feed_patterns.push_back(host);
      continue;
    }
    char texts[300][DNS_ADDR_TEXT];
    int n = dns_forward_all(host.c_str(), texts, 300);
    if (n <= 0) jlog("Could not lookup name in access.conf (%s) \n", host.c_str());
    for (int i = 0; i < n && feed_patterns.size() < ROUTES_MAX; i++) {
      jlog("access.conf: Adding ip number for feed name %s->%s\n", host.c_str(), texts[i]);
      feed_patterns.push_back(texts[i]);
    }
  }
  std::fclose(f);
}

void jorsil_route_add(const char* hosts, int slave) {
  if (routes.size() < ROUTES_MAX) routes.push_back(route{hosts, slave});
}

int jorsil_route_lookup(const char* address) {
  int result = -1;
  for (const route& r : routes)
    for (const std::string& w : split(r.hosts, ", \n"))
      if (pattern_match(w.c_str(), address)) result = r.slave;
  return result;
}

const char* jorsil_slave_address(int slave) {
  static char text[400];
  // The processes of the group listen on loopback only.
  std::snprintf(text, sizeof text, "127.0.0.1:%ld", config_num(cfg::SLAVE_PORTS) + slave);
  return text;
}

const char* jorsil_master_address() {
  static std::string text;
  // The master's socket in the work area, which no other user may fill.
  text = server_addr_own_process(0);
  return text.c_str();
}

// ---- Tick -------------------------------------------------------------------------

int jorsil_link() { return link_socket; }
void jorsil_set_link(int socket) { link_socket = socket; }

void jorsil_tick(time_t now) {
  // A stop first: no process is started again once it has begun.
  stop_step(now);
  restart_check(now);
  int restart_hour = int(config_num(cfg::SLAVE_RESTART));
  struct tm local {};
  localtime_r(&now, &local);
  if (last_hour >= 0 && local.tm_hour != last_hour && local.tm_hour == restart_hour)
    jorsil_nightly_restart();
  last_hour = local.tm_hour;
  if (!start_time) start_time = now;
  if (now % 600 == 0) handle_count();
  if (now % 20 == 0) {
    if (log_file) std::fflush(log_file);
    jorsil_exit_file();
  }
  link_check(now);
}

std::string jorsil_password() {
  std::string path = path_in("WORKAREA", "manager.key");
  std::string refusal;
  std::string key = manager_key_at(path, key_making::always, &refusal);
  if (!refusal.empty()) {
    jlog("%s\n", refusal.c_str());
    return "";
  }
  if (key.empty()) {
    jlog("Cannot read manager.key %s %s\n", path.c_str(), std::strerror(errno));
    return config_str("MANAGER_PASSWORD");
  }
  return key;
}

void jorsil_exit_file() {
  std::string path = path_in("LOGDIR", "jorsil.exit");
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return;
  std::fclose(f);
  jlog("Shutting down because jorsil.exit found...\n");
  sleep(4);
  unlink(path.c_str());
  stop_orderly = true;
  jorsil_exit(SHUTDOWN_ASKED);
}

void jorsil_link_command(const char* words) {
  if (link_socket < 0) return;
  std::string line = "fcmd " + jorsil_password() + " " + words + "\r\n";
  if (send(link_socket, line.data(), line.size(), MSG_NOSIGNAL) < 0)
    jlog("Master Socket closed on read: %s\n", std::strerror(errno));
  explicit_bzero(line.data(), line.size());
}

void jorsil_nightly_restart() {
  if (link_socket < 0) return;
  jlog("Nightly slave restart (Config setting slave_restart)\n");
  jorsil_link_command("killslaves");
  sleep(2);
  jlog("Slaves should not auto restart...\n");
}

void jorsil_exit(const char* reason) {
  if (exiting || stop_driven) return;
  if (!any_running(0)) leave(reason);
  // The group stops in order first, as after a signal; the last step ends
  // the process.
  stop_driven = true;
  if (!stop_asked()) stop_reason = reason;
  for (;;) {
    stop_step(std::time(nullptr));
    usleep(100000);
  }
}
