// Fixture of the expiry tests: a temporary server home with its groups,
// expire.conf and history.dat written by the test, the news database
// started over them as the server starts it, the log lines captured and the
// end of a pass (suck_set_idle) counted. Included by one test file per
// program.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "lib/config.h"
#include "lib/lib_time.h"
#include "lib/log.h"
#include "maint/expire.h"
#include "newsdb/expire_rule.h"
#include "newsdb/hist.h"
#include "newsdb/hist_maint.h"
#include "store/db_cancel.h"
#include "store/group_access.h"
#include "tests/support/news_start.h"
#include "tests/support/test_config.h"
#include "tests/support/tmpdir.h"

inline std::vector<std::string> log_lines;
inline int idle_calls = 0;  // suck_set_idle: the pass ended
void log_to_listeners(const char* line) { log_lines.emplace_back(line); }
void suck_set_idle() { idle_calls++; }

inline bool logged(const std::string& text) {
  for (const std::string& l : log_lines)
    if (l.find(text) != std::string::npos) return true;
  return false;
}
inline int logged_count(const std::string& text) {
  int n = 0;
  for (const std::string& l : log_lines)
    if (l.find(text) != std::string::npos) n++;
  return n;
}

// A history line: id, arrival `age_hours` ago, expiry (0 none), pairs.
inline std::string hist_line_of(const std::string& id, double age_hours, time_t expires, const std::string& pairs) {
  time_t arrival = now() - static_cast<time_t>(age_hours * 3600);
  return id + "\t" + std::to_string(arrival) + "~" + std::to_string(expires) + "~" + std::to_string(arrival) + "\t" +
         pairs;
}

struct expire_fixture : ::testing::Test {
  temp_dir dir;

  struct group_def {
    std::string name;
    int gid;
    int high = 0;
    char cached = 'c';
  };

  void TearDown() override {
    db_close_all();
    hist_close();
  }

  // torva.conf with the extra lines, active.dat of the groups, expire.conf
  // and history.dat as given; then the news database as at start.
  void start(const std::string& extra, const std::vector<group_def>& groups, const std::string& rules,
             const std::string& history) {
    db_close_all();
    hist_close();
    log_level_set_value(L_INFO);
    test_config(dir, extra);
    std::string active = "TORVA V4.0\n";
    for (const group_def& g : groups)
      active += g.name + " " + std::to_string(g.high) + " 1 y " + std::string(1, g.cached) + " 0 10 0 0 0 0 " +
                std::to_string(g.gid) + " 0 0\n";
    dir.write("t_WORKAREA/active.dat", active);
    dir.write("t_CONFIG/expire.conf", rules);
    dir.write("t_HISTORY/history.dat", history);
    std::remove(dir.file("t_HISTORY/history.idx").c_str());
    log_lines.clear();
    idle_calls = 0;
    news_db_start();
    expire_rules_load();
    expire_groups_set("");
  }

  std::string file(const std::string& name) const { return read_file(dir.file(name)); }

  // Runs expire_do until the pass ends; the steps taken.
  int run_pass(int limit = 100000) {
    int before = idle_calls;
    int steps = 0;
    while (idle_calls == before && steps < limit) {
      expire_do();
      steps++;
    }
    return steps;
  }
};
