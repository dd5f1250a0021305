// Pull benchmark: a downstream D fetches every article of an upstream, each
// figure with a fresh D, until D holds them all.
//
//   1. A torva upstream U is loaded by TAKETHIS with `articles` (100,000)
//      articles of about 2 KB in `groups` (40) groups; D pulls them over
//      con=<links> parallel links, each walking its groups with STAT, NEXT
//      and ARTICLE.
//   2. A scripted upstream that answers as INN does (MODE READER first,
//      every reply in three writes without TCP_NODELAY, so that each waits
//      on the reader's acknowledgement) holds `inn` (20,000) such articles;
//      D fetches them by pull links, by the STAT/NEXT walk and by streaming.
// Each figure: articles per second and D's peak memory. The servers are
// stopped and their directories removed (BENCH_KEEP keeps them).
//
// usage: pull_bench [articles=100000] [links=4] [groups=40] [inn=20000] [torva binary]
//        (the binary defaults to ../torva beside this program)
#include <cstdio>
#include <cstdlib>
#include <string>

// bench_spool.h first: bench_server.h brings a TCP_NODELAY macro.
#include "bench/bench_spool.h"
#include "bench/bench_server.h"
#include "bench/bench_upstream.h"
#include "tests/support/inn_peer.h"

int main(int argc, char** argv) {
  long articles = argc > 1 ? std::atol(argv[1]) : 100000;
  int links = argc > 2 ? std::atoi(argv[2]) : 4;
  bench_fetch_groups = argc > 3 ? std::atoi(argv[3]) : 40;
  long inn_articles = argc > 4 ? std::atol(argv[4]) : 20000;
  bench_binary_set(argc, argv, 5);
  const std::string pull = "PULL true\nPULL1 con=" + std::to_string(links) + " maxitems=100000000\n";
  char how[100];

  if (articles > 0) {
    bench_upstream u;
    long loaded = bench_upstream_loaded(u, "pullu", articles);
    if (loaded < 0) return 1;
    std::snprintf(how, sizeof how, "pull from torva, con=%d", links);
    bench_fetch_figure(how, pull, u.port, loaded);
  }

  if (inn_articles > 0) {
    inn_peer inn;
    inn.groups.resize(size_t(bench_fetch_groups));
    for (int g = 0; g < bench_fetch_groups; g++) inn.groups[size_t(g)].name = bench_group_name(g);
    std::string id;
    for (long k = 0; k < inn_articles; k++) {
      inn_peer::group& g = inn.groups[size_t(k % bench_fetch_groups)];
      g.articles[int(g.articles.size()) + 1] = bench_article(int(k), &id);
    }
    if (!inn.start()) {
      std::printf("the scripted upstream did not start\n");
      return 1;
    }
    std::printf("scripted INN-like upstream: %ld articles in %d groups, replies in three writes\n",
                inn_articles, bench_fetch_groups);
    std::snprintf(how, sizeof how, "pull from INN-like, con=%d", links);
    bench_fetch_figure(how, pull, inn.port, inn_articles);
    bench_fetch_figure("STAT/NEXT walk from INN-like", bench_whole_groups, inn.port, inn_articles);
    bench_fetch_figure("streaming fetch from INN-like", bench_whole_groups + "SUCK_STREAM true\n", inn.port,
                       inn_articles);
  }
  return 0;
}
