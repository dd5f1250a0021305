// Upstream benchmark: pulling news from an upstream server and the builtin
// feeder's IHAVE run, between real torva servers on loopback, and the
// group fetching queue in this process.
//
//   1. Queue: suck_update_n over `groups` cached groups (100,000) with a
//      1,000-line SUCK_FILE1: seconds (the list file is read once).
//   2. An upstream U is loaded by TAKETHIS with `articles` (100,000)
//      articles of about 2 KB in 10 groups.
//   3. A downstream D fetches every group of U by streaming (SUCK_STREAM),
//      batch limits raised: articles per second and D's peak memory.
//   4. A fresh D fetches the same by the STAT/NEXT walk.
//   5. A feeder F holding `feed` (20,000) articles sends its queue to a
//      peer P by IHAVE through the builtin feeder: articles per second.
// The servers are stopped and their directories removed.
//
// usage: suck_bench [articles=100000] [groups=100000] [feed=20000] [torva binary]
//        (the binary defaults to ../torva beside this program)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_spool.h"
#include "feeds/suck_queue.h"
#include "lib/config.h"
#include "newsdb/group.h"
#include "newsdb/group_access.h"
#include "server/torva_start.h"

#include "bench/bench_server.h"

namespace {

constexpr int FETCH_GROUPS = 10;

std::string binary;

// ---- Servers ----------------------------------------------------------------------

struct server {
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
    pid = bench_start_server(binary, home);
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
  ~server() {
    stop();
    if (!home.empty() && !getenv("SUCK_BENCH_KEEP")) std::filesystem::remove_all(home);
  }
};

// A blocking reader connection.
struct conn {
  int fd = -1;
  std::string buf;
  explicit conn(int port) {
    fd = bench_connect(port, true);
    if (fd >= 0) line();
  }
  ~conn() {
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

std::string group_name(int g) { return "bench.fetch" + std::to_string(g); }

std::string active_of(int groups, bool cached) {
  std::string text = "TORVA V4.0\n";
  for (int g = 0; g < groups; g++) text += group_name(g) + " 0 1 y " + (cached ? "c 0 30" : "n 0 0") + "\n";
  return text;
}

// Article k of the upstream: about 2 KB in wire form.
std::string article(int k, std::string* id) {
  *id = "<fetch." + std::to_string(k) + "@upstream.bench>";
  std::string text = "Path: origin.bench!not-for-mail\r\nFrom: poster <p@origin.bench>\r\nNewsgroups: " +
                     group_name(k % FETCH_GROUPS) + "\r\nSubject: article " + std::to_string(k) +
                     "\r\nMessage-ID: " + *id + "\r\nDate: " + bench_date() + "\r\n\r\n";
  uint64_t r = mix(uint64_t(k));
  while (text.size() < 2000) {
    text += "line " + std::to_string(r % 100000) + " of the body, words to fill the article up\r\n";
    r = mix(r);
  }
  return text;
}

// Loads the articles by TAKETHIS, 200 in flight; the number taken.
long load(server& s, long first, long count) {
  conn c(s.port);
  if (c.ask("MODE STREAM\r\n").rfind("203", 0) != 0) return 0;
  long taken = 0, sent = 0;
  std::string batch, id;
  for (long answered = 0; answered < count; answered++) {
    for (batch.clear(); sent < count && sent < answered + 200; sent++) {
      std::string text = article(int(first + sent), &id);
      batch += "TAKETHIS " + id + "\r\n" + text + ".\r\n";
    }
    if (!batch.empty()) c.send(batch);
    if (c.line().rfind("239", 0) == 0) taken++;
  }
  return taken;
}

// Articles the server holds in the groups (GROUP counts).
long held(const server& s, int groups) {
  conn c(s.port);
  long total = 0;
  for (int g = 0; g < groups; g++) {
    std::string reply = c.ask("GROUP " + group_name(g) + "\r\n");
    if (reply.rfind("211 ", 0) == 0) total += std::atol(reply.c_str() + 4);
  }
  return total;
}

// Waits until the server holds want articles (checked every 100 ms, 600 s at
// most); the seconds taken, -1 when it never did.
double wait_held(const server& s, int groups, long want, std::chrono::steady_clock::time_point start) {
  for (;;) {
    if (held(s, groups) >= want) return seconds_since(start);
    if (seconds_since(start) > 600) return -1;
    usleep(100000);
  }
}

// ---- The figures ---------------------------------------------------------------------

void queue_figure(long groups) {
  std::string home = bench_home("suck_bench_queue", 0);
  if (home.empty()) return;
  {
    std::ofstream conf(home + "/torva.conf", std::ios::app);
    conf << "MAX_GROUPS " << groups + 1000 << "\nNNTP_FEEDER upstream.bench *\nSUCK_FILE1 list.txt\n";
    std::ofstream active(home + "/work/active.dat");
    active << "TORVA V4.0\n";
    for (long g = 0; g < groups; g++) active << "bench.q" << g % 1000 << ".g" << g << " 0 1 y c 0 30\n";
    std::ofstream list(home + "/work/list.txt");
    // 999 lines that match nothing, the last one takes every group.
    for (int i = 0; i < 999; i++) list << "other.h" << i << ".*\n";
    list << "bench.*\n";
  }
  config_read();
  group_init();
  group_count();
  suck_queue_init();
  auto start = std::chrono::steady_clock::now();
  suck_update_n(0);
  double took = seconds_since(start);
  std::printf("queue: suck_update_n over %ld cached groups, 1,000-line SUCK_FILE1: %d queued in %.2f s\n",
              groups, suck_queue_count(), took);
  std::filesystem::remove_all(home);
}

void fetch_figure(const char* how, const std::string& settings, const server& u, long articles) {
  server d;
  if (!d.make("suckd", active_of(FETCH_GROUPS, false),
              "CACHE_ONGROUP true\nSUCK_BATCHN 10000000\nSUCK_BATCHSIZE 2000000000\nSUCK_MAXOLD 10000000\n"
              "NNTP_FEEDER 127.0.0.1:" + std::to_string(u.port) + "\n" + settings) ||
      !d.start()) {
    std::printf("%s: the downstream did not start\n", how);
    return;
  }
  auto start = std::chrono::steady_clock::now();
  {
    conn c(d.port);
    for (int g = 0; g < FETCH_GROUPS; g++) c.ask("GROUP " + group_name(g) + "\r\n");
  }
  double took = wait_held(d, FETCH_GROUPS, articles, start);
  if (took < 0)
    std::printf("%s: not every article arrived (%ld of %ld)\n", how, held(d, FETCH_GROUPS), articles);
  else
    std::printf("%s: %ld articles fetched in %.2f s: %.0f articles/s; downstream peak memory %ld KB\n", how,
                articles, took, double(articles) / took, bench_peak_kb(d.pid));
}

void feed_figure(long count) {
  server p, f;
  if (!p.make("suckp", active_of(FETCH_GROUPS, true), "CACHEDALL true\n") || !p.start()) return;
  std::string feeds = "site me\n  groups *\nsite suckp.test\n  groups *\n  builtin\n  to 127.0.0.1:" +
                      std::to_string(p.port) + "\n";
  if (!f.make("suckf", active_of(FETCH_GROUPS, true), "SEND_LATER true\n", feeds) || !f.start()) return;
  // Loaded with the runs held back; then the feeder starts afresh without.
  long loaded = load(f, 0, count);
  f.stop();
  {
    std::string conf;
    std::ifstream in(f.home + "/torva.conf");
    for (std::string line; std::getline(in, line);)
      if (line.rfind("SEND_LATER", 0) != 0) conf += line + "\n";
    std::ofstream(f.home + "/torva.conf") << conf;
  }
  if (!f.start()) return;
  auto start = std::chrono::steady_clock::now();
  {
    // A local post wakes the builtin feeds.
    conn c(f.port);
    c.ask("POST\r\n");
    c.ask("From: p <p@suckf.test>\r\nNewsgroups: " + group_name(0) +
          "\r\nSubject: kick\r\nMessage-ID: <kick@suckf.test>\r\n\r\nkick\r\n.\r\n");
  }
  double took = wait_held(p, FETCH_GROUPS, loaded + 1, start);
  if (took < 0)
    std::printf("ihave run: not every article arrived (%ld of %ld)\n", held(p, FETCH_GROUPS), loaded + 1);
  else
    std::printf("ihave run: %ld queued articles sent in %.2f s: %.0f articles/s\n", loaded + 1, took,
                double(loaded + 1) / took);
}

}  // namespace

int main(int argc, char** argv) {
  long articles = argc > 1 ? std::atol(argv[1]) : 100000;
  long groups = argc > 2 ? std::atol(argv[2]) : 100000;
  long feed = argc > 3 ? std::atol(argv[3]) : 20000;
  binary = std::filesystem::absolute(argc > 4 ? std::filesystem::path(argv[4])
                                              : std::filesystem::path(argv[0]).parent_path().parent_path() /
                                                    "torva");
  queue_figure(groups);

  server u;
  if (!u.make("sucku", active_of(FETCH_GROUPS, true), "CACHEDALL true\n") || !u.start()) {
    std::printf("the upstream did not start\n");
    return 1;
  }
  auto start = std::chrono::steady_clock::now();
  long loaded = load(u, 0, articles);
  std::printf("upstream: %ld articles of about 2 KB in %d groups loaded by TAKETHIS in %.1f s\n", loaded,
              FETCH_GROUPS, seconds_since(start));
  fetch_figure("streaming fetch", "SUCK_STREAM true\n", u, loaded);
  fetch_figure("STAT/NEXT walk", "", u, loaded);
  u.stop();
  feed_figure(feed);
  return 0;
}
