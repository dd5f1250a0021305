// How fast a large NoCem notice is worked through, and how long a reader
// waits meanwhile.
//
// Starts torva on a free loopback port in a temporary directory with NoCem
// on (signatures not checked: NOCEM_SKIPPGP, so the figure is the queue's
// own), streams `stored` small articles into ten groups plus 1000 that a
// reader keeps fetching, then offers one notice listing `ids` message-ids:
// the stored articles and as many ids never seen. From the notice's
// acceptance until the status report shows every id handled, a reader
// fetches the kept articles with ARTICLE one after the other; the longest
// wait for a reply's first line is printed with the time the notice took.
// At the end every listed article must be gone and every unseen id refused
// (a sample of each is checked).
//
// usage: nocem_bench [ids=100000] [torva binary]
//        (half of the ids are stored articles; the binary defaults to
//        ../torva beside this program)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_spool.h"

#include "bench/bench_server.h"

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

const std::string PW = "BenchManager1";
const std::string ISSUER = "bench@nocem.test";
constexpr int KEPT = 1000;

void write_file(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

fs::path make_server_dir(int port) {
  char tmpl[] = "/tmp/torva_nocem_XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  for (const char* d : {"conf", "work", "log", "history", "spool"}) fs::create_directories(dir / d);
  std::string conf = "MYNAME bench.test\n";
  for (auto [key, sub] : {std::pair{"CONFIG", "conf"}, {"WORKAREA", "work"}, {"LOGDIR", "log"},
                          {"HISTORY", "history"}, {"SPOOL", "spool"}})
    conf += std::string(key) + " " + (dir / sub).string() + "\n";
  conf += "PORT " + std::to_string(port) + "\nBIND_IN 127.0.0.1\nNODNS true\nLOGLVL info\n";
  conf += "NOCEM true\nNOCEM_SKIPPGP true\nITEM_MAX 10000000\n";
  write_file(dir / "torva.conf", conf);
  write_file(dir / "conf/access.conf", "127.0.0.1:rpi:::*\n");
  write_file(dir / "conf/newsfeeds.conf", "site me\n  groups *\n");
  write_file(dir / "conf/nocem.conf", ISSUER + " * yes\n");
  std::string active = "TORVA V4.0\nalt.nocem.misc 0 1 y\nbench.kept 0 1 y\n";
  for (int g = 0; g < 10; g++) active += "bench.group" + std::to_string(g) + " 0 1 y\n";
  write_file(dir / "work/active.dat", active);
  bench_write_secret(dir / "work/kestrick.pass", PW + "\n");
  return dir;
}

std::string stored_id(int i) { return "<stored" + std::to_string(i) + "@nocem.test>"; }
std::string unseen_id(int i) { return "<unseen" + std::to_string(i) + "@nocem.test>"; }
std::string kept_id(int i) { return "<kept" + std::to_string(i) + "@nocem.test>"; }

std::string article(const std::string& id, const std::string& group, const std::string& date) {
  return "Path: peer.test!not-for-mail\r\nFrom: bench <bench@nocem.test>\r\nNewsgroups: " + group +
         "\r\nSubject: article " + id + "\r\nMessage-ID: " + id + "\r\nDate: " + date +
         "\r\n\r\nA short article that a NoCem notice will remove.\r\n.\r\n";
}

// The notice: the stored ids in their groups, the unseen ones after them.
std::string notice(int stored, int unseen, const std::string& date) {
  std::string body;
  body.reserve(size_t(stored + unseen) * 40);
  body += "-----BEGIN PGP SIGNED MESSAGE-----\r\nHash: SHA256\r\n\r\n"
          "@@BEGIN NCM HEADERS\r\nVersion: 0.93\r\nIssuer: " + ISSUER +
          "\r\nType: spam\r\nAction: hide\r\n@@BEGIN NCM BODY\r\n";
  for (int i = 0; i < stored; i++)
    body += stored_id(i) + " bench.group" + std::to_string(i % 10) + "\r\n";
  for (int i = 0; i < unseen; i++) body += unseen_id(i) + " bench.group0\r\n";
  body += "@@END NCM BODY\r\n-----BEGIN PGP SIGNATURE-----\r\n\r\nAAAA\r\n"
          "-----END PGP SIGNATURE-----\r\n";
  return "Path: peer.test!not-for-mail\r\nFrom: NoCem <" + ISSUER +
         ">\r\nNewsgroups: alt.nocem.misc\r\nSubject: @@NCM NoCem notice\r\n"
         "Message-ID: <notice@nocem.test>\r\nDate: " + date + "\r\n\r\n" + body + ".\r\n";
}

// Streams the articles with TAKETHIS: a writer thread sends, this thread
// counts the replies. The number stored.
long stream_in(int port, const std::vector<std::pair<std::string, std::string>>& items) {
  bench_conn c;
  c.fd = bench_connect(port, true);
  if (c.fd < 0) return -1;
  c.line();
  c.send_line("MODE STREAM");
  if (c.line().rfind("203", 0) != 0) return -1;
  std::thread writer([&] {
    std::string batch;
    for (const auto& [id, text] : items) {
      batch += "TAKETHIS " + id + "\r\n" + text;
      if (batch.size() > 256 * 1024) {
        if (send(c.fd, batch.data(), batch.size(), MSG_NOSIGNAL) != ssize_t(batch.size())) return;
        batch.clear();
      }
    }
    send(c.fd, batch.data(), batch.size(), MSG_NOSIGNAL);
  });
  long stored = 0;
  for (size_t i = 0; i < items.size(); i++) {
    std::string l = c.line();
    if (l.empty()) break;
    if (l.rfind("239 ", 0) == 0) stored++;
  }
  writer.join();
  c.send_line("QUIT");
  close(c.fd);
  return stored;
}

// Handled and still queued ids from the status report; false when the
// line is missing.
bool nocem_counts(bench_conn& m, long* handled, long* queued) {
  m.send_line("fcmd " + PW + " status");
  bool found = false;
  for (;;) {
    std::string l = m.line();
    if (l.empty()) return false;
    size_t at = l.find("NoCem deleted ");
    if (at != std::string::npos)
      found = std::sscanf(l.c_str() + at, "NoCem deleted %ld, queued %ld", handled, queued) == 2;
    if (l == "281 Completed\r\n") return found;
  }
}

}  // namespace

int main(int argc, char** argv) {
  int ids = argc > 1 ? std::atoi(argv[1]) : 100000;
  std::string binary = bench_program(argc, argv, 2);
  if (!fs::exists(binary)) {
    std::fprintf(stderr, "no torva binary at %s\n", binary.c_str());
    return 2;
  }
  int stored = ids / 2;
  int unseen = ids - stored;
  int port = bench_free_port();
  fs::path dir = make_server_dir(port);
  pid_t server = bench_start_server(binary, dir.string());
  std::string date = bench_date();

  std::vector<std::pair<std::string, std::string>> items;
  for (int i = 0; i < stored; i++)
    items.emplace_back(stored_id(i), article(stored_id(i), "bench.group" + std::to_string(i % 10), date));
  for (int i = 0; i < KEPT; i++) items.emplace_back(kept_id(i), article(kept_id(i), "bench.kept", date));
  if (bench_connect(port) < 0) {
    std::fprintf(stderr, "torva did not listen on port %d\n", port);
    kill(server, SIGKILL);
    return 1;
  }
  long in = stream_in(port, items);
  std::printf("nocem: %ld of %zu articles stored\n", in, items.size());

  bench_conn manager;
  manager.fd = bench_connect(port, true);
  manager.line();
  // The reader: ARTICLE of the kept articles, one after the other.
  std::atomic<bool> stop{false};
  std::atomic<long> requests{0};
  std::atomic<long> worst_us{0};
  std::thread reader([&] {
    bench_conn r;
    r.fd = bench_connect(port, true);
    r.line();
    for (int i = 0; !stop; i++) {
      auto t0 = clock_type::now();
      if (!r.send_line("ARTICLE " + kept_id(i % KEPT))) break;
      std::string status = r.line();
      long us = long(std::chrono::duration_cast<std::chrono::microseconds>(clock_type::now() - t0).count());
      if (us > worst_us) worst_us = us;
      if (status.rfind("220 ", 0) != 0 || r.text() < 0) break;
      requests++;
    }
    close(r.fd);
  });

  std::string text = notice(stored, unseen, date);
  bench_conn feeder;
  feeder.fd = bench_connect(port, true);
  feeder.line();
  feeder.send_line("IHAVE <notice@nocem.test>");
  feeder.line();
  auto t0 = clock_type::now();
  send(feeder.fd, text.data(), text.size(), MSG_NOSIGNAL);
  std::string reply = feeder.line();
  double accept_s = std::chrono::duration<double>(clock_type::now() - t0).count();
  long handled = 0, queued = 0;
  bool finished = false;
  while (std::chrono::duration<double>(clock_type::now() - t0).count() < 120) {
    if (nocem_counts(manager, &handled, &queued) && handled >= ids && queued == 0) {
      finished = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  double total_s = std::chrono::duration<double>(clock_type::now() - t0).count();
  stop = true;
  reader.join();

  // A sample of each kind: listed articles gone, unseen ids refused.
  long wrong = 0, checked = 0;
  for (int i = 0; i < stored; i += std::max(1, stored / 500), checked++) {
    manager.send_line("STAT " + stored_id(i));
    if (manager.line().rfind("430 ", 0) != 0) wrong++;
  }
  for (int i = 0; i < unseen; i += std::max(1, unseen / 500), checked++) {
    manager.send_line("IHAVE " + unseen_id(i));
    if (manager.line().rfind("435 ", 0) != 0) wrong++;
  }
  long peak = bench_peak_kb(server);
  std::printf("  notice of %d ids (%d stored, %d unseen), %.1f MB: %s", ids, stored, unseen,
              double(text.size()) / 1e6, reply.c_str());
  std::printf("  accepted in %.2f s; every id handled %s %.2f s after it was sent\n", accept_s,
              finished ? "within" : "NOT within", total_s);
  std::printf("  reader: %ld ARTICLE replies, longest wait %.3f s\n", long(requests),
              double(worst_us) / 1e6);
  std::printf("  checked %ld sampled ids, %ld not as listed\n", checked, wrong);
  std::printf("  server peak memory %.1f MB\n", double(peak) / 1024.0);
  close(manager.fd);
  close(feeder.fd);
  kill(server, SIGTERM);
  int status = 0;
  for (int i = 0; i < 200 && waitpid(server, &status, WNOHANG) == 0; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (waitpid(server, &status, WNOHANG) == 0) {
    kill(server, SIGKILL);
    waitpid(server, &status, 0);
  }
  if (std::getenv("NOCEM_BENCH_KEEP"))
    std::printf("  kept %s\n", dir.c_str());
  else
    fs::remove_all(dir);
  return finished && wrong == 0 ? 0 : 1;
}
