// Feed report benchmark: the stats_out table and the status lines over a
// full feed table (198 outgoing feeds by default, each with a queue file,
// so every feed costs its four stat calls), made in this process over a
// temporary directory. Prints milliseconds per table and per status text.
//
// usage: stats_out_bench [feeds=198] [rounds=200]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "feeds/feed.h"
#include "feeds/stats_out.h"
#include "lib/config.h"
#include "lib/lib_file.h"
#include "lib/str.h"
#include "store/group.h"

namespace {

void write(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
}

}  // namespace

int main(int argc, char** argv) {
  int feeds = argc > 1 ? std::atoi(argv[1]) : 198;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 200;
  char tmpl[] = "/tmp/stats_out_bench_XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  std::string dir = tmpl;
  std::string text;
  for (const char* key : {"CONFIG", "WORKAREA", "LOGDIR", "HISTORY", "SPOOL"}) {
    std::filesystem::create_directories(dir + "/" + key);
    text += std::string(key) + " " + dir + "/" + key + "\n";
  }
  write(dir + "/torva.conf", text + "NODNS true\n");
  config_file_set((dir + "/torva.conf").c_str());
  config_read();
  write(dir + "/WORKAREA/active.dat", "TORVA V4.0\nmisc.test 0 1 y\n");
  group_count();
  std::string conf = "site me\n groups *\n";
  for (int i = 0; i < feeds; i++) {
    std::string site = "peer" + std::to_string(i) + ".example";
    conf += "site " + site + "\n groups comp.*,misc.*\n type builtin\n";
  }
  write(dir + "/CONFIG/newsfeeds.conf", conf);
  if (!feed_load()) return 1;
  for (int i = 1; i < feed_count(); i++)
    write(site_file_name(feed_get(i)->site.c_str(), ".feed"), std::string(2000, 'x'));

  auto time_it = [&](auto make) {
    auto start = std::chrono::steady_clock::now();
    long bytes = 0;
    for (int r = 0; r < rounds; r++) bytes += str_len(make());
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    return std::make_pair(ms / rounds, bytes / rounds);
  };
  auto table = time_it([] { return feed_stats_report(); });
  auto status = time_it([] { return feed_status(); });
  std::printf("feeds %d rounds %d\n", feed_count() - 1, rounds);
  std::printf("stats_out table: %.3f ms each, %ld bytes\n", table.first, table.second);
  std::printf("status lines:    %.3f ms each, %ld bytes\n", status.first, status.second);
  std::filesystem::remove_all(dir);
  return 0;
}
