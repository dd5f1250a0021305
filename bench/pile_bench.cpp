// Index resort and continuous-sort benchmark: builds an index of about
// 1,100,000 records (100 groups, arrivals interleaved, as a spool of
// 1,000,000 articles with a tenth cross-posted has) and prints:
//   - the full-index patch pass (records read per second);
//   - the chunked resort with the default SORT_CHUNK and the stacked resort
//     of the same unsorted index: whole time, the readers' pause around the
//     switch, and the peak memory growth beside SORT_CHUNK x 30 bytes;
//   - with SORT_LASTMB, one sort of the newest records/15 and the longest
//     repair slice.
//
// Usage: pile_bench [records]   (default 1100000; the home lives in a
// temporary directory that is removed at the end)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/bench_spool.h"
#include "lib/config.h"
#include "lib/crash_point.h"
#include "newsdb/group_access.h"
#include "store/db_index.h"
#include "store/db_pile.h"
#include "store/db_resort.h"
#include "store/db_sort.h"
#include "store/db_work.h"

namespace fs = std::filesystem;

namespace {

constexpr int GROUPS = 100;
using clock_type = std::chrono::steady_clock;

long vm_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  return -1;
}

// Restarts the peak resident size from the current one.
void peak_reset() { std::ofstream("/proc/self/clear_refs") << "5"; }

clock_type::time_point pause_from, pause_to;
void switch_clock(const char* name) {
  if (std::strcmp(name, "switch_new_complete") == 0) pause_from = clock_type::now();
  if (std::strcmp(name, "switch_tables_written") == 0) pause_to = clock_type::now();
}

void add_records(long from, long count) {
  for (long k = from; k < from + count; k++) {
    int g = static_cast<int>(k % GROUPS);
    Add_idx(static_cast<int>((k / 5000) % 9000), g, static_cast<int>(k / GROUPS + 1), static_cast<int>(k % 5000) * 2200,
            2200);
  }
  db_index_flush();
}

void resort_run(const char* name, long records) {
  long rss = vm_kb("VmRSS:");
  peak_reset();
  auto start = clock_type::now();
  int steps = 0;
  while (db_resort_step() == 0) steps++;
  double total = seconds_since(start);
  long grown_mb = (vm_kb("VmHWM:") - rss) / 1024;
  double pause = std::chrono::duration<double>(pause_to - pause_from).count();
  std::printf("%-8s resort: %.2f s (%d steps, %.0f records/s), switch pause %.3f s, peak memory +%ld MB "
              "(SORT_CHUNK %d x 30 bytes = %ld MB)\n",
              name, total, steps + 1, records / total, pause, grown_mb, db_sort_chunk(),
              static_cast<long>(db_sort_chunk()) * 30 / 1000000);
}

}  // namespace

int main(int argc, char** argv) {
  long records = argc > 1 ? std::atol(argv[1]) : 1100000;
  std::string home = bench_home("pile_bench", GROUPS);
  if (home.empty()) return 1;
  long high = records / GROUPS + 1000;
  {
    std::ofstream active("work/active.dat");
    active << "TORVA V4.0\n";
    for (int g = 0; g < GROUPS; g++)
      active << "bench.group" << g << " " << high << " 1 y c 0 10 0 0 0 0 " << g + 1 << " 0 0\n";
  }
  if (!bench_spool_start()) return 1;
  auto start = clock_type::now();
  add_records(0, records);
  std::printf("index: %ld records in %.2f s\n", records, seconds_since(start));
  db_write_last();
  db_close_all();
  for (const char* f : {"dbi.idx", "dbfirst.idx", "dblast.idx"})
    fs::copy_file("work/" + std::string(f), "work/" + std::string(f) + ".keep", fs::copy_options::overwrite_existing);
  db_init_idx();

  start = clock_type::now();
  db_patch_index();
  double patch = seconds_since(start);
  std::printf("db_patch_index: %.3f s, %.0f records/s\n", patch, records / patch);

  crash_point_set(switch_clock);
  resort_run("chunked", records);

  db_close_all();
  for (const char* f : {"dbi.idx", "dbfirst.idx", "dblast.idx"})
    fs::copy_file("work/" + std::string(f) + ".keep", "work/" + std::string(f), fs::copy_options::overwrite_existing);
  std::ofstream("torva.conf", std::ios::app) << "REINDEX_STACK true\n";
  config_read();
  db_init_idx();
  resort_run("stacked", records);
  crash_point_set(nullptr);

  // The continuous sort: a tenth more arrives, then one sort and its repair.
  std::ofstream("torva.conf", std::ios::app) << "SORT_LASTMB true\n";
  config_read();
  add_records(records, records / 10);
  start = clock_type::now();
  sort_lastmb();
  double sort_ms = seconds_since(start) * 1000;
  int slices = 0;
  double worst = 0;
  while (sort_lastmb_running()) {
    auto s = clock_type::now();
    sort_lastmb_scan();
    worst = std::max(worst, seconds_since(s) * 1000);
    slices++;
  }
  std::printf("sort_lastmb: %.1f ms for %ld records; repair %d slices, longest %.1f ms\n", sort_ms,
              static_cast<long>(db_index_length() / FREC_SIZE / 15), slices, worst);
  db_close_all();
  fs::remove_all(home);
  return 0;
}
