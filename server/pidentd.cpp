// Ident lookups (see pidentd.h).
#include "server/pidentd.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>

#include "lib/config.h"
#include "lib/hooks.h"
#include "lib/lib_text.h"
#include "lib/log.h"
#include "lib/nntp_sock.h"
#include "lib/nntp_wait.h"
#include "server/chan.h"

namespace {

std::deque<int> queue;   // channels waiting, oldest first
bool running = false;    // a request is out
int identified = -1;     // the channel asked about
int identified_hash = 0; // its connection (the slot's hash code then)
int ident_chan = -1;     // the connection to port 113
int local_port = 0;      // of the identified channel
int remote_port = 0;
time_t deadline = 0;

int ident_timeout() {
  long t = config_num(cfg::IDENT_TIMEOUT);
  return t > 0 ? int(t) : 5;
}

void close_ident() {
  if (ident_chan >= 0) chan_close_clear(ident_chan);
  ident_chan = -1;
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
  if (int(queue.size()) >= IDENT_QUEUE_MAX) {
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

// Weak: a test of the background pass records the step in its place.
__attribute__((weak)) void pidentd_step() {
  if (!running && queue.empty()) return;
  if (running) {
    if (ident_chan >= 0 && chan_isopen(ident_chan) && deadline >= nntp_loop_time()) return;
    imsg("pidentd: Probably pidentd isn't running on that host, probably not serious\n");
    close_ident();
    running = false;
  }
  // Connections gone meanwhile cost no pass of their own.
  while (!queue.empty() && !pidentd_start(pidentd_dequeue())) {
  }
}

int pidentd_start(int ch) {
  identified = ch;
  if (!chan_isopen(ch)) {
    imsg("pidentd failed because channel no longer open [%d], not serious\n", ch);
    return 0;
  }
  if (!getports(ch, &local_port, &remote_port)) {
    imsg("pidentd: Get ports failed so couldn't do pidentd for chan %d\n", ch);
    return 0;
  }
  identified_hash = chan_hash_code(ch);
  char target[300];
  std::snprintf(target, sizeof target, "%s:113", chan_ipnum(ch));
  ident_chan = chan_open(target);
  imsg("ncmd: pidentd open {%s}, ask about %u, %u\n", target, unsigned(remote_port),
       unsigned(local_port));
  if (ident_chan < 0) {
    imsg("pidentd: Channel open failed for {%s} (not serious) \n", target);
    return 0;
  }
  chan_set_state(ident_chan, C_ID);
  char request[60];
  std::snprintf(request, sizeof request, "%u , %u\r\n", unsigned(remote_port),
                unsigned(local_port));
  chan_puts(ident_chan, request);
  debugmsg("ncmd: pidentd request sent %s", request);
  deadline = nntp_loop_time() + ident_timeout();
  running = true;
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
  running = false;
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
    bool same_ports = std::strtoul(first, nullptr, 10) == unsigned(remote_port) &&
                      std::strtoul(second, nullptr, 10) == unsigned(local_port);
    // A slot that took a new connection meanwhile must not get the old
    // client's answer.
    bool same_connection = identified >= 0 && chan_isopen(identified) &&
                           chan_hash_code(identified) == identified_hash;
    if (same_ports && same_connection) {
      const char* clean = pidentd_clean(user);
      chan_set_ident(identified, clean);
      debugmsg("ncmd: pidentd Authenticated user for channel %d is {%s} \n", identified, clean);
    } else if (!same_ports) {
      line[std::strcspn(line, "\r\n")] = 0;
      emsg("ident response for wrong port %s\n", pidentd_clean(line));
    }
  } else {
    line[std::strcspn(line, "\r\n")] = 0;
    imsg("pidentd: Invalid response from PIDENTD %s\n", pidentd_clean(line));
  }
  if (ch == ident_chan) ident_chan = -1;
  chan_close_clear(ch);
  return 1;
}
