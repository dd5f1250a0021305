// One very big group against a real torva: a million articles by default.
//
// Fills one group of a spool in a temporary directory with small generated
// articles (through item_store, before the server starts), starts torva over
// it on a free port of 127.0.0.1 with the given MAX_ITEMS and times what a
// reader of that group does:
//   1. GROUP, and one ARTICLE in the middle before the group is loaded;
//   2. LISTGROUP of the whole group, twice: the first loads the group's
//      directory (the chain walk of every index record), the second reads
//      it from memory;
//   3. XOVER of the whole group;
//   4. pipelined ARTICLE by number at random for a few seconds.
// Every listing is checked to be whole. Prints the server's peak memory
// (VmHWM). The server is stopped and the directory removed.
//
// usage: big_group_bench [articles=1000000] [max_items=2000000] [seconds=3] [torva binary]
//        (the binary defaults to ../torva beside this program)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/bench_spool.h"
#include "lib/str.h"
#include "newsdb/item_store.h"
#include "newsdb/xover_file.h"
#include "store/group_access.h"

#include "bench/bench_server.h"

namespace {

constexpr int WINDOW = 200;  // ARTICLE commands in flight

void article(string_object* text, long k, const char* date) {
  str_printf(text,
             "Path: feed.example.net!poster\r\nFrom: poster%ld@example.com\r\nNewsgroups: bench.group0\r\n"
             "Subject: article %ld of a big group\r\nMessage-ID: <%ld@big.bench>\r\nDate: %s\r\n\r\n"
             "a short body line of article %ld\r\n",
             k % 977, k, k, date, k);
}

// Fills bench.group0 with the articles; the number stored.
long fill_spool(long articles) { return bench_fill_spool(articles, article); }

// A listing's text lines, timed; -1 when its status line was not `status`.
long timed_listing(bench_conn& c, const std::string& command, const char* status, double* took) {
  auto start = std::chrono::steady_clock::now();
  c.send_line(command);
  long lines = c.line().rfind(status, 0) == 0 ? c.text() : -1;
  *took = seconds_since(start);
  return lines;
}

}  // namespace

int main(int argc, char** argv) {
  long articles = argc > 1 ? std::atol(argv[1]) : 1000000;
  long max_items = argc > 2 ? std::atol(argv[2]) : 2000000;
  double seconds = argc > 3 ? std::atof(argv[3]) : 3;
  std::string binary = bench_program(argc, argv, 4);
  if (articles < 10) articles = 10;
  int port = bench_free_port();
  std::string home = bench_home("big_group_bench", 1);
  if (home.empty() || port < 0) return 2;
  bench_serve_home(home, port, "MAX_ITEMS " + std::to_string(max_items) + "\n");

  auto start = std::chrono::steady_clock::now();
  if (!bench_fill_in_child(fill_spool, articles)) {
    std::printf("the spool could not be filled\n");
    return 1;
  }
  std::printf("spool: %ld articles in one group, filled in %.1f s; MAX_ITEMS %ld\n", articles, seconds_since(start),
              max_items);

  pid_t pid = bench_start_server(binary, home);
  bench_conn c;
  c.fd = bench_connect(port, true);
  if (c.fd < 0 || c.line().empty()) {
    std::printf("no connection\n");
    kill(pid, SIGKILL);
    return 1;
  }
  start = std::chrono::steady_clock::now();
  c.send_line("GROUP bench.group0");
  std::string group = c.line();
  std::printf("GROUP in %.3f s: %s", seconds_since(start), group.c_str());
  int count = 0, low = 0, high = 0;
  std::sscanf(group.c_str(), "211 %d %d %d", &count, &low, &high);

  start = std::chrono::steady_clock::now();
  c.send_line("ARTICLE " + std::to_string((low + high) / 2));
  std::string status = c.line();
  if (status.rfind("220 ", 0) == 0) c.text();
  std::printf("ARTICLE in the middle, group not loaded, in %.3f s: %.40s\n", seconds_since(start), status.c_str());

  for (const char* pass : {"first (loads the group)", "second"}) {
    double took = 0;
    long lines = timed_listing(c, "LISTGROUP bench.group0", "211 ", &took);
    std::printf("LISTGROUP %s: %ld numbers in %.2f s (%s)\n", pass, lines, took, lines == count ? "whole" : "NOT WHOLE");
  }
  double took = 0;
  long lines = timed_listing(c, "XOVER " + std::to_string(low) + "-" + std::to_string(high), "224 ", &took);
  std::printf("XOVER of the group: %ld lines in %.2f s: %.0f per second (%s)\n", lines, took, double(lines) / took,
              lines == count ? "whole" : "NOT WHOLE");

  long done = 0, failed = 0, sent = 0;
  uint64_t r = 1;
  start = std::chrono::steady_clock::now();
  while (seconds_since(start) < seconds || done + failed < sent) {
    if (sent - done - failed < WINDOW / 2 && seconds_since(start) < seconds) {
      std::string batch;
      for (int i = 0; i < WINDOW / 2; i++, sent++) {
        r = mix(r);
        batch += "ARTICLE " + std::to_string(low + long(r % uint64_t(high - low + 1))) + "\r\n";
      }
      c.send_line(batch.substr(0, batch.size() - 2));
    }
    status = c.line();
    if (status.empty()) break;
    if (status.rfind("220 ", 0) == 0 && c.text() >= 0)
      done++;
    else
      failed++;
  }
  took = seconds_since(start);
  std::printf("pipelined ARTICLE at random: %ld in %.2f s: %.0f per second (%ld not 220)\n", done, took,
              double(done) / took, failed);
  std::printf("server peak memory: %ld KB\n", bench_peak_kb(pid));
  c.send_line("QUIT");
  close(c.fd);
  kill(pid, SIGTERM);
  int st = 0;
  waitpid(pid, &st, 0);

  if (getenv("BIG_GROUP_BENCH_KEEP"))
    std::printf("kept %s\n", home.c_str());
  else
    std::filesystem::remove_all(home);
  return 0;
}
