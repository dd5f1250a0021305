// Figures of the full-text index: the indexing rate through the library,
// search times of a rare word and of two common words with match=and through
// the library and as xtsearch through a running torva, the rate at which
// `vorn SITE -fts` indexes the same articles from that torva, the time a
// reader takes to open the index (as a server does when vorn has published
// a new state), and the time and peak memory of an expiry.
//
// Synthetic articles of about 2 KB: Subject and From headers and a body of
// words drawn from a Zipf vocabulary of 50,000 words; fts.conf indexes
// Subject: and From: with item_words 200. The index lives in a temporary
// directory removed at the end. For xtsearch, torva is started on a free
// loopback port with the index as its FTS_DIR and takes the same articles
// over one streaming connection (not timed), so each hit costs the server
// its overview lookup; each query asks for 50 hits ("xtsearch 1-50"). The
// server also queues the articles for the site "ftssite", which vorn then
// indexes into an index directory of its own: timed from vorn's start to its
// log line "Closing because nget is empty and feof", with vorn's CPU time.
//
// usage: fts_bench [articles=100000] [expired=10000] [queries=1000] [torva binary]
//        (the binary defaults to ../torva beside this program; "-" skips the
//        server figures; vorn is taken from beside torva)
#include <signal.h>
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
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fts/fts.h"
#include "fts/fts_index.h"
#include "fts/fts_search.h"
#include "lib/config.h"
#include "lib/log.h"

#include "bench/bench_server.h"
#include "bench/bench_stream.h"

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

// A new group's first article number on the server.
constexpr int FIRST_NUMBER = 2;

// Article n's group and number: the ten groups the benchmark server carries
// take turns (a group keeps at most 90,000 articles), each numbered in
// order from FIRST_NUMBER.
std::string group_of(int n) { return "bench.group" + std::to_string((n - 1) % 10); }
int number_of(int n) { return (n - 1) / 10 + FIRST_NUMBER; }

std::string message_id(int n) { return "<fts" + std::to_string(n) + "@bench.test>"; }

// An hour ago, so the server takes the articles as fresh.
std::string article_date() {
  char date[64];
  time_t t = time(nullptr) - 3600;
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", gmtime(&t));
  return date;
}

// Article n's text, ended by the dot line the server needs (it is cut off
// before indexing).
std::string make_article(int n, zipf& z, std::mt19937& rng, const std::vector<std::string>& words,
                         const std::string& date) {
  std::string text = "Path: bench!not-for-mail\r\nFrom: poster" + std::to_string(n % 500) +
                     " <p@example.org>\r\nSubject: ";
  for (int i = 0; i < 5; i++) text += words[size_t(z.draw(rng))] + " ";
  text += "\r\nDate: " + date + "\r\nNewsgroups: " + group_of(n) + "\r\nMessage-ID: " +
          message_id(n) + "\r\n\r\n";
  while (text.size() < 2000) {
    for (int i = 0; i < 12; i++) text += words[size_t(z.draw(rng))] + " ";
    text += "\r\n";
  }
  return text + ".\r\n";
}

// The articles 1, 2, ... in order; two sources give the same texts, so the
// server takes what the index holds without keeping them all in memory.
struct article_source {
  const std::vector<std::string>* words;
  zipf* z;
  std::string date;
  std::mt19937 rng{42};
  int next = 1;
  std::string take() { return make_article(next++, *z, rng, *words, date); }
};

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

void print_times(const char* what, const std::vector<double>& t) {
  std::printf("%s: median %.3f ms, p99 %.3f ms (%zu queries)\n", what, percentile(t, 0.5),
              percentile(t, 0.99), t.size());
}

// Sends each command and times it to the end of its reply; the times in ms.
// hits counts the lines of all replies, bad the replies that were not 229.
std::vector<double> time_xtsearch(bench_conn& c, const std::vector<std::string>& commands,
                                  long* hits, long* bad) {
  std::vector<double> times;
  for (const std::string& cmd : commands) {
    auto t0 = clock_type::now();
    c.send_line(cmd);
    std::string status = c.line();
    long lines = status.rfind("229 ", 0) == 0 ? c.text() : -1;
    times.push_back(ms(clock_type::now() - t0));
    if (lines < 0) {
      (*bad)++;
      if (status.empty()) break;
    } else {
      *hits += lines;
    }
  }
  return times;
}

// The queries of one kind: the words of each query.
struct query_kind {
  const char* what;
  std::vector<std::vector<std::string>> queries;
  bool all = false;  // match=and
};

// Streams articles 1..count from the source into the server at port, a new
// connection per 10,000 (the texts of one at a time in memory). The number
// stored, -1 when a connection failed.
long server_fill(int port, article_source& src, int count, double* seconds) {
  long stored = 0;
  while (src.next <= count) {
    int first = src.next;
    std::vector<std::string> texts;
    while (src.next <= count && int(texts.size()) < 10000) texts.push_back(src.take());
    int fd = bench_connect(port, true);
    if (fd < 0) return -1;
    bench_stream_result s =
        bench_stream(fd, texts, [first](int i) { return message_id(first + i); }, 100);
    ::close(fd);
    stored += s.stored;
    *seconds += s.seconds;
    if (!s.ok) return -1;
  }
  return stored;
}

std::string read_text(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Runs `vorn ftssite -fts` on the server's queue for the site, indexing into
// a directory of its own with the bench's fts.conf; prints its rate.
void vorn_figures(const std::string& vorn, const fs::path& home, int port, pid_t server,
                  int articles, const fs::path& conf_from) {
  fs::path dir = home / "vorn_fts";
  fs::create_directories(dir / "index");
  fs::copy_file(conf_from, dir / "index" / "fts.conf");
  std::ofstream(dir / "torva.conf") << "MYNAME 127.0.0.1:" << port << "\nWORKAREA "
                                    << (home / "work").string() << "\nLOGDIR " << dir.string()
                                    << "\nFTS_DIR " << (dir / "index").string() << "\n";
  fs::path log = home / "work" / "ftssite.log";
  std::fflush(stdout);
  long server_cpu = bench_cpu_us(server);
  auto t0 = clock_type::now();
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(99);
    if (!std::freopen("stdout.txt", "w", stdout)) _exit(98);
    execl(vorn.c_str(), vorn.c_str(), "ftssite", "-fts", static_cast<char*>(nullptr));
    _exit(97);
  }
  double seconds = -1;
  while (ms(clock_type::now() - t0) < 600000) {
    if (read_text(log).find("Closing because nget is empty and feof") != std::string::npos) {
      seconds = ms(clock_type::now() - t0) / 1000;
      server_cpu = bench_cpu_us(server) - server_cpu;
      break;
    }
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
      pid = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  struct rusage ru {};
  if (pid > 0) {
    if (seconds < 0) kill(pid, SIGKILL);
    wait4(pid, nullptr, 0, &ru);
  }
  double cpu = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
               double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  if (seconds < 0) {
    std::printf("vorn -fts: did not finish\n");
    return;
  }
  std::printf("vorn -fts: %d articles in %.2f s: %.0f articles/s, vorn CPU %.2f s, server CPU "
              "%.2f s\n",
              articles, seconds, articles / seconds, cpu, double(server_cpu) / 1e6);
}

// Starts torva on the index, streams the articles into it and times the
// queries as xtsearch commands, then vorn's indexing of its queue. False
// when the server could not be used.
bool server_figures(const std::string& binary, const fs::path& index, article_source src,
                    int articles, const std::vector<query_kind>& kinds) {
  int port = bench_free_port();
  fs::path home = bench_server_dir(port, "site me\n  groups *\nsite ftssite\n  groups bench.*\n",
                                   "MYNAME bench.test\nFTS_DIR " + index.string() + "\n");
  pid_t server = bench_start_server(binary, home.string());
  double seconds = 0;
  long stored = server_fill(port, src, articles, &seconds);
  bench_conn c;
  c.fd = bench_connect(port, true);
  bool ok = stored == articles && c.fd >= 0;
  if (c.fd >= 0) {
    c.line();
    std::printf("server: %ld of %d articles stored in %.1f s (not part of the figures)\n", stored,
                articles, seconds);
    // The index names the articles by the numbers the server gives in order.
    for (int k : {1, articles}) {
      c.send_line("GROUP " + group_of(k));
      std::string group = c.line();
      c.send_line("STAT " + message_id(k));
      std::string stat = c.line();
      if (stat.rfind("223 " + std::to_string(number_of(k)) + " ", 0) != 0) {
        std::fprintf(stderr, "the server's numbers differ from the index's: %s%s", group.c_str(),
                     stat.c_str());
        ok = false;
      }
    }
  } else {
    std::fprintf(stderr, "torva on port %d could not be used\n", port);
  }
  for (const query_kind& k : ok ? kinds : std::vector<query_kind>{}) {
    std::vector<std::string> commands;
    for (const auto& q : k.queries) {
      std::string cmd = "xtsearch 1-50 " + q[0];
      for (size_t i = 1; i < q.size(); i++) cmd += "," + q[i];
      commands.push_back(cmd + (k.all ? " match=and" : ""));
    }
    long hits = 0, bad = 0;
    std::vector<double> t = time_xtsearch(c, commands, &hits, &bad);
    std::string what = std::string("xtsearch, ") + k.what;
    print_times(what.c_str(), t);
    std::printf("  %.1f hit lines a query, %ld failed\n", double(hits) / double(t.size()), bad);
  }
  // Resident memory counts the pages of the index files the server maps;
  // they are the files' cache, shared with every process that reads them.
  if (ok)
    std::printf("server peak memory %.1f MB (now %.1f MB of its own, %.1f MB of mapped files)\n",
                double(bench_peak_kb(server)) / 1024,
                double(bench_status_kb(server, "RssAnon:")) / 1024,
                double(bench_status_kb(server, "RssFile:")) / 1024);
  if (c.fd >= 0) {
    c.send_line("QUIT");
    close(c.fd);
  }
  fs::path vorn = fs::path(binary).parent_path() / "vorn";
  if (ok && fs::exists(vorn))
    vorn_figures(vorn.string(), home, port, server, articles, index / "fts.conf");
  bench_stop_server(server);
  fs::remove_all(home);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  int articles = argc > 1 ? std::atoi(argv[1]) : 100000;
  int expired = argc > 2 ? std::atoi(argv[2]) : 10000;
  int queries = argc > 3 ? std::atoi(argv[3]) : 1000;
  std::string binary = argc > 4 && *argv[4]
                           ? argv[4]
                           : (fs::canonical("/proc/self/exe").parent_path().parent_path() / "torva")
                                 .string();
  bool with_server = binary != "-";
  if (with_server && !fs::exists(binary)) {
    std::fprintf(stderr, "no torva binary at %s\n", binary.c_str());
    return 2;
  }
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
  article_source src{&words, &z, article_date()};
  const article_source fresh = src;
  for (int n = 1; n <= articles; n++) {
    std::string text = src.take();
    // Indexed without its dot line.
    text.resize(text.size() - 3);
    bytes += long(text.size());
    std::string group = group_of(n);
    std::string number = std::to_string(number_of(n));
    auto t0 = clock_type::now();
    fts_index_item(group.c_str(), number.c_str(), text.c_str());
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

  // What a server does when vorn has published a new state: the reader's
  // generation opened again.
  auto r0 = clock_type::now();
  fts_init(dir.c_str(), 1);
  std::printf("reader open (the pick-up of a new state): %.2f ms\n", ms(clock_type::now() - r0));
  // Rare words have tens of references, common ones 30,000 or more (every
  // one of them read and merged), the middle ones a few thousand (match=and
  // finds about a hundred).
  std::vector<query_kind> kinds = {{"one rare word", {}, false},
                                   {"two common words, match=and", {}, true},
                                   {"two middle words, match=and", {}, true}};
  for (int i = 0; i < queries; i++) {
    kinds[0].queries.push_back({words[size_t(20000 + (i * 7919) % 29000)]});
    kinds[1].queries.push_back({words[size_t(i % 3)], words[size_t(3 + i % 3)]});
    kinds[2].queries.push_back(
        {words[size_t(400 + (i * 37) % 200)], words[size_t(600 + (i * 53) % 200)]});
  }
  for (const query_kind& k : kinds) {
    std::string what = std::string("search, ") + k.what;
    print_times(what.c_str(), time_queries(k.queries, k.all));
  }
  fts_close();
  if (with_server && !server_figures(binary, dir, fresh, articles, kinds)) {
    fs::remove_all(dir);
    return 1;
  }

  std::string list;
  for (int n = 1; n <= expired; n++)
    list += group_of(n) + " " + std::to_string(number_of(n)) + "\n";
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
  // This child's own figures: the server, a child too, is not counted.
  struct rusage ru {};
  wait4(pid, &status, 0, &ru);
  double expire_s = ms(clock_type::now() - e0) / 1000;
  std::printf("expiry of %d of %d articles: %.2f s, peak memory %.1f MB, exit %d\n", expired,
              articles, expire_s, double(ru.ru_maxrss) / 1024, WEXITSTATUS(status));
  fs::remove_all(dir);
  return 0;
}
