// The default start as `make run` makes it, for the benchmarks: the
// configuration of scripts/quickstart_conf.sh in a temporary directory (its
// ports moved to free ones, ten groups bench.group0..9 added), started by
// scripts/run.sh (jorsil with the master and the reader slaves, or one
// torva alone with SLAVE_N 1), stopped as Ctrl-C stops it and started again
// on the same spool. The processes of the group are found under run.sh by
// /proc, so their CPU time can be read. Header-only; include it after
// bench_server.h. Only 127.0.0.1 (and the feed address 127.0.0.2) is used.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

struct bench_run {
  std::filesystem::path dir;  // the temporary directory; run/ holds the server
  std::string torva;          // the binary run.sh starts (jorsil beside it)
  std::string scripts;        // scripts/ of the sources
  pid_t pid = -1;             // run.sh, leader of its process group
  int port = 0;               // PORT: readers and feeds
  int slave_n = 0;            // SLAVE_N of the made configuration
};

inline int bench_setting_of(const std::filesystem::path& conf, const std::string& key) {
  std::smatch m;
  std::string text = bench_read_text(conf);
  return std::regex_search(text, m, std::regex("(^|\n)" + key + " ([0-9]+)")) ? std::atoi(m[2].str().c_str()) : 0;
}

// scripts/ of the sources, or the directory given as argument `index`.
inline std::string bench_run_scripts(int argc, char** argv, int index) {
  return argc > index ? std::filesystem::absolute(argv[index]).string() : std::string(BENCH_SOURCE_DIR) + "/scripts";
}

// Makes the configuration in a new temporary directory; with `alone`,
// SLAVE_N 1, else `slave_n` when given. False when the script failed.
inline bool bench_run_make(bench_run* r, const std::string& torva, const std::string& scripts, bool alone,
                           int slave_n = 0) {
  namespace fs = std::filesystem;
  char tmpl[] = "/tmp/default_start_bench_XXXXXX";
  r->dir = mkdtemp(tmpl);
  r->torva = torva;
  r->scripts = scripts;
  std::string quick = "cd '" + r->dir.string() + "' && sh '" + scripts + "/quickstart_conf.sh' run > /dev/null";
  if (std::system(quick.c_str()) != 0) return false;
  fs::path conf = r->dir / "run/torva.conf";
  if (alone || slave_n > 0) bench_set_setting(conf, "SLAVE_N", alone ? "1" : std::to_string(slave_n));
  r->slave_n = bench_setting_of(conf, "SLAVE_N");
  r->port = bench_free_port();
  int base = bench_free_ports(std::max(r->slave_n, 1), r->port);
  bench_set_setting(conf, "PORT", std::to_string(r->port));
  bench_set_setting(conf, "SLAVE_PORTS", std::to_string(base));
  std::ofstream groups(r->dir / "run/work/active.dat", std::ios::app);
  for (int k = 0; k < 10; k++) groups << "bench.group" << k << " 0 1 y\n";
  return true;
}

// The child processes of a process, from /proc.
inline std::vector<pid_t> bench_children(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  std::vector<pid_t> out;
  for (long c; f >> c;) out.push_back(pid_t(c));
  return out;
}

// The command line of a process, its words joined by blanks.
inline std::string bench_cmdline(pid_t pid) {
  std::string text = bench_read_text("/proc/" + std::to_string(pid) + "/cmdline");
  std::replace(text.begin(), text.end(), '\0', ' ');
  return text;
}

// Every process of the server: jorsil and the processes it started, or
// the torva alone.
inline std::vector<pid_t> bench_run_processes(const bench_run& r) {
  std::vector<pid_t> out;
  for (pid_t c : bench_children(r.pid)) {
    std::string line = bench_cmdline(c);
    if (line.find("jorsil") != std::string::npos) {
      out.push_back(c);
      for (pid_t t : bench_children(c)) out.push_back(t);
    } else if (line.find("torva") != std::string::npos && line.find("torvaweb") == std::string::npos &&
               line.find("lighttpd") == std::string::npos) {
      out.push_back(c);
    }
  }
  return out;
}

// The process that stores: the master ("-s 0") under jorsil, or the torva
// alone; -1 when none runs.
inline pid_t bench_run_master(const bench_run& r) {
  for (pid_t p : bench_run_processes(r)) {
    std::string line = bench_cmdline(p);
    if (line.find(" -s 0") != std::string::npos) return p;
    if (line.find("jorsil") == std::string::npos && line.find(" -s ") == std::string::npos) return p;
  }
  return -1;
}

// CPU time (user + system) of every process of the server, microseconds.
inline long bench_run_cpu_us(const bench_run& r) {
  long sum = 0;
  for (pid_t p : bench_run_processes(r)) sum += std::max(bench_cpu_us(p), 0L);
  return sum;
}

// Stops the run as Ctrl-C does; whatever of it still runs afterwards is
// killed by its id.
inline void bench_run_stop(bench_run* r) {
  if (r->pid < 0) return;
  std::vector<pid_t> left = bench_run_processes(*r);
  kill(-r->pid, SIGINT);
  if (!bench_wait_for([&] { return waitpid(r->pid, nullptr, WNOHANG) == r->pid; }, 120)) {
    kill(-r->pid, SIGKILL);
    waitpid(r->pid, nullptr, 0);
  }
  for (pid_t p : left) kill(p, SIGKILL);
  r->pid = -1;
}

// Starts run.sh in the directory (again after a stop: on the same spool)
// and waits until every process of it listens. The web reader gets a free
// port of its own.
inline bool bench_run_start(bench_run* r) {
  std::fflush(stdout);
  // Ports taken by another program since they were chosen (a shared
  // machine) are chosen anew, so a start again on the spool does not fail.
  std::filesystem::path conf = r->dir / "run/torva.conf";
  int base = bench_setting_of(conf, "SLAVE_PORTS");
  bool taken = !bench_port_free(r->port);
  for (int k = 0; k < std::max(r->slave_n, 1) && !taken; k++) taken = !bench_port_free(base + k);
  if (taken) {
    r->port = bench_free_port();
    bench_set_setting(conf, "PORT", std::to_string(r->port));
    bench_set_setting(conf, "SLAVE_PORTS", std::to_string(bench_free_ports(std::max(r->slave_n, 1), r->port)));
  }
  int web = bench_free_port();
  std::filesystem::remove(r->dir / "run.out");
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    if (chdir(r->dir.c_str()) != 0) _exit(99);
    if (!std::freopen((r->dir / "run.out").c_str(), "w", stdout)) _exit(98);
    if (!std::freopen((r->dir / "run.err").c_str(), "a", stderr)) _exit(98);
    setenv("WEB_PORT", std::to_string(web).c_str(), 1);
    std::string script = r->scripts + "/run.sh";
    execl("/bin/sh", "sh", script.c_str(), r->torva.c_str(), static_cast<char*>(nullptr));
    _exit(97);
  }
  setpgid(pid, pid);
  r->pid = pid;
  bool ended = false;  // run.sh gave up: no use waiting on
  bool ok = bench_wait_for(
      [&] {
        ended = ended || waitpid(r->pid, nullptr, WNOHANG) == r->pid;
        return ended || bench_read_text(r->dir / "run.out").find("torva listens on") != std::string::npos;
      },
      600);
  ok = ok && !ended;
  if (ended) r->pid = -1;
  if (!ok) {
    std::fprintf(stderr, "the run did not start (see %s): %s", r->dir.c_str(),
                 bench_read_text(r->dir / "run.err").c_str());
    bench_run_stop(r);
  }
  return ok;
}

// Stops the run and removes its directory.
inline void bench_run_remove(bench_run* r) {
  bench_run_stop(r);
  if (!r->dir.empty()) std::filesystem::remove_all(r->dir);
  r->dir.clear();
}
