// A news server of one connection on 127.0.0.1 for the web reader's tests:
// greets, then answers each command line through the script ("" closes),
// recording every line it was sent. Header-only.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/tcp_client.h"

struct scripted_news {
  int listener = -1;
  int port = 0;
  std::thread worker;
  std::mutex lock;
  std::vector<std::string> commands;

  void start(std::function<std::string(const std::string&)> script) {
    listener = tcp_listen_any(&port);
    ASSERT_GE(listener, 0);
    worker = std::thread([this, script] {
      int fd = accept(listener, nullptr, nullptr);
      if (fd < 0) return;
      tcp_send(fd, "200 scripted news server ready\r\n");
      for (;;) {
        std::string line = tcp_read_line(fd, 30000);
        if (line.empty()) break;
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        {
          std::lock_guard<std::mutex> g(lock);
          commands.push_back(line);
        }
        std::string answer = script(line);
        if (answer.empty()) break;
        tcp_send(fd, answer);
        if (line == "quit") break;
      }
      close(fd);
    });
  }
  void stop() {
    if (worker.joinable()) worker.join();
    if (listener >= 0) close(listener);
    listener = -1;
  }
  ~scripted_news() { stop(); }
  std::vector<std::string> sent() {
    std::lock_guard<std::mutex> g(lock);
    return commands;
  }
};
