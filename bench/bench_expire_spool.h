// The spool of the expire benchmarks: about 2.2 KB articles in 100 groups
// (a tenth cross-posted to the next group) whose history arrivals spread
// evenly over the last 30 days in storing order, and fresh copies of a home
// for passes that change it. Header-only.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_spool.h"
#include "lib/config.h"
#include "lib/lib_time.h"
#include "lib/str.h"
#include "newsdb/hist.h"
#include "store/db_add.h"
#include "store/db_start.h"
#include "store/gage.h"
#include "store/group.h"

namespace expire_spool {

constexpr int GROUPS = 100;
constexpr long DAY = 86400;

// Article k's groups: k % GROUPS, and for a tenth of them the next group.
inline int first_group(long k) { return int(k % GROUPS); }
inline bool crossposted(long k) { return k % 10 == 3; }
inline int second_group(long k) { return (first_group(k) + 1) % GROUPS; }

inline void article_text(string_object* s, long k, int n1, int n2) {
  str_truncate(s, 0);
  str_printf(s,
             "Path: bench!not-for-mail\r\nFrom: poster%ld@example.com\r\nNewsgroups: bench.group%d\r\n"
             "Subject: article %ld\r\nMessage-ID: <%ld.expire@example.com>\r\n"
             "Date: Mon, 1 Jan 2024 00:00:00 GMT\r\n",
             k % 977, first_group(k), k, k);
  if (n2 > 0) str_printf(s, "Xref: bench bench.group%d:%d bench.group%d:%d\r\n", first_group(k), n1, second_group(k), n2);
  str_printf(s, "Lines: 32\r\n\r\n");
  for (int line = 0; line < 32; line++)
    str_printf(s, "body line %02d of article %08ld, some words to fill the line up a bit\r\n", line, k);
}

// Stores the articles (in the first group's pile when piles are defined),
// writes history.dat with arrivals from 30 days ago to now in order, and the
// groups' highs. after_start runs once the store is open (pile rules are
// loaded there), before_close on the open store at the end; either may be
// null. Runs in a child: the writer's locks end with it.
inline long fill(long articles, void (*after_start)() = nullptr, void (*before_close)() = nullptr) {
  if (!bench_spool_start()) return -1;
  if (after_start) after_start();
  std::vector<int> next(GROUPS, 1);
  FILE* hist = std::fopen("history/history.new", "w");
  if (!hist) return -1;
  time_t start = now() - 30 * DAY;
  string_object* text = str_new();
  long stored = 0;
  for (long k = 0; k < articles; k++) {
    int g1 = first_group(k), n1 = next[g1]++;
    int g2 = -1, n2 = 0;
    if (crossposted(k)) {
      g2 = second_group(k);
      n2 = next[g2]++;
    }
    article_text(text, k, n1, n2);
    gage_choose(&g1, 1);
    if (db_add(g1, n1, text) != 1) break;
    if (g2 >= 0 && db_add_link(g2, n2) != 1) break;
    time_t arrival = start + time_t(double(k) / double(articles) * 30 * DAY);
    std::fprintf(hist, "<%ld.expire@example.com>\t%ld~0~%ld\tbench.group%d/%d ", k, long(arrival), long(arrival),
                 g1, n1);
    if (g2 >= 0) std::fprintf(hist, "bench.group%d/%d ", g2, n2);
    std::fputc('\n', hist);
    stored++;
  }
  str_free(text);
  std::fclose(hist);
  if (before_close) before_close();
  db_shutdown();
  hist_close();
  // The groups' highs as the store left them.
  std::ofstream active("work/active.dat");
  active << "TORVA V4.0\n";
  for (int g = 0; g < GROUPS; g++)
    active << "bench.group" << g << " " << next[g] - 1 << " 1 y c 0 10 0 0 0 0 " << g + 1 << " 0 0\n";
  active.close();
  std::filesystem::rename("history/history.new", "history/history.dat");
  std::filesystem::remove("history/history.idx");
  // The history index is built once here, not in each timed pass.
  db_alloc_groups();
  active_read();
  if (hist_load() != 1) return -1;
  hist_close();
  return stored;
}

// A copy of the home at base + "_" + name whose torva.conf names the
// copy's directories, synced to disk (its writeback would otherwise
// throttle a pass's own writes). Its path, or "" when it failed.
inline std::string copy_home(const std::string& base, const char* name) {
  std::string home = base + "_" + name;
  std::filesystem::remove_all(home);
  std::string cmd = "cp -a " + base + " " + home + " && sync";
  if (std::system(cmd.c_str()) != 0) return "";
  std::ifstream in(base + "/torva.conf");
  std::string conf, line;
  while (std::getline(in, line)) {
    size_t at = line.find(base + "/");
    if (at != std::string::npos) line.replace(at, base.size(), home);
    conf += line + "\n";
  }
  std::ofstream(home + "/torva.conf") << conf;
  return home;
}

// Runs pass() in a child working in home on its torva.conf (each pass
// starts from a fresh process, as a server does) and copies its result
// back through a pipe into *out: false when none came.
template <class Result, class Pass>
bool run_in_child(const std::string& home, Pass pass, Result* out) {
  std::fflush(stdout);
  int pipefd[2];
  if (pipe(pipefd) != 0) return false;
  pid_t child = fork();
  if (child == 0) {
    close(pipefd[0]);
    if (chdir(home.c_str()) != 0) _exit(2);
    config_file_set((home + "/torva.conf").c_str());
    config_read();
    Result r = pass();
    _exit(write(pipefd[1], &r, sizeof r) == sizeof r ? 0 : 1);
  }
  close(pipefd[1]);
  bool got = read(pipefd[0], out, sizeof *out) == sizeof *out;
  close(pipefd[0]);
  int status = -1;
  waitpid(child, &status, 0);
  return got;
}

}  // namespace expire_spool
