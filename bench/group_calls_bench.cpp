// System calls per POST and per IHAVE on the default start, summed over
// every process of the group: what `make run` starts (bench_run.h: jorsil,
// the master, one reader slave per core up to 8), with SPAM_NPOST raised so
// that the posting delay does not start. A reader on 127.0.0.1 posts
// through jorsil (which hands it to a slave, which hands each post to the
// master); a feed peer from 127.0.0.2 offers articles by IHAVE (jorsil
// hands it to the master). Each article of about 2 KB is sent after its
// 340 or 335 and its 240 or 235 awaited before the next. After a warm-up
// (buckets, index and history open, the links made), every thread of
// every process is traced (ptrace) while `posts` posts and then `ihave`
// offers go by; the calls the group makes while idle, counted as long
// again afterwards with nothing sent, are taken off. Prints the calls per article, by
// process and by kind. The figures are counts, never times.
//
//   group_calls_bench [TORVA_BIN [SCRIPTS_DIR [posts [ihave]]]]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_server.h"
#include "bench/bench_stream.h"
#include "bench/bench_run.h"
#include "bench/bench_syscalls.h"

namespace {

namespace fs = std::filesystem;

// Posts (or offers by IHAVE) articles first .. first+count-1 over c, each
// answer awaited: the number taken.
long transfer(bench_conn& c, bool post, int first, int count, const std::string& date) {
  long taken = 0;
  for (int i = first; i < first + count; i++) {
    std::string id = std::string("<") + (post ? "gpost" : "gihave") + std::to_string(i) + "@calls.bench>";
    if (!c.send_line(post ? std::string("POST") : "IHAVE " + id)) break;
    std::string go = c.line();
    if (go.rfind(post ? "340" : "335", 0) != 0) {
      std::fprintf(stderr, "article %d: %s", i, go.c_str());
      if (go.empty()) break;
      continue;
    }
    if (!c.send_all(bench_article(i, 2000, date, id))) break;
    std::string done = c.line();
    if (done.rfind(post ? "240" : "235", 0) == 0)
      taken++;
    else
      std::fprintf(stderr, "article %d: %s", i, done.c_str());
    if (done.empty()) break;
  }
  return taken;
}

// What a process of the group is, from its command line.
std::string role_of(const bench_run& run, pid_t pid) {
  if (bench_cmdline(pid).find("jorsil") != std::string::npos) return "jorsil";
  return pid == bench_run_master(run) ? "master" : "slaves";
}

// The counts of every thread of the group while work() runs.
struct group_count {
  std::map<std::string, long> by_process;  // role: calls
  std::map<long, long> by_kind;
  long total = 0;
  double seconds = 0;
};

template <class Work>
bool count_group(const bench_run& run, group_count* out, Work work) {
  std::vector<std::unique_ptr<bench_syscalls>> counters;
  std::vector<std::string> owner;
  for (pid_t pid : bench_run_processes(run))
    for (pid_t tid : bench_threads(pid)) {
      counters.push_back(std::make_unique<bench_syscalls>());
      if (!bench_syscalls_start(counters.back().get(), tid, pid)) {
        counters.pop_back();
        std::fprintf(stderr, "cannot trace thread %d of process %d (ptrace refused)\n", int(tid), int(pid));
        for (auto& c : counters) bench_syscalls_stop(c.get());
        return false;
      }
      owner.push_back(role_of(run, pid));
    }
  auto t0 = std::chrono::steady_clock::now();
  work();
  out->seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  for (size_t i = 0; i < counters.size(); i++) {
    bench_syscalls_stop(counters[i].get());
    out->total += counters[i]->total;
    out->by_process[owner[i]] += counters[i]->total;
    for (const auto& [nr, n] : counters[i]->counts) out->by_kind[nr] += n;
  }
  return true;
}

// Calls per article, the idle calls of as long taken off.
void report(const char* what, const group_count& busy, const group_count& idle, long taken) {
  double idle_rate = idle.seconds > 0 ? double(idle.total) / idle.seconds : 0;
  double n = double(std::max(taken, 1L));
  double per = (double(busy.total) - idle_rate * busy.seconds) / n;
  std::printf("%s: %.2f system calls per article summed over the group (%ld articles in %.1f s traced;"
              " %.2f before the idle %.1f calls/s are taken off)\n",
              what, per, taken, busy.seconds, double(busy.total) / n, idle_rate);
  for (const auto& [name, calls] : busy.by_process) {
    double idle_calls = 0;
    if (auto it = idle.by_process.find(name); it != idle.by_process.end())
      idle_calls = double(it->second) / std::max(idle.seconds, 1e-9) * busy.seconds;
    std::printf("  %-7s %7.2f\n", name.c_str(), (double(calls) - idle_calls) / n);
  }
  std::vector<std::pair<long, long>> kinds(busy.by_kind.begin(), busy.by_kind.end());
  std::sort(kinds.begin(), kinds.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  for (const auto& [nr, calls] : kinds) {
    double idle_calls = 0;
    if (auto it = idle.by_kind.find(nr); it != idle.by_kind.end())
      idle_calls = double(it->second) / std::max(idle.seconds, 1e-9) * busy.seconds;
    double each = (double(calls) - idle_calls) / n;
    if (each >= 0.05) std::printf("    %-14s %.2f\n", bench_syscall_name(nr).c_str(), each);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string torva = bench_program(argc, argv, 1);
  std::string scripts = bench_run_scripts(argc, argv, 2);
  int posts = argc > 3 ? std::atoi(argv[3]) : 500;
  int ihave = argc > 4 ? std::atoi(argv[4]) : 1000;
  bench_run run;
  if (!bench_run_make(&run, torva, scripts, false)) return 1;
  bench_set_setting(run.dir / "run/torva.conf", "SPAM_NPOST", "1000000");
  if (!bench_run_start(&run)) {
    bench_run_remove(&run);
    return 1;
  }
  int status = 1;
  std::string date = bench_date_now();
  bench_conn reader, feed;
  reader.fd = bench_connect(run.port, true);
  feed.fd = bench_connect_from("127.0.0.2", run.port);
  size_t processes = bench_run_processes(run).size();
  if (reader.fd < 0 || feed.fd < 0 || reader.line().rfind("20", 0) != 0 || feed.line().rfind("20", 0) != 0) {
    std::fprintf(stderr, "the group did not greet on port %d\n", run.port);
  } else if (transfer(reader, true, 0, 20, date) != 20 || transfer(feed, false, 0, 20, date) != 20) {
    std::fprintf(stderr, "the warm-up was not taken whole\n");
  } else {
    std::printf("group_calls: the default start, jorsil with %zu torva processes, articles of about 2 KB, each answer awaited\n",
                processes - 1);
    long posted = 0, offered = 0;
    group_count post_calls, ihave_calls, idle;
    bool traced = count_group(run, &post_calls, [&] { posted = transfer(reader, true, 1000, posts, date); }) &&
                  count_group(run, &ihave_calls, [&] { offered = transfer(feed, false, 1000, ihave, date); }) &&
                  count_group(run, &idle, [&] {
                    std::this_thread::sleep_for(std::chrono::duration<double>(
                        std::max(post_calls.seconds, ihave_calls.seconds)));
                  });
    if (traced) {
      report("POST", post_calls, idle, posted);
      report("IHAVE", ihave_calls, idle, offered);
      status = posted == posts && offered == ihave ? 0 : 1;
    }
  }
  if (reader.fd >= 0) close(reader.fd);
  if (feed.fd >= 0) close(feed.fd);
  bench_run_remove(&run);
  return status;
}
