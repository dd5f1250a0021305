// Body cache benchmark: fills 100,000 slots with present articles and asks
// header_request for them 1,000,000 times (the lookup a reader's ARTICLE on
// a header-only group makes); then queues and pops 19,900 body requests.
// Prints lookups and pops per second.
//
// Usage: hcache_bench [slots] [lookups]   (the cache lives in a temporary
// directory that is removed at the end)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "lib/config.h"
#include "lib/log.h"
#include "newsdb/hcache.h"
#include "newsdb/header_groups.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  int slots = argc > 1 ? std::atoi(argv[1]) : 100000;
  long lookups = argc > 2 ? std::atol(argv[2]) : 1000000;
  char tmpl[] = "/tmp/hcache_bench.XXXXXX";
  if (!mkdtemp(tmpl)) return 2;
  std::string home = tmpl;
  for (const char* sub : {"config", "work", "log"}) std::filesystem::create_directories(home + "/" + sub);
  {
    std::ofstream conf(home + "/torva.conf");
    conf << "CONFIG " << home << "/config\nWORKAREA " << home << "/work\nLOGDIR " << home
         << "/log\nLOGLVL error\nHEADER_BODY_N " << slots + 30 << "\n";
  }
  config_file_set((home + "/torva.conf").c_str());
  config_read();
  log_level_set_value(L_ERROR);
  hcache_init();

  auto start = std::chrono::steady_clock::now();
  for (int n = 1; n <= slots; n++) {
    int slot = hcache_add(n % 50, n);
    hcache_set_state(slot, HC_PRESENT);
  }
  double filled = seconds_since(start);

  start = std::chrono::steady_clock::now();
  long found = 0;
  for (long q = 0; q < lookups; q++) {
    int n = int((q * 7919) % slots) + 1;
    found += header_request(n % 50, n) >= 0;
  }
  double took = seconds_since(start);
  std::printf("slots in use        %d (filled in %.3f s)\n", hcache_in_use(), filled);
  std::printf("header_request      %ld lookups of present articles in %.3f s: %.0f lookups/s (%ld found)\n",
              lookups, took, double(lookups) / took, found);

  // The queue: 19,900 requests in, then popped one by one.
  int queued = 0;
  for (int n = 1; n <= 19900; n++) queued += hque_add_body(n % slots);
  start = std::chrono::steady_clock::now();
  for (int i = 0; i < queued; i++) hque_pop();
  took = seconds_since(start);
  std::printf("hque_pop            %d pops in %.6f s: %.0f pops/s\n", queued, took, double(queued) / took);
  std::filesystem::remove_all(home);
  return 0;
}
