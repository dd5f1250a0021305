// End-to-end helper: a server run as a group of processes. jorsil starts a
// master and its slaves in a temporary directory, listens on its own
// loopback port and relays every client; each process also listens on its
// own port (SLAVE_PORTS + N). Every process is killed by its id when the
// group goes. Header-only; only 127.0.0.1 (and 127.0.0.2 for feed peers) is
// used.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/client_net.h"
#include "tests/e2e/jorsil_log.h"
#include "tests/support/tcp_client.h"
#include "tests/support/tmpdir.h"

// The manager password and key of the group's processes.
inline const std::string group_password = "Jx7pQ2mR9vL4sT8wZ1";
inline const std::string group_key = "5d41402abc4b2a76b9719d911017c5925d41402abc4b2a76b9719d911017c592";

// A connection from the given loopback address, tried once.
inline int connect_from(const char* local, int port) { return ::connect_from(local, "127.0.0.1", port, 0); }

inline bool wait_for(const std::function<bool()>& done, int ms) {
  for (int waited = 0; waited < ms; waited += 100) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return done();
}

inline bool alive(int pid) { return pid > 0 && kill(pid, 0) == 0; }

// jorsil with SLAVE_N 3 (or the processes given) in a temporary directory.
struct process_group {
  temp_dir dir;
  int port = 0;
  int base = 0;
  int processes = 3;
  pid_t jorsil = -1;

  std::string jlog() const { return read_file(dir.file("log/jorsil.log")); }
  // What jorsil (and the processes it started) said on standard error.
  std::string err() const { return read_file(dir.file("jorsil.err")); }
  std::string master_log() const { return read_file(dir.file("log/torva.log")); }
  std::string slave_log(int n) const { return read_file(dir.file("log/torva.log_" + std::to_string(n))); }

  // torva.conf with every match of the pattern replaced.
  void rewrite_conf(const std::string& pattern, const std::string& with) {
    std::string conf = read_file(dir.file("torva.conf"));
    dir.write("torva.conf", std::regex_replace(conf, std::regex(pattern), with));
  }

  // Slave process ids from jorsil.log ("Handle %d").
  std::vector<int> handles() const { return jorsil_handles(jlog()); }

  void configure(const std::string& extra = "", int n = 3) {
    processes = n;
    port = tcp_free_port();
    base = free_ports(processes);
    ASSERT_GT(base, 0);
    for (const char* d : {"conf", "work", "log", "history", "spool"})
      std::filesystem::create_directories(dir.file(d));
    std::string text;
    text += "CONFIG " + dir.file("conf") + "\n";
    text += "WORKAREA " + dir.file("work") + "\n";
    text += "LOGDIR " + dir.file("log") + "\n";
    text += "HISTORY " + dir.file("history") + "\n";
    text += "SPOOL " + dir.file("spool") + "\n";
    text += "PORT " + std::to_string(port) + "\nSLAVE_N " + std::to_string(processes) + "\nSLAVE_PORTS " +
            std::to_string(base) + "\n";
    text += "MYNAME 127.0.0.1\nBIND_IN 127.0.0.1\nSLAVE_FEED 127.0.0.2\nNODNS true\nLOGLVL flush\nLOG_NODAILY true\n";
    text += extra;
    dir.write("torva.conf", text);
    dir.write("conf/access.conf", "127.0.0.*:rpi:::*\n");
    dir.write("conf/newsfeeds.conf", "site me\n  groups *\n");
    dir.write("conf/active.dat", "");
    dir.write_private("work/kestrick.pass", group_password + "\n");
    dir.write_private("work/manager.key", group_key);
    std::filesystem::create_symlink(TORVA_BIN, dir.file("conf/torva"));
  }

  // With -restart jorsil starts no server: the test stands in for them.
  // With own_group jorsil leads a process group, as a shell's job does.
  void start(const char* option = nullptr, bool own_group = false) {
    jorsil = fork();
    if (jorsil == 0) {
      if (own_group) setpgid(0, 0);
      if (chdir(dir.path.c_str()) != 0) _exit(99);
      if (!std::freopen(dir.file("jorsil.out").c_str(), "w", stdout)) _exit(98);
      if (!std::freopen(dir.file("jorsil.err").c_str(), "w", stderr)) _exit(98);
      execl(JORSIL_BIN, JORSIL_BIN, option, static_cast<char*>(nullptr));
      _exit(97);
    }
  }

  // Started, linked to the master and with both slaves connected.
  bool up() { return jorsil_group_up(dir.file("log"), processes - 1, 60000); }

  int reader() { return connect_from("127.0.0.1", port); }

  // Slave n greets at its own port within 30 s (after a restart).
  bool slave_answers(int n) {
    return wait_for([&] {
      int fd = tcp_connect(base + n);
      if (fd < 0) return false;
      bool ok = jorsil_process_of(tcp_read_line(fd, 5000)) == "S" + std::to_string(n);
      close(fd);
      return ok;
    }, 30000);
  }

  bool jorsil_ended(int ms, int* status = nullptr) {
    int got = 0;
    bool ended = wait_for([&] { return jorsil < 0 || waitpid(jorsil, &got, WNOHANG) == jorsil; }, ms);
    if (status) *status = WIFEXITED(got) ? WEXITSTATUS(got) : -1;
    return ended;
  }

  // Soon no process of those it started runs, and every port of the group
  // can be had again (as the server takes it, beside closing connections).
  bool all_gone() {
    return wait_for([&] {
      for (int pid : handles())
        if (alive(pid) && read_file("/proc/" + std::to_string(pid) + "/stat").find(") Z") == std::string::npos)
          return false;
      for (int p : {port, base, base + 1, base + 2}) {
        int fd = listen_at("127.0.0.1", p);
        if (fd < 0) return false;
        close(fd);
      }
      return true;
    }, 60000);
  }

  ~process_group() {
    for (int pid : handles())
      if (alive(pid)) kill(pid, SIGKILL);
    if (jorsil > 0) {
      kill(jorsil, SIGKILL);
      waitpid(jorsil, nullptr, 0);
    }
  }
};

