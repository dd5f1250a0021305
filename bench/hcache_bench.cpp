// Body cache benchmark.
//
// In this process: fills `slots` (100,000) slots with present articles and
// asks header_request for them `lookups` (1,000,000) times (the lookup a
// reader's ARTICLE on a header-only group makes); then queues and pops
// 19,900 body requests. Prints lookups and pops per second.
//
// Against real servers on 127.0.0.1: a header host U (a torva holding
// `articles` (1,200) articles of bench.ho.test, every tenth over 100 KB) and
// a server D carrying bench.ho.* as heads only, HEADER_PREFETCH 1000:
//   - the seconds D takes to answer the first GROUP (the prefetch of 1,000
//     heads from U);
//   - for ten 100 KB articles fetched from U: milliseconds from ARTICLE to
//     the first byte of the reply and to its end;
//   - cached ARTICLE/s: one reader asking for cached articles, waiting for
//     each reply.
// The servers are stopped and their directories removed.
//
// Usage: hcache_bench [slots] [lookups] [articles] [torva binary]
//        (the binary defaults to ../torva beside this program; articles 0
//        skips the servers)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lib/config.h"
#include "lib/lib_time.h"
#include "lib/log.h"
#include "newsdb/hcache.h"
#include "newsdb/header_host.h"

#include "bench/bench_upstream.h"

namespace {

const std::string GROUP = "bench.ho.test";

// A reader: bench_conn on a new connection, greeting read.
struct reader : bench_conn {
  explicit reader(int port) {
    fd = bench_connect(port, true);
    if (fd >= 0) line();
  }
  ~reader() {
    if (fd >= 0) close(fd);
  }
};

std::string article_id(int k) { return "<ho." + std::to_string(k) + "@upstream.bench>"; }

// Article k in wire form: every tenth over 100 KB, the rest about 2 KB; a
// stuffed dot line in each.
std::string article(int k) {
  size_t size = k % 10 == 1 ? 102400 : 2000;
  std::string text = "Path: origin.bench!not-for-mail\r\nFrom: poster <p@origin.bench>\r\nNewsgroups: " + GROUP +
                     "\r\nSubject: article " + std::to_string(k) + "\r\nMessage-ID: " + article_id(k) +
                     "\r\nDate: " + date_text_at(-3600) + "\r\n\r\n";
  for (int line = 0; text.size() < size; line++)
    text += line == 3 ? "..a stuffed dot line\r\n"
                      : "line " + std::to_string(line) + " of article " + std::to_string(k) +
                            ", words to fill the article up to its size\r\n";
  return text;
}

// Loads articles 1..count into U by TAKETHIS, 100 in flight; the number
// taken.
long load(const bench_upstream& u, int count) {
  reader c(u.port);
  if (!c.send_line("MODE STREAM") || c.line().rfind("203", 0) != 0) return 0;
  long taken = 0;
  int sent = 0;
  for (int answered = 0; answered < count; answered++) {
    std::string batch;
    for (; sent < count && sent < answered + 100; sent++)
      batch += "TAKETHIS " + article_id(sent + 1) + "\r\n" + article(sent + 1) + ".\r\n";
    if (!batch.empty() && ::send(c.fd, batch.data(), batch.size(), MSG_NOSIGNAL) != ssize_t(batch.size()))
      return taken;
    std::string reply = c.line();
    if (reply.empty()) return taken;
    taken += reply.rfind("239", 0) == 0;
  }
  return taken;
}

double ms_since(std::chrono::steady_clock::time_point start) { return seconds_since(start) * 1000; }

void server_figures(const std::string& binary, int articles) {
  bench_binary = binary;
  bench_upstream u, d;
  if (!u.make("hcache_upstream", "TORVA V4.0\n" + GROUP + " 0 1 y c 0 30\n", "CACHEDALL true\n") || !u.start()) {
    std::printf("header host did not start\n");
    return;
  }
  auto start = std::chrono::steady_clock::now();
  long taken = load(u, articles);
  std::printf("header host         %ld of %d articles loaded in %.1f s\n", taken, articles, seconds_since(start));
  if (taken < articles) return;
  std::string active = "TORVA V4.0\n" + GROUP + " 0 1 y n 0 0\n";
  for (int i = 0; i < 7; i++) active += "local.filler" + std::to_string(i) + " 0 1 y n 0 0\n";
  if (!d.make("hcache_down", active,
              "HEADER_GROUPS bench.ho.*\nHEADER_PREFETCH 1000\nHEADER_HOST 0\nHEADER_TIMEOUT 60\nNNTP_FEEDER "
              "127.0.0.1:" + std::to_string(u.port) + "\n") ||
      !d.start()) {
    std::printf("server did not start\n");
    return;
  }

  reader r(d.port);
  start = std::chrono::steady_clock::now();
  r.send_line("GROUP " + GROUP);
  std::string group = r.line();
  double took = seconds_since(start);
  r.send_line("XOVER 1-2000");
  long heads = r.line().rfind("224 ", 0) == 0 ? r.text() : -1;
  std::printf("prefetch            GROUP answered in %.3f s (HEADER_PREFETCH 1000), %ld heads listed: %s", took, heads,
              group.c_str());

  // The numbers U gave the articles: the big ones and 200 small ones.
  std::vector<int> big, small;
  {
    reader q(u.port);
    for (int k = 1; k <= articles && (big.size() < 10 || small.size() < 200); k++) {
      q.send_line("STAT " + article_id(k));
      std::string reply = q.line();
      if (reply.rfind("223 ", 0) != 0) continue;
      int n = std::atoi(reply.c_str() + 4);
      if (k % 10 == 1 && big.size() < 10)
        big.push_back(n);
      else if (k % 10 != 1 && small.size() < 200)
        small.push_back(n);
    }
  }
  if (big.empty() || small.empty()) return;

  // 100 KB articles fetched from U: first byte and end of the reply.
  double first_worst = 0, end_worst = 0, first_sum = 0, end_sum = 0;
  long bytes = 0;
  int fetched = 0;
  for (int k : big) {
    fetched++;
    start = std::chrono::steady_clock::now();
    r.send_line("ARTICLE " + std::to_string(k));
    r.buf.clear();
    r.at = 0;
    long before = r.bytes;
    while (r.buf.empty() && r.fill()) {
    }
    double first = ms_since(start);
    if (r.buf.rfind("220 ", 0) != 0) {
      std::printf("ARTICLE %d: %s\n", k, r.buf.substr(0, r.buf.find('\n') + 1).c_str());
      return;
    }
    r.line();
    long lines = r.text();
    double end = ms_since(start);
    if (lines < 0) return;
    bytes += r.bytes - before;
    first_sum += first;
    end_sum += end;
    first_worst = std::max(first_worst, first);
    end_worst = std::max(end_worst, end);
  }
  std::printf("fetch latency       %d articles of %ld KB: first byte %.1f ms mean, %.1f ms worst; whole %.1f ms "
              "mean, %.1f ms worst\n",
              fetched, bytes / fetched / 1024, first_sum / fetched, first_worst, end_sum / fetched, end_worst);

  // Cached reads: the small articles among the first 200 fetched once,
  // then read round and round; the same reads from U's store for
  // comparison on this machine.
  for (int k : small) {
    r.send_line("ARTICLE " + std::to_string(k));
    if (r.line().rfind("220 ", 0) != 0 || r.text() < 0) return;
  }
  reader from_store(u.port);
  from_store.send_line("GROUP " + GROUP);
  from_store.line();
  for (auto [who, c] : {std::pair{"cached reads      ", &r}, {"store reads (U)   ", &from_store}}) {
    const long reads = 20000;
    long good = 0;
    start = std::chrono::steady_clock::now();
    for (long q = 0; q < reads; q++) {
      int k = small[size_t(q) % small.size()];
      c->send_line("ARTICLE " + std::to_string(k));
      good += c->line().rfind("220 ", 0) == 0 && c->text() > 0;
    }
    took = seconds_since(start);
    std::printf("%s  %ld ARTICLE of about 2 KB in %.3f s: %.0f ARTICLE/s (%ld whole)\n", who, reads, took,
                double(reads) / took, good);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int slots = argc > 1 ? std::atoi(argv[1]) : 100000;
  long lookups = argc > 2 ? std::atol(argv[2]) : 1000000;
  int articles = argc > 3 ? std::atoi(argv[3]) : 1200;
  std::string binary = bench_program(argc, argv, 4);
  char tmpl[] = "/tmp/hcache_bench.XXXXXX";
  if (!mkdtemp(tmpl)) return 2;
  std::string home = tmpl;
  for (const char* sub : {"config", "work", "log"}) std::filesystem::create_directories(home + "/" + sub);
  {
    std::ofstream conf(home + "/torva.conf");
    conf << "CONFIG " << home << "/config\nWORKAREA " << home << "/work\nLOGDIR " << home
         << "/log\nLOGLVL error\nHEADER_BODY_N " << slots + 30 << "\n";
  }
  config_file_set((home + "/torva.conf").c_str());
  config_read();
  log_level_set_value(L_ERROR);
  hcache_init();

  auto start = std::chrono::steady_clock::now();
  for (int n = 1; n <= slots; n++) {
    int slot = hcache_add(n % 50, n);
    hcache_set_state(slot, HC_PRESENT);
  }
  double filled = seconds_since(start);

  start = std::chrono::steady_clock::now();
  long found = 0;
  for (long q = 0; q < lookups; q++) {
    int n = int((q * 7919) % slots) + 1;
    found += header_request(n % 50, n) >= 0;
  }
  double took = seconds_since(start);
  std::printf("slots in use        %d (filled in %.3f s)\n", hcache_in_use(), filled);
  std::printf("header_request      %ld lookups of present articles in %.3f s: %.0f lookups/s (%ld found)\n",
              lookups, took, double(lookups) / took, found);

  // The queue: 19,900 requests in, then popped one by one.
  int queued = 0;
  for (int n = 1; n <= 19900; n++) queued += hque_add_body(n % slots);
  start = std::chrono::steady_clock::now();
  for (int i = 0; i < queued; i++) hque_pop();
  took = seconds_since(start);
  std::printf("hque_pop            %d pops in %.6f s: %.0f pops/s\n", queued, took, double(queued) / took);
  std::filesystem::remove_all(home);
  if (articles > 0) server_figures(binary, articles);
  return 0;
}
