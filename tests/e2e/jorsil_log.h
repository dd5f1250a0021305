// What jorsil's log says of the processes it started.
#pragma once

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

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
