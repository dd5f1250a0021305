// Replies per second of the main loop over many loopback connections.
//
// A child process runs the loop with a small reader: every "ARTICLE" line is
// answered with a status line and an article text of a fixed size, written
// as two calls the way the server writes them. The parent opens the
// connections, keeps one request outstanding on each, and counts complete
// replies for a while. It prints replies per second and the loop's CPU time
// per reply (the child's user and system time).
//
// usage: nntp_loop_bench [connections=400] [seconds=5] [article bytes=3000]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/config.h"
#include "lib/hooks.h"
#include "lib/nntp_sock.h"
#include "lib/nntp_wait.h"

namespace {

const char* const STATUS = "220 1 <bench@loop.test> article\r\n";
std::string article;                  // text and the closing dot line
std::vector<std::string> pending_in;  // partial request lines per channel
volatile sig_atomic_t stop_loop = 0;

std::string make_article(size_t bytes) {
  std::string a = "Path: loop.test!bench\r\nSubject: bench\r\n\r\n";
  while (a.size() < bytes) a += "The quick brown fox jumps over the lazy dog, again and again.\r\n";
  return a + ".\r\n";
}

int listen_loopback(int* port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 || listen(fd, 4096) < 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) < 0)
    return -1;
  *port = ntohs(a.sin_port);
  return fd;
}

int connect_loopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) return -1;
  return fd;
}

// A torva.conf in a fresh directory that also takes the logs; its path.
std::string make_home() {
  char tmpl[] = "/tmp/torva_bench_XXXXXX";
  if (!mkdtemp(tmpl)) return "";
  std::string home = tmpl;
  std::ofstream conf(home + "/torva.conf");
  for (const char* key : {"CONFIG", "WORKAREA", "LOGDIR", "HISTORY", "SPOOL"})
    conf << key << " " << home << "/\n";
  return home;
}

[[noreturn]] void run_server(int listener, const std::string& home) {
  std::string conf = home + "/torva.conf";
  config_file_set(conf.c_str());
  config_read();
  int devnull = open("/dev/null", O_WRONLY);
  dup2(devnull, 2);
  struct sigaction act {};
  act.sa_handler = [](int) { stop_loop = 1; };
  sigaction(SIGTERM, &act, nullptr);
  pending_in.resize(NNTP_SLOTS);
  tcpnntpserver(listener);
  while (!stop_loop) nntp_wait_pass();
  _exit(0);
}

double cpu_seconds(const rusage& r) {
  return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

}  // namespace

// The reader the loop serves in the child.
int chan_has_access(int) { return 1; }
int chan_can_post(int) { return 1; }
void chan_read_input(int chan) {
  char buf[16384];
  int n = nntp_read(chan, buf, int(sizeof buf) - 1);
  if (n <= 0) return;
  std::string& in = pending_in[size_t(chan)];
  in.append(buf, size_t(n));
  size_t end;
  while ((end = in.find('\n')) != std::string::npos) {
    if (in.compare(0, 7, "ARTICLE") == 0) {
      nntp_write_str(chan, STATUS);
      nntp_write_str(chan, article.c_str());
    }
    in.erase(0, end + 1);
  }
}

int main(int argc, char** argv) {
  int connections = argc > 1 ? std::atoi(argv[1]) : 400;
  int seconds = argc > 2 ? std::atoi(argv[2]) : 5;
  size_t bytes = argc > 3 ? size_t(std::atol(argv[3])) : 3000;
  if (connections < 1 || connections > NNTP_CHAN_LIMIT || seconds < 1) {
    std::fprintf(stderr, "usage: %s [connections 1..%d] [seconds] [article bytes]\n", argv[0],
                 NNTP_CHAN_LIMIT);
    return 2;
  }
  article = make_article(bytes);
  const size_t reply = std::strlen(STATUS) + article.size();

  std::string home = make_home();
  if (home.empty()) {
    std::perror("mkdtemp");
    return 1;
  }
  int port = 0;
  int listener = listen_loopback(&port);
  if (listener < 0) {
    std::perror("listen");
    return 1;
  }
  pid_t child = fork();
  if (child == 0) run_server(listener, home);
  close(listener);

  std::vector<int> fds;
  for (int i = 0; i < connections; ++i) {
    int fd = connect_loopback(port);
    if (fd < 0) {
      std::perror("connect");
      kill(child, SIGKILL);
      return 1;
    }
    fds.push_back(fd);
  }
  // Each greeting ends the first line; then the connection is ready.
  for (int fd : fds) {
    char c = 0;
    while (recv(fd, &c, 1, 0) == 1 && c != '\n') {
    }
    fcntl(fd, F_SETFL, O_NONBLOCK);
  }

  const char request[] = "ARTICLE 1\r\n";
  std::vector<size_t> got(fds.size(), 0);
  std::vector<pollfd> polls;
  for (int fd : fds) {
    send(fd, request, sizeof request - 1, MSG_NOSIGNAL);
    polls.push_back(pollfd{fd, POLLIN, 0});
  }
  long replies = 0;
  rusage self0{};
  getrusage(RUSAGE_SELF, &self0);
  auto start = std::chrono::steady_clock::now();
  auto end = start + std::chrono::seconds(seconds);
  char buf[65536];
  while (std::chrono::steady_clock::now() < end) {
    if (poll(polls.data(), polls.size(), 100) <= 0) continue;
    for (size_t i = 0; i < polls.size(); ++i) {
      if (!(polls[i].revents & POLLIN)) continue;
      ssize_t n = recv(polls[i].fd, buf, sizeof buf, 0);
      if (n <= 0) continue;
      got[i] += size_t(n);
      while (got[i] >= reply) {
        got[i] -= reply;
        ++replies;
        send(polls[i].fd, request, sizeof request - 1, MSG_NOSIGNAL);
      }
    }
  }
  double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  rusage self1{};
  getrusage(RUSAGE_SELF, &self1);

  kill(child, SIGTERM);
  int status = 0;
  waitpid(child, &status, 0);
  rusage children{};
  getrusage(RUSAGE_CHILDREN, &children);
  for (int fd : fds) close(fd);
  std::error_code ec;
  std::filesystem::remove_all(home, ec);

  double loop_cpu = cpu_seconds(children);
  std::printf("connections        %d\n", connections);
  std::printf("reply bytes        %zu\n", reply);
  std::printf("seconds            %.2f\n", elapsed);
  std::printf("replies            %ld\n", replies);
  std::printf("replies/second     %.0f\n", double(replies) / elapsed);
  std::printf("loop cpu seconds   %.2f (whole run, set-up included)\n", loop_cpu);
  std::printf("loop cpu per reply %.1f us\n", replies ? loop_cpu * 1e6 / double(replies) : 0.0);
  std::printf("client cpu seconds %.2f\n", cpu_seconds(self1) - cpu_seconds(self0));
  return 0;
}
