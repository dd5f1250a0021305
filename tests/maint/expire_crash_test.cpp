// Crash safety of the expire pass: a child runs the pass over a spool of
// 3000 articles (a third of them cross-posted, about half due to expire) and
// is killed at one named point; then the store starts again as after a
// crash, every article not due to expire must read back byte for byte in
// each of its groups and by message-id, a complete second pass must run
// clean and serve no expired article, and the buckets must hold about the
// bytes of a run that never crashed.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "lib/crash_point.h"
#include "lib/str.h"
#include "store/db_add.h"
#include "store/db_get.h"
#include "store/db_start.h"
#include "store/group.h"
#include "store/group_dir.h"
#include "tests/newsdb/expire_fixture.h"
#include "tests/support/child.h"

namespace {

constexpr int ARTICLES = 3000;
constexpr int GROUPS = 5;
constexpr long BUCKET = 200000;
constexpr const char* CONF = "BUCKET_SIZE 200000\nDISKSPACE 1000\nEXPIRE_MIN 1\nFTS_EXPIRE true\n";
// alt.g0..2 keep 10 days, alt.g3..4 keep 20 days; arrivals over 30 days.
constexpr const char* RULES =
    "remember 60\nupto 101 groups alt.g0,alt.g1,alt.g2 default 10\nupto 101 groups alt.g3,alt.g4 default 20\n";

struct article {
  std::string id;
  std::vector<std::pair<int, int>> at;  // group, number; the first holds the copy
  std::vector<bool> stays;              // per pair: still served after expiry
  std::string text;
  int age_days;
};

int keep_days(int group) { return group < 3 ? 10 : 20; }

// The same articles in every process.
const std::vector<article>& fixture_articles() {
  static std::vector<article> all;
  if (!all.empty()) return all;
  int next[GROUPS] = {1, 1, 1, 1, 1};
  for (int i = 0; i < ARTICLES; i++) {
    article a;
    a.id = "<crash" + std::to_string(i) + "@test>";
    a.age_days = (i * 7) % 30;
    int first = i % GROUPS;
    std::vector<int> groups = {first};
    if (i % 3 == 0) groups.push_back((first + 1 + i / 3 % 2) % GROUPS);
    if (i % 9 == 0) groups.push_back((first + 3) % GROUPS);
    std::string xref = "Xref: test";
    bool any = false;
    for (int g : groups) {
      a.at.emplace_back(g, next[g]++);
      bool stays = a.age_days < keep_days(g);
      a.stays.push_back(stays);
      any = any || stays;
      xref += " alt.g" + std::to_string(g) + ":" + std::to_string(a.at.back().second);
    }
    // The stored copy goes only with its last link.
    a.stays[0] = any;
    a.text = "Path: test\r\nFrom: a@b.example\r\nSubject: crash " + std::to_string(i) + "\r\nMessage-ID: " + a.id + "\r\n";
    if (groups.size() > 1) a.text += xref + "\r\n";
    a.text += "\r\n";
    size_t body = 1000 + static_cast<size_t>(i) * 7919 % 19000;
    for (int line = 0; a.text.size() < body; line++) a.text += "line " + std::to_string(line) + " of " + a.id + "\r\n";
    all.push_back(a);
  }
  return all;
}

std::string record_of(const article& a) {
  char head[64];
  std::snprintf(head, sizeof head, "~%08d:%010d:%06d:", static_cast<int>(a.text.size()), a.at[0].second,
                a.at[0].first + 1);
  return head + a.text + "^";
}

const char* crash_name = nullptr;
int crash_at = 0;
int crash_calls = 0;
void crash_hook(const char* name) {
  if (!crash_name || std::strcmp(name, crash_name) != 0) return;
  if (++crash_calls == crash_at) raise(SIGKILL);
}

struct crash_point_case {
  const char* name;  // the point, null: no crash
  int at;            // its call that dies
};

void PrintTo(const crash_point_case& c, std::ostream* os) { *os << (c.name ? c.name : "none") << " at " << c.at; }

struct expire_crash : expire_fixture, ::testing::WithParamInterface<crash_point_case> {
  std::string active() {
    std::string text = "TORVA V4.0\n";
    int high[GROUPS] = {};
    for (const article& a : fixture_articles())
      for (auto [g, n] : a.at) high[g] = std::max(high[g], n);
    for (int g = 0; g < GROUPS; g++)
      text += "alt.g" + std::to_string(g) + " " + std::to_string(high[g]) + " 1 y c 0 10 0 0 0 0 " +
              std::to_string(g + 1) + " 0 0\n";
    return text;
  }

  // Starts the news database over the files as they are.
  void open_store(const temp_dir& home) {
    test_config(home, CONF);
    log_level_set_value(L_INFO);
    news_db_start();
    expire_rules_load();
  }

  // The spool of the fixture in home: the articles, the history with their
  // arrival times, the groups and the rules.
  void build(const temp_dir& home) {
    int rc = child_exit_code([&] {
      test_config(home, CONF);
      home.write("t_WORKAREA/active.dat", active());
      home.write("t_CONFIG/expire.conf", RULES);
      home.write("t_HISTORY/history.dat", "");
      open_store(home);
      std::string history;
      time_t t = now();
      for (const article& a : fixture_articles()) {
        string_object* s = str_new();
        str_set_bytes(s, a.text.data(), static_cast<long>(a.text.size()));
        if (db_add(a.at[0].first, a.at[0].second, s) != 1) return 1;
        str_free(s);
        for (size_t k = 1; k < a.at.size(); k++)
          if (db_add_link(a.at[k].first, a.at[k].second) != 1) return 2;
        time_t arrival = t - static_cast<time_t>(a.age_days) * 86400 - 43200;
        history += a.id + "\t" + std::to_string(arrival) + "~0~" + std::to_string(arrival) + "\t";
        for (auto [g, n] : a.at) history += "alt.g" + std::to_string(g) + "/" + std::to_string(n) + " ";
        history += "\n";
      }
      db_shutdown();
      hist_close();
      home.write("t_HISTORY/history.dat", history);
      std::remove(home.file("t_HISTORY/history.idx").c_str());
      return 0;
    });
    ASSERT_EQ(0, rc);
  }

  // Runs the pass in a child that dies at the point: the child's exit code.
  int run_to(const temp_dir& home, const crash_point_case& c) {
    return child_exit_code([&] {
      open_store(home);
      crash_name = c.name;
      crash_at = c.at;
      crash_calls = 0;
      crash_point_set(crash_hook);
      run_pass();
      return 0;
    });
  }

  // After the run: a restart, the checks, a second pass and the checks
  // again. The bucket bytes at the end in *bytes; failures in *why.
  int check(const temp_dir& home, long* bytes, std::string* why) {
    std::string report = home.file("check.txt");
    int rc = child_exit_code([&] {
      FILE* out = std::fopen(report.c_str(), "w");
      open_store(home);
      int failed = 0;
      // What stays reads back whole; with `strict` what went is not served.
      auto verify = [&](const char* when, bool strict) {
        db_caches_clear();
        for (const article& a : fixture_articles()) {
          std::string want = record_of(a);
          for (size_t k = 0; k < a.at.size(); k++) {
            int length = 0;
            string_object* s = db_get(a.at[k].first, a.at[k].second, 0, 30000000, &length);
            bool served = s && std::string(str_view(s)) == want;
            if ((a.stays[k] && !served) || (strict && !a.stays[k] && s)) {
              if (failed++ < 5)
                std::fprintf(out, "%s: %s in alt.g%d:%d %s\n", when, a.id.c_str(), a.at[k].first, a.at[k].second,
                             a.stays[k] ? "lost" : "still served");
            }
          }
          if (!a.stays[0]) continue;
          int group = -1, number = 0;
          int length = 0;
          string_object* s = hist_find(a.id.c_str(), &group, &number) ? db_get(group, number, 0, 30000000, &length)
                                                                       : nullptr;
          if (!s || std::string(str_view(s)) != want) {
            if (failed++ < 5) std::fprintf(out, "%s: %s not found by its id\n", when, a.id.c_str());
          }
        }
      };
      verify("restart", false);
      log_lines.clear();
      crash_point_set(nullptr);
      run_pass();
      for (const char* bad : {"Lost sync", "Could not find the item", "End ^ missing", "PANIC"})
        if (logged(bad)) {
          failed++;
          std::fprintf(out, "second pass logged %s\n", bad);
        }
      verify("second pass", true);
      long total = 0;
      for (const auto& entry : std::filesystem::directory_iterator(home.file("t_SPOOL")))
        if (entry.path().extension() == ".itm") total += static_cast<long>(entry.file_size());
      std::fprintf(out, "bytes %ld\n", total);
      std::fclose(out);
      return failed ? 1 : 0;
    });
    std::string text = read_file(report);
    size_t at = text.rfind("bytes ");
    *bytes = at == std::string::npos ? -1 : std::atol(text.c_str() + at + 6);
    *why = text;
    return rc;
  }
};

TEST_P(expire_crash, TheStoreStartsWholeAndASecondPassFinishesTheWork) {
  const crash_point_case c = GetParam();
  temp_dir reference;
  build(dir);
  std::filesystem::copy(dir.path, reference.path, std::filesystem::copy_options::recursive |
                                                      std::filesystem::copy_options::overwrite_existing);
  if (c.name) {
    EXPECT_EQ(128 + SIGKILL, run_to(dir, c)) << "the pass did not reach " << c.name << " " << c.at;
  }
  long bytes = 0;
  std::string why;
  EXPECT_EQ(0, check(dir, &bytes, &why)) << why;
  if (!c.name) return;
  // A run that never crashed, over the same spool.
  ASSERT_EQ(0, run_to(reference, crash_point_case{nullptr, 0}));
  long reference_bytes = 0;
  ASSERT_EQ(0, check(reference, &reference_bytes, &why)) << why;
  EXPECT_LE(std::labs(bytes - reference_bytes), BUCKET) << bytes << " against " << reference_bytes;
}

const crash_point_case POINTS[] = {
    {nullptr, 0},              // no crash: the checks themselves
    {"walk", 1500},            // mid history walk
    {"switch_before", 1},      // end of file, before the switch
    {"switch_after", 1},       // and after it
    {"kill", 1},               // mid kill slice
    {"kill_done", 1},          // after the kill pass, before the .del lines
    {"del_lines", 300},        // mid .del lines
    {"purge_copy", 200},       // mid bucket copy
    {"purge_squeezed", 2},     // after a copy, before the patch
    {"dopatch", 300},          // mid patch
    {"patch_del", 1},          // after the patch, before the removals
    {"patch_del_one", 2},      // between two removals
    {"expire_new_move", 1},    // before expire.new is renamed
};

std::string point_name(const ::testing::TestParamInfo<crash_point_case>& info) {
  return info.param.name ? info.param.name : std::string("none");
}

INSTANTIATE_TEST_SUITE_P(points, expire_crash, ::testing::ValuesIn(POINTS), point_name);

}  // namespace
