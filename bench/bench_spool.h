// Shared pieces of the benchmarks that run a spool: a temporary server home
// and the little helpers around the timings. Header-only.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "lib/config.h"

// A well-mixed 64-bit value of x: the same sequence on every run.
inline uint64_t mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Makes a temporary server home under /tmp (config, work, log, history and
// spool directories, a torva.conf naming them, an active.dat of the groups
// bench.group0 .. bench.group<groups-1>), makes it the current directory
// and reads the configuration. Its path, or "" when it cannot be made.
inline std::string bench_home(const char* name, int groups) {
  std::string pattern = std::string("/tmp/") + name + "_XXXXXX";
  if (!mkdtemp(pattern.data())) return "";
  std::string home = pattern;
  for (const char* sub : {"config", "work", "log", "history", "spool"})
    std::filesystem::create_directories(home + "/" + sub);
  {
    std::ofstream conf(home + "/torva.conf");
    conf << "CONFIG " << home << "/config\nWORKAREA " << home << "/work\nLOGDIR " << home << "/log\nHISTORY "
         << home << "/history\nSPOOL " << home << "/spool\nDISKSPACE 20000\nLOGLVL 0\n";
    std::ofstream active(home + "/work/active.dat");
    active << "TORVA V4.0\n";
    for (int g = 0; g < groups; g++) active << "bench.group" << g << " 0 1 y c 0 10 0 0 0 0 " << g + 1 << " 0 0\n";
  }
  if (chdir(home.c_str()) != 0) return "";
  config_file_set((home + "/torva.conf").c_str());
  config_read();
  return home;
}
