// End-to-end helper: runs the real kestrick binary in a directory and
// collects its exit status and what it printed. Header-only.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/tmpdir.h"

struct kestrick_result {
  int status = -1;  // exit status; -1 when it did not end in time
  std::string out;  // standard output
};

// Runs kestrick with the arguments in dir; it is killed when it has not
// ended within ms milliseconds.
inline kestrick_result kestrick_run(const temp_dir& dir, std::vector<std::string> args,
                                    int ms = 30000) {
  std::string out_path = dir.file("kestrick.out");
  pid_t pid = fork();
  if (pid == 0) {
    FILE* f = std::freopen(out_path.c_str(), "w", stdout);
    if (!f || chdir(dir.path.c_str()) != 0) _exit(99);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(KESTRICK_BIN));
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(KESTRICK_BIN, argv.data());
    _exit(97);
  }
  kestrick_result r;
  for (int waited = 0; waited < ms; waited += 20) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (r.status < 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  r.out = read_file(out_path);
  return r;
}
