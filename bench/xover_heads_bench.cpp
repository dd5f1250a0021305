// Overview records built from stored heads: what XOVER costs in a group
// whose overview is not kept (yet), where every record is made from the
// article's head and, when the head gives no Lines count, the body's lines
// are counted from the store.
//
// Fills one group of a spool in a temporary directory through item_store
// with articles whose bodies have the given size, with or without a Lines
// header, under an active.dat line that keeps no overview; then builds the
// record of every article through item_xover, as XOVER of the whole group
// does, twice (the memory cache emptied in between). The first XOVER makes
// the group keep its overview from then on, as a reader's does. Prints
// records per second and how many records have a Lines value.
//
// usage: xover_heads_bench [articles=100000] [body bytes=2000] [lines header 0|1]
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/bench_spool.h"
#include "lib/str.h"
#include "newsdb/item_access.h"
#include "newsdb/xover_cache.h"
#include "newsdb/xover_file.h"
#include "store/group_access.h"

namespace {

std::string body;        // of every article
bool lines_header = false;

void article(string_object* text, long k, const char* date) {
  str_printf(text,
             "Path: feed.example.net!poster\r\nFrom: poster%ld@example.com\r\nNewsgroups: bench.group0\r\n"
             "Subject: article %ld of a group without overview\r\nMessage-ID: <%ld@heads.bench>\r\n"
             "Date: %s\r\n%s\r\n",
             k % 977, k, k, date, lines_header ? "Lines: 40\r\n" : "");
  str_append_bytes(text, body.data(), long(body.size()));
}

}  // namespace

int main(int argc, char** argv) {
  long articles = argc > 1 ? std::atol(argv[1]) : 100000;
  long body_bytes = argc > 2 ? std::atol(argv[2]) : 2000;
  lines_header = argc > 3 && std::atoi(argv[3]) != 0;
  if (articles < 30) articles = 30;
  for (long at = 0; at < body_bytes; at += 72) body += std::string(70, 'b') + "\r\n";

  std::string home = bench_home("torva_xover_heads_bench", 1);
  if (home.empty()) return 1;
  // The quick start's line: the group's overview is not kept.
  std::ofstream(home + "/work/active.dat") << "TORVA V4.0\nbench.group0 0 1 y c\n";
  auto start = std::chrono::steady_clock::now();
  long stored = bench_fill_spool(articles, article);
  std::printf("fill:    %ld of %ld articles of %ld body bytes stored in %.2f s\n", stored, articles,
              long(body.size()), seconds_since(start));
  if (stored != articles || !bench_spool_start()) return 1;
  int g = group_find("bench.group0");
  int low = 0, high = 0;
  item_range(g, &low, &high);

  for (int pass = 1; pass <= 2; pass++) {
    xover_cache_reset();
    auto t = std::chrono::steady_clock::now();
    long found = 0, with_lines = 0;
    for (int n = low; n <= high; n++) {
      string_object* rec = item_xover_timed(g, n);
      if (!rec) continue;
      found++;
      // Lines is the eighth field: the seventh TAB is followed by it.
      const char* p = str_data(rec);
      for (int tabs = 0; *p && tabs < 7; p++)
        if (*p == '\t') tabs++;
      with_lines += *p != '\t' && *p != '\r';
    }
    double s = seconds_since(t);
    std::printf("xover %d: %ld records (%ld with Lines) in %.2f s, %.0f records/s\n", pass, found,
                with_lines, s, double(found) / s);
  }
  db_shutdown();
  std::filesystem::remove_all(home);
  return 0;
}
