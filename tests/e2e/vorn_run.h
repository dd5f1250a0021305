// Running vorn in end-to-end tests: started in a directory of its own
// (its torva.conf there, its output in stdout.txt), waited for with a bound.
// Header-only.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

// Starts vorn with the arguments in dir; its process id. With
// capture_stderr its standard error goes to stderr.txt there.
inline pid_t vorn_start_in(const std::string& dir, std::vector<std::string> args,
                           bool capture_stderr = false) {
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(99);
    if (!std::freopen((dir + "/stdout.txt").c_str(), "w", stdout)) _exit(98);
    if (capture_stderr && !std::freopen((dir + "/stderr.txt").c_str(), "w", stderr)) _exit(98);
    std::vector<char*> argv{const_cast<char*>(VORN_BIN)};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(VORN_BIN, argv.data());
    _exit(97);
  }
  return pid;
}

// The exit status, or -1 when it did not end within ms (it is then killed).
inline int wait_vorn(pid_t pid, int ms) {
  for (int waited = 0; waited < ms; waited += 20) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}
