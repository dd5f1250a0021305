// Reading benchmark: newsreaders against a real torva over loopback.
//
// Fills a spool in a temporary directory with generated articles of about
// 2 KB (through item_store, before the server starts) in buckets small
// enough that the spool spans at least BUCKETS_WANTED of them, so that
// random reads move over many buckets as on a real spool; starts torva over
// it on a free port of 127.0.0.1 and measures:
//   1. one reader that waits for each reply, asking ARTICLE group:number at
//      random: ARTICLE replies per second (each status line and article
//      should leave the server in one write);
//   2. one reader fetching XOVER of whole groups: overview lines per
//      second;
//   3. `readers` concurrent readers, each repeating GROUP of a random group,
//      XOVER of the whole group and `per_group` ARTICLE by number at random
//      in it: commands per second, MB/s, and XOVER lines per second;
//   4. `readers` concurrent readers asking only ARTICLE by number: the
//      server's CPU time per ARTICLE (user + system, from /proc), on
//      servers started afresh, three times each with command logging off
//      and with LOG_NNTP and LOGLVL info, in turn; the medians show the
//      cost of an ARTICLE and of logging each command;
//   5. the same readers once more on a fresh server, after a second of
//      warming up, with its system calls counted (ptrace, so on a run of
//      its own): system calls per ARTICLE and the kinds that make them.
// Prints the server's peak memory (VmHWM) at the end. The server is stopped
// and the directory removed.
//
// usage: read_bench [articles=20000] [readers=8] [seconds=5] [torva binary]
//        (the binary defaults to ../torva beside this program)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_spool.h"
#include "lib/config.h"
#include "lib/msg.h"
#include "lib/str.h"
#include "newsdb/hist.h"
#include "newsdb/item_store.h"
#include "newsdb/xover_cache.h"
#include "newsdb/xover_file.h"
#include "newsdb/xover_rec.h"
#include "store/db_bucket.h"
#include "store/db_start.h"
#include "store/group.h"
#include "store/group_access.h"

#include "bench/bench_server.h"
#include "bench/bench_syscalls.h"

namespace {

constexpr int GROUPS = 4;
constexpr int PER_GROUP_ARTICLES = 100;  // ARTICLE commands after each XOVER
constexpr int ROUNDS = 3;                // ARTICLE-only runs with logging off and on
constexpr long BUCKETS_WANTED = 150;     // buckets the spool spans at least
constexpr long ARTICLE_BYTES = 2300;     // about, with the bucket header

using conn = bench_conn;

void article(string_object* s, long k, const char* date) {
  str_truncate(s, 0);
  str_printf(s,
             "Path: feed.example.net!poster\r\nFrom: poster%ld@example.com\r\nNewsgroups: bench.group%ld\r\n"
             "Subject: an ordinary subject line, article %ld\r\nMessage-ID: <%ld@read.bench>\r\n"
             "Date: %s\r\nLines: 30\r\n\r\n",
             k % 977, k % GROUPS, k, k, date);
  for (int line = 0; line < 30; line++)
    str_printf(s, "body line %02d of article %08ld, some words to fill the line up\r\n", line, k);
}

// Fills the spool before the server starts; the articles stored.
long fill_spool(long articles) { return bench_fill_spool(articles, article); }

struct group_range {
  int low = 0, high = 0;
};

// Phase 1: one reader, one ARTICLE at a time.
void serial_articles(int port, const std::vector<group_range>& ranges, double seconds) {
  conn c;
  c.fd = bench_connect(port, true);
  if (c.fd < 0 || c.line().empty()) {
    std::printf("serial: no connection\n");
    return;
  }
  long done = 0, failed = 0;
  uint64_t r = 1;
  auto start = std::chrono::steady_clock::now();
  while (seconds_since(start) < seconds) {
    r = mix(r);
    int g = int(r % GROUPS);
    int n = ranges[size_t(g)].low + int((r >> 8) % uint64_t(ranges[size_t(g)].high - ranges[size_t(g)].low + 1));
    c.send_line("ARTICLE bench.group" + std::to_string(g) + ":" + std::to_string(n));
    std::string status = c.line();
    if (status.empty()) break;
    if (status.rfind("220 ", 0) == 0) {
      if (c.text() < 0) break;
      done++;
    } else {
      failed++;
    }
  }
  double took = seconds_since(start);
  std::printf("serial ARTICLE, waiting for each reply: %ld in %.2f s: %.0f per second (%ld not 220), %.1f MB/s\n",
              done, took, double(done) / took, failed, double(c.bytes) / took / 1e6);
  c.send_line("QUIT");
  close(c.fd);
}

// Phase 2: one reader fetching the overview of whole groups.
void serial_xover(int port, const std::vector<group_range>& ranges, double seconds) {
  conn c;
  c.fd = bench_connect(port, true);
  if (c.fd < 0 || c.line().empty()) {
    std::printf("xover: no connection\n");
    return;
  }
  long lines = 0, failed = 0;
  auto start = std::chrono::steady_clock::now();
  for (int g = 0; seconds_since(start) < seconds; g = (g + 1) % GROUPS) {
    c.send_line("GROUP bench.group" + std::to_string(g));
    std::string status = c.line();
    if (status.rfind("211 ", 0) != 0) {
      failed++;
      break;
    }
    c.send_line("XOVER " + std::to_string(ranges[size_t(g)].low) + "-" + std::to_string(ranges[size_t(g)].high));
    status = c.line();
    if (status.rfind("224 ", 0) != 0) {
      failed++;
      break;
    }
    long got = c.text();
    if (got < 0) break;
    lines += got;
  }
  double took = seconds_since(start);
  std::printf("XOVER of whole groups on one connection: %ld lines in %.2f s: %.0f per second, %.1f MB/s%s\n", lines,
              took, double(lines) / took, double(c.bytes) / took / 1e6, failed ? " (refused)" : "");
  c.send_line("QUIT");
  close(c.fd);
}

struct reader_totals {
  std::atomic<long> commands{0}, bytes{0}, xover_lines{0}, failures{0};
};

// Phase 3: one of the concurrent readers.
void reader(int port, int id, const std::vector<group_range>& ranges, double seconds, reader_totals* t) {
  conn c;
  c.fd = bench_connect(port, true);
  if (c.fd < 0 || c.line().empty()) {
    t->failures++;
    return;
  }
  uint64_t r = uint64_t(id) * 7919 + 3;
  long commands = 0, lines = 0, failures = 0;
  auto start = std::chrono::steady_clock::now();
  while (seconds_since(start) < seconds) {
    r = mix(r);
    int g = int(r % GROUPS);
    c.send_line("GROUP bench.group" + std::to_string(g));
    std::string status = c.line();
    commands++;
    if (status.rfind("211 ", 0) != 0) {
      failures++;
      break;
    }
    c.send_line("XOVER " + std::to_string(ranges[size_t(g)].low) + "-" + std::to_string(ranges[size_t(g)].high));
    status = c.line();
    commands++;
    if (status.rfind("224 ", 0) != 0) {
      failures++;
      break;
    }
    long got = c.text();
    if (got < 0) break;
    lines += got;
    for (int i = 0; i < PER_GROUP_ARTICLES && seconds_since(start) < seconds; i++) {
      r = mix(r);
      int n = ranges[size_t(g)].low + int(r % uint64_t(ranges[size_t(g)].high - ranges[size_t(g)].low + 1));
      c.send_line("ARTICLE " + std::to_string(n));
      status = c.line();
      commands++;
      if (status.rfind("220 ", 0) == 0) {
        if (c.text() < 0) break;
      } else {
        failures++;
      }
    }
  }
  c.send_line("QUIT");
  close(c.fd);
  t->commands += commands;
  t->bytes += c.bytes;
  t->xover_lines += lines;
  t->failures += failures;
}

// Phase 4: one of the readers asking only ARTICLE; the articles received.
void article_reader(int port, int id, const std::vector<group_range>& ranges, double seconds,
                    std::atomic<long>* articles, std::atomic<long>* failures) {
  conn c;
  c.fd = bench_connect(port, true);
  if (c.fd < 0 || c.line().empty()) {
    (*failures)++;
    return;
  }
  int g = id % GROUPS;
  c.send_line("GROUP bench.group" + std::to_string(g));
  if (c.line().rfind("211 ", 0) != 0) {
    (*failures)++;
    return;
  }
  uint64_t r = uint64_t(id) * 104729 + 11;
  long done = 0;
  auto start = std::chrono::steady_clock::now();
  while (seconds_since(start) < seconds) {
    r = mix(r);
    int n = ranges[size_t(g)].low + int(r % uint64_t(ranges[size_t(g)].high - ranges[size_t(g)].low + 1));
    c.send_line("ARTICLE " + std::to_string(n));
    std::string status = c.line();
    if (status.rfind("220 ", 0) != 0 || c.text() < 0) {
      (*failures)++;
      break;
    }
    done++;
  }
  c.send_line("QUIT");
  close(c.fd);
  *articles += done;
}

// Phase 4: the server's CPU microseconds per ARTICLE; -1 when unknown.
double article_cpu(pid_t pid, int port, const std::vector<group_range>& ranges, int readers, double seconds,
                   const char* label) {
  std::atomic<long> articles{0}, failures{0};
  std::vector<std::thread> threads;
  {
    // The server's start-up is not counted: it answers before the clock starts.
    conn c;
    c.fd = bench_connect(port, true);
    if (c.fd >= 0 && !c.line().empty()) c.send_line("QUIT");
    if (c.fd >= 0) close(c.fd);
  }
  long user_before = 0;
  long cpu_before = bench_cpu_us(pid, &user_before);
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < readers; i++)
    threads.emplace_back(article_reader, port, i, std::cref(ranges), seconds, &articles, &failures);
  for (auto& th : threads) th.join();
  double took = seconds_since(start);
  long user = 0;
  long cpu = bench_cpu_us(pid, &user) - cpu_before;
  user -= user_before;
  double per = articles > 0 && cpu_before >= 0 ? double(cpu) / double(articles) : -1;
  std::printf("%d readers, ARTICLE only, %s: %ld in %.2f s: %.0f per second, server CPU %.2f s: %.1f us per "
              "ARTICLE (%.1f user), %ld failures\n",
              readers, label, articles.load(), took, double(articles) / took, double(cpu) / 1e6, per,
              articles > 0 ? double(user) / double(articles) : 0.0, failures.load());
  return per;
}

// Phase 5: the system calls per ARTICLE of a server that has served for a
// second (its buckets opened as a server running for long has them).
void article_syscalls(pid_t pid, int port, const std::vector<group_range>& ranges, int readers, double seconds) {
  {
    std::atomic<long> warm{0}, failed{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < readers; i++)
      threads.emplace_back(article_reader, port, i + readers, std::cref(ranges), 1.0, &warm, &failed);
    for (auto& th : threads) th.join();
  }
  bench_syscalls counter;
  if (!bench_syscalls_start(&counter, pid)) {
    std::printf("system calls: the server could not be traced (ptrace refused)\n");
    return;
  }
  std::atomic<long> articles{0}, failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < readers; i++)
    threads.emplace_back(article_reader, port, i, std::cref(ranges), seconds, &articles, &failures);
  for (auto& th : threads) th.join();
  bench_syscalls_stop(&counter);
  if (articles == 0) {
    std::printf("system calls: no ARTICLE answered\n");
    return;
  }
  double per = double(counter.total) / double(articles);
  std::printf("%d readers, ARTICLE only, traced: %ld ARTICLE, %ld system calls: %.2f per ARTICLE (", readers,
              articles.load(), counter.total, per);
  const char* sep = "";
  for (const auto& [nr, count] : bench_syscalls_top(counter, 0.005)) {
    std::printf("%s%s %.3f", sep, bench_syscall_name(nr).c_str(), double(count) / double(articles));
    sep = ", ";
  }
  std::printf(")\n");
}

// Buckets in the spool directory.
long spool_buckets(const std::string& home) {
  long n = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home + "/spool"))
    if (entry.path().extension() == ".itm") n++;
  return n;
}

// Stops the server and waits for it.
void stop_server(pid_t pid) {
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
}

}  // namespace

int main(int argc, char** argv) {
  long articles = argc > 1 ? std::atol(argv[1]) : 20000;
  int readers = argc > 2 ? std::atoi(argv[2]) : 8;
  double seconds = argc > 3 ? std::atof(argv[3]) : 5;
  std::string binary = bench_program(argc, argv, 4);
  if (articles < GROUPS * 10) articles = GROUPS * 10;
  int port = bench_free_port();
  std::string home = bench_home("read_bench", GROUPS);
  if (home.empty() || port < 0) return 2;
  long bucket_size = std::max(50000L, articles * ARTICLE_BYTES / BUCKETS_WANTED);
  bench_serve_home(home, port, "LOG_NNTP false\nBUCKET_SIZE " + std::to_string(bucket_size) + "\n");

  auto start = std::chrono::steady_clock::now();
  if (!bench_fill_in_child(fill_spool, articles)) {
    std::printf("the spool could not be filled\n");
    return 1;
  }
  std::vector<group_range> ranges(GROUPS);
  long stored = 0;
  for (int g = 0; g < GROUPS; g++) {
    ranges[size_t(g)] = {getstart_raw(g), getend(g)};
    stored += getend(g) - getstart_raw(g) + 1;
  }
  std::printf("spool: %ld articles in %d groups and %ld buckets, filled in %.1f s\n", stored, GROUPS,
              spool_buckets(home), seconds_since(start));

  pid_t pid = bench_start_server(binary, home);
  serial_articles(port, ranges, seconds);
  serial_xover(port, ranges, seconds);

  reader_totals totals;
  std::vector<std::thread> threads;
  start = std::chrono::steady_clock::now();
  for (int i = 0; i < readers; i++) threads.emplace_back(reader, port, i, std::cref(ranges), seconds, &totals);
  for (auto& th : threads) th.join();
  double took = seconds_since(start);
  std::printf("%d readers (GROUP, XOVER of the group, %d ARTICLE at random): %ld commands in %.2f s: %.0f per "
              "second, %.1f MB/s, %.0f XOVER lines per second, %ld failures\n",
              readers, PER_GROUP_ARTICLES, totals.commands.load(), took, double(totals.commands) / took,
              double(totals.bytes) / took / 1e6, double(totals.xover_lines) / took, totals.failures.load());
  std::printf("server peak memory: %ld KB\n", bench_peak_kb(pid));
  stop_server(pid);

  // Each run on a server started afresh, with logging off and on in turn;
  // the medians are the figures (CPU time on a busy machine varies).
  std::string conf = home + "/torva.conf";
  std::string plain;
  {
    std::ifstream in(conf);
    plain.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::vector<double> quiet, logged;
  for (int run = 0; run < ROUNDS; run++) {
    for (bool log : {false, true}) {
      std::ofstream(conf) << plain << (log ? "LOG_NNTP true\nLOGLVL info\n" : "");
      pid = bench_start_server(binary, home);
      double us = article_cpu(pid, port, ranges, readers, seconds, log ? "LOG_NNTP on" : "command logging off");
      stop_server(pid);
      if (us >= 0) (log ? logged : quiet).push_back(us);
    }
  }
  if (!quiet.empty() && !logged.empty()) {
    std::sort(quiet.begin(), quiet.end());
    std::sort(logged.begin(), logged.end());
    double q = quiet[quiet.size() / 2], l = logged[logged.size() / 2];
    std::printf("median server CPU per ARTICLE: %.1f us with command logging off, %.1f us with LOG_NNTP on: "
                "logging costs %.1f us per command\n",
                q, l, l - q);
  }
  std::ofstream(conf) << plain;
  pid = bench_start_server(binary, home);
  article_syscalls(pid, port, ranges, readers, seconds);
  stop_server(pid);
  if (getenv("READ_BENCH_KEEP"))
    std::printf("kept %s\n", home.c_str());
  else
    std::filesystem::remove_all(home);
  return 0;
}
