// Ident lookups (see pidentd.h).
#include "server/pidentd.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <vector>

#include "lib/config.h"
#include "lib/hooks.h"
#include "lib/lib_text.h"
#include "lib/log.h"
#include "lib/nntp_sock.h"
#include "lib/nntp_wait.h"
#include "server/chan.h"
#include "server/chan_admit.h"
#include "server/chan_output.h"

namespace {

// One lookup: the connection asked about and the connection to its
// host's port 113, each known by slot and connection code (a slot may
// take a new connection meanwhile).
struct ident_lookup {
  int identified;
  int identified_hash;
  int chan;
  int chan_hash;
  int local_port;   // of the identified connection
  int remote_port;
  time_t deadline;  // given up after this second
};

std::deque<int> queue;              // channels waiting for their start, oldest first
std::vector<ident_lookup> running;

int ident_timeout() { return int(config_num(cfg::IDENT_TIMEOUT)); }

bool same_connection(int ch, int hash) {
  return ch >= 0 && chan_isopen(ch) && chan_hash_code(ch) == hash;
}

// The lookup whose ident connection ch is, -1 when none.
int running_on(int ch) {
  for (size_t i = 0; i < running.size(); i++)
    if (running[i].chan == ch && same_connection(ch, running[i].chan_hash)) return int(i);
  return -1;
}

// The next token of text at p ending at any of the separators; p moves past
// the token and its separators. Empty when none is left.
const char* token(char*& p, const char* separators) {
  p += std::strspn(p, separators);
  char* start = p;
  p += std::strcspn(p, separators);
  if (*p) *p++ = 0;
  return start;
}

}  // namespace

void pidentd_enqueue(int ch) {
  if (!config_bool(cfg::PIDENT)) return;
  if (pidentd_count() >= IDENT_QUEUE_MAX) {
    emsg("pidentd: ID queue is full\n");
    return;
  }
  queue.push_back(ch);
}

int pidentd_dequeue() {
  if (queue.empty()) return -1;
  int ch = queue.front();
  queue.pop_front();
  return ch;
}

int pidentd_count() { return int(queue.size() + running.size()); }

// Weak: a test of the background pass records the step in its place.
__attribute__((weak)) void pidentd_step() {
  time_t t = nntp_loop_time();
  for (size_t i = 0; i < running.size();) {
    const ident_lookup& l = running[i];
    bool open = same_connection(l.chan, l.chan_hash);
    if (open && l.deadline >= t) {
      i++;
      continue;
    }
    imsg("pidentd: Probably pidentd isn't running on that host, probably not serious\n");
    int chan = l.chan;
    running.erase(running.begin() + long(i));
    if (open) chan_close_clear(chan);
  }
  // Connections gone meanwhile cost nothing; the others all start now.
  while (!queue.empty()) pidentd_start(pidentd_dequeue());
}

int pidentd_start(int ch) {
  if (!chan_isopen(ch)) {
    imsg("pidentd failed because channel no longer open [%d], not serious\n", ch);
    return 0;
  }
  if (!chan_reader_room()) {
    imsg("pidentd: no channel to spare for the lookup of chan %d\n", ch);
    return 0;
  }
  ident_lookup l{ch, chan_hash_code(ch), -1, 0, 0, 0, 0};
  if (!getports(ch, &l.local_port, &l.remote_port)) {
    imsg("pidentd: Get ports failed so couldn't do pidentd for chan %d\n", ch);
    return 0;
  }
  char target[300];
  std::snprintf(target, sizeof target, "%s:113", chan_ipnum(ch));
  // The client's host knows the connection by the address it reached.
  char local[64];
  std::snprintf(local, sizeof local, "%s", nntp_local_addr(ch));
  l.chan = chan_open_bind(target, nntp_is_ipnum(local) ? local : "");
  imsg("ncmd: pidentd open {%s}, ask about %u, %u\n", target, unsigned(l.remote_port),
       unsigned(l.local_port));
  if (l.chan < 0) {
    imsg("pidentd: Channel open failed for {%s} (not serious) \n", target);
    return 0;
  }
  l.chan_hash = chan_hash_code(l.chan);
  chan_set_state(l.chan, C_ID);
  char request[60];
  std::snprintf(request, sizeof request, "%u , %u\r\n", unsigned(l.remote_port),
                unsigned(l.local_port));
  chan_puts(l.chan, request);
  debugmsg("ncmd: pidentd request sent %s", request);
  l.deadline = nntp_loop_time() + ident_timeout();
  running.push_back(l);
  return 1;
}

const char* pidentd_clean(const char* user) {
  static char clean[IDENT_USER_MAX + 1];
  int n = 0;
  for (const char* p = user; *p && n < IDENT_USER_MAX; p++) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c >= 32 && c != 127) clean[n++] = char(c);
  }
  clean[n] = 0;
  return clean;
}

int pidentd_reply(int ch, char* record, int length) {
  int i = running_on(ch);
  if (i < 0) {
    chan_close_clear(ch);  // an answer nobody waits for
    return 1;
  }
  ident_lookup l = running[size_t(i)];
  running.erase(running.begin() + i);
  char line[600];
  strncpy0(line, record, length < 599 ? length : 599);
  char copy[600];
  std::memcpy(copy, line, sizeof copy);
  char* p = copy;
  const char* first = token(p, ", :\t\r\n");
  const char* second = token(p, ", :\t\r\n");
  const char* word = token(p, ": \t\r\n");
  const char* system = token(p, ":\r\n");
  const char* user = token(p, ":\r\n");
  bool complete = *first && *second && std::strcmp(word, "USERID") == 0 && *system && *user;
  if (complete) {
    bool same_ports = std::strtoul(first, nullptr, 10) == unsigned(l.remote_port) &&
                      std::strtoul(second, nullptr, 10) == unsigned(l.local_port);
    // A slot that took a new connection meanwhile must not get the old
    // client's answer.
    if (same_ports && same_connection(l.identified, l.identified_hash)) {
      const char* clean = pidentd_clean(user);
      chan_set_ident(l.identified, clean);
      debugmsg("ncmd: pidentd Authenticated user for channel %d is {%s} \n", l.identified, clean);
    } else if (!same_ports) {
      line[std::strcspn(line, "\r\n")] = 0;
      emsg("ident response for wrong port %s\n", pidentd_clean(line));
    }
  } else {
    line[std::strcspn(line, "\r\n")] = 0;
    imsg("pidentd: Invalid response from PIDENTD %s\n", pidentd_clean(line));
  }
  chan_close_clear(ch);
  return 1;
}
