// Pull benchmark: a downstream D pulls every article of an upstream U (both
// real torva servers on loopback) over con= parallel links, each link
// walking its groups with STAT, NEXT and ARTICLE and storing each article.
//
//   1. U is loaded by TAKETHIS with `articles` (100,000) articles of about
//      2 KB in `groups` (40) groups.
//   2. D, with PULL and PULL1 "con=<links>", is asked for every group by a
//      reader; the figure is the time until D holds every article:
//      articles per second, and D's peak memory.
// The servers are stopped and their directories removed (BENCH_KEEP keeps
// them).
//
// usage: pull_bench [articles=100000] [links=4] [groups=40] [torva binary]
//        (the binary defaults to ../torva beside this program)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

// bench_spool.h first: bench_server.h brings a TCP_NODELAY macro.
#include "bench/bench_spool.h"
#include "bench/bench_server.h"
#include "bench/bench_upstream.h"

int main(int argc, char** argv) {
  long articles = argc > 1 ? std::atol(argv[1]) : 100000;
  int links = argc > 2 ? std::atoi(argv[2]) : 4;
  bench_fetch_groups = argc > 3 ? std::atoi(argv[3]) : 40;
  bench_binary_set(argc, argv, 4);
  bench_upstream u;
  long loaded = bench_upstream_loaded(u, "pullu", articles);
  if (loaded < 0) return 1;

  bench_upstream d;
  if (!d.make("pulld", bench_active_of(bench_fetch_groups, false),
              "CACHE_ONGROUP true\nNNTP_FEEDER 127.0.0.1:" + std::to_string(u.port) +
                  "\nPULL true\nPULL1 con=" + std::to_string(links) + " maxitems=100000000\n") ||
      !d.start()) {
    std::printf("the downstream did not start\n");
    return 1;
  }
  auto start = std::chrono::steady_clock::now();
  {
    upstream_conn c(d.port);
    for (int g = 0; g < bench_fetch_groups; g++) c.ask("GROUP " + bench_group_name(g) + "\r\n");
  }
  double took = bench_wait_held(d, bench_fetch_groups, loaded, start);
  if (took < 0) {
    std::printf("pull, con=%d: not every article arrived (%ld of %ld)\n", links,
                bench_held(d, bench_fetch_groups), loaded);
    return 1;
  }
  std::printf("pull, con=%d: %ld articles fetched in %.2f s: %.0f articles/s; downstream peak memory %ld KB\n",
              links, loaded, took, double(loaded) / took, bench_peak_kb(d.pid));
  return 0;
}
