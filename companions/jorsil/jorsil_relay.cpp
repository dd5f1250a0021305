// jorsil's relay: one poll loop over pairs of sockets (client, slave).
//
// A side is read only while no spill toward the other side waits, so each
// pair holds at most one spill per direction and a slow end stops the
// other end's reads instead of growing memory.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "companions/jorsil/jorsil.h"
#include "lib/dns.h"

namespace {

constexpr int SPILL_SIZE = JORSIL_OUT_MAX + 1;
constexpr int SLOT_LIMIT = 1950;
constexpr int SOCKET_LIMIT = 2048;
constexpr int BACKLOG = 25;
constexpr int RELAY_ROUNDS = 8;

// One relayed client.
struct pair_rec {
  int reader = -1;          // the accepted client; -1 when the slot is free
  int slave = -1;           // the connection to its slave
  char address[40] = "";    // client address, dotted
  bool realip_sent = false;
  char* to_slave = nullptr;   // client bytes the slave did not take yet
  int to_slave_len = 0;
  char* to_reader = nullptr;  // slave bytes the client did not take yet
  int to_reader_len = 0;
};

std::vector<pair_rec> pairs(JORSIL_PAIRS);
int high_water = 0;
int listen_socket = -1;
int out_size = JORSIL_OUT_MAX;
int concurrent_limit = 0;

bool would_block(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == EINPROGRESS; }

void set_nonblocking(int s, bool on) {
  int flags = fcntl(s, F_GETFL);
  fcntl(s, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK);
}

int free_slot() {
  for (int i = 0; i < JORSIL_PAIRS; i++) {
    if (pairs[size_t(i)].reader >= 0) continue;
    if (i >= high_water) high_water = i + 1;
    return i;
  }
  return -1;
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

// Sends what it can of bytes to the socket; the rest goes to a new spill.
// false when the pair was closed.
bool send_or_spill(int slot, int to, const char* bytes, int length, char** spill, int* spill_len,
                   bool toward_slave) {
  ssize_t n = send(to, bytes, size_t(length), MSG_NOSIGNAL);
  if (n == length) return true;
  int e = errno;
  if (n < 0) n = 0;
  if (toward_slave)
    jdebug("Socket write to news [%d] %d bytes e=%d\n", slot, int(n), e);
  else
    jdebug("Socket write to reader [%d] %d/%d bytes e=%d\n", slot, int(n), length, e);
  if (!would_block(e) && n < length) {
    jlog(toward_slave ? "Socket write to torva failed - closing: %s\n"
                      : "Socket write to reader failed - closing: %s\n",
         std::strerror(e));
    jorsil_close_pair(slot);
    return false;
  }
  int rest = length - int(n);
  if (toward_slave)
    jlog("Torva [%d] busy bufferring %d bytes\n", slot, rest);
  else
    jlog("To Reader [%d] bufferring %d bytes\n", slot, rest);
  char* buffer = static_cast<char*>(std::malloc(size_t(std::max(SPILL_SIZE, rest + 1))));
  if (!buffer) {
    // Only this pair is lost, not every relayed connection.
    jlog("Memory allocation failed\n");
    jorsil_close_pair(slot);
    return false;
  }
  std::memcpy(buffer, bytes + n, size_t(rest));
  *spill = buffer;
  *spill_len = rest;
  return true;
}

void writerest(int slot, int to, char** spill, int* spill_len, bool toward_slave) {
  ssize_t n = send(to, *spill, size_t(*spill_len), MSG_NOSIGNAL);
  if (n == *spill_len) {
    std::free(*spill);
    *spill = nullptr;
    *spill_len = 0;
    return;
  }
  if (n < 0 && !would_block(errno)) {
    int e = errno;
    jlog(toward_slave ? "writerest to torva [%d] failed\n" : "writerest to reader [%d] failed\n", slot);
    jlog(toward_slave ? "Socket writerest to torva failed - closing: %s\n"
                      : "Socket writerest to reader failed - closing: %s\n",
         std::strerror(e));
    jorsil_close_pair(slot);
    return;
  }
  if (n < 0) n = 0;
  std::memmove(*spill, *spill + n, size_t(*spill_len - n));
  *spill_len -= int(n);
}

// Reads one chunk from one side and passes it on; the xtrealip line goes
// first toward the slave. The bytes read; 0 when none or the pair closed.
int relay_chunk(int slot, bool from_reader) {
  pair_rec& p = pairs[size_t(slot)];
  int from = from_reader ? p.reader : p.slave;
  int to = from_reader ? p.slave : p.reader;
  std::string head;
  if (from_reader && !p.realip_sent) {
    int lport = 0;
    int rport = 0;
    ports_of(p.reader, &lport, &rport);
    char line[400];
    std::snprintf(line, sizeof line, "xtrealip %s %s %s %d %d\r\n", p.address,
                  local_address(p.reader).c_str(), jorsil_password().c_str(), lport, rport);
    head = line;
    p.realip_sent = true;
  }
  char data[JORSIL_OUT_MAX + 400];
  size_t start = head.size();
  std::memcpy(data, head.data(), start);
  ssize_t n = recv(from, data + start, size_t(out_size), 0);
  if (n == 0) {
    jdebug("Socket closed normally [%d] \n", slot);
    jorsil_close_pair(slot);
    return 0;
  }
  if (n < 0) {
    if (would_block(errno)) {
      // Nothing came: a pending xtrealip line waits for the first bytes.
      if (start) p.realip_sent = false;
      return 0;
    }
    jlog(from_reader ? "Socket closed on read from reader: %s\n" : "Socket closed on read from torva: %s\n",
         std::strerror(errno));
    jorsil_close_pair(slot);
    return 0;
  }
  if (from_reader)
    jdebug("from reader [%d] %d bytes (%.10s) \n", slot, int(n), data + start);
  else
    jdebug("from news [%d] %d bytes (%.10s) \n", slot, int(n), data);
  int length = int(start) + int(n);
  bool sent = from_reader ? send_or_spill(slot, to, data, length, &p.to_slave, &p.to_slave_len, true)
                          : send_or_spill(slot, to, data, length, &p.to_reader, &p.to_reader_len, false);
  return sent ? int(n) : 0;
}

// A side that filled a whole chunk is read again at once while the other
// side takes everything: one wait per RELAY_ROUNDS chunks instead of one
// per chunk, and still a bounded turn for each pair.
void relay(int slot, bool from_reader) {
  const pair_rec& p = pairs[size_t(slot)];
  for (int round = 0; round < RELAY_ROUNDS; round++) {
    if (relay_chunk(slot, from_reader) < out_size) return;
    if (p.reader < 0 || (from_reader ? p.to_slave : p.to_reader)) return;
  }
}

}  // namespace

void jorsil_relay_limits(int size, int concurrent) {
  out_size = size;
  concurrent_limit = concurrent;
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
  const char* bind_in = config_str("BIND_IN");
  if (*bind_in) inet_pton(AF_INET, bind_in, &a.sin_addr);
  int port = std::atoi(config_str("PORT"));
  if (!port) {
    servent* se = getservbyname("nntp", "tcp");
    port = se ? ntohs(uint16_t(se->s_port)) : 119;
  }
  a.sin_port = htons(uint16_t(port));
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, BACKLOG) != 0) {
    jlog("Cannot listen on port %d: %s\n", port, std::strerror(errno));
    close(s);
    return 0;
  }
  set_nonblocking(s, true);
  listen_socket = s;
  return 1;
}

int jorsil_connect(const char* host_port, int slot, bool blocking) {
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
      if (slot >= 0) jorsil_close_pair(slot);
      return -1;
    }
  }
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    jlog("Can't connect to {%s} \n", host.c_str());
    if (slot >= 0) jorsil_close_pair(slot);
    return -1;
  }
  int on = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (!blocking) set_nonblocking(s, true);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && !would_block(errno)) {
    if (slot >= 0) jlog("Connect to %s failed: %s\n", host_port, std::strerror(errno));
    close(s);
    if (slot >= 0) jorsil_close_pair(slot);
    return -1;
  }
  if (slot >= 0) pairs[size_t(slot)].slave = s;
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
    if (s > SOCKET_LIMIT) {
      jlog("FATAL, channel is > than dtablesize %d %d\n", s, SOCKET_LIMIT);
      close(s);
      continue;
    }
    int slot = free_slot();
    if (slot < 0 || slot > SLOT_LIMIT) {
      jlog("Too many connections - disconnecting\n");
      close(s);
      continue;
    }
    pair_rec& p = pairs[size_t(slot)];
    p.reader = s;
    // Replies leave in pieces of a chunk: none may wait for the client's
    // acknowledgement of the one before.
    int on = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    inet_ntop(AF_INET, &a.sin_addr, p.address, sizeof p.address);
    p.realip_sent = false;
    int slave = jorsil_route(p.address);
    if (slave != 0 && concurrent_limit > 0) {
      int same = 0;
      for (int i = 0; i < high_water; i++)
        if (pairs[size_t(i)].reader >= 0 && std::strcmp(pairs[size_t(i)].address, p.address) == 0) same++;
      if (same > concurrent_limit) {
        char line[200];
        std::snprintf(line, sizeof line, "502 Sorry you have exceeded the limit of %d connections, Goodbye\r\n",
                      concurrent_limit);
        send(s, line, std::strlen(line), MSG_NOSIGNAL);
        jlog("Rejecting user (%s) as he has %d connections, limit=%d\n", p.address, same, concurrent_limit);
        jorsil_close_pair(slot);
        continue;
      }
    }
    if (jorsil_connect(jorsil_slave_address(slave), slot, false) < 0) continue;
    jlog("Connection from %s %d h=%d h2=%d\n", p.address, slot, p.reader, p.slave);
  }
}

void jorsil_relay_in(int slot) { relay(slot, true); }
void jorsil_relay_out(int slot) { relay(slot, false); }

void writerest_news(int slot) {
  pair_rec& p = pairs[size_t(slot)];
  writerest(slot, p.slave, &p.to_slave, &p.to_slave_len, true);
}

void writerest_reader(int slot) {
  pair_rec& p = pairs[size_t(slot)];
  writerest(slot, p.reader, &p.to_reader, &p.to_reader_len, false);
}

void jorsil_close_pair(int slot) {
  pair_rec& p = pairs[size_t(slot)];
  if (p.reader >= 0) close(p.reader);
  if (p.slave >= 0) close(p.slave);
  p.reader = -1;
  p.slave = -1;
  p.realip_sent = false;
  std::free(p.to_slave);
  std::free(p.to_reader);
  p.to_slave = p.to_reader = nullptr;
  p.to_slave_len = p.to_reader_len = 0;
  while (high_water > 0 && pairs[size_t(high_water - 1)].reader < 0) high_water--;
}

void jorsil_relay_loop() {
  std::vector<pollfd> list;
  std::vector<int> owner;  // slot of each entry, -1 for the listener
  time_t last_tick = 0;
  for (;;) {
    list.clear();
    owner.clear();
    list.push_back(pollfd{listen_socket, POLLIN, 0});
    owner.push_back(-1);
    for (int i = 0; i < high_water; i++) {
      pair_rec& p = pairs[size_t(i)];
      if (p.reader < 0 || p.slave < 0) continue;
      short reader_events = short((p.to_slave ? 0 : POLLIN) | (p.to_reader ? POLLOUT : 0));
      short slave_events = short((p.to_reader ? 0 : POLLIN) | (p.to_slave ? POLLOUT : 0));
      list.push_back(pollfd{p.reader, reader_events, 0});
      owner.push_back(i);
      list.push_back(pollfd{p.slave, slave_events, 0});
      owner.push_back(i);
    }
    jdebug("Select...\n");
    int ready = poll(list.data(), nfds_t(list.size()), 1000);
    if (ready < 0 && errno != EINTR) jlog("Select returned error, scanning for bad channels\n");
    if (ready > 0) jdebug("Select ready %d\n", ready);
    for (size_t k = 1; ready > 0 && k < list.size(); k += 2) {
      int slot = owner[k];
      pair_rec& p = pairs[size_t(slot)];
      const pollfd& r = list[k];
      const pollfd& s = list[k + 1];
      if (p.reader != r.fd || p.slave != s.fd) continue;  // closed on the way
      if (p.to_slave && (s.revents & POLLOUT)) writerest_news(slot);
      if (p.reader < 0) continue;
      if (p.to_reader && (r.revents & POLLOUT)) writerest_reader(slot);
      if (p.reader < 0) continue;
      if ((r.revents | s.revents) & (POLLERR | POLLNVAL)) {
        jdebug("nntp: Channel closed or didn't open [%d] %d\n", slot, p.reader);
        jorsil_close_pair(slot);
        continue;
      }
      if ((r.revents & (POLLIN | POLLHUP)) && !p.to_slave) jorsil_relay_in(slot);
      if (p.reader < 0) continue;
      if ((s.revents & (POLLIN | POLLHUP)) && !p.to_reader) jorsil_relay_out(slot);
      if (p.reader < 0) continue;
      // A side that hung up with nothing more to read.
      if (((r.revents | s.revents) & POLLHUP) && !(r.revents & POLLIN) && !(s.revents & POLLIN) &&
          !p.to_slave && !p.to_reader)
        jorsil_close_pair(slot);
    }
    if (ready > 0 && (list[0].revents & POLLIN)) jorsil_accept();
    time_t now = std::time(nullptr);
    if (now != last_tick) {
      last_tick = now;
      jorsil_tick(now);
    }
  }
}
