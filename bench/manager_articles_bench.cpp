// Manager article word benchmark: the words that walk a whole group or the
// whole history, against a real torva over loopback.
//
// Fills bench.group0 with `articles` articles and adds `lines` further
// history lines of another group, then starts torva and times, from sending
// the fcmd line to reading its "281 Completed": delete_subject and
// copy_thread with a text no article holds (a scan of the whole group that
// chooses nothing) and backup_groups of bench.group0 (the history read until
// 20,000 records are held, which are then written to backup.bag). The
// server holds its select loop while such a word runs.
//
// usage: manager_articles_bench [articles=90000] [history lines=2000000] [torva binary]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/bench_spool.h"
#include "lib/str.h"
#include "newsdb/hist.h"
#include "newsdb/item_store.h"

#include "bench/bench_server.h"

namespace {

const std::string PASSWORD = "BenchPass1";
long extra_lines = 0;

// The history lines of another group, ahead of the articles' own.
void other_lines(const char* date) {
  for (long k = 1; k <= extra_lines; k++) {
    char id[64], groups[64];
    std::snprintf(id, sizeof id, "<%ld@other.bench>", k);
    std::snprintf(groups, sizeof groups, "other.group:%ld", k);
    hist_add(id, date, "", groups);
    if (k % 10000 == 0) hist_commit();
  }
  hist_commit();
}

void article(string_object* text, long k, const char* date) {
  if (k == 1) other_lines(date);
  str_printf(text,
             "Path: feed.example.net!poster\r\nFrom: poster%ld@example.com\r\nNewsgroups: bench.group0\r\n"
             "Subject: article %ld of a big group\r\nMessage-ID: <%ld@words.bench>\r\nDate: %s\r\n\r\n"
             "a short body line of article %ld\r\n",
             k % 977, k, k, date, k);
}

long fill(long articles) { return bench_fill_spool(articles, article); }

void time_word(bench_conn& c, const std::string& word) {
  auto start = std::chrono::steady_clock::now();
  c.send_line("fcmd " + PASSWORD + " " + word);
  const std::string end = "281 Completed\r\n";
  std::string answer;
  for (;;) {
    std::string l = c.line();
    answer += l;
    // Some answers end their lines in LF alone, so a "line" may hold several.
    if (l.empty() || (l.size() >= end.size() && l.compare(l.size() - end.size(), end.size(), end) == 0)) break;
  }
  double took = seconds_since(start);
  long lines = 0;
  for (char ch : answer) lines += ch == '\n';
  // The line that tells the outcome: the last before "." and "281".
  std::string body = answer.substr(0, answer.size() > end.size() ? answer.size() - end.size() : 0);
  if (body.size() >= 3 && body.compare(body.size() - 3, 3, ".\r\n") == 0) body.resize(body.size() - 3);
  size_t from = body.size() > 1 ? body.rfind('\n', body.size() - 2) : std::string::npos;
  std::string outcome = from == std::string::npos ? body : body.substr(from + 1);
  if (outcome.empty()) outcome = "\n";
  std::printf("%-50s %6.2f s  %6ld lines answered, the last: %s", word.c_str(), took, lines, outcome.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  long articles = argc > 1 ? std::atol(argv[1]) : 90000;
  extra_lines = argc > 2 ? std::atol(argv[2]) : 2000000;
  std::string binary = bench_program(argc, argv, 3);
  int port = bench_free_port();
  std::string home = bench_home("manager_articles_bench", 1);
  if (home.empty() || port < 0) return 2;
  bench_serve_home(home, port, "MAX_ITEMS " + std::to_string(articles + 1000) + "\nLOGLVL warn\n");
  bench_write_secret(home + "/work/kestrick.pass", PASSWORD + "\n");

  auto start = std::chrono::steady_clock::now();
  if (!bench_fill_in_child(fill, articles)) {
    std::printf("the spool could not be filled\n");
    return 1;
  }
  std::printf("spool: %ld articles in bench.group0 and %ld further history lines, filled in %.1f s\n", articles,
              extra_lines, seconds_since(start));

  pid_t pid = bench_start_server(binary, home);
  bench_conn c;
  c.fd = bench_connect(port, true);
  if (c.fd < 0 || c.line().empty()) {
    std::printf("no connection\n");
    kill(pid, SIGKILL);
    return 1;
  }
  for (const char* word : {"delete_subject bench.group0 no such subject ",
                           "copy_thread bench.group0 bench.group0 <no.such.id> ",
                           "backup_groups bench.group0"})
    time_word(c, word);
  std::printf("server peak memory: %ld KB\n", bench_peak_kb(pid));
  close(c.fd);
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  std::filesystem::remove_all(home);
  return 0;
}
