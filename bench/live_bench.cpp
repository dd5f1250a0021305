// What outgoing live and uucp feeds cost a server that takes articles.
//
// Runs the same ingest four times in one run, each against a fresh server
// A on loopback: without outgoing feeds, with one live feed (two links,
// streaming) to a second server B, again without feeds, and with one uucp
// feed. A takes the articles (about 2 KB each) from one streaming connection
// with `window` commands in flight. Prints A's rate for each and its share
// of the rate of the run without feeds before it, A's peak memory, and for
// the live feed how long after the last acceptance B holds every article
// (B's history has a line for each; then every article is asked for by
// STAT, untimed). The servers are stopped at the end and their
// directories removed.
//
// usage: live_bench [articles=200000] [window=100] [bytes=2000] [torva binary] [ring=100]
//                   [out_size=100000]
// ring: A's RING_SIZE, the offers each live link keeps in flight with their
// texts; out_size: A's OUT_SIZE, the bytes a connection's queued output may
// send per pass of the loop. 0 leaves either at the server's default (5 and
// 8000), which holds a link to a few articles per pass: most of a 100-wide
// ingest then waits in the queue and is read back from the store.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_spool.h"

#include "bench/bench_server.h"
#include "bench/bench_stream.h"

namespace {

namespace fs = std::filesystem;

std::string message_id(int i) { return "<live" + std::to_string(i) + "@ingest.test>"; }

// The articles B does not hold yet, asked by pipelined STATs in the order
// they were sent. A round stops after the first batch with one missing and
// keeps the rest for the next round, so the asking does not slow B down.
std::vector<int> missing(int port, const std::vector<int>& ask) {
  int fd = bench_connect(port);
  if (fd < 0) return ask;
  bench_conn c;
  c.fd = fd;
  c.line();
  std::vector<int> left;
  const size_t batch = 500;
  size_t from = 0;
  for (; from < ask.size() && left.empty(); from += batch) {
    size_t to = std::min(ask.size(), from + batch);
    std::string out;
    for (size_t k = from; k < to; k++) out += "STAT " + message_id(ask[k]) + "\r\n";
    if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) != ssize_t(out.size())) break;
    for (size_t k = from; k < to; k++)
      if (c.line().rfind("223 ", 0) != 0) left.push_back(ask[k]);
  }
  left.insert(left.end(), ask.begin() + long(std::min(from, ask.size())), ask.end());
  close(fd);
  return left;
}

// Lines of a file that is only appended to, counted from where the last
// call stopped.
struct history_lines {
  fs::path file;
  long long offset = 0;
  long lines = 0;
  explicit history_lines(fs::path f) : file(std::move(f)) {}
  long count() {
    std::ifstream in(file, std::ios::binary);
    if (!in) return lines;
    in.seekg(offset);
    char buf[1 << 16];
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
      const std::streamsize got = in.gcount();
      for (std::streamsize i = 0; i < got; i++)
        if (buf[i] == '\n') lines++;
      offset += got;
    }
    return lines;
  }
};

const char* const MANAGER_PW = "BenchManag3r";

// Figures of A's status report: "Live cache misses" (store reads and
// transmissions) and the live feed's queued counter. Asked only once the
// queue is empty: the report purges a queue above the feed's pending_max.
struct live_status {
  long store_reads = -1;
  long transmissions = -1;
  long queued = -1;  // articles the links had no room for
};

// Lines of a queue file from a byte offset.
long lines_from(const fs::path& file, long long offset) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return 0;
  in.seekg(offset);
  long n = 0;
  std::string line;
  while (std::getline(in, line)) n++;
  return n;
}

// Queue lines of the live feed not handed out yet (the pool's window in
// memory aside): STEM.feed, and STEM.send past its checkpoint.
long queue_waiting(const fs::path& work) {
  long long at = 0;
  std::ifstream(work / "b_test.at") >> at;
  return lines_from(work / "b_test.feed", 0) + lines_from(work / "b_test.send", at);
}

live_status status_of(int port) {
  live_status st;
  int fd = bench_connect(port);
  if (fd < 0) return st;
  bench_conn c;
  c.fd = fd;
  c.line();
  std::string cmd = std::string("fcmd ") + MANAGER_PW + " status\r\n";
  if (::send(fd, cmd.data(), cmd.size(), MSG_NOSIGNAL) == ssize_t(cmd.size())) {
    for (int i = 0; i < 1000; i++) {
      std::string l = c.line();
      if (l.empty() || l.rfind("281 ", 0) == 0 || l[0] == '4' || l[0] == '5') break;
      std::sscanf(l.c_str(), "Live cache misses %ld/%ld", &st.store_reads, &st.transmissions);
      size_t r = l.find(" R=");
      if (l.find(" b.test ") != std::string::npos && r != std::string::npos) {
        long wanted = 0;
        std::sscanf(l.c_str() + r, " R=%ld:%ld", &wanted, &st.queued);
      }
    }
  }
  close(fd);
  return st;
}

struct run_result {
  bench_stream_result ingest;
  long peak_kb = -1;
  double catch_up = -1;  // live: seconds until B held every article
  long b_missing = 0;
  long waiting = -1;   // live: queue lines not handed out at the last acceptance
  live_status after;   // live: A's figures once B held every article
};

run_result run(const std::string& binary, const std::vector<std::string>& texts, int window,
               const std::string& mode, int ring, long out_size) {
  run_result r;
  int port_b = -1;
  pid_t b = -1;
  fs::path dir_b;
  if (mode == "live") {
    port_b = bench_free_port();
    dir_b = bench_server_dir(port_b, "site me\n  groups *\n", "MYNAME b.test\n");
    b = bench_start_server(binary, dir_b.string());
  }
  int port = bench_free_port();
  std::string feeds = "site me\n  groups *\n";
  std::string extra = "MYNAME bench.test\n";
  if (ring > 0) extra += "RING_SIZE " + std::to_string(ring) + "\n";
  if (out_size > 0) extra += "OUT_SIZE " + std::to_string(out_size) + "\n";
  fs::path dir = bench_server_dir(port, "", extra);
  if (mode == "live")
    feeds += "site b.test\n  groups *\n  type live\n  live_nchan 2\n  to 127.0.0.1:" +
             std::to_string(port_b) + "\n";
  if (mode == "uucp") {
    fs::create_directories(dir / "uucp");
    feeds += "site u.test\n  groups *\n  type uucp\n  uucp_dir " + (dir / "uucp").string() + "\n";
  }
  std::ofstream(dir / "conf/newsfeeds.conf") << feeds;
  bench_write_secret(dir / "work/kestrick.pass", std::string(MANAGER_PW) + "\n");
  pid_t a = bench_start_server(binary, dir.string());
  int fd = bench_connect(port, true);
  int probe = b > 0 ? bench_connect(port_b) : -1;
  if (probe >= 0) close(probe);
  if (fd >= 0 && (b < 0 || probe >= 0)) {
    // Links are opened by A's first live check: give them a moment.
    if (b > 0) std::this_thread::sleep_for(std::chrono::seconds(2));
    const long history_before = b > 0 ? history_lines(dir_b / "history/history.dat").count() : 0;
    r.ingest = bench_stream(fd, texts, message_id, window);
    auto done = std::chrono::steady_clock::now();
    r.peak_kb = bench_peak_kb(a);
    if (b > 0) {
      r.waiting = queue_waiting(dir / "work");
      // Timed by B's history, which grows by a line per stored article:
      // asking B by STAT while it still takes articles slows it down.
      history_lines lines(dir_b / "history/history.dat");
      for (;;) {
        double waited =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - done).count();
        if (lines.count() - history_before >= long(texts.size())) {
          r.catch_up = waited;
          break;
        }
        if (waited > 120) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      // Then every article is asked for by message-id, untimed.
      std::vector<int> left(texts.size());
      for (size_t i = 0; i < left.size(); i++) left[i] = int(i);
      for (int round = 0; !left.empty() && round < 100; round++) {
        size_t before = left.size();
        left = missing(port_b, left);
        if (left.size() == before) std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
      r.b_missing = long(left.size());
      r.after = status_of(port);
    }
    close(fd);
  } else {
    std::fprintf(stderr, "a server did not listen\n");
  }
  bench_stop_server(a);
  fs::remove_all(dir);
  if (b > 0) {
    bench_stop_server(b);
    fs::remove_all(dir_b);
  }
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  int articles = argc > 1 ? std::atoi(argv[1]) : 200000;
  int window = argc > 2 ? std::atoi(argv[2]) : 100;
  size_t bytes = argc > 3 ? size_t(std::atol(argv[3])) : 2000;
  std::string binary = bench_program(argc, argv, 4);
  int ring = argc > 5 ? std::atoi(argv[5]) : 100;
  long out_size = argc > 6 ? std::atol(argv[6]) : 100000;
  if (!fs::exists(binary)) {
    std::fprintf(stderr, "no torva binary at %s\n", binary.c_str());
    return 2;
  }
  std::string date = bench_date();
  std::vector<std::string> texts;
  texts.reserve(size_t(articles));
  for (int i = 0; i < articles; i++) texts.push_back(bench_article(i, bytes, date, message_id(i)));

  std::printf("live_bench: %d articles of %zu bytes, window %d, one connection, RING_SIZE %s, "
              "OUT_SIZE %s\n",
              articles, bytes, window, ring > 0 ? std::to_string(ring).c_str() : "default",
              out_size > 0 ? std::to_string(out_size).c_str() : "default");
  double base = 0;
  bool ok = true;
  // Each feed is measured against a run without feeds just before it, and
  // every run starts after the last one's writes reached the disk: the
  // writeback of a run's spool slows the next one down.
  for (const char* mode : {"none", "live", "none", "uucp"}) {
    sync();
    run_result r = run(binary, texts, window, mode, ring, out_size);
    double rate = r.ingest.seconds > 0 ? double(r.ingest.stored) / r.ingest.seconds : 0;
    if (std::string(mode) == "none") base = rate;
    std::printf("  %-5s stored %ld refused %ld in %.2f s: %.0f articles/s (%.0f%% of no feed), "
                "peak memory %.1f MB\n",
                mode, r.ingest.stored, r.ingest.refused, r.ingest.seconds, rate,
                base > 0 ? 100.0 * rate / base : 0.0, double(r.peak_kb) / 1024.0);
    if (std::string(mode) == "live") {
      const live_status& a = r.after;
      std::printf("        queued for want of a ring slot: %ld; still in the queue files at the "
                  "last acceptance: %ld\n",
                  a.queued, r.waiting);
      if (r.catch_up >= 0)
        std::printf("        peer holds all %d articles %.2f s after the last acceptance\n",
                    articles, r.catch_up);
      else
        std::printf("        peer's history lacks articles after 120 s\n");
      if (r.b_missing > 0)
        std::printf("        peer lacks %ld articles asked for by STAT\n", r.b_missing);
      if (a.transmissions > 0)
        std::printf("        live cache misses %ld/%ld (%.2f%%, aim under 1%%)\n", a.store_reads,
                    a.transmissions, 100.0 * double(a.store_reads) / double(a.transmissions));
      else
        std::printf("        no live cache figures in the status report\n");
    }
    ok = ok && r.ingest.stored == articles && r.b_missing == 0;
  }
  return ok ? 0 : 1;
}
