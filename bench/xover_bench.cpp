// Overview speed: records per second read through item_xover_timed from a
// large overview file (what XOVER of a whole group costs), records built
// from heads, and records queued and written behind.
//
// It makes a temporary work area with a torva.conf, one group of N
// articles and its overview file, then prints the figures.
//
// usage: xover_bench [articles=1000000]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "lib/config.h"
#include "lib/str.h"
#include "newsdb/item_access.h"
#include "newsdb/xover_cache.h"
#include "newsdb/xover_file.h"
#include "newsdb/xover_rec.h"
#include "store/group_access.h"

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point start) {
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

std::string head_of(int n) {
  return "Path: bench!not-for-mail\r\n"
         "From: Some Poster <poster" + std::to_string(n % 977) + "@example.org>\r\n"
         "Newsgroups: bench.group\r\n"
         "Subject: Re: a subject line of ordinary length, number " + std::to_string(n) + "\r\n"
         "Date: Tue, 4 Jan 2022 10:00:00 GMT\r\n"
         "Message-ID: <" + std::to_string(n) + ".bench@example.org>\r\n"
         "References: <" + std::to_string(n - 1) + ".bench@example.org>\r\n"
         "Lines: 42\r\n"
         "Xref: bench bench.group:" + std::to_string(n) + "\r\n";
}

}  // namespace

int main(int argc, char** argv) {
  int articles = argc > 1 ? std::atoi(argv[1]) : 1000000;
  if (articles < 100) articles = 100;

  std::filesystem::path dir = std::filesystem::temp_directory_path() /
                              ("torva_xover_bench_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir / "work");
  std::filesystem::create_directories(dir / "log");
  {
    std::ofstream conf(dir / "torva.conf");
    conf << "WORKAREA " << (dir / "work").string() << "\nLOGDIR " << (dir / "log").string()
         << "\nCONFIG " << dir.string() << "\nXOVER_WRITE_CACHE 1000\n";
    std::ofstream active(dir / "work" / "active.dat");
    active << "TORVA V4.0\nbench.group " << articles << " 2 y c 0 30 " << articles - 1
           << " 0 0 0 7 0 0\n";
  }
  config_file_set((dir / "torva.conf").c_str());
  config_read();
  int g = group_find("bench.group");
  if (g < 0) {
    std::fprintf(stderr, "group table did not load\n");
    return 1;
  }

  // Build every record from its head, straight into the file.
  string_object* head = str_new();
  {
    std::ofstream file(xover_file(g), std::ios::binary);
    auto start = clock_type::now();
    for (int n = 2; n <= articles; n++) {
      std::string h = head_of(n);
      str_set(head, h.c_str());
      item_size_set(int(h.size()) + 2000);
      string_object* rec = xover_line(head, n);
      file.write(str_data(rec), str_len(rec) - 2);
      file.put('\n');
    }
    double s = seconds_since(start);
    std::printf("build:   %d records in %.2f s, %.0f records/s\n", articles - 1, s,
                (articles - 1) / s);
  }

  // XOVER of the whole group: consecutive numbers through the file.
  {
    auto start = clock_type::now();
    long bytes = 0;
    int found = 0;
    for (int n = 2; n <= articles; n++) {
      string_object* rec = item_xover_timed(g, n);
      if (!rec) continue;
      found++;
      bytes += str_len(rec);
    }
    double s = seconds_since(start);
    std::printf("read:    %d of %d records, %ld bytes in %.2f s, %.0f records/s\n", found,
                articles - 1, bytes, s, found / s);
  }

  // Random single lookups (the seek) on a cold cache.
  {
    xover_cache_reset();
    auto start = clock_type::now();
    int found = 0;
    const int lookups = 20000;
    unsigned seed = 12345;
    for (int i = 0; i < lookups; i++) {
      seed = seed * 1103515245u + 12345u;
      int n = 2 + int((seed >> 8) % unsigned(articles - 1));
      found += xover_read(g, n) != nullptr;
    }
    double s = seconds_since(start);
    std::printf("seek:    %d of %d random numbers found in %.2f s, %.0f lookups/s\n", found,
                lookups, s, lookups / s);
  }

  // Queued records written behind to the end of the file.
  {
    xover_close();
    auto start = clock_type::now();
    const int queued = 200000;
    for (int n = articles + 1; n <= articles + queued; n++) {
      std::string h = head_of(n);
      str_set(head, h.c_str());
      xover_queue(g, n, xover_line(head, n), 1);
    }
    xover_write_cache_flush();
    xover_close();
    double s = seconds_since(start);
    std::printf("queue:   %d records built, queued and written in %.2f s, %.0f records/s\n",
                queued, s, queued / s);
  }

  str_free(head);
  std::filesystem::remove_all(dir);
  return 0;
}
