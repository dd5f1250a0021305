// Shared pieces of the benchmarks that run a real torva: a free loopback
// port, connections to it, the server started in its directory, its peak
// memory and its CPU time. Header-only; only 127.0.0.1 is used. Include it
// after the project's headers: <netinet/tcp.h> makes TCP_NODELAY a macro,
// which is also the name of a configuration key.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// A port of 127.0.0.1 that nobody listens on; -1 when none could be had.
// A program of this build: argv[at] when given, else `name` in the
// directory above the benchmark's own, found from /proc/self/exe so that
// "./pull_bench" run in its own directory finds it too.
inline std::string bench_program(int argc, char** argv, int at, const char* name = "torva") {
  if (argc > at && *argv[at]) return std::filesystem::absolute(argv[at]).string();
  return (std::filesystem::canonical("/proc/self/exe").parent_path().parent_path() / name).string();
}

inline int bench_free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = -1;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  if (fd >= 0) close(fd);
  return port;
}

// A connection to 127.0.0.1:port once the server listens (10 s at most);
// -1 when none. With nodelay, small requests leave at once.
inline int bench_connect(int port, bool nodelay = false) {
  for (int i = 0; i < 200; i++) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      int one = 1;
      if (nodelay) setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return fd;
    }
    close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return -1;
}

// A socket listening on 127.0.0.1 at a port the system picks (*port), -1
// when none.
inline int bench_listen_loopback(int backlog, int* port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0) return -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, backlog) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

// A connection from the loopback address local (a feed peer's 127.0.0.2)
// to 127.0.0.1:port, small requests leaving at once; -1 when none.
inline int bench_connect_from(const char* local, int port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, local, &a.sin_addr);
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(s);
    return -1;
  }
  a.sin_port = htons(uint16_t(port));
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(s);
    return -1;
  }
  int one = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return s;
}

// True when nothing is bound to 127.0.0.1:port.
inline bool bench_port_free(int port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  bool ok = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

// A free port p with p+1 .. p+count-1 free as well, apart from `other`
// (a group's SLAVE_PORTS beside its PORT); 0 when none was found.
inline int bench_free_ports(int count, int other) {
  for (int tries = 0; tries < 100; tries++) {
    int b = bench_free_port();
    bool free = b > 0 && b + count < 65000 && (other < b || other >= b + count);
    for (int k = 1; k < count && free; k++) free = bench_port_free(b + k);
    if (free) return b;
  }
  return 0;
}

// A whole file, "" when it cannot be read.
inline std::string bench_read_text(const std::filesystem::path& path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Writes a secret file (kestrick.pass, manager.key) with mode 0600: the
// server does not start on one that others may read.
inline void bench_write_secret(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path) << text;
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// A setting of a made torva.conf set to another value (added when absent).
inline void bench_set_setting(const std::filesystem::path& conf, const std::string& key, const std::string& value) {
  std::string text = bench_read_text(conf);
  std::regex line("(^|\n)" + key + " [^\n]*");
  if (std::regex_search(text, line))
    text = std::regex_replace(text, line, "$1" + key + " " + value);
  else
    text += key + " " + value + "\n";
  std::ofstream(conf) << text;
}

// The process ids jorsil started, from its log in logdir ("Handle %d"):
// the master first.
inline std::vector<pid_t> bench_jorsil_handles(const std::filesystem::path& logdir) {
  std::vector<pid_t> pids;
  std::string log = bench_read_text(logdir / "jorsil.log");
  std::regex re("Handle ([0-9]+)");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), re); it != std::sregex_iterator(); ++it)
    pids.push_back(pid_t(std::atoi((*it)[1].str().c_str())));
  return pids;
}

// Asks done() every 100 ms for up to `seconds`; its last answer.
template <class Done>
bool bench_wait_for(Done done, int seconds) {
  for (int i = 0; i < seconds * 10; i++) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return done();
}

// Starts the binary in dir on dir/torva.conf, its output in dir/stdout.txt.
inline pid_t bench_start_server(const std::string& binary, const std::string& dir) {
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(99);
    if (!std::freopen("stdout.txt", "w", stdout)) _exit(98);
    std::string conf = dir + "/torva.conf";
    execl(binary.c_str(), binary.c_str(), conf.c_str(), static_cast<char*>(nullptr));
    _exit(97);
  }
  return pid;
}

// Every byte of a text however the socket takes it (an article).
inline bool bench_send_all(int fd, const std::string& text) {
  size_t sent = 0;
  while (sent < text.size()) {
    ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += size_t(n);
  }
  return true;
}

// A reader's end of a connection: lines and multi-line replies.
struct bench_conn {
  int fd = -1;
  std::string buf;
  size_t at = 0;
  long bytes = 0;

  bool fill() {
    if (at > 0 && at == buf.size()) {
      buf.clear();
      at = 0;
    }
    char tmp[65536];
    ssize_t n = recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, size_t(n));
    bytes += n;
    return true;
  }
  // The next line with its CR LF; "" when the connection ended.
  std::string line() {
    for (;;) {
      size_t end = buf.find("\r\n", at);
      if (end != std::string::npos) {
        std::string l = buf.substr(at, end + 2 - at);
        at = end + 2;
        return l;
      }
      if (at > 0) {
        buf.erase(0, at);
        at = 0;
      }
      if (!fill()) return "";
    }
  }
  // Lines up to the lone dot; the count, -1 when the connection ended.
  long text() {
    long lines = 0;
    for (;;) {
      std::string l = line();
      if (l.empty()) return -1;
      if (l == ".\r\n") return lines;
      lines++;
    }
  }
  bool send_line(const std::string& l) {
    std::string s = l + "\r\n";
    return ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) == ssize_t(s.size());
  }
  bool send_all(const std::string& text) { return bench_send_all(fd, text); }
};

// A memory figure of the process in KB ("VmRSS:" resident now, "VmHWM:"
// its peak), -1 when unknown.
inline long bench_status_kb(pid_t pid, const std::string& field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + field.size());
  return -1;
}

// The process's peak resident memory (VmHWM) in KB, -1 when unknown.
inline long bench_peak_kb(pid_t pid) { return bench_status_kb(pid, "VmHWM:"); }

// The CPU time (user + system) the process has used so far, in
// microseconds; -1 when unknown. *user_us, when given, gets the user part.
inline long bench_cpu_us(pid_t pid, long* user_us = nullptr) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The command name may hold blanks: the fields are counted after its ')'.
  size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  long utime = -1, stime = -1;
  for (int i = 3; rest >> field; i++) {
    if (i == 14) utime = std::atol(field.c_str());
    if (i == 15) {
      stime = std::atol(field.c_str());
      break;
    }
  }
  if (utime < 0 || stime < 0) return -1;
  double tick_us = 1000000.0 / double(sysconf(_SC_CLK_TCK));
  if (user_us) *user_us = long(double(utime) * tick_us);
  return long(double(utime + stime) * tick_us);
}

// A server directory under /tmp: torva.conf for port (plus extra settings),
// 127.0.0.1 may read and feed, ten groups bench.group0..9, and the given
// newsfeeds.conf.
inline std::filesystem::path bench_server_dir(int port, const std::string& feeds,
                                              const std::string& extra = "MYNAME bench.test\n") {
  namespace fs = std::filesystem;
  char tmpl[] = "/tmp/torva_ingest_XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  for (const char* d : {"conf", "work", "log", "history", "spool"}) fs::create_directories(dir / d);
  std::string conf = extra;
  for (auto [key, sub] : {std::pair{"CONFIG", "conf"}, {"WORKAREA", "work"}, {"LOGDIR", "log"},
                          {"HISTORY", "history"}, {"SPOOL", "spool"}})
    conf += std::string(key) + " " + (dir / sub).string() + "\n";
  conf += "PORT " + std::to_string(port) + "\nBIND_IN 127.0.0.1\nNODNS true\nLOGLVL info\n";
  std::ofstream(dir / "torva.conf") << conf;
  std::ofstream(dir / "conf/access.conf") << "127.0.0.1:rpi:::*\n";
  std::ofstream(dir / "conf/newsfeeds.conf") << feeds;
  std::string active = "TORVA V4.0\n";
  for (int g = 0; g < 10; g++) active += "bench.group" + std::to_string(g) + " 0 1 y\n";
  std::ofstream(dir / "work/active.dat") << active;
  return dir;
}

// Stops the server: SIGTERM, SIGKILL after 10 s.
inline void bench_stop_server(pid_t pid) {
  kill(pid, SIGTERM);
  int status = 0;
  for (int i = 0; i < 200 && waitpid(pid, &status, WNOHANG) == 0; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (waitpid(pid, &status, WNOHANG) == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
}

// The article count GROUP gives for the group over a fresh connection fd
// (greeting first), which it closes; -1 when there was no answer.
inline long bench_group_count(int fd, const std::string& group) {
  if (fd < 0) return -1;
  bench_conn c;
  c.fd = fd;
  long n = -1;
  if (!c.line().empty() && c.send_line("GROUP " + group) && std::sscanf(c.line().c_str(), "211 %ld", &n) != 1)
    n = -1;
  close(fd);
  return n;
}

// What a round of readers got: the articles read and the bytes received
// in the seconds it took.
struct bench_reads {
  long articles = 0;
  long bytes = 0;
  double seconds = 0;
};

// `readers` readers for `seconds`, each connecting with open(r) to a group
// of its own (bench.group0..9 by r) and asking ARTICLE by number at random
// until the time is up.
inline bench_reads bench_article_readers(const std::function<int(int)>& open, int readers, double seconds) {
  std::atomic<long> articles{0}, bytes{0};
  auto t0 = std::chrono::steady_clock::now();
  auto until = t0 + std::chrono::duration<double>(seconds);
  std::vector<std::thread> threads;
  for (int r = 0; r < readers; r++) {
    threads.emplace_back([&, r] {
      bench_conn c;
      c.fd = open(r);
      if (c.fd < 0 || c.line().empty()) return;
      std::mt19937 random(unsigned(r) + 7);
      c.send_line("GROUP bench.group" + std::to_string(r % 10));
      std::string reply = c.line();
      long n = 0, low = 0, high = 0;
      if (std::sscanf(reply.c_str(), "211 %ld %ld %ld", &n, &low, &high) != 3 || high < low) {
        close(c.fd);
        return;
      }
      long done = 0;
      while (std::chrono::steady_clock::now() < until) {
        c.send_line("ARTICLE " + std::to_string(low + long(random() % unsigned(high - low + 1))));
        std::string a = c.line();
        if (a.rfind("220", 0) != 0 || c.text() < 0) break;
        done++;
      }
      articles += done;
      bytes += c.bytes;
      close(c.fd);
    });
  }
  for (auto& t : threads) t.join();
  bench_reads out;
  out.articles = articles;
  out.bytes = bytes;
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return out;
}
