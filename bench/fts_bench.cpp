// Figures of the full-text index through its library: indexing rate, search
// times of a rare word and of two common words with match=and, and the time
// and peak memory of an expiry.
//
// Synthetic articles of about 2 KB: Subject and From headers and a body of
// words drawn from a Zipf vocabulary of 50,000 words; fts.conf indexes
// Subject: and From: with item_words 200. The index lives in a temporary
// directory removed at the end.
//
// usage: fts_bench [articles=100000] [expired=10000] [queries=1000]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "feeds/fts.h"
#include "feeds/fts_index.h"
#include "feeds/fts_search.h"
#include "lib/config.h"
#include "lib/log.h"

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

constexpr int VOCABULARY = 50000;

std::string word_of(int rank) {
  std::string w;
  int n = rank;
  do {
    w += char('a' + n % 26);
    n /= 26;
  } while (n > 0);
  // Short words for the common ranks, as in real text.
  return w + std::string(size_t(3 + rank % 5), "etaoinshrd"[rank % 10]);
}

struct zipf {
  std::vector<double> cdf;
  zipf() {
    cdf.resize(VOCABULARY);
    double sum = 0;
    for (int i = 0; i < VOCABULARY; i++) cdf[size_t(i)] = sum += 1.0 / (i + 1);
    for (double& c : cdf) c /= sum;
  }
  int draw(std::mt19937& rng) {
    double u = std::uniform_real_distribution<double>(0, 1)(rng);
    return int(std::lower_bound(cdf.begin(), cdf.end(), u) - cdf.begin());
  }
};

std::string make_article(int n, zipf& z, std::mt19937& rng, const std::vector<std::string>& words) {
  std::string text = "Path: bench!not-for-mail\r\nFrom: poster" + std::to_string(n % 500) +
                     " <p@example.org>\r\nSubject: ";
  for (int i = 0; i < 5; i++) text += words[size_t(z.draw(rng))] + " ";
  text += "\r\nDate: Thu, 17 Dec 2026 10:00:00 GMT\r\nNewsgroups: bench.test\r\n\r\n";
  while (text.size() < 2000) {
    for (int i = 0; i < 12; i++) text += words[size_t(z.draw(rng))] + " ";
    text += "\r\n";
  }
  return text;
}

double ms(clock_type::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

// Times queries of the given words; returns the times in ms.
std::vector<double> time_queries(const std::vector<std::vector<std::string>>& queries, bool all) {
  std::vector<double> times;
  for (const auto& q : queries) {
    std::vector<const char*> w;
    for (const std::string& s : q) w.push_back(s.c_str());
    int counts[FTS_SEARCH_WORDS + 1];
    const char* names[50];
    int numbers[50], scores[50], dates[50];
    auto t0 = clock_type::now();
    fts_search(w.data(), int(w.size()), all ? 1 : 0, "", 0, 0, 1, counts, 0, 49, names, numbers,
               scores, dates);
    times.push_back(ms(clock_type::now() - t0));
  }
  return times;
}

}  // namespace

int main(int argc, char** argv) {
  int articles = argc > 1 ? std::atoi(argv[1]) : 100000;
  int expired = argc > 2 ? std::atoi(argv[2]) : 10000;
  int queries = argc > 3 ? std::atoi(argv[3]) : 1000;
  log_level_set_value(L_ERROR);
  fs::path dir = fs::temp_directory_path() / ("fts_bench." + std::to_string(getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "fts.conf") << "headers Subject: From:\nitem_words 200\nword_max 100\n";
  std::ofstream(dir / "torva.conf") << "WORKAREA " << dir.string() << "\nLOGDIR " << dir.string()
                                    << "\n";
  std::string conf = (dir / "torva.conf").string();
  config_file_set(conf.c_str());
  config_read();
  // The library's lines go nowhere: the figures are what is printed.
  log_set_writer([](int, const char*) {});

  std::vector<std::string> words;
  for (int i = 0; i < VOCABULARY; i++) words.push_back(word_of(i));
  zipf z;
  std::mt19937 rng(42);

  fts_init(dir.c_str(), 0);
  clock_type::duration indexing{};
  long bytes = 0;
  for (int n = 1; n <= articles; n++) {
    std::string text = make_article(n, z, rng, words);
    bytes += long(text.size());
    std::string number = std::to_string(n);
    auto t0 = clock_type::now();
    fts_index_item("bench.test", number.c_str(), text.c_str());
    indexing += clock_type::now() - t0;
  }
  auto t0 = clock_type::now();
  fts_publish();
  indexing += clock_type::now() - t0;
  fts_close();
  double secs = ms(indexing) / 1000;
  std::printf("indexing: %d articles (%.1f MB) in %.2f s: %.0f articles/s\n", articles,
              double(bytes) / 1e6, secs, articles / secs);
  std::printf("index: point file %.1f MB, words file %.1f MB\n",
              double(fs::file_size(dir / "point.fts")) / 1e6,
              double(fs::file_size(dir / "words.fts")) / 1e6);

  fts_init(dir.c_str(), 1);
  std::vector<std::vector<std::string>> rare, common;
  for (int i = 0; i < queries; i++) {
    rare.push_back({words[size_t(20000 + (i * 7919) % 29000)]});
    common.push_back({words[size_t(i % 3)], words[size_t(3 + i % 3)]});
  }
  std::vector<double> r = time_queries(rare, false);
  std::vector<double> c = time_queries(common, true);
  std::printf("search, one rare word: median %.3f ms, p99 %.3f ms (%d queries)\n",
              percentile(r, 0.5), percentile(r, 0.99), queries);
  std::printf("search, two common words, match=and: median %.3f ms, p99 %.3f ms (%d queries)\n",
              percentile(c, 0.5), percentile(c, 0.99), queries);
  fts_close();

  std::string list;
  for (int n = 1; n <= expired; n++) list += "bench.test " + std::to_string(n) + "\n";
  std::ofstream(dir / "expire.del") << list;
  auto e0 = clock_type::now();
  pid_t pid = fork();
  if (pid == 0) {
    fts_init(dir.c_str(), 0);
    fts_expire();
    fts_close();
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  double expire_s = ms(clock_type::now() - e0) / 1000;
  struct rusage ru {};
  getrusage(RUSAGE_CHILDREN, &ru);
  std::printf("expiry of %d of %d articles: %.2f s, peak memory %.1f MB, exit %d\n", expired,
              articles, expire_s, double(ru.ru_maxrss) / 1024, WEXITSTATUS(status));
  fs::remove_all(dir);
  return 0;
}
