// Runs the real torvaweb as a web server would for one request: in a
// directory of the test (where its ini file is), with only the CGI
// variables given, the body on standard input; what it wrote on standard
// output and standard error (the web server's error log) comes back, the
// latter also passed on to the test's own. A run that does not end within
// two minutes is killed.
// Header-only.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/tmpdir.h"

struct cgi_result {
  std::string out;  // standard output
  std::string err;  // standard error
  int status = -1;  // exit status, -1 when killed
};

inline cgi_result cgi_run(const std::string& dir, const std::vector<std::pair<std::string, std::string>>& vars,
                          const std::string& body = "") {
  std::string in_path = dir + "/cgi.in", out_path = dir + "/cgi.out", err_path = dir + "/cgi.err";
  FILE* in = std::fopen(in_path.c_str(), "w");
  if (in) {
    std::fwrite(body.data(), 1, body.size(), in);
    std::fclose(in);
  }
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(99);
    if (!std::freopen(in_path.c_str(), "r", stdin) || !std::freopen(out_path.c_str(), "w", stdout) ||
        !std::freopen(err_path.c_str(), "w", stderr))
      _exit(98);
    clearenv();
    setenv("PATH", "/usr/bin:/bin", 1);
    for (const auto& [name, value] : vars) setenv(name.c_str(), value.c_str(), 1);
    execl(TORVAWEB_BIN, TORVAWEB_BIN, static_cast<char*>(nullptr));
    _exit(97);
  }
  cgi_result r;
  for (int waited = 0; waited < 120000; waited += 10) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      r.out = read_file(out_path);
      r.err = read_file(err_path);
      std::fputs(r.err.c_str(), stderr);
      return r;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  r.out = read_file(out_path);
  r.err = read_file(err_path);
  return r;
}

// The header lines every page starts with, after any queued lines.
inline std::string page_header(const std::string& type = "text/html") {
  return "X-Content-Type-Options: nosniff\nReferrer-Policy: same-origin\n"
         "Content-Security-Policy: frame-ancestors 'self'; object-src 'none'; base-uri 'none'\n"
         "Content-type: " + type + "\n\n";
}
