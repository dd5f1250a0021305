// Articles per second that one streaming peer feeds into a real torva.
//
// Starts torva on a free loopback port in a temporary directory (ten groups,
// the local feed, 127.0.0.1 may feed), then streams generated articles of
// about 2 KB over one connection: MODE STREAM, a CHECK per article and a
// TAKETHIS for each one wanted, with at most `window` commands awaiting
// their answers. Prints the articles stored per second, MB/s of article
// text, the replies that were not 238/239, and the server's peak memory
// (VmHWM). The server is stopped at the end and the directory removed.
// With outgoing sites, newsfeeds.conf names that many queue sites taking
// every group, so each article also writes a queue line per site. With
// filters, the local feed names the 30-statement rules file of the filter
// benchmarks and SPAM_STOP is on (every article has its own sender and
// body, so none is spam). With cancels, that many of the articles (evenly
// spread) are cancel control messages of earlier articles of the stream,
// each from a Path of four elements (not a local cancel); the figures then
// show what the cancels cost, and the articles still readable are counted
// at the end.
//
// usage: ingest_bench [articles=100000] [window=100] [bytes=2000] [torva binary]
//                     [outgoing sites=0] [filters=0] [cancels=0]
//        (the binary defaults to ../torva beside this program)
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_spool.h"

#include "bench/bench_rules.h"
#include "bench/bench_server.h"
#include "bench/bench_stream.h"

namespace {

namespace fs = std::filesystem;

// The server's directory: with outgoing sites, that many queue sites taking
// every group; with filters, the local feed's rules file and SPAM_STOP.
fs::path make_server_dir(int port, int sites, bool filters) {
  std::string outgoing;
  for (int i = 0; i < sites; i++) outgoing += "site out" + std::to_string(i) + ".test\n  groups *\n";
  std::string extra = "MYNAME bench.test\n";
  if (filters) extra += "SPAM_STOP true\n";
  fs::path dir = bench_server_dir(port, "site me\n  groups *\n" + outgoing, extra);
  if (filters) {
    std::ofstream(dir / "conf/me.rules") << bench_rules_text;
    std::ofstream(dir / "conf/newsfeeds.conf")
        << "site me\n  groups *\n  rules " + (dir / "conf/me.rules").string() + "\n" + outgoing;
  }
  return dir;
}

std::string message_id(int i) { return "<bench" + std::to_string(i) + "@ingest.test>"; }

// Every `every`-th article is a cancel; the article it cancels lies some
// way back in the stream, so it was stored well before.
int cancel_target(int i, int every) {
  if (every <= 0 || i % every != every - 1) return -1;
  int back = i - 1 - every * 100;
  return back >= 0 ? back : i - 1;
}

// A cancel of article `target` in wire form.
std::string make_cancel(int i, int target, const std::string& date) {
  std::string id = message_id(i);
  return "Path: peer.test!relay1.test!relay2.test!not-for-mail\r\nFrom: bench <bench@ingest.test>\r\n"
         "Newsgroups: bench.group" + std::to_string(target % 10) + "\r\nSubject: cmsg cancel " +
         message_id(target) + "\r\nControl: cancel " + message_id(target) + "\r\nMessage-ID: " +
         id + "\r\nDate: " + date + "\r\n\r\ncancelled by the bench\r\n.\r\n";
}

}  // namespace

int main(int argc, char** argv) {
  int articles = argc > 1 ? std::atoi(argv[1]) : 100000;
  int window = argc > 2 ? std::atoi(argv[2]) : 100;
  size_t bytes = argc > 3 ? size_t(std::atol(argv[3])) : 2000;
  std::string binary = bench_program(argc, argv, 4);
  int sites = argc > 5 ? std::atoi(argv[5]) : 0;
  bool filters = argc > 6 && std::atoi(argv[6]) != 0;
  int cancels = argc > 7 ? std::atoi(argv[7]) : 0;
  int every = cancels > 0 ? articles / cancels : 0;
  if (!fs::exists(binary)) {
    std::fprintf(stderr, "no torva binary at %s\n", binary.c_str());
    return 2;
  }
  int port = bench_free_port();
  fs::path dir = make_server_dir(port, sites, filters);
  pid_t server = bench_start_server(binary, dir.string());
  int fd = bench_connect(port);
  if (fd < 0) {
    std::fprintf(stderr, "torva did not listen on port %d\n", port);
    kill(server, SIGKILL);
    return 1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  std::string date = bench_date();
  std::vector<std::string> texts;
  texts.reserve(size_t(articles));
  for (int i = 0; i < articles; i++) {
    int target = cancel_target(i, every);
    texts.push_back(target >= 0 ? make_cancel(i, target, date)
                                : bench_article(i, bytes, date, message_id(i)));
  }

  bench_stream_result s = bench_stream(fd, texts, message_id, window);
  double seconds = s.seconds;
  long peak = bench_peak_kb(server);
  std::printf("ingest: %d articles of %zu bytes, window %d, one connection, %d outgoing sites%s\n",
              articles, bytes, window, sites, filters ? ", rules file and spam filter" : "");
  std::printf("  stored %ld, refused %ld, unexpected replies %ld in %.2f s\n", s.stored, s.refused,
              s.unexpected, seconds);
  std::printf("  %.0f articles/s, %.1f MB/s\n", double(s.stored) / seconds,
              s.bytes / seconds / 1e6);
  std::printf("  server peak memory %.1f MB\n", double(peak) / 1024.0);
  if (every > 0) {
    // Each cancelled article must be gone, each other one still there.
    long gone = 0, kept = 0, wrong = 0;
    std::vector<char> cancelled(size_t(articles), 0);
    for (int i = 0; i < articles; i++)
      if (int t = cancel_target(i, every); t >= 0) cancelled[size_t(t)] = 1;
    char c;
    for (int i = 0; i < articles; i++) {
      if (cancel_target(i, every) >= 0) continue;
      std::string cmd = "STAT " + message_id(i) + "\r\n";
      send(fd, cmd.data(), cmd.size(), MSG_NOSIGNAL);
      std::string reply;
      while (reply.find('\n') == std::string::npos) {
        if (recv(fd, &c, 1, 0) <= 0) break;
        reply += c;
      }
      bool present = reply.rfind("223 ", 0) == 0;
      (present ? kept : gone)++;
      if (present == bool(cancelled[size_t(i)])) wrong++;
    }
    std::printf("  %d cancels: %ld articles gone, %ld readable, %ld not as cancelled\n",
                cancels, gone, kept, wrong);
  }
  send(fd, "QUIT\r\n", 6, MSG_NOSIGNAL);
  close(fd);
  bench_stop_server(server);
  fs::remove_all(dir);
  return s.stored == articles ? 0 : 1;
}
