// Pull benchmark: a downstream D fetches every article of an upstream, each
// figure with a fresh D, until D holds them all.
//
//   1. A torva upstream U is loaded by TAKETHIS with `articles` (100,000)
//      articles of about 2 KB in `groups` (40) groups; D pulls them over
//      con=<links> parallel links. Then a second U holds `articles` / 4 in
//      one group, pulled over the same links.
//   2. A scripted upstream that answers as INN does (MODE READER first,
//      every reply in three writes without TCP_NODELAY, so that each waits
//      on the reader's acknowledgement, and what it reads answered after a
//      turn of `turn` (250) microseconds, as INN's own turn measured: 2,002
//      articles a second for a reader that waits for each of two answers
//      per article) holds `inn` (50,000) such articles:
//      in `groups` groups D fetches them by pull links, by the STAT/NEXT walk
//      and by streaming; then in four groups and in one group by pull links
//      (con=<links>, and one group again over twice as many links). One
//      group should go at least 0.8 of the four groups' rate.
// Each figure: articles per second and D's peak memory. The servers are
// stopped and their directories removed (BENCH_KEEP keeps them).
//
// usage: pull_bench [articles=100000] [links=4] [groups=40] [inn=50000] [turn=250] [torva binary]
//        (the binary defaults to ../torva beside this program)
#include <cstdio>
#include <cstdlib>
#include <string>

// bench_spool.h first: bench_server.h brings a TCP_NODELAY macro.
#include "bench/bench_spool.h"
#include "bench/bench_server.h"
#include "bench/bench_upstream.h"
#include "tests/support/inn_peer.h"

namespace {

int turn_us = 250;

std::string pull_settings(int links) {
  return "PULL true\nPULL1 con=" + std::to_string(links) + " maxitems=100000000\n";
}

// A torva upstream holding the articles in bench_fetch_groups groups,
// pulled over the links.
void torva_figure(long articles, int links, const char* what) {
  bench_upstream u;
  long loaded = bench_upstream_loaded(u, "pullu", articles);
  if (loaded < 0) return;
  char how[100];
  std::snprintf(how, sizeof how, "pull from torva, con=%d, %s", links, what);
  bench_fetch_figure(how, pull_settings(links), u.port, loaded);
}

// The INN-like upstream with the articles spread over bench_fetch_groups
// groups; false when it did not start.
bool inn_load(inn_peer& inn, long articles) {
  inn.groups.resize(size_t(bench_fetch_groups));
  for (int g = 0; g < bench_fetch_groups; g++) inn.groups[size_t(g)].name = bench_group_name(g);
  inn.turn_us = turn_us;
  std::string id;
  for (long k = 0; k < articles; k++) {
    inn_peer::group& g = inn.groups[size_t(k % bench_fetch_groups)];
    g.articles[int(g.articles.size()) + 1] = bench_article(int(k), &id);
  }
  if (!inn.start()) {
    std::printf("the scripted upstream did not start\n");
    return false;
  }
  std::printf("scripted INN-like upstream: %ld articles in %d groups, replies in three writes after %d us\n",
              articles, bench_fetch_groups, turn_us);
  return true;
}

void inn_pull_figure(long articles, int groups, const std::initializer_list<int>& links) {
  const int saved = bench_fetch_groups;
  bench_fetch_groups = groups;
  inn_peer inn;
  if (inn_load(inn, articles))
    for (int con : links) {
      char how[100];
      std::snprintf(how, sizeof how, "pull from INN-like, con=%d, %d group%s", con, groups, groups == 1 ? "" : "s");
      bench_fetch_figure(how, pull_settings(con), inn.port, articles);
    }
  bench_fetch_groups = saved;
}

}  // namespace

int main(int argc, char** argv) {
  long articles = argc > 1 ? std::atol(argv[1]) : 100000;
  int links = argc > 2 ? std::atoi(argv[2]) : 4;
  bench_fetch_groups = argc > 3 ? std::atoi(argv[3]) : 40;
  long inn_articles = argc > 4 ? std::atol(argv[4]) : 50000;
  turn_us = argc > 5 ? std::atoi(argv[5]) : 250;
  bench_binary_set(argc, argv, 6);

  if (articles > 0) {
    char what[40];
    std::snprintf(what, sizeof what, "%d groups", bench_fetch_groups);
    torva_figure(articles, links, what);
    const int saved = bench_fetch_groups;
    bench_fetch_groups = 1;
    torva_figure(articles / 4, links, "1 group");
    bench_fetch_groups = saved;
  }

  if (inn_articles > 0) {
    inn_peer inn;
    if (!inn_load(inn, inn_articles)) return 1;
    char how[100];
    std::snprintf(how, sizeof how, "pull from INN-like, con=%d, %d groups", links, bench_fetch_groups);
    bench_fetch_figure(how, pull_settings(links), inn.port, inn_articles);
    bench_fetch_figure("STAT/NEXT walk from INN-like", bench_whole_groups, inn.port, inn_articles);
    bench_fetch_figure("streaming fetch from INN-like", bench_whole_groups + "SUCK_STREAM true\n", inn.port,
                       inn_articles);
    inn.stop();
    inn_pull_figure(inn_articles, 4, {links});
    inn_pull_figure(inn_articles, 1, {links, 2 * links});
  }
  return 0;
}
