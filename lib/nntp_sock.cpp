// Socket layer: slots, the listening socket, outgoing connections, the
// output and input paths, speed accounting and addresses.
#include "lib/nntp_sock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// The option's macro has the name of a configuration key: keep its value and
// drop the name before the key table is read.
#include <netinet/tcp.h>
namespace {
constexpr int tcp_nodelay_option = TCP_NODELAY;
}
#undef TCP_NODELAY

#include "lib/config.h"
#include "lib/dns.h"
#include "lib/hooks.h"
#include "lib/lib_text.h"
#include "lib/lib_time.h"
#include "lib/log.h"
#include "lib/mem.h"
#include "lib/nntp_wait.h"
#include "lib/poll_set.h"
#include "lib/str.h"
#include "lib/unix_sock.h"

namespace {

void nodelay_on(int socket) {
  int one = 1;
  setsockopt(socket, IPPROTO_TCP, tcp_nodelay_option, &one, sizeof one);
}

void quickack_on(int socket) {
  int one = 1;
  setsockopt(socket, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
}

socket_slot slots[NNTP_SLOTS];
bool slots_ready = false;
int high_water = 0;

int listen_fd = -1;
int own_listen_fd = -1;     // the work area's socket for the server's own programs
std::string own_listen_path;
ino_t own_listen_inode = 0;
int last_error = 0;
char lookup_warning[200];
char bind_out[201];
bool force_blocking = false;
int serving = -1;  // channel whose turn the loop is running
// Other channels a short write of that turn went to (a slave's post and its
// lookups to the master): their bytes leave together at the turn's end.
std::vector<int> due_others;

long max_out_total = -1;  // -1 until read
bool noted_in_limit = false;
bool noted_out_limit = false;
bool noted_total_limit = false;

long wait_acc1 = 0, wait_acc2 = 0;
long wait_clock1 = 0, wait_clock2 = 0;
bool wait2_started = false;

// Ranges of files lent to a channel's output (nntp_write_file), in queue
// order. A piece stands behind the first `at` bytes of the owned queue: the
// output is the owned bytes up to its `at`, then the piece, then on.
struct lent_piece {
  long at;         // owned bytes (of output.data) in front of it
  int fd;
  int64_t offset;  // of its next byte to send
  long left;       // bytes not yet sent
  nntp_release release;
  void* token;
};
struct lent_queue {
  std::vector<lent_piece> pieces;
  long left = 0;  // bytes of the pieces not yet sent
};
lent_queue lent[NNTP_SLOTS];

int index_of(const socket_slot& s);

// Gives every lent piece back, sent or not.
void lent_release_all(socket_slot& s) {
  lent_queue& q = lent[index_of(s)];
  // A release may write to the log; the queue is emptied first.
  std::vector<lent_piece> pieces;
  pieces.swap(q.pieces);
  q.left = 0;
  for (const lent_piece& p : pieces) p.release(p.token);
}

void queue_release(socket_slot& s) {
  if (s.output.data) {
    std::free(s.output.data);
    mem_account(MK_NNTP, -s.output.capacity);
  }
  s.output = out_queue{};
  s.out_pos = 0;
  lent_release_all(s);
}

void clear_slot(socket_slot& s) {
  queue_release(s);
  mem_strfree(s.local_text, SK_NNTP);
  s = socket_slot{};
  s.socket = -1;
}

socket_slot* table() {
  if (!slots_ready) {
    slots_ready = true;
    for (socket_slot& s : slots) clear_slot(s);
  }
  return slots;
}

socket_slot& slot_of(int chan) { return table()[chan]; }

int index_of(const socket_slot& s) { return int(&s - slots); }

bool in_range(int chan) { return chan >= 0 && chan < NNTP_SLOTS; }

// Owned bytes queued (copies held in the output buffer).
int queued(const socket_slot& s) { return int(s.output.length - s.out_pos); }

// Everything still to be sent, lent bytes too.
long queued_all(const socket_slot& s) { return queued(s) + lent[index_of(s)].left; }

// Records errno and logs it with the label.
void report(const char* label) {
  nntp_errno();
  nntp_perror(label);
}

bool is_wouldblock(int e) { return e == EAGAIN || e == EWOULDBLOCK; }
bool is_inprogress(int e) { return e == EINPROGRESS || e == EALREADY; }

// Room for at least n bytes in all; the buffer grows by half again at least,
// so appending is O(1) per byte. Running out of memory ends the process.
void queue_reserve(socket_slot& s, long n) {
  out_queue& q = s.output;
  if (n <= q.capacity) return;
  long want = std::max(n, q.capacity + q.capacity / 2);
  char* grown = static_cast<char*>(std::realloc(q.data, size_t(want)));
  if (!grown) {
    emsg("nntp: no memory for %ld bytes of output\n", want);
    torva_exit("Memory", __FILE_NAME__, __LINE__);
    std::abort();
  }
  mem_account(MK_NNTP, want - q.capacity);
  q.data = grown;
  q.capacity = want;
}

// Appends behind the unsent bytes. The sent front is dropped only once it is
// at least as long as what remains, so every byte moves at most once more.
void queue_append(socket_slot& s, const char* bytes, long n) {
  out_queue& q = s.output;
  if (s.out_pos > 0 && s.out_pos >= queued(s)) {
    std::memmove(q.data, q.data + s.out_pos, size_t(q.length - s.out_pos));
    q.length -= s.out_pos;
    for (lent_piece& p : lent[index_of(s)].pieces) p.at -= s.out_pos;
    s.out_pos = 0;
  }
  queue_reserve(s, q.length + n);
  std::memcpy(q.data + q.length, bytes, size_t(n));
  q.length += n;
}

// Keeps the storage for the next reply; nntp_free_unused releases idle ones.
void queue_empty(socket_slot& s) {
  s.output.length = 0;
  s.out_pos = 0;
}

// The piece nntp_write_now sends: OUT_SIZE itself below 4000, else one less
// than nntp_out_size().
long piece_size() {
  static long size = 0;
  if (size == 0) {
    long raw = config_num(cfg::OUT_SIZE);
    size = (raw >= 1 && raw <= 3999) ? raw : nntp_out_size() - 1;
  }
  return size;
}

long load_max_out_total() {
  max_out_total = config_num(cfg::MAX_OUT_TOTAL);
  if (max_out_total <= 0) max_out_total = NNTP_NO_LIMIT;
  return max_out_total;
}

// Folds the bytes of the stamped second into the moving average once the
// loop's second has moved on.
bool speed_roll(long& bytes, time_t& stamp, double& speed) {
  time_t t = nntp_loop_time();
  if (stamp == t) return false;
  long k = long(t - stamp);
  if (k > 20 || k < 0) k = 20;
  double w = 0.05 * double(k);
  speed = speed * (1 - w) + double(bytes) * w;
  if (speed < 0.0001) speed = 0;
  bytes = 0;
  stamp = t;
  return true;
}

long this_second(long bytes, time_t stamp) { return stamp == nntp_loop_time() ? bytes : 0; }

// Bytes of lent ranges (and the copies between them) the channel may still
// send in this second: up to one past its own limit and the total's, where
// a channel counts as over them and rests until the next second, so every
// write sends at least a byte while the loop lets it write. Copied output
// alone leaves a piece at a time while the channel is under its limits. A
// blocking channel (a client program's) writes everything at once.
long out_room(int chan, const socket_slot& s) {
  if (s.blocking) return NNTP_NO_LIMIT;
  const socket_slot& total = slot_of(NNTP_TOTAL_SLOT);
  long total_limit = max_out_total < 0 ? load_max_out_total() : max_out_total;
  long own = chan_speed_out(chan) - this_second(s.bytes_out, s.stamp_out);
  long all = total_limit - this_second(total.bytes_out, total.stamp_out);
  return std::min(own, all) + 1;
}

// Writes at once or leaves the bytes for the loop, as nntp_write decides.
int queue_text(int chan, const char* bytes, long n) {
  if (!nntp_chan_ok(chan, "nntp_write")) return 1;
  if (n <= 0) {
    imsg("nntp_write, empty string? \n");
    return 1;
  }
  socket_slot& s = slot_of(chan);
  long after = long(queued(s)) + n;
  if (after > nntp_max_strlen()) {
    // Dropping the reply would hand the client a truncated stream that looks
    // whole; closing makes the failure visible at both ends.
    emsg("nntp_write: FATAL max_strlen exceeded %ld\n", after);
    emsg("nntp: closing chan[%d] %d\n", chan, s.socket);
    chan_close_now(chan);
    return 0;
  }
  int was_pending = s.pending;
  queue_append(s, bytes, n);
  s.pending = 1;
  if (s.blocking) {
    nntp_write_now(chan);
  } else if (!config_bool(cfg::NNTP_SLOW) && n < 2000 && !was_pending) {
    if (serving < 0) {
      nntp_write_now(chan);
    } else if (!s.flush_due) {
      s.flush_due = 1;
      if (chan != serving) due_others.push_back(chan);
    }
  }
  return 1;
}

// At most this many bytes go out in one turn of a channel with lent files:
// what a turn may have to read from a disk whose pages are not cached.
constexpr long LENT_SEND_MAX = 1 << 20;

// The output from its front when file ranges are lent to it: each owned
// run (the status line and head in front of an article's range, say) with
// one send, each file range with sendfile, which hands the file's pages to
// the socket without copying them, until a send would block, LENT_SEND_MAX
// bytes have gone or nothing is left. Ranges sent whole are given back. The
// bytes written; 0 when the first send would block or an error closed the
// channel.
int write_lent_now(int chan, socket_slot& s) {
  lent_queue& q = lent[chan];
  long written = 0;
  long file_bytes = 0;
  // Within the speed limits: what is left waits for the next second.
  long most = std::min(LENT_SEND_MAX, out_room(chan, s));
  while (written < most && file_bytes < LENT_SEND_MAX) {
    lent_piece* p = q.pieces.empty() ? nullptr : &q.pieces.front();
    long stop = p ? p->at : s.output.length;
    ssize_t sent;
    long want;
    if (s.out_pos < stop) {
      want = std::min(stop - s.out_pos, most - written);
      // More follows at once: the run waits for it rather than leaving as a
      // segment of its own.
      int more = p && s.out_pos + want == stop ? MSG_MORE : 0;
      sent = send(s.socket, s.output.data + s.out_pos, size_t(want), MSG_NOSIGNAL | more);
      if (sent > 0) s.out_pos += sent;
    } else if (p) {
      want = std::min({p->left, LENT_SEND_MAX - file_bytes, most - written});
      off_t at = off_t(p->offset);
      sent = sendfile(s.socket, p->fd, &at, size_t(want));
      if (sent == 0) {
        // The file ends before the range: it was cut under the reply, which
        // cannot be finished; the reader is told by the close rather than
        // given a cut article.
        emsg("nntp: lent file shorter than its range, closing chan[%d] %d\n", chan, s.socket);
        chan_close_now(chan);
        return int(written);
      }
      if (sent > 0) {
        p->offset += sent;
        p->left -= sent;
        q.left -= sent;
        file_bytes += sent;
        if (p->left == 0) {
          lent_piece done = *p;
          q.pieces.erase(q.pieces.begin());
          done.release(done.token);
        }
      }
    } else {
      break;  // all sent
    }
    if (sent < 0) {
      int e = nntp_errno();
      if (nntp_wouldblock() || e == EINTR) {
        s.pending = 1;
        s.send_full = 1;
        return int(written);
      }
      nntp_perror("socket_write error");
      emsg("nntp: closing chan[%d] %d\n", chan, s.socket);
      chan_close_now(chan);
      return int(written);
    }
    nntp_count_out(chan, long(sent));
    nntp_count_out(NNTP_TOTAL_SLOT, long(sent));
    written += sent;
    if (sent < want) {
      s.send_full = 1;
      return int(written);
    }
  }
  s.send_full = 0;
  if (q.pieces.empty() && s.out_pos >= s.output.length) {
    queue_empty(s);
    s.pending = 0;
  }
  return int(written);
}

}  // namespace

socket_slot* nntp_slot(int chan) { return in_range(chan) ? &slot_of(chan) : nullptr; }
int nntp_high_water() { return high_water; }
void nntp_set_high_water(int mark) { high_water = mark; }

// ---- Set-up -----------------------------------------------------------------

void nntp_sockinit() {
  slots_ready = false;
  table();
}

int nntp_listen_socket() { return listen_fd; }

bool nntp_own_server(const std::string& path) {
  if (own_listen_fd >= 0) return true;
  if (path.empty()) {
    wmsg("nntp: the work area's path is too long for a socket: the server's own programs come by TCP\n");
    return false;
  }
  int fd = unix_sock_listen(path, SOCK_STREAM, nntp_listen_backlog(), &own_listen_inode);
  if (fd < 0) {
    wmsg("nntp: cannot listen on %s (%s): the server's own programs come by TCP\n", path.c_str(),
         std::strerror(errno));
    return false;
  }
  if (fd >= nntp_dtablesize) {
    emsg("nntp: socket %d of %s is past the table, the server's own programs come by TCP\n", fd, path.c_str());
    close(fd);
    unix_sock_remove(path, own_listen_inode);
    return false;
  }
  pset_forget(fd);
  own_listen_fd = fd;
  own_listen_path = path;
  imsg("nntp: the server's own programs connect on %s\n", path.c_str());
  return true;
}

int nntp_own_listen_socket() { return own_listen_fd; }

void nntp_own_server_close() {
  if (own_listen_fd < 0) return;
  pset_forget(own_listen_fd);
  close(own_listen_fd);
  own_listen_fd = -1;
  unix_sock_remove(own_listen_path, own_listen_inode);
}

void tcpnntpserver(int socket) {
  imsg("nntp: DTableSize = %d \n", nntp_dtablesize);
  nntp_sockinit();
  if (socket >= 0) {
    listen_fd = socket;
    pset_forget(listen_fd);
    return;
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    report("nntp: Can't open socket");
    torva_exit("nntp: Can't open socket", __FILE_NAME__, __LINE__);
    return;
  }
  int port = NNTP_PORT;
  if (const servent* se = getservbyname("nntp", "tcp"))
    port = ntohs(uint16_t(se->s_port));
  else
    emsg("nntp: Can't getservbyname \n");
  int one = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0) {
    emsg("nntp: Can't setsockopt  %d \n", errno);
    report("tcpnntpserver: setsockopt");
    torva_exit("nntp: Can't setsockopt", __FILE_NAME__, __LINE__);
    return;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  const char* text = slave_listen_port();
  if (text && *text) {
    // A process of a group takes its clients from jorsil, which hands them
    // over or relays them from this host: nobody else may reach it past
    // jorsil's routing and limits.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    imsg("nntp: a process of a group listens on 127.0.0.1 only\n");
  } else {
    // Never every address in place of the one asked for.
    if (!nntp_bind_in(&addr)) {
      torva_exit("nntp: BIND_IN names no address", __FILE_NAME__, __LINE__);
      return;
    }
    text = config_str(cfg::PORT);
  }
  if (*text) {
    imsg("nntp: listening on port %s\n", text);
    // torva.conf refuses a PORT of 0 (or none): it never stands for 119.
    port = std::atoi(text);
  }
  imsg("nntp: listening on port %d\n", port);
  addr.sin_port = htons(uint16_t(port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
    nntp_errno();
    emsg("nntp: Can't bind %s\n", std::strerror(last_error));
    nntp_perror("tcpnntpserver: bind");
    torva_exit("nntp: Can't bind", __FILE_NAME__, __LINE__);
    return;
  }
  if (nntp_nonblocking()) socket_set_blocking(fd, 0);
  if (listen(fd, nntp_listen_backlog()) < 0) {
    emsg("nntp: Can't set listen \n");
    report("tcpnntpserver: listen");
    torva_exit("nntp: Can't set listen", __FILE_NAME__, __LINE__);
    return;
  }
  debugmsg("nntp: init done\n");
  listen_fd = fd;
  pset_forget(listen_fd);
}

int nntp_is_listener(int fd) {
  int type = 0;
  int listening = 0;
  socklen_t n = sizeof type;
  if (fd < 0 || getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &n) != 0 || type != SOCK_STREAM) return 0;
  n = sizeof listening;
  return getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &n) == 0 && listening ? 1 : 0;
}

int nntp_listen_backlog() {
  static int backlog = 0;
  if (backlog == 0) {
    backlog = SOMAXCONN;
    if (FILE* f = std::fopen("/proc/sys/net/core/somaxconn", "re")) {
      int n = 0;
      if (std::fscanf(f, "%d", &n) == 1 && n > 0) backlog = n;
      std::fclose(f);
    }
  }
  return backlog;
}

bool nntp_bind_in(sockaddr_in* addr) {
  const char* name = config_str(cfg::BIND_IN);
  if (!*name) return true;
  sockaddr_in found{};
  if (!nntp_getaddr(name, &found)) {
    emsg("Host lookup failed for (%s) use a number\n", name);
    return false;
  }
  addr->sin_addr = found.sin_addr;
  imsg("bind_in to address (%s)\n", nntp_addr_text(&found));
  return true;
}

std::string nntp_bind_in_error() {
  const char* name = config_str(cfg::BIND_IN);
  sockaddr_in found{};
  if (!*name || nntp_getaddr(name, &found)) return "";
  char text[4500];
  std::snprintf(text, sizeof text, "%s line %d: BIND_IN %.200s: no address found for it", config_file_name(),
                config_line(cfg::BIND_IN), name);
  return text;
}

void nntp_force_blocking() { force_blocking = true; }
int nntp_nonblocking() { return !config_bool(cfg::NNTP_BLOCK) && !force_blocking; }

// ---- Outgoing connections ---------------------------------------------------

void nntp_set_bind_out(const char* address) {
  std::snprintf(bind_out, sizeof bind_out, "%s", address ? address : "");
}

namespace {

// nntp_open of a socket of the work area: connected at once or not at all
// (a full queue is a failure, as a refused connection is).
int open_local(int chan, const char* path) {
  bool blocking = config_bool(cfg::OPEN_BLOCK) || force_blocking;
  int fd = unix_sock_connect(path, SOCK_STREAM, !blocking);
  if (fd < 0) {
    emsg("Can't connect to {%s}: %s\n", path, std::strerror(errno));
    nntp_drop_chan(chan);
    return -1;
  }
  socket_slot& s = slot_of(chan);
  pset_forget(fd);  // a number that may have named another descriptor
  s.socket = fd;
  // The peer is this host.
  s.peer = sockaddr_in{};
  s.peer.sin_family = AF_INET;
  s.peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  s.outgoing = 1;
  s.unix_socket = 1;
  s.pending = 0;
  chan_set_ipnum(chan, nntp_addr_text(&s.peer));
  setipname(chan, path);
  debugmsg("nntp: open local channel %d %d %s\n", chan, fd, path);
  setblock(chan);
  return chan;
}

}  // namespace

int nntp_open(const char* host) {
  int chan = nntp_alloc_chan();
  if (chan < 0) return -1;
  if (host && std::strchr(host, '/')) return open_local(chan, host);
  char name[256];
  std::snprintf(name, sizeof name, "%s", host ? host : "");
  int port = 0;
  if (char* colon = std::strchr(name, ':')) {
    port = std::atoi(colon + 1);
    *colon = 0;
  }
  if (port == 0) port = NNTP_PORT;
  lib_lower(name);

  time_t start = nntp_clock();
  sockaddr_in addr{};
  int found = nntp_getaddr(name, &addr);
  long took = long(nntp_clock() - start);
  if (took > 4) emsg("nntp_open: Lookup took %ld seconds \n", took);
  if (took > 20) {
    emsg("nntp_open: Lookup took %ld seconds, use numbers if possible \n", took);
    nntp_set_lookup_warning("Host lookup took %ld seconds, use numbers if possible\r\n", took);
  }
  if (!found) {
    emsg("Host Lookup failed {%s} \n", name);
    nntp_drop_chan(chan);
    return -1;
  }
  addr.sin_port = htons(uint16_t(port));

  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    report("Socket");
    emsg("Can't connect to {%s} \n", name);
    nntp_drop_chan(chan);
    return -1;
  }
  socket_slot& s = slot_of(chan);
  pset_forget(fd);  // a number that may have named another descriptor
  s.socket = fd;
  s.peer = addr;
  s.unix_socket = 0;
  // A peer's reply often comes in several small writes (INN's do), each
  // held by its Nagle until the previous one is acknowledged: this end
  // neither delays its own small commands nor its acknowledgements, or
  // every reply would wait for the delayed-ACK timer.
  nodelay_on(fd);
  s.outgoing = 1;

  const char* local = bind_out[0] ? bind_out : config_str(cfg::BIND_OUT);
  sockaddr_in la{};
  if (*local && nntp_getaddr(local, &la)) {
    imsg("bind_out to address (%s)\n", nntp_addr_text(&la));
    la.sin_port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&la), sizeof la) < 0) {
      report("bind");
      emsg("Can't bind socket to local address BIND_OUT\n");
    }
  }
  if (!config_bool(cfg::OPEN_BLOCK) && !force_blocking) {
    debugmsg("nntp: Set non blocking\n");
    socket_set_blocking(fd, 0);
  }
  s.pending = 0;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
    int e = nntp_errno();
    if (!nntp_wouldblock() && e != EINTR) {
      nntp_perror(name);
      chan_close_now(chan);
      return -1;
    }
    s.pending = 1;  // the loop waits for the socket to become writable
  }
  chan_set_ipnum(chan, nntp_addr_text(&addr));
  setipname(chan, name);
  debugmsg("nntp: open feeder channel %d %d %s\n", chan, fd, name);
  setblock(chan);
  return chan;
}

void setblock(int chan) {
  if (!nntp_chan_ok(chan, "setblock")) return;
  socket_slot& s = slot_of(chan);
  s.background = 0;
  s.wake = 0;
  s.wake_ms = 0;
  s.deadline_ms = 0;
  s.noselect = 0;
  s.hangup_watch = 0;
  s.closing = 0;
  s.flush_due = 0;
  s.blocking = force_blocking ? 1 : 0;
  socket_set_blocking(s.socket, s.blocking);
  queue_empty(s);
  queue_reserve(s, 8000);
}

// ---- Output -----------------------------------------------------------------

int nntp_write(int chan, const string_object* text) {
  if (!text) return queue_text(chan, "", 0);
  return queue_text(chan, str_data(text), str_len(text));
}

int nntp_write_str(int chan, const char* text) {
  return queue_text(chan, text ? text : "", text ? long(std::strlen(text)) : 0);
}

int nntp_write_data(int chan, const char* bytes, long length) {
  if (!nntp_chan_ok(chan, "nntp_write_data")) return 0;
  if (length <= 0) return 0;
  socket_slot& s = slot_of(chan);
  if (s.pending || queued_all(s) > 0) {
    queue_append(s, bytes, length);
    s.pending = 1;
    return int(length);
  }
  int sent = socket_write(chan, bytes, length);
  if (sent < 0) return 0;
  if (sent < length) {
    queue_append(s, bytes + sent, length - sent);
    s.pending = 1;
  }
  return int(length);
}

long nntp_max_strlen() {
  static long limit = 0;
  if (limit == 0) {
    long item_max = config_item_max();
    long n = 2 * item_max;
    if (n < 3000000) n = 3000000;
    if (n > 5000000) n = item_max;
    if (n > 10000000) n = 5000000;
    if (n < item_max + 100000) n = item_max + 100000;
    limit = n;
  }
  return limit;
}

int nntp_out_size() {
  static int size = 0;
  if (size == 0) {
    long n = config_num(cfg::OUT_SIZE);
    if (n <= 0) n = 8000;
    if (n < 4000) n = 4000;
    if (n > 100000) n = 100000;
    size = int(n);
  }
  return size;
}

int nntp_write_now(int chan) {
  if (!nntp_chan_ok(chan, "nntp_write_now")) return 0;
  socket_slot& s = slot_of(chan);
  s.flush_due = 0;
  if (!lent[chan].pieces.empty()) return write_lent_now(chan, s);
  long piece = piece_size();
  long left = queued(s);
  if (left <= 0) {
    s.pending = 0;
    return 0;
  }
  if (piece > left) piece = left;
  const char* front = s.output.data + s.out_pos;
  if (piece > 1000 && config_bool(cfg::TCP_WRAPLF)) {
    // Pieces end on line ends where one is near.
    for (long i = piece - 1; i >= piece - 900; --i) {
      if (front[i] == '\n') {
        debugmsg("nntp: Wrapped at %ld/%ld\n", i + 1, piece);
        piece = i + 1;
        break;
      }
    }
  }
  debugmsg("nntp: [%d:%d] write %ld bytes \n", chan, s.socket, piece);
  int sent = socket_write(chan, front, piece);
  if (sent < 0) return 0;
  s.out_pos += sent;
  if (s.out_pos >= s.output.length) {
    queue_empty(s);
    s.pending = 0;
  }
  return sent;
}

int socket_write(int chan, const char* bytes, long length) {
  if (!nntp_chan_ok(chan, "socket_write")) return -1;
  socket_slot& s = slot_of(chan);
  debugmsg("nntp: socket_write %ld bytes\n", length);
  ssize_t sent = send(s.socket, bytes, size_t(length), MSG_NOSIGNAL);
  if (sent >= 0) {
    nntp_count_out(chan, long(sent));
    nntp_count_out(NNTP_TOTAL_SLOT, long(sent));
    s.send_full = sent < length;
    return int(sent);
  }
  int e = nntp_errno();
  if (nntp_wouldblock() || e == EINTR) {
    s.pending = 1;
    s.send_full = 1;
    return 0;
  }
  if (nntp_peer_gone(e)) {
    // A client that closed its end while its reply was on the way (a
    // reader that took what it wanted) has simply gone: not an error.
    imsg("socket_write error: %s\n", std::strerror(e));
    imsg("nntp: closing chan[%d] %d\n", chan, s.socket);
  } else {
    nntp_perror("socket_write error");
    emsg("nntp: closing chan[%d] %d\n", chan, s.socket);
  }
  chan_close_now(chan);
  return -1;
}

int nntp_flush(int chan) {
  nntp_write_now(chan);
  return !nntp_pending(chan);
}

int nntp_pending(int chan) { return in_range(chan) ? slot_of(chan).pending : 0; }

int nntp_outsz(int chan) {
  if (!in_range(chan)) return 0;
  long n = queued_all(slot_of(chan));
  return n > INT32_MAX ? INT32_MAX : int(n);
}

int nntp_write_file(int chan, int fd, int64_t offset, long length, nntp_release release, void* token) {
  if (!nntp_chan_ok(chan, "nntp_write_file") || length <= 0) {
    release(token);
    return length <= 0 ? 1 : 0;
  }
  socket_slot& s = slot_of(chan);
  lent_queue& q = lent[chan];
  q.pieces.push_back(lent_piece{s.output.length, fd, offset, length, release, token});
  q.left += length;
  s.pending = 1;
  // Out with the rest of the turn's reply at its end, or now.
  if (chan == serving && !s.blocking)
    s.flush_due = 1;
  else
    nntp_write_now(chan);
  return 1;
}

void nntp_output_release(int chan) {
  if (in_range(chan)) queue_release(slot_of(chan));
}

void nntp_turn_begin(int chan) { serving = chan; }

void nntp_turn_end(int chan) {
  serving = -1;
  if (in_range(chan) && slot_of(chan).flush_due && slot_of(chan).socket >= 0)
    nntp_write_now(chan);
  nntp_write_held();
}

void nntp_write_held() {
  std::vector<int> due;
  due.swap(due_others);
  for (int other : due)
    if (slot_of(other).flush_due && slot_of(other).socket >= 0) nntp_write_now(other);
}

// ---- Input ------------------------------------------------------------------

int nntp_strip_nuls(char* buffer, int n) {
  const char* first = static_cast<const char*>(std::memchr(buffer, 0, size_t(n)));
  if (!first) return n;
  imsg("Found NULLs in input %d %d\n", int(first - buffer), n);
  int m = int(first - buffer);
  for (int i = m; i < n; ++i)
    if (buffer[i]) buffer[m++] = buffer[i];
  buffer[m] = 0;
  imsg("Collapsed %d nulls in input %.80s\n", n - m, buffer);
  if (m == 0) {
    buffer[0] = ' ';
    buffer[1] = 0;
    m = 1;
  }
  return m;
}

namespace {

int read_socket(int chan, char* buffer, int size, bool keep_nuls) {
  if (!nntp_chan_ok(chan, "nntp_read")) return -1;
  socket_slot& s = slot_of(chan);
  const char* name = chan_ipname(chan);
  ssize_t got = 0;
  if (size >= 1) {
    debugmsg("nntp: Socket read %d bytes \n", size);
    got = recv(s.socket, buffer, size_t(size), 0);
  }
  if (got > 0) {
    // Quick acknowledgement does not last on Linux: it is asked again after
    // every read.
    if (s.outgoing && !s.unix_socket) quickack_on(s.socket);
    buffer[got] = 0;
    int n = int(got);
    if (!keep_nuls && !config_bool(cfg::NULL_NOSTRIP)) n = nntp_strip_nuls(buffer, n);
    debugmsg("nntp: Socket read_done, got %d bytes\n", n);
    nntp_count_in(chan, n);
    return n;
  }
  if (got < 0) {
    int e = nntp_errno();
    if (is_wouldblock(e) || e == EINTR || e == 0) {
      emsg("nntp: Socket reported EAGAIN , trying to continue %s\n", std::strerror(e));
      // Not polled again before the next second.
      nntp_count_in(chan, 0);
      s.bytes_in = chan_speed_in(chan) + 100;
      return 0;
    }
    emsg("nntp: Socket closed, errno=%d %s\n", e, name);
    nntp_perror("socket_read failed");
    imsg("nntp: Closing socket chan[%d] %d %s\n", chan, s.socket, name);
  } else {
    imsg("nntp: Socket closed by remote end [%d] %d %s\n", chan, s.socket, name);
  }
  chan_close_now(chan);
  return -1;
}

}  // namespace

int nntp_read(int chan, char* buffer, int size) { return read_socket(chan, buffer, size, false); }

int nntp_read_raw(int chan, char* buffer, int size) { return read_socket(chan, buffer, size, true); }

// ---- Flags and small accessors ----------------------------------------------

int nntp_chan_ok(int chan, const char* caller) {
  if (!in_range(chan)) {
    emsg("%s: Invalid socket number %d\n", caller, chan);
    return 0;
  }
  if (slot_of(chan).socket < 0) {
    debugmsg("nntp: (%s) Invalid Socket [%d] probably it closed while we were writing to it\n",
             caller, chan);
    return 0;
  }
  return 1;
}

int nntp_socket(int chan) { return in_range(chan) ? slot_of(chan).socket : -1; }
int nntp_isopen(int chan) { return in_range(chan) && slot_of(chan).socket >= 0; }
int nntp_unix_socket(int chan) { return nntp_isopen(chan) && slot_of(chan).unix_socket; }
int nntp_own_program(int chan) { return nntp_isopen(chan) && slot_of(chan).own_program; }
int nntp_backgnd(int chan) { return in_range(chan) ? slot_of(chan).background : 0; }
void nntp_set_backgnd(int chan, int on) {
  if (!in_range(chan)) return;
  slot_of(chan).background = on;
  slot_of(chan).wake = 0;
  slot_of(chan).wake_ms = 0;
}
void nntp_set_wake(int chan, time_t second) {
  if (in_range(chan)) slot_of(chan).wake = second;
}
void nntp_set_wake_ms(int chan, long ms) {
  if (in_range(chan)) slot_of(chan).wake_ms = ms;
}
void nntp_set_deadline(int chan, long ms) {
  if (in_range(chan)) slot_of(chan).deadline_ms = ms;
}
int nntp_deadline_due(int chan, long now_ms) {
  return in_range(chan) && slot_of(chan).deadline_ms && now_ms >= slot_of(chan).deadline_ms;
}
int nntp_waiting(int chan) {
  if (!in_range(chan) || !slot_of(chan).background) return 0;
  const socket_slot& s = slot_of(chan);
  return s.wake > nntp_loop_time() || (s.wake_ms && s.wake_ms > mono_ms());
}
int nntp_noselect(int chan) { return in_range(chan) ? slot_of(chan).noselect : 0; }
void nntp_set_noselect(int chan, int on) {
  if (in_range(chan)) slot_of(chan).noselect = on;
}
void nntp_watch_hangup(int chan, int on) {
  if (in_range(chan)) slot_of(chan).hangup_watch = on;
}
int nntp_hangup_watched(int chan) { return in_range(chan) ? slot_of(chan).hangup_watch : 0; }

void nntp_set_blocking(int chan, int flag) {
  if (!nntp_chan_ok(chan, "nntp_set_blocking")) return;
  slot_of(chan).blocking = flag;
  socket_set_blocking(slot_of(chan).socket, flag);
}

void socket_set_blocking(int socket, int flag) {
  int flags = fcntl(socket, F_GETFL, 0);
  int want = flag ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  if (flags < 0 || fcntl(socket, F_SETFL, want) < 0) {
    nntp_errno();
    emsg("setblock failed\n");
  }
}

void socket_set_nodelay(int socket) {
  if (config_bool(cfg::TCP_NODELAY)) nodelay_on(socket);
}

void nntp_set_nodelay(int chan) {
  if (nntp_chan_ok(chan, "nntp_set_nodelay") && !slot_of(chan).unix_socket) nodelay_on(slot_of(chan).socket);
}

namespace {
// Grows a socket buffer to at least size, logging before and after.
void grow_buffer(int chan, int option, int size, const char* was, const char* now_is) {
  if (!nntp_chan_ok(chan, "nntp_set_rcvbuf")) return;
  int fd = slot_of(chan).socket;
  int cur = 0;
  socklen_t len = sizeof cur;
  if (getsockopt(fd, SOL_SOCKET, option, &cur, &len) < 0 || cur >= size) return;
  imsg(was, cur);
  setsockopt(fd, SOL_SOCKET, option, &size, sizeof size);
  len = sizeof cur;
  getsockopt(fd, SOL_SOCKET, option, &cur, &len);
  imsg(now_is, cur);
}
}  // namespace

void nntp_set_rcvbuf(int chan, int size) {
  grow_buffer(chan, SO_RCVBUF, size, "tcp recieve buffer was %d\n", "recieve buffer is now %d\n");
}

void nntp_set_sndbuf(int chan, int size) {
  grow_buffer(chan, SO_SNDBUF, size, "sndbf buffer was %d\n", "sndbf buffer is now  %d\n");
}

long nntp_speed_in(int chan) { return in_range(chan) ? long(slot_of(chan).speed_in) : 0; }
long nntp_speed_out(int chan) { return in_range(chan) ? long(slot_of(chan).speed_out) : 0; }

// ---- Speed accounting and limits --------------------------------------------

void nntp_count_in(int chan, long n) {
  if (!in_range(chan)) return;
  socket_slot& s = slot_of(chan);
  speed_roll(s.bytes_in, s.stamp_in, s.speed_in);
  s.bytes_in += n;
}

void nntp_count_out(int chan, long n) {
  if (!in_range(chan)) return;
  socket_slot& s = slot_of(chan);
  if (speed_roll(s.bytes_out, s.stamp_out, s.speed_out)) load_max_out_total();
  s.bytes_out += n;
}

namespace {
// Over the limit this second; the first time in the process it is noted.
int over_limit(int chan, long bytes, long limit, bool& noted, const char* notice) {
  if (bytes <= limit) return 0;
  if (!noted) {
    noted = true;
    imsg(notice, chan, chan_ipname(chan));
  }
  return 1;
}
}  // namespace

int nntp_in_limited(int chan) {
  if (!in_range(chan)) return 0;
  const socket_slot& s = slot_of(chan);
  return over_limit(chan, this_second(s.bytes_in, s.stamp_in), chan_speed_in(chan),
                    noted_in_limit, "Limiting speed for channel [%d] %s\n");
}

int nntp_out_limited(int chan) {
  if (!in_range(chan)) return 0;
  const socket_slot& s = slot_of(chan);
  return over_limit(chan, this_second(s.bytes_out, s.stamp_out), chan_speed_out(chan),
                    noted_out_limit, "Limiting outgoing speed for channel [%d] %s\n");
}

int nntp_total_limited() {
  const socket_slot& s = slot_of(NNTP_TOTAL_SLOT);
  long limit = max_out_total < 0 ? load_max_out_total() : max_out_total;
  long bytes = this_second(s.bytes_out, s.stamp_out);
  if (bytes <= limit) return 0;
  if (!noted_total_limit) {
    noted_total_limit = true;
    imsg("max_out_total Limiting speed [%d] %ld > %ld\n", NNTP_TOTAL_SLOT, bytes, limit);
  }
  return 1;
}

// ---- Addresses --------------------------------------------------------------

const char* nntp_hostname() {
  static char name[191];
  static bool empty_seen = false;
  if (empty_seen) return "";
  char buf[256];
  if (gethostname(buf, sizeof buf) != 0) {
    emsg("nntp: Can't get host name\n");
    return "";
  }
  size_t n = strnlen(buf, sizeof name - 1);
  std::memcpy(name, buf, n);
  name[n] = 0;
  if (!name[0]) empty_seen = true;
  return name;
}

int nntp_is_ipnum(const char* text) {
  if (!text) return 0;
  int dots = 0;
  for (const char* p = text; *p && *p != ' '; ++p) {
    if (*p == '.')
      ++dots;
    else if (!(*p >= '0' && *p <= '9') && *p != '\r' && *p != '\n')
      return 0;
  }
  return dots == 3;
}

const char* nntp_addr_text(const sockaddr_in* addr) {
  static char text[INET_ADDRSTRLEN];
  if (!inet_ntop(AF_INET, &addr->sin_addr, text, sizeof text)) std::strcpy(text, "0.0.0.0");
  return text;
}

void nntp_set_local(int chan, const char* text) {
  if (!in_range(chan)) return;
  socket_slot& s = slot_of(chan);
  mem_strfree(s.local_text, SK_NNTP);
  s.local_text = text ? mem_strdup(text, SK_NNTP) : nullptr;
}

const char* nntp_local_addr(int chan) {
  if (!in_range(chan)) return "none";
  socket_slot& s = slot_of(chan);
  if (s.local_text) return s.local_text;
  if (s.unix_socket) return "127.0.0.1";  // this host
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (s.socket < 0 || getsockname(s.socket, reinterpret_cast<sockaddr*>(&addr), &len) < 0) {
    imsg("getsockname() failed for channel %d h=%d\n", chan, s.socket);
    return "none";
  }
  return nntp_addr_text(&addr);
}

void nntp_set_ports(int chan, int local, int remote) {
  if (!in_range(chan)) return;
  socket_slot& s = slot_of(chan);
  s.relay_local = local;
  s.relay_remote = remote;
  s.relay_set = 1;
}

int getports(int chan, int* local, int* remote) {
  if (!in_range(chan)) return 0;
  socket_slot& s = slot_of(chan);
  if (s.relay_set) {
    s.relay_set = 0;
    *local = s.relay_local;
    *remote = s.relay_remote;
    return 1;
  }
  if (s.unix_socket) return 0;  // no ports to tell
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (s.socket < 0 || getpeername(s.socket, reinterpret_cast<sockaddr*>(&addr), &len) < 0) {
    emsg("getpeername failed for [%d] h=%d\n", chan, s.socket);
    return 0;
  }
  *remote = ntohs(addr.sin_port);
  len = sizeof addr;
  if (getsockname(s.socket, reinterpret_cast<sockaddr*>(&addr), &len) < 0) {
    emsg("getports getsockname() failed for [%d] h=%d\n", chan, s.socket);
    return 0;
  }
  *local = ntohs(addr.sin_port);
  return 1;
}

int nntp_peer_closed(int chan) {
  if (!in_range(chan)) return 0;
  socket_slot& s = slot_of(chan);
  if (s.socket < 0) return 1;
  char c;
  ssize_t n = recv(s.socket, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n < 0) nntp_errno();
  return n == 0 || (n < 0 && !is_wouldblock(last_error) && last_error != EINTR);
}

const char* nntp_lookup_warning() { return lookup_warning; }

void nntp_set_lookup_warning(const char* format, long seconds) {
  std::snprintf(lookup_warning, sizeof lookup_warning, format, seconds);
}

// ---- Errors -----------------------------------------------------------------

int nntp_errno() {
  last_error = errno;
  return last_error;
}

bool nntp_peer_gone(int error) { return error == EPIPE || error == ECONNRESET; }

int nntp_socket_error(int chan) {
  if (!nntp_isopen(chan)) return 0;
  int error = 0;
  socklen_t length = sizeof error;
  if (getsockopt(slot_of(chan).socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
  return error;
}

int nntp_wouldblock() {
  if (is_wouldblock(last_error)) {
    debugmsg(
        "socket: EWOULDBLOCK, The socket is marked as non-blocking and the requested operation "
        "would block.\n");
    return 1;
  }
  if (is_inprogress(last_error)) {
    debugmsg("socket: EINPROGRESS The open is pending \n");
    return 1;
  }
  return 0;
}

void nntp_perror(const char* label) {
  emsg("%s: %s\n", label, std::strerror(last_error));
  emsg("nntp_perror: %d\n", last_error);
}

int nntp_soclose(int socket) {
  if (close(socket) == 0) return 0;
  nntp_errno();
  if (last_error == EBADF) return -1;
  nntp_perror("SocketClose failed, trying hard close");
  shutdown(socket, SHUT_RDWR);
  return close(socket);
}

int nntp_max_sockets() {
  std::vector<int> fds;
  while (fds.size() < 3000) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    fds.push_back(fd);
  }
  for (int fd : fds) close(fd);
  int in_use = 0;
  for (int c = 0; c < high_water; ++c)
    if (slot_of(c).socket >= 0) ++in_use;
  return int(fds.size()) + in_use;
}

void nntp_exit() {}

// ---- Wait totals ------------------------------------------------------------

void nntp_wait_add(long ms) {
  wait_acc1 += ms;
  wait_acc2 += ms;
}

long nntp_wait_total(long* ms_since) {
  long t = msec_clock();
  *ms_since = t - wait_clock1;
  wait_clock1 = t;
  long waited = wait_acc1;
  wait_acc1 = 0;
  return waited;
}

long nntp_wait_total2(long* ms_since) {
  long t = msec_clock();
  if (!wait2_started) {
    wait2_started = true;
    wait_clock2 = t;
    wait_acc2 = 0;
    *ms_since = 1;
    return 1;
  }
  *ms_since = t - wait_clock2;
  wait_clock2 = t;
  long waited = wait_acc2;
  wait_acc2 = 0;
  return waited;
}
