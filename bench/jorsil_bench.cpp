// The launcher's relay on loopback. jorsil starts a master and two slaves;
// each figure is taken straight to the server process and then through
// jorsil:
//   (a) one CHECK/TAKETHIS peer (about 2 KB articles, 100 in flight) to the
//       master, through jorsil as a feed peer from 127.0.0.2;
//   (b) 8 readers (GROUP, XOVER, 100 ARTICLE at random) on the two slaves;
//   (c) 8 readers asking the slaves by message-id, each a round trip from
//       the slave to the master (through jorsil only).
// Then the same spool is served by 4, 2 and 1 reader slaves in turn (jorsil
// started again with SLAVE_N 5, 3 and 2):
//   (d) 32 readers asking ARTICLE by number at random, straight to the
//       slaves and through jorsil, with the CPU time jorsil and the slaves
//       spent per ARTICLE, and the ratios: 4 slaves over 1 slave through
//       jorsil, and through jorsil over straight to the same slaves.
//       jorsil hands each connection over to its process, so its own CPU
//       is spent per connection, not per ARTICLE.
//   (e) the byte relay jorsil falls back on for a process it cannot hand
//       connections to: jorsil -restart in front of stand-in slaves in
//       this process that answer every line with a 2 KB reply at once;
//       1 and 32 clients asking in turn, straight and through jorsil, and
//       jorsil's CPU per relayed exchange. With one client every exchange
//       wakes the relay twice; with 32 the wake-ups are shared.
// The load generator runs on the same cores as the servers. Every process
// it started (jorsil, the master and the slaves) is stopped by its id at
// the end of each run.
//
//   jorsil_bench TORVA_BIN JORSIL_BIN [articles] [seconds]
//   jorsil_bench TORVA_BIN JORSIL_BIN relay [seconds]     (e) only
#include <arpa/inet.h>
#include <netinet/tcp.h>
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

// Process ids jorsil started ("Handle %d"): the master first.
std::vector<pid_t> handles(const fs::path& dir) {
  std::vector<pid_t> pids;
  std::string log = bench_read_text(dir / "log/jorsil.log");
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
    if (!bench_wait_for([&] { return kill(pid, 0) != 0; }, 30)) kill(pid, SIGKILL);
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

// 32 readers for `seconds`, each connecting with `open` to a group of its
// own and asking ARTICLE by number at random until the time is up.
figures article_readers(const std::function<int(int)>& open, double seconds) {
  bench_reads r = bench_article_readers(open, 32, seconds);
  figures f;
  f.commands = r.articles;
  f.bytes = r.bytes;
  f.seconds = r.seconds;
  return f;
}

// The servers' CPU time so far (jorsil's own not included), microseconds.
long servers_cpu(const fs::path& dir) {
  long sum = 0;
  for (pid_t pid : handles(dir)) sum += std::max(0L, bench_cpu_us(pid));
  return sum;
}

struct group_run {
  fs::path dir;
  std::string jorsil;
  int port = 0;  // jorsil's
  int base = 0;  // SLAVE_PORTS
  pid_t pid = -1;
};

void write_conf(const group_run& g, int slave_n) {
  const fs::path& dir = g.dir;
  std::ofstream(dir / "torva.conf") << "CONFIG " << (dir / "conf").string() << "\nWORKAREA " << (dir / "work").string()
                                    << "\nLOGDIR " << (dir / "log").string() << "\nHISTORY " << (dir / "history").string()
                                    << "\nSPOOL " << (dir / "spool").string() << "\nPORT " << g.port
                                    << "\nSLAVE_N " << slave_n << "\nSLAVE_PORTS " << g.base
                                    << "\nMYNAME 127.0.0.1\nBIND_IN 127.0.0.1\nSLAVE_FEED 127.0.0.2\nNODNS true\n"
                                    << "LOGLVL info\nLOG_ROTATE_NOSTART true\nDISKSPACE 4000\nCACHEDALL true\n";
}

// jorsil with SLAVE_N slave_n; true once it is linked to the master and
// every slave greets on its own port.
bool group_start(group_run& g, int slave_n) {
  write_conf(g, slave_n);
  std::fflush(stdout);
  g.pid = fork();
  if (g.pid == 0) {
    if (chdir(g.dir.c_str()) != 0) _exit(99);
    if (!std::freopen((g.dir / "jorsil.out").c_str(), "w", stdout)) _exit(98);
    execl(g.jorsil.c_str(), g.jorsil.c_str(), static_cast<char*>(nullptr));
    _exit(97);
  }
  return bench_wait_for([&] {
    if (bench_read_text(g.dir / "log/jorsil.log").find("Link successful !") == std::string::npos) return false;
    for (int k = 1; k < slave_n; k++) {
      bench_conn c;
      c.fd = bench_connect_from("127.0.0.1", g.base + k);
      bool ok = c.fd >= 0 && c.line().rfind("200", 0) == 0;
      if (c.fd >= 0) close(c.fd);
      if (!ok) return false;
    }
    return true;
  }, 120);
}

// Every slave shows at least `articles` articles in bench.group9.
bool slaves_ready(const group_run& g, int slave_n, long articles) {
  return bench_wait_for([&] {
    for (int k = 1; k < slave_n; k++)
      if (bench_group_count(bench_connect_from("127.0.0.1", g.base + k), "bench.group9") < articles) return false;
    return true;
  }, 60);
}

struct reader_figures {
  double direct = 0;   // ARTICLE/s straight to the slaves
  double relayed = 0;  // ARTICLE/s through jorsil
};

// (d) for one number of reader slaves.
reader_figures reader_run(group_run& g, int slaves, long per_group, double seconds) {
  reader_figures out;
  if (!group_start(g, slaves + 1) || !slaves_ready(g, slaves + 1, per_group)) {
    std::fprintf(stderr, "the process group with %d slaves did not come up (see %s)\n", slaves, g.dir.c_str());
    stop_all(g.pid, g.dir);
    return out;
  }
  long s0 = servers_cpu(g.dir);
  figures d = article_readers([&](int r) { return bench_connect_from("127.0.0.1", g.base + 1 + r % slaves); }, seconds);
  long s1 = servers_cpu(g.dir);
  long j1 = bench_cpu_us(g.pid);
  figures j = article_readers([&](int) { return bench_connect_from("127.0.0.1", g.port); }, seconds);
  long j2 = bench_cpu_us(g.pid);
  long s2 = servers_cpu(g.dir);
  out.direct = d.commands / d.seconds;
  out.relayed = j.commands / j.seconds;
  std::printf("    %d slave%s straight: %8.0f ARTICLE/s, slaves %5.1f us CPU per ARTICLE\n", slaves,
              slaves > 1 ? "s" : " ", out.direct, d.commands ? double(s1 - s0) / double(d.commands) : 0.0);
  std::printf("    %d slave%s jorsil:   %8.0f ARTICLE/s, slaves %5.1f us, relay %5.1f us CPU per ARTICLE, "
              "%.2f of straight\n",
              slaves, slaves > 1 ? "s" : " ", out.relayed, j.commands ? double(s2 - s1) / double(j.commands) : 0.0,
              j.commands ? double(j2 - j1) / double(j.commands) : 0.0, out.direct > 0 ? out.relayed / out.direct : 0.0);
  std::fflush(stdout);
  stop_all(g.pid, g.dir);
  g.pid = -1;
  return out;
}

// A stand-in slave: greets, drops the xtrealip line and answers every
// other line with a 2 KB reply ending in a dot line.
struct stand_in {
  int listener = -1;
  std::thread acceptor;
  std::vector<std::thread> workers;
  std::vector<int> fds;

  bool start(int port) {
    listener = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener, 64) != 0) return false;
    acceptor = std::thread([this] {
      for (;;) {
        int fd = accept(listener, nullptr, nullptr);
        if (fd < 0) return;
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        fds.push_back(fd);
        workers.emplace_back(serve, fd);
      }
    });
    return true;
  }

  static void serve(int fd) {
    std::string reply = "220 1 <x@b> article\r\n";
    while (reply.size() < 2050) reply += "A line of an article body, much like any other line.\r\n";
    reply += ".\r\n";
    std::string greeting = "200 stand-in\r\n";
    if (send(fd, greeting.data(), greeting.size(), MSG_NOSIGNAL) <= 0) return;
    bench_conn c;
    c.fd = fd;
    for (;;) {
      std::string l = c.line();
      if (l.empty()) return;
      if (l.rfind("xtrealip ", 0) == 0) continue;
      if (send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) <= 0) return;
    }
  }

  void stop() {
    shutdown(listener, SHUT_RDWR);
    acceptor.join();
    close(listener);
    for (int fd : fds) shutdown(fd, SHUT_RDWR);
    for (auto& t : workers) t.join();
    for (int fd : fds) close(fd);
  }
};

// `clients` clients asking in turn for `seconds`; exchanges per second.
double exchanges(const std::function<int(int)>& open, int clients, double seconds, long* count) {
  std::atomic<long> done{0};
  auto t0 = std::chrono::steady_clock::now();
  auto until = t0 + std::chrono::duration<double>(seconds);
  std::vector<std::thread> threads;
  for (int r = 0; r < clients; r++) {
    threads.emplace_back([&, r] {
      bench_conn c;
      c.fd = open(r);
      if (c.fd < 0 || c.line().empty()) return;
      long n = 0;
      while (std::chrono::steady_clock::now() < until) {
        c.send_line("ARTICLE 1");
        if (c.line().rfind("220", 0) != 0 || c.text() < 0) break;
        n++;
      }
      done += n;
      close(c.fd);
    });
  }
  for (auto& t : threads) t.join();
  *count = done;
  return double(done) / std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// (e): the relay's own cost, without servers behind it.
void relay_alone(group_run& g, double seconds) {
  write_conf(g, 3);
  stand_in one, two;
  if (!one.start(g.base + 1) || !two.start(g.base + 2)) {
    std::fprintf(stderr, "the stand-in slaves could not listen\n");
    return;
  }
  std::fflush(stdout);
  g.pid = fork();
  if (g.pid == 0) {
    if (chdir(g.dir.c_str()) != 0) _exit(99);
    if (!std::freopen((g.dir / "jorsil.out").c_str(), "w", stdout)) _exit(98);
    execl(g.jorsil.c_str(), g.jorsil.c_str(), "-restart", static_cast<char*>(nullptr));
    _exit(97);
  }
  if (!bench_wait_for([&] { return bench_read_text(g.dir / "log/jorsil.log").find("out_size set to") != std::string::npos; },
                30)) {
    std::fprintf(stderr, "jorsil did not start (see %s)\n", g.dir.c_str());
  } else {
    std::printf("(e) the relay alone, 2 KB replies from stand-in slaves\n");
    for (int clients : {1, 32}) {
      long n = 0;
      double direct = exchanges([&](int r) { return bench_connect_from("127.0.0.1", g.base + 1 + r % 2); }, clients,
                                seconds / 2, &n);
      long j0 = bench_cpu_us(g.pid);
      double relayed = exchanges([&](int) { return bench_connect_from("127.0.0.1", g.port); }, clients, seconds / 2, &n);
      long j1 = bench_cpu_us(g.pid);
      std::printf("    %2d client%s straight %8.0f/s, through jorsil %8.0f/s (%.2f), relay %5.1f us CPU per exchange\n",
                  clients, clients > 1 ? "s" : " ", direct, relayed, direct > 0 ? relayed / direct : 0.0,
                  n ? double(j1 - j0) / double(n) : 0.0);
      std::fflush(stdout);
    }
  }
  kill(g.pid, SIGTERM);
  waitpid(g.pid, nullptr, 0);
  g.pid = -1;
  one.stop();
  two.stop();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: jorsil_bench TORVA_BIN JORSIL_BIN [articles] [seconds]\n");
    return 2;
  }
  std::string torva = fs::absolute(argv[1]);
  group_run g;
  g.jorsil = fs::absolute(argv[2]);
  bool relay_only = argc > 3 && std::string(argv[3]) == "relay";
  int count = argc > 3 && !relay_only ? std::atoi(argv[3]) : 20000;
  double seconds = argc > 4 ? std::atof(argv[4]) : 10;
  // jorsil's port and five free slave ports B..B+4 apart from it.
  g.port = bench_free_port();
  for (int tries = 0; tries < 100 && g.base == 0; tries++) {
    int b = bench_free_port();
    bool free = b > 0 && b < 65000;
    for (int k = 1; k <= 4 && free; k++) free = bench_port_free(b + k);
    if (free && (g.port < b || g.port > b + 4)) g.base = b;
  }
  if (g.port <= 0 || g.base == 0) {
    std::fprintf(stderr, "no free ports\n");
    return 1;
  }
  char tmpl[] = "/tmp/jorsil_bench_XXXXXX";
  g.dir = mkdtemp(tmpl);
  const fs::path& dir = g.dir;
  for (const char* d : {"conf", "work", "log", "history", "spool"}) fs::create_directories(dir / d);
  std::ofstream(dir / "conf/access.conf") << "127.0.0.*:rpi:::*\n";
  std::ofstream(dir / "conf/newsfeeds.conf") << "site me\n  groups *\n";
  std::string groups = "TORVA V4.0\n";
  for (int k = 0; k < 10; k++) groups += "bench.group" + std::to_string(k) + " 0 1 y\n";
  std::ofstream(dir / "work/active.dat") << groups;
  bench_write_secret(dir / "work/kestrick.pass", "BenchPassword77\n");
  fs::create_symlink(torva, dir / "conf/torva");
  if (relay_only) {
    relay_alone(g, seconds);
    fs::remove_all(dir);
    return 0;
  }
  if (!group_start(g, 3)) {
    std::fprintf(stderr, "the process group did not come up (see %s)\n", dir.c_str());
    stop_all(g.pid, dir);
    return 1;
  }
  int port = g.port;
  int base = g.base;

  std::string date = bench_date_now();
  // Half the articles straight to the master, half through jorsil.
  auto stream = [&](int fd, const std::string& tag, int n) {
    std::vector<std::string> texts;
    for (int i = 0; i < n; i++) texts.push_back(bench_article(i, 2000, date, "<" + tag + std::to_string(i) + "@b>"));
    bench_stream_result r =
        bench_stream(fd, texts, [&](int i) { return "<" + tag + std::to_string(i) + "@b>"; }, 100);
    close(fd);
    return r;
  };
  bench_stream_result a1 = stream(bench_connect_from("127.0.0.2", base), "d", count);
  bench_stream_result a2 = stream(bench_connect_from("127.0.0.2", port), "r", count);
  std::printf("(a) feed peer, %d articles of 2 KB, 100 in flight\n", count);
  std::printf("    direct to the master: %8.0f articles/s %6.1f MB/s (%ld stored)\n", a1.stored / a1.seconds,
              a1.bytes / a1.seconds / 1e6, a1.stored);
  std::printf("    through jorsil:       %8.0f articles/s %6.1f MB/s (%ld stored), %.0f%% of direct\n",
              a2.stored / a2.seconds, a2.bytes / a2.seconds / 1e6, a2.stored,
              100.0 * (a2.stored / a2.seconds) / (a1.stored / a1.seconds));
  std::fflush(stdout);

  // The slaves learn the new ranges from the master's batch.
  long per_group = (2 * count) / 10 - 1;
  slaves_ready(g, 3, per_group);

  figures b1 = readers([&](int r) { return bench_connect_from("127.0.0.1", base + 1 + r % 2); }, count, seconds, false);
  figures b2 = readers([&](int) { return bench_connect_from("127.0.0.1", port); }, count, seconds, false);
  std::printf("(b) 8 readers, GROUP, XOVER and 100 ARTICLE at random, on the two slaves\n");
  std::printf("    direct to the slaves: %8.0f commands/s %6.1f MB/s\n", b1.commands / b1.seconds,
              b1.bytes / b1.seconds / 1e6);
  std::printf("    through jorsil:       %8.0f commands/s %6.1f MB/s, %.0f%% of direct\n", b2.commands / b2.seconds,
              b2.bytes / b2.seconds / 1e6, 100.0 * (b2.commands / b2.seconds) / (b1.commands / b1.seconds));
  std::fflush(stdout);

  figures c = readers([&](int) { return bench_connect_from("127.0.0.1", port); }, count, seconds, true);
  std::printf("(c) 8 readers by message-id through jorsil (slave asks the master): %8.0f answers/s\n",
              c.commands / c.seconds);
  std::fflush(stdout);
  stop_all(g.pid, dir);
  g.pid = -1;

  std::printf("(d) 32 readers, ARTICLE by number at random, the same spool served by 4, 2 and 1 slaves\n");
  std::fflush(stdout);
  reader_figures four = reader_run(g, 4, per_group, seconds);
  reader_figures two = reader_run(g, 2, per_group, seconds);
  reader_figures one = reader_run(g, 1, per_group, seconds);
  if (one.relayed > 0)
    std::printf("    through jorsil, 4 slaves over 1 slave: %.2f (2 slaves over 1: %.2f)\n", four.relayed / one.relayed,
                two.relayed / one.relayed);
  if (four.direct > 0)
    std::printf("    through jorsil over straight, 4 slaves: %.2f\n", four.relayed / four.direct);
  relay_alone(g, seconds);
  fs::remove_all(dir);
  return 0;
}
