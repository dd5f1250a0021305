// Start-up check benchmark: the writer reads the whole index once at every
// start to refuse a damaged one and to learn each group's highest number.
// Writes an index of N records over 1000 groups (default 5,000,000, 100 MB),
// then times that pass (db_index_survey) and the group checks after it;
// prints records per second and MB per second.
//
// Usage: startup_bench [records]   (the files live in a temporary directory
// that is removed at the end)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_spool.h"
#include "store/db_bucket.h"
#include "store/db_index.h"
#include "store/group.h"
#include "store/le_bytes.h"

namespace {

constexpr int GROUPS = 1000;

// The index: record k is article k / GROUPS + 1 of gid k % GROUPS + 1, in
// bucket k / 20000, each linked to the gid's next.
bool write_index(const std::string& path, long records) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  std::vector<unsigned char> chunk;
  for (long k = 0; k < records; k++) {
    unsigned char b[FREC_SIZE];
    int gid = int(k % GROUPS) + 1;
    long next = k + GROUPS < records ? (k + GROUPS) * FREC_SIZE : -1;
    le_put16(b, int(k / 20000) % DB_FIDS);
    le_put16(b + 2, gid);
    le_put32(b + 4, int32_t(k / GROUPS + 1));
    le_put32(b + 8, int32_t((k % 20000) * 2000));
    le_put32(b + 12, 2000);
    le_put32(b + 16, int32_t(next));
    chunk.insert(chunk.end(), b, b + FREC_SIZE);
    if (chunk.size() >= (1 << 20)) {
      if (std::fwrite(chunk.data(), 1, chunk.size(), f) != chunk.size()) return false;
      chunk.clear();
    }
  }
  bool ok = std::fwrite(chunk.data(), 1, chunk.size(), f) == chunk.size();
  return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  long records = argc > 1 ? std::atol(argv[1]) : 5000000;
  std::string home = bench_home("startup_bench", GROUPS);
  if (home.empty()) return 2;
  db_alloc_groups();
  active_read();
  std::string path = home + "/work/dbi.idx";
  if (!write_index(path, records)) return 1;

  idx_survey survey;
  auto start = std::chrono::steady_clock::now();
  if (db_index_survey(path.c_str(), &survey) != 1 || survey.records != records || survey.invalid != 0) return 1;
  double took = seconds_since(start);
  double mb = double(records) * FREC_SIZE / 1e6;
  std::printf("index pass: %ld records (%.0f MB) in %.3f s: %.0f records per second, %.0f MB per second\n",
              records, mb, took, double(records) / took, mb / took);

  start = std::chrono::steady_clock::now();
  char reason[400];
  if (!group_store_names_check(survey, reason, sizeof reason)) return 1;
  group_store_marks_check(survey);
  std::printf("group checks over %d groups: %.3f ms\n", GROUPS, seconds_since(start) * 1000);
  std::filesystem::remove_all(home);
  return 0;
}
