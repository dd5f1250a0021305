// Expire benchmark: builds a spool of about 2.2 KB articles in 100 groups
// (a tenth cross-posted to a second group) whose history arrivals spread
// evenly over 30 days, then times two complete expire passes, each over a
// fresh copy of it:
//   A  time-ordered: every group keeps 15 days, so the older half expires
//      and whole old buckets empty;
//   B  interleaved: half the groups keep 2 days, half 30, so every bucket
//      is about half freed and the purge copies the other half.
// For each pass it prints the whole time, the history walk's lines per
// second, the purge's bytes moved and rate beside what dd (bs=1M,
// conv=fdatasync) copies of the same buckets, and the growth of peak memory
// over the size before the pass.
//
// Usage: expire_bench [articles] [A|B|AB]   (default 1000000 AB; the spool
// lives in a temporary directory that is removed at the end)
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "bench/bench_expire_spool.h"
#include "bench/bench_spool.h"
#include "lib/config.h"
#include "lib/lib_time.h"
#include "lib/log.h"
#include "lib/str.h"
#include "maint/expire.h"
#include "newsdb/expire_rule.h"
#include "newsdb/hist.h"
#include "store/db_add.h"
#include "store/db_bucket.h"
#include "store/db_start.h"
#include "store/group.h"

namespace fs = std::filesystem;

namespace {

using expire_spool::GROUPS;

long g_articles = 0;

long fill(long articles) { return expire_spool::fill(articles); }

// ---- One pass -------------------------------------------------------------------

struct pass_result {
  int ok = 0;
  double total = 0, walk = 0, kill = 0, del = 0, purge = 0;
  double total_cpu = 0, walk_cpu = 0, purge_cpu = 0;
  long lines = 0;
  long bytes_moved = 0;
  long buckets_before = 0, buckets_after = 0;
  long bucket_bytes_before = 0, bucket_bytes_after = 0;
  long rss_before_kb = 0, rss_peak_kb = 0;
  int steps = 0;
};

bool pass_over = false;
enum phase { P_OTHER, P_WALK, P_KILL, P_DEL, P_PURGE, P_COUNT };
phase current = P_OTHER;
double phase_time[P_COUNT];
double phase_cpu[P_COUNT];  // CPU seconds of the process: on a busy machine
                            // the wall time also counts waiting for a core
auto phase_since = std::chrono::steady_clock::now();
double cpu_since = 0;

double cpu_now() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

void switch_phase(phase p) {
  auto t = std::chrono::steady_clock::now();
  double c = cpu_now();
  phase_time[current] += std::chrono::duration<double>(t - phase_since).count();
  phase_cpu[current] += c - cpu_since;
  phase_since = t;
  cpu_since = c;
  current = p;
}

long status_kb(const char* field) {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  long kb = 0;
  size_t n = std::strlen(field);
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, field, n) == 0) kb = std::atol(line + n + 1);
  std::fclose(f);
  return kb;
}

std::map<std::string, long> bucket_sizes() {
  std::map<std::string, long> sizes;
  for (const auto& e : fs::recursive_directory_iterator("spool"))
    if (e.path().extension() == ".itm") sizes[e.path().string()] = long(e.file_size());
  return sizes;
}

}  // namespace

// The pass's end, for the loop below.
void suck_set_idle() { pass_over = true; }

// The delete phases' log lines mark their steps.
void log_to_listeners(const char* line) {
  if (std::strstr(line, "expire: dokill"))
    switch_phase(P_KILL);
  else if (std::strstr(line, "expire: write .del files"))
    switch_phase(P_DEL);
  else if (std::strstr(line, "expire: purge db files"))
    switch_phase(P_PURGE);
}

namespace {

pass_result run_pass(const char* rules) {
  pass_result r;
  std::ofstream("config/expire.conf") << rules;
  log_level_set_value(L_INFO);
  db_alloc_groups();
  active_read();
  if (hist_load() != 1 || db_start() != 1) return r;
  expire_rules_load();
  expire_groups_set("");
  std::map<std::string, long> before = bucket_sizes();
  r.buckets_before = long(before.size());
  for (auto& [name, size] : before) r.bucket_bytes_before += size;
  r.lines = g_articles;
  // The peak from here on.
  int fd = open("/proc/self/clear_refs", O_WRONLY);
  if (fd >= 0) {
    if (write(fd, "5", 1) != 1) std::perror("clear_refs");
    close(fd);
  }
  r.rss_before_kb = status_kb("VmRSS:");
  auto start = std::chrono::steady_clock::now();
  phase_since = start;
  double cpu_start = cpu_now();
  cpu_since = cpu_start;
  current = P_OTHER;
  while (!pass_over) {
    if (expire_state() == 1 && current != P_WALK) switch_phase(P_WALK);
    expire_do();
    r.steps++;
  }
  switch_phase(P_OTHER);
  r.total = seconds_since(start);
  r.total_cpu = cpu_now() - cpu_start;
  r.walk_cpu = phase_cpu[P_WALK];
  r.purge_cpu = phase_cpu[P_PURGE];
  r.rss_peak_kb = status_kb("VmHWM:");
  r.walk = phase_time[P_WALK];
  r.kill = phase_time[P_KILL];
  r.del = phase_time[P_DEL];
  r.purge = phase_time[P_PURGE];
  std::map<std::string, long> after = bucket_sizes();
  r.buckets_after = long(after.size());
  for (auto& [name, size] : after) {
    r.bucket_bytes_after += size;
    auto was = before.find(name);
    long grew = was == before.end() ? size : size - was->second;
    // A bucket removed and its number used again for a purge output.
    if (was != before.end() && size < was->second) grew = size;
    if (grew > 0) r.bytes_moved += grew;
  }
  r.ok = !expire_has_failed();
  db_shutdown();
  hist_close();
  return r;
}

// Copies the first buckets (up to 256 MB) with dd; MB/s.
double dd_rate(const std::string& home) {
  std::map<std::string, long> sizes;
  for (const auto& e : fs::recursive_directory_iterator(home + "/spool"))
    if (e.path().extension() == ".itm") sizes[e.path().string()] = long(e.file_size());
  long bytes = 0;
  double took = 0;
  int n = 0;
  for (auto& [name, size] : sizes) {
    if (bytes > 256L << 20) break;
    std::string out = home + "/dd_copy." + std::to_string(n++);
    std::string cmd = "dd if=" + name + " of=" + out + " bs=1M conv=fdatasync status=none";
    auto t = std::chrono::steady_clock::now();
    if (std::system(cmd.c_str()) != 0) return 0;
    took += seconds_since(t);
    bytes += size;
    fs::remove(out);
  }
  return took > 0 ? double(bytes) / took / 1e6 : 0;
}

void report(const char* name, const pass_result& r, double dd) {
  if (!r.ok) {
    std::printf("pass %s: FAILED\n", name);
    return;
  }
  std::printf("pass %s: %.2f s in %d steps; walk %.2f s (%.0f lines/s), kill %.2f s, .del %.2f s, purge %.2f s\n", name,
              r.total, r.steps, r.walk, r.walk > 0 ? double(r.lines) / r.walk : 0, r.kill, r.del, r.purge);
  std::printf("  CPU %.2f s: walk %.2f s (%.0f lines per CPU second), purge %.2f s\n", r.total_cpu, r.walk_cpu,
              r.walk_cpu > 0 ? double(r.lines) / r.walk_cpu : 0, r.purge_cpu);
  double rate = r.purge > 0 ? double(r.bytes_moved) / r.purge / 1e6 : 0;
  std::printf("  buckets %ld (%.0f MB) -> %ld (%.0f MB); purge moved %.0f MB at %.0f MB/s", r.buckets_before,
              double(r.bucket_bytes_before) / 1e6, r.buckets_after, double(r.bucket_bytes_after) / 1e6,
              double(r.bytes_moved) / 1e6, rate);
  if (dd > 0 && r.bytes_moved > 0) std::printf(" (%.0f%% of dd's %.0f MB/s)", rate / dd * 100, dd);
  std::printf("\n  peak memory %ld MB before the pass, grew by %ld MB\n", r.rss_before_kb / 1024,
              (r.rss_peak_kb - r.rss_before_kb) / 1024);
}

// Runs the pass in a child over a fresh copy of the spool.
bool pass_in_child(const std::string& base, const char* name, const char* rules) {
  std::string home = expire_spool::copy_home(base, name);
  if (home.empty()) return false;
  pass_result r;
  bool got = expire_spool::run_in_child(home, [rules] { return run_pass(rules); }, &r);
  double dd = got ? dd_rate(home) : 0;
  if (got) report(name, r, dd);
  if (!std::getenv("EXPIRE_BENCH_KEEP")) fs::remove_all(home);
  return got && r.ok;
}

}  // namespace

int main(int argc, char** argv) {
  g_articles = argc > 1 ? std::atol(argv[1]) : 1000000;
  std::string which = argc > 2 ? argv[2] : "AB";
  std::string home = bench_home("expire_bench", GROUPS);
  if (home.empty()) return 2;
  auto start = std::chrono::steady_clock::now();
  std::fflush(stdout);
  pid_t filler = fork();
  if (filler == 0) _exit(fill(g_articles) == g_articles ? 0 : 1);
  int filled = -1;
  waitpid(filler, &filled, 0);
  if (!WIFEXITED(filled) || WEXITSTATUS(filled) != 0) {
    std::fprintf(stderr, "the spool could not be filled\n");
    return 1;
  }
  std::printf("spool of %ld articles in %d groups built in %.1f s\n", g_articles, GROUPS, seconds_since(start));
  bool ok = true;
  if (which.find('A') != std::string::npos)
    ok = pass_in_child(home, "A", "remember 60\nupto 101 groups * default 15\n") && ok;
  if (which.find('B') != std::string::npos)
    ok = pass_in_child(home, "B",
                       "remember 60\nupto 101 groups * default 30\n"
                       "upto 101 groups bench.group?,bench.group1?,bench.group2?,bench.group3?,bench.group4? "
                       "default 2\n") &&
         ok;
  if (!std::getenv("EXPIRE_BENCH_KEEP")) fs::remove_all(home);
  return ok ? 0 : 1;
}
