// Client connections the launcher hands over whole: the listening socket,
// the links from jorsil and their records.
#include "server/handover.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/config.h"
#include "lib/fd_pass.h"
#include "lib/hooks.h"
#include "lib/log.h"
#include "lib/manager_key.h"
#include "lib/nntp_sock.h"
#include "lib/nntp_wait.h"
#include "lib/unix_sock.h"
#include "server/jorsil_link.h"

namespace {

constexpr int RECORD_MAX = 1024;    // a record is one xtrealip line and its slot
constexpr int RECORDS_A_TURN = 64;  // records taken per readiness of a link
constexpr size_t NOTICE_PIECE = 4000;

struct link_rec {
  int fd = -1;
  unsigned gen = 0;
  std::string out;  // notices jorsil has not taken yet
};

// A channel that came over a link: where its end is told.
struct handed_rec {
  int link = -1;  // descriptor of the link, -1 when the channel was accepted here
  unsigned gen = 0;
  int slot = 0;
};

int listener = -1;
bool listener_held = false;  // links from jorsil wait on the socket
ino_t listener_inode = 0;
std::string listener_path;
std::vector<link_rec> links;
unsigned links_made = 0;
handed_rec handed[NNTP_SLOTS];

link_rec* link_of(int fd, unsigned gen) {
  for (link_rec& l : links)
    if (l.fd == fd && l.gen == gen) return &l;
  return nullptr;
}

void on_link(int fd, short revents);

void link_drop(link_rec* l) {
  int fd = l->fd;
  nntp_unwatch(fd);
  close(fd);
  for (size_t i = 0; i < links.size(); i++)
    if (links[i].fd == fd) {
      links.erase(links.begin() + long(i));
      break;
    }
  imsg("slave: hand-over link from jorsil closed\n");
}

// Sends the waiting notices; what jorsil cannot take yet waits for the
// link to be writable. false when the link was dropped.
bool link_flush(link_rec* l) {
  while (!l->out.empty()) {
    size_t n = l->out.size();
    if (n > NOTICE_PIECE) n = l->out.rfind('\n', NOTICE_PIECE - 1) + 1;
    ssize_t sent = send(l->fd, l->out.data(), n, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      nntp_watch(l->fd, POLLIN | POLLOUT, on_link);
      return true;
    }
    if (sent < 0) {
      emsg("slave: hand-over link write failed: %s\n", std::strerror(errno));
      link_drop(l);
      return false;
    }
    l->out.erase(0, n);
  }
  nntp_watch(l->fd, POLLIN, on_link);
  return true;
}

void notice(link_rec* l, char kind, int slot) {
  char line[40];
  std::snprintf(line, sizeof line, "%c %d\n", kind, slot);
  l->out += line;
}

// Only the news user reaches the socket; the record carries the manager key
// besides, as jorsil's relayed connections do.
bool key_right(const char* given) { return manager_secret_equal(given, manager_key()); }

// One record: the client's connection becomes a channel here.
void take(link_rec* l, int slot, int fd, const char* line) {
  notice(l, 't', slot);
  realip_words w;
  realip_parse(line, &w);
  bool right = key_right(w.password);
  std::memset(w.password, 0, sizeof w.password);
  if (!right) {
    emsg("jorsil sent wrong kestrick password (%s)\n", "XXXXX");
    static const char refusal[] = "502 Permission denied\r\n";
    if (send(fd, refusal, sizeof refusal - 1, MSG_DONTWAIT | MSG_NOSIGNAL) < 0) {
      // The client went already; nothing to tell.
    }
    close(fd);
    notice(l, 'g', slot);
    return;
  }
  if (w.ports) imsg("pident: lclip=%s rmtip=%s lport=%d rport=%d\n", w.local, w.client, w.lport, w.rport);
  // As accepted here: blocking until the channel's own setting says else.
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  int link_fd = l->fd;
  unsigned gen = l->gen;
  int ch = newchan(fd, w.client, w.local);
  l = link_of(link_fd, gen);  // the new channel's work may have dropped it
  if (ch < 0 || !nntp_isopen(ch)) {
    if (l) notice(l, 'g', slot);
    return;
  }
  if (l) handed[ch] = handed_rec{link_fd, gen, slot};
  if (nntp_closing(ch)) return;
  imsg("Multi link from (%s) to (%s)\n", w.client, w.local);
  realip_taken(ch, w);
}

void close_all(const int* fds, int n) {
  for (int i = 0; i < n; i++) close(fds[i]);
}

// Reads one record; false when nothing more is to be read now (or the link
// was dropped).
bool link_read(link_rec* l) {
  char text[RECORD_MAX + 1];
  int fds[FD_PASS_MAX];
  int nfds = 0;
  bool cut = false;
  ssize_t n = fd_pass_receive(l->fd, text, RECORD_MAX, fds, &nfds, &cut, MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return false;
  if (n <= 0) {
    close_all(fds, nfds);
    if (n < 0) emsg("slave: hand-over link read failed: %s\n", std::strerror(errno));
    link_drop(l);
    return false;
  }
  text[n] = 0;
  char* end = nullptr;
  long slot = std::strtol(text, &end, 10);
  bool well_formed = nfds == 1 && !cut && end != text && *end == ' ' &&
                     slot >= 0 && slot < 1000000 && std::strncmp(end + 1, "xtrealip ", 9) == 0;
  if (!well_formed) {
    emsg("slave: hand-over record refused (%d descriptors, %d bytes)\n", nfds, int(n));
    close_all(fds, nfds);
    if (end != text && slot >= 0 && slot < 1000000) {
      notice(l, 't', int(slot));
      notice(l, 'g', int(slot));
    }
    return true;
  }
  take(l, int(slot), fds[0], end + 1);
  return true;  // the caller looks the link up again
}

void on_link(int fd, short revents) {
  link_rec* l = nullptr;
  for (link_rec& each : links)
    if (each.fd == fd) l = &each;
  if (!l) return;
  unsigned gen = l->gen;
  if (revents & (POLLIN | POLLHUP | POLLERR)) {
    for (int i = 0; i < RECORDS_A_TURN; i++) {
      if (!link_read(l)) break;
      l = link_of(fd, gen);  // a new channel may have moved the table
      if (!l) return;
    }
  }
  if ((l = link_of(fd, gen))) link_flush(l);
}

void on_listener(int fd, short) {
  for (;;) {
    int s = accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (s < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED)
        emsg("slave: hand-over accept failed: %s\n", std::strerror(errno));
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    links.push_back(link_rec{s, ++links_made, {}});
    nntp_watch(s, POLLIN, on_link);
    imsg("slave: hand-over link from jorsil\n");
  }
}

}  // namespace

const char* handover_path(int n) {
  char name[40];
  std::snprintf(name, sizeof name, "slave_%d.sock", n);
  return work_path(name);
}

int handover_listen() {
  if (listener >= 0) return 1;
  std::string path = handover_path(slave_id());
  // Only jorsil and this process's owner may reach it.
  int s = unix_sock_listen(path, SOCK_SEQPACKET, 16, &listener_inode);
  if (s < 0) {
    if (errno == ENAMETOOLONG)
      wmsg("slave: socket path too long for hand-over (%s), clients come relayed\n", path.c_str());
    else
      wmsg("slave: cannot listen on %s (%s), clients come relayed\n", path.c_str(), std::strerror(errno));
    return 0;
  }
  listener = s;
  listener_path = path;
  nntp_watch(s, listener_held ? 0 : POLLIN, on_listener);
  imsg("slave: taking connections from jorsil on %s\n", path.c_str());
  return 1;
}

void handover_hold(bool on) {
  listener_held = on;
  if (listener >= 0) nntp_watch(listener, listener_held ? 0 : POLLIN, on_listener);
}

void handover_closed(int ch) {
  if (ch < 0 || ch >= NNTP_SLOTS || handed[ch].link < 0) return;
  handed_rec h = handed[ch];
  handed[ch] = handed_rec{};
  link_rec* l = link_of(h.link, h.gen);
  if (!l) return;
  notice(l, 'g', h.slot);
  link_flush(l);
}

void handover_close() {
  while (!links.empty()) link_drop(&links.back());
  for (handed_rec& h : handed) h = handed_rec{};
  if (listener < 0) return;
  nntp_unwatch(listener);
  close(listener);
  listener = -1;
  unix_sock_remove(listener_path, listener_inode);
}
