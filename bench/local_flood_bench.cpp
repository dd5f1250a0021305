// Local connection flood benchmark: a churn of silent connections from
// the server's own host against the default start, and the server's own
// programs and its readers beside it.
//
// Starts the server as `make run` does (scripts/run.sh: jorsil, the master
// and the reader slaves, and the web reader under lighttpd when it is
// installed), with bob (password "secret") in users.dat and a remote
// reader's address 127.0.0.5 admitted. Then, at each rate, for each target
// (the master's own port, then jorsil's news port), a flooder opens that
// many new connections a second from 127.0.0.1 as another user (nobody,
// when the benchmark runs as root), says nothing on them and ends each 6
// seconds later. After 2 seconds of flood, 22 tries of each road run beside
// it, one every `seconds`/22:
//   master flood: kestrick status; kestrick -s 1 newgroup (a word slave 1
//     hands to the master); the web reader's login form; a reader login
//     (AUTHINFO USER bob, PASS secret) from 127.0.0.1 at the master's port;
//   jorsil flood: the web reader's login form (HTTP to lighttpd, which runs
//     torvaweb against the server as run.sh lays it out); a reader login
//     from 127.0.0.1 at jorsil's port; a remote reader from 127.0.0.5
//     through jorsil (greeting and GROUP).
// The aim is 21 or more of 22 (95%) for kestrick, the forwarded word, the
// web reader and the remote reader; a reader at 127.0.0.1 itself shares its
// address with the flood and is shown for comparison.
// Prints, per rate and target, how many of the 22 tries of each road were
// answered (the aim: 21 or more, 95%) and how long the slowest took. The
// flood's connections close with a reset, so no port is left waiting.
//
// usage: local_flood_bench [seconds=9] [torva binary] [scripts dir]
//        (the binary defaults to ../torva beside this program, kestrick
//        beside it)
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_server.h"
#include "bench/bench_run.h"

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

constexpr int TRIES = 22;
constexpr double HOLD_SECONDS = 6;    // each flood connection stays this long
constexpr double WARM_SECONDS = 2;    // flood before the first try
constexpr int TRY_TIMEOUT_MS = 20000; // a try not answered by then failed
const std::string TOKEN = "00112233445566778899aabbccddeeff";

double seconds_since(clock_type::time_point start) {
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

// A connection from `from` to 127.0.0.1:port within ms; -1.
int connect_within(const char* from, int port, int ms) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, from, &a.sin_addr);
  if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (s >= 0) close(s);
    return -1;
  }
  a.sin_port = htons(uint16_t(port));
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
    close(s);
    return -1;
  }
  pollfd p{s, POLLOUT, 0};
  int error = 0;
  socklen_t len = sizeof error;
  if (poll(&p, 1, ms) != 1 || getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) {
    close(s);
    return -1;
  }
  fcntl(s, F_SETFL, fcntl(s, F_GETFL) & ~O_NONBLOCK);
  timeval t{TRY_TIMEOUT_MS / 1000, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
  return s;
}

// Ends a connection with a reset: nothing of it waits on either side.
void reset_close(int fd) {
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(fd);
}

// `rate` new silent connections a second to the port until told to stop,
// from a process of another user (nobody, when this one runs as root);
// each is reset HOLD_SECONDS after it was opened.
struct flooder {
  pid_t pid = -1;
  int stop_w = -1;     // closed: the flood ends
  int count_r = -1;    // the child's count of connections opened
  long opened = 0;

  void start(int port, int rate) {
    int stop_pipe[2], count_pipe[2];
    if (pipe(stop_pipe) != 0 || pipe(count_pipe) != 0) return;
    pid = fork();
    if (pid == 0) {
      close(stop_pipe[1]);
      close(count_pipe[0]);
      if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
      long made = flood(port, rate, stop_pipe[0]);
      if (write(count_pipe[1], &made, sizeof made) != ssize_t(sizeof made)) _exit(4);
      _exit(0);
    }
    close(stop_pipe[0]);
    close(count_pipe[1]);
    stop_w = stop_pipe[1];
    count_r = count_pipe[0];
  }
  static long flood(int port, int rate, int stop_r) {
    std::deque<std::pair<int, clock_type::time_point>> held;
    auto t0 = clock_type::now();
    long made = 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    for (;;) {
      pollfd p{stop_r, POLLIN, 0};
      if (poll(&p, 1, 2) > 0) break;  // the parent closed its end
      auto now = clock_type::now();
      long due = long(double(rate) * std::chrono::duration<double>(now - t0).count());
      for (; made < due; made++) {
        int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        if (s < 0) break;
        if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
          close(s);
          continue;
        }
        held.emplace_back(s, now);
      }
      while (!held.empty() && std::chrono::duration<double>(now - held.front().second).count() >= HOLD_SECONDS) {
        reset_close(held.front().first);
        held.pop_front();
      }
    }
    for (auto& [fd, since] : held) reset_close(fd);
    return made;
  }
  void end() {
    if (pid <= 0) return;
    close(stop_w);
    if (read(count_r, &opened, sizeof opened) != ssize_t(sizeof opened)) opened = -1;
    close(count_r);
    waitpid(pid, nullptr, 0);
  }
};

// A line with its CR LF from a blocking socket; "" when none came.
std::string line_of(int fd) {
  std::string text;
  char c = 0;
  while (recv(fd, &c, 1, 0) == 1) {
    text.push_back(c);
    if (c == '\n') return text;
  }
  return "";
}

std::string ask(int fd, const std::string& line) {
  std::string out = line + "\r\n";
  if (send(fd, out.data(), out.size(), MSG_NOSIGNAL) != ssize_t(out.size())) return "";
  return line_of(fd);
}

// A program run to its end (killed after TRY_TIMEOUT_MS); its exit status,
// -1 when killed or not run.
int run_program(const std::vector<std::string>& argv) {
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(97);
  }
  if (pid < 0) return -1;
  auto start = clock_type::now();
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (seconds_since(start) * 1000 > TRY_TIMEOUT_MS) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A reader login from 127.0.0.1 at the port.
bool reader_login(int port) {
  int fd = connect_within("127.0.0.1", port, TRY_TIMEOUT_MS);
  if (fd < 0) return false;
  bool ok = line_of(fd).rfind("20", 0) == 0 && ask(fd, "AUTHINFO USER bob").rfind("381", 0) == 0 &&
            ask(fd, "AUTHINFO PASS secret").rfind("281", 0) == 0;
  close(fd);
  return ok;
}

// A reader from elsewhere: greeted and answered.
bool remote_reader(int port) {
  int fd = connect_within("127.0.0.5", port, TRY_TIMEOUT_MS);
  if (fd < 0) return false;
  bool ok = line_of(fd).rfind("20", 0) == 0 && ask(fd, "GROUP local.test").rfind("211", 0) == 0;
  close(fd);
  return ok;
}

// The web reader's login form, as a browser posts it to lighttpd.
bool web_login(int web_port, int loginid) {
  int fd = connect_within("127.0.0.1", web_port, TRY_TIMEOUT_MS);
  if (fd < 0) return false;
  std::string body = "cmd=login&loginid=" + std::to_string(loginid) + "&user=bob&pass=secret&csrf=" + TOKEN;
  std::string request = "POST /cgi-bin/torvaweb HTTP/1.0\r\nHost: 127.0.0.1\r\nCookie: torvaweb_form=" + TOKEN +
                        "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body;
  std::string reply;
  if (bench_send_all(fd, request)) {
    char buf[8192];
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, size_t(n));
  }
  close(fd);
  return reply.find("Set-Cookie: torvaweb_session=") != std::string::npos;
}

struct road {
  std::string name;
  std::function<bool(int try_number)> attempt;
  int answered = 0;
  double slowest = 0;
};

// The roads' tries beside a flood of `rate` a second to `port`.
void flood_round(const char* target, int port, int rate, double seconds, std::vector<road>& roads) {
  flooder f;
  f.start(port, rate);
  std::this_thread::sleep_for(std::chrono::duration<double>(WARM_SECONDS));
  auto t0 = clock_type::now();
  std::vector<std::thread> threads;
  for (road& r : roads) {
    threads.emplace_back([&r, seconds, t0] {
      for (int i = 0; i < TRIES; i++) {
        auto start = clock_type::now();
        if (r.attempt(i)) r.answered++;
        r.slowest = std::max(r.slowest, seconds_since(start));
        std::this_thread::sleep_until(t0 + std::chrono::duration_cast<clock_type::duration>(
                                               std::chrono::duration<double>(seconds * (i + 1) / TRIES)));
      }
    });
  }
  for (auto& t : threads) t.join();
  double took = seconds_since(t0);
  f.end();
  std::printf("%d new silent connections a second to %s (%ld opened, tries over %.1f s):\n", rate, target,
              f.opened, took);
  for (const road& r : roads)
    std::printf("  %-44s %2d of %d answered (%3.0f%%), slowest %.2f s\n", r.name.c_str(), r.answered, TRIES,
                100.0 * r.answered / TRIES, r.slowest);
  std::fflush(stdout);
  // The flood's connections are gone before the next round.
  std::this_thread::sleep_for(std::chrono::seconds(3));
}

// The web reader's port, once run.sh said where it is (it starts after the
// news server); 0 when it does not run.
int web_port_of(const fs::path& run_dir, const fs::path& out) {
  for (int i = 0; i < 100; i++) {
    std::string said = bench_read_text(out);
    if (said.find("The web reader is at") != std::string::npos) {
      std::smatch m;
      std::string conf = bench_read_text(run_dir / "web/lighttpd.conf");
      return std::regex_search(conf, m, std::regex("server\\.port = ([0-9]+)")) ? std::atoi(m[1].str().c_str()) : 0;
    }
    if (said.find("web reader is not served") != std::string::npos || said.find("lighttpd failed") != std::string::npos)
      return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 9;
  std::string torva = bench_program(argc, argv, 2);
  std::string kestrick = (fs::path(torva).parent_path() / "kestrick").string();
  std::string scripts = bench_run_scripts(argc, argv, 3);
  signal(SIGPIPE, SIG_IGN);
  // The flood holds a few thousand connections at once.
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) == 0) {
    r.rlim_cur = std::min<rlim_t>(r.rlim_max, 20000);
    setrlimit(RLIMIT_NOFILE, &r);
  }
  bench_run run;
  if (!bench_run_make(&run, torva, scripts, false)) {
    std::fprintf(stderr, "the configuration could not be made\n");
    return 1;
  }
  fs::path dir = run.dir / "run";
  std::ofstream(dir / "conf/users.dat") << "bob:$11234.677341:none::Bob:readers\n";
  std::ofstream(dir / "conf/access.conf", std::ios::app) << "127.0.0.5:rp:::*\n";
  if (!bench_run_start(&run)) {
    bench_run_remove(&run);
    return 1;
  }
  std::string conf = (dir / "torva.conf").string();
  int master_port = bench_setting_of(dir / "torva.conf", "SLAVE_PORTS");
  int web_port = web_port_of(dir, run.dir / "run.out");
  std::printf("local connection flood: the default start, SLAVE_N %d (jorsil at %d, the master at %d), web reader %s\n",
              run.slave_n, run.port, master_port, web_port ? "under lighttpd" : "not running (no lighttpd)");
  int loginid = 1000;
  for (int rate : {200, 500}) {
    std::vector<road> master_roads = {
        {"kestrick status", [&](int) { return run_program({kestrick, "-c", conf, "status"}) == 0; }},
        {"kestrick -s 1 newgroup (forwarded word)",
         [&, rate](int i) {
           return run_program({kestrick, "-c", conf, "-s", "1", "newgroup",
                               "local.flood" + std::to_string(rate) + "." + std::to_string(i), "y"}) == 0;
         }},
        {"reader login from 127.0.0.1 at the master", [&](int) { return reader_login(master_port); }},
    };
    if (web_port)
      master_roads.push_back({"web reader login (lighttpd, torvaweb)", [&](int) { return web_login(web_port, loginid++); }});
    flood_round("the master's port", master_port, rate, seconds, master_roads);
    std::vector<road> jorsil_roads = {
        {"reader login from 127.0.0.1 through jorsil", [&](int) { return reader_login(run.port); }},
        {"remote reader (127.0.0.5) through jorsil", [&](int) { return remote_reader(run.port); }},
    };
    if (web_port)
      jorsil_roads.push_back({"web reader login (lighttpd, torvaweb)", [&](int) { return web_login(web_port, loginid++); }});
    flood_round("jorsil's port", run.port, rate, seconds, jorsil_roads);
  }
  bench_run_remove(&run);
  return 0;
}
