// End-to-end harness: the real torva binary on a free loopback port. A
// torva_server writes its configuration into a temporary directory, starts
// the server there and stops it when it goes (killing it when it does not
// stop within the time limit), so a failing test never leaves a server
// behind. The server's standard error goes to stderr.txt there; a
// sanitizer report in it (from the server or a process it started) fails
// the test when the server is stopped. Header-only; only 127.0.0.1 is ever
// used.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/tcp_client.h"
#include "tests/support/tmpdir.h"

// How long a test waits for a line the server owes it: it is read as soon
// as it comes, so the bound only ends a test whose server hangs. A loaded
// machine can hold a reply for seconds behind the disk syncs it waits on.
inline constexpr int reply_wait_ms = 60000;

struct torva_server {
  temp_dir dir;
  int port = 0;
  pid_t pid = -1;
  int exit_code = -1;
  // Descriptors the server inherits: (descriptor here, number in the server).
  std::vector<std::pair<int, int>> inherit;
  size_t err_checked = 0;  // bytes of stderr.txt already checked
  // A program (with its arguments) that execs the server given after them,
  // e.g. in a namespace of its own; empty: the server itself.
  std::vector<std::string> wrapper;

  std::string conf_path() const { return dir.file("torva.conf"); }
  std::string log() const { return read_file(dir.file("log/torva.log")); }
  std::string out() const { return read_file(dir.file("stdout.txt")); }

  // torva.conf with the directories, a free port and the extra lines;
  // access.conf with the given rules.
  void configure(const std::string& access, const std::string& extra = "") {
    port = tcp_free_port();
    ASSERT_GT(port, 0);
    std::string text;
    for (const char* d : {"conf", "work", "log", "history", "spool"})
      std::filesystem::create_directories(dir.file(d));
    text += "CONFIG " + dir.file("conf") + "\n";
    text += "WORKAREA " + dir.file("work") + "\n";
    text += "LOGDIR " + dir.file("log") + "\n";
    text += "HISTORY " + dir.file("history") + "\n";
    text += "SPOOL " + dir.file("spool") + "\n";
    text += "PORT " + std::to_string(port) + "\nBIND_IN 127.0.0.1\nNODNS true\nLOGLVL info\n";
    // The log stays one file across midnight: tests read torva.log from a
    // mark, and the weekday rotation would move the lines they wait for.
    text += "LOG_NODAILY true\n";
    text += extra;
    dir.write("torva.conf", text);
    dir.write("conf/access.conf", access);
    dir.write("conf/newsfeeds.conf", "site me\n  groups *\n");
  }

  // Starts the binary with these arguments (none: the configuration file).
  void start(std::vector<std::string> args = {}) {
    if (args.empty()) args.push_back(conf_path());
    std::string out_path = dir.file("stdout.txt");
    std::string err_path = dir.file("stderr.txt");
    pid = fork();
    if (pid == 0) {
      if (chdir(dir.path.c_str()) != 0) _exit(99);
      for (auto [from, to] : inherit)
        if (dup2(from, to) != to) _exit(96);
      FILE* f = std::freopen(out_path.c_str(), "w", stdout);
      if (!f) _exit(98);
      if (!std::freopen(err_path.c_str(), "w", stderr)) _exit(96);
      std::vector<char*> argv;
      for (auto& w : wrapper) argv.push_back(w.data());
      argv.push_back(const_cast<char*>(TORVA_BIN));
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execvp(argv[0], argv.data());
      _exit(97);
    }
  }

  // A connection once the server listens; -1 after 10 s.
  int connect() {
    for (int i = 0; i < 200; i++) {
      int fd = tcp_connect(port);
      if (fd >= 0) return fd;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
  }

  // configure, start and connect; the greeting goes to *greeting. The
  // connection, or -1.
  int session(const std::string& access, const std::string& extra = "",
              std::string* greeting = nullptr) {
    configure(access, extra);
    start();
    int fd = connect();
    if (fd < 0) return -1;
    std::string line = tcp_read_line(fd, reply_wait_ms);
    if (greeting) *greeting = line;
    return fd;
  }

  // Waits up to ms for the process to end; true when it did.
  bool wait_exit(int ms) {
    for (int waited = 0; waited < ms; waited += 20) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        pid = -1;
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // SIGTERM, then SIGKILL when it did not stop within 30 s (a sanitizer
  // build checks for leaks on the way out).
  bool stop() {
    if (pid < 0) {
      sanitizer_check();
      return true;
    }
    kill(pid, SIGTERM);
    bool stopped = wait_exit(30000);
    if (!stopped) {
      kill(pid, SIGKILL);
      wait_exit(5000);
    }
    sanitizer_check();
    return stopped;
  }

  ~torva_server() { stop(); }

  // Fails the test with the server's standard error when it holds a
  // sanitizer report (UBSan writes its reports there whatever log_path
  // says); each report fails one test only.
  void sanitizer_check() {
    std::string err = read_file(dir.file("stderr.txt"));
    if (err.size() <= err_checked) return;
    std::string fresh = err.substr(err_checked);
    err_checked = err.size();
    for (const char* mark : {"runtime error:", "Sanitizer:"})
      if (fresh.find(mark) != std::string::npos) {
        ADD_FAILURE() << "sanitizer report in the server's standard error:\n" << fresh;
        return;
      }
  }
};

// Now as a Date header value ("Thu, 17 Dec 2026 05:30:00 GMT"), so that
// an article passes the age test.
inline std::string date_now() {
  char date[64];
  time_t t = time(nullptr);
  struct tm g {};
  gmtime_r(&t, &g);
  strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &g);
  return date;
}

// Starts a server on which every post of 127.0.0.1 past its first waits
// (SPAM_NPOST 1) to misc.test; a reader connection with its 200 greeting
// read, -1 when there is none.
inline int start_posting_delay_server(torva_server& s) {
  s.configure("127.0.0.1:rp:::*\n", "SPAM_NPOST 1\nPOST_CANCEL false\n");
  s.dir.write("work/active.dat", "TORVA V4.0\nmisc.test 0 1 y\n");
  s.start();
  int fd = s.connect();
  if (fd >= 0 && tcp_read_line(fd, 5000).substr(0, 4) != "200 ") {
    close(fd);
    fd = -1;
  }
  return fd;
}

// One command and the reply's first line.
inline std::string ask(int fd, const std::string& line) {
  tcp_send(fd, line);
  return tcp_read_line(fd, reply_wait_ms);
}

// IHAVE of the article: the reply to its text, or the refusal of the offer.
inline std::string ihave(int fd, const std::string& id, const std::string& text) {
  std::string first = ask(fd, "IHAVE " + id + "\r\n");
  if (first.substr(0, 4) != "335 ") return first;
  return ask(fd, text + ".\r\n");
}

// The article sent by IHAVE, TAKETHIS (the connection in streaming mode) or
// POST: the final answer, or the refusal of the offer.
inline std::string send_article(int fd, const std::string& how, const std::string& id,
                                const std::string& text) {
  if (how == "TAKETHIS") {
    tcp_send(fd, "TAKETHIS " + id + "\r\n" + text + ".\r\n");
    return tcp_read_line(fd, 20000);
  }
  std::string first = ask(fd, how + (how == "IHAVE" ? " " + id : "") + "\r\n");
  if (first.substr(0, 1) != "3") return first;
  tcp_send(fd, text + ".\r\n");
  return tcp_read_line(fd, 20000);
}

// A multi-line reply: the status line and, when its code is one of the
// codes that carry text, every line up to and including the "." line.
// Whatever arrived when the time ran out, when the text never ends.
inline std::string read_reply(int fd, int ms = reply_wait_ms) {
  std::string status = tcp_read_line(fd, ms);
  static const char* const with_text[] = {"100", "101", "215", "220", "221", "222",
                                          "224", "225", "230", "231", "282"};
  bool multi = false;
  for (const char* code : with_text)
    if (status.compare(0, 3, code) == 0) multi = true;
  // LISTGROUP answers 211 with a list; GROUP answers 211 alone.
  if (status.rfind("211 Article list follows", 0) == 0) multi = true;
  if (!multi) return status;
  std::string text = status;
  for (;;) {
    std::string line = tcp_read_line(fd, ms);
    text += line;
    if (line.empty() || line == ".\r\n") return text;
  }
}

// One command and its whole reply.
inline std::string ask_all(int fd, const std::string& line) {
  tcp_send(fd, line);
  return read_reply(fd);
}

// The Lines field of an article's overview record in XOVER's reply,
// "(none)" when the id is not in it.
inline std::string overview_lines(const std::string& over, const std::string& id) {
  size_t at = over.find("\t" + id + "\t");
  if (at == std::string::npos) return "(none)";
  size_t tab = at;
  for (int i = 0; i < 3; i++) tab = over.find('\t', tab + 1);  // id, References, Bytes
  return over.substr(tab + 1, over.find('\t', tab + 1) - tab - 1);
}

// A body of about `bytes` bytes in CR LF lines of varied length, and its
// line count.
inline std::pair<std::string, int> big_body(size_t bytes, int seed) {
  std::string body;
  int lines = 0;
  while (body.size() < bytes) {
    body += "line " + std::to_string(lines) + " of a big body " + std::string(size_t(20 + (lines * seed) % 90), 'b') +
            "\r\n";
    lines++;
  }
  return {body, lines};
}
