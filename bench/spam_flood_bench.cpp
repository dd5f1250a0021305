// Spam flood benchmark: what a flood of one body costs a real torva.
//
// Streams `articles` copies of one body of about 2 KB (each with its own
// message-id, sender and subject) from one streaming peer into torva on a
// free loopback port, three times on servers started afresh:
//   1. spam filter off: every copy is stored;
//   2. SPAM_STOP on with the default SPAM_KEEPN: the seventh copy on is
//      refused as a duplicate body and copies of the refused are kept in
//      WORKAREA/spam_%d.tmp;
//   3. SPAM_STOP on with SPAM_KEEPN -1: refused, no copies.
// Prints the articles answered per second of each (stored and refused
// alike) and the flood's rate as a share of the filter-off rate. Each
// server is stopped and its directory removed.
//
// usage: spam_flood_bench [articles=60000] [window=100] [bytes=2000] [torva binary]
//        (the binary defaults to ../torva beside this program)
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_spool.h"

#include "bench/bench_server.h"
#include "bench/bench_stream.h"

namespace {

namespace fs = std::filesystem;

std::string message_id(int i) { return "<flood" + std::to_string(i) + "@spam.test>"; }

// Copy i of the flood: headers of its own, the body of every other copy.
std::string flood_article(int i, size_t bytes, const std::string& date) {
  std::string a = "Path: peer.test!not-for-mail\r\nFrom: seller <seller" + std::to_string(i) +
                  "@spam.test>\r\nNewsgroups: bench.group" + std::to_string(i % 10) +
                  "\r\nSubject: offer " + std::to_string(i) + "\r\nMessage-ID: " + message_id(i) +
                  "\r\nDate: " + date + "\r\n\r\nThe same offer in every copy of the flood.\r\n";
  static const char* words = "Buy now while the stock lasts, the best offer on the whole net today.";
  while (a.size() < bytes) a += std::string(words) + "\r\n";
  return a + ".\r\n";
}

struct run_result {
  bench_stream_result stream;
  bool ok = false;
};

// One server with the extra settings, fed the whole flood.
run_result run(const std::string& binary, const std::vector<std::string>& texts, int window,
               const std::string& extra) {
  run_result r;
  int port = bench_free_port();
  fs::path dir = bench_server_dir(port, "site me\n  groups *\n", "MYNAME bench.test\n" + extra);
  pid_t server = bench_start_server(binary, dir.string());
  int fd = bench_connect(port);
  if (fd < 0) {
    std::fprintf(stderr, "torva did not listen on port %d\n", port);
    kill(server, SIGKILL);
    fs::remove_all(dir);
    return r;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  r.stream = bench_stream(fd, texts, message_id, window);
  r.ok = r.stream.ok;
  send(fd, "QUIT\r\n", 6, MSG_NOSIGNAL);
  close(fd);
  bench_stop_server(server);
  fs::remove_all(dir);
  return r;
}

double rate(const run_result& r) {
  return r.stream.seconds > 0 ? double(r.stream.stored + r.stream.refused) / r.stream.seconds : 0;
}

void print(const char* label, const run_result& r) {
  std::printf("  %-34s stored %6ld, refused %6ld in %6.2f s: %8.0f articles/s\n", label, r.stream.stored,
              r.stream.refused, r.stream.seconds, rate(r));
}

}  // namespace

int main(int argc, char** argv) {
  int articles = argc > 1 ? std::atoi(argv[1]) : 60000;
  int window = argc > 2 ? std::atoi(argv[2]) : 100;
  size_t bytes = argc > 3 ? size_t(std::atol(argv[3])) : 2000;
  std::string binary = bench_program(argc, argv, 4);
  if (!fs::exists(binary)) {
    std::fprintf(stderr, "no torva binary at %s\n", binary.c_str());
    return 2;
  }
  std::string date = bench_date();
  std::vector<std::string> texts;
  texts.reserve(size_t(articles));
  for (int i = 0; i < articles; i++) texts.push_back(flood_article(i, bytes, date));

  std::printf("spam flood: %d copies of one body of %zu bytes, window %d, one connection\n", articles, bytes,
              window);
  run_result off = run(binary, texts, window, "");
  print("spam filter off:", off);
  run_result kept = run(binary, texts, window, "SPAM_STOP true\n");
  print("spam filter on, copies kept:", kept);
  run_result none = run(binary, texts, window, "SPAM_STOP true\nSPAM_KEEPN -1\n");
  print("spam filter on, SPAM_KEEPN -1:", none);
  if (rate(off) > 0)
    std::printf("  the flood with copies kept runs at %.0f%% of the filter-off rate\n", 100.0 * rate(kept) / rate(off));
  return off.ok && kept.ok && none.ok ? 0 : 1;
}
