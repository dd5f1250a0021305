// What jorsil's log says of the processes it started.
#pragma once

#include <chrono>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/tmpdir.h"

// The process ids of its "Handle N" lines, in start order.
inline std::vector<int> jorsil_handles(const std::string& log) {
  std::vector<int> pids;
  std::regex re("Handle ([0-9]+)");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), re); it != std::sregex_iterator(); ++it)
    pids.push_back(std::atoi((*it)[1].str().c_str()));
  return pids;
}

// The process a greeting names ("..., S1, posting OK"), else the greeting.
inline std::string jorsil_process_of(const std::string& greeting) {
  std::smatch m;
  return std::regex_search(greeting, m, std::regex(", (S[0-9]+),")) ? m[1].str() : greeting;
}

// True once jorsil, logging to logdir, has linked to its master and the
// master has heard from that many slaves; false after ms.
inline bool jorsil_group_up(const std::string& logdir, int slaves, int ms) {
  auto up = [&] {
    if (read_file(logdir + "/jorsil.log").find("Link successful !") == std::string::npos) return false;
    std::string master = read_file(logdir + "/torva.log");
    const std::string hello = "slave: Connection from slave on port";
    int n = 0;
    for (size_t at = master.find(hello); at != std::string::npos; at = master.find(hello, at + 1)) n++;
    return n >= slaves;
  };
  for (int waited = 0; waited < ms; waited += 100) {
    if (up()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return up();
}
