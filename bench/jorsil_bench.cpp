// The launcher's relay on loopback. jorsil starts a master and two slaves;
// each figure is taken straight to the server process and then through
// jorsil:
//   (a) one CHECK/TAKETHIS peer (about 2 KB articles, 100 in flight) to the
//       master, through jorsil as a feed peer from 127.0.0.2;
//   (b) 8 readers (GROUP, XOVER, 100 ARTICLE at random) on the two slaves;
//   (c) 8 readers asking the slaves by message-id, each a round trip from
//       the slave to the master (through jorsil only).
// Every process it started (jorsil, the master and the slaves) is stopped
// by its id at the end.
//
//   jorsil_bench TORVA_BIN JORSIL_BIN [articles]
#include <arpa/inet.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_server.h"
#include "bench/bench_stream.h"

namespace {

namespace fs = std::filesystem;

int connect_from(const char* local, int port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, local, &a.sin_addr);
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(s);
    return -1;
  }
  a.sin_port = htons(uint16_t(port));
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(s);
    return -1;
  }
  int one = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return s;
}

bool port_free(int port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  bool ok = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

std::string read_text(const fs::path& path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

bool wait_for(const std::function<bool()>& done, int seconds) {
  for (int i = 0; i < seconds * 10; i++) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return done();
}

// Process ids jorsil started ("Handle %d"): the master first.
std::vector<pid_t> handles(const fs::path& dir) {
  std::vector<pid_t> pids;
  std::string log = read_text(dir / "log/jorsil.log");
  std::regex re("Handle ([0-9]+)");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), re); it != std::sregex_iterator(); ++it)
    pids.push_back(pid_t(std::atoi((*it)[1].str().c_str())));
  return pids;
}

// jorsil first (so it restarts nothing), then every server it started:
// SIGTERM, SIGKILL for one still there after 30 s.
void stop_all(pid_t jorsil, const fs::path& dir) {
  if (jorsil > 0) {
    kill(jorsil, SIGTERM);
    waitpid(jorsil, nullptr, 0);
  }
  std::vector<pid_t> pids = handles(dir);
  for (pid_t pid : pids) kill(pid, SIGTERM);
  for (pid_t pid : pids) {
    if (!wait_for([&] { return kill(pid, 0) != 0; }, 30)) kill(pid, SIGKILL);
  }
}

struct figures {
  long commands = 0;
  long bytes = 0;
  double seconds = 0;
};

// 8 readers for `seconds`, each connecting with `open` and then doing
// rounds of GROUP, XOVER and 100 ARTICLE at random (by message-id when
// by_id, with STAT only) until the time is up.
figures readers(const std::function<int(int)>& open, int count, double seconds, bool by_id) {
  std::atomic<long> commands{0}, bytes{0};
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int r = 0; r < 8; r++) {
    threads.emplace_back([&, r] {
      bench_conn c;
      c.fd = open(r);
      if (c.fd < 0 || c.line().empty()) return;
      std::mt19937 random(unsigned(r) + 1);
      long done = 0;
      while (std::chrono::steady_clock::now() < until) {
        if (by_id) {
          c.send_line("STAT <d" + std::to_string(random() % unsigned(count)) + "@b>");
          if (c.line().empty()) break;
          done++;
          continue;
        }
        int g = int(random() % 10);
        c.send_line("GROUP bench.group" + std::to_string(g));
        std::string reply = c.line();
        if (reply.rfind("211 ", 0) != 0) break;
        long n = 0, low = 0, high = 0;
        std::sscanf(reply.c_str() + 4, "%ld %ld %ld", &n, &low, &high);
        c.send_line("XOVER " + std::to_string(low) + "-" + std::to_string(high));
        if (c.line().rfind("224", 0) != 0 || c.text() < 0) break;
        done += 2;
        for (int i = 0; i < 100 && high >= low; i++) {
          c.send_line("ARTICLE " + std::to_string(low + long(random() % unsigned(high - low + 1))));
          std::string a = c.line();
          if (a.empty()) break;
          if (a.rfind("220", 0) == 0 && c.text() < 0) break;
          done++;
        }
      }
      commands += done;
      bytes += c.bytes;
      close(c.fd);
    });
  }
  for (auto& t : threads) t.join();
  figures f;
  f.commands = commands;
  f.bytes = bytes;
  f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: jorsil_bench TORVA_BIN JORSIL_BIN [articles]\n");
    return 2;
  }
  std::string torva = fs::absolute(argv[1]);
  std::string jorsil = fs::absolute(argv[2]);
  int count = argc > 3 ? std::atoi(argv[3]) : 20000;
  // jorsil's port and three free slave ports B..B+2 apart from it.
  int port = bench_free_port();
  int base = 0;
  for (int tries = 0; tries < 100 && base == 0; tries++) {
    int b = bench_free_port();
    if (b > 0 && b < 65000 && port_free(b + 1) && port_free(b + 2) && (port < b || port > b + 2)) base = b;
  }
  if (port <= 0 || base == 0) {
    std::fprintf(stderr, "no free ports\n");
    return 1;
  }
  char tmpl[] = "/tmp/jorsil_bench_XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  for (const char* d : {"conf", "work", "log", "history", "spool"}) fs::create_directories(dir / d);
  std::ofstream(dir / "torva.conf") << "CONFIG " << (dir / "conf").string() << "\nWORKAREA " << (dir / "work").string()
                                    << "\nLOGDIR " << (dir / "log").string() << "\nHISTORY " << (dir / "history").string()
                                    << "\nSPOOL " << (dir / "spool").string() << "\nPORT " << port
                                    << "\nSLAVE_N 3\nSLAVE_PORTS " << base
                                    << "\nMYNAME 127.0.0.1\nBIND_IN 127.0.0.1\nSLAVE_FEED 127.0.0.2\nNODNS true\n"
                                    << "LOGLVL info\nLOG_ROTATE_NOSTART true\nDISKSPACE 4000\nCACHEDALL true\n";
  std::ofstream(dir / "conf/access.conf") << "127.0.0.*:rpi:::*\n";
  std::ofstream(dir / "conf/newsfeeds.conf") << "site me\n  groups *\n";
  std::string groups = "TORVA V4.0\n";
  for (int g = 0; g < 10; g++) groups += "bench.group" + std::to_string(g) + " 0 1 y\n";
  std::ofstream(dir / "work/active.dat") << groups;
  std::ofstream(dir / "work/kestrick.pass") << "BenchPassword77\n";
  fs::create_symlink(torva, dir / "conf/torva");
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(99);
    if (!std::freopen((dir / "jorsil.out").c_str(), "w", stdout)) _exit(98);
    execl(jorsil.c_str(), jorsil.c_str(), static_cast<char*>(nullptr));
    _exit(97);
  }
  bool up = wait_for([&] {
    return read_text(dir / "log/jorsil.log").find("Link successful !") != std::string::npos &&
           count_of(read_text(dir / "log/torva.log"), "slave: Connection from slave on port") >= 2;
  }, 120);
  if (!up) {
    std::fprintf(stderr, "the process group did not come up (see %s)\n", dir.c_str());
    stop_all(pid, dir);
    return 1;
  }

  std::string date = [] {
    char buf[64];
    time_t t = time(nullptr);
    struct tm g {};
    gmtime_r(&t, &g);
    strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &g);
    return std::string(buf);
  }();
  // Half the articles straight to the master, half through jorsil.
  auto stream = [&](int fd, const std::string& tag, int n) {
    std::vector<std::string> texts;
    for (int i = 0; i < n; i++) texts.push_back(bench_article(i, 2000, date, "<" + tag + std::to_string(i) + "@b>"));
    bench_stream_result r =
        bench_stream(fd, texts, [&](int i) { return "<" + tag + std::to_string(i) + "@b>"; }, 100);
    close(fd);
    return r;
  };
  bench_stream_result a1 = stream(connect_from("127.0.0.2", base), "d", count);
  bench_stream_result a2 = stream(connect_from("127.0.0.2", port), "r", count);
  std::printf("(a) feed peer, %d articles of 2 KB, 100 in flight\n", count);
  std::printf("    direct to the master: %8.0f articles/s %6.1f MB/s (%ld stored)\n", a1.stored / a1.seconds,
              a1.bytes / a1.seconds / 1e6, a1.stored);
  std::printf("    through jorsil:       %8.0f articles/s %6.1f MB/s (%ld stored), %.0f%% of direct\n",
              a2.stored / a2.seconds, a2.bytes / a2.seconds / 1e6, a2.stored,
              100.0 * (a2.stored / a2.seconds) / (a1.stored / a1.seconds));
  std::fflush(stdout);

  // The slaves learn the new ranges from the master's batch.
  wait_for([&] {
    bench_conn c;
    c.fd = connect_from("127.0.0.1", base + 1);
    if (c.fd < 0 || c.line().empty()) return false;
    c.send_line("GROUP bench.group9");
    long n = 0;
    std::sscanf(c.line().c_str(), "211 %ld", &n);
    close(c.fd);
    return n >= (2 * count) / 10 - 1;
  }, 60);

  double seconds = 10;
  figures b1 = readers([&](int r) { return connect_from("127.0.0.1", base + 1 + r % 2); }, count, seconds, false);
  figures b2 = readers([&](int) { return connect_from("127.0.0.1", port); }, count, seconds, false);
  std::printf("(b) 8 readers, GROUP, XOVER and 100 ARTICLE at random, on the two slaves\n");
  std::printf("    direct to the slaves: %8.0f commands/s %6.1f MB/s\n", b1.commands / b1.seconds,
              b1.bytes / b1.seconds / 1e6);
  std::printf("    through jorsil:       %8.0f commands/s %6.1f MB/s, %.0f%% of direct\n", b2.commands / b2.seconds,
              b2.bytes / b2.seconds / 1e6, 100.0 * (b2.commands / b2.seconds) / (b1.commands / b1.seconds));
  std::fflush(stdout);

  figures c = readers([&](int) { return connect_from("127.0.0.1", port); }, count, seconds, true);
  std::printf("(c) 8 readers by message-id through jorsil (slave asks the master): %8.0f answers/s\n",
              c.commands / c.seconds);
  std::fflush(stdout);

  stop_all(pid, dir);
  fs::remove_all(dir);
  return 0;
}
