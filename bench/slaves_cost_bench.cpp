// What the reader slaves cost the master, on the default start: the
// configuration `make run` makes (scripts/quickstart_conf.sh, ports moved
// to free ones), started as scripts/run.sh starts it. A feed peer from
// 127.0.0.2 streams `articles` articles of about 2 KB in ten groups
// (CHECK/TAKETHIS, 100 in flight) into PORT, first with one torva alone
// (SLAVE_N 1), then with jorsil, its master and `slaves` reader slaves
// (SLAVE_N slaves+1), each run on a fresh spool made as bench_run.h
// makes it. Printed: the master's CPU
// time per stored article and per 100,000, the ratio of the group's to
// the lone torva's, and the slaves' CPU time. While the feed runs, a probe
// feeds one article to a group of its own every 100 ms (IHAVE from
// 127.0.0.2 on a connection of its own) and, after its 235, asks a reader
// slave in turn for the group until the new article shows: the time from
// the 235 until a slave serves the article by number (median, 99th
// percentile, longest); then the same for 2 s with nothing else coming.
// In the lone run the probe asks the torva itself, so that both runs do
// the same work. The load generator runs on the same cores as the
// servers.
//
// The two runs alternate for `rounds` rounds (3 unless given) and the
// medians are printed: the machine's load moves the figures of one run.
//
//   slaves_cost_bench [TORVA_BIN [SCRIPTS_DIR [articles [slaves [rounds]]]]]
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_server.h"
#include "bench/bench_stream.h"
#include "bench/bench_run.h"

namespace {

namespace fs = std::filesystem;
using steady = std::chrono::steady_clock;

// The default configuration with SLAVE_N slave_n (1: one torva alone),
// the ten bench groups and the probe's group, started as run.sh starts it.
bool start_run(bench_run* r, const std::string& torva, const std::string& scripts, int slave_n) {
  if (!bench_run_make(r, torva, scripts, slave_n == 1, slave_n)) return false;
  std::ofstream(r->dir / "run/work/active.dat", std::ios::app) << "bench.probe 0 1 y\n";
  return bench_run_start(r);
}

// The high number GROUP bench.probe shows on a connection (greeting read).
long probe_high(bench_conn& c) {
  long n = -1, low = -1, high = -1;
  if (!c.send_line("GROUP bench.probe") || std::sscanf(c.line().c_str(), "211 %ld %ld %ld", &n, &low, &high) != 3)
    return -1;
  return high;
}

struct probe_figures {
  std::vector<double> waits;  // seconds from the 235 until a slave served it
  long lost = 0;              // not shown within 10 s
};

// Every 100 ms until done: one article into bench.probe through PORT
// (feed_port), which goes to the master, then GROUP on the readers in turn until it shows.
void probe(int feed_port, const std::vector<int>& reader_ports, const std::string& tag,
           const std::atomic<bool>& done, probe_figures* out) {
  bench_conn feed;
  feed.fd = bench_connect_from("127.0.0.2", feed_port);
  if (feed.fd < 0 || feed.line().empty()) return;
  std::vector<bench_conn> readers(reader_ports.size());
  for (size_t k = 0; k < readers.size(); k++) {
    readers[k].fd = bench_connect(reader_ports[k], true);
    if (readers[k].fd < 0 || readers[k].line().empty()) return;
  }
  std::string date = bench_date_now();
  long last_high = probe_high(readers[0]);
  for (int i = 0; !done; i++) {
    auto next = steady::now() + std::chrono::milliseconds(100);
    std::string id = "<" + tag + std::to_string(i) + "@slaves.cost>";
    feed.send_line("IHAVE " + id);
    if (feed.line().rfind("335", 0) != 0) break;
    std::string text = "Path: peer.test!not-for-mail\r\nFrom: probe <p@slaves.cost>\r\nNewsgroups: bench.probe\r\n"
                       "Subject: probe " + std::to_string(i) + "\r\nMessage-ID: " + id + "\r\nDate: " + date +
                       "\r\n\r\nprobe\r\n.\r\n";
    ::send(feed.fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (feed.line().rfind("235", 0) != 0) break;
    auto acked = steady::now();
    bench_conn& r = readers[size_t(i) % readers.size()];
    bool seen = false;
    while (!seen && steady::now() - acked < std::chrono::seconds(10)) {
      long high = probe_high(r);
      seen = high > last_high;
      if (seen) last_high = high;
      if (!seen) std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    if (seen)
      out->waits.push_back(std::chrono::duration<double>(steady::now() - acked).count());
    else
      out->lost++;
    std::this_thread::sleep_until(next);
  }
  close(feed.fd);
  for (bench_conn& r : readers) close(r.fd);
}

struct run_figures {
  bool ok = false;
  long stored = 0;
  double seconds = 0;
  long master_us = 0;  // the master's CPU time during the feed
  long slaves_us = 0;
  probe_figures probes;
  probe_figures quiet;  // the same for 2 s after the feed, with nothing else coming
};

// The feed into PORT (feed_port) while the probe runs; the CPU times of the
// master (pid) and of the slaves.
run_figures feed_run(int feed_port, pid_t master, const std::vector<pid_t>& slaves,
                     const std::vector<int>& reader_ports, int articles) {
  run_figures f;
  std::string date = bench_date_now();
  std::vector<std::string> texts;
  for (int i = 0; i < articles; i++) texts.push_back(bench_article(i, 2000, date, "<c" + std::to_string(i) + "@b>"));
  auto slaves_cpu = [&] {
    long sum = 0;
    for (pid_t p : slaves) sum += std::max(0L, bench_cpu_us(p));
    return sum;
  };
  int fd = bench_connect_from("127.0.0.2", feed_port);  // bench_stream reads the greeting
  if (fd < 0) return f;
  std::atomic<bool> done{false};
  long m0 = bench_cpu_us(master), s0 = slaves_cpu();
  std::thread prober(probe, feed_port, reader_ports, "probe", std::cref(done), &f.probes);
  bench_stream_result r = bench_stream(fd, texts, [&](int i) { return "<c" + std::to_string(i) + "@b>"; }, 100);
  done = true;
  prober.join();
  f.master_us = bench_cpu_us(master) - m0;
  f.slaves_us = slaves_cpu() - s0;
  std::atomic<bool> quiet_done{false};
  std::thread quiet(probe, feed_port, reader_ports, "quiet", std::cref(quiet_done), &f.quiet);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  quiet_done = true;
  quiet.join();
  close(fd);
  f.ok = r.ok;
  f.stored = r.stored;
  f.seconds = r.seconds;
  return f;
}

double per_article(const run_figures& f) { return f.stored ? double(f.master_us) / double(f.stored) : 0; }

void report(const char* what, const run_figures& f) {
  double per = per_article(f);
  std::printf("  %-22s %7ld stored in %6.1f s (%6.0f/s): master %6.1f us CPU per article, %6.2f s per 100k",
              what, f.stored, f.seconds, f.seconds > 0 ? f.stored / f.seconds : 0.0, per, per * 100000 / 1e6);
  if (f.slaves_us) std::printf("; slaves %.1f us per article in all", double(f.slaves_us) / double(f.stored));
  std::printf("\n");
  for (const probe_figures* p : {&f.probes, &f.quiet}) {
    std::vector<double> w = p->waits;
    std::sort(w.begin(), w.end());
    if (w.empty()) continue;
    std::printf("  %-22s %zu probes%s: served after median %.4f s, 99%% %.4f s, longest %.4f s, %ld not within 10 s\n",
                "", w.size(), p == &f.quiet ? " after the feed" : " during the feed", w[w.size() / 2],
                w[std::min(w.size() - 1, w.size() * 99 / 100)], w.back(), p->lost);
  }
  std::fflush(stdout);
}

// One torva alone, or the master and `slaves` reader slaves under jorsil,
// on a fresh spool: the feed's figures.
run_figures run_once(const std::string& torva, const std::string& scripts, int slaves, int articles) {
  bench_run r;
  run_figures f;
  if (!start_run(&r, torva, scripts, slaves + 1)) {
    bench_run_remove(&r);
    return f;
  }
  pid_t master = bench_run_master(r);
  std::vector<pid_t> others;
  for (pid_t p : bench_run_processes(r))
    if (p != master && bench_cmdline(p).find("jorsil") == std::string::npos) others.push_back(p);
  int base = bench_setting_of(r.dir / "run/torva.conf", "SLAVE_PORTS");
  std::vector<int> reader_ports;
  for (int k = 1; k <= slaves; k++) reader_ports.push_back(base + k);
  if (slaves == 0) reader_ports.push_back(r.port);
  bool up = master > 0 && others.size() == size_t(slaves) && bench_wait_for([&] {
    for (int p : reader_ports)
      if (bench_group_count(bench_connect(p), "bench.probe") < 0) return false;
    return true;
  }, 120);
  if (up)
    f = feed_run(r.port, master, others, reader_ports, articles);
  else
    std::fprintf(stderr, "the run did not come up (see %s)\n", r.dir.c_str());
  if (f.ok)
    bench_run_remove(&r);
  else
    bench_run_stop(&r);
  return f;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::string torva = bench_program(argc, argv, 1);
  std::string scripts = bench_run_scripts(argc, argv, 2);
  int articles = argc > 3 ? std::atoi(argv[3]) : 100000;
  int slaves = argc > 4 ? std::atoi(argv[4]) : 8;
  int rounds = argc > 5 ? std::max(1, std::atoi(argv[5])) : 3;
  std::printf("The default start, %d articles of 2 KB in 10 groups from a feed peer, 100 in flight; %d rounds\n",
              articles, rounds);
  std::vector<double> alone_us, group_us, ratios, waits;
  long lost = 0;
  for (int round = 1; round <= rounds; round++) {
    std::printf("round %d\n", round);
    run_figures one = run_once(torva, scripts, 0, articles);
    report("torva alone:", one);
    run_figures many = run_once(torva, scripts, slaves, articles);
    char what[60];
    std::snprintf(what, sizeof what, "master, %d slaves:", slaves);
    report(what, many);
    if (!one.ok || !many.ok || per_article(one) <= 0) return 1;
    alone_us.push_back(per_article(one));
    group_us.push_back(per_article(many));
    ratios.push_back(per_article(many) / per_article(one));
    for (const probe_figures* p : {&many.probes, &many.quiet}) {
      waits.insert(waits.end(), p->waits.begin(), p->waits.end());
      lost += p->lost;
    }
  }
  std::sort(waits.begin(), waits.end());
  std::printf("median of %d rounds: master %.1f us CPU per article alone, %.1f us with %d slaves: %.2f times\n",
              rounds, median(alone_us), median(group_us), slaves, median(ratios));
  if (!waits.empty())
    std::printf("a slave served a new article after median %.4f s, longest %.4f s; %ld not within 10 s\n",
                waits[waits.size() / 2], waits.back(), lost);
  return 0;
}
