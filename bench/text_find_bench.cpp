// The word search of the overview searches (xtfind): text_find_first over a
// mapped file of overview lines, as a search through a big group reads its
// overview file. For each word, every start found (searched on after each
// hit, as a search does), `rounds` times: read from memory (the processor's
// caches filled with other data before each run) and repeated (the file's
// bytes left in the caches by the run before); the median and least
// milliseconds and the bytes read a second.
//
// usage: text_find_bench [megabytes=23] [rounds=30]
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "lib/text_find.h"

namespace {

using clock_type = std::chrono::steady_clock;

// Overview lines of about 230 bytes: a subject of words, a poster, a date,
// a message-id, references, sizes and Xref.
std::string overview_text(size_t bytes) {
  static const char* words[] = {"archive", "backup",  "browser", "config",  "cookie",  "driver", "expire",
                                "feed",    "filter",  "gateway", "group",   "history", "index",  "kernel",
                                "login",   "network", "news",    "overview", "peer",   "phone",  "posting",
                                "printer", "question", "reader", "screen",  "session", "spool",  "template",
                                "thread",  "window"};
  std::mt19937 random(7);
  std::string text;
  text.reserve(bytes + 512);
  for (long n = 1; text.size() < bytes; n++) {
    text += std::to_string(n) + "\t";
    if (n % 3) text += "Re: ";
    for (int w = 0, count = 4 + int(random() % 10); w < count; w++) {
      if (w) text += ' ';
      text += words[random() % (sizeof words / sizeof *words)];
    }
    text += "\tCarol Cooper <carol@example.org>\tFri, 25 Dec 2026 21:05:49 +0000\t<t" + std::to_string(n % 20000) +
            "." + std::to_string(n / 20000) + "@bench>\t";
    if (n % 3) text += "<t" + std::to_string(n % 20000) + ".0@bench>";
    text += "\t" + std::to_string(1500 + random() % 1000) + "\t" + std::to_string(20 + random() % 20) +
            "\tXref: localhost bench.big:" + std::to_string(n) + "\n";
  }
  return text;
}

// Every start of the word, each search going on after the last hit.
long all_starts(const char* text, size_t size, const text_find_word& w) {
  long hits = 0;
  size_t at = 0;
  while (at + w.length <= size) {
    long found = text_find_first(text + at, size - at - w.length + 1, w);
    if (found < 0) break;
    hits++;
    at += size_t(found) + 1;
  }
  return hits;
}

struct figures {
  double median_ms;
  double least_ms;
};

figures summary(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms.front()};
}

}  // namespace

int main(int argc, char** argv) {
  const size_t megabytes = argc > 1 ? size_t(std::atol(argv[1])) : 23;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 30;
  if (megabytes == 0 || rounds <= 0) {
    std::fprintf(stderr, "usage: text_find_bench [megabytes=23] [rounds=30]\n");
    return 2;
  }
  const std::string made = overview_text(megabytes << 20);
  std::filesystem::path path = std::filesystem::temp_directory_path() / ("text_find_bench." + std::to_string(getpid()));
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (fd < 0 || ::write(fd, made.data(), made.size()) != ssize_t(made.size())) {
    std::fprintf(stderr, "text_find_bench: cannot write %s\n", path.c_str());
    return 1;
  }
  const size_t size = made.size();
  auto* text = static_cast<const char*>(mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0));
  ::close(fd);
  std::filesystem::remove(path);
  if (text == MAP_FAILED) {
    std::fprintf(stderr, "text_find_bench: cannot map the file\n");
    return 1;
  }
  // Writing this much pushes the file's bytes out of the processor's caches.
  std::vector<char> other(size_t(256) << 20);

  std::printf("text_find_first over %.1f MB of overview lines (a mapped file), %d rounds:\n", double(size) / 1e6,
              rounds);
  const char* searched[] = {"<t0.0@nowhere>", "gateway session window screen", "printer"};
  for (const char* word : searched) {
    text_find_word w = text_find_prepare(word);
    long hits = all_starts(text, size, w);
    std::vector<double> cold, warm;
    for (int r = 0; r < rounds; r++) {
      std::memset(other.data(), r, other.size());
      for (std::vector<double>* into : {&cold, &warm}) {
        auto start = clock_type::now();
        if (all_starts(text, size, w) != hits) std::fprintf(stderr, "text_find_bench: the hits differ\n");
        into->push_back(std::chrono::duration<double, std::milli>(clock_type::now() - start).count());
      }
    }
    for (auto [name, ms] : {std::pair{"from memory", summary(cold)}, std::pair{"repeated", summary(warm)}})
      std::printf("  \"%s\" (%ld starts), %-11s: median %.2f ms (%.1f GB/s), least %.2f ms\n", word, hits, name,
                  ms.median_ms, double(size) / ms.median_ms / 1e6, ms.least_ms);
  }
  munmap(const_cast<char*>(text), size);
  return 0;
}
