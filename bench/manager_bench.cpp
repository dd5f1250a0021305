// Manager word benchmark: the group loops of the manager words on a large
// group table, against a real torva over loopback.
//
// Writes an active.dat of `groups` groups (one in ten named test.*, the rest
// bench.*), starts torva over it on a free port of 127.0.0.1 with
// SHOW_ALL_OUTPUT on, and times, from sending the fcmd line to reading its
// "281 Completed": cached * (every group), rmgroup test.* (a tenth of them),
// showgroups (a line per group), undelete test.* and uncached *. The server
// holds its select loop while such a word runs, so the time is how long
// every other connection waits. Prints seconds, microseconds per group and
// the answer's size; the server's peak memory at the end.
//
// usage: manager_bench [groups=100000] [torva binary]
//        (the binary defaults to ../torva beside this program)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/bench_server.h"

namespace {

const std::string PASSWORD = "BenchPass1";

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Reads from fd until the buffer ends with "281 Completed\r\n"; the bytes
// read, -1 when the connection ended first.
long read_answer(int fd) {
  static const std::string done = "281 Completed\r\n";
  std::string tail;
  long total = 0;
  char buf[65536];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return -1;
    total += n;
    tail.append(buf, size_t(n));
    if (tail.size() > 64) tail.erase(0, tail.size() - 64);
    if (tail.size() >= done.size() && tail.compare(tail.size() - done.size(), done.size(), done) == 0)
      return total;
  }
}

void time_word(int fd, const std::string& word, int groups) {
  std::string line = "fcmd " + PASSWORD + " " + word + "\r\n";
  auto start = std::chrono::steady_clock::now();
  if (send(fd, line.data(), line.size(), 0) != ssize_t(line.size())) return;
  long bytes = read_answer(fd);
  double took = seconds_since(start);
  std::printf("%-16s %8.3f s  %6.2f us per group  %9ld bytes answered\n", word.c_str(), took,
              took * 1e6 / groups, bytes);
}

}  // namespace

int main(int argc, char** argv) {
  int groups = argc > 1 ? std::atoi(argv[1]) : 100000;
  std::string binary = bench_program(argc, argv, 2);
  int port = bench_free_port();
  char pattern[] = "/tmp/manager_bench_XXXXXX";
  if (port < 0 || !mkdtemp(pattern)) return 2;
  std::string home = pattern;
  for (const char* sub : {"config", "work", "log", "history", "spool"})
    std::filesystem::create_directories(home + "/" + sub);
  {
    std::ofstream conf(home + "/torva.conf");
    conf << "CONFIG " << home << "/config\nWORKAREA " << home << "/work\nLOGDIR " << home
         << "/log\nHISTORY " << home << "/history\nSPOOL " << home << "/spool\nPORT " << port
         << "\nBIND_IN 127.0.0.1\nNODNS true\nLOGLVL warn\nSHOW_ALL_OUTPUT true\nMAX_GROUPS "
         << groups + 1000 << "\n";
    std::ofstream(home + "/config/access.conf") << "127.0.0.1:rp:::*\n";
    std::ofstream(home + "/config/newsfeeds.conf") << "site me\n  groups *\n";
    bench_write_secret(home + "/work/kestrick.pass", std::string(PASSWORD) + "\n");
    std::ofstream active(home + "/work/active.dat");
    active << "TORVA V4.0\n";
    for (int g = 0; g < groups; g++)
      active << (g % 10 == 0 ? "test.group" : "bench.group") << g << " 0 1 y n 0 0 0 0 0 0 " << g + 1
             << " 0 0\n";
  }

  auto start = std::chrono::steady_clock::now();
  pid_t pid = bench_start_server(binary, home);
  int fd = bench_connect(port, true);
  if (fd < 0) {
    std::printf("the server did not start\n");
    return 1;
  }
  char greeting[512];
  if (recv(fd, greeting, sizeof greeting, 0) <= 0) return 1;
  std::printf("%d groups, server up in %.1f s\n", groups, seconds_since(start));
  for (const char* word : {"cached *", "rmgroup test.*", "showgroups", "undelete test.*", "uncached *"})
    time_word(fd, word, groups);
  std::printf("server peak memory: %ld KB\n", bench_peak_kb(pid));
  close(fd);

  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  std::filesystem::remove_all(home);
  return 0;
}
