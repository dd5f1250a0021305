#include "server/chan_admit.h"

#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "lib/config.h"
#include "lib/log.h"
#include "lib/nntp_sock.h"
#include "lib/nntp_wait.h"
#include "server/access.h"
#include "server/chan.h"
#include "server/reader_count.h"

namespace {

constexpr int LOG_EVERY = 60;  // seconds between two refusal lines

// What a channel's slot is held as.
enum class held_as : uint8_t {
  none,     // not admitted (or closed)
  reader,   // counted in the group's table (unless the table had no room)
  exempt,   // a feed peer or a key holder
  pending,  // from this host, not settled yet
};

struct admit_rec {
  held_as as = held_as::none;
  bool counted = false;     // reader: reader_count_add counted `address`
  bool in_reserve = false;  // pending: it took a slot of the reserve
  uint32_t address = 0;     // reader: the peer address counted (host order)
  time_t since = 0;         // pending: admitted then
  uint64_t order = 0;       // pending: admissions before it (the oldest has the least)
};
admit_rec admits[CHAN_SLOTS];
uint64_t admissions = 0;  // pending admissions so far

time_t logged_at = 0;  // loop second of the last refusal line
int unlogged = 0;      // refusals since then that were not logged

bool is_own_host(int ch) {
  const char* peer = chan_ipnum(ch);
  return std::strcmp(peer, "127.0.0.1") == 0 || std::strcmp(peer, nntp_local_addr(ch)) == 0;
}

uint32_t peer_of(int ch) { return ntohl(nntp_slot(ch)->peer.sin_addr.s_addr); }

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

// Gives back what the channel holds.
void release(int ch) {
  admit_rec& a = admits[ch];
  if (a.as == held_as::reader && a.counted) reader_count_drop(a.address);
  a = admit_rec{};
}

const char* no_room(int ch) {
  refusal_log("Refusing reader connection from {%s}, %d slots free are kept for feed peers "
              "and the manager (%d)",
              chan_ipname(ch), nntp_slots_free(), CHAN_RESERVE);
  return "400 Too many connections, try later\r\n";
}

// A process of a jorsil group holds its readers to jorsil's limit too.
bool in_group() { return is_slave() || is_master(); }

// The channel as a reader: counted over the group and held to the caps.
// room_held: it holds a slot of the readers' room already.
const char* reader_admit(int ch, bool room_held) {
  chan_rec& c = CHAN_CHECK(ch);
  // This channel holds its slot already.
  if (!room_held && nntp_slots_free() < CHAN_RESERVE) return no_room(ch);
  admit_rec& a = admits[ch];
  reader_counts n;
  a.address = peer_of(ch);
  a.counted = reader_count_add(a.address, &n);
  a.as = held_as::reader;
  const char* who = chan_ipname(ch);
  static char line[200];
  long concurrent = in_group() ? config_num(cfg::CONCURRENT_LIMIT) : 0;
  if (concurrent > 0 && n.same > concurrent) {
    refusal_log("Rejecting user (%s) as he has %d connections, limit=%d", who, n.same, int(concurrent));
    std::snprintf(line, sizeof line, "502 Sorry you have exceeded the limit of %ld connections, Goodbye\r\n",
                  concurrent);
    release(ch);
    return line;
  }
  // A rule that sets con=N holds the host to that instead; it never holds
  // the own host.
  if (access_last_limits().max_con > 0 && !config_bool(cfg::ML_DISABLE) && !c.own_host) return nullptr;
  int per_ip = chan_readers_per_ip();
  if (per_ip > 0 && n.same > per_ip) {
    refusal_log("Refusing connection from {%s}, %d reader connections from its address, limit %d",
                who, n.same, per_ip);
    release(ch);
    return "400 Too many connections from your address, try later\r\n";
  }
  int per_net = chan_readers_per_net();
  if (per_net > 0 && n.net > per_net) {
    refusal_log("Refusing connection from {%s}, %d reader connections from its /24 network, "
                "limit %d",
                who, n.net, per_net);
    release(ch);
    return "400 Too many connections from your network, try later\r\n";
  }
  return nullptr;
}

// The pending channels (those in the reserve alone, when asked) and the
// one to give way first: a silent one before one that asked for the key's
// challenge, the oldest first.
struct pending_census {
  int count = 0;
  int victim = -1;
};

bool gives_way_before(int a, int b) {
  bool a_spoke = chan_get(a)->challenge[0] != 0;
  bool b_spoke = chan_get(b)->challenge[0] != 0;
  if (a_spoke != b_spoke) return !a_spoke;
  return admits[a].order < admits[b].order;
}

pending_census pending_of(bool reserve_only) {
  pending_census n;
  for (int c = 0; c < nntp_high_water(); c++) {
    const admit_rec& a = admits[c];
    if (a.as != held_as::pending || (reserve_only && !a.in_reserve) || !nntp_isopen(c)) continue;
    n.count++;
    if (n.victim < 0 || gives_way_before(c, n.victim)) n.victim = c;
  }
  return n;
}

// A pending channel makes room for a newer one: told and closed at once,
// its slot free for the newcomer.
void give_way(const pending_census& n, int limit) {
  int ch = n.victim;
  refusal_log("Closing connection from {%s}, not settled, for a newer one: %d waiting to settle, limit %d",
              chan_ipname(ch), n.count, limit);
  admits[ch] = admit_rec{};
  chan_count_refused(ch);
  static const char line[] = "400 Too many connections, try later\r\n";
  if (nntp_pending(ch) == 0) socket_write(ch, line, long(sizeof line - 1));
  if (nntp_isopen(ch)) chan_close_now(ch);
}

// The own host's connection waits to settle: in the readers' room while
// there is one, else in the reserve. At most CHAN_PENDING_MAX wait at
// once, CHAN_PENDING_RESERVE of them in the reserve; past that a new one
// takes the place of the one waiting that gives way first, at once, so a
// churn of silent connections turns over while a program that speaks
// first settles.
const char* pending_admit(int ch) {
  pending_census all = pending_of(false);
  if (all.count >= CHAN_PENDING_MAX) give_way(all, CHAN_PENDING_MAX);
  bool in_reserve = nntp_slots_free() < CHAN_RESERVE;
  if (in_reserve) {
    pending_census kept = pending_of(true);
    if (kept.count >= CHAN_PENDING_RESERVE) {
      give_way(kept, CHAN_PENDING_RESERVE);
      in_reserve = nntp_slots_free() < CHAN_RESERVE;
    }
  }
  admit_rec& a = admits[ch];
  a.as = held_as::pending;
  a.in_reserve = in_reserve;
  a.since = nntp_loop_time();
  a.order = ++admissions;
  return nullptr;
}

}  // namespace

int chan_readers_per_ip() { return int(config_num(cfg::READERS_PER_IP)); }
int chan_readers_per_net() { return int(config_num(cfg::READERS_PER_NET)); }

int chan_reader_room() { return nntp_slots_free() > CHAN_RESERVE; }

int chan_own_host(int ch) {
  const chan_rec* c = chan_get(ch);
  return c && c->own_host;
}

int chan_admit_pending(int ch) {
  return ch >= 0 && ch < CHAN_SLOTS && admits[ch].as == held_as::pending;
}

const char* chan_admit(int ch) {
  chan_rec& c = CHAN_CHECK(ch);
  release(ch);
  c.own_host = is_own_host(ch);
  // The news user's own programs: only they can open the work area's
  // socket, so none of this host's other users can share or fill it.
  if (c.can_feed || nntp_own_program(ch)) {
    admits[ch].as = held_as::exempt;
    return nullptr;
  }
  if (c.own_host) return pending_admit(ch);
  return reader_admit(ch, false);
}

bool chan_admit_settle(int ch) {
  if (!chan_admit_pending(ch)) return true;
  admit_rec& a = admits[ch];
  bool room_held = !a.in_reserve;
  a = admit_rec{};
  if (chan_is_trusted(ch)) {
    a.as = held_as::exempt;
    return true;
  }
  const char* line = reader_admit(ch, room_held);
  if (!line) return true;
  chan_count_refused(ch);
  nntp_write_str(ch, line);
  chan_close_queue(ch);
  return false;
}

void chan_admit_proven(int ch) {
  if (ch < 0 || ch >= CHAN_SLOTS) return;
  release(ch);
  admits[ch].as = held_as::exempt;
}

void chan_admit_closed(int ch) {
  if (ch >= 0 && ch < CHAN_SLOTS) release(ch);
}

void chan_admit_sweep() {
  time_t t = nntp_loop_time();
  for (int c = 0; c < nntp_high_water(); c++) {
    const admit_rec& a = admits[c];
    if (a.as != held_as::pending || !nntp_isopen(c) || nntp_closing(c)) continue;
    if (t - a.since >= CHAN_PENDING_SECONDS) chan_admit_settle(c);
  }
}

void chan_admit_reset() {
  logged_at = 0;
  unlogged = 0;
}
