// End-to-end helper: runs one of the real programs in a directory, standard
// input from /dev/null, and collects its exit status and what it printed on
// standard output and standard error. A program that has not ended within
// the bound is killed. Header-only.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/tmpdir.h"

struct program_result {
  int status = -1;  // exit status; -1 when it did not end in time
  std::string out;  // standard output
  std::string err;  // standard error
};

inline program_result program_run(const temp_dir& dir, const char* program,
                                  std::vector<std::string> args, int ms = 30000) {
  std::string out_path = dir.file("program.out");
  std::string err_path = dir.file("program.err");
  pid_t pid = fork();
  if (pid == 0) {
    int in = open("/dev/null", O_RDONLY);
    if (in < 0 || dup2(in, 0) != 0) _exit(96);
    if (!std::freopen(out_path.c_str(), "w", stdout) ||
        !std::freopen(err_path.c_str(), "w", stderr) || chdir(dir.path.c_str()) != 0)
      _exit(99);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program));
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(program, argv.data());
    _exit(97);
  }
  program_result r;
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
  r.err = read_file(err_path);
  return r;
}
