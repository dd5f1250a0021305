// Spool store benchmark: stores 200,000 articles of about 2 KB into 100
// groups (each handed to the system before the next, as the acceptance
// pipeline needs), then reads 100,000 of them at random by group and number,
// head and whole body; prints articles per second for both and the peak
// memory.
//
// Usage: store_bench [articles] [reads]   (the spool lives in a temporary
// directory that is removed at the end)
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/bench_spool.h"
#include "lib/config.h"
#include "lib/mem.h"
#include "lib/str.h"
#include "store/db_add.h"
#include "store/db_bucket.h"
#include "store/db_get.h"
#include "store/db_start.h"
#include "store/dbi.h"
#include "store/group.h"

namespace {

constexpr int GROUPS = 100;

// Article k: a head naming it and a body of about 2 KB.
void article(string_object* s, long k) {
  str_truncate(s, 0);
  str_printf(s,
             "Path: bench!not-for-mail\r\nFrom: poster%ld@example.com\r\nNewsgroups: bench.group%ld\r\n"
             "Subject: article %ld\r\nMessage-ID: <%ld.bench@example.com>\r\n"
             "Date: Mon, 1 Jan 2024 00:00:00 GMT\r\nLines: 30\r\n\r\n",
             k % 977, k % GROUPS, k, k);
  for (int line = 0; line < 30; line++)
    str_printf(s, "body line %02d of article %08ld, some words to fill the line up\r\n", line, k);
}

}  // namespace

int main(int argc, char** argv) {
  long articles = argc > 1 ? std::atol(argv[1]) : 200000;
  long reads = argc > 2 ? std::atol(argv[2]) : 100000;
  std::string home = bench_home("store_bench", GROUPS);
  if (home.empty()) return 2;
  dbi_set_nbuffer(0);  // as the server sets it from the spool size
  db_alloc_groups();
  active_read();
  if (db_start() != 1) return 1;

  string_object* text = str_new();
  auto start = std::chrono::steady_clock::now();
  long bytes = 0;
  for (long k = 0; k < articles; k++) {
    article(text, k);
    bytes += str_len(text);
    if (db_add(int(k % GROUPS), int(k / GROUPS) + 1, text) != 1) return 1;
  }
  double took = seconds_since(start);
  std::printf("stored %ld articles (%.0f bytes each on average) in %.2f s: %.0f per second\n", articles,
              double(bytes) / double(articles), took, double(articles) / took);

  start = std::chrono::steady_clock::now();
  long failed = 0, read_bytes = 0;
  long per_group = articles / GROUPS;
  for (long q = 0; q < reads; q++) {
    uint64_t r = mix(uint64_t(q));
    int g = int(r % GROUPS);
    int n = int((r >> 16) % uint64_t(per_group)) + 1;
    string_object* head = db_get_head(g, n);
    if (!head) {
      failed++;
      continue;
    }
    read_bytes += str_len(head);
    int next = 0;
    string_object* body = db_get_body(g, n, 0, 100000, &next);
    if (!body || next != -1) failed++;
    if (body) read_bytes += str_len(body);
  }
  took = seconds_since(start);
  std::printf("read %ld articles at random (head and body, %ld bytes) in %.2f s: %.0f per second, %ld failed\n",
              reads, read_bytes, took, double(reads) / took, failed);

  rusage use{};
  getrusage(RUSAGE_SELF, &use);
  std::printf("peak memory: %ld KB resident, %lld KB through the allocator; directory %ld nodes\n", use.ru_maxrss,
              (long long)(mem_peak() / 1024), db_dir_nodes());
  str_free(text);
  db_shutdown();
  std::filesystem::remove_all(home);
  return failed ? 1 : 0;
}
