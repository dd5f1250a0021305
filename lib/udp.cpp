/*
 * Exchanges IPv4 datagrams with one known peer at a time. The socket is bound but never connected,
 * so udp_send names the target on each call and the receive side itself compares the sender's
 * address and port. udp_receive adds only the waiting: it polls until the deadline and leaves
 * reading and filtering to udp_receive_now. Nothing is kept between calls; the descriptor belongs
 * to the caller.
 */
#include "lib/udp.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "lib/dns.h"
#include "lib/lib_time.h"

namespace {
constexpr int UDP_DROP_MAX = 64;
}

int udp_service_port(const char* service, int fallback) {
  if (const servent* se = getservbyname(service, "udp")) return ntohs(uint16_t(se->s_port));
  return fallback;
}

int udp_open(int first, int last) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  for (int port = first; port <= last; port++) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(uint16_t(port));
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    // Only a port that is taken or not permitted is worth a next try; another error would repeat
    // on each port.
    if (errno != EADDRINUSE && errno != EACCES) break;
  }
  // close may overwrite errno, which has to tell the caller why the bind failed.
  int e = errno;
  ::close(fd);
  errno = e;
  return -1;
}

long udp_send(int fd, const sockaddr_in* to, const void* bytes, long length) {
  return long(::sendto(fd, bytes, size_t(length), 0, reinterpret_cast<const sockaddr*>(to),
                       sizeof *to));
}

long udp_receive(int fd, const sockaddr_in* from, void* buffer, long size, long deadline_ms) {
  for (;;) {
    long left = deadline_ms - mono_ms();
    if (left <= 0) return 0;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, int(left));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) continue;  // the deadline is checked above
    long n = udp_receive_now(fd, from, buffer, size);
    // 0 here means the wakeup brought nothing from the peer, so the loop returns to the deadline
    // check; foreign datagrams cannot prolong the wait.
    if (n != 0) return n;
  }
}

long udp_receive_now(int fd, const sockaddr_in* from, void* buffer, long size) {
  // Datagrams of other senders are dropped, a bounded number at a time: a
  // flood of them must not hold the caller.
  for (int dropped = 0; dropped < UDP_DROP_MAX;) {
    sockaddr_in sender{};
    socklen_t len = sizeof sender;
    ssize_t n = ::recvfrom(fd, buffer, size_t(size), MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&sender), &len);
    if (n < 0) {
      // An interrupted read took no datagram, so it does not count towards the limit.
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
    if (sender.sin_addr.s_addr == from->sin_addr.s_addr && sender.sin_port == from->sin_port)
      return long(n);
    dropped++;
  }
  return 0;
}

void udp_close(int fd) {
  if (fd >= 0) ::close(fd);
}

uint32_t udp_host_address() {
  char name[256] = "";
  if (gethostname(name, sizeof name - 1) != 0) return 0;
  sockaddr_in a{};
  if (!nntp_getaddr(name, &a)) return 0;
  return a.sin_addr.s_addr;
}
