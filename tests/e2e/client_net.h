// Loopback helpers for the tests of who a client is: connections from and
// to a chosen 127.0.0.x address, scripted listeners, and outside daemons
// started with a private configuration and stopped by the test.
// Header-only; every address used is in 127.0.0.0/8.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/tcp_client.h"

inline sockaddr_in loop_addr(const std::string& ip, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

// A connection from address `from` to `to`:port, tried for up to ms; -1.
inline int connect_from(const std::string& from, const std::string& to, int port, int ms = 10000) {
  for (int waited = 0; waited <= ms; waited += 50) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local = loop_addr(from, 0);
    sockaddr_in remote = loop_addr(to, port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
        connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0)
      return fd;
    close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return -1;
}

// A listening socket on ip:port; -1 when it cannot be had.
inline int listen_at(const std::string& ip, int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = loop_addr(ip, port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 16) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A free port p of 127.0.0.1 with p+1 .. p+count-1 free as well (a group's
// processes listen on consecutive ports); 0 when none was found.
inline int free_ports(int count) { return std::max(tcp_free_ports(count), 0); }

// An accepted connection within ms, else -1.
inline int accept_within(int listener, int ms) {
  pollfd p{listener, POLLIN, 0};
  if (poll(&p, 1, ms) <= 0) return -1;
  return accept(listener, nullptr, nullptr);
}

// The local port of a connected socket.
inline int local_port(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// An outside program run in the foreground by the test, stopped at the end.
struct daemon_proc {
  pid_t pid = -1;
  void start(const std::vector<std::string>& argv, const std::string& log) {
    pid = fork();
    if (pid == 0) {
      FILE* f = std::freopen(log.c_str(), "w", stdout);
      if (!f || dup2(fileno(stdout), 2) < 0) _exit(98);
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(97);
    }
  }
  void stop() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    for (int i = 0; i < 200; i++) {
      if (waitpid(pid, nullptr, WNOHANG) == pid) {
        pid = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }
  ~daemon_proc() { stop(); }
};

// Connections opened from each address in turn to 127.0.0.1:port, and the
// first line each was told (a greeting or a refusal).
struct connection_storm {
  std::vector<int> fds;
  std::vector<std::string> first;        // by connection
  std::map<std::string, int> greetings;  // first line -> how many

  // False when a connection could not be made (those made are kept).
  bool open(int port, const std::vector<std::string>& from, int ms = 60000) {
    for (const std::string& a : from) {
      int fd = connect_from(a, "127.0.0.1", port, 5000);
      if (fd < 0) return false;
      fds.push_back(fd);
    }
    for (size_t i = first.size(); i < fds.size(); i++) {
      first.push_back(tcp_read_line(fds[i], ms));
      greetings[first.back()]++;
    }
    return true;
  }
  int count(const std::string& prefix) const {
    int n = 0;
    for (auto& [line, k] : greetings)
      if (line.compare(0, prefix.size(), prefix) == 0) n += k;
    return n;
  }
  std::string shown() const {
    std::string text;
    for (auto& [line, k] : greetings) text += std::to_string(k) + " x " + line;
    return text;
  }
  ~connection_storm() {
    for (int fd : fds) close(fd);
  }
};

// n addresses: prefix followed by first, first + 1, ...
inline std::vector<std::string> loop_addresses(const std::string& prefix, int first, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; i++) out.push_back(prefix + std::to_string(first + i));
  return out;
}

// Whether a program of the outside services is installed.
inline bool have_program(const char* path) { return access(path, X_OK) == 0; }

// Polls until the text appears in the file, up to ms.
inline bool wait_for_text(const std::string& path, const std::string& text, int ms) {
  for (int waited = 0; waited <= ms; waited += 100) {
    FILE* f = std::fopen(path.c_str(), "r");
    std::string all;
    if (f) {
      char buf[4096];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) all.append(buf, n);
      std::fclose(f);
    }
    if (all.find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}
