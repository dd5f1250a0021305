/*
 * Wraps sendmsg and recvmsg for records that may carry descriptors as SCM_RIGHTS control data. The
 * sender attaches one at most; the receiver gathers up to FD_PASS_MAX, which then belong to the
 * caller, who must close them even when the record was cut.
 */
#include "lib/fd_pass.h"

#include <sys/socket.h>

#include <cstring>

ssize_t fd_pass_send(int socket, const char* text, size_t length, int fd, int flags) {
  iovec io{const_cast<char*>(text), length};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr m{};
  m.msg_iov = &io;
  m.msg_iovlen = 1;
  // Without a descriptor the control fields stay null and the record goes out as text alone.
  if (fd >= 0) {
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  }
  return sendmsg(socket, &m, flags | MSG_NOSIGNAL);
}

ssize_t fd_pass_receive(int socket, char* text, size_t size, int* fds, int* nfds, bool* cut, int flags) {
  iovec io{text, size};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * FD_PASS_MAX)];
  msghdr m{};
  m.msg_iov = &io;
  m.msg_iovlen = 1;
  m.msg_control = control;
  m.msg_controllen = sizeof control;
  *nfds = 0;
  *cut = false;
  ssize_t n = recvmsg(socket, &m, flags | MSG_CMSG_CLOEXEC);
  if (n < 0) return n;
  *cut = (m.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    // The length without its header gives the count: 8 bytes of data are two 4-byte descriptors.
    size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count && *nfds < FD_PASS_MAX; i++)
      std::memcpy(&fds[(*nfds)++], CMSG_DATA(c) + i * sizeof(int), sizeof(int));
  }
  return n;
}
