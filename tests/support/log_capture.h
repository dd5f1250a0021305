// Reading what the log wrote, for tests of units that log.
//
// log_capture is CaptureStderr for log lines: while it lives the level is
// debug, and text() gives the main log lines written since it was made
// (clock, channel and level included). run_in_child runs a scenario in a
// forked process: the log and the crash trace set themselves up once per
// process (file names, rotation at start, LOG_IGNORE), so a test of those
// runs each case in a child of its own and reads the files it left.
// Header-only.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "lib/config.h"
#include "lib/log.h"
#include "tests/support/tmpdir.h"

struct log_capture {
  int saved_level = log_level_get();
  size_t start = mark();

  // Writes a marker line (which also sets the log files up in this process,
  // so a later first line cannot rotate the text away) and returns where the
  // captured text begins.
  static size_t mark() {
    emsg("test: log capture starts\n");
    return main_log().size();
  }
  // The main log; reading closes the files, which the next line reopens.
  static std::string main_log() {
    emsg_flush();
    return read_file(log_main_name());
  }
  log_capture() { log_level_set_value(L_DEBUG); }
  ~log_capture() { log_level_set_value(saved_level); }
  log_capture(const log_capture&) = delete;
  log_capture& operator=(const log_capture&) = delete;
  std::string text() const {
    std::string all = main_log();
    return all.size() > start ? all.substr(start) : "";
  }
};

// Runs work in a child that ends with emsg_flush and exit code 0 unless the
// work exits itself; returns the exit code, or 128 + the signal number.
inline int run_in_child(const std::function<void()>& work) {
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    work();
    emsg_flush();
    std::fflush(nullptr);
    _exit(0);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
