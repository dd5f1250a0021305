// The cost of a string-pool request as the pool fills: with `held` strings
// of 16 to 400 bytes alive (as the caches of a running server hold them),
// every other one freed again so that the blocks are full of holes, the
// loop asks for a piece of 16 to 8000 bytes and gives back one of those it
// took before (a server's churn of lines, replies and articles), `ops` times.
// Printed for each size of the pool: nanoseconds per request and free, the
// pieces held and the blocks reserved.
//
//   pool_bench [ops=2000000 [held list, comma separated=0,10000,100000,1000000]]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "lib/config.h"
#include "lib/log.h"
#include "lib/pool.h"

namespace {

struct figures {
  double ns_per_op;
  long blocks;
  double reserved_mb;
};

long block_count() {
  long n = 0;
  for (pool_block* b = pool_first_block(); b; b = b->next) n++;
  return n;
}

figures run(long held, long ops) {
  std::mt19937 random(7);
  std::vector<pool_piece*> kept;
  kept.reserve(size_t(held));
  for (long i = 0; i < held; i++) kept.push_back(p_malloc(16 + long(random() % 385)));
  for (size_t i = 0; i < kept.size(); i += 2) {
    p_free(kept[i]);
    kept[i] = nullptr;
  }
  std::vector<pool_piece*> churn(64, nullptr);
  auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < ops; i++) {
    pool_piece*& slot = churn[size_t(random() % churn.size())];
    if (slot) p_free(slot);
    slot = p_malloc(16 + long(random() % 7985));
  }
  auto stop = std::chrono::steady_clock::now();
  figures f{std::chrono::duration<double, std::nano>(stop - start).count() / double(ops), block_count(),
            double(pool_reserved()) / 1e6};
  for (pool_piece*& p : churn)
    if (p) p_free(p);
  for (pool_piece* p : kept)
    if (p) p_free(p);
  p_flush();
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  long ops = argc > 1 ? std::atol(argv[1]) : 2000000;
  std::string list = argc > 2 ? argv[2] : "0,10000,100000,1000000";
  // The pool reads ITEM_MAX and STR_START: an empty configuration.
  char tmpl[] = "/tmp/pool_bench.XXXXXX";
  if (!mkdtemp(tmpl)) return 2;
  std::string home = tmpl;
  for (const char* sub : {"config", "work", "log"}) std::filesystem::create_directories(home + "/" + sub);
  {
    std::ofstream conf(home + "/torva.conf");
    conf << "CONFIG " << home << "/config\nWORKAREA " << home << "/work\nLOGDIR " << home
         << "/log\nLOGLVL error\n";
  }
  config_file_set((home + "/torva.conf").c_str());
  config_read();
  log_level_set_value(L_ERROR);
  std::printf("String pool: %ld requests of 16..8000 bytes, each with a free, beside held strings\n", ops);
  std::stringstream in(list);
  for (std::string item; std::getline(in, item, ',');) {
    long held = std::atol(item.c_str());
    figures f = run(held, ops);
    std::printf("  %8ld strings made, half freed: %8.1f ns a request and free, %ld blocks, %.1f MB reserved\n",
                held, f.ns_per_op, f.blocks, f.reserved_mb);
    std::fflush(stdout);
  }
  std::filesystem::remove_all(home);
  return 0;
}
