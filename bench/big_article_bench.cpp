// Big articles (binaries of about 750 KB) through a real torva: the speed of
// ingest against the disk, and of readers.
//
// Starts torva on a free loopback port in a temporary directory with the
// settings of the README's ready-made start (a 20 GB spool, every group
// held whole, commands logged; ten groups, the local feed, 127.0.0.1 may
// read and feed)
// and measures, in `rounds` interleaved rounds:
//   1. the disk: `dd conv=fdatasync` of as many bytes as the articles hold
//      into the spool's directory, in MB/s;
//   2. ingest: one peer streams `articles` articles of `bytes` bytes
//      (yEnc-like lines of 128 bytes, some dot-stuffed) with CHECK and
//      TAKETHIS, at most 4 commands awaiting their answers: MB/s of article
//      text stored, the server's CPU seconds;
//   3. readers: `readers` connections, each asking ARTICLE of a random stored
//      article and reading the whole reply before the next, for `seconds`:
//      MB/s read by all together, articles per second, and the server's
//      memory while they read: resident (VmRSS), of it the mapped spool
//      (RssFile) and the server's own (RssAnon).
// Every round starts a fresh server; the medians are printed with every
// round's figure. The directories are removed at the end.
//
// usage: big_article_bench [articles=300] [readers=8] [seconds=4] [bytes=750000]
//                          [rounds=3] [torva binary]
//        (the binary defaults to ../torva beside this program)
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_spool.h"

#include "bench/bench_server.h"
#include "bench/bench_stream.h"

namespace {

namespace fs = std::filesystem;

std::string message_id(int i) { return "<big" + std::to_string(i) + "@io.bench>"; }

// A binary post: a short head, then lines of 128 bytes that look like yEnc
// (any byte but NUL, CR and LF); every 50th line starts with a dot and is
// stuffed.
std::string big_article(int i, size_t bytes, const std::string& date) {
  std::string a = "Path: peer.test!not-for-mail\r\nFrom: poster <poster" + std::to_string(i) +
                  "@io.bench>\r\nNewsgroups: bench.group" + std::to_string(i % 10) +
                  "\r\nSubject: [" + std::to_string(i) + "/300] binary.part01.rar yEnc (1/1)\r\n"
                  "Message-ID: " + message_id(i) + "\r\nDate: " + date + "\r\n\r\n=ybegin line=128 size=" +
                  std::to_string(bytes) + " name=binary.part01.rar\r\n";
  uint64_t x = uint64_t(i) * 7919 + 1;
  int line = 0;
  a.reserve(bytes + 200);
  while (a.size() < bytes) {
    if (++line % 50 == 0) a += "..";
    for (int k = 0; k < 128; k++) {
      x = mix(x);
      unsigned char c = static_cast<unsigned char>(x & 0xFF);
      if (c == 0 || c == '\r' || c == '\n') c = '*';
      a += static_cast<char>(c);
    }
    a += "\r\n";
  }
  return a + "=yend size=" + std::to_string(bytes) + "\r\n.\r\n";
}

// Seconds that `dd conv=fdatasync` takes to write `mb` megabytes into dir.
double dd_seconds(const fs::path& dir, long mb) {
  std::string cmd = "dd if=/dev/zero of=" + (dir / "dd.tmp").string() + " bs=1M count=" +
                    std::to_string(mb) + " conv=fdatasync 2>/dev/null";
  auto t0 = std::chrono::steady_clock::now();
  int rc = std::system(cmd.c_str());
  double s = seconds_since(t0);
  fs::remove(dir / "dd.tmp");
  return rc == 0 ? s : -1;
}

// "RssFile:" and "RssAnon:" of /proc/PID/status in KB.
struct memory {
  long rss = 0, file = 0, anon = 0;
};

memory memory_now(pid_t pid) {
  return memory{bench_status_kb(pid, "VmRSS:"), bench_status_kb(pid, "RssFile:"),
                bench_status_kb(pid, "RssAnon:")};
}

// One reader: ARTICLE of random articles until `stop`; bytes and articles
// read.
void reader(int port, int articles, int seed, const std::atomic<bool>* stop, long* bytes, long* count) {
  int fd = bench_connect(port, true);
  if (fd < 0) return;
  std::vector<char> buf(1 << 20);
  // The greeting.
  while (true) {
    ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) return;
    if (std::memchr(buf.data(), '\n', size_t(n))) break;
  }
  uint64_t x = uint64_t(seed) * 104729 + 3;
  while (!stop->load()) {
    x = mix(x);
    std::string cmd = "ARTICLE " + message_id(int(x % uint64_t(articles))) + "\r\n";
    if (::send(fd, cmd.data(), cmd.size(), MSG_NOSIGNAL) != ssize_t(cmd.size())) break;
    // To the line ".": the reply's last five bytes are CR LF "." CR LF (or
    // it is a one-line refusal).
    char tail[5] = {};
    long got = 0;
    bool first = true, done = false;
    while (!done) {
      ssize_t n = recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) return;
      if (first && buf[0] != '2') {
        std::fprintf(stderr, "reader: %.*s", int(std::min<ssize_t>(n, 80)), buf.data());
        return;
      }
      first = false;
      got += n;
      if (n >= 5) {
        std::memcpy(tail, buf.data() + n - 5, 5);
      } else {
        std::memmove(tail, tail + n, size_t(5 - n));
        std::memcpy(tail + 5 - n, buf.data(), size_t(n));
      }
      done = std::memcmp(tail, "\r\n.\r\n", 5) == 0;
    }
    *bytes += got;
    ++*count;
  }
  ::send(fd, "QUIT\r\n", 6, MSG_NOSIGNAL);
  close(fd);
}

struct round_figures {
  double dd_mb_s = 0, ingest_mb_s = 0, ingest_cpu_s = 0;
  double read_mb_s = 0, read_per_s = 0, read_cpu_s = 0;
  memory peak;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

bool one_round(const std::string& binary, int articles, int readers, int seconds, size_t bytes,
               const std::vector<std::string>& texts, round_figures* f) {
  int port = bench_free_port();
  // The settings of the README's ready-made start (scripts/quickstart_conf.sh).
  fs::path dir = bench_server_dir(port, "site me\n  groups *\n",
                                  "MYNAME bench.test\nDISKSPACE 20000\nSPOOL_MIN 1000\nMAX_ITEMS 1100000\n"
                                  "CACHEDALL true\nLOG_NNTP true\n");
  long mb = long(double(articles) * double(bytes) / 1e6) + 1;
  double dd = dd_seconds(dir / "spool", mb);
  f->dd_mb_s = dd > 0 ? double(mb) * 1.048576 / dd : 0;

  pid_t server = bench_start_server(binary, dir.string());
  int fd = bench_connect(port, true);
  if (fd < 0) {
    std::fprintf(stderr, "torva did not listen on port %d\n", port);
    kill(server, SIGKILL);
    fs::remove_all(dir);
    return false;
  }
  long cpu0 = bench_cpu_us(server);
  bench_stream_result s = bench_stream(fd, texts, message_id, 4);
  long cpu1 = bench_cpu_us(server);
  f->ingest_mb_s = s.bytes / s.seconds / 1e6;
  f->ingest_cpu_s = double(cpu1 - cpu0) / 1e6;
  ::send(fd, "QUIT\r\n", 6, MSG_NOSIGNAL);
  close(fd);
  if (s.stored != articles) std::fprintf(stderr, "ingest: stored %ld of %d\n", s.stored, articles);

  std::atomic<bool> stop{false};
  std::vector<long> got(size_t(readers), 0), count(size_t(readers), 0);
  std::vector<std::thread> threads;
  long cpu2 = bench_cpu_us(server);
  auto t0 = std::chrono::steady_clock::now();
  for (int r = 0; r < readers; r++)
    threads.emplace_back(reader, port, articles, r + 1, &stop, &got[size_t(r)], &count[size_t(r)]);
  memory peak;
  while (seconds_since(t0) < seconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    memory m = memory_now(server);
    if (m.rss > peak.rss) peak = m;
  }
  stop = true;
  for (std::thread& t : threads) t.join();
  double elapsed = seconds_since(t0);
  long cpu3 = bench_cpu_us(server);
  long total = 0, n = 0;
  for (int r = 0; r < readers; r++) {
    total += got[size_t(r)];
    n += count[size_t(r)];
  }
  f->read_mb_s = double(total) / elapsed / 1e6;
  f->read_per_s = double(n) / elapsed;
  f->read_cpu_s = double(cpu3 - cpu2) / 1e6;
  f->peak = peak;
  bench_stop_server(server);
  fs::remove_all(dir);
  return s.stored == articles;
}

}  // namespace

int main(int argc, char** argv) {
  int articles = argc > 1 ? std::atoi(argv[1]) : 300;
  int readers = argc > 2 ? std::atoi(argv[2]) : 8;
  int seconds = argc > 3 ? std::atoi(argv[3]) : 4;
  size_t bytes = argc > 4 ? size_t(std::atol(argv[4])) : 750000;
  int rounds = argc > 5 ? std::atoi(argv[5]) : 3;
  std::string binary = bench_program(argc, argv, 6);
  if (!fs::exists(binary)) {
    std::fprintf(stderr, "no torva binary at %s\n", binary.c_str());
    return 2;
  }
  std::string date = bench_date();
  std::vector<std::string> texts;
  for (int i = 0; i < articles; i++) texts.push_back(big_article(i, bytes, date));

  std::vector<round_figures> all;
  bool ok = true;
  for (int r = 0; r < rounds; r++) {
    round_figures f;
    ok = one_round(binary, articles, readers, seconds, bytes, texts, &f) && ok;
    all.push_back(f);
  }
  std::printf("big_article: %d articles of %zu bytes, %d readers for %d s, %d rounds\n", articles, bytes,
              readers, seconds, rounds);
  auto column = [&](const char* what, const char* unit, double round_figures::*field) {
    std::vector<double> v;
    std::printf("  %-26s", what);
    for (const round_figures& f : all) {
      v.push_back(f.*field);
      std::printf(" %9.1f", f.*field);
    }
    std::printf("   median %.1f %s\n", median(v), unit);
    return median(v);
  };
  double dd = column("dd conv=fdatasync", "MB/s", &round_figures::dd_mb_s);
  double in = column("ingest, one peer", "MB/s", &round_figures::ingest_mb_s);
  column("  server CPU", "s", &round_figures::ingest_cpu_s);
  column("read, all readers", "MB/s", &round_figures::read_mb_s);
  column("  articles", "/s", &round_figures::read_per_s);
  column("  server CPU", "s", &round_figures::read_cpu_s);
  std::printf("  ingest / dd %.2f\n", dd > 0 ? in / dd : 0);
  for (const round_figures& f : all)
    std::printf("  memory while reading: resident %ld MB, mapped spool %ld MB, own %ld MB\n", f.peak.rss / 1024,
                f.peak.file / 1024, f.peak.anon / 1024);
  return ok ? 0 : 1;
}
