// Acceptance benchmark: feeds generated articles of about 2 KB, each posted
// to 1 to 3 of 100 groups, through item_store into an empty spool (checks,
// numbering, head rewrite, store, history handed to the system, overview
// records, feeds), then reads the overview of the largest group whole.
// Prints articles stored per second (overall and per tenth of the run, so a
// cost that grows with the spool shows), overview records read per second
// and the peak memory.
//
// Usage: item_store_bench [articles=200000]   (the spool lives in a
// temporary directory that is removed at the end)
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/bench_spool.h"
#include "lib/config.h"
#include "lib/mem.h"
#include "lib/msg.h"
#include "lib/str.h"
#include "newsdb/hist.h"
#include "newsdb/item_store.h"
#include "newsdb/xover_cache.h"
#include "newsdb/xover_file.h"
#include "newsdb/xover_rec.h"
#include "store/db_bucket.h"
#include "store/db_start.h"
#include "store/dbi.h"
#include "store/group.h"

namespace {

constexpr int GROUPS = 100;

// Article k: most go to one group, some to two or three; group 0 gets a
// share of its own, so it is the largest.
void article(string_object* s, long k, const char* date) {
  uint64_t r = mix(uint64_t(k));
  long first = (r % 5 == 0) ? 0 : long(r % GROUPS);
  str_truncate(s, 0);
  str_printf(s, "Path: feed.example.net!poster\r\nFrom: poster%ld@example.com\r\nNewsgroups: bench.group%ld",
             long(r % 977), first);
  int more = (r >> 20) % 10 == 0 ? 1 + int((r >> 24) % 2) : 0;
  for (int i = 1; i <= more; i++) str_printf(s, ",bench.group%ld", long((first + i * 37) % GROUPS));
  str_printf(s,
             "\r\nSubject: Re: an ordinary subject line, article %ld\r\nMessage-ID: <%ld.%lx@bench.example.com>\r\n"
             "Date: %s\r\nReferences: <%ld.%lx@bench.example.com>\r\nLines: 30\r\n\r\n",
             k, k, long(r & 0xffff), date, k - 1, long(mix(uint64_t(k - 1)) & 0xffff));
  for (int line = 0; line < 30; line++)
    str_printf(s, "body line %02d of article %08ld, some words to fill the line up\r\n", line, k);
}

}  // namespace

int main(int argc, char** argv) {
  long articles = argc > 1 ? std::atol(argv[1]) : 200000;
  if (articles < 10) articles = 10;
  std::string home = bench_home("item_store_bench", GROUPS);
  if (home.empty()) return 2;
  dbi_set_nbuffer(0);
  if (!bench_spool_start()) return 1;
  const char* date = bench_date();

  string_object* text = str_new();
  auto start = std::chrono::steady_clock::now();
  auto tenth_start = start;
  long bytes = 0, refused = 0;
  long tenth = articles / 10 > 0 ? articles / 10 : 1;
  std::printf("per tenth (articles per second):");
  for (long k = 1; k <= articles; k++) {
    article(text, k, date);
    bytes += str_len(text);
    if (item_store(text, item_origin{}) != 1) refused++;
    if (k % tenth == 0) {
      std::printf(" %.0f", double(tenth) / seconds_since(tenth_start));
      std::fflush(stdout);
      tenth_start = std::chrono::steady_clock::now();
    }
  }
  xover_write_cache_flush();
  xover_close();
  double took = seconds_since(start);
  std::printf("\nstored %ld articles (%.0f bytes each on average, %ld refused) in %.2f s: %.0f per second\n",
              articles, double(bytes) / double(articles), refused, took, double(articles) / took);
  std::printf("%s", post_stats());

  int largest = 0;
  for (int g = 1; g < GROUPS; g++)
    if (getend(g) - getstart_raw(g) > getend(largest) - getstart_raw(largest)) largest = g;
  xover_cache_reset();
  start = std::chrono::steady_clock::now();
  long found = 0, read_bytes = 0;
  for (int n = getstart_raw(largest); n <= getend(largest); n++) {
    string_object* rec = item_xover_timed(largest, n);
    if (!rec) continue;
    found++;
    read_bytes += str_len(rec);
  }
  took = seconds_since(start);
  std::printf("overview of %s: %ld records (%ld bytes) read in %.3f s: %.0f per second\n", group_name(largest),
              found, read_bytes, took, double(found) / took);

  rusage use{};
  getrusage(RUSAGE_SELF, &use);
  std::printf("peak memory: %ld KB resident, %lld KB through the allocator\n", use.ru_maxrss,
              (long long)(mem_peak() / 1024));
  str_free(text);
  hist_flush();
  db_shutdown();
  std::filesystem::remove_all(home);
  return refused ? 1 : 0;
}
