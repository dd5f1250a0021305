// Command lines for tests of a program's main or argument reader.
#pragma once

#include <string>
#include <vector>

// Pointers to the texts of args, which must outlive them; no closing null.
inline std::vector<char*> argv_of(std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  return argv;
}
