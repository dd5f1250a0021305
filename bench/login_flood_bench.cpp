// Login flood benchmark: wrong passwords from many /24 networks against a
// real torva, and right logins from a clean network meanwhile.
//
// Runs twice on each kind of server, a fresh one each time on free ports of
// 127.0.0.1: once with manager passwords (fcmd lines, five to a
// connection), once with reader logins (AUTHINFO against users.dat, one to
// a connection). The kinds: a torva alone, and the group `make run` starts
// (scripts/run.sh: jorsil, the master and the reader slaves, which count
// wrong passwords in one shared file), the logins through jorsil's port. For
// `seconds` seconds `threads` guessers send wrong passwords as fast as the
// server answers, every connection from the next address of `networks`
// /24s of 127.0.0.0/8 in turn; with networks 0 every connection comes from
// a /24 never used before (of the 49,152 in 127.64.0.0 to 127.255.255.0)
// with one wrong password. Every 20 ms the right password comes on a new
// connection, two of three times from one clean address that logged in
// once before the flood began and every third from a /24 of its own never
// used before. Prints for each: the guessers' tries a second, the share of
// right logins taken from each kind of address (the aim: 99% or more from
// the address that logged in before) and their answer times, and the wrong
// passwords the server looked at (the log line of each) a second against
// the bound.
//
// usage: login_flood_bench [seconds=10] [networks=8] [threads=32] [torva binary]
//                          [alone|group|both=both] [scripts dir]
//        (the binary defaults to ../torva beside this program, jorsil beside
//        it; the scripts to those of the sources)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "server/login_fail.h"
#include "bench/bench_server.h"
#include "bench/bench_run.h"

namespace {

const std::string MANAGER_PASSWORD = "BenchManag3r";
const std::string DONE = "281 Completed\r\n";

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point start) {
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

// One kind of login: how a guess and a right login go, and the log line of
// each wrong password looked at.
struct login_road {
  const char* what;         // "manager", "reader"
  const char* flood_net;    // the guessers' networks: FLOOD_NET.N.0/24
  // One connection of at most `most` guesses from the address; the guesses
  // answered.
  std::function<int(const char* from, int port, int most, std::mt19937& random)> guess;
  // A right login from the address: taken or not.
  std::function<bool(const char* from, int port)> login;
  const char* looked_line;  // a log line per wrong password looked at
  login_kind kind;
  const char* access;       // access.conf: the manager's words need no reader login
};

// Lines up to "281 Completed"; false when the connection ended first.
bool read_manager_answer(bench_conn& c) {
  for (;;) {
    std::string l = c.line();
    if (l.empty()) return false;
    if (l == DONE) return true;
  }
}

std::string hex_guess(std::mt19937& random) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string text;
  for (int i = 0; i < 64; i++) text.push_back(hex[random() % 16]);
  return text;
}

int manager_guess(const char* from, int port, int most, std::mt19937& random) {
  bench_conn c;
  c.fd = bench_connect_from(from, port);
  if (c.fd < 0) return 0;
  c.line();
  int answered = 0;
  for (int i = 0; i < std::min(most, LOGIN_FAILURES_MAX); i++) {
    if (!c.send_line("fcmd " + hex_guess(random) + " status") || !read_manager_answer(c)) break;
    answered++;
  }
  close(c.fd);
  return answered;
}

bool manager_login(const char* from, int port) {
  bench_conn c;
  c.fd = bench_connect_from(from, port);
  if (c.fd < 0) return false;
  c.line();
  c.send_line("fcmd " + MANAGER_PASSWORD + " help");
  bool in = c.line() == "100 Legal manager commands\r\n" && read_manager_answer(c);
  close(c.fd);
  return in;
}

// AUTHINFO USER and PASS on a new connection: the answer to PASS.
std::string reader_try(const char* from, int port, const std::string& user, const std::string& password) {
  bench_conn c;
  c.fd = bench_connect_from(from, port);
  if (c.fd < 0) return "";
  c.line();
  c.send_line("AUTHINFO USER " + user);
  c.line();
  c.send_line("AUTHINFO PASS " + password);
  std::string answer = c.line();
  close(c.fd);
  return answer;
}

int reader_guess(const char* from, int port, int, std::mt19937& random) {
  return reader_try(from, port, "bob", "guess" + std::to_string(random())).empty() ? 0 : 1;
}

bool reader_login(const char* from, int port) {
  return reader_try(from, port, "carol", "Carol7pw") == "281 Ok\r\n";
}

// The server a road runs against: a torva alone, or the group of `make run`.
struct server_under_test {
  bool group = false;
  std::string binary, scripts;
  int port = -1;
  std::filesystem::path dir;  // alone: the server's directory
  pid_t pid = -1;             // alone: the server
  bench_run run;              // group

  // Starts it with the road's access.conf, the users and the manager password.
  bool start(const login_road& road) {
    std::filesystem::path conf, work;
    if (group) {
      if (!bench_run_make(&run, binary, scripts, false)) return false;
      conf = run.dir / "run/conf";
      work = run.dir / "run/work";
      // No log rotation: the wrong passwords looked at are counted in the logs.
      bench_set_setting(run.dir / "run/torva.conf", "DEBUG_ROTATE", "1000000000");
    } else {
      port = bench_free_port();
      if (port < 0) return false;
      dir = bench_server_dir(port, "site me\n  groups *\n", "MYNAME bench.test\nDEBUG_ROTATE 1000000000\n");
      conf = dir / "conf";
      work = dir / "work";
    }
    std::ofstream(conf / "access.conf") << road.access;
    std::ofstream(conf / "users.dat") << "bob:Bob7pw:none::Bob:readers\ncarol:Carol7pw:none::Carol:readers\n";
    bench_write_secret(work / "kestrick.pass", std::string(MANAGER_PASSWORD) + "\n");
    if (group) {
      if (!bench_run_start(&run)) return false;
      port = run.port;
      return true;
    }
    pid = bench_start_server(binary, dir.string());
    int probe = bench_connect(port);
    if (probe >= 0) close(probe);
    return probe >= 0;
  }
  // Stops it (its logs are written out as it stops) and gives every log.
  std::string stop() {
    std::filesystem::path logs;
    if (group) {
      bench_run_stop(&run);
      logs = run.dir / "run/log";
    } else {
      bench_stop_server(pid);
      logs = dir / "log";
    }
    std::string text;
    std::error_code error;
    for (auto& e : std::filesystem::recursive_directory_iterator(logs, error))
      if (e.is_regular_file()) text += bench_read_text(e.path());
    return text;
  }
  void remove() {
    if (group)
      bench_run_remove(&run);
    else
      std::filesystem::remove_all(dir);
  }
};

void run(const login_road& road, server_under_test& server, double seconds, int networks, int threads) {
  const char* kind = server.group ? "the group through jorsil" : "a torva alone";
  if (!server.start(road)) {
    std::printf("%s on %s: the server did not start\n", road.what, kind);
    server.remove();
    return;
  }
  int port = server.port;
  std::printf("-- %s on %s\n", road.what, kind);

  // The clean address has logged in before the flood.
  const std::string known = "127.41.0.1";
  if (!road.login(known.c_str(), port)) std::printf("%s: the first right login was refused\n", road.what);

  std::atomic<bool> stop{false};
  std::atomic<long> tries{0};
  auto guesser = [&](int t) {
    std::mt19937 random(7000u + unsigned(t));
    for (int n = 0; !stop; n++) {
      std::string from;
      if (networks > 0) {
        int net = (t + n) % networks;
        int host = 1 + (n * threads + t) / networks % 250;
        from = std::string(road.flood_net) + "." + std::to_string(net) + "." + std::to_string(host);
      } else {
        // The next /24 of 127.64.0.0 to 127.255.255.0, each used once.
        long m = long(n) * threads + t;
        from = "127." + std::to_string(64 + m / 256 % 192) + "." + std::to_string(m % 256) + "." +
               std::to_string(1 + m / 49152 % 250);
      }
      tries += road.guess(from.c_str(), port, networks > 0 ? LOGIN_FAILURES_MAX : 1, random);
    }
  };
  auto start = clock_type::now();
  std::vector<std::thread> guessers;
  for (int t = 0; t < threads; t++) guessers.emplace_back(guesser, t);

  std::vector<double> ms;
  int tried[2] = {0, 0}, taken[2] = {0, 0};  // from the known address, from new /24s
  for (int k = 0; seconds_since(start) < seconds; k++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    bool fresh = k % 3 == 2;
    std::string from = fresh ? "127.42." + std::to_string(k / 3 % 250) + "." + std::to_string(1 + k / 750 % 250)
                             : known;
    auto asked = clock_type::now();
    tried[fresh]++;
    if (road.login(from.c_str(), port)) taken[fresh]++;
    ms.push_back(seconds_since(asked) * 1000);
  }
  stop = true;
  for (std::thread& t : guessers) t.join();
  double took = seconds_since(start);
  long looked = long(count_of(server.stop(), road.looked_line));

  const login_rates& r = LOGIN_RATES[int(road.kind)];
  std::sort(ms.begin(), ms.end());
  if (networks > 0)
    std::printf("%s: guessers from %d /24s, %d threads: %ld wrong passwords in %.1f s (%.0f a second)\n", road.what,
                networks, threads, tries.load(), took, double(tries.load()) / took);
  else
    std::printf("%s: guessers each from a /24 never used before, %d threads: %ld wrong passwords in %.1f s (%.0f a "
                "second)\n",
                road.what, threads, tries.load(), took, double(tries.load()) / took);
  const char* from_what[] = {"the clean address that logged in before", "clean /24s never used before"};
  for (int f = 0; f < 2; f++)
    if (tried[f])
      std::printf("%s: right logins from %s: %d of %d taken (%.1f%%)\n", road.what, from_what[f], taken[f], tried[f],
                  100.0 * taken[f] / tried[f]);
  if (!ms.empty())
    std::printf("%s: right logins answered in %.1f ms median, %.1f ms at most\n", road.what, ms[ms.size() / 2],
                ms.back());
  if (networks > 0)
    std::printf("%s: wrong passwords looked at: %ld in %.1f s (%.1f a second; the bound: %d a second from networks "
                "with failures, and the first of each of the %d networks)\n",
                road.what, looked, took, double(looked) / took, r.rate_all, networks);
  else
    std::printf("%s: wrong passwords looked at: %ld in %.1f s (%.1f a second; the bound: %d a second from networks "
                "with failures and %d from new ones, %d more once)\n",
                road.what, looked, took, double(looked) / took, r.rate_all, r.fresh_rate, r.fresh_burst);
  server.remove();
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 10;
  int networks = argc > 2 ? std::max(0, std::min(250, std::atoi(argv[2]))) : 8;
  int threads = argc > 3 ? std::max(1, std::atoi(argv[3])) : 32;
  std::string binary = bench_program(argc, argv, 4);
  std::string kinds = argc > 5 ? argv[5] : "both";
  std::string scripts = bench_run_scripts(argc, argv, 6);
  const login_road roads[] = {
      {"manager", "127.40", manager_guess, manager_login, "Manager Command (fcmd PASSWORD status",
       login_kind::manager, "127.0.0.0/8:rp:::*\n"},
      {"reader", "127.60", reader_guess, reader_login, "User lookup (bob) Failed", login_kind::reader,
       "127.0.0.0/8:rp:$lookup$::*\n"},
  };
  for (bool group : {false, true}) {
    if (kinds != "both" && (kinds == "group") != group) continue;
    for (const login_road& road : roads) {
      server_under_test server;
      server.group = group;
      server.binary = binary;
      server.scripts = scripts;
      run(road, server, seconds, networks, threads);
    }
  }
  return 0;
}
