// News-to-mail matching benchmark, in process: the cost tomail_match adds
// to every stored article.
//
// 1,000 groups; tomail.conf gives 10,000 rules: 20 recipients on each of
// the first 495 groups, and 100 recipients on bench.group999. Times
// tomail_match per article (a) with no tomail.conf, (b) with the rules, for
// articles in groups without rules (cross-posted to three of them), and
// (c) for an article that meets the 100 rules of bench.group999 (100 mail
// lines queued, with and without the info line each queued mail logs).
// Prints the mean cost of each in microseconds.
//
// usage: tomail_bench [articles=1000000]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/bench_spool.h"
#include "lib/log.h"
#include "mail/tomail.h"
#include "store/group_access.h"

namespace {

double per_call_us(long calls, const int* groups, int count, long size, bool reset = false) {
  auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < calls; i++) {
    // Under the daily limit all the time (a held rule queues nothing).
    if (reset && i % 200 == 0) tomail_limits_reset();
    tomail_match("Re: a subject line of usual length", "Xref: bench bench.group500:1",
                 groups, count, "bench.group500:1:1:0:100:0:0", size);
  }
  return seconds_since(start) * 1e6 / double(calls);
}

}  // namespace

int main(int argc, char** argv) {
  long articles = argc > 1 ? std::atol(argv[1]) : 1000000;
  std::string home = bench_home("tomail_bench", 1000);
  if (home.empty()) return 1;
  group_count();
  int plain[3] = {group_find("bench.group500"), group_find("bench.group600"),
                  group_find("bench.group700")};
  int busy[1] = {group_find("bench.group999")};

  tomail_init();
  double none = per_call_us(articles, plain, 3, 2000);

  {
    std::ofstream conf(home + "/config/tomail.conf");
    for (int g = 0; g < 495; g++)
      for (int r = 0; r < 20; r++)
        conf << "group = bench.group" << g << " to = r" << r << "@g" << g << ".test\n";
    for (int r = 0; r < 100; r++) conf << "group = bench.group999 to = m" << r << "@busy.test\n";
  }
  tomail_init();
  std::printf("rules loaded: %d\n", tomail_rule_count());
  double unruled = per_call_us(articles, plain, 3, 2000);
  long busy_calls = 2000;
  double met = per_call_us(busy_calls, busy, 1, 2000, true);
  // Each queued mail also writes an info line; without them:
  log_level_set_value(L_ERROR);
  double met_quiet = per_call_us(busy_calls, busy, 1, 2000, true);

  std::printf("tomail_match, no tomail.conf:            %.3f us/article\n", none);
  std::printf("tomail_match, 10,000 rules, none met:    %.3f us/article\n", unruled);
  std::printf("tomail_match, article meeting 100 rules: %.3f us/article\n", met);
  std::printf("  the same, log level error:             %.3f us/article\n", met_quiet);
  std::filesystem::remove_all(home);
  return 0;
}
