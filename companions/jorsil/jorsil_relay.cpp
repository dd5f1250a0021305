// jorsil's relay: one accepting loop and several relay loops over pairs of
// sockets (client, slave).
//
// The main thread accepts every client, routes it, checks the per-address
// limit, connects to the slave and hands the pair to the relay loops in
// turn; it also runs the tick once a second. A relay loop is a thread with
// its own epoll set that owns its pairs outright: after the hand-over no
// other thread touches a pair until its slot is free again. The threads
// share only the slot registry (which slots are taken, connections per
// address) and each loop's queue of new pairs, both under a lock taken once
// per connection, never per byte. Threads rather than processes: the
// registry stays plain memory and a pair changes hands without passing its
// descriptors between processes.
//
// A process of the group that listens on its hand-over socket gets the
// client's connection itself instead (handover_*): the descriptor goes over
// a Unix link with the xtrealip line beside it, and from then on no byte of
// the session passes through here. The process tells when it has the
// descriptor ("t SLOT": this copy is closed) and when the connection ended
// ("g SLOT": the slot and the per-address count are freed). A link that
// breaks frees its slots; a client whose descriptor was still on its way
// hears 400. Pairs are relayed only when no link can be had (the process
// is not there yet, or listens on no socket) or the trace is on.
//
// The server's own programs that read news (the web reader) come over
// jorsil's socket in the work area (jorsil_own_path), which only the news
// user may open: such a pair is relayed to its slave's own socket with no
// xtrealip line, so the slave too knows it for the news user's own program
// and no churn of another local user's connections can shut it out. Where
// the slave has no socket the pair goes by TCP, as a client of this host.
//
// Bytes move with splice(2) through one pipe per direction, so they never
// pass through this process's memory; a pair without pipes (descriptors
// ran out, or the SLAVE_DEBUG trace wants to show the bytes) copies through
// a buffer and keeps what the other side did not take in a spill. Either
// way a side is read only while nothing waits toward the other side, so a
// slow end stops the other end's reads instead of growing memory.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "companions/jorsil/jorsil.h"
#include "lib/dns.h"
#include "lib/fd_pass.h"
#include "lib/nntp_sock.h"
#include "lib/server_addr.h"
#include "lib/unix_sock.h"

namespace {

constexpr int SLOT_LIMIT = 1950;
constexpr int BACKLOG = 25;
constexpr int RELAY_ROUNDS = 8;     // chunks read in a row from one side
constexpr int EVENTS_MAX = 256;     // epoll events taken per wait
constexpr int FD_RESERVE = 16;      // descriptors kept for the log and the tick
constexpr int FD_WANTED = 32768;    // the descriptor limit asked for at start
// A pipe holds 64 KiB: a bulk transfer (XOVER, a large article) moves in
// pieces of that size, not OUT_SIZE, when the bytes never reach this
// process's memory.
constexpr int PIPE_CHUNK = 65536;

// The reply to a client jorsil cannot serve: no slot, or its slave is not
// there (down or restarting). A client is never left without a word.
constexpr const char* UNAVAILABLE = "400 News server not available, try later\r\n";
constexpr const char* TOO_MANY = "400 Too many connections, try later\r\n";

// Bytes on their way in one direction that the receiving side did not take
// yet: first the spill, then what the pipe holds.
struct flow {
  char* spill = nullptr;  // copied bytes (and the xtrealip line); malloc'd
  int spill_at = 0;       // first byte not yet sent
  int spill_len = 0;      // bytes left from spill_at
  int pipe_r = -1;        // the pipe of this direction, -1 when copying
  int pipe_w = -1;
  int piped = 0;          // bytes in the pipe

  bool pending() const { return spill_len > 0 || piped > 0; }
};

// One relayed client. Written by the main thread until the hand-over, then
// only by the owning relay loop.
struct pair_rec {
  int reader = -1;          // the accepted client; -1 when the slot is free
  int slave = -1;           // the connection to its slave
  char address[40] = "";    // client address, dotted
  char realip[400] = "";    // the xtrealip line, sent before the client's first bytes
  bool realip_sent = false;
  bool slave_spoke = false;  // a byte came from the slave: a failure now just closes
  unsigned gen = 0;          // counts the uses of the slot: stale events are told apart
  int loop = -1;             // the owning relay loop, -1 before the hand-over
  uint32_t reader_events = 0;  // what epoll watches on each socket now
  uint32_t slave_events = 0;
  flow to_slave;             // client bytes the slave did not take yet
  flow to_reader;            // slave bytes the client did not take yet
  // Handed over (main thread only): the process it went to, and this
  // process's copy of the connection until the process has its own.
  int handed_to = -1;
  int handed_fd = -1;
};

// The hand-over link to one process of the group (main thread only).
struct handover_link {
  int fd = -1;
  time_t tried = 0;  // the last failed attempt: one a second at most
};
handover_link handover_links[JORSIL_SLAVES_MAX];

// A relay loop: its epoll set, its wake-up and its queue of new pairs.
struct relay_loop {
  int epoll = -1;
  int wake = -1;              // eventfd: new pairs in the queue
  std::mutex lock;            // guards queue
  std::vector<int> queue;     // slots handed over, not yet watched
  std::vector<int> closed;    // slots closed in this batch of events, freed after it
};

// Trivially destructible, so no exit handler frees what a relay loop still uses.
pair_rec pairs[JORSIL_PAIRS];

// The slot registry, shared by the accepting loop and the relay loops.
std::mutex registry_lock;
bool slot_taken[JORSIL_PAIRS];

// Open connections per client address (made on first use, never freed).
std::unordered_map<std::string, int>& per_address() {
  static auto* counts = new std::unordered_map<std::string, int>;
  return *counts;
}

relay_loop* loops = nullptr;  // loops_n of them, made by jorsil_relay_loop
int loops_n = 0;
int next_loop = 0;            // the loop the next pair goes to

// The loop running on this thread; null on the accepting thread.
thread_local relay_loop* this_loop = nullptr;

int listen_socket = -1;
int own_socket = -1;  // jorsil's socket in the work area, -1 when none
ino_t own_inode = 0;
pid_t own_pid = 0;    // the process that made it: a child that exits leaves it
std::string own_path;
// Its pairs are counted apart from every client address, so that they
// never take a share of this host's readers' limit.
constexpr const char* OWN_ADDRESS = "own-program";
bool use_handover = true;
int out_size = JORSIL_OUT_MAX;
int concurrent_limit = 0;
int descriptor_limit = 1024;
bool use_pipes = true;

bool would_block(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == EINPROGRESS; }

void set_nonblocking(int s, bool on) {
  int flags = fcntl(s, F_GETFL);
  fcntl(s, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK);
}

void ports_of(int s, int* local, int* remote) {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  *local = getsockname(s, reinterpret_cast<sockaddr*>(&a), &n) == 0 ? ntohs(a.sin_port) : 0;
  n = sizeof a;
  sockaddr_in b{};
  *remote = getpeername(s, reinterpret_cast<sockaddr*>(&b), &n) == 0 ? ntohs(b.sin_port) : 0;
  if (!*local || !*remote) jlog("Getports failed for [%d] \n", s);
}

std::string local_address(int s) {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  char text[INET_ADDRSTRLEN] = "127.0.0.1";
  if (getsockname(s, reinterpret_cast<sockaddr*>(&a), &n) == 0)
    inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
  return text;
}

// A short line to a client about to be closed; its socket is fresh, so the
// line fits and nothing waits.
void tell(int s, const char* line) { send(s, line, std::strlen(line), MSG_NOSIGNAL | MSG_DONTWAIT); }

// ---- Slot registry -----------------------------------------------------------------

// A free slot for a client from the address; -1 when none is below the slot
// limit, -2 when the address has its connection limit (feed peers have
// none). The slot is taken and counted for the address. The server's own
// programs may take the slots past the limit, which clients never fill.
int slot_take(const char* address, bool limited, int* same, bool own_program = false) {
  std::lock_guard<std::mutex> hold(registry_lock);
  int slot = 0;
  while (slot < JORSIL_PAIRS && slot_taken[slot]) slot++;
  if (slot >= JORSIL_PAIRS || (slot > SLOT_LIMIT && !own_program)) return -1;
  int& count = per_address()[address];
  *same = count + 1;
  if (limited && concurrent_limit > 0 && *same > concurrent_limit) return -2;
  count++;
  slot_taken[slot] = true;
  return slot;
}

void slot_release(int slot, const char* address) {
  std::lock_guard<std::mutex> hold(registry_lock);
  slot_taken[slot] = false;
  auto it = per_address().find(address);
  if (it != per_address().end() && --it->second <= 0) per_address().erase(it);
}

// ---- Watching ------------------------------------------------------------------------

constexpr uint32_t IN = EPOLLIN;
constexpr uint32_t OUT = EPOLLOUT;
constexpr uint32_t RDHUP = EPOLLRDHUP;

uint64_t tag_of(int slot, bool reader_side) {
  return uint64_t(slot) | (reader_side ? 1ULL << 16 : 0) | (uint64_t(pairs[slot].gen) << 32);
}

// Keeps epoll watching what the pair's state asks for: a side is read while
// nothing waits toward the other side, and written while something waits
// toward it.
void watch(int slot) {
  pair_rec& p = pairs[slot];
  int ep = loops[p.loop].epoll;
  uint32_t reader_wants = (p.to_slave.pending() ? 0 : IN) | (p.to_reader.pending() ? OUT : 0);
  uint32_t slave_wants = (p.to_reader.pending() ? 0 : IN) | (p.to_slave.pending() ? OUT : 0);
  if (reader_wants != p.reader_events) {
    epoll_event e{reader_wants | (reader_wants & IN ? RDHUP : 0), {}};
    e.data.u64 = tag_of(slot, true);
    epoll_ctl(ep, EPOLL_CTL_MOD, p.reader, &e);
    p.reader_events = reader_wants;
  }
  if (slave_wants != p.slave_events) {
    epoll_event e{slave_wants | (slave_wants & IN ? RDHUP : 0), {}};
    e.data.u64 = tag_of(slot, false);
    epoll_ctl(ep, EPOLL_CTL_MOD, p.slave, &e);
    p.slave_events = slave_wants;
  }
}

void watch_start(int slot) {
  pair_rec& p = pairs[slot];
  int ep = loops[p.loop].epoll;
  epoll_event r{EPOLLIN | EPOLLRDHUP, {}};
  r.data.u64 = tag_of(slot, true);
  epoll_event s{EPOLLIN | EPOLLRDHUP, {}};
  s.data.u64 = tag_of(slot, false);
  p.reader_events = p.slave_events = EPOLLIN;
  if (epoll_ctl(ep, EPOLL_CTL_ADD, p.reader, &r) != 0 || epoll_ctl(ep, EPOLL_CTL_ADD, p.slave, &s) != 0) {
    jlog("Cannot watch channel [%d]: %s\n", slot, std::strerror(errno));
    tell(p.reader, UNAVAILABLE);
    jorsil_close_pair(slot);
  }
}

// ---- Moving bytes --------------------------------------------------------------------

void spill_free(flow& f) {
  std::free(f.spill);
  f.spill = nullptr;
  f.spill_at = f.spill_len = 0;
}

// Keeps bytes the receiver did not take; false when no memory.
bool spill_keep(flow& f, const char* bytes, int length) {
  char* buffer = static_cast<char*>(std::malloc(size_t(std::max(length, 1))));
  if (!buffer) return false;
  std::memcpy(buffer, bytes, size_t(length));
  f.spill = buffer;
  f.spill_at = 0;
  f.spill_len = length;
  return true;
}

// Sends what waits in the flow (spill first, then the pipe) to `to`:
// 1 all gone, 0 the rest waits (would block), -1 the write failed.
int flow_drain(flow& f, int to) {
  while (f.spill_len > 0) {
    ssize_t n = send(to, f.spill + f.spill_at, size_t(f.spill_len), MSG_NOSIGNAL);
    if (n < 0) return would_block(errno) ? 0 : -1;
    f.spill_at += int(n);
    f.spill_len -= int(n);
  }
  if (f.spill) spill_free(f);
  while (f.piped > 0) {
    ssize_t n = splice(f.pipe_r, nullptr, to, nullptr, size_t(f.piped), SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n < 0) return would_block(errno) ? 0 : -1;
    if (n == 0) return -1;
    f.piped -= int(n);
  }
  return 1;
}

const char* side_name(bool toward_slave) { return toward_slave ? "torva" : "reader"; }

// The slave's side ended before it said anything: the slave is down or
// restarting, and the client hears so instead of silence.
void slave_gone(int slot) {
  pair_rec& p = pairs[slot];
  if (!p.slave_spoke) {
    jlog("Slave not available for [%d] %s\n", slot, p.address);
    tell(p.reader, UNAVAILABLE);
  }
  jorsil_close_pair(slot);
}

// A write toward one side failed for good: the pair ends. A slave that
// never said a word was not there at all.
void end_after_failed_write(int slot, bool toward_slave) {
  if (toward_slave)
    slave_gone(slot);
  else
    jorsil_close_pair(slot);
}

void write_failed(int slot, bool toward_slave, int e) {
  jlog("Socket write to %s failed - closing: %s\n", side_name(toward_slave), std::strerror(e));
  end_after_failed_write(slot, toward_slave);
}

// After bytes were put in a flow: sends them on; what the receiver does not
// take stays. false when the pair was closed.
bool flow_push(int slot, bool toward_slave, int length) {
  pair_rec& p = pairs[slot];
  flow& f = toward_slave ? p.to_slave : p.to_reader;
  int to = toward_slave ? p.slave : p.reader;
  int r = flow_drain(f, to);
  if (r < 0) {
    write_failed(slot, toward_slave, errno);
    return false;
  }
  if (r == 0) {
    int rest = f.spill_len + f.piped;
    if (toward_slave) {
      jdebug("Socket write to news [%d] %d bytes e=%d\n", slot, length - rest, errno);
      jlog("Torva [%d] busy buffering %d bytes\n", slot, rest);
    } else {
      jdebug("Socket write to reader [%d] %d/%d bytes e=%d\n", slot, length - rest, length, errno);
      jlog("To Reader [%d] buffering %d bytes\n", slot, rest);
    }
  }
  return true;
}


// Reads one chunk from one side into its flow and sends it on. The bytes
// read; 0 when none came or the pair was closed.
int relay_chunk(int slot, bool from_reader) {
  pair_rec& p = pairs[slot];
  int from = from_reader ? p.reader : p.slave;
  flow& f = from_reader ? p.to_slave : p.to_reader;
  if (from_reader) jdebug("read reader [%d]\n", slot);
  else jdebug("read news [%d]\n", slot);
  ssize_t n;
  int e = 0;
  char data[JORSIL_OUT_MAX];
  if (f.pipe_w >= 0) {
    n = splice(from, nullptr, f.pipe_w, nullptr, size_t(PIPE_CHUNK), SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
  } else {
    n = recv(from, data, size_t(out_size), 0);
  }
  if (n < 0) e = errno;
  if (n < 0 && would_block(e)) return 0;
  if (n <= 0) {
    if (n == 0)
      jdebug("Socket closed normally [%d] \n", slot);
    else
      jlog(from_reader ? "Socket closed on read from reader: %s\n" : "Socket closed on read from torva: %s\n",
           std::strerror(e));
    if (from_reader)
      jorsil_close_pair(slot);
    else
      slave_gone(slot);
    return 0;
  }
  if (!from_reader) p.slave_spoke = true;
  if (f.pipe_w >= 0) {
    f.piped += int(n);
  } else {
    if (from_reader)
      jdebug("from reader [%d] %d bytes (%.10s) \n", slot, int(n), data);
    else
      jdebug("from news [%d] %d bytes (%.10s) \n", slot, int(n), data);
    int to = from_reader ? p.slave : p.reader;
    ssize_t sent = send(to, data, size_t(n), MSG_NOSIGNAL);
    if (sent < 0 && !would_block(errno)) {
      write_failed(slot, from_reader, errno);
      return 0;
    }
    if (sent < 0) sent = 0;
    if (sent == n) return int(n);
    if (!spill_keep(f, data + sent, int(n - sent))) {
      // Only this pair is lost, not every relayed connection.
      jlog("Memory allocation failed\n");
      jorsil_close_pair(slot);
      return 0;
    }
  }
  if (from_reader) jdebug("Write to news [%d]\n", slot);
  else jdebug("write reader [%d]\n", slot);
  return flow_push(slot, from_reader, int(n)) ? int(n) : 0;
}

// The xtrealip line goes to the slave before the client's first bytes;
// what the slave does not take yet (its connection may still be on its
// way) waits in the spill toward it. false when the pair was closed.
bool realip_send(int slot) {
  pair_rec& p = pairs[slot];
  p.realip_sent = true;
  int length = int(std::strlen(p.realip));
  if (!spill_keep(p.to_slave, p.realip, length)) {
    jlog("Memory allocation failed\n");
    jorsil_close_pair(slot);
    return false;
  }
  return flow_push(slot, true, length);
}

// A side that filled a whole chunk is read again at once while the other
// side takes everything: one wait per RELAY_ROUNDS chunks instead of one
// per chunk, and still a bounded turn for each pair.
void relay(int slot, bool from_reader) {
  const pair_rec& p = pairs[slot];
  const flow& f = from_reader ? p.to_slave : p.to_reader;
  int chunk = f.pipe_w >= 0 ? PIPE_CHUNK : out_size;
  for (int round = 0; round < RELAY_ROUNDS; round++) {
    if (relay_chunk(slot, from_reader) < chunk) return;
    if (p.reader < 0 || (from_reader ? p.to_slave.pending() : p.to_reader.pending())) return;
  }
}

void writerest(int slot, bool toward_slave) {
  pair_rec& p = pairs[slot];
  flow& f = toward_slave ? p.to_slave : p.to_reader;
  if (flow_drain(f, toward_slave ? p.slave : p.reader) >= 0) return;
  int e = errno;
  jlog(toward_slave ? "writerest to torva [%d] failed\n" : "writerest to reader [%d] failed\n", slot);
  jlog(toward_slave ? "Socket writerest to torva failed - closing: %s\n"
                    : "Socket writerest to reader failed - closing: %s\n",
       std::strerror(e));
  end_after_failed_write(slot, toward_slave);
}

// What epoll reported for one socket of a pair. A socket that hung up
// while the other side still owes it bytes cannot be read now and will not
// take them: the pair ends.
void pair_event(int slot, bool reader_side, uint32_t events) {
  pair_rec& p = pairs[slot];
  if (reader_side) {
    if ((events & EPOLLOUT) && p.to_reader.pending()) writerest_reader(slot);
    if (p.reader < 0) return;
    if (events & EPOLLERR) {
      jdebug("nntp: Channel closed or didn't open [%d] %d\n", slot, p.reader);
      jorsil_close_pair(slot);
      return;
    }
    if (events & (EPOLLIN | EPOLLHUP | EPOLLRDHUP)) {
      if (!p.to_slave.pending() && !p.realip_sent && !realip_send(slot)) return;
      if (!p.to_slave.pending())
        jorsil_relay_in(slot);
      else if (events & EPOLLHUP)
        jorsil_close_pair(slot);
    }
  } else {
    if ((events & EPOLLOUT) && p.to_slave.pending()) writerest_news(slot);
    if (p.reader < 0) return;
    if (events & EPOLLERR) {
      jdebug("nntp: Channel closed or didn't open [%d] %d\n", slot, p.reader);
      slave_gone(slot);
      return;
    }
    if (events & (EPOLLIN | EPOLLHUP | EPOLLRDHUP)) {
      if (!p.to_reader.pending())
        jorsil_relay_out(slot);
      else if (events & EPOLLHUP)
        slave_gone(slot);
    }
  }
  if (p.reader >= 0) watch(slot);
}

// Takes the pairs the accepting loop handed over.
void loop_take(relay_loop& l) {
  uint64_t count = 0;
  if (read(l.wake, &count, sizeof count) < 0 && errno != EAGAIN) return;
  std::vector<int> taken;
  {
    std::lock_guard<std::mutex> hold(l.lock);
    taken.swap(l.queue);
  }
  for (int slot : taken) watch_start(slot);
}

[[noreturn]] void loop_run(relay_loop* l) {
  this_loop = l;
  epoll_event events[EVENTS_MAX];
  for (;;) {
    jdebug("Select...\n");
    int ready = epoll_wait(l->epoll, events, EVENTS_MAX, -1);
    if (ready < 0) {
      if (errno != EINTR) jlog("Select returned error: %s\n", std::strerror(errno));
      continue;
    }
    jdebug("Select ready %d\n", ready);
    // Slots closed in this batch stay taken until its end: a later event of
    // the batch may still name one, and no new pair may be in it by then.
    for (int i = 0; i < ready; i++) {
      uint64_t tag = events[i].data.u64;
      if (tag == UINT64_MAX) {
        loop_take(*l);
        continue;
      }
      int slot = int(tag & 0xFFFF);
      const pair_rec& p = pairs[slot];
      // A pair closed earlier in this batch, or its slot already reused.
      if (p.reader < 0 || p.gen != unsigned(tag >> 32)) continue;
      pair_event(slot, (tag >> 16) & 1, events[i].events);
    }
    for (int slot : l->closed) slot_release(slot, pairs[slot].address);
    l->closed.clear();
  }
}

// Gives the pair to the next relay loop.
void hand_over(int slot) {
  relay_loop& l = loops[next_loop];
  pairs[slot].loop = next_loop;
  next_loop = (next_loop + 1) % loops_n;
  {
    std::lock_guard<std::mutex> hold(l.lock);
    l.queue.push_back(slot);
  }
  uint64_t one = 1;
  if (write(l.wake, &one, sizeof one) < 0) jlog("Cannot wake relay loop: %s\n", std::strerror(errno));
}

// One pipe per direction; without them the pair copies.
void pipes_make(pair_rec& p) {
  if (!use_pipes) return;
  int a[2];
  int b[2];
  if (pipe2(a, O_NONBLOCK | O_CLOEXEC) != 0) return;
  if (pipe2(b, O_NONBLOCK | O_CLOEXEC) != 0) {
    close(a[0]);
    close(a[1]);
    return;
  }
  p.to_slave.pipe_r = a[0];
  p.to_slave.pipe_w = a[1];
  p.to_reader.pipe_r = b[0];
  p.to_reader.pipe_w = b[1];
}

// A new client in a free slot: the pair's record made afresh.
pair_rec& pair_start(int slot, int reader, const char* address) {
  pair_rec& p = pairs[slot];
  p.gen++;
  p.reader = reader;
  p.handed_to = -1;
  p.handed_fd = -1;
  p.loop = -1;
  p.realip_sent = false;
  p.slave_spoke = false;
  p.realip[0] = 0;
  std::snprintf(p.address, sizeof p.address, "%s", address);
  return p;
}

// Connects the pair to its slave at the road and gives it to a relay loop;
// a client whose slave cannot be reached hears so and is closed.
void relay_start(int slot, const char* road) {
  pair_rec& p = pairs[slot];
  if (jorsil_connect(road, slot, false) < 0) {
    tell(p.reader, UNAVAILABLE);
    jorsil_close_pair(slot);
    return;
  }
  pipes_make(p);
  jlog("Connection from %s %d h=%d h2=%d\n", p.address, slot, p.reader, p.slave);
  hand_over(slot);
}

void flow_close(flow& f) {
  spill_free(f);
  if (f.pipe_r >= 0) close(f.pipe_r);
  if (f.pipe_w >= 0) close(f.pipe_w);
  f.pipe_r = f.pipe_w = -1;
  f.piped = 0;
}

// Relay loops: one per core, at most one per server process, at least one.
int loops_wanted() {
  long cores = sysconf(_SC_NPROCESSORS_ONLN);
  int processes = std::max(1, jorsil_slave_n());
  return int(std::max(1L, std::min<long>(cores, processes)));
}

void loops_start() {
  loops_n = loops_wanted();
  loops = new relay_loop[size_t(loops_n)];
  for (int i = 0; i < loops_n; i++) {
    relay_loop& l = loops[i];
    l.epoll = epoll_create1(EPOLL_CLOEXEC);
    l.wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event e{EPOLLIN, {}};
    e.data.u64 = UINT64_MAX;
    if (l.epoll < 0 || l.wake < 0 || epoll_ctl(l.epoll, EPOLL_CTL_ADD, l.wake, &e) != 0) {
      jlog("Cannot start relay loop %d: %s\n", i, std::strerror(errno));
      jorsil_exit("Cannot start relay loops");
    }
    std::thread(loop_run, &l).detach();
  }
  jlog("Relay loops %d\n", loops_n);
}

// As many descriptors as the system lets this process have (up to
// FD_WANTED): a pair takes six with its pipes.
void descriptors_raise() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) != 0) return;
  rlim_t want = r.rlim_max == RLIM_INFINITY ? rlim_t(FD_WANTED) : std::min<rlim_t>(r.rlim_max, FD_WANTED);
  if (want > r.rlim_cur) {
    r.rlim_cur = want;
    setrlimit(RLIMIT_NOFILE, &r);
    getrlimit(RLIMIT_NOFILE, &r);
  }
  descriptor_limit = int(std::min<rlim_t>(r.rlim_cur, FD_WANTED));
}

// ---- Handing connections over -------------------------------------------------------

// The link to a process's hand-over socket, connected on first need; -1
// when there is none (tried again a second later at the earliest).
int handover_link_get(int slave) {
  if (slave < 0 || slave >= JORSIL_SLAVES_MAX) return -1;
  handover_link& l = handover_links[slave];
  if (l.fd >= 0) return l.fd;
  time_t now = std::time(nullptr);
  if (l.tried == now) return -1;
  std::string path = jorsil_handover_path(slave);
  int s = unix_sock_connect(path, SOCK_SEQPACKET, true);
  if (s < 0) {
    jdebug("No hand-over link to s%d (%s): %s\n", slave, path.c_str(), std::strerror(errno));
    l.tried = now;
    return -1;
  }
  l.fd = s;
  jlog("Hand-over link to s%d\n", slave);
  return s;
}

// The link broke: its slots are free, and a client whose connection was
// still on its way hears that the server is not available.
void handover_link_drop(int slave) {
  handover_link& l = handover_links[slave];
  if (l.fd < 0) return;
  close(l.fd);
  l.fd = -1;
  int lost = 0;
  for (int slot = 0; slot < JORSIL_PAIRS; slot++) {
    pair_rec& p = pairs[slot];
    if (p.handed_to != slave) continue;
    if (p.handed_fd >= 0) {
      tell(p.handed_fd, UNAVAILABLE);
      close(p.handed_fd);
      lost++;
    }
    p.handed_fd = -1;
    p.handed_to = -1;
    slot_release(slot, p.address);
  }
  jlog("Hand-over link to s%d closed, %d connections on their way lost\n", slave, lost);
}

// The process's notices: "t SLOT" it has the connection, "g SLOT" the
// connection ended.
void handover_notices(int slave) {
  handover_link& l = handover_links[slave];
  for (int round = 0; round < 64 && l.fd >= 0; round++) {
    char text[4097];
    ssize_t n = recv(l.fd, text, sizeof text - 1, MSG_DONTWAIT);
    if (n < 0 && (would_block(errno) || errno == EINTR)) return;
    if (n <= 0) {
      handover_link_drop(slave);
      return;
    }
    text[n] = 0;
    for (char* line = text; *line;) {
      char* next = std::strchr(line, '\n');
      if (next) *next++ = 0;
      int slot = std::atoi(line + (line[0] ? 1 : 0));
      if ((line[0] == 't' || line[0] == 'g') && slot >= 0 && slot < JORSIL_PAIRS && pairs[slot].handed_to == slave) {
        pair_rec& p = pairs[slot];
        if (p.handed_fd >= 0) close(p.handed_fd);
        p.handed_fd = -1;
        if (line[0] == 'g') {
          p.handed_to = -1;
          slot_release(slot, p.address);
        }
      }
      line = next ? next : line + std::strlen(line);
    }
  }
}

// Gives the client's connection to the process; false when it must be
// relayed instead (no link, or the link is full or broke).
bool handover_send(int slot, int slave) {
  int link = handover_link_get(slave);
  if (link < 0) return false;
  pair_rec& p = pairs[slot];
  char record[500];
  int length = std::snprintf(record, sizeof record, "%d %s", slot, p.realip);
  ssize_t sent = fd_pass_send(link, record, size_t(length), p.reader, MSG_DONTWAIT);
  int e = errno;
  std::memset(record, 0, sizeof record);  // it holds the password
  if (sent == length) {
    p.handed_to = slave;
    p.handed_fd = p.reader;
    p.reader = -1;
    return true;
  }
  if (sent < 0 && would_block(e)) return false;  // the process is behind: relay this one
  jlog("Hand-over to s%d failed: %s\n", slave, std::strerror(e));
  handover_link_drop(slave);
  return false;
}

}  // namespace

void jorsil_relay_limits(int size, int concurrent) {
  out_size = std::clamp(size, 1, JORSIL_OUT_MAX);
  concurrent_limit = concurrent;
}

int jorsil_news_port() {
  int port = std::atoi(config_str("PORT"));
  if (port) return port;
  servent* se = getservbyname("nntp", "tcp");
  return se ? ntohs(uint16_t(se->s_port)) : 119;
}

int jorsil_listen(int socket_given) {
  if (socket_given >= 0) {
    listen_socket = socket_given;
    set_nonblocking(listen_socket, true);
    return 1;
  }
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return 0;
  int on = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  if (!nntp_bind_in(&a)) {
    jlog("Cannot listen: BIND_IN %s names no address\n", config_str("BIND_IN"));
    close(s);
    return 0;
  }
  int port = jorsil_news_port();
  a.sin_port = htons(uint16_t(port));
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, BACKLOG) != 0) {
    int error = errno;
    jlog("Cannot listen on port %d: %s\n", port, std::strerror(error));
    close(s);
    errno = error;
    return 0;
  }
  set_nonblocking(s, true);
  listen_socket = s;
  return 1;
}

int jorsil_connect(const char* host_port, int slot, bool blocking) {
  if (std::strchr(host_port, '/')) {
    // A socket of the work area: connected at once or not at all.
    int s = unix_sock_connect(host_port, SOCK_STREAM, !blocking);
    if (s < 0) {
      if (slot >= 0) jlog("Connect to %s failed: %s\n", host_port, std::strerror(errno));
      return -1;
    }
    if (slot >= 0) pairs[slot].slave = s;
    return s;
  }
  std::string text = host_port;
  size_t colon = text.find(':');
  int port = colon == std::string::npos ? 0 : std::atoi(text.c_str() + colon + 1);
  if (!port) port = 119;
  std::string host = text.substr(0, colon);
  for (char& c : host) c = char(std::tolower(static_cast<unsigned char>(c)));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) {
    char texts[1][DNS_ADDR_TEXT];
    if (dns_forward_all(host.c_str(), texts, 1) < 1 || inet_pton(AF_INET, texts[0], &a.sin_addr) != 1) {
      jlog("Host Lookup failed {%s} \n", host.c_str());
      return -1;
    }
  }
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    jlog("Can't connect to {%s} \n", host.c_str());
    return -1;
  }
  int on = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (!blocking) set_nonblocking(s, true);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && !would_block(errno)) {
    if (slot >= 0) jlog("Connect to %s failed: %s\n", host_port, std::strerror(errno));
    close(s);
    return -1;
  }
  if (slot >= 0) pairs[slot].slave = s;
  return s;
}

void jorsil_accept() {
  for (;;) {
    sockaddr_in a{};
    socklen_t n = sizeof a;
    int s = accept4(listen_socket, reinterpret_cast<sockaddr*>(&a), &n, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (s < 0) {
      if (!would_block(errno) && errno != EINTR) {
        std::perror("Socket newchan accept() call failed");
        jlog("Socket newchan accept() call failed\n");
      }
      return;
    }
    if (s > descriptor_limit - FD_RESERVE) {
      jlog("FATAL, channel is > than dtablesize %d %d\n", s, descriptor_limit - FD_RESERVE);
      tell(s, TOO_MANY);
      close(s);
      continue;
    }
    char address[40];
    inet_ntop(AF_INET, &a.sin_addr, address, sizeof address);
    int slave = jorsil_route(address);
    int same = 0;
    int slot = slot_take(address, slave != 0, &same);
    if (slot == -1) {
      jlog("Too many connections - disconnecting\n");
      tell(s, TOO_MANY);
      close(s);
      continue;
    }
    if (slot == -2) {
      char line[200];
      std::snprintf(line, sizeof line, "502 Sorry you have exceeded the limit of %d connections, Goodbye\r\n",
                    concurrent_limit);
      tell(s, line);
      jlog("Rejecting user (%s) as he has %d connections, limit=%d\n", address, same, concurrent_limit);
      close(s);
      continue;
    }
    pair_rec& p = pair_start(slot, s, address);
    // Replies leave in pieces of a chunk: none may wait for the client's
    // acknowledgement of the one before.
    int on = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    int lport = 0;
    int rport = 0;
    ports_of(s, &lport, &rport);
    std::snprintf(p.realip, sizeof p.realip, "xtrealip %s %s %s %d %d\r\n", address, local_address(s).c_str(),
                  jorsil_password().c_str(), lport, rport);
    if (use_handover && handover_send(slot, slave)) {
      std::memset(p.realip, 0, sizeof p.realip);
      jlog("Connection from %s %d h=%d handed to s%d\n", p.address, slot, p.handed_fd, slave);
      continue;
    }
    relay_start(slot, jorsil_slave_address(slave));
  }
}

void jorsil_accept_own() {
  for (;;) {
    int s = accept4(own_socket, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (s < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (!would_block(errno)) jlog("Accept on %s failed: %s\n", own_path.c_str(), std::strerror(errno));
      return;
    }
    if (s > descriptor_limit - FD_RESERVE) {
      jlog("FATAL, channel is > than dtablesize %d %d\n", s, descriptor_limit - FD_RESERVE);
      tell(s, TOO_MANY);
      close(s);
      continue;
    }
    int same = 0;
    int slot = slot_take(OWN_ADDRESS, false, &same, true);
    if (slot < 0) {
      jlog("Too many connections - disconnecting\n");
      tell(s, TOO_MANY);
      close(s);
      continue;
    }
    // Routed as this host's clients are.
    int slave = jorsil_route("127.0.0.1");
    pair_rec& p = pair_start(slot, s, OWN_ADDRESS);
    std::string road = server_addr_own_process(slave);
    if (road.find('/') != std::string::npos) {
      p.realip_sent = true;  // the slave's own socket: no address to tell
    } else {
      road = jorsil_slave_address(slave);
      std::snprintf(p.realip, sizeof p.realip, "xtrealip 127.0.0.1 127.0.0.1 %s\r\n", jorsil_password().c_str());
    }
    relay_start(slot, road.c_str());
  }
}

bool jorsil_own_listen() {
  std::string path = jorsil_own_path();
  int s = unix_sock_listen(path, SOCK_STREAM, BACKLOG, &own_inode);
  if (s < 0) {
    jlog("Cannot listen on %s (%s): the server's own programs come by TCP\n", path.c_str(), std::strerror(errno));
    return false;
  }
  own_socket = s;
  own_path = path;
  own_pid = getpid();
  jlog("The server's own programs connect on %s\n", path.c_str());
  return true;
}

void jorsil_own_close() {
  if (own_socket < 0) return;
  close(own_socket);
  own_socket = -1;
  if (getpid() == own_pid) unix_sock_remove(own_path, own_inode);
}

void jorsil_relay_in(int slot) { relay(slot, true); }
void jorsil_relay_out(int slot) { relay(slot, false); }
void writerest_news(int slot) { writerest(slot, true); }
void writerest_reader(int slot) { writerest(slot, false); }

void jorsil_close_pair(int slot) {
  pair_rec& p = pairs[slot];
  if (p.reader < 0) return;
  close(p.reader);
  if (p.slave >= 0) close(p.slave);
  flow_close(p.to_slave);
  flow_close(p.to_reader);
  std::memset(p.realip, 0, sizeof p.realip);  // it holds the password
  p.reader = -1;
  p.slave = -1;
  p.realip_sent = false;
  p.reader_events = p.slave_events = 0;
  if (this_loop)
    this_loop->closed.push_back(slot);
  else
    slot_release(slot, p.address);
}

void jorsil_relay_loop() {
  descriptors_raise();
  // The trace shows the relayed bytes, which never reach this process
  // through a pipe or when the connection is handed over.
  use_pipes = !jorsil_debug_on();
  use_handover = !jorsil_debug_on();
  loops_start();
  time_t last_tick = 0;
  std::vector<pollfd> wait;
  std::vector<int> wait_slave;
  for (;;) {
    wait.assign(1, pollfd{listen_socket, POLLIN, 0});
    wait_slave.assign(1, -1);
    if (own_socket >= 0) {
      wait.push_back(pollfd{own_socket, POLLIN, 0});
      wait_slave.push_back(-1);
    }
    for (int slave = 0; slave < JORSIL_SLAVES_MAX; slave++)
      if (handover_links[slave].fd >= 0) {
        wait.push_back(pollfd{handover_links[slave].fd, POLLIN, 0});
        wait_slave.push_back(slave);
      }
    int ready = poll(wait.data(), nfds_t(wait.size()), 1000);
    if (ready < 0 && errno != EINTR) jlog("Select returned error: %s\n", std::strerror(errno));
    // Notices first: an ended connection frees its slot for the next client.
    for (size_t i = 1; ready > 0 && i < wait.size(); i++)
      if (wait[i].revents && wait_slave[i] >= 0) handover_notices(wait_slave[i]);
    if (ready > 0 && (wait[0].revents & POLLIN)) jorsil_accept();
    if (ready > 0 && own_socket >= 0 && (wait[1].revents & POLLIN)) jorsil_accept_own();
    time_t now = std::time(nullptr);
    if (now != last_tick) {
      last_tick = now;
      jorsil_tick(now);
    }
  }
}

std::string jorsil_own_path() { return std::string(config_str("WORKAREA")) + "/jorsil.sock"; }

std::string jorsil_handover_path(int slave) {
  return std::string(config_str("WORKAREA")) + "/slave_" + std::to_string(slave) + ".sock";
}
