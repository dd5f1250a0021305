// Both ends of jorsil's hand-over link for tests: a Unix socket of
// sequenced packets whose records are "SLOT xtrealip ...\r\n" with the
// client's connection attached, and whose notices back are "t SLOT" and
// "g SLOT" lines. Header-only.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "lib/fd_pass.h"

inline bool handover_address(const std::string& path, sockaddr_un* a) {
  *a = sockaddr_un{};
  a->sun_family = AF_UNIX;
  if (path.size() >= sizeof a->sun_path) return false;
  std::memcpy(a->sun_path, path.c_str(), path.size() + 1);
  return true;
}

// A listening hand-over socket at path (a stand-in for a server process).
inline int handover_listen_at(const std::string& path) {
  sockaddr_un a;
  if (!handover_address(path, &a)) return -1;
  unlink(path.c_str());
  int s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 8) != 0) {
    close(s);
    return -1;
  }
  return s;
}

// A link to the socket at path once it is there; -1 after ms.
inline int handover_connect(const std::string& path, int ms) {
  sockaddr_un a;
  if (!handover_address(path, &a)) return -1;
  for (int waited = 0; waited <= ms; waited += 20) {
    int s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return s;
    close(s);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

// One record, with the descriptor attached unless it is -1.
inline bool handover_send(int link, const std::string& text, int fd) {
  return fd_pass_send(link, text.data(), text.size(), fd, 0) == ssize_t(text.size());
}

// The next record within ms: its text and its descriptor (-1 when none
// came). false when nothing came or the link ended.
inline bool handover_receive(int link, std::string* text, int* fd, int ms) {
  pollfd p{link, POLLIN, 0};
  if (poll(&p, 1, ms) != 1) return false;
  char data[2048];
  int fds[FD_PASS_MAX];
  int nfds = 0;
  bool cut = false;
  ssize_t n = fd_pass_receive(link, data, sizeof data, fds, &nfds, &cut, 0);
  if (n <= 0) return false;
  text->assign(data, size_t(n));
  *fd = nfds > 0 ? fds[0] : -1;
  for (int i = 1; i < nfds; i++) close(fds[i]);
  return true;
}

// Notice lines read until `lines` of them came or ms passed.
inline std::string handover_notices(int link, int lines, int ms) {
  std::string got;
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  int count = 0;
  while (count < lines && std::chrono::steady_clock::now() < until) {
    pollfd p{link, POLLIN, 0};
    if (poll(&p, 1, 50) != 1) continue;
    char data[4096];
    ssize_t n = recv(link, data, sizeof data, 0);
    if (n <= 0) break;
    got.append(data, size_t(n));
    count = 0;
    for (char c : got) count += c == '\n';
  }
  return got;
}
