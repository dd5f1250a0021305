// Upstream benchmarks' shared pieces: torva servers in temporary homes on
// loopback, a blocking reader connection, made-up articles of about 2 KB
// spread over bench_fetch_groups groups, loading them by TAKETHIS and
// counting what a bench_upstream holds. Header-only; only 127.0.0.1 is used.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

// bench_spool.h first: bench_server.h brings a TCP_NODELAY macro.
#include "bench/bench_spool.h"
#include "bench/bench_server.h"

// The torva binary the servers run.
inline std::string bench_binary;
// Groups the articles are spread over.
inline int bench_fetch_groups = 10;

// ---- Servers ----------------------------------------------------------------------

struct bench_upstream {
  std::string home;
  int port = -1;
  pid_t pid = -1;

  // A home with its directories, access for loopback, the groups and the
  // extra settings; not started.
  bool make(const char* name, const std::string& active, const std::string& extra,
            const std::string& feeds = "site me\n  groups *\n") {
    std::string pattern = std::string("/tmp/") + name + "_XXXXXX";
    if (!mkdtemp(pattern.data())) return false;
    home = pattern;
    for (const char* sub : {"config", "work", "log", "history", "spool"})
      std::filesystem::create_directories(home + "/" + sub);
    port = bench_free_port();
    std::ofstream(home + "/torva.conf")
        << "CONFIG " << home << "/config\nWORKAREA " << home << "/work\nLOGDIR " << home
        << "/log\nHISTORY " << home << "/history\nSPOOL " << home << "/spool\nPORT " << port
        << "\nBIND_IN 127.0.0.1\nNODNS true\nDISKSPACE 20000\nLOGLVL warn\nMYNAME " << name << ".test\n"
        << extra;
    std::ofstream(home + "/config/access.conf") << "127.0.0.1:rpi:::*\n";
    std::ofstream(home + "/config/newsfeeds.conf") << feeds;
    std::ofstream(home + "/work/active.dat") << active;
    return port > 0;
  }
  bool start() {
    pid = bench_start_server(bench_binary, home);
    int fd = bench_connect(port, true);
    if (fd < 0) return false;
    close(fd);
    return true;
  }
  void stop() {
    if (pid < 0) return;
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
  }
  ~bench_upstream() {
    stop();
    if (!home.empty() && !getenv("BENCH_KEEP")) std::filesystem::remove_all(home);
  }
};

// A blocking reader connection.
struct upstream_conn {
  int fd = -1;
  std::string buf;
  explicit upstream_conn(int port) {
    fd = bench_connect(port, true);
    if (fd >= 0) line();
  }
  ~upstream_conn() {
    if (fd >= 0) close(fd);
  }
  void send(const std::string& text) {
    for (size_t at = 0; at < text.size();) {
      ssize_t n = ::write(fd, text.data() + at, text.size() - at);
      if (n <= 0) return;
      at += size_t(n);
    }
  }
  std::string line() {
    for (;;) {
      size_t end = buf.find("\r\n");
      if (end != std::string::npos) {
        std::string l = buf.substr(0, end + 2);
        buf.erase(0, end + 2);
        return l;
      }
      char chunk[65536];
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) return "";
      buf.append(chunk, size_t(n));
    }
  }
  std::string ask(const std::string& text) {
    send(text);
    return line();
  }
};

inline std::string bench_group_name(int g) { return "bench.fetch" + std::to_string(g); }

inline std::string bench_active_of(int groups, bool cached) {
  std::string text = "TORVA V4.0\n";
  for (int g = 0; g < groups; g++) text += bench_group_name(g) + " 0 1 y " + (cached ? "c 0 30" : "n 0 0") + "\n";
  return text;
}

// Article k of the upstream: about 2 KB in wire form.
inline std::string bench_article(int k, std::string* id) {
  *id = "<fetch." + std::to_string(k) + "@upstream.bench>";
  std::string text = "Path: origin.bench!not-for-mail\r\nFrom: poster <p@origin.bench>\r\nNewsgroups: " +
                     bench_group_name(k % bench_fetch_groups) + "\r\nSubject: article " + std::to_string(k) +
                     "\r\nMessage-ID: " + *id + "\r\nDate: " + bench_date() + "\r\n\r\n";
  uint64_t r = mix(uint64_t(k));
  while (text.size() < 2000) {
    text += "line " + std::to_string(r % 100000) + " of the body, words to fill the article up\r\n";
    r = mix(r);
  }
  return text;
}

// Loads the articles by TAKETHIS, 200 in flight; the number taken.
inline long bench_load(bench_upstream& s, long first, long count) {
  upstream_conn c(s.port);
  if (c.ask("MODE STREAM\r\n").rfind("203", 0) != 0) return 0;
  long taken = 0, sent = 0;
  std::string batch, id;
  for (long answered = 0; answered < count; answered++) {
    for (batch.clear(); sent < count && sent < answered + 200; sent++) {
      std::string text = bench_article(int(first + sent), &id);
      batch += "TAKETHIS " + id + "\r\n" + text + ".\r\n";
    }
    if (!batch.empty()) c.send(batch);
    if (c.line().rfind("239", 0) == 0) taken++;
  }
  return taken;
}

// Articles the bench_upstream holds in the groups (GROUP counts).
inline long bench_held(const bench_upstream& s, int groups) {
  upstream_conn c(s.port);
  long total = 0;
  for (int g = 0; g < groups; g++) {
    std::string reply = c.ask("GROUP " + bench_group_name(g) + "\r\n");
    if (reply.rfind("211 ", 0) == 0) total += std::atol(reply.c_str() + 4);
  }
  return total;
}

// Waits until the bench_upstream holds want articles (checked every 20 ms, 600 s at
// most); the seconds taken, -1 when it never did.
inline double bench_wait_held(const bench_upstream& s, int groups, long want, std::chrono::steady_clock::time_point start) {
  for (;;) {
    if (bench_held(s, groups) >= want) return seconds_since(start);
    if (seconds_since(start) > 600) return -1;
    usleep(20000);
  }
}


// Batch limits raised so that a walk or streaming fetch takes a whole group
// in one turn.
inline const std::string bench_whole_groups =
    "SUCK_BATCHN 10000000\nSUCK_BATCHSIZE 2000000000\nSUCK_MAXOLD 10000000\n";

// A fresh downstream D fetches every group from the upstream on port with
// the settings (the way of fetching) after a reader asked for each: prints
// articles per second, D's CPU time and its peak memory.
inline void bench_fetch_figure(const char* how, const std::string& settings, int port, long articles) {
  bench_upstream d;
  if (!d.make("fetchd", bench_active_of(bench_fetch_groups, false),
              "CACHE_ONGROUP true\nNNTP_FEEDER 127.0.0.1:" + std::to_string(port) + "\n" + settings) ||
      !d.start()) {
    std::printf("%s: the downstream did not start\n", how);
    return;
  }
  auto start = std::chrono::steady_clock::now();
  {
    upstream_conn c(d.port);
    for (int g = 0; g < bench_fetch_groups; g++) c.ask("GROUP " + bench_group_name(g) + "\r\n");
  }
  double took = bench_wait_held(d, bench_fetch_groups, articles, start);
  if (took < 0)
    std::printf("%s: not every article arrived (%ld of %ld)\n", how, bench_held(d, bench_fetch_groups), articles);
  else
    std::printf("%s: %ld articles fetched in %.2f s: %.0f articles/s; downstream CPU %.2f s, peak memory %ld KB\n",
                how, articles, took, double(articles) / took, double(bench_cpu_us(d.pid)) / 1e6,
                bench_peak_kb(d.pid));
  std::fflush(stdout);
}

// The binary named by argv[at], else ../torva beside this program.
inline void bench_binary_set(int argc, char** argv, int at) {
  bench_binary = bench_program(argc, argv, at);
}

// U holding `articles` articles in bench_fetch_groups cached groups; the
// number loaded, -1 when it did not start.
inline long bench_upstream_loaded(bench_upstream& u, const char* name, long articles) {
  if (!u.make(name, bench_active_of(bench_fetch_groups, true), "CACHEDALL true\n") || !u.start()) {
    std::printf("the upstream did not start\n");
    return -1;
  }
  auto start = std::chrono::steady_clock::now();
  long loaded = bench_load(u, 0, articles);
  std::printf("upstream: %ld articles of about 2 KB in %d groups loaded by TAKETHIS in %.1f s\n", loaded,
              bench_fetch_groups, seconds_since(start));
  return loaded;
}
