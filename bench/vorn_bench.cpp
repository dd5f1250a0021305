// Articles per second that vorn sends from one real torva to another, by
// streaming (CHECK/TAKETHIS) and by IHAVE.
//
// Starts a source torva and two peer torvas on free loopback ports in
// temporary directories. The source queues every article for two sites,
// "streamsite" and "ihavesite"; the bench streams the generated articles
// (about `bytes` each) into it, then runs vorn once per site: streaming to
// the first peer, with -nostream to the second. A run is timed from vorn's
// start to its log line "Closing because nget is empty and feof" (vorn then
// waits for the peers to answer QUIT; that wait is not counted). Prints
// both rates and the articles each peer holds afterwards. The servers are
// stopped at the end and the directories removed.
//
// usage: vorn_bench [articles=2000] [bytes=2000] [binary directory]
//        (the directory of torva and vorn defaults to the one above this
//        program)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_spool.h"

#include "bench/bench_server.h"

namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

std::string read_text(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// A server's directory: ten groups, 127.0.0.1 may feed, the given feeds.
fs::path make_server_dir(int port, const std::string& feeds) {
  char tmpl[] = "/tmp/torva_vorn_XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  for (const char* d : {"conf", "work", "log", "history", "spool"}) fs::create_directories(dir / d);
  std::string conf = "MYNAME 127.0.0.1\n";
  for (auto [key, sub] : {std::pair{"CONFIG", "conf"}, {"WORKAREA", "work"}, {"LOGDIR", "log"},
                          {"HISTORY", "history"}, {"SPOOL", "spool"}})
    conf += std::string(key) + " " + (dir / sub).string() + "\n";
  conf += "PORT " + std::to_string(port) +
          "\nBIND_IN 127.0.0.1\nNODNS true\nLOGLVL info\nDISKSPACE 10000\n";
  write_file(dir / "torva.conf", conf);
  write_file(dir / "conf/access.conf", "127.0.0.1:rpi:::*\n");
  write_file(dir / "conf/newsfeeds.conf", "site me\n  groups *\n" + feeds);
  std::string active = "TORVA V4.0\n";
  for (int g = 0; g < 10; g++) active += "bench.group" + std::to_string(g) + " 0 1 y\n";
  write_file(dir / "work/active.dat", active);
  return dir;
}

struct server {
  fs::path dir;
  int port = -1;
  pid_t pid = -1;
  int fd = -1;  // a connection, greeting read
};

bool start(server& s, const std::string& binary, const std::string& feeds) {
  s.port = bench_free_port();
  s.dir = make_server_dir(s.port, feeds);
  s.pid = bench_start_server(binary, s.dir.string());
  s.fd = bench_connect(s.port, true);
  if (s.fd < 0) return false;
  char buf[512];
  return recv(s.fd, buf, sizeof buf, 0) > 0;
}

void stop(server& s) {
  if (s.fd >= 0) close(s.fd);
  if (s.pid > 0) {
    kill(s.pid, SIGTERM);
    waitpid(s.pid, nullptr, 0);
  }
  std::error_code ec;
  fs::remove_all(s.dir, ec);
}

// Reads up to and including n reply lines; the text.
std::string read_lines(int fd, int n) {
  std::string in;
  char buf[65536];
  int seen = 0;
  while (seen < n) {
    ssize_t got = recv(fd, buf, sizeof buf, 0);
    if (got <= 0) break;
    for (ssize_t i = 0; i < got; i++) seen += buf[i] == '\n';
    in.append(buf, size_t(got));
  }
  return in;
}

std::string message_id(int i) { return "<vorn" + std::to_string(i) + "@bench.test>"; }

// Streams the articles into the source; the count taken.
int feed_source(const server& s, int articles, size_t bytes) {
  send(s.fd, "MODE STREAM\r\n", 13, MSG_NOSIGNAL);
  read_lines(s.fd, 1);
  std::string date = bench_date();
  static const char* words = "The quick brown fox jumps over the lazy dog while the feed goes on.";
  int taken = 0;
  for (int first = 0; first < articles; first += 100) {
    int last = std::min(articles, first + 100);
    std::string batch;
    for (int i = first; i < last; i++) {
      std::string a = "Path: peer.test!not-for-mail\r\nFrom: bench <bench@bench.test>\r\n"
                       "Newsgroups: bench.group" + std::to_string(i % 10) + "\r\nSubject: article " +
                       std::to_string(i) + "\r\nMessage-ID: " + message_id(i) + "\r\nDate: " +
                       date + "\r\n\r\n";
      while (a.size() < bytes) a += std::string(words) + "\r\n";
      batch += "TAKETHIS " + message_id(i) + "\r\n" + a + ".\r\n";
    }
    send(s.fd, batch.data(), batch.size(), MSG_NOSIGNAL);
    std::string replies = read_lines(s.fd, last - first);
    for (size_t at = 0; (at = replies.find("239 ", at)) != std::string::npos; at += 4) taken++;
  }
  return taken;
}

// Runs vorn for a site from the source to the peer; the seconds until its
// queue was sent, -1 when it did not finish within ten minutes.
double run_vorn(const std::string& vorn, const server& source, const server& peer,
                const std::string& site, bool nostream) {
  fs::path dir = source.dir / ("vorn_" + site);
  fs::create_directories(dir);
  write_file(dir / "torva.conf", "MYNAME 127.0.0.1:" + std::to_string(source.port) +
                                     "\nWORKAREA " + (source.dir / "work").string() +
                                     "\nLOGDIR " + dir.string() + "\n");
  fs::path log = source.dir / "work" / (site + ".log");
  std::string dest = "127.0.0.1:" + std::to_string(peer.port);
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(99);
    if (!std::freopen("stdout.txt", "w", stdout)) _exit(98);
    if (nostream)
      execl(vorn.c_str(), vorn.c_str(), dest.c_str(), "-name", site.c_str(), "-nostream",
            static_cast<char*>(nullptr));
    else
      execl(vorn.c_str(), vorn.c_str(), dest.c_str(), "-name", site.c_str(),
            static_cast<char*>(nullptr));
    _exit(97);
  }
  double seconds = -1;
  while (seconds_since(t0) < 600) {
    if (read_text(log).find("Closing because nget is empty and feof") != std::string::npos) {
      seconds = seconds_since(t0);
      break;
    }
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
      pid = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (pid > 0) {
    if (seconds < 0) kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  return seconds;
}

// How many of the articles a server holds, asked by message-id.
long held(const server& s, int articles) {
  long found = 0;
  for (int i = 0; i < articles; i++) {
    std::string cmd = "STAT " + message_id(i) + "\r\n";
    send(s.fd, cmd.data(), cmd.size(), MSG_NOSIGNAL);
    if (read_lines(s.fd, 1).compare(0, 4, "223 ") == 0) found++;
  }
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  int articles = argc > 1 ? std::atoi(argv[1]) : 2000;
  size_t bytes = argc > 2 ? size_t(std::atol(argv[2])) : 2000;
  fs::path bin = argc > 3 ? fs::path(argv[3])
                          : fs::canonical("/proc/self/exe").parent_path().parent_path();
  std::string torva = (bin / "torva").string(), vorn = (bin / "vorn").string();
  if (!fs::exists(torva) || !fs::exists(vorn)) {
    std::fprintf(stderr, "no torva or vorn in %s\n", bin.c_str());
    return 2;
  }
  server source, streamed, offered;
  const std::string sites = "site streamsite\n  groups bench.*\nsite ihavesite\n  groups bench.*\n";
  bool up = start(source, torva, sites) && start(streamed, torva, "") && start(offered, torva, "");
  int fed = up ? feed_source(source, articles, bytes) : 0;
  if (!up || fed != articles) {
    std::fprintf(stderr, "set-up failed: servers %s, %d of %d articles taken\n",
                 up ? "up" : "not up", fed, articles);
    for (server* s : {&source, &streamed, &offered}) stop(*s);
    return 1;
  }
  double stream_s = run_vorn(vorn, source, streamed, "streamsite", false);
  double ihave_s = run_vorn(vorn, source, offered, "ihavesite", true);
  long stream_held = held(streamed, articles), ihave_held = held(offered, articles);
  std::printf("vorn: %d articles of %zu bytes, one run per mode\n", articles, bytes);
  auto line = [&](const char* mode, double s, long got) {
    if (s < 0)
      std::printf("  %-9s did not finish\n", mode);
    else
      std::printf("  %-9s %8.1f articles/s  (%.2f s, peer holds %ld)\n", mode,
                  double(articles) / s, s, got);
  };
  line("streaming", stream_s, stream_held);
  line("IHAVE", ihave_s, ihave_held);
  for (server* s : {&source, &streamed, &offered}) stop(*s);
  return 0;
}
