// Upstream benchmark: pulling news from an upstream bench_upstream and the builtin
// feeder's IHAVE run, between real torva servers on loopback, and the
// group fetching queue in this process.
//
//   1. Queue: suck_update_n over `groups` cached groups (100,000) with a
//      1,000-line SUCK_FILE1: seconds (the list file is read once).
//   2. An upstream U is loaded by TAKETHIS with `articles` (100,000)
//      articles of about 2 KB in 10 groups.
//   3. A downstream D fetches every group of U by streaming (SUCK_STREAM),
//      batch limits raised: articles per second and D's peak memory.
//   4. A fresh D fetches the same by the STAT/NEXT walk.
//   5. A feeder F holding `feed` (20,000) articles sends its queue to a
//      peer P by IHAVE through the builtin feeder: articles per second.
// The servers are stopped and their directories removed.
//
// usage: suck_bench [articles=100000] [groups=100000] [feed=20000] [torva binary]
//        (the binary defaults to ../torva beside this program)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_spool.h"
#include "lib/config.h"
#include "server/torva_start.h"
#include "store/group.h"
#include "store/group_access.h"
#include "upstream/suck_queue.h"

#include "bench/bench_server.h"
#include "bench/bench_upstream.h"

namespace {

// ---- The figures ---------------------------------------------------------------------

void queue_figure(long groups) {
  std::string home = bench_home("suck_bench_queue", 0);
  if (home.empty()) return;
  {
    std::ofstream conf(home + "/torva.conf", std::ios::app);
    conf << "MAX_GROUPS " << groups + 1000 << "\nNNTP_FEEDER upstream.bench *\nSUCK_FILE1 list.txt\n";
    std::ofstream active(home + "/work/active.dat");
    active << "TORVA V4.0\n";
    for (long g = 0; g < groups; g++) active << "bench.q" << g % 1000 << ".g" << g << " 0 1 y c 0 30\n";
    std::ofstream list(home + "/work/list.txt");
    // 999 lines that match nothing, the last one takes every group.
    for (int i = 0; i < 999; i++) list << "other.h" << i << ".*\n";
    list << "bench.*\n";
  }
  config_read();
  group_init();
  group_count();
  suck_queue_init();
  auto start = std::chrono::steady_clock::now();
  suck_update_n(0);
  double took = seconds_since(start);
  std::printf("queue: suck_update_n over %ld cached groups, 1,000-line SUCK_FILE1: %d queued in %.2f s\n",
              groups, suck_queue_count(), took);
  std::filesystem::remove_all(home);
}

void feed_figure(long count) {
  bench_upstream p, f;
  if (!p.make("suckp", bench_active_of(bench_fetch_groups, true), "CACHEDALL true\n") || !p.start()) return;
  std::string feeds = "site me\n  groups *\nsite suckp.test\n  groups *\n  builtin\n  to 127.0.0.1:" +
                      std::to_string(p.port) + "\n";
  if (!f.make("suckf", bench_active_of(bench_fetch_groups, true), "SEND_LATER true\n", feeds) || !f.start()) return;
  // Loaded with the runs held back; then the feeder starts afresh without.
  long loaded = bench_load(f, 0, count);
  f.stop();
  {
    std::string conf;
    std::ifstream in(f.home + "/torva.conf");
    for (std::string line; std::getline(in, line);)
      if (line.rfind("SEND_LATER", 0) != 0) conf += line + "\n";
    std::ofstream(f.home + "/torva.conf") << conf;
  }
  if (!f.start()) return;
  auto start = std::chrono::steady_clock::now();
  {
    // A local post wakes the builtin feeds.
    upstream_conn c(f.port);
    c.ask("POST\r\n");
    c.ask("From: p <p@suckf.test>\r\nNewsgroups: " + bench_group_name(0) +
          "\r\nSubject: kick\r\nMessage-ID: <kick@suckf.test>\r\n\r\nkick\r\n.\r\n");
  }
  double took = bench_wait_held(p, bench_fetch_groups, loaded + 1, start);
  if (took < 0)
    std::printf("ihave run: not every article arrived (%ld of %ld)\n", bench_held(p, bench_fetch_groups), loaded + 1);
  else
    std::printf("ihave run: %ld queued articles sent in %.2f s: %.0f articles/s\n", loaded + 1, took,
                double(loaded + 1) / took);
}

}  // namespace

int main(int argc, char** argv) {
  long articles = argc > 1 ? std::atol(argv[1]) : 100000;
  long groups = argc > 2 ? std::atol(argv[2]) : 100000;
  long feed = argc > 3 ? std::atol(argv[3]) : 20000;
  bench_binary_set(argc, argv, 4);
  queue_figure(groups);

  bench_upstream u;
  long loaded = bench_upstream_loaded(u, "sucku", articles);
  if (loaded < 0) return 1;
  bench_fetch_figure("streaming fetch", bench_whole_groups + "SUCK_STREAM true\n", u.port, loaded);
  bench_fetch_figure("STAT/NEXT walk", bench_whole_groups, u.port, loaded);
  u.stop();
  feed_figure(feed);
  return 0;
}
