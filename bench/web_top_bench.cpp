// Where the web reader's top page spends its time. The top page is the
// cheapest request: start the program, set the library up, read the ini
// file, show top.tpl; it never talks to the news server. Each figure is the
// median of R runs, each run in a process of its own as under a web server:
//
//   whole runs (fork and exec, output to /dev/null):
//     /bin/true                 the cost of any process on this machine
//     torvaweb, no ini file     start-up: loading, the library, the search
//     torvaweb, top page        the whole request
//   steps of one run inside a forked process, in request order:
//     library setup             the log path and the library's settings
//     ini file                  finding and reading torvaweb.ini
//     top page                  standard variables and top.tpl
//   and what the pages that read news add to them:
//     news connection           the socket layer and the connection
//     greeting                  reading the server's greeting
//
// The news server is a listener on 127.0.0.1 that greets every connection.
//
// Usage: web_top_bench [runs=200] [torvaweb program]
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_server.h"
#include "web/group_pages.h"
#include "web/ini.h"
#include "web/news.h"
#include "web/web_main.h"

namespace {

namespace fs = std::filesystem;

using clock_type = std::chrono::steady_clock;

double since_us(clock_type::time_point t) {
  return std::chrono::duration<double, std::micro>(clock_type::now() - t).count();
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A news server that greets each connection and then waits for it to close.
struct greeter {
  int listener = -1;
  int port = 0;
  std::atomic<bool> stop{false};
  std::thread worker;

  bool start() {
    listener = bench_listen_loopback(256, &port);
    if (listener < 0) return false;
    worker = std::thread([this] {
      while (!stop) {
        int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0) continue;
        const char hello[] = "200 bench news server ready\r\n";
        if (::write(fd, hello, sizeof hello - 1) < 0) {
        }
        ::close(fd);
      }
    });
    return true;
  }
  void finish() {
    stop = true;
    ::shutdown(listener, SHUT_RDWR);
    ::close(listener);
    if (worker.joinable()) worker.join();
  }
};

// One fork and exec of the program in dir with the top page's request;
// its wall time in microseconds, -1 when it failed.
double exec_run(const std::string& program, const std::string& dir) {
  auto t = clock_type::now();
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(99);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    clearenv();
    setenv("SCRIPT_NAME", "/cgi-bin/torvaweb", 1);
    setenv("REQUEST_METHOD", "GET", 1);
    setenv("QUERY_STRING", "", 1);
    setenv("REMOTE_ADDR", "127.0.0.1", 1);
    execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    _exit(97);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? since_us(t) : -1;
}

constexpr int STEPS = 5;
constexpr int TOP_STEPS = 3;  // the steps of the top page, the rest other pages'
constexpr const char* step_names[STEPS] = {"library setup", "ini file", "top page", "news connection",
                                           "greeting"};

// The steps of one request in a forked process; their times come back
// through a pipe.
bool steps_run(const std::string& dir, double out[STEPS]) {
  int p[2];
  if (pipe(p) != 0) return false;
  pid_t pid = fork();
  if (pid == 0) {
    ::close(p[0]);
    if (chdir(dir.c_str()) != 0) _exit(99);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    setenv("SCRIPT_NAME", "/cgi-bin/torvaweb", 1);
    setenv("REQUEST_METHOD", "GET", 1);
    setenv("QUERY_STRING", "", 1);
    setenv("REMOTE_ADDR", "127.0.0.1", 1);
    double t[STEPS];
    auto at = clock_type::now();
    web_log_set_path((dir + "/torvaweb.log").c_str());
    t[0] = since_us(at);
    at = clock_type::now();
    ini_read("torvaweb");
    web_log_fresh();
    t[1] = since_us(at);
    at = clock_type::now();
    web_req().isquery = true;
    set_utag("");
    r_list();
    send_header_once();
    std::fflush(stdout);
    t[2] = since_us(at);
    at = clock_type::now();
    bool chan = news_connect();
    t[3] = since_us(at);
    at = clock_type::now();
    news_greeting();
    t[4] = since_us(at);
    if (::write(p[1], t, sizeof t) != sizeof t) _exit(98);
    _exit(chan ? 0 : 96);
  }
  ::close(p[1]);
  bool ok = ::read(p[0], out, sizeof(double) * STEPS) == ssize_t(sizeof(double) * STEPS);
  ::close(p[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 200;
  std::string program = bench_program(argc, argv, 2, "torvaweb");
  if (runs < 1 || access(program.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "usage: web_top_bench [runs] [torvaweb program]\n");
    return 2;
  }
  greeter news;
  if (!news.start()) {
    std::fprintf(stderr, "web_top_bench: no listener\n");
    return 1;
  }
  fs::path base = fs::temp_directory_path() / ("web_top_bench." + std::to_string(getpid()));
  fs::path with_ini = base / "cgi", without_ini = base / "none";
  fs::create_directories(with_ini);
  fs::create_directories(without_ini);
  std::string templates = (fs::path(__FILE__).parent_path().parent_path() / "web" / "templates").string();
  if (FILE* f = std::fopen((with_ini / "torvaweb.ini").c_str(), "w")) {
    std::fprintf(f, "newshost 127.0.0.1:%d\ntemplates %s\nworkarea %s\nallow *\n", news.port, templates.c_str(),
                 (base / "profiles").c_str());
    std::fclose(f);
  }

  struct whole {
    const char* name;
    std::string program, dir;
    std::vector<double> us;
  } wholes[] = {{"/bin/true", "/bin/true", without_ini.string(), {}},
                {"torvaweb, no ini file", program, without_ini.string(), {}},
                {"torvaweb, top page", program, with_ini.string(), {}}};
  std::vector<double> steps[STEPS];
  int failed = 0;
  for (int i = 0; i < runs; i++) {
    for (whole& w : wholes) {
      double us = exec_run(w.program, w.dir);
      if (us < 0 && w.program != program) failed++;
      if (us >= 0) w.us.push_back(us);
    }
    double t[STEPS];
    if (!steps_run(with_ini.string(), t)) {
      failed++;
      continue;
    }
    for (int s = 0; s < STEPS; s++) steps[s].push_back(t[s]);
  }
  news.finish();
  fs::remove_all(base);

  std::printf("web reader top page, %d runs, medians:\n", runs);
  for (const whole& w : wholes) std::printf("  %-24s %8.2f ms a run\n", w.name, median(w.us) / 1000);
  double sum = 0;
  for (int s = 0; s < STEPS; s++) {
    double m = median(steps[s]);
    if (s < TOP_STEPS) sum += m;
    std::printf("  %s %-18s %8.3f ms\n", s < TOP_STEPS ? "step: " : "other:", step_names[s], m / 1000);
    if (s == TOP_STEPS - 1) std::printf("  steps of the top page    %8.3f ms together\n", sum / 1000);
  }
  if (failed) std::printf("  %d runs failed\n", failed);
  return failed ? 1 : 0;
}
