// Group list benchmark: a downstream D takes an upstream U's LIST of
// `groups` (100,000) groups and creates them all, while a reader keeps
// asking D for GROUP and LIST.
//
//   1. U, a real torva on loopback, carries the groups in its active file.
//   2. D (MAX_GROUPS above the count) holds ten groups of its own (enough
//      not to fetch a list at start); its manager asks "getgroups" for
//      site 1 (U). The figure is the time until D's active.dat holds the
//      list's last group (written once the whole list is done; watched on
//      disk, as a request would wake D's loop and hide an idle wait), and
//      the number of U's groups D then lists.
//   3. Meanwhile a reader on D sends GROUP and LIST ACTIVE for D's own
//      group, five times a second: its worst and mean answer times.
// The servers are stopped and their directories removed (BENCH_KEEP keeps
// them).
//
// The upstream client cuts a list past 6,000,000 bytes: with these names
// that is about 130,000 groups, and a longer list never completes here.
//
// usage: list_bench [groups=100000] [torva binary]
//        (the binary defaults to ../torva beside this program)
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

// bench_spool.h first: bench_server.h brings a TCP_NODELAY macro.
#include "bench/bench_spool.h"
#include "bench/bench_server.h"
#include "bench/bench_upstream.h"

namespace {

const std::string manager_pass = "BenchPa55";

// Group i of U: 1,000 hierarchies of names about 30 characters long.
std::string list_group(long i) {
  return "bench.h" + std::to_string(i % 1000) + ".list.group" + std::to_string(i);
}

std::string upstream_active(long groups) {
  std::string text = "TORVA V4.0\n";
  for (long i = 0; i < groups; i++) text += list_group(i) + " 0 1 y n 0 0\n";
  return text;
}

// A reader's answer times while the list is processed.
struct reader_figures {
  double worst_group = 0, worst_list = 0, total = 0;
  long asked = 0;
};

// Times one request; the multi-line LIST answer is read to its "." line.
double timed(upstream_conn& c, const std::string& request, bool multi) {
  auto start = std::chrono::steady_clock::now();
  std::string reply = c.ask(request);
  if (multi && reply.rfind("215", 0) == 0)
    for (std::string l = c.line(); !l.empty() && l != ".\r\n"; l = c.line()) {
    }
  return seconds_since(start);
}

void reader_run(int port, const std::atomic<bool>& stop, reader_figures& out) {
  upstream_conn c(port);
  while (!stop) {
    double g = timed(c, "GROUP bench.local0\r\n", false);
    double l = timed(c, "LIST ACTIVE bench.local0\r\n", true);
    out.worst_group = std::max(out.worst_group, g);
    out.worst_list = std::max(out.worst_list, l);
    out.total += g + l;
    out.asked += 2;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

// U's groups in D's full LIST.
long listed(int port) {
  upstream_conn c(port);
  if (c.ask("LIST\r\n").rfind("215", 0) != 0) return -1;
  long count = 0;
  for (std::string l = c.line(); !l.empty() && l != ".\r\n"; l = c.line())
    if (l.rfind("bench.h", 0) == 0) count++;
  return count;
}

}  // namespace

int main(int argc, char** argv) {
  long groups = argc > 1 ? std::atol(argv[1]) : 100000;
  bench_binary_set(argc, argv, 2);
  const std::string max_groups = "MAX_GROUPS " + std::to_string(groups + 1000) + "\n";

  bench_upstream u;
  auto made = std::chrono::steady_clock::now();
  if (!u.make("listu", upstream_active(groups), max_groups) || !u.start()) {
    std::printf("the upstream did not start\n");
    return 1;
  }
  std::printf("upstream: %ld groups, started in %.1f s\n", groups, seconds_since(made));

  bench_upstream d;
  std::string local = "TORVA V4.0\n";
  for (int i = 0; i < 10; i++) local += "bench.local" + std::to_string(i) + " 0 1 y n 0 0\n";
  if (!d.make("listd", local,
              max_groups + "NNTP_FEEDER 127.0.0.1:" + std::to_string(u.port) + "\n")) {
    std::printf("the downstream could not be made\n");
    return 1;
  }
  bench_write_secret(d.home + "/work/kestrick.pass", std::string(manager_pass) + "\n");
  if (!d.start()) {
    std::printf("the downstream did not start\n");
    return 1;
  }

  std::atomic<bool> stop{false};
  reader_figures reader;
  std::thread reading(reader_run, d.port, std::cref(stop), std::ref(reader));

  upstream_conn manager(d.port);
  auto start = std::chrono::steady_clock::now();
  manager.send("fcmd " + manager_pass + " getgroups\r\n");
  for (std::string l = manager.line(); !l.empty() && l.rfind("281", 0) != 0; l = manager.line()) {
  }
  // Watched through D's files, not by asking D: a request would wake its
  // loop and hide an idle wait between slices.
  const std::string last = "\n" + list_group(groups - 1) + " ";
  const std::string active = d.home + "/work/active.dat";
  double took = -1;
  for (;;) {
    std::ifstream in(active);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.find(last) != std::string::npos) {
      took = seconds_since(start);
      break;
    }
    if (seconds_since(start) > 600) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  stop = true;
  reading.join();
  if (took < 0) {
    std::printf("list of %ld groups: the last group never appeared in 600 s\n", groups);
    return 1;
  }
  long have = listed(d.port);
  std::printf("list of %ld groups: processed in %.2f s (%.0f groups/s); %ld of them listed; downstream peak "
              "memory %ld KB\n",
              groups, took, double(groups) / took, have, bench_peak_kb(d.pid));
  std::printf("reader during the run: %ld requests, worst GROUP %.3f s, worst LIST %.3f s, mean %.4f s\n",
              reader.asked, reader.worst_group, reader.worst_list,
              reader.asked ? reader.total / double(reader.asked) : 0.0);
  return have == groups ? 0 : 1;
}
