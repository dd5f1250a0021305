// Manager login benchmark: a password guesser against a real torva, and the
// manager's own login meanwhile.
//
// Starts torva on a free port of 127.0.0.1 and lets `threads` guessers at
// 127.0.0.2 send hashed answers as fast as the server answers, each on a
// new connection whenever the server closes one, for `seconds` seconds.
// Every 100 ms during that time the manager logs in from 127.0.0.1 on a new
// connection and runs the word help. Prints the guessers' tries per second,
// how many of their passwords the server looked at (its "Password failure"
// lines) against what the lock-out allows in that time and in an hour, and
// the manager's answer times (connection and greeting included).
//
// usage: manager_login_bench [seconds=20] [threads=16] [torva binary]
//        (the binary defaults to ../torva beside this program)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "server/login_fail.h"
#include "bench/bench_server.h"

namespace {

const std::string PASSWORD = "BenchManag3r";
const std::string DONE = "281 Completed\r\n";

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point start) {
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

// A connection from the loopback address `from` to 127.0.0.1:port; -1.
int connect_from(const char* from, int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, from, &local.sin_addr);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(uint16_t(port));
  remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Lines up to "281 Completed"; false when the connection ended first.
bool read_answer(bench_conn& c) {
  for (;;) {
    std::string l = c.line();
    if (l.empty()) return false;
    if (l == DONE) return true;
  }
}

// Passwords the lock-out looks at within `seconds` of an address's first
// wrong one: the free ones and the one that locks, then one whenever a
// lock-out (doubling up to the longest, then the longest each time) ends.
long allowed_in(double seconds) {
  long n = LOGIN_LOCK_FREE + 1;
  double at = 0;
  for (long lock = LOGIN_LOCK_FIRST;; lock = std::min(lock * 2, LOGIN_LOCK_LONGEST)) {
    at += double(lock);
    if (at > seconds) return n;
    n++;
  }
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 20;
  int threads = argc > 2 ? std::atoi(argv[2]) : 16;
  std::string binary = bench_program(argc, argv, 3);
  int port = bench_free_port();
  if (port < 0) return 2;
  // No log rotation: the count of password failures reads the whole log.
  std::filesystem::path dir = bench_server_dir(port, "site me\n  groups *\n",
                                               "MYNAME bench.test\nDEBUG_ROTATE 1000000000\n");
  std::ofstream(dir / "conf/access.conf") << "*:rp:::*\n";
  bench_write_secret(dir / "work/kestrick.pass", std::string(PASSWORD) + "\n");
  pid_t pid = bench_start_server(binary, dir.string());
  int probe = bench_connect(port);
  if (probe < 0) {
    std::printf("the server did not start\n");
    return 1;
  }
  close(probe);

  std::atomic<bool> stop{false};
  std::atomic<long> tries{0};
  auto guesser = [&](unsigned seed) {
    std::mt19937 random(seed);
    while (!stop) {
      bench_conn c;
      c.fd = connect_from("127.0.0.2", port);
      if (c.fd < 0) continue;
      c.line();
      while (!stop && c.send_line("fcmd " + std::to_string(random() % 1000000) + " status")) {
        tries++;
        if (!read_answer(c)) break;
      }
      close(c.fd);
    }
  };
  auto start = clock_type::now();
  std::vector<std::thread> guessers;
  for (int i = 0; i < threads; i++) guessers.emplace_back(guesser, 7000u + unsigned(i));

  std::vector<double> ms;
  int refused = 0;
  while (seconds_since(start) < seconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto asked = clock_type::now();
    bench_conn c;
    c.fd = connect_from("127.0.0.1", port);
    if (c.fd < 0) continue;
    c.line();
    c.send_line("fcmd " + PASSWORD + " help");
    bool in = c.line() == "100 Legal manager commands\r\n" && read_answer(c);
    ms.push_back(seconds_since(asked) * 1000);
    if (!in) refused++;
    close(c.fd);
  }
  stop = true;
  for (std::thread& t : guessers) t.join();
  double took = seconds_since(start);

  // The word log writes the log out before it reads it.
  bench_conn c;
  c.fd = connect_from("127.0.0.1", port);
  c.line();
  c.send_line("fcmd " + PASSWORD + " log 1");
  read_answer(c);
  close(c.fd);
  std::ifstream f(dir / "log/torva.log");
  std::string line;
  long looked_at = 0;
  while (std::getline(f, line))
    if (line.find("ncmd: Password failure") != std::string::npos) looked_at++;

  std::sort(ms.begin(), ms.end());
  std::printf("guessers: %d threads at 127.0.0.2, %ld tries in %.1f s (%.0f a second)\n", threads,
              tries.load(), took, double(tries.load()) / took);
  std::printf("passwords looked at: %ld (the lock-out allows %ld in %.0f s, %ld in an hour)\n",
              looked_at, allowed_in(took), took, allowed_in(3600));
  if (!ms.empty())
    std::printf("manager at 127.0.0.1: %zu logins, %d refused, answered in %.1f ms median, "
                "%.1f ms at most (%.1f min)\n",
                ms.size(), refused, ms[ms.size() / 2], ms.back(), ms.front());
  std::printf("server peak memory: %ld KB\n", bench_peak_kb(pid));
  bench_stop_server(pid);
  std::filesystem::remove_all(dir);
  return 0;
}
