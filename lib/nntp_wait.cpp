// The select loop, slot allocation, accepting and closing channels.
#include "lib/nntp_wait.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "lib/big.h"
#include "lib/config.h"
#include "lib/dns.h"
#include "lib/hooks.h"
#include "lib/lib_time.h"
#include "lib/log.h"
#include "lib/mem.h"
#include "lib/nntp_sock.h"
#include "lib/poll_set.h"
#include "lib/pool.h"
#include "lib/str.h"

namespace {

time_t loop_now = 0;
time_t speed_second = 0;      // last second the speeds were brought forward
int sleep_seconds = 1;
long wake_by_ms = 0;          // the next wait ends by then; 0 none
int always_read = -1;
bool idle_timing = false;
int write_start = -1;         // channels below it wait a pass (fair turns)
int first_deferred = -1;      // first channel refused by the total limit
char welcome[501];
time_t (*clock_source)() = nullptr;
time_t accept_resume = 0;     // accepting rests until this second (no descriptors)
bool accept_held = false;     // connections wait on the listening socket
bool channels_closed = false; // a channel closed since memory was last given back
time_t gave_back = 0;         // loop second memory was last given back
constexpr int GIVE_BACK_EVERY = 5;  // seconds between two give-backs at most

// The poll list of the current pass; poll_index[c] is channel c's entry,
// -1 when it has none (also once it closed during the pass). The listening
// sockets come first: the news port's and the work area's socket for the
// server's own programs, at these entries (-1 when not in the list).
std::vector<pollfd> poll_list;
int listen_entry = -1;
int own_entry = -1;
int poll_index[NNTP_SLOTS];
// Descriptors of no channel that the wait watches (nntp_wake_on,
// nntp_watch); they follow the channels in the poll list, from
// watch_first on.
struct watched {
  int fd;
  short events;
  nntp_watch_call call;  // null: the readiness only ends the wait
};
std::vector<watched> watch_list;
size_t watch_first = 0;

constexpr short ERROR_EVENTS = POLLERR | POLLNVAL;

void loop_refresh() { loop_now = nntp_clock(); }

int queued(int chan) { return nntp_outsz(chan); }

// A background step can proceed: not held back by queued output, and not
// waiting for a time.
bool can_step(int chan) { return queued(chan) < NNTP_BACKPRESSURE && !nntp_waiting(chan); }

const pollfd* polled(int chan) {
  int i = poll_index[chan];
  return i >= 0 ? &poll_list[size_t(i)] : nullptr;
}

bool in_error_set(const pollfd* p) {
  if (!p) return false;
  if (p->revents & ERROR_EVENTS) return true;
  // A hang-up is read as end of data where the channel is read; elsewhere
  // nothing more can pass, so it counts as an error.
  return (p->revents & POLLHUP) && !(p->events & POLLIN);
}

bool readable(const pollfd* p) { return p && (p->events & POLLIN) && (p->revents & (POLLIN | POLLHUP)); }
bool writable(const pollfd* p) { return p && (p->events & POLLOUT) && (p->revents & POLLOUT); }

// Speeds move on once a second, the total last.
void speeds_forward() {
  if (loop_now == speed_second) return;
  speed_second = loop_now;
  for (int c = 0; c < nntp_high_water(); ++c) {
    nntp_count_in(c, 0);
    nntp_count_out(c, 0);
  }
  nntp_count_out(NNTP_TOTAL_SLOT, 0);
}

// Queued closes happen once drained, or anyway after 20 s.
void close_queue() {
  for (int c = 0; c < nntp_high_water(); ++c) {
    socket_slot* s = nntp_slot(c);
    if (s->socket < 0 || !s->closing) continue;
    if (!s->pending) {
      chan_close_now(c);
    } else if (loop_now - s->close_time > NNTP_CLOSE_DRAIN) {
      wmsg("nntp: Closing channel with data still in buffer %d\n", c);
      chan_close_now(c);
    }
  }
}

// The poll list: the listener, each channel as it may read or write, then
// the watched descriptors; returns the wait until the nearest deadline, in
// milliseconds.
int build_poll_list(bool total_hit) {
  poll_list.clear();
  // The listening sockets ask for nothing while accepting rests, so a full
  // descriptor table does not turn the loop into a spin.
  short accepting = short(loop_now >= accept_resume && !accept_held ? POLLIN : 0);
  listen_entry = own_entry = -1;
  for (int fd : {nntp_listen_socket(), nntp_own_listen_socket()}) {
    if (fd < 0) continue;
    (fd == nntp_listen_socket() ? listen_entry : own_entry) = int(poll_list.size());
    poll_list.push_back(pollfd{fd, accepting, 0});
  }
  int wait_ms = sleep_seconds * 1000;
  long now_ms = mono_ms();
  if (wake_by_ms) {
    long left = wake_by_ms - now_ms;
    if (left < wait_ms) wait_ms = left > 0 ? int(left) : 0;
    wake_by_ms = 0;
  }
  for (int c = 0; c < NNTP_SLOTS; ++c) poll_index[c] = -1;
  for (int c = 0; c < nntp_high_water(); ++c) {
    const socket_slot* s = nntp_slot(c);
    if (s->socket < 0) continue;
    int q = queued(c);
    short events = 0;
    bool reads = !s->noselect && q < NNTP_BACKPRESSURE && !s->background;
    if ((reads && !nntp_in_limited(c)) || c == always_read) events |= POLLIN;
    if (s->hangup_watch && !(events & POLLIN)) events |= POLLRDHUP;
    if (s->background && can_step(c)) wait_ms = 0;
    // A wait to the millisecond ends the loop's wait on time.
    if (s->background && s->wake_ms) {
      long left = s->wake_ms - now_ms;
      if (left < wait_ms) wait_ms = left > 0 ? int(left) : 0;
    }
    // Commands that waited behind a held login go on at once.
    if (reads && chan_input_pending(c)) wait_ms = 0;
    if (s->deadline_ms) {
      long left = s->deadline_ms - now_ms;
      if (left < wait_ms) wait_ms = left > 0 ? int(left) : 0;
    }
    if (s->pending && !nntp_out_limited(c) && !total_hit) events |= POLLOUT;
    poll_index[c] = int(poll_list.size());
    poll_list.push_back(pollfd{s->socket, events, 0});  // errors are always reported
  }
  watch_first = poll_list.size();
  for (const watched& w : watch_list) poll_list.push_back(pollfd{w.fd, w.events, 0});
  return wait_ms;
}

// After connections have gone, the memory their replies used goes back to
// the system: string-pool blocks left empty and free heap pages. Only after
// a close, and at most every few seconds.
void give_back_memory() {
  // (A clock set back does not hold it off.)
  if (!channels_closed || (loop_now - gave_back < GIVE_BACK_EVERY && loop_now >= gave_back)) return;
  channels_closed = false;
  gave_back = loop_now;
  pool_free_empty();
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

// After a failed wait, closes every channel whose socket is bad.
void probe_channels() {
  for (int c = 0; c < nntp_high_water(); ++c) {
    int fd = nntp_socket(c);
    if (fd < 0) continue;
    pollfd p{fd, 0, 0};
    int r = poll(&p, 1, 0);
    if (r < 0 || (p.revents & POLLNVAL)) {
      int e = r < 0 ? nntp_errno() : EBADF;
      emsg("nntp: which bad Status [%d] %d =%d %s\n", c, fd, r, std::strerror(e));
      chan_close_now(c);
    }
  }
}

// Reads, writes and timeouts of one channel; now_ms is the pass's moment
// for deadlines.
void serve_channel(int c, bool total_hit, long now_ms) {
  log_set_channel(c);
  domain_select(c);
  const pollfd* p = polled(c);
  if (in_error_set(p)) {
    // A peer that reset or closed its end (a reader gone mid-reply) is no
    // fault of the server's; anything else is.
    bool gone = !(p->revents & POLLNVAL) && ((p->revents & POLLERR) ? nntp_peer_gone(nntp_socket_error(c))
                                                                   : (p->revents & POLLHUP) != 0);
    if (gone)
      imsg("nntp: Channel closed or didn't open [%d] %d {%s}\n", c, nntp_socket(c), chan_ipname(c));
    else
      emsg("nntp: Channel closed or didn't open [%d] %d {%s}\n", c, nntp_socket(c), chan_ipname(c));
    chan_close_now(c);
    log_set_channel(-1);
    return;
  }
  if (p && (p->revents & POLLRDHUP) && nntp_hangup_watched(c)) {
    // Lines it sent behind the post (a QUIT) may be read in already.
    if (nntp_peer_closed(c) && !chan_input_pending(c)) {
      imsg("nntp: Channel %d ended by its peer while it waited, closing\n", c);
      chan_close_now(c);
      log_set_channel(-1);
      return;
    }
    nntp_watch_hangup(c, 0);  // it said more before its end: that is read in turn
  }
  nntp_turn_begin(c);
  if (can_step(c) && (nntp_backgnd(c) || chan_input_pending(c))) ncmd_background(c);
  p = polled(c);  // gone when the channel closed meanwhile
  bool due = nntp_deadline_due(c, now_ms);
  if (due) nntp_set_deadline(c, 0);
  if (nntp_isopen(c) && (readable(p) || due)) {
    debugmsg("nntp: chan_read %d\n", c);
    cmdstat_mark(TIMER_NNTPREAD);
    chan_read_input(c);
    cmdstat_done(TIMER_NNTPREAD);
    debugmsg("nntp: chan_read_done \n");
  }
  nntp_turn_end(c);
  p = polled(c);
  // A socket whose last send took everything is writable without asking:
  // a reply made in this turn leaves in this pass, not after another wait.
  socket_slot* s = nntp_slot(c);
  if (writable(p)) s->send_full = 0;
  bool can_write = writable(p) || (p && !s->send_full && !nntp_out_limited(c));
  if (nntp_isopen(c) && nntp_pending(c) && can_write && c >= write_start) {
    cmdstat_mark(TIMER_NNTPWRITE);
    if (!total_hit)
      nntp_write_now(c);
    else if (first_deferred < 0)
      first_deferred = c;
    cmdstat_done(TIMER_NNTPWRITE);
  }
  domain_select(-1);  // work after this turn is not the channel's
  log_set_channel(-1);
}

// A reverse lookup, timed, whose name (or the number) goes to the access rules.
void name_channel(int chan, const sockaddr_in* addr, const char* number) {
  char name[DNS_NAME_SIZE] = "";
  time_t start = nntp_clock();
  int found = dns_reverse(name, addr);
  long took = long(nntp_clock() - start);
  if (took > 3) imsg("Reverse Name lookup took %ld seconds \n", took);
  if (took > 14) {
    emsg("Reverse Name lookup took %ld seconds, disable lookups if possible \n", took);
    nntp_set_lookup_warning("Reverse lookup took %ld seconds, disable if possible (see nodns)\r\n",
                            took);
  }
  if (found) {
    setipname(chan, name);
  } else {
    if (!config_bool(cfg::NODNS)) imsg("Reverse Name lookup failed for {%s}\n", number);
    setipname(chan, number);
  }
}

// With ACCESS_TWICE the rules are first tried on the number alone.
bool admitted_by_number(int chan, const char* number) {
  if (!config_bool(cfg::ACCESS_TWICE)) return false;
  setipname(chan, number);
  if (!chan_has_access(chan)) return false;
  imsg("nntp: access by number worked for %s\n", number);
  return true;
}

const char* logoff_text(bool nodns) {
  const char* text = config_str(cfg::NNTP_LOGOFF);
  if (*text) return text;
  return nodns ? "You have no permission to talk, (reverse dns disabled, see nodns in torva.conf)"
               : "You have no permission to talk";
}

// Writes the 502 line, closes after it and reads the access rules again.
void send_refusal(int chan, const char* line) {
  nntp_write_str(chan, line);
  chan_close_queue(chan);
  access_load();
}

// The line to a connection about to be closed. It is one send that cannot
// block (a new socket's buffer is empty); input the client sent already is
// read away first, so that the close does not reset the connection before
// the line is read.
void tell_and_drain(int fd, const char* line) {
  if (send(fd, line, std::strlen(line), MSG_NOSIGNAL | MSG_DONTWAIT) < 0) nntp_errno();
  shutdown(fd, SHUT_WR);
  char scrap[4096];
  while (recv(fd, scrap, sizeof scrap, MSG_DONTWAIT) > 0) {
  }
}

// A connection the rules admitted that may not keep its slot (the server
// says why) is told so and closed: false. A new one gives its slot back at
// once, so that a burst of refused connections never fills the table; a
// relayed one is in the middle of its command and closes once told.
bool slot_kept(int chan, bool new_connection) {
  const char* line = chan_admit(chan);
  if (!line) return true;
  chan_count_refused(chan);
  if (new_connection) {
    tell_and_drain(nntp_socket(chan), line);
    chan_close_now(chan);
  } else {
    nntp_write_str(chan, line);
    chan_close_queue(chan);
  }
  return false;
}

// The access rules did not admit the new channel.
void refuse(int chan, const char* number) {
  const char* name = chan_ipname(chan);
  bool nodns = config_bool(cfg::NODNS);
  const char* reason = access_reason();
  const char* check = dns_check_text();
  if (nodns) emsg("Refusing {%s} (nodns true in torva.conf so name was not looked up)\n", name);
  if (*reason) {
    emsg("Refusing connection from {%s}, reason (%s)\n", name, reason);
  } else if (*check) {
    wmsg("Refusing connection from {%s}, dns_check true and ip number didn't match (%s)\n", name,
         check);
    wmsg("Either set dns_check false in torva.conf, or correct dns so forward and reverse "
         "lookups match, or it could be a spammer attack!\n");
    conn_reject_note("Refused connection, dns_check true and number didn't match name %s->%s",
                     number, check);
  } else {
    wmsg("Refusing connection from {%s}, not in access.conf\n", name);
    conn_reject_note("Refused connection, not in access.conf {%s:read,post:::*}", name);
  }
  chan_count_refused(chan);
  char line[1200];
  if (*reason)
    std::snprintf(line, sizeof line, "502 %s {%s}, Goodbye\r\n", reason, name);
  else
    std::snprintf(line, sizeof line, "502 %s {%s},%s Goodbye\r\n", logoff_text(nodns), name, check);
  send_refusal(chan, line);
}

// The greeting; tail is the local address text of a re-checked connection.
void greeting_line(char* line, size_t size, int chan, const char* tail) {
  bool post = chan_can_post(chan);
  int code = post ? 200 : 201;
  if (welcome[0])
    std::snprintf(line, size, "%d %s, %s, S%d\r\n", code, welcome, NNTP_VERSION, slave_id());
  else
    std::snprintf(line, size, "%d %s %s Version %s, S%d, %s %s\r\n", code,
                  domain_config(cfg::MYNAME), NNTP_PRODUCT, NNTP_VERSION, slave_id(),
                  post ? "posting OK" : "posting disabled", tail);
}

// Takes one waiting connection from a listening socket (the news port's
// when none is given): its descriptor, -1 when none waits, -2 when
// accepting failed (logged). A failure for want of descriptors rests
// accepting until the next second.
int accept_one(sockaddr_in* addr, int listen_fd = nntp_listen_socket()) {
  if (listen_fd < 0) return -1;
  for (;;) {
    socklen_t len = sizeof *addr;
    // The work area's socket tells no address.
    sockaddr* to = listen_fd == nntp_listen_socket() ? reinterpret_cast<sockaddr*>(addr) : nullptr;
    int fd = accept4(listen_fd, to, to ? &len : nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return fd;
    int e = nntp_errno();
    if (e == EINTR || e == ECONNABORTED) continue;  // the next one may be fine
    if (e == EAGAIN || e == EWOULDBLOCK) return -1;
    nntp_perror("Socket newchan accept() call failed");
    emsg("Socket newchan accept() call failed %s\n", std::strerror(e));
    if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) accept_resume = loop_now + 1;
    return -2;
  }
}

// A connection that gets no channel is told so before it is closed.
void refuse_unslotted(int fd) {
  tell_and_drain(fd, "400 Too many connections, try later\r\n");
  nntp_soclose(fd);
}

// Takes a connection for a channel; the channel, or -1 (then the connection
// is refused or was never there).
int channel_for(int* socket, sockaddr_in* addr) {
  int chan = nntp_alloc_chan();
  dns_check_clear();
  log_set_channel(chan);
  debugmsg("nntp: Newchan step 1 [%d]\n", chan);
  if (*socket < 0) *socket = accept_one(addr);
  if (chan < 0) {
    if (*socket >= 0) refuse_unslotted(*socket);
    log_set_channel(-1);
    return -1;
  }
  if (*socket < 0) {
    nntp_drop_chan(chan);
    log_set_channel(-1);
    return -1;
  }
  return chan;
}

// The owners of watched descriptors the wait found ready. A call may watch
// or stop watching descriptors: what was ready is taken first, and a
// descriptor let go of meanwhile is not called.
void call_watchers() {
  struct ready_one {
    int fd;
    short revents;
    nntp_watch_call call;
  };
  ready_one ready[16];
  size_t n = 0;
  for (size_t i = watch_first; i < poll_list.size() && n < 16; i++) {
    if (i - watch_first >= watch_list.size()) break;
    const watched& w = watch_list[i - watch_first];
    if (w.fd == poll_list[i].fd && poll_list[i].revents && w.call) ready[n++] = ready_one{w.fd, poll_list[i].revents, w.call};
  }
  for (size_t k = 0; k < n; k++) {
    bool still = false;
    for (const watched& w : watch_list) still = still || (w.fd == ready[k].fd && w.call == ready[k].call);
    if (still) ready[k].call(ready[k].fd, ready[k].revents);
  }
}

// The rest of newchan once the channel has its slot: the connection set up,
// named, checked against the access rules and greeted. own_program: it
// came over the work area's socket.
int setup_channel(int chan, int fd, sockaddr_in addr, const char* peer, const char* local,
                  bool own_program = false);

}  // namespace

// ---- The loop ---------------------------------------------------------------

void nntp_wait() {
  debugmsg("nntp: Wait start\n");
  for (;;) nntp_wait_pass();
}

void nntp_wait_pass() {
  loop_refresh();
  speeds_forward();
  close_queue();
  bool total_hit = nntp_total_limited();
  int wait_ms = build_poll_list(total_hit);

  if (idle_timing) cmdstat_begin("idle");
  long start_ms = msec_clock();
  int ready = pset_wait(poll_list.data(), poll_list.size(), wait_ms);  // sleeps when empty
  int e = nntp_errno();
  loop_refresh();
  nntp_wait_add(msec_clock() - start_ms);
  if (ready < 0 && e == EINTR) ready = 0;  // a signal: a pass with nothing ready
  if (ready < 0) nntp_perror("Main Select call failed");
  if (idle_timing) cmdstat_end("idle");
  if (ready < 0) {
    probe_channels();
    return;
  }

  bool waiting = false;
  for (int entry : {listen_entry, own_entry}) waiting = waiting || (entry >= 0 && (poll_list[size_t(entry)].revents & POLLIN));
  if (waiting) nntp_accept_pending();
  if (ready > 0) call_watchers();

  if (!total_hit) first_deferred = -1;
  cmdstat_mark(TIMER_LOOP);
  long now_ms = mono_ms();  // the deadlines that came during the wait
  for (int c = 0; c < nntp_high_water(); ++c)
    if (nntp_isopen(c)) serve_channel(c, total_hit, now_ms);
  write_start = first_deferred;
  if (!total_hit) first_deferred = -1;
  cmdstat_done(TIMER_LOOP);

  debugmsg("nntp: background\n");
  domain_select(-1);  // background work carries the configured names
  long bg_ms = msec_clock();
  long bg_clock = cmdstat_clock();
  suck_do();
  nntp_free_unused();
  give_back_memory();
  cmdstat_add("Background", bg_ms, bg_clock);
  debugmsg("nntp: background_returned\n");
}

void nntp_wake_on(int fd) { nntp_watch(fd, POLLIN, nullptr); }

void nntp_wake_off(int fd) { nntp_unwatch(fd); }

void nntp_watch(int fd, short events, nntp_watch_call call) {
  if (fd < 0) return;
  for (watched& w : watch_list)
    if (w.fd == fd) {
      w.events = events;
      w.call = call;
      return;
    }
  pset_forget(fd);  // a number that may have named another descriptor
  watch_list.push_back(watched{fd, events, call});
}

void nntp_unwatch(int fd) {
  for (size_t i = 0; i < watch_list.size(); i++)
    if (watch_list[i].fd == fd) {
      watch_list.erase(watch_list.begin() + long(i));
      pset_forget(fd);  // its owner closes it next
      return;
    }
}

void setsleep(int seconds) {
  debugmsg("nntp: setsleep %d\n", seconds);
  sleep_seconds = seconds > 1 ? 1 : seconds < 0 ? 0 : seconds;
}

void nntp_wake_by(long ms) {
  if (ms > 0 && (!wake_by_ms || ms < wake_by_ms)) wake_by_ms = ms;
}

void nntp_test_idle(int flag) { idle_timing = flag != 0; }
void nntp_always_read(int chan) { always_read = chan; }

int nntp_poll() {
  for (int c = 0; c < nntp_high_water(); ++c)
    if (nntp_isopen(c) && nntp_backgnd(c) && can_step(c)) return 1;
  std::vector<pollfd> list;
  for (int fd : {nntp_listen_socket(), nntp_own_listen_socket()})
    if (fd >= 0) list.push_back(pollfd{fd, POLLIN, 0});
  for (int c = 0; c < nntp_high_water(); ++c) {
    if (!nntp_isopen(c)) continue;
    short events = 0;
    if (queued(c) < NNTP_BACKPRESSURE && !nntp_in_limited(c)) events |= POLLIN;
    if (nntp_pending(c)) events |= POLLOUT;
    list.push_back(pollfd{nntp_socket(c), events, 0});
  }
  int ready = poll(list.data(), nfds_t(list.size()), 0);
  if (ready < 0) {
    nntp_errno();
    nntp_perror("Select2 call failed");
  }
  return ready != 0;
}

int nntp_wait_read(int chan, int seconds) {
  if (!nntp_isopen(chan)) return 0;
  nntp_write_held();  // the others' answers do not wait with it
  pollfd p{nntp_socket(chan), POLLIN, 0};
  return poll(&p, 1, seconds * 1000) > 0;
}

// ---- The loop clock ---------------------------------------------------------

time_t nntp_clock() { return clock_source ? clock_source() : now(); }

time_t nntp_loop_time() {
  if (loop_now == 0) loop_refresh();
  return loop_now;
}

void nntp_set_clock(time_t (*clock)()) {
  clock_source = clock;
  loop_refresh();
}

// ---- Slots, accepting, relayed connections ----------------------------------

int nntp_alloc_chan() {
  int mark = nntp_high_water();
  for (int c = 0; c < mark; ++c) {
    if (nntp_socket(c) < 0 && chan_is_unused(c)) {
      chan_reset(c);
      return c;
    }
  }
  if (mark >= NNTP_CHAN_LIMIT) {
    emsg("Channels exhausted, panic %d\n", mark);
    return -1;
  }
  nntp_set_high_water(mark + 1);
  chan_reset(mark);
  return mark;
}

int nntp_slots_free() {
  int used = 0;
  for (int c = 0; c < nntp_high_water(); ++c)
    if (nntp_socket(c) >= 0 || !chan_is_unused(c)) used++;
  return NNTP_CHAN_LIMIT - used;
}

int nntp_listen_ready() {
  if (nntp_listen_socket() < 0) return 0;
  pollfd p{nntp_listen_socket(), POLLIN, 0};
  int ready = poll(&p, 1, 0);
  if (ready < 0) {
    nntp_errno();
    nntp_perror("Select3 call failed");
    return 0;
  }
  return ready > 0 && (p.revents & POLLIN);
}

void nntp_accept_hold(bool on) { accept_held = on; }

void nntp_accept_pending() {
  if (accept_held) return;
  // Every connection waiting is taken in this pass. A blocking listening
  // socket (NNTP_BLOCK, or one handed in) is asked first, so that accepting
  // never waits; the work area's socket never blocks.
  int accepted = 0;
  if (nntp_listen_socket() >= 0) {
    int flags = fcntl(nntp_listen_socket(), F_GETFL, 0);
    bool blocking = flags >= 0 && !(flags & O_NONBLOCK);
    for (;;) {
      if (blocking && accepted > 0 && !nntp_listen_ready()) break;
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      int fd = accept_one(&addr);
      if (fd < 0) break;
      ++accepted;
      int socket = fd;
      int chan = channel_for(&socket, &addr);
      if (chan >= 0) setup_channel(chan, socket, addr, nullptr, nullptr);
    }
  }
  // The server's own programs, this host's news user: their peer is 127.0.0.1.
  for (;;) {
    sockaddr_in addr{};
    int fd = accept_one(&addr, nntp_own_listen_socket());
    if (fd < 0) break;
    ++accepted;
    int socket = fd;
    int chan = channel_for(&socket, &addr);
    if (chan >= 0) setup_channel(chan, socket, addr, "127.0.0.1", "127.0.0.1", true);
  }
  if (accepted >= 3) imsg("Processed %d pending new channel requests\n", accepted);
}

int newchan(int socket, const char* peer, const char* local) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  int fd = socket;
  int chan = channel_for(&fd, &addr);
  if (chan < 0) return -1;
  return setup_channel(chan, fd, addr, peer, local);
}

namespace {

int setup_channel(int chan, int fd, sockaddr_in addr, const char* peer, const char* local, bool own_program) {
  if (fd >= nntp_dtablesize) {
    emsg("FATAL, channel is > than dtablesize %d %d\n", fd, nntp_dtablesize);
    nntp_soclose(fd);
    nntp_drop_chan(chan);
    log_set_channel(-1);
    return -1;
  }
  debugmsg("nntp: Newchan step 2 %d \n", fd);
  socket_slot* s = nntp_slot(chan);
  pset_forget(fd);  // a number that may have named another descriptor
  s->socket = fd;
  s->outgoing = 0;
  s->unix_socket = own_program;
  s->own_program = own_program;
  if (!own_program) socket_set_nodelay(fd);
  if (peer) {
    addr = sockaddr_in{};
    addr.sin_family = AF_INET;
    inet_pton(AF_INET, peer, &addr.sin_addr);
  }
  s->peer = addr;
  char number[DNS_ADDR_TEXT];
  std::snprintf(number, sizeof number, "%s", nntp_addr_text(&addr));
  chan_set_ipnum(chan, number);

  if (!admitted_by_number(chan, number)) {
    name_channel(chan, &addr, number);
    imsg("nntp: connection [%d:%d] From %s %s\n", chan, fd, chan_ipname(chan), number);
    setblock(chan);
    if (config_bool(cfg::SENDBF_GROW)) nntp_set_sndbuf(chan, 21000);
    if (!chan_has_access(chan)) {
      refuse(chan, number);
      log_set_channel(-1);
      return chan;
    }
  }
  if (!slot_kept(chan, true)) {
    log_set_channel(-1);
    return chan;
  }

  if (!config_bool(cfg::IHAVE_NOCLOSE) && chan_is_feed_only(chan) && !disk_space_check()) {
    char line[400];
    std::snprintf(line, sizeof line,
                  "400 Sorry, disk full, cannot take ihave feed just now, Goodbye %s\r\n",
                  chan_ipname(chan));
    nntp_write_str(chan, line);
    chan_close_queue(chan);
    log_set_channel(-1);
    return chan;
  }

  // The domain follows the address the client reached, also when relayed.
  if (local) nntp_set_local(chan, local);
  domain_select(chan);
  char line[800];
  greeting_line(line, sizeof line, chan, "");
  if (nntp_nonblocking()) socket_set_blocking(fd, 0);
  nntp_write_str(chan, line);

  chan_ident_start(chan);
  domain_select(-1);
  log_set_channel(-1);
  return chan;
}

// Why a descriptor handed over by number cannot become a channel, or null:
// it must be a connected stream socket that no channel and no listener
// holds already (any other descriptor, a file of the store say, would get
// NNTP text written into it).
const char* not_adoptable(int fd) {
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0) return "not open";
  if (!S_ISSOCK(st.st_mode)) return "not a socket";
  int type = 0;
  socklen_t len = sizeof type;
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM)
    return "not a stream socket";
  sockaddr_storage peer{};
  len = sizeof peer;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return "not connected";
  if (fd == nntp_listen_socket()) return "the listening socket";
  for (int c = 0; c < NNTP_SLOTS; c++)
    if (nntp_socket(c) == fd) return "already a channel";
  return nullptr;
}

}  // namespace

int nntp_adopt(int socket, const char* peer, const char* local) {
  if (const char* why = not_adoptable(socket)) {
    emsg("nntp: socket %d refused, %s\n", socket, why);
    return -1;
  }
  return newchan(socket, peer, local);
}

int nntp_attach(int socket, const sockaddr_in* peer) {
  if (socket < 0 || socket >= nntp_dtablesize) return -1;
  int chan = nntp_alloc_chan();
  if (chan < 0) return -1;
  socket_slot* s = nntp_slot(chan);
  pset_forget(socket);
  s->socket = socket;
  s->outgoing = 1;  // the process's own: no client holds it
  s->peer = peer ? *peer : sockaddr_in{};
  chan_set_ipnum(chan, nntp_addr_text(&s->peer));
  setblock(chan);
  return chan;
}

void nntp_realip(int chan, const char* address) {
  if (!nntp_chan_ok(chan, "nntp_realip") || !address) return;
  chan_set_ipnum(chan, address);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  bool parsed = inet_pton(AF_INET, address, &addr.sin_addr) == 1;
  if (parsed) nntp_slot(chan)->peer = addr;
  // Whoever relays it, the peer is now that client.
  nntp_slot(chan)->own_program = 0;
  dns_check_clear();
  if (!admitted_by_number(chan, address)) {
    if (parsed)
      name_channel(chan, &addr, address);
    else
      setipname(chan, address);
  }
  const char* name = chan_ipname(chan);
  imsg("nntp: multi connection [%d:%d] From %s %s\n", chan, nntp_socket(chan), name, address);
  if (chan_has_access(chan)) {
    slot_kept(chan, false);
    return;
  }
  wmsg("Refusing connection from {%s}, not in access.conf\n", name);
  const char* reason = access_reason();
  char line[1200];
  std::snprintf(line, sizeof line, "502 %s {%s}, Goodbye\r\n",
                *reason ? reason : logoff_text(false), name);
  send_refusal(chan, line);
}

const char* nntp_greeting(int chan) {
  static char line[800];
  const char* local = "";
  if (nntp_isopen(chan)) {
    domain_select(chan);
    if (nntp_slot(chan)->local_text) local = nntp_slot(chan)->local_text;
  }
  greeting_line(line, sizeof line, chan, local);
  return line;
}

void nntp_set_welcome(const char* text) {
  std::snprintf(welcome, sizeof welcome, "%s", text ? text : "");
}

// ---- Closing ----------------------------------------------------------------

void chan_close_queue(int chan) {
  socket_slot* s = nntp_slot(chan);
  if (!s || s->socket < 0) return;
  debugmsg("chan: que close  %d %d \n", chan, s->socket);
  s->close_time = nntp_loop_time();
  s->closing = 1;
}

int nntp_closing(int chan) {
  socket_slot* s = nntp_slot(chan);
  return s ? s->closing : 0;
}

void chan_close_now(int chan) {
  socket_slot* s = nntp_slot(chan);
  if (!s) {
    emsg("nntp: Channel is not open, %d %d \n", chan, -1);
    return;
  }
  s->background = 0;
  s->wake = 0;
  s->wake_ms = 0;
  s->deadline_ms = 0;
  debugmsg("chan: real close  %d %d \n", chan, s->socket);
  if (s->socket < 0) {
    // Closed before: the close-time work has been done once already.
    emsg("nntp: Channel is not open, %d %d \n", chan, s->socket);
    return;
  }
  if (s->flush_due) {
    // A reply held back for this turn still leaves before the close.
    nntp_write_now(chan);
    if (s->socket < 0) return;  // the send failed and closed the channel
  }
  pset_forget(s->socket);
  if (nntp_soclose(s->socket) != 0) {
    emsg("nntp: Channel close failed\n");
    imsg("nntp: socket_close failed on channel %d\n", chan);
    nntp_perror("nntp: socket_close error information");
  }
  // No write may reach the closed descriptor from the close-time work.
  s->socket = -1;
  channels_closed = true;
  poll_index[chan] = -1;
  chan_closed(chan);
  s->closing = 0;
  s->pending = 0;
  s->flush_due = 0;
  nntp_output_release(chan);
  // A later connection in this slot must not inherit a relayed address.
  nntp_set_local(chan, nullptr);
  s->relay_set = 0;
  s->outgoing = 0;
  s->unix_socket = 0;
  s->own_program = 0;
  ncmd_reset(chan);
  big_release(chan);
  if (chan_is_unused(chan) && chan == nntp_high_water() - 1) nntp_set_high_water(chan);
}

void nntp_drop_chan(int chan) {
  socket_slot* s = nntp_slot(chan);
  if (!s) return;
  s->background = 0;
  s->wake = 0;
  s->wake_ms = 0;
  s->deadline_ms = 0;
  s->closing = 0;
  s->pending = 0;
  s->flush_due = 0;
  nntp_output_release(chan);
  ncmd_reset(chan);
  big_release(chan);
  if (chan == nntp_high_water() - 1) nntp_set_high_water(chan);
}

void nntp_free_unused() {
  if (nntp_loop_time() % 10 != 2) return;
  debugmsg("nntp: Free unused output buffers\n");
  for (int c = 0; c < nntp_high_water(); ++c) {
    if (nntp_slot(c)->output.capacity > 0 && nntp_outsz(c) == 0) nntp_output_release(c);
  }
  debugmsg("nntp: Free unused output buffers-done\n");
}
