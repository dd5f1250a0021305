#include "server/chan_admit.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "lib/config.h"
#include "lib/log.h"
#include "lib/nntp_sock.h"
#include "lib/nntp_wait.h"
#include "server/access.h"
#include "server/chan.h"

namespace {

constexpr uint32_t NET_MASK = 0xFFFFFF00u;  // a /24, host order
constexpr int LOG_EVERY = 60;               // seconds between two refusal lines

time_t logged_at = 0;  // loop second of the last refusal line
int unlogged = 0;      // refusals since then that were not logged

bool is_own_host(int ch) {
  const char* peer = chan_ipnum(ch);
  return std::strcmp(peer, "127.0.0.1") == 0 || std::strcmp(peer, nntp_local_addr(ch)) == 0;
}

uint32_t peer_of(int ch) { return ntohl(nntp_slot(ch)->peer.sin_addr.s_addr); }

// Reader channels from the peer's address (same) and network (net), the
// channel itself included.
void count_readers(int ch, int* same, int* net) {
  uint32_t peer = peer_of(ch);
  *same = *net = 0;
  for (int c = 0; c < nntp_high_water(); c++) {
    const socket_slot* s = nntp_slot(c);
    const chan_rec* r = chan_get(c);
    if (s->socket < 0 || s->outgoing || r->can_feed || r->own_host) continue;
    uint32_t other = ntohl(s->peer.sin_addr.s_addr);
    if (other == peer) ++*same;
    if ((other & NET_MASK) == (peer & NET_MASK)) ++*net;
  }
}

void refusal_log(const char* format, const char* who, int count, int limit) {
  time_t t = nntp_loop_time();
  if (logged_at && t - logged_at < LOG_EVERY && t >= logged_at) {
    unlogged++;
    return;
  }
  char line[300];
  std::snprintf(line, sizeof line, format, who, count, limit);
  if (unlogged)
    wmsg("%s (%d more refused since the last of these lines)\n", line, unlogged);
  else
    wmsg("%s\n", line);
  logged_at = t;
  unlogged = 0;
}

}  // namespace

int chan_readers_per_ip() { return int(config_num(cfg::READERS_PER_IP)); }
int chan_readers_per_net() { return int(config_num(cfg::READERS_PER_NET)); }

int chan_reader_room() { return nntp_slots_free() > CHAN_RESERVE; }

int chan_own_host(int ch) {
  const chan_rec* c = chan_get(ch);
  return c && c->own_host;
}

const char* chan_admit(int ch) {
  chan_rec& c = CHAN_CHECK(ch);
  c.own_host = is_own_host(ch);
  if (c.can_feed || c.own_host) return nullptr;
  const char* who = chan_ipname(ch);
  // This channel holds its slot already.
  if (nntp_slots_free() < CHAN_RESERVE) {
    refusal_log("Refusing reader connection from {%s}, %d slots free are kept for feed peers "
                "and the manager (%d)",
                who, nntp_slots_free(), CHAN_RESERVE);
    return "400 Too many connections, try later\r\n";
  }
  // A rule that sets con=N holds the host to that instead.
  if (access_last_limits().max_con > 0 && !config_bool(cfg::ML_DISABLE)) return nullptr;
  int same = 0, net = 0;
  count_readers(ch, &same, &net);
  int per_ip = chan_readers_per_ip();
  if (per_ip > 0 && same > per_ip) {
    refusal_log("Refusing connection from {%s}, %d reader connections from its address, limit %d",
                who, same, per_ip);
    return "400 Too many connections from your address, try later\r\n";
  }
  int per_net = chan_readers_per_net();
  if (per_net > 0 && net > per_net) {
    refusal_log("Refusing connection from {%s}, %d reader connections from its /24 network, "
                "limit %d",
                who, net, per_net);
    return "400 Too many connections from your network, try later\r\n";
  }
  return nullptr;
}

void chan_admit_reset() {
  logged_at = 0;
  unlogged = 0;
}
