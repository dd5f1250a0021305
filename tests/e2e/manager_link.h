// The manager's words over a reader connection ("fcmd PASSWORD words"), as
// the end-to-end tests that drive a server as its manager send them.
#pragma once

#include <chrono>
#include <string>
#include <thread>

#include "tests/support/tcp_client.h"

inline const std::string manager_password = "Manag3rPass";
inline const std::string manager_done = "281 Completed\r\n";

// Everything up to and including "281 Completed"; what came when the time
// ran out otherwise.
inline std::string manager_answer(int fd, int ms = 60000) {
  std::string text;
  for (;;) {
    std::string line = tcp_read_line(fd, ms);
    text += line;
    if (line.empty() || line == manager_done) return text;
  }
}

inline std::string manager_fcmd(int fd, const std::string& words, int ms = 60000,
                                const std::string& password = manager_password) {
  tcp_send(fd, "fcmd " + password + " " + words + "\r\n");
  return manager_answer(fd, ms);
}

// Polls until the check holds (the server does its work in its own time).
template <typename F>
bool eventually(F check, int ms = 20000) {
  for (int waited = 0; waited < ms; waited += 50) {
    if (check()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return check();
}

inline bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}
