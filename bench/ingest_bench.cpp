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
// cancels, that many of the articles (evenly spread) are cancel control
// messages of earlier articles of the stream, each from a Path of four
// elements (not a local cancel); the figures then show what the cancels
// cost, and the articles still readable are counted at the end.
//
// usage: ingest_bench [articles=100000] [window=100] [bytes=2000] [torva binary]
//                     [outgoing sites=0] [cancels=0]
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
#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_spool.h"

#include "bench/bench_server.h"

namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

// The server's directory and configuration.
fs::path make_server_dir(int port, int sites) {
  char tmpl[] = "/tmp/torva_ingest_XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  for (const char* d : {"conf", "work", "log", "history", "spool"}) fs::create_directories(dir / d);
  std::string conf;
  conf += "MYNAME bench.test\n";
  for (auto [key, sub] : {std::pair{"CONFIG", "conf"}, {"WORKAREA", "work"}, {"LOGDIR", "log"},
                          {"HISTORY", "history"}, {"SPOOL", "spool"}})
    conf += std::string(key) + " " + (dir / sub).string() + "\n";
  conf += "PORT " + std::to_string(port) + "\nBIND_IN 127.0.0.1\nNODNS true\nLOGLVL info\n";
  write_file(dir / "torva.conf", conf);
  write_file(dir / "conf/access.conf", "127.0.0.1:rpi:::*\n");
  std::string feeds = "site me\n  groups *\n";
  for (int i = 0; i < sites; i++) feeds += "site out" + std::to_string(i) + ".test\n  groups *\n";
  write_file(dir / "conf/newsfeeds.conf", feeds);
  std::string active = "TORVA V4.0\n";
  for (int g = 0; g < 10; g++) active += "bench.group" + std::to_string(g) + " 0 1 y\n";
  write_file(dir / "work/active.dat", active);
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

// Article i in wire form with its closing dot line.
std::string make_article(int i, size_t bytes, const std::string& date) {
  std::string id = message_id(i);
  std::string a = "Path: peer.test!not-for-mail\r\nFrom: bench <bench@ingest.test>\r\n"
                  "Newsgroups: bench.group" + std::to_string(i % 10) + "\r\nSubject: article " +
                  std::to_string(i) + "\r\nMessage-ID: " + id + "\r\nDate: " + date + "\r\n\r\n";
  static const char* words = "The quick brown fox jumps over the lazy dog while the feed goes on.";
  while (a.size() < bytes) a += std::string(words) + "\r\n";
  return a + ".\r\n";
}

// One streaming connection with a window of commands awaiting answers.
struct stream {
  int fd = -1;
  std::string out;          // bytes to send
  size_t out_pos = 0;
  std::string in;           // bytes received, not yet split
  std::deque<int> waiting;  // article of each command sent: >= 0 CHECK, < 0 TAKETHIS (-1 - i)
  long stored = 0, refused = 0, unexpected = 0;
  double bytes = 0;
};

void queue(stream& s, const std::string& text) { s.out += text; }

}  // namespace

int main(int argc, char** argv) {
  int articles = argc > 1 ? std::atoi(argv[1]) : 100000;
  int window = argc > 2 ? std::atoi(argv[2]) : 100;
  size_t bytes = argc > 3 ? size_t(std::atol(argv[3])) : 2000;
  std::string binary = argc > 4 && *argv[4]
                           ? argv[4]
                           : (fs::canonical("/proc/self/exe").parent_path().parent_path() / "torva")
                                 .string();
  int sites = argc > 5 ? std::atoi(argv[5]) : 0;
  int cancels = argc > 6 ? std::atoi(argv[6]) : 0;
  int every = cancels > 0 ? articles / cancels : 0;
  if (!fs::exists(binary)) {
    std::fprintf(stderr, "no torva binary at %s\n", binary.c_str());
    return 2;
  }
  int port = bench_free_port();
  fs::path dir = make_server_dir(port, sites);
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
    texts.push_back(target >= 0 ? make_cancel(i, target, date) : make_article(i, bytes, date));
  }

  stream s;
  s.fd = fd;
  char buf[65536];
  // Greeting and MODE STREAM, answered before the stream starts.
  std::string head;
  send(fd, "MODE STREAM\r\n", 13, MSG_NOSIGNAL);
  while (std::count(head.begin(), head.end(), '\n') < 2) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return 1;
    head.append(buf, size_t(n));
  }
  if (head.find("203 ") == std::string::npos) {
    std::fprintf(stderr, "no streaming: %s", head.c_str());
    kill(server, SIGKILL);
    return 1;
  }

  auto t0 = std::chrono::steady_clock::now();
  int next = 0;
  long answered = 0;
  while (answered < articles) {
    // Fill the window: TAKETHIS for wanted articles first, then new CHECKs.
    while (int(s.waiting.size()) < window && next < articles) {
      queue(s, "CHECK " + message_id(next) + "\r\n");
      s.waiting.push_back(next++);
    }
    pollfd p{fd, short(POLLIN | (s.out_pos < s.out.size() ? POLLOUT : 0)), 0};
    if (poll(&p, 1, 10000) <= 0) {
      std::fprintf(stderr, "stalled after %ld answers\n", answered);
      break;
    }
    if (p.revents & POLLOUT) {
      ssize_t n = send(fd, s.out.data() + s.out_pos, s.out.size() - s.out_pos, MSG_NOSIGNAL);
      if (n > 0) s.out_pos += size_t(n);
      if (s.out_pos == s.out.size()) {
        s.out.clear();
        s.out_pos = 0;
      }
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        std::fprintf(stderr, "server closed after %ld answers\n", answered);
        break;
      }
      s.in.append(buf, size_t(n));
      size_t start = 0;
      for (size_t nl; (nl = s.in.find('\n', start)) != std::string::npos; start = nl + 1) {
        if (s.waiting.empty()) {
          s.unexpected++;
          continue;
        }
        int what = s.waiting.front();
        s.waiting.pop_front();
        const char* line = s.in.data() + start;
        if (what >= 0) {
          if (std::strncmp(line, "238 ", 4) == 0) {
            queue(s, "TAKETHIS " + message_id(what) + "\r\n" + texts[size_t(what)]);
            s.waiting.push_back(-1 - what);
          } else {
            s.refused++;
            answered++;
          }
        } else {
          int i = -1 - what;
          if (std::strncmp(line, "239 ", 4) == 0) {
            s.stored++;
            s.bytes += double(texts[size_t(i)].size());
          } else {
            s.refused++;
            if (s.refused < 5) std::fprintf(stderr, "refused: %.*s", int(nl - start + 1), line);
          }
          answered++;
        }
      }
      s.in.erase(0, start);
    }
  }
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  long peak = bench_peak_kb(server);
  std::printf("ingest: %d articles of %zu bytes, window %d, one connection, %d outgoing sites\n",
              articles, bytes, window, sites);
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
    for (int i = 0; i < articles; i++) {
      if (cancel_target(i, every) >= 0) continue;
      std::string cmd = "STAT " + message_id(i) + "\r\n";
      send(fd, cmd.data(), cmd.size(), MSG_NOSIGNAL);
      std::string reply;
      while (reply.find('\n') == std::string::npos) {
        ssize_t n = recv(fd, buf, 1, 0);
        if (n <= 0) break;
        reply.append(buf, size_t(n));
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
  kill(server, SIGTERM);
  int status = 0;
  for (int i = 0; i < 200 && waitpid(server, &status, WNOHANG) == 0; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (waitpid(server, &status, WNOHANG) == 0) {
    kill(server, SIGKILL);
    waitpid(server, &status, 0);
  }
  fs::remove_all(dir);
  return s.stored == articles ? 0 : 1;
}
