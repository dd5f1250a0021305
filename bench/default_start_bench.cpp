// Readers on the default start: what `make run` starts (scripts/run.sh on
// the configuration scripts/quickstart_conf.sh makes, ports moved to free
// ones, the web reader on a free port), filled by a feed peer from
// 127.0.0.2 with about 2 KB articles in ten groups, then read by 1 and by 8
// readers (and 32), each asking ARTICLE by number at random in a group of
// its own for `seconds`. First as one torva alone (SLAVE_N 1, the start
// before readers went to jorsil's slaves), then as made: jorsil with the
// master and one reader slave per core up to 8. Prints ARTICLE/s for each
// and the ratios. The load generator runs on the same cores as the
// servers. The run is stopped as Ctrl-C stops it, and whatever of it still
// runs afterwards is killed by its id.
//
//   default_start_bench [TORVA_BIN [SCRIPTS_DIR [articles [seconds]]]]
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_server.h"
#include "bench/bench_stream.h"
#include "bench/bench_run.h"

namespace {

namespace fs = std::filesystem;

// ARTICLE/s of `readers` readers for `seconds`, each in a group of its own
// asking by number at random.
double article_rate(int port, int readers, double seconds) {
  bench_reads r = bench_article_readers([&](int) { return bench_connect(port, true); }, readers, seconds);
  return r.seconds > 0 ? double(r.articles) / r.seconds : 0;
}

struct run_figures {
  int slave_n = 0;
  std::vector<double> rates;  // for 1, 8 and 32 readers
};

// One start of the run: as made, or with SLAVE_N 1 when `alone`.
bool run_once(const std::string& torva, const std::string& scripts, bool alone, int count, double seconds,
              run_figures* out) {
  bench_run r;
  if (!bench_run_make(&r, torva, scripts, alone)) return false;
  out->slave_n = r.slave_n;
  // Its 32 readers all come from 127.0.0.1, the one reader host of the made
  // access.conf: more than one address may hold.
  std::ofstream(r.dir / "run/torva.conf", std::ios::app) << "READERS_PER_IP 0\n";
  if (!bench_run_start(&r)) {
    bench_run_remove(&r);
    return false;
  }
  int port = r.port;
  std::string date = bench_date_now();
  std::vector<std::string> texts;
  for (int i = 0; i < count; i++) texts.push_back(bench_article(i, 2000, date, "<s" + std::to_string(i) + "@b>"));
  int feed = bench_connect_from("127.0.0.2", port);
  if (feed < 0) {
    std::fprintf(stderr, "no feed connection\n");
    bench_run_remove(&r);
    return false;
  }
  bench_stream_result fed = bench_stream(feed, texts, [](int i) { return "<s" + std::to_string(i) + "@b>"; }, 100);
  close(feed);
  // Every process serves the whole groups before the readers start.
  long per_group = fed.stored / 10 - 1;
  bench_wait_for([&] {
    for (int k = 0; k < 3 * std::max(out->slave_n, 1); k++)
      if (bench_group_count(bench_connect(port, true), "bench.group9") < per_group) return false;
    return true;
  }, 60);
  for (int readers : {1, 8, 32}) out->rates.push_back(article_rate(port, readers, seconds));
  bench_run_remove(&r);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string torva = bench_program(argc, argv, 1);
  std::string scripts = bench_run_scripts(argc, argv, 2);
  int count = argc > 3 ? std::atoi(argv[3]) : 20000;
  double seconds = argc > 4 ? std::atof(argv[4]) : 10;
  std::printf("The default start (make run), %d articles of 2 KB in 10 groups, ARTICLE by number at random\n", count);
  run_figures one, group;
  if (!run_once(torva, scripts, true, count, seconds, &one)) return 1;
  std::printf("    one torva alone (SLAVE_N 1):        1 reader %8.0f/s, 8 readers %8.0f/s, 32 readers %8.0f/s\n",
              one.rates[0], one.rates[1], one.rates[2]);
  std::fflush(stdout);
  if (!run_once(torva, scripts, false, count, seconds, &group)) return 1;
  std::printf("    as made, jorsil with %d reader slaves: 1 reader %8.0f/s, 8 readers %8.0f/s, 32 readers %8.0f/s\n",
              group.slave_n - 1, group.rates[0], group.rates[1], group.rates[2]);
  std::printf("    8 readers over 1: alone %.2f, as made %.2f; 8 readers as made over alone %.2f\n",
              one.rates[1] / std::max(one.rates[0], 1.0), group.rates[1] / std::max(group.rates[0], 1.0),
              group.rates[1] / std::max(one.rates[1], 1.0));
  return 0;
}
