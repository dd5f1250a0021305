// Expire rules: which upto line decides a group, the keep-or-delete decision
// of each group/number pair, and what a history line becomes: written
// unchanged, rewritten without its expired links, dropped, killed whole.
#include "newsdb/expire_rule.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "lib/conf_refusal.h"
#include "store/diskuse.h"
#include "tests/newsdb/expire_fixture.h"
#include "tests/support/log_capture.h"

namespace {

enum { A, B, C, UNCACHED, OTHER };

const std::vector<expire_fixture::group_def> GROUPS = {
    {"alt.a", 1, 1000}, {"alt.b", 2, 1000}, {"alt.c", 3, 1000}, {"alt.uncached", 4, 1000, 'n'}, {"comp.other", 5, 1000}};

struct rule_test : expire_fixture {
  void rules(const std::string& text, const std::string& extra = "") {
    kill_free();
    start(extra, GROUPS, text, "");
  }
  void TearDown() override {
    kill_free();
    expire_fixture::TearDown();
  }

  // Decides one line, as the walk does: what the new history holds for it.
  std::string decide(const std::string& line) {
    expire_item(line.c_str());
    hist_new_close();
    std::string out = file("t_HISTORY/history.dat_new");
    hist_new_abandon();
    return out;
  }
  // The decision's tag, from the trace of the line.
  std::string tag_of(const std::string& id, double age_hours, time_t expires, int group, int number) {
    trace_expire(id.c_str());
    log_lines.clear();
    decide(hist_line_of(id, age_hours, expires, std::string(group_name(group)) + "/" + std::to_string(number) + " "));
    for (const std::string& l : log_lines)
      if (l.find("Expire: end=") != std::string::npos) return l.substr(l.rfind(' ') + 1, l.find('\n') - l.rfind(' ') - 1);
    return "";
  }
  int killed_flag(int group, int number) {
    int flag = -1;
    if (!db_iskilled(group_gid(group), number, 0, 0, &flag)) return -1;
    return flag;
  }
};

// First of the file: a remember line once read holds for the process.
TEST_F(rule_test, WithoutARememberLineLinesWithoutGroupsGo) {
  rules("upto 101 groups * default 5\n");
  expire_use_set(50);
  EXPECT_EQ("", decide(hist_line_of("<nogroups1@x>", 2, 0, "")));
  EXPECT_EQ("", decide(hist_line_of("<nogroups2@x>", 1, 0, "alt.gone/3 ")));
  expire_rule_for_group(B);
  expire_rule_for_group(C);
  EXPECT_EQ(1, logged_count("expire: Must define remember at top of expire file"));
  EXPECT_EQ(2, expire_counts().forgotten);
}

TEST_F(rule_test, TheLastUptoLineThatAppliesAndMatchesDecides) {
  rules("remember 10\nupto 90 groups alt.* default 10\nupto 101 groups alt.* default 5\n");
  struct Case {
    int use;
    int group;
    int default_hours;
  };
  const Case cases[] = {
      {95, A, 120},           // only the second applies
      {50, A, 120},           // both apply, the later wins
      {50, OTHER, 9999999},   // no line matches: the defaults
  };
  for (const Case& c : cases) {
    expire_use_set(c.use);
    expire_rule_cache_clear();
    expire_rule_for_group(c.group);
    EXPECT_EQ(c.default_hours, expire_rule_current().deflt) << c.use << " " << c.group;
    if (c.group == OTHER) {
      const expire_rule& r = expire_rule_current();
      EXPECT_EQ(10000, r.maxitems);
      EXPECT_EQ(0, r.minitems);
      EXPECT_EQ(0, r.keep);
      EXPECT_EQ(99999, r.purge);
      EXPECT_EQ(100000, r.unread);
    }
  }
}

TEST_F(rule_test, EachTestOfTheDecisionInItsOrder) {
  rules("remember 10\nupto 101 groups * default 2 keep 1.5 maxitems 100 minitems 10 unread 2 purge 20\n");
  time_t future = now() + 86400 * 5;
  time_t past = now() - 3600;
  // The groups' high number is 1000.
  struct Case {
    const char* what;
    double age_hours;
    time_t expires;
    int group;
    int number;
    const char* tag;
  };
  const Case cases[] = {
      {"young, keep holds it", 35, 0, A, 950, "leave:keep"},
      {"uncached, first of all", 49, 0, UNCACHED, 995, "del:unread"},
      {"among the last ten", 600, 0, A, 995, "leave:minitems"},
      {"100 below the high", 1, 0, A, 900, "del:maxitems"},
      {"100 below, with Expires", 40, future, A, 900, "leave:expire"},
      {"past purge", 500, future, A, 950, "del:purge"},
      {"Expires ahead, older than default", 60, future, A, 950, "leave:expire"},
      {"Expires passed, younger than default", 37, past, A, 950, "del:expire"},
      {"Expires passed, but keep", 20, past, A, 950, "leave:keep"},
      {"older than default", 50, 0, A, 950, "del:default"},
      {"no test holds", 40, 0, A, 950, "leave:no_rule"},
  };
  int i = 0;
  for (const Case& c : cases) {
    std::string id = "<tag" + std::to_string(i++) + "@x>";
    EXPECT_EQ(c.tag, tag_of(id, c.age_hours, c.expires, c.group, c.number)) << c.what;
  }
}

// Values meant as "for ever" keep for ever: nothing wraps in the unit it is
// held in, and a value past the limit keeps and is logged once.
TEST_F(rule_test, LargeValuesKeepAndNeverWrap) {
  struct Case {
    const char* rule;   // the keyword pairs of the one upto line
    int group;
    double age_hours;
    int number;         // the groups' high number is 1000
  };
  const Case cases[] = {
      {"default 99999999", A, 24 * 400, 950},        // hours past 32 bits
      {"purge 99999999 default 1", A, 24 * 400, 950}, // purge past 32 bits, with an Expires below
      {"unread 99999999", UNCACHED, 24 * 400, 950},
      {"maxitems 4294967297", A, 1, 2},              // 2^32 + 1 articles
      {"keep 99999999999999999999999 default 1", A, 24 * 400, 950},  // past the limit
      {"minitems 99999999999999999999 maxitems 1", A, 1, 2},
  };
  for (const Case& c : cases) {
    rules("remember 10\nupto 101 groups * " + std::string(c.rule) + "\n");
    expire_use_set(50);
    std::string pairs = std::string(group_name(c.group)) + "/" + std::to_string(c.number) + " ";
    time_t expires = std::strstr(c.rule, "purge") ? now() + 86400 : 0;
    std::string line = hist_line_of("<big@x>", c.age_hours, expires, pairs);
    EXPECT_EQ(line + "\n", decide(line)) << c.rule;
    EXPECT_EQ(0, kill_count()) << c.rule;
  }
  // A line without groups stays while remember is past the limit.
  rules("remember 99999999999999999999\nupto 101 groups * default 1\n");
  std::string old_line = hist_line_of("<remembered@x>", 24 * 4000, 0, "");
  EXPECT_EQ(old_line + "\n", decide(old_line));
  // Logged once, however often the file is read and the rules walked.
  log_lines.clear();
  rules("remember 5\nupto 101 groups * keep 99999999999999999999999\n");
  expire_rules_load();
  for (int g : {int(A), int(B), int(C)}) expire_rule_for_group(g);
  EXPECT_EQ(1, logged_count("line 2: keep 99999999999999999999999 is beyond")) << log_lines.size();
  EXPECT_EQ(EXPIRE_FOREVER, expire_rule_current().keep);
}

// A value that is not a valid number for its field, a word the rule walk
// does not know or an upto line it cannot read refuses the file at load with
// its line (from 1) and reason; the rules in force stay.
TEST_F(rule_test, AnInvalidNumberRefusesTheFileAndTheRulesInForceStay) {
  const std::string good = "remember 5\nupto 101 groups * default 30\n";
  struct Case {
    const char* file;
    const char* reason;
  };
  const Case cases[] = {
      {"remember 5\nupto 101 groups * default -5\n", "line 2: default -5 is not a number of days"},
      {"remember 5\nupto 101 groups * maxitems abc\n",
       "line 2: maxitems abc is not a whole number of articles"},
      {"remember 5\nupto 101 groups * keep 1.5x\n", "line 2: keep 1.5x is not a number of days"},
      {"remember 5\nupto 101 groups * minitems 5e3\n",
       "line 2: minitems 5e3 is not a whole number of articles"},
      {"remember 5\nupto 101 groups * unread 1.5\n", "line 2: unread 1.5 is not a whole number of days"},
      {"remember 5\nupto 101 groups * purge 1..5\n", "line 2: purge 1..5 is not a number of days"},
      {"remember 5\nupto ten groups * default 1\n", "line 2: upto ten is not a whole percentage"},
      {"remember -1\nupto 101 groups * default 1\n", "line 1: remember -1 is not a whole number of days"},
      {"remember 5\ntotal 1O0\nupto 101 groups * default 1\n",
       "line 2: total 1O0 is not a whole number of MB"},
      {"remember 5\ntotal 0\nupto 101 groups * maxitems 7\n",
       "line 2: total 0: the spool size must be above 0"},
      {"remember 5\nupto 101 groups * default 3 maxitems\n", "line 2: maxitems needs a value"},
      {"remember 5\nupto 101 groups * colour 3 maxitems 7\n",
       "line 2: unknown word colour (keep, default, purge, maxitems, minitems, unread, split)"},
      {"remember 5\nfrobnicate\nupto 101 groups * maxitems 7\n",
       "line 2: unknown word frobnicate (remember, total, reserve, upto, pile)"},
      {"remember 5\nupto 101 grups * maxitems 7\n",
       "line 2: upto 101: the word after the percentage must be groups"},
      {"remember 5\nupto 101 groups\n", "line 2: upto 101 groups: needs the group patterns"},
      {"remember\nupto 101 groups * default 1\n", "line 1: remember needs a value"},
  };
  for (const Case& c : cases) {
    rules(good);
    expire_use_set(50);
    ASSERT_EQ(1, expire_rules_loaded());
    dir.write("t_CONFIG/expire.conf", c.file);
    log_lines.clear();
    EXPECT_EQ(0, expire_rules_load()) << c.file;
    std::string reason = dir.file("t_CONFIG/expire.conf") + " " + c.reason;
    EXPECT_TRUE(logged(reason)) << c.file;
    EXPECT_EQ(reason, conf_refusal(dir.file("t_CONFIG/expire.conf").c_str())) << c.file;
    EXPECT_TRUE(logged("expire.conf not loaded, the rules in force stay")) << c.file;
    EXPECT_FALSE(logged("torva_exit")) << c.file;
    EXPECT_EQ(5, expire_remember()) << c.file;
    // The article of two days stays by the rule in force.
    std::string line = hist_line_of("<kept@x>", 48, 0, "alt.a/950 ");
    EXPECT_EQ(line + "\n", decide(line)) << c.file;
    EXPECT_EQ(720, expire_rule_current().deflt) << c.file;
  }
}

// Without rules in force (the first load of the process) a bad file stops
// the start: rules made of defaults would expire what it meant to keep.
std::string child_log_path;
void child_log_save() {
  std::string all;
  for (const std::string& l : log_lines) all += l;
  if (FILE* f = std::fopen(child_log_path.c_str(), "w")) {
    std::fputs(all.c_str(), f);
    std::fclose(f);
  }
}

TEST_F(rule_test, AnInvalidNumberAtTheFirstLoadStopsTheStart) {
  child_log_path = dir.file("child.log");
  int code = run_in_child([&] {
    log_level_set_value(L_INFO);
    test_config(dir, "");
    dir.write("t_CONFIG/expire.conf", "remember 5\nupto 101 groups * maxitems abc\n");
    expire_rules_reset();
    log_lines.clear();
    std::atexit(child_log_save);
    expire_rules_load();
    std::exit(7);  // not reached when the load ends the process
  });
  EXPECT_EQ(1, code);
  std::string logs = read_file(child_log_path);
  EXPECT_NE(std::string::npos, logs.find("torva_exit " + dir.file("t_CONFIG/expire.conf") +
                                         " line 2: maxitems abc is not a whole number of articles"))
      << logs;
}

TEST_F(rule_test, ATotalLineSetsTheUseOfItsSpool) {
  rules("remember 5\ntotal 100\nupto 60 groups * default 1\n");
  diskuse_set(500000);  // 50 MB of a spool of 100 MB
  expire_use_set(99);
  expire_rule_for_group(A);
  EXPECT_EQ(50, expire_use());
  EXPECT_EQ(24, expire_rule_current().deflt);
}

TEST_F(rule_test, ALineWithoutGroupsStaysRememberDays) {
  rules("remember 3\nupto 101 groups * default 5\n");
  expire_use_set(50);
  std::string fresh = hist_line_of("<yesterday@x>", 24, 0, "");
  EXPECT_EQ(fresh + "\n", decide(fresh));
  EXPECT_EQ("", decide(hist_line_of("<old@x>", 24 * 4, 0, "")));
}

TEST_F(rule_test, ACrossPostGoesLinkByLinkAndItsCopyLast) {
  rules("remember 10\nupto 101 groups alt.a default 1\nupto 101 groups alt.b,alt.c default 30\n");
  expire_use_set(50);
  std::string pairs = "alt.a/5 alt.b/7 alt.c/9 ";
  // A's rule deletes, B and C keep: nothing changes.
  std::string line = hist_line_of("<cross@x>", 48, 0, pairs);
  EXPECT_EQ(line + "\n", decide(line));
  EXPECT_EQ(0, kill_count());
  // Later B and C expire while A keeps: only A's pair stays.
  rules("remember 10\nupto 101 groups alt.a default 100\nupto 101 groups alt.b,alt.c default 1\n");
  expire_use_set(50);
  std::string out = decide(line);
  EXPECT_EQ(line.substr(0, line.rfind('\t') + 1) + "alt.a/5\n", out);
  EXPECT_EQ(2, kill_count());
  EXPECT_EQ(1, killed_flag(B, 7));
  EXPECT_EQ(1, killed_flag(C, 9));
  EXPECT_EQ(-1, killed_flag(A, 5));
  kill_free();
}

TEST_F(rule_test, ExpireAnyKillsTheWholeArticleAndListsIt) {
  rules("remember 10\nupto 101 groups alt.a default 1\nupto 101 groups alt.b default 30\n",
        "EXPIRE_ANY true\nFTS_EXPIRE true\n");
  expire_use_set(50);
  std::string line = hist_line_of("<any@x>", 48, 0, "alt.b/4 alt.a/6 ");
  std::string out = decide(line);
  EXPECT_EQ(line.substr(0, line.rfind('\t') + 1) + "\n", out);
  EXPECT_EQ(2, kill_count());
  EXPECT_EQ(0, killed_flag(B, 4));
  EXPECT_EQ(1, killed_flag(A, 6));
  kill_free();
  expire_new_move();
  EXPECT_EQ("alt.b 4\n", file("t_WORKAREA/expire.del"));
  // An expire.del the full-text job has not taken keeps the next list apart.
  decide(hist_line_of("<any2@x>", 48, 0, "alt.a/8 "));
  kill_free();
  expire_new_move();
  EXPECT_TRUE(logged("t_WORKAREA/expire.del has not been processed by vorn yet"));
  EXPECT_EQ("alt.b 4\n", file("t_WORKAREA/expire.del"));
  decide(hist_line_of("<any3@x>", 48, 0, "alt.a/9 "));
  kill_free();
  expire_new_move();
  EXPECT_EQ("alt.a 8\nalt.a 9\n", file("t_WORKAREA/expire.new"));
}

// expire_groups takes the listings of its groups only: the other groups
// keep theirs by their rules, the stored copy's bytes stay while any group
// keeps the article, and lines without groups stay remember days.
TEST_F(rule_test, TheExpireGroupsPatternTakesOnlyItsGroupsListings) {
  rules("remember 10\nupto 101 groups * default 100\n");
  expire_use_set(50);
  expire_groups_set("ALT.C");
  struct Case {
    const char* pairs;
    const char* kept;                        // the pairs of the new line
    std::vector<std::vector<int>> killed;    // group, number, flag
  };
  const Case cases[] = {
      {"alt.a/5 alt.c/9 ", "alt.a/5", {{C, 9, 1}}},
      // The stored copy's group named: its listing goes as a link.
      {"alt.c/4 alt.a/6 alt.b/8 ", "alt.a/6 alt.b/8", {{C, 4, 1}}},
      // Named alone: the whole article goes.
      {"alt.c/3 ", "", {{C, 3, 0}}},
      {"alt.a/2 alt.b/3 ", "alt.a/2 alt.b/3 ", {}},
  };
  int i = 0;
  for (const Case& c : cases) {
    std::string line = hist_line_of("<pattern" + std::to_string(i++) + "@x>", 1, 0, c.pairs);
    EXPECT_EQ(line.substr(0, line.rfind('\t') + 1) + c.kept + "\n", decide(line)) << c.pairs;
    EXPECT_EQ(static_cast<int>(c.killed.size()), kill_count()) << c.pairs;
    for (const std::vector<int>& k : c.killed) EXPECT_EQ(k[2], killed_flag(k[0], k[1])) << c.pairs;
    kill_free();
  }
  // Lines without groups stay remember days while the pattern is on.
  std::string remembered = hist_line_of("<pattern-r@x>", 24 * 3, 0, "");
  EXPECT_EQ(remembered + "\n", decide(remembered));
  EXPECT_EQ("", decide(hist_line_of("<pattern-o@x>", 24 * 11, 0, "")));
  expire_groups_set("");
}

TEST_F(rule_test, SplitRulesStayOffWhateverTheConfigurationSays) {
  // A DB_SPLIT line reads as false: no group is marked.
  start("DB_SPLIT true\n", GROUPS, "remember 10\nupto 101 groups alt.b,alt.c default 5 split\n", "");
  split_rules_load();
  EXPECT_FALSE(logged("Finding split rules"));
  for (int g : {int(A), int(B), int(C), int(OTHER), -1}) EXPECT_EQ(0, expire_split_flag(g)) << g;
}

}  // namespace
