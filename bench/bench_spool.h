// Shared pieces of the benchmarks that run a spool: a temporary server home
// and the little helpers around the timings. Header-only.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "lib/config.h"
#include "lib/msg.h"
#include "lib/str.h"
#include "newsdb/hist.h"
#include "newsdb/item_store.h"
#include "newsdb/xover_cache.h"
#include "newsdb/xover_file.h"
#include "newsdb/xover_rec.h"
#include "store/db_bucket.h"
#include "store/db_start.h"
#include "store/group.h"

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
         << home << "/history\nSPOOL " << home << "/spool\nDISKSPACE 20000\nLOGLVL error\n";
    std::ofstream active(home + "/work/active.dat");
    active << "TORVA V4.0\n";
    for (int g = 0; g < groups; g++) active << "bench.group" << g << " 0 1 y c 0 10 0 0 0 0 " << g + 1 << " 0 0\n";
  }
  if (chdir(home.c_str()) != 0) return "";
  config_file_set((home + "/torva.conf").c_str());
  config_read();
  return home;
}

// Readies the home of bench_home for a server run: its port on 127.0.0.1,
// the extra settings, every group readable from 127.0.0.1 and the local
// feed; the configuration is read again.
inline void bench_serve_home(const std::string& home, int port, const std::string& extra = "") {
  {
    std::ofstream conf(home + "/torva.conf", std::ios::app);
    conf << "PORT " << port << "\nBIND_IN 127.0.0.1\nNODNS true\n" << extra;
    std::ofstream(home + "/config/access.conf") << "127.0.0.1:rp:::*\n";
    std::ofstream(home + "/config/newsfeeds.conf") << "site me\n  groups *\n";
  }
  config_read();
}

// Runs fill(articles) in a child process: the writer's locks last as long
// as the process that takes them, and the server takes them after it. True
// when every article was stored.
inline bool bench_fill_in_child(long (*fill)(long), long articles) {
  std::fflush(stdout);
  pid_t filler = fork();
  if (filler == 0) _exit(fill(articles) == articles ? 0 : 1);
  int filled = -1;
  waitpid(filler, &filled, 0);
  return WIFEXITED(filled) && WEXITSTATUS(filled) == 0;
}

// Starts the store, the history and the overview of the home read by
// bench_home as the writer does, with articles coming from a feed peer.
// True when they started.
inline bool bench_spool_start() {
  db_alloc_groups();
  active_read();
  if (hist_load() != 1 || db_start() != 1) return false;
  xover_fields_init();
  xover_write_cache_init();
  msg_set_peer("feed.example.net");
  return true;
}

// The Date text of generated articles: an hour ago, GMT; static buffer.
inline const char* bench_date() {
  static char date[64];
  time_t t = time(nullptr) - 3600;
  std::strftime(date, sizeof date, "%d %b %Y %H:%M:%S GMT", gmtime(&t));
  return date;
}

// Starts the spool (bench_spool_start), stores articles 1 .. articles that
// article(text, k, date) writes through the acceptance pipeline, and closes
// everything as a server leaves it; the number stored, -1 when the spool
// did not start.
inline long bench_fill_spool(long articles, void (*article)(string_object* text, long k, const char* date)) {
  if (!bench_spool_start()) return -1;
  const char* date = bench_date();
  string_object* text = str_new();
  long stored = 0;
  for (long k = 1; k <= articles; k++) {
    str_truncate(text, 0);
    article(text, k, date);
    stored += item_store(text, item_origin{}) == 1;
  }
  str_free(text);
  xover_write_cache_flush();
  xover_close();
  hist_flush();
  hist_close();  // the server takes the writer's locks
  group_save();
  db_shutdown();
  return stored;
}
