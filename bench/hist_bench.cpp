// History benchmark: adds 2,000,000 message-ids of a realistic form (most
// from one domain) and asks hist_seen about 1,000,000 ids, half known and
// half new; prints lookups per second, chain lengths and memory per id. For
// comparison the same ids are then indexed with 10007 buckets (one per 500
// bytes of an empty history) and with 600000 (a count divisible by 8).
//
// Usage: hist_bench [ids] [lookups]   (the history lives in a temporary
// directory that is removed at the end)
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "lib/config.h"
#include "newsdb/hist.h"

namespace {

uint64_t mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// Id number k: a time-and-counter local part, 60% from one big site.
const char* id_of(uint64_t k) {
  static char id[128];
  uint64_t r = mix(k);
  const char* alphabet = "0123456789abcdefghijklmnopqrstuvwxyz";
  char local[16];
  for (int i = 0; i < 10; ++i) local[i] = alphabet[(r >> (i * 5)) % 36];
  local[10] = 0;
  if (r % 100 < 60)
    std::snprintf(id, sizeof id, "<%s.%llu@news.example.com>", local, (unsigned long long)k);
  else
    std::snprintf(id, sizeof id, "<%s$%llu@host%llu.example.net>", local, (unsigned long long)(k % 9973),
                  (unsigned long long)(r % 2000));
  return id;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void report(const char* title, long ids, long lookups) {
  hist_index_stats s = hist_stats();
  // Half of the questions are about ids added, half about new ones.
  auto start = std::chrono::steady_clock::now();
  long found = 0;
  for (long q = 0; q < lookups; ++q) {
    uint64_t k = (q % 2) ? uint64_t(ids) + uint64_t(q) : mix(uint64_t(q)) % uint64_t(ids);
    found += hist_seen(id_of(k));
  }
  double took = seconds_since(start);
  std::printf("%s\n", title);
  std::printf("  buckets %d, used %d, nodes %lld\n", s.buckets, s.buckets_used, (long long)s.nodes);
  std::printf("  chains: longest %d, mean %.2f per used bucket, %.2f per bucket\n", s.longest,
              s.buckets_used ? double(s.nodes) / s.buckets_used : 0.0,
              s.buckets ? double(s.nodes) / s.buckets : 0.0);
  std::printf("  memory per id: %.2f bytes (nodes %lld, heads %lld bytes)\n",
              double(s.node_bytes + s.head_bytes) / double(ids), (long long)s.node_bytes,
              (long long)s.head_bytes);
  std::printf("  hist_seen: %ld lookups in %.3f s, %.0f per second, %ld found (expected %ld)\n",
              lookups, took, double(lookups) / took, found, lookups / 2);
}

}  // namespace

int main(int argc, char** argv) {
  long ids = argc > 1 ? std::atol(argv[1]) : 2000000;
  long lookups = argc > 2 ? std::atol(argv[2]) : 1000000;
  char tmpl[] = "/tmp/hist_bench_XXXXXX";
  if (!mkdtemp(tmpl)) return 2;
  std::string home = tmpl;
  std::string hdir = home + "/history";
  std::filesystem::create_directories(hdir);
  for (const char* sub : {"config", "work", "log", "spool"}) std::filesystem::create_directories(home + "/" + sub);
  {
    std::ofstream conf(home + "/torva.conf");
    conf << "CONFIG " << home << "/config\nWORKAREA " << home << "/work\nLOGDIR " << home
         << "/log\nHISTORY " << hdir << "\nSPOOL " << home << "/spool\nLOGLVL error\n";
  }
  if (chdir(home.c_str()) != 0) return 2;
  config_file_set((home + "/torva.conf").c_str());
  config_read();

  if (hist_load() != 1) return 1;
  auto start = std::chrono::steady_clock::now();
  for (long k = 0; k < ids; ++k)
    if (hist_add(id_of(uint64_t(k)), "", "", "misc.test/1 ") != 1) return 1;
  hist_flush();
  double took = seconds_since(start);
  std::printf("added %ld ids in %.2f s (%.0f per second, written 798 at a time), history.dat %lld bytes\n",
              ids, took, double(ids) / took, (long long)std::filesystem::file_size(hdir + "/history.dat"));

  // The durable path: every line handed to the system before the next add.
  long committed = ids / 100;
  start = std::chrono::steady_clock::now();
  for (long k = 0; k < committed; ++k) {
    hist_add(id_of(uint64_t(ids) * 4 + uint64_t(k)), "", "", "misc.test/1 ");
    hist_commit();
  }
  took = seconds_since(start);
  std::printf("added %ld ids with hist_commit after each in %.2f s (%.0f per second)\n", committed, took,
              double(committed) / took);
  hist_flush();

  report("index built here (HIST_BUCKETS_NEW):", ids, lookups);

  start = std::chrono::steady_clock::now();
  if (hist_reload() != 1) return 1;
  std::printf("history.idx loaded in %.2f s\n", seconds_since(start));

  // Other bucket counts: an index of only its two head records makes the
  // load index every line of history.dat.
  for (int n : {10007, 600000}) {
    {
      int32_t head[6] = {5, 5, 5, n, 0, 0};
      std::ofstream idx(hdir + "/history.idx", std::ios::binary | std::ios::trunc);
      idx.write(reinterpret_cast<const char*>(head), sizeof head);
    }
    start = std::chrono::steady_clock::now();
    if (hist_load() != 1) return 1;
    std::printf("history.dat indexed in %.2f s\n", seconds_since(start));
    char title[80];
    std::snprintf(title, sizeof title, "%d buckets (for comparison):", n);
    report(title, ids, lookups);
  }

  hist_close();
  std::filesystem::remove_all(home);
  return 0;
}
