// Article filter benchmark, in process: the rules runner, the score words
// and the spam filter on generated articles of the shapes a server sees.
//
// Generates `articles` articles (default 100,000): 90% text of about 2 KB,
// 5% base64 binaries and 5% uuencoded binaries of about 60 KB. Compiles a
// rules file of 30 statements (rexp on Subject and From, matchone and
// matchall on Newsgroups, isbinary, size, lines, exists, one then/else
// block) and times rules_run on each article; prints the median and 99th
// percentile per shape. Then: score_all with 1,000 score words over the
// text articles; spam_test with 500 phrases over the text articles (every
// article from its own sender); the worst case of a 1,000,000-byte article
// through the 30 statements plus score_all and a body pattern; the cost of
// keeping a refused article (rules_reject_save writes rules_%d.tmp); and
// the memory the spam tables hold after 1,000,000 distinct senders.
//
// usage: filter_bench [articles=100000]
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_rules.h"
#include "bench/bench_spool.h"
#include "filters/rules.h"
#include "filters/score.h"
#include "filters/spam.h"
#include "lib/str.h"

namespace {

using clock_type = std::chrono::steady_clock;

double micros(clock_type::time_point start) {
  return std::chrono::duration<double, std::micro>(clock_type::now() - start).count();
}

// Word n of the text vocabulary: 20,000 words of 2 to 9 letters drawn by
// their frequency in English, the common ones used most.
std::string word(uint64_t n) {
  static const char* letters =
      "eeeeeeeeeeeetttttttttaaaaaaaaooooooooiiiiiiinnnnnnnsssssshhhhhhrrrrrrddddlllllcccuuummmwwff"
      "ggyyppbbvkjxqz";
  static const size_t count = std::strlen(letters);
  uint64_t x = mix(n % 20000 + 1);
  std::string w;
  int length = 2 + int(x % 8);
  for (int i = 0; i < length; i++) {
    x = mix(x);
    w += letters[x % count];
  }
  return w;
}

// A word of running text: Zipf-like, so a few hundred words make most of it.
uint64_t text_word(uint64_t r) {
  double u = double(r % 1000000 + 1) / 1000001.0;
  return uint64_t(std::pow(20000.0, u)) - 1;
}

std::string words(uint64_t seed, size_t bytes) {
  std::string text;
  size_t line = 0;
  for (uint64_t i = 0; text.size() < bytes; i++) {
    std::string w = word(text_word(mix(seed * 7919 + i)));
    text += w;
    line += w.size() + 1;
    if (line > 70) {
      text += "\r\n";
      line = 0;
    } else {
      text += ' ';
    }
  }
  return text + "\r\n";
}

std::string head(uint64_t k, const std::string& group, const std::string& extra) {
  return "Path: feed.example.net!news.example.com!not-for-mail\r\n"
         "From: " + word(k) + " <" + word(k + 1) + std::to_string(k % 997) + "@example.com>\r\n"
         "Newsgroups: " + group + "\r\n"
         "Subject: " + word(k + 2) + " " + word(k + 3) + " " + word(k + 4) + "\r\n"
         "Date: " + bench_date() + "\r\n"
         "Organization: Example Networks\r\n"
         "Lines: 40\r\n"
         "Message-ID: <" + std::to_string(k) + "@bench.example>\r\n" + extra + "\r\n";
}

std::string text_article(uint64_t k) {
  return head(k, "bench.group" + std::to_string(k % 4), "") + words(k, 2000);
}

std::string base64_article(uint64_t k) {
  static const char* b64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string body;
  for (int line = 0; body.size() < 60000; line++) {
    for (int i = 0; i < 76; i++) body += b64[mix(k * 131 + uint64_t(line) * 77 + uint64_t(i)) % 64];
    body += "\r\n";
  }
  return head(k, "alt.binaries.pictures",
              "MIME-Version: 1.0\r\nContent-Type: image/jpeg\r\nContent-Transfer-Encoding: base64\r\n") +
         body;
}

std::string uu_article(uint64_t k) {
  std::string body = "begin 644 picture" + std::to_string(k) + ".jpg\r\n";
  for (int line = 0; body.size() < 60000; line++) {
    body += 'M';
    for (int i = 0; i < 60; i++) body += char(33 + mix(k * 17 + uint64_t(line) * 61 + uint64_t(i)) % 60);
    body += "\r\n";
  }
  return head(k, "alt.binaries.misc", "") + body + "end\r\n";
}


std::string write_file(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
  return path;
}

struct figures {
  std::vector<double> samples;
  void add(double us) { samples.push_back(us); }
  double at(double q) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    return samples[size_t(q * double(samples.size() - 1))];
  }
};

// Bytes the allocator has handed out and not had back (mapped blocks too).
long heap_in_use() {
  struct mallinfo2 m = mallinfo2();
  return long(m.uordblks + m.hblkhd);
}

}  // namespace

int main(int argc, char** argv) {
  long articles = argc > 1 ? std::atol(argv[1]) : 100000;
  std::string home = bench_home("torva_filter", 4);
  if (home.empty()) return 1;
  std::ofstream(home + "/torva.conf", std::ios::app) << "SPAM_KEEPN -1\n";
  config_read();
  char reason[600];
  string_object* item = str_new();

  // First, while the heap holds little else: what the spam tables keep.
  long before = heap_in_use();
  for (long k = 0; k < 1000000; k++) {
    std::string t = "From: sender" + std::to_string(k) + "@example.net\r\nSubject: note " +
                    std::to_string(k) + "\r\nNewsgroups: bench.group0\r\n\r\nbody " + std::to_string(k) +
                    " of a message from one of a million senders\r\n";
    str_set_bytes(item, t.data(), long(t.size()));
    spam_test(item, 1, reason, sizeof reason);
  }
  std::printf("spam tables after 1,000,000 distinct senders: %.2f MB held\n",
              double(heap_in_use() - before) / 1e6);


  std::printf("generating %ld articles (90%% text ~2 KB, 5%% base64 and 5%% uuencoded ~60 KB)\n",
              articles);
  std::vector<std::string> texts;
  texts.reserve(size_t(articles));
  for (long k = 0; k < articles; k++) {
    if (k % 20 == 7)
      texts.push_back(base64_article(uint64_t(k)));
    else if (k % 20 == 13)
      texts.push_back(uu_article(uint64_t(k)));
    else
      texts.push_back(text_article(uint64_t(k)));
  }

  rule_set* set = rules_compile(write_file(home + "/config/bench.rules", bench_rules_text).c_str());
  if (!set) {
    std::fprintf(stderr, "the rules file did not compile\n");
    return 1;
  }
  std::printf("rules file: %zu statements\n", set->statements.size());

  figures text_runs, binary_runs;
  long rejected = 0;
  for (long k = 0; k < articles; k++) {
    const std::string& t = texts[size_t(k)];
    auto start = clock_type::now();
    int ok = rules_run(set, t.c_str(), long(t.size()), reason, sizeof reason);
    double us = micros(start);
    (k % 20 == 7 || k % 20 == 13 ? binary_runs : text_runs).add(us);
    rejected += !ok;
  }
  std::printf("rules_run, 2 KB text:     median %7.2f us   p99 %7.2f us  (%zu articles)\n",
              text_runs.at(0.5), text_runs.at(0.99), text_runs.samples.size());
  std::printf("rules_run, 60 KB binary:  median %7.2f us   p99 %7.2f us  (%zu articles)\n",
              binary_runs.at(0.5), binary_runs.at(0.99), binary_runs.samples.size());
  std::printf("  refused by the rules: %ld\n", rejected);

  score_clear();
  // Words of three letters and more from the whole vocabulary.
  for (uint64_t n = 0; score_count() < 1000; n += 7)
    if (word(n).size() >= 3) score_add(word(n).c_str(), 1 + int(n % 7));
  figures scores;
  long total = 0;
  for (long k = 0; k < articles; k++) {
    if (k % 20 == 7 || k % 20 == 13) continue;
    auto start = clock_type::now();
    total += score_all(texts[size_t(k)].c_str());
    scores.add(micros(start));
  }
  std::printf("score_all, 1000 words, 2 KB:  median %7.2f us   p99 %7.2f us  (mean score %.1f)\n",
              scores.at(0.5), scores.at(0.99), double(total) / double(scores.samples.size()));

  spam_phrases_clear();
  for (int i = 0; i < 500; i++) {
    std::string phrase = "offer" + std::to_string(i) + " " + word(uint64_t(i) + 5000);
    spam_hash_add(phrase.c_str());
  }
  spam_reset();
  figures spams;
  long spam = 0;
  for (long k = 0; k < articles; k++) {
    if (k % 20 == 7 || k % 20 == 13) continue;
    const std::string& t = texts[size_t(k)];
    str_set_bytes(item, t.data(), long(t.size()));
    auto start = clock_type::now();
    spam += spam_test(item, 1, reason, sizeof reason);
    spams.add(micros(start));
  }
  std::printf("spam_test, 500 phrases, 2 KB: median %7.2f us   p99 %7.2f us  (%ld spam)\n",
              spams.at(0.5), spams.at(0.99), spam);

  std::string big = head(1, "bench.group1", "") + words(99, 1000000);
  std::string worst_text = std::string(bench_rules_text) + "score_all(total)\n" +
                           "if (rexp(body, \"unheard of [0-9]+ phrase\")) reject \"body\"\n";
  rule_set* worst = rules_compile(write_file(home + "/config/worst.rules", worst_text).c_str());
  figures worst_runs;
  for (int i = 0; i < 20 && worst; i++) {
    auto start = clock_type::now();
    rules_run(worst, big.c_str(), long(big.size()), reason, sizeof reason);
    worst_runs.add(micros(start));
  }
  std::printf("worst case, %zu-byte article, %zu statements with score_all and a body pattern: "
              "median %.2f ms\n",
              big.size(), worst ? worst->statements.size() : 0, worst_runs.at(0.5) / 1000);

  figures saves;
  str_set_bytes(item, texts[0].data(), long(texts[0].size()));
  std::ofstream(home + "/torva.conf", std::ios::app) << "SPAM_KEEPN 5\n";
  config_read();
  for (int i = 0; i < 50; i++) {
    auto start = clock_type::now();
    rules_reject_save(item);
    saves.add(micros(start));
  }
  std::printf("keeping a refused article (rules_%%d.tmp, written whole, not synced): median %.1f us\n",
              saves.at(0.5));
  std::ofstream(home + "/torva.conf", std::ios::app) << "SPAM_KEEPN -1\n";
  config_read();

  str_free(item);
  rules_free(set);
  rules_free(worst);
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  return 0;
}
