// UUCP import under load: a torva whose SUCK_UUCP holds rnews bags of
// `articles` articles of about 2 KB (10 bags, counted records, as a uucp
// feed writes them) imports them while a reader asks GROUP every 100 ms.
// The spool is given 1000 MB (DISKSPACE), so buckets are 10 MB as on a
// server sized for this much news.
// Prints the articles stored a second (from the server start to the last
// article stored) and the slowest GROUP answer.
//
//   uucp_import_bench TORVA_BIN [articles=100000]
#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "bench/bench_server.h"

namespace {

namespace fs = std::filesystem;

std::string date_now() {
  char text[64];
  time_t t = time(nullptr);
  struct tm g {};
  gmtime_r(&t, &g);
  strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &g);
  return text;
}

std::string article(int n) {
  std::string body;
  for (int l = 0; l < 28; l++) body += "line " + std::to_string(l) + " of article " + std::to_string(n) + " with some words to fill it up to size\n";
  return "Path: up.bench!not-for-mail\nFrom: b@up.bench\nNewsgroups: bench.group" +
         std::to_string(n % 10) + "\nSubject: bag article " + std::to_string(n) +
         "\nMessage-ID: <bag" + std::to_string(n) + "@up.bench>\nDate: " + date_now() + "\n\n" + body;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: uucp_import_bench TORVA_BIN [articles]\n");
    return 2;
  }
  std::string torva = fs::absolute(argv[1]);
  int articles = argc > 2 ? std::atoi(argv[2]) : 100000;
  int port = bench_free_port();
  fs::path dir = bench_server_dir(port, "site me\n  groups *\n",
                                  "MYNAME bench.test\nSUCK_UUCP " + std::string("BAGDIR") +
                                      // A spool sized for the bags: 10 MB buckets.
                                      "\nDISKSPACE 1000\n");
  fs::path bags = dir / "bags";
  fs::create_directories(bags);
  {
    std::string conf;
    std::ifstream in(dir / "torva.conf");
    conf.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    conf.replace(conf.find("BAGDIR"), 6, bags.string());
    std::ofstream(dir / "torva.conf") << conf;
  }
  long bytes = 0;
  const int per_bag = (articles + 9) / 10;
  for (int b = 0; b < 10; b++) {
    char name[40];
    std::snprintf(name, sizeof name, "NEWS%04d.BAG", b);
    std::ofstream out(bags / name, std::ios::binary);
    for (int n = b * per_bag; n < std::min(articles, (b + 1) * per_bag); n++) {
      std::string a = article(n);
      out << "#! rnews " << a.size() << "\n" << a;
      bytes += long(a.size());
    }
  }
  std::printf("bags: 10 holding %d articles, %.1f MB\n", articles, double(bytes) / 1e6);
  pid_t pid = bench_start_server(torva, dir.string());
  bench_conn reader;
  reader.fd = bench_connect(port);
  if (reader.fd < 0 || reader.line().empty()) {
    std::fprintf(stderr, "server did not answer\n");
    bench_stop_server(pid);
    return 1;
  }
  using clock = std::chrono::steady_clock;
  auto start = clock::now();
  double slowest = 0;
  long total = 0;
  while (clock::now() - start < std::chrono::seconds(600)) {
    total = 0;
    for (int g = 0; g < 10; g++) {
      auto asked = clock::now();
      reader.send_line("GROUP bench.group" + std::to_string(g));
      std::string reply = reader.line();
      double took = std::chrono::duration<double>(clock::now() - asked).count();
      if (took > slowest) slowest = took;
      // The groups start empty at 0 and number 1 of a new group is the
      // server's placeholder: past it the high mark counts the articles
      // stored (the count of GROUP is an estimate).
      long count = 0, low = 0, high = 0;
      if (std::sscanf(reply.c_str(), "211 %ld %ld %ld", &count, &low, &high) == 3 && high > 1)
        total += high - 1;
    }
    if (total >= articles) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  double seconds = std::chrono::duration<double>(clock::now() - start).count();
  bench_stop_server(pid);
  std::printf("stored: %ld of %d articles in %.2f s: %.0f articles/s\n", total, articles, seconds,
              seconds > 0 ? double(total) / seconds : 0.0);
  std::printf("slowest GROUP answer during the import: %.3f s\n", slowest);
  fs::remove_all(dir);
  return total >= articles ? 0 : 1;
}
