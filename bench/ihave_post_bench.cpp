// IHAVE and POST, one article at a time, against a real torva.
//
// Starts torva on a free loopback port in a temporary directory (ten groups,
// the local feed, 127.0.0.1 may read, post and feed; SPAM_NPOST raised so
// that the posting delay does not start; the spool sized as make run sizes
// it), then over one connection:
//   1. offers `ihave` articles of about 2 KB with IHAVE, each sent after its
//      335 and its 235 awaited before the next offer: articles per second
//      and the server's CPU time (user + system, from /proc) per article;
//   2. posts `posts` articles with POST the same way (340, then 240).
// Each is run `rounds` times on servers started afresh; the medians are
// printed with every round's figure. Then, on a fresh server, the system
// calls of a further 2000 IHAVE (in the ten groups by turns, and again all
// in one group, where each index record is written with the link to it) and
// 500 POST are counted (ptrace, on a run of their own, never while timing):
// calls per article and the kinds that make them. The server is stopped and its directory removed at the end.
//
// usage: ihave_post_bench [ihave=10000] [posts=1000] [rounds=3] [torva binary]
//        (the binary defaults to ../torva beside this program; with NO_NODELAY
//        in the environment the client's small writes wait for Nagle)
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_spool.h"

#include "bench/bench_server.h"
#include "bench/bench_stream.h"
#include "bench/bench_syscalls.h"

namespace {

namespace fs = std::filesystem;

struct server {
  pid_t pid = -1;
  fs::path dir;
  bench_conn c;
};

bool start(server& s, const std::string& binary) {
  int port = bench_free_port();
  // DISKSPACE as make run sets it on a disk with about 45 GB free: the
  // spool's size sets the bucket size, and with it how often a bucket rolls.
  s.dir = bench_server_dir(port, "site me\n  groups *\n",
                           "MYNAME bench.test\nSPAM_NPOST 1000000\nDISKSPACE 40000\n");
  s.pid = bench_start_server(binary, s.dir.string());
  s.c.fd = bench_connect(port, getenv("NO_NODELAY") == nullptr);
  if (s.c.fd < 0 || s.c.line().rfind("200", 0) != 0) {
    std::fprintf(stderr, "torva did not greet on port %d\n", port);
    return false;
  }
  return true;
}

void stop(server& s) {
  if (s.c.fd >= 0) {
    s.c.send_line("QUIT");
    close(s.c.fd);
  }
  bench_stop_server(s.pid);
  fs::remove_all(s.dir);
}

// Offers articles first .. first+count-1 by IHAVE (or posts them), in the
// ten groups by turns or all in the first: the number taken.
long transfer(server& s, bool post, int first, int count, const std::string& date, bool one_group = false) {
  long taken = 0;
  for (int i = first; i < first + count; i++) {
    std::string id = std::string("<") + (post ? "post" : "ihave") + std::to_string(i) + "@io.bench>";
    if (!s.c.send_line(post ? std::string("POST") : "IHAVE " + id)) break;
    std::string go = s.c.line();
    if (go.rfind(post ? "340" : "335", 0) != 0) {
      std::fprintf(stderr, "article %d: %s", i, go.c_str());
      continue;
    }
    // bench_article files article n in group n % 10.
    if (!bench_send_all(s.c.fd, bench_article(one_group ? i * 10 : i, 2000, date, id))) break;
    std::string done = s.c.line();
    if (done.rfind(post ? "240" : "235", 0) == 0)
      taken++;
    else
      std::fprintf(stderr, "article %d: %s", i, done.c_str());
  }
  return taken;
}

struct figures {
  double per_second = 0;
  double cpu_us = 0;  // server CPU per article
};

figures timed(server& s, bool post, int first, int count, const std::string& date) {
  long cpu0 = bench_cpu_us(s.pid);
  auto t0 = std::chrono::steady_clock::now();
  long taken = transfer(s, post, first, count, date);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  long cpu1 = bench_cpu_us(s.pid);
  if (taken != count) std::fprintf(stderr, "%s: %ld of %d taken\n", post ? "POST" : "IHAVE", taken, count);
  return figures{double(taken) / seconds, double(cpu1 - cpu0) / double(count)};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void report(const char* what, const std::vector<figures>& rounds) {
  std::vector<double> rate, cpu;
  std::printf("%s:", what);
  for (const figures& f : rounds) {
    rate.push_back(f.per_second);
    cpu.push_back(f.cpu_us);
    std::printf(" %.0f/s (%.1f us)", f.per_second, f.cpu_us);
  }
  std::printf("\n  median %.0f articles/s, server CPU %.1f us per article\n", median(rate), median(cpu));
}

void count_calls(server& s, bool post, int first, int count, const std::string& date, bool one_group = false) {
  const char* what = post ? "POST" : one_group ? "IHAVE, every article in one group," : "IHAVE";
  bench_syscalls calls;
  if (!bench_syscalls_start(&calls, s.pid)) {
    std::printf("%s system calls: cannot trace the server (ptrace refused)\n", what);
    return;
  }
  long taken = transfer(s, post, first, count, date, one_group);
  bench_syscalls_stop(&calls);
  std::printf("%s system calls: %.2f per article (%ld articles)\n", what,
              double(calls.total) / double(std::max(taken, 1L)), taken);
  for (const auto& [nr, n] : bench_syscalls_top(calls, 0.002))
    std::printf("  %-14s %.2f\n", bench_syscall_name(nr).c_str(), double(n) / double(std::max(taken, 1L)));
}

}  // namespace

int main(int argc, char** argv) {
  int ihave = argc > 1 ? std::atoi(argv[1]) : 10000;
  int posts = argc > 2 ? std::atoi(argv[2]) : 1000;
  int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
  std::string binary = bench_program(argc, argv, 4);
  if (!fs::exists(binary)) {
    std::fprintf(stderr, "no torva binary at %s\n", binary.c_str());
    return 2;
  }
  std::string date = bench_date();
  std::vector<figures> ihave_rounds, post_rounds;
  for (int r = 0; r < rounds; r++) {
    server s;
    if (!start(s, binary)) {
      stop(s);
      return 1;
    }
    ihave_rounds.push_back(timed(s, false, 0, ihave, date));
    post_rounds.push_back(timed(s, true, 0, posts, date));
    stop(s);
  }
  std::printf("ihave_post: articles of about 2 KB, one connection, each answer awaited, %d rounds\n", rounds);
  report("IHAVE", ihave_rounds);
  report("POST", post_rounds);

  server s;
  if (!start(s, binary)) {
    stop(s);
    return 1;
  }
  transfer(s, false, 0, 200, date);  // warmed up: buckets, index and history open
  transfer(s, true, 0, 50, date);
  count_calls(s, false, 1000, 2000, date);
  count_calls(s, false, 4000, 2000, date, true);
  count_calls(s, true, 1000, 500, date);
  stop(s);
  return 0;
}
