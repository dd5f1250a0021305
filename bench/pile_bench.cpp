// Pile benchmark, in two parts.
//
// The pile pass: the spool of the expire benchmark (1,000,000 articles of
// about 2.2 KB in 100 groups, history arrivals over 30 days) stored in three
// piles whose buckets' ages follow the arrivals; each pass runs as the
// expire process does (expire mode, the master's commands answered at once)
// over a fresh copy of the spool and prints its whole time, the bucket
// trim, the db_patch_index read rate over the whole index and the pile
// history walk's lines per second beside the size of the deleted-article
// set. Pass "third": every pile keeps 20 days, so a third of the buckets go;
// pass "most": every pile keeps 3 days, so the deleted-article set holds
// about 1,000,000 entries.
//
// The resort: an index of about 1,100,000 records (100 groups, arrivals
// interleaved, as a spool of 1,000,000 articles with a tenth cross-posted
// has):
//   - the full-index patch pass (records read per second);
//   - the chunked resort with the default SORT_CHUNK and the stacked resort
//     of the same unsorted index: whole time, the readers' pause around the
//     switch, and the peak memory growth beside SORT_CHUNK x 30 bytes;
//   - with SORT_LASTMB, one sort of the newest records/15 and the longest
//     repair slice.
//
// Reading beside the pile pass: a real torva (SPAWN_EXPIRE) over a copy of
// the spool, one reader asking ARTICLE by message-id at random among the
// articles the pass keeps; its p99 while idle, then while the expire
// process runs the pass "third", leaving out the requests of the seconds in
// which the master held its index or paused for a switch (by the master's
// log lines).
//
// Usage: pile_bench [articles] [records] [torva binary]   (defaults 1000000,
// 1100000 and ../torva beside this program; 0 skips that part; the homes
// live in temporary directories removed at the end)
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench_expire_spool.h"
#include "bench/bench_spool.h"
#include "lib/config.h"
#include "lib/crash_point.h"
#include "lib/lib_proc.h"
#include "lib/log.h"
#include "maint/db_resort.h"
#include "maint/expire.h"
#include "newsdb/expire_rule.h"
#include "store/db_index.h"
#include "store/db_pile.h"
#include "store/db_sort.h"
#include "store/db_work.h"
#include "store/group_access.h"
#include "store/pile_rule.h"
// After the project's headers (TCP_NODELAY).
#include "bench/bench_server.h"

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

// ---- The pile pass ------------------------------------------------------------------

namespace {

std::string pile_rules(int days) {
  std::string d = " days " + std::to_string(days) + "\n";
  return "remember 60\npile 1 groups bench.group?,bench.group1?,bench.group2?" + d +
         "pile 2 groups bench.group3?,bench.group4?,bench.group5?" + d +
         "pile 3 groups bench.group6?,bench.group7?,bench.group8?,bench.group9?" + d;
}

void rules_load() { expire_rules_load(); }

// Bucket ages as the arrivals of their articles: fids are taken in storing
// order, the first 30 days ago.
void ages_spread() {
  std::vector<int> fids;
  for (int fid = 0; fid < DB_FIDS; fid++)
    if (dbn(fid)->inuse) fids.push_back(fid);
  time_t start = now() - 30 * expire_spool::DAY;
  for (size_t i = 0; i < fids.size(); i++)
    dbn(fids[i])->ctime = start + time_t(double(i) / double(fids.size()) * 30 * expire_spool::DAY);
  db_write_fid();
}

long pile_fill(long articles) { return expire_spool::fill(articles, rules_load, ages_spread); }

struct pile_result {
  int ok = 0;
  double total = 0, trim = 0, patch = 0, patch_sync = 0, walk = 0, cpu = 0;
  double patch_cpu = 0, walk_cpu = 0;  // CPU seconds: a busy machine stretches the wall time
  long records = 0, set = 0, buckets_before = 0, buckets_after = 0;
  long rss_before_kb = 0, rss_peak_kb = 0;
};

// The pass's moments, from its log lines and crash points.
bool pass_over = false;
clock_type::time_point step_start, trimmed, zeroed, patched, walk_from, walk_to, completed;
long set_at_walk = 0;

double cpu_now() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}
double cpu_step_start = 0, cpu_patched = 0, cpu_walk_from = 0, cpu_walk_to = 0;

long buckets_on_disk() {
  long n = 0;
  for (const auto& e : fs::recursive_directory_iterator("spool"))
    if (e.path().extension() == ".itm") n++;
  return n;
}

void pass_points(const char* name) {
  // Each block written back; the last one ends the zeroing.
  if (std::strcmp(name, "patch_index_mid") == 0) zeroed = clock_type::now();
  if (std::strcmp(name, "patch_index_synced") == 0) {
    patched = clock_type::now();
    cpu_patched = cpu_now();
  }
  if (std::strcmp(name, "pile_switch_before") == 0) {
    walk_to = clock_type::now();
    cpu_walk_to = cpu_now();
  }
}

pile_result pile_pass(int days) {
  pile_result r;
  std::ofstream("config/expire.conf") << pile_rules(days);
  log_level_set_value(L_INFO);
  set_expire_mode(1);
  db_alloc_groups();
  active_read();
  if (hist_load() != 1 || db_start() != 1) return r;
  expire_rules_load();
  expire_groups_set("");
  r.buckets_before = buckets_on_disk();
  r.records = long(db_index_length() / FREC_SIZE);
  std::ofstream("/proc/self/clear_refs") << "5";
  r.rss_before_kb = vm_kb("VmRSS:");
  crash_point_set(pass_points);
  auto start = clock_type::now();
  double cpu_start = cpu_now();
  clock_type::time_point patch_step{};
  double patch_step_cpu = 0;
  while (!pass_over) {
    step_start = clock_type::now();
    cpu_step_start = cpu_now();
    clock_type::time_point before = patched;
    expire_do();
    if (patched != before) {
      patch_step = step_start;
      patch_step_cpu = cpu_step_start;
    }
  }
  r.patch_cpu = cpu_patched - patch_step_cpu;
  r.walk_cpu = cpu_walk_to - cpu_walk_from;
  r.total = std::chrono::duration<double>(completed - start).count();
  r.cpu = cpu_now() - cpu_start;
  r.trim = std::chrono::duration<double>(trimmed - start).count();
  r.patch = std::chrono::duration<double>(patched - patch_step).count();
  r.patch_sync = std::chrono::duration<double>(patched - zeroed).count();
  r.walk = std::chrono::duration<double>(walk_to - walk_from).count();
  r.set = set_at_walk;
  r.rss_peak_kb = vm_kb("VmHWM:");
  crash_point_set(nullptr);
  r.ok = !expire_has_failed();
  db_close_all();
  hist_close();
  r.buckets_after = buckets_on_disk();
  return r;
}

// Runs the pass in a child over a fresh copy of the spool.
bool pile_pass_in_child(const std::string& base, const char* name, int days, long articles) {
  std::string home = expire_spool::copy_home(base, name);
  if (home.empty()) return false;
  pile_result r;
  bool got = expire_spool::run_in_child(home, [days] { return pile_pass(days); }, &r);
  fs::remove_all(home);
  if (!got || !r.ok) {
    std::printf("pile pass %s: FAILED\n", name);
    return false;
  }
  std::printf("pile pass %s (days %d, expire process): %.2f s; buckets %ld -> %ld, trimmed in %.2f s\n", name, days,
              r.total, r.buckets_before, r.buckets_after, r.trim);
  std::printf("  db_patch_index: %ld records in %.3f s, %.0f records/s; read and zeroed in %.3f s (%.0f records/s), "
              "then synced in %.3f s; %.3f CPU s (%.0f records per CPU second)\n",
              r.records, r.patch, r.records / r.patch, r.patch - r.patch_sync, r.records / (r.patch - r.patch_sync),
              r.patch_sync, r.patch_cpu, r.records / r.patch_cpu);
  std::printf("  history walk: %ld lines in %.2f s, %.0f lines/s (%.0f per CPU second), %ld entries in the "
              "deleted-article set\n",
              articles, r.walk, articles / r.walk, articles / r.walk_cpu, r.set);
  std::printf("  CPU %.2f s; peak memory %ld MB before the pass, grew by %ld MB\n", r.cpu, r.rss_before_kb / 1024,
              (r.rss_peak_kb - r.rss_before_kb) / 1024);
  return true;
}

bool read_beside_pass(const std::string& base, const std::string& binary, long articles);

bool pile_pass_bench(long articles, const std::string& binary) {
  std::string home = bench_home("pile_bench_spool", GROUPS);
  if (home.empty()) return false;
  std::ofstream("config/expire.conf") << pile_rules(30);
  auto start = clock_type::now();
  std::fflush(stdout);
  pid_t filler = fork();
  if (filler == 0) _exit(pile_fill(articles) == articles ? 0 : 1);
  int filled = -1;
  waitpid(filler, &filled, 0);
  if (!WIFEXITED(filled) || WEXITSTATUS(filled) != 0) {
    std::fprintf(stderr, "the spool could not be filled\n");
    return false;
  }
  std::printf("spool of %ld articles in %d groups, three piles, built in %.1f s\n", articles, GROUPS,
              seconds_since(start));
  bool ok = pile_pass_in_child(home, "third", 20, articles);
  ok = pile_pass_in_child(home, "most", 3, articles) && ok;
  if (fs::exists(binary)) {
    ok = read_beside_pass(home, binary, articles) && ok;
  } else {
    std::printf("no torva binary at %s: ARTICLE beside the pass not measured\n", binary.c_str());
  }
  fs::remove_all(home);
  return ok;
}

// ---- Reading beside the pass ------------------------------------------------------------

constexpr const char* MANAGER_PW = "PileBench77";

int seconds_of_day(time_t t) {
  tm local{};
  localtime_r(&t, &local);
  return local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
}

// The seconds of the day in which the master paused readers or held its
// index, from the log's "HH:MM:SS" stamps (a pause counts from its first
// second to the end of its last).
std::vector<std::pair<int, int>> pause_windows(const std::string& log) {
  static const char* const begins[] = {"function (index_pause)", "function (history_flush_pause)",
                                       "function (stop_write_dbi_index)", "function (slave_flush_pause)"};
  static const char* const ends[] = {"function (index_unpause)", "continuing after history_flush_unpause",
                                     "function (reread_dbi_index)", "received slave_flush_unpause"};
  std::vector<std::pair<int, int>> windows;
  int open[4] = {-1, -1, -1, -1};
  size_t at = 0;
  while (at < log.size()) {
    size_t end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(at, end - at);
    at = end + 1;
    int h = 0, m = 0, sec = 0;
    if (std::sscanf(line.c_str(), "%*d %d:%d:%d", &h, &m, &sec) != 3) continue;
    int t = h * 3600 + m * 60 + sec;
    for (int i = 0; i < 4; i++) {
      if (line.find(begins[i]) != std::string::npos && open[i] < 0) open[i] = t;
      if (line.find(ends[i]) != std::string::npos && open[i] >= 0) {
        windows.emplace_back(open[i], t + 1);
        open[i] = -1;
      }
    }
  }
  for (int i = 0; i < 4; i++)
    if (open[i] >= 0) windows.emplace_back(open[i], 86400 * 2);
  return windows;
}

struct sample {
  int second;     // of the day, at the request
  double ms;      // until the whole article was read
};

double p99(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(double(v.size()) * 0.99))];
}

std::string last_bad;  // the reply of a failed request

// One ARTICLE by message-id of an article the pass keeps, in the first
// READ_GROUPS groups (a reader's few groups, whose indexes stay loaded);
// ms, -1 on error.
constexpr long READ_GROUPS = 5;
double article_ms(bench_conn& c, long articles, uint64_t& seed) {
  long keep_from = articles / 2;
  long k = keep_from + long(mix(seed++) % uint64_t(articles - keep_from));
  k = k - k % expire_spool::GROUPS + k % READ_GROUPS;
  auto t = clock_type::now();
  if (!c.send_line("ARTICLE <" + std::to_string(k) + ".expire@example.com>")) return -1;
  std::string status = c.line();
  if (status.rfind("220 ", 0) != 0 || c.text() < 0) {
    last_bad = std::to_string(k) + ": " + status;
    return -1;
  }
  return seconds_since(t) * 1000;
}

bool read_beside_pass(const std::string& base, const std::string& binary, long articles) {
  std::string home = expire_spool::copy_home(base, "serve");
  if (home.empty()) return false;
  int port = bench_free_port();
  {
    std::ofstream(home + "/config/expire.conf") << pile_rules(20);
    bench_write_secret(home + "/work/kestrick.pass", std::string(MANAGER_PW) + "\n");
    std::ofstream conf(home + "/torva.conf", std::ios::app);
    conf << "PORT " << port << "\nBIND_IN 127.0.0.1\nNODNS true\nSPAWN_EXPIRE true\nLOGLVL info\nLOG_NNTP false\n"
         << "DEBUG_ROTATE 100000000\n";  // the pauses are read from one whole log
    std::ofstream(home + "/config/access.conf") << "127.0.0.1:rpi:::*\n";
    std::ofstream(home + "/config/newsfeeds.conf") << "site me\n  groups *\n";
  }
  pid_t pid = bench_start_server(binary, home);
  bench_conn c, m;
  c.fd = bench_connect(port, true);
  m.fd = bench_connect(port, true);
  bool ok = c.fd >= 0 && m.fd >= 0 && c.line().rfind("20", 0) == 0 && m.line().rfind("20", 0) == 0;
  uint64_t seed = 1;
  std::vector<double> idle;
  std::vector<sample> during;
  if (ok) {
    for (int i = 0; i < 200; i++) article_ms(c, articles, seed);  // warm
    auto start = clock_type::now();
    while (ok && seconds_since(start) < 10) {
      double ms = article_ms(c, articles, seed);
      ok = ms >= 0;
      idle.push_back(ms);
    }
  }
  std::string log_path = home + "/log/torva.log";
  auto log_text = [&] {
    std::ifstream in(log_path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  double pass_seconds = 0;
  if (ok) {
    ok = m.send_line(std::string("fcmd ") + MANAGER_PW + " expire");
    auto start = clock_type::now();
    while (ok && seconds_since(start) < 300) {
      time_t now_t = time(nullptr);
      double ms = article_ms(c, articles, seed);
      ok = ms >= 0;
      during.push_back({seconds_of_day(now_t), ms});
      if (during.size() % 200 == 0 && log_text().find("function (expire_done)") != std::string::npos) break;
    }
    pass_seconds = seconds_since(start);
  }
  std::string log = log_text();
  bool ended = log.find("function (expire_done)") != std::string::npos;
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!ok || !ended) {
    std::printf("ARTICLE beside the pile pass: FAILED (%s %s)\n", ok ? "the pass did not end" : "a request failed",
                last_bad.c_str());
    fs::remove_all(home);
    return false;
  }
  std::vector<std::pair<int, int>> windows = pause_windows(log);
  std::vector<double> outside, all;
  long paused = 0;
  for (const sample& s : during) {
    all.push_back(s.ms);
    bool in_pause = false;
    for (auto [from, to] : windows) in_pause = in_pause || (s.second >= from && s.second < to);
    if (in_pause)
      paused++;
    else
      outside.push_back(s.ms);
  }
  double idle99 = p99(idle), out99 = p99(outside);
  std::printf("ARTICLE beside the pile pass: idle p99 %.2f ms (%zu requests); during the pass (%.1f s) p99 %.2f ms "
              "outside the pauses (%zu requests), %.2f ms with them (%ld requests in %zu pause windows); "
              "aim at most %.2f ms\n",
              idle99, idle.size(), pass_seconds, out99, outside.size(), p99(all), paused, windows.size(),
              idle99 * 2 + 5);
  fs::remove_all(home);
  return true;
}

}  // namespace

// The pass's end, for the loop above.
void suck_set_idle() { pass_over = true; }

void log_to_listeners(const char* line) {
  if (std::strstr(line, "expire: pile, piles deleted, now patch the index")) trimmed = clock_type::now();
  if (std::strstr(line, "expire: pile, now process history file")) {
    walk_from = clock_type::now();
    cpu_walk_from = cpu_now();
    set_at_walk = pile_deleted_count();
  }
  if (std::strstr(line, "Expire completed")) completed = clock_type::now();
}

// ---- The resort ---------------------------------------------------------------------

namespace {

bool resort_bench(long records) {
  std::string home = bench_home("pile_bench", GROUPS);
  if (home.empty()) return false;
  long high = records / GROUPS + 1000;
  {
    std::ofstream active("work/active.dat");
    active << "TORVA V4.0\n";
    for (int g = 0; g < GROUPS; g++)
      active << "bench.group" << g << " " << high << " 1 y c 0 10 0 0 0 0 " << g + 1 << " 0 0\n";
  }
  if (!bench_spool_start()) return false;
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
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  long articles = argc > 1 ? std::atol(argv[1]) : 1000000;
  long records = argc > 2 ? std::atol(argv[2]) : 1100000;
  std::string binary = bench_program(argc, argv, 3);
  bool ok = true;
  if (articles > 0) ok = pile_pass_bench(articles, binary) && ok;
  if (records > 0) ok = resort_bench(records) && ok;
  return ok ? 0 : 1;
}
