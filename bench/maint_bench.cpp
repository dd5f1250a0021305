// Spool maintenance benchmark, overview part: stores N small articles in
// 100 groups with a complete overview file per group, then times
//   fast:     the fast expiry of every group's file (the older half of each
//             group's lines dropped);
//   rewrite:  the full rewrite of every group's file on the copy path (every
//             line found in the old file);
//   sliced:   the full rewrite of one 200,000-article group unsliced, in
//             one-second slices and in the shortest slices (the resume must
//             not walk the directory from its start);
//   rebuild:  the index rebuilt from the buckets by the rebuild mode;
//   refeed:   the refeed of one feed from the history the rebuild made.
//
// The rebuild's line also gives the process's peak memory during it.
//
// Usage: maint_bench [articles]   (default 1000000; the spool lives in a
// temporary directory that is removed at the end)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/bench_spool.h"
#include "lib/config.h"
#include "lib/str.h"
#include "maint/db_rebuild.h"
#include "maint/expire.h"
#include "maint/expire_maint.h"
#include "newsdb/hist.h"
#include "newsdb/xover_expire.h"
#include "newsdb/xover_file.h"
#include "store/db_add.h"
#include "store/group_access.h"

namespace {

// The kernel's peak resident size (VmHWM) is reset before a phase, so the
// figure read after it is that phase's own peak.
void peak_reset() { std::ofstream("/proc/self/clear_refs") << "5"; }

long peak_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

constexpr int GROUPS = 100;
constexpr int BIG_ARTICLES = 200000;
int quanta = 100000;

std::string head_of(int g, int n) {
  return "Path: bench!not-for-mail\r\nFrom: poster" + std::to_string(n % 977) +
         "@example.org\r\nNewsgroups: bench.group" + std::to_string(g) +
         "\r\nSubject: a subject line of ordinary length, number " + std::to_string(n) +
         "\r\nDate: Tue, 4 Jan 2022 10:00:00 GMT\r\nMessage-ID: <" + std::to_string(g) + "." +
         std::to_string(n) + "@bench>\r\nLines: 1\r\n";
}

// Stores articles 1..count of the group and writes its overview file.
bool fill_group(int g, int count, string_object* s) {
  std::ofstream file(xover_file(g), std::ios::binary);
  for (int n = 1; n <= count; n++) {
    std::string h = head_of(g, n);
    str_set(s, (h + "\r\nbody\r\n").c_str());
    if (db_add(g, n, s) != 1) return false;
    str_set(s, h.c_str());
    string_object* rec = xover_line(s, n);
    file.write(str_data(rec), str_len(rec) - 2);
    file.put('\n');
  }
  setend(g, count);
  setstart(g, 1);
  setrange(g, count);
  return true;
}

}  // namespace

int expire_quanta_get() { return quanta; }

int main(int argc, char** argv) {
  long articles = argc > 1 ? std::atol(argv[1]) : 1000000;
  if (articles < GROUPS * 100) articles = GROUPS * 100;
  std::string home = bench_home("maint_bench", GROUPS + 1);
  if (home.empty()) return 1;
  // The large group's directory holds all its articles.
  std::ofstream(home + "/torva.conf", std::ios::app) << "MAX_ITEMS 300000\n";
  config_read();
  db_alloc_groups();
  db_init();
  if (hist_load() != 1 || db_start() != 1) {
    std::fprintf(stderr, "store did not start\n");
    return 1;
  }
  std::filesystem::create_directories(std::filesystem::path(xover_file(0)).parent_path());
  string_object* s = str_new();
  int per_group = int(articles / GROUPS);
  auto start = std::chrono::steady_clock::now();
  for (int g = 0; g < GROUPS; g++)
    if (!fill_group(g, per_group, s)) {
      std::fprintf(stderr, "store failed\n");
      return 1;
    }
  std::printf("spool:   %ld articles in %d groups stored with overview in %.1f s\n",
              long(per_group) * GROUPS, GROUPS, seconds_since(start));

  // Full rewrite, copy path: every line comes from the old file.
  start = std::chrono::steady_clock::now();
  for (int g = 0; g < GROUPS; g++) Expire_xover(g);
  double rewrite = seconds_since(start);
  std::printf("rewrite: %ld lines in %d groups in %.2f s, %.0f lines/s (%s)\n",
              long(per_group) * GROUPS, GROUPS, rewrite, per_group * GROUPS / rewrite,
              xover_fill_text());

  // Fast expiry: the older half of every group goes.
  start = std::chrono::steady_clock::now();
  for (int g = 0; g < GROUPS; g++) {
    setstart(g, per_group / 2);
    setrange(g, per_group - per_group / 2 + 1);
  }
  for (int g = 0; g < GROUPS; g++) Expire_xover_fast(g);
  double fast = seconds_since(start);
  std::printf("fast:    %ld lines in %d groups in %.2f s, %.0f lines/s\n", long(per_group) * GROUPS,
              GROUPS, fast, per_group * GROUPS / fast);

  // One large group, unsliced and in one-second slices.
  int big = GROUPS;
  start = std::chrono::steady_clock::now();
  if (!fill_group(big, BIG_ARTICLES, s)) return 1;
  std::printf("big:     %d articles stored in %.1f s\n", BIG_ARTICLES, seconds_since(start));
  quanta = 100000;
  while (!Expire_xover(big)) {
  }
  // Timed after a first pass, so both runs find the directory loaded.
  start = std::chrono::steady_clock::now();
  while (!Expire_xover(big)) {
  }
  double whole = seconds_since(start);
  struct {
    const char* what;
    int quanta;
  } runs[] = {{"one-second slices", 0}, {"slices of 79 articles", -1}};
  for (auto& r : runs) {
    quanta = r.quanta;  // 0: a slice ends when the clock's second changes; -1: at once
    int slices = 1;
    start = std::chrono::steady_clock::now();
    while (!Expire_xover(big)) slices++;
    double sliced = seconds_since(start);
    std::printf("sliced:  %d lines unsliced %.2f s, %s: %d slices %.2f s, ratio %.2f\n",
                BIG_ARTICLES, whole, r.what, slices, sliced, sliced / whole);
  }

  // The index rebuilt from the buckets (with the history lines it adds),
  // then the refeed of one feed from that history.
  struct {
    const char* what;
    void (*set)();
  } modes[] = {{"rebuild", [] {
                  rebuild_set_index(1);
                  expire_set_rebuild_index();
                }},
               {"refeed", [] { expire_set_refeed(1); }}};
  for (auto& m : modes) {
    peak_reset();
    m.set();
    long steps = 0;
    start = std::chrono::steady_clock::now();
    while (expire_modes_step()) steps++;
    double t = seconds_since(start);
    std::printf("%-8s %ld articles in %.1f s, %.0f articles/s, %ld steps, peak memory %ld kB\n", m.what,
                long(per_group) * GROUPS + BIG_ARTICLES, t,
                double(long(per_group) * GROUPS + BIG_ARTICLES) / t, steps, peak_kb());
  }

  str_free(s);
  db_close_all();
  if (chdir("/") == 0) std::filesystem::remove_all(home);
  return 0;
}
