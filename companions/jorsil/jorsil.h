// jorsil: runs a server as a group of processes and relays every client.
//
// It starts SLAVE_N processes of the server ("CONFIG/torva -s I": 0 the
// master, 1.. the reader slaves), listens on the news port itself and
// relays each client connection to one of them: feed peers (SLAVE_FEED
// patterns, else access.conf hosts with the 'i' right) to the master, hosts
// with an access.conf "slave=N" route to that slave, all other readers in
// turn over slaves 1..SLAVE_N-1, passing over one that is down (ended, or
// held back before its next start). The first line jorsil writes to the
// slave is "xtrealip CLIENT LOCAL PASSWORD LPORT RPORT", the client's real
// address. A launcher link to the master ("xjorsil PASSWORD"), over the
// master's socket in the work area where it has one (lib/server_addr.h),
// carries the master's norestart, shutdown and kill words. Once a second the tick reaps
// and restarts ended slaves (one that ended soon after its start only after
// a wait that doubles each time, up to a minute), checks the stop file
// LOGDIR/jorsil.exit and the nightly restart hour, and keeps the launcher
// link up. SIGTERM, SIGINT or SIGHUP stops the whole group: the slaves
// first, then the master, each by a SIGTERM of its own (processes jorsil did
// not start are asked through the master's shutdown), and jorsil ends once
// none runs, with status 0; what still runs after 60 seconds is killed. The
// master's shutdown and the stop file end it the same way, with status 0;
// every other end of jorsil (jorsil_exit, status 1) stops the group the
// same way first, and a jorsil killed outright leaves no process running:
// each gets SIGTERM as its launcher goes. The processes run in process groups of their own, so a
// Ctrl-C at the terminal reaches jorsil alone.
//
// A start that cannot work ends jorsil with status 1 and its reason on
// standard error and in the log: the news port taken (the log of the
// jorsil that holds it is added to, not cut), a port of the group still
// taken after PORTS_WAIT seconds (nothing is started then), no program to
// run as the master, or a master that ends by itself before it ever
// answered on the launcher link.
//
// A process listening on its hand-over socket (WORKAREA/slave_N.sock) is
// given the client's connection itself, the xtrealip line beside it, and
// jorsil only counts the connection until the process says it ended;
// others are relayed byte by byte.
//
// The main thread accepts and runs the tick; the relay loops are threads of
// their own, each owning its pairs (jorsil_relay.cpp). The log may be
// written from any thread; everything else here belongs to the main thread.
// jorsil never waits for a slave.
#pragma once

#include <ctime>
#include <string>

inline constexpr const char* JORSIL_VERSION = "5.1a-beta6";
inline constexpr int JORSIL_OUT_MAX = 16000;
inline constexpr int JORSIL_PAIRS = 4096;
inline constexpr int JORSIL_SLAVES_MAX = 200;

// ---- Settings ----------------------------------------------------------------

// Reads the configuration file through the server's key table, once, before
// any thread starts; 0 when it cannot be read ("Could not read %s" on the
// console) or the server would refuse it (each reason on standard error as
// "jorsil: not started: ...").
int jorsil_config_load(const char* path);
// Writes to the log, once it is open, the group's settings that torva.conf
// sets ("Got ini setting KEY = VALUE", a secret's value not shown).
void jorsil_settings_log();
// A setting's value, its default when unset; "" for a name of no key.
const char* config_str(const char* key);
int jorsil_config_bool(const char* key);
// Forgets every setting, route and slave (tests).
void jorsil_reset();

// ---- Log ---------------------------------------------------------------------

// Opens LOGDIR/jorsil.log, mode "w" (or "a" to add to the log of a group
// that still runs); 0 on failure.
int jorsil_log_open(bool append);
// A line of jorsil.log, written and flushed.
void jlog(const char* format, ...) __attribute__((format(printf, 1, 2)));
// A trace line, only with SLAVE_DEBUG.
void jdebug(const char* format, ...) __attribute__((format(printf, 1, 2)));
// 1 when SLAVE_DEBUG turns the trace on.
int jorsil_debug_on();

// ---- Slaves ------------------------------------------------------------------

int jorsil_main(int argc, char** argv);
// Starts slaves 0..SLAVE_N-1 once their ports are free; ends the process
// when SLAVE_N is below 2, when a port stays taken, or when the master
// cannot be run.
void jorsil_spawn_slaves();
// Starts one slave from its command line; its process id, 0 on failure
// ("Problem with spawn" on the console and in the log).
int jorsil_spawn(const char* line, int slave);
int jorsil_slave_n();
// The process id of a slave jorsil started, 0 when none.
int jorsil_slave_pid(int slave);

// ---- Routing -----------------------------------------------------------------

// The slave for a client address (0 for feed peers).
int jorsil_route(const char* address);
int jorsil_feed_peer(const char* address);
void jorsil_access_load();
void jorsil_route_add(const char* hosts, int slave);
// The slave of the last route matching the address, -1 when none.
int jorsil_route_lookup(const char* address);
// "host:port" of a slave, where relayed clients go; the master's road of
// the launcher link: its socket in the work area, else "host:port"
// (static buffers).
const char* jorsil_slave_address(int slave);
const char* jorsil_master_address();

// ---- Tick --------------------------------------------------------------------

void jorsil_tick(time_t now);
// What jorsil proves itself with to the processes it started (xtrealip,
// xjorsil, killslaves): the manager key of WORKAREA/manager.key, made when
// missing and replaced when open to others; the MANAGER_PASSWORD setting
// when there is none; "" (logged) for a key file open to others that
// cannot be replaced, which proves nothing.
std::string jorsil_password();
// Ends the process when the stop file is there.
void jorsil_exit_file();
void jorsil_nightly_restart();
// Sends "fcmd PASSWORD words" to the master over the launcher link.
void jorsil_link_command(const char* words);
// Stops every process jorsil started, in the order of a stop by signal,
// then logs "Exit requested (%s)" and ends (first call only): status 0 for
// a stop that was asked for (a signal, the master's shutdown, the stop
// file), 1 for a failure.
void jorsil_exit(const char* reason);
// The launcher link socket, -1 when down (tests may set one).
int jorsil_link();
void jorsil_set_link(int socket);

// ---- Relay (jorsil_relay.cpp) ------------------------------------------------

// Creates the listening socket on PORT (BIND_IN, else any address) or takes
// the given one; 0 on failure, errno saying why.
int jorsil_listen(int socket);
// PORT, else the "nntp" service, else 119.
int jorsil_news_port();
// Starts the relay loops (one per core, at most SLAVE_N), then accepts
// clients and runs the tick once a second on this thread; never returns.
[[noreturn]] void jorsil_relay_loop();
// Accepts every waiting client and hands each pair to a relay loop; a
// client that cannot be served gets a 400 line (502 over the per-address
// limit) and is closed.
void jorsil_accept();
// Listens on jorsil's socket in the work area for the server's own
// programs (mode 0600, in place of one left there); false (logged) when it
// cannot. Accepts every program waiting there and relays each to its
// slave's own socket. Closes it and removes its file (the end).
bool jorsil_own_listen();
void jorsil_accept_own();
void jorsil_own_close();
// Connects to "host:port", or to the Unix socket at a path (a text holding
// a '/'); the socket, or -1. Non-blocking unless asked. With a slot, the
// socket becomes the pair's slave socket.
int jorsil_connect(const char* host_port, int slot, bool blocking);
// Relay loop only, for a pair it owns: move the bytes one side sent, send
// what waits toward one side, end a pair.
void jorsil_relay_in(int slot);
void jorsil_relay_out(int slot);
void writerest_news(int slot);
void writerest_reader(int slot);
void jorsil_close_pair(int slot);
// jorsil's socket for the server's own programs: WORKAREA/jorsil.sock.
std::string jorsil_own_path();
// The hand-over socket of a process of the group: WORKAREA/slave_N.sock.
std::string jorsil_handover_path(int slave);
// Relay limits, from OUT_SIZE and CONCURRENT_LIMIT.
void jorsil_relay_limits(int out_size, int concurrent);
