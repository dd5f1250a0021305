/*
 * Hands out loopback ports and does blocking socket I/O with time limits on reads. A port search
 * probes each candidate with a bind, then takes a file lock that lasts as long as the process;
 * when it finds nothing, the system picks a port. The readers poll before each recv, so a silent
 * peer cannot hang them.
 */
#include "tests/support/tcp_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace {
sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

bool wait_readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, ms) > 0;
}
}  // namespace

// A port is this process's while it holds the lock of the port's file: a
// test running beside it whose pid falls in the same block, or that probes
// while a server of ours is between a stop and its restart, passes over it.
// The lock ends with the process.
static bool reserve_port(int port) {
  static const std::string dir = "/tmp/torva-test-ports-" + std::to_string(getuid());
  mkdir(dir.c_str(), 0700);
  int fd = open((dir + "/" + std::to_string(port)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return true;  // no lock to be had: the bind probe alone decides
  // The lock belongs to this open of the file, so a second open in the same process is refused
  // too: a locked port is not handed out twice.
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;  // kept open for the process's life
  close(fd);
  return false;
}

static bool bind_free(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  int one = 1;
  // Lets a port pass that only has old connections in TIME_WAIT; one with a listener still fails
  // the bind.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = loopback(port);
  bool free = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return free;
}

int tcp_free_ports(int count) {
  constexpr int BASE = 10000, BLOCK = 20, BLOCKS = 1000;
  static int next = 0;
  // Pid 12345 gives 345 * 20 = 6900, so its search starts at port 16900.
  int first = int(getpid() % BLOCKS) * BLOCK;
  for (int tries = 0; tries < BLOCK * BLOCKS; tries++) {
    int port = BASE + (first + next++) % (BLOCK * BLOCKS);
    // A run must end below 30000: with count 3, 29997 is the last possible start.
    if (port + count > BASE + BLOCK * BLOCKS) continue;
    bool all = true;
    for (int i = 0; all && i < count; i++) all = bind_free(port + i) && reserve_port(port + i);
    if (all) {
      // next has already moved by one; after a run of 3 from 16900 the following search starts at
      // 16903.
      next += count - 1;
      return port;
    }
  }
  return -1;
}

int tcp_free_port() {
  int port = tcp_free_ports(1);
  if (port > 0) return port;
  int fd = tcp_listen_any(&port);
  if (fd < 0) return -1;
  close(fd);
  return port;
}

int tcp_listen_any(int* port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = loopback(0);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 || listen(fd, 1024) < 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) < 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

int tcp_connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in a = loopback(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// One thread can make both ends: the kernel completes the connect through the listen backlog
// before accept is called.
bool tcp_pair(int* client, int* server) {
  int port = 0;
  int l = tcp_listen_any(&port);
  if (l < 0) return false;
  *client = tcp_connect(port);
  *server = *client >= 0 ? accept(l, nullptr, nullptr) : -1;
  close(l);
  return *client >= 0 && *server >= 0;
}

void tcp_send(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // would end the test program.
    ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += size_t(n);
  }
}

std::string tcp_read(int fd, size_t max, int ms) {
  std::string out;
  char buf[65536];
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (out.size() < max) {
    // Rounded up: a wait of 1 ms must not end before its first look.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline -
                                                             std::chrono::steady_clock::now());
    if (left.count() <= 0 || !wait_readable(fd, int(left.count()))) break;
    size_t want = max - out.size() < sizeof buf ? max - out.size() : sizeof buf;
    ssize_t n = recv(fd, buf, want, 0);
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  return out;
}

std::string tcp_read_line(int fd, int ms) {
  std::string out;
  char c = 0;
  // Takes single bytes so that what follows the LF stays in the socket for the next read; ms
  // starts anew for each byte.
  while (wait_readable(fd, ms) && recv(fd, &c, 1, 0) == 1) {
    out += c;
    if (c == '\n') return out;
  }
  return out;
}

bool tcp_closed(int fd, int ms) {
  char buf[65536];
  while (wait_readable(fd, ms)) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    // A reset counts as closed, just as an orderly end does.
    if (n <= 0) return true;
  }
  return false;
}

void tcp_reset(int fd) {
  // Linger on with zero seconds makes close drop unsent data and send a RST.
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(fd);
}
