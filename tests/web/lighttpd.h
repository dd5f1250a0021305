// The web reader under a real web server: Debian's lighttpd on a free port
// of 127.0.0.1, laid out by scripts/web_conf.sh (the layout the run command
// and the README use) in a temporary directory, started in the foreground
// and stopped when the object goes (killed when it does not stop). Requests
// go through curl. Header-only; only 127.0.0.1 is ever used.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/tcp_client.h"
#include "tests/support/tmpdir.h"

inline constexpr const char* LIGHTTPD_BIN = "/usr/sbin/lighttpd";
inline constexpr const char* CURL_BIN = "/usr/bin/curl";

// Runs a program to its end (two minutes at most, then killed) with its
// output in out_path; the exit status, -1 when killed or not started.
inline int run_program(const std::vector<std::string>& args, const std::string& out_path) {
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    if (!std::freopen(out_path.c_str(), "w", stdout)) _exit(98);
    if (!std::freopen((out_path + ".err").c_str(), "w", stderr)) _exit(98);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(97);
  }
  if (pid < 0) return -1;
  for (int waited = 0; waited < 120000; waited += 10) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

struct http_reply {
  int status = 0;    // HTTP status, 0 when no reply
  std::string head;  // status line and header lines
  std::string body;
};

// One request through curl; args follow "curl -s -i" (the URL among them).
inline http_reply curl(const temp_dir& dir, std::vector<std::string> args) {
  std::vector<std::string> all = {CURL_BIN, "-s", "-i", "--max-time", "120"};
  all.insert(all.end(), args.begin(), args.end());
  http_reply r;
  std::string path = dir.file("curl.out");
  if (run_program(all, path) != 0) return r;
  std::string out = read_file(path);
  size_t end = out.find("\r\n\r\n");
  r.head = out.substr(0, end);
  r.body = end == std::string::npos ? "" : out.substr(end + 4);
  if (r.head.size() > 12) r.status = std::atoi(r.head.c_str() + 9);
  return r;
}

struct lighttpd_server {
  temp_dir dir;
  int port = 0;
  pid_t pid = -1;

  std::string ini_path() const { return dir.file("web/cgi-bin/torvaweb.ini"); }
  std::string url(const std::string& rest = "/cgi-bin/torvaweb") const {
    return "http://127.0.0.1:" + std::to_string(port) + rest;
  }

  // Lays out the reader against newshost with the templates (and the
  // manager key file, when named), adds the ini lines and starts lighttpd;
  // true once it answers (20 s at most).
  bool start(const std::string& newshost, const std::string& templates,
             const std::string& ini_extra = "", const std::string& keyfile = "") {
    int fd = tcp_listen_any(&port);
    if (fd < 0) return false;
    close(fd);
    std::string out = dir.file("web_conf.out");
    if (run_program({"/bin/sh", std::string(SOURCE_DIR) + "/scripts/web_conf.sh", dir.file("web"),
                     std::to_string(port), newshost, TORVAWEB_BIN, templates, keyfile},
                    out) != 0) {
      ADD_FAILURE() << "web_conf.sh: " << read_file(out) << read_file(out + ".err");
      return false;
    }
    if (!ini_extra.empty()) dir.write("web/cgi-bin/torvaweb.ini", read_file(ini_path()) + ini_extra);
    std::fflush(nullptr);
    pid = fork();
    if (pid == 0) {
      std::string log = dir.file("web/log/lighttpd.out");
      if (!std::freopen(log.c_str(), "w", stdout) || !std::freopen(log.c_str(), "a", stderr)) _exit(98);
      std::string conf = dir.file("web/lighttpd.conf");
      execl(LIGHTTPD_BIN, LIGHTTPD_BIN, "-D", "-f", conf.c_str(), static_cast<char*>(nullptr));
      _exit(97);
    }
    for (int i = 0; i < 400; i++) {
      int c = tcp_connect(port);
      if (c >= 0) {
        close(c);
        return true;
      }
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "lighttpd did not start: " << read_file(dir.file("web/log/lighttpd.out"));
    return false;
  }

  // Rewrites the ini file: the reader reads it at every request.
  void ini(const std::string& text) const { dir.write("web/cgi-bin/torvaweb.ini", text); }

  void stop() {
    if (pid < 0) return;
    kill(pid, SIGTERM);
    for (int waited = 0; waited < 10000; waited += 20) {
      if (waitpid(pid, nullptr, WNOHANG) == pid) {
        pid = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }
  ~lighttpd_server() { stop(); }
};

// A request value that leaves an attribute and runs a script unless it is
// escaped, and the same encoded for a query.
inline const std::string hostile_value = "\"><script>document.title='owned'</script>";
inline const std::string hostile_query =
    "%22%3E%3Cscript%3Edocument.title%3D%27owned%27%3C%2Fscript%3E";

// Writes the templates sub-directory t of dir: a top.tpl titled "plain"
// that shows the request's group, user agent and cookie x, and the
// b_subscribe link.
inline void hostile_templates(const temp_dir& dir) {
  mkdir(dir.file("t").c_str(), 0755);
  dir.write("t/top.tpl",
            "<html><head><title>plain</title></head><body>\n"
            "<p id=\"g\">%%group%%</p><p id=\"ua\">%%e_HTTP_USER_AGENT%%</p>"
            "<p id=\"c\">%%cookie_x%%</p>\n"
            "<a id=\"sub\" href=\"%%b_subscribe%%\">subscribe</a>\n</body></html>\n");
}
