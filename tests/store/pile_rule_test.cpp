// Pile rules of expire.conf: which lines are accepted, the per-pile values,
// the group each pile gets, the fatal lines (at start the server ends, on a
// reload the rules in force stay), and the pile expiry of history lines.
#include "store/pile_rule.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "store/db_index.h"
#include "store/gage.h"
#include "tests/newsdb/expire_fixture.h"
#include "tests/support/log_capture.h"

namespace {

const std::vector<expire_fixture::group_def> GROUPS = {
    {"alt.one", 1, 100}, {"alt.two", 2, 100}, {"comp.x", 3, 100}, {"misc.y", 4, 100}};

struct pile_rule_test : expire_fixture {
  void load(const std::string& rules) {
    dir.write("t_CONFIG/expire.conf", rules);
    log_lines.clear();
    pile_rules_load();
  }
};

// First in the file: the first load of the process is the start-up load.
TEST_F(pile_rule_test, AFatalLineAtStartEndsTheProcess) {
  struct Case {
    std::string rules;
    std::string logged;
  };
  const Case cases[] = {
      {"remember 5\npile 1 groups alt.*\nupto 50 groups * default 3\n",
       "expire.conf line 3: upto beside the pile line 2: Cannot define pile AND upto rules in expire.conf"},
      {"remember 5\nupto 50 groups * default 3\npile 1 groups alt.*\n",
       "expire.conf line 3: pile beside the upto line 2: Cannot define pile AND upto rules in expire.conf"},
      {"remember 5\npile 1 groups alt.* bogus\n", "Invalid word in pile line in expire.conf (bogus)"},
  };
  for (const Case& c : cases) {
    int code = run_in_child([&] {
      log_level_set_value(L_INFO);
      test_config(dir, "");
      dir.write("t_CONFIG/expire.conf", c.rules);
      pile_rules_load();
      std::exit(7);  // not reached when the load ends the process
    });
    EXPECT_EQ(1, code) << c.rules;
    std::string logs;
    for (const auto& f : std::filesystem::directory_iterator(dir.file("t_LOGDIR"))) logs += read_file(f.path());
    EXPECT_NE(std::string::npos, logs.find(c.logged)) << c.logged;
    EXPECT_NE(std::string::npos, logs.find(c.logged.find("upto") != std::string::npos
                                               ? "Cannot define pile AND upto rules in expire.conf"
                                               : "Invalid line in expire.conf, cannot continue"));
  }
}

TEST_F(pile_rule_test, LinesAreAcceptedOrRefused) {
  start("", GROUPS, "remember 5\n", "");
  struct Case {
    std::string line;
    int count_after;  // pile count once the line was loaded beside "pile 0"
    std::string logged;
  };
  const Case cases[] = {
      {"pile 0 groups * use 50", 1, "ispile = true"},
      {"pile 31 groups alt.*", 1, "Pile value bad must be in the range 1...30 (pile 31 groups alt.*)"},
      {"pile -1 groups alt.*", 1, "Pile value bad must be in the range 1...30"},
      {"pile 2 groups alt.* days", 1, "fatal3: days needs a value"},
      {"pile 2 groups", 1, "fatal3: groups must be second word in expire.conf (pile 2 groups)"},
      {"pile 2 use", 1, "fatal3: use must be second word"},
      {"pile 2", 1, "fatal: groups must be second word in expire.conf (pile 2)"},
      {"pile 3 groups alt.* use 20 days 4 sort", 4, "ispile = true"},
  };
  for (const Case& c : cases) {
    load("remember 5\npile 0 groups *\n" + c.line + "\n");
    EXPECT_EQ(c.count_after, pile_count()) << c.line;
    EXPECT_TRUE(logged(c.logged)) << c.line;
  }
  EXPECT_DOUBLE_EQ(0.2, pile_use(3));
  EXPECT_DOUBLE_EQ(4, pile_days(3));
  EXPECT_EQ(1, pile_sort(3));
  EXPECT_DOUBLE_EQ(-1, pile_use(0));
  EXPECT_DOUBLE_EQ(-1, pile_days(0));
  EXPECT_EQ(-1, unread_pile());
}

TEST_F(pile_rule_test, UnreadPileAndUnknownPileGroups) {
  start("", GROUPS, "remember 5\n", "");
  load("remember 5\npile 3 groups alt.* unread\npile 5 groups comp.* unread\npile 1 groups misc.*\n");
  EXPECT_EQ(5, unread_pile());
  EXPECT_TRUE(logged("Unread pile is 5"));
  EXPECT_STREQ("none-old-format", pile_groups(4));
  EXPECT_STREQ("comp.*", pile_groups(5));
}

TEST_F(pile_rule_test, TheLastMatchingRuleGivesTheGroupItsPile) {
  start("", GROUPS, "remember 5\n", "");
  load("remember 5\npile 1 groups alt.*\npile 2 groups alt.two\npile 4\npile 3 use 10\n");
  EXPECT_EQ(1, ispile());
  EXPECT_EQ(1, gage_hash(group_find("alt.one")));
  EXPECT_EQ(2, gage_hash(group_find("alt.two")));
  // Lines without groups match nothing: the other groups stay in pile 0.
  EXPECT_EQ(0, gage_hash(group_find("comp.x")));
  EXPECT_EQ(0, gage_hash(group_find("misc.y")));
}

TEST_F(pile_rule_test, AReloadWithAFatalLineKeepsTheRulesInForce) {
  start("", GROUPS, "remember 5\npile 1 groups alt.*\n", "");
  ASSERT_EQ(1, ispile());
  for (const char* bad : {"remember 5\npile 2 groups comp.*\nupto 50 groups * default 3\n",
                          "remember 5\npile 2 groups comp.* nonsense\n",
                          // Numbers that are not valid for their field.
                          "remember 5\npile two groups comp.*\n", "remember 5\npile 2 groups comp.* days abc\n",
                          "remember 5\npile 2 groups comp.* days 1.5\n",
                          "remember 5\npile 2 groups comp.* use 10%\n"}) {
    load(bad);
    EXPECT_EQ(1, ispile()) << bad;
    EXPECT_TRUE(logged("expire.conf not reloaded, the pile rules in force stay")) << bad;
    EXPECT_EQ(1, gage_hash(group_find("alt.one")));
    EXPECT_EQ(0, gage_hash(group_find("comp.x"))) << bad;
  }
}

// History lines in the pile expiry: deleted articles take their line's other
// pairs; a pair below its group's low goes alone; every pair notes the low.
TEST_F(pile_rule_test, PileExpiryOfHistoryLines) {
  std::string a = hist_line_of("<a@x>", 10, 0, "alt.one/5 alt.two/7");
  std::string b = hist_line_of("<b@x>", 10, 0, "alt.one/2 comp.x/30");
  std::string c = hist_line_of("<c@x>", 10, 0, "comp.x/31");
  std::vector<group_def> groups = GROUPS;
  start("", groups, "remember 5\npile 1 groups alt.*\n", a + "\n" + b + "\n" + c + "\n");
  // alt.one starts at 3: its article 2 is gone; alt.two/7 is deleted.
  setstart(group_find("alt.one"), 3);
  pile_deleted_clear();
  pile_deleted_add(2, 7);
  expire_group_low_reset();
  for (const std::string& line : {a, b, c}) expire_pile_item(line.c_str());
  ASSERT_EQ(1, hist_switch());
  std::string out = file("t_HISTORY/history.dat");
  EXPECT_EQ(std::string::npos, out.find("alt.one/5")) << out;      // taken by its deleted neighbour
  EXPECT_NE(std::string::npos, out.find("\tcomp.x/30")) << out;    // live cross-post stays
  EXPECT_EQ(std::string::npos, out.find("alt.one/2")) << out;
  EXPECT_NE(std::string::npos, out.find("comp.x/31")) << out;
  EXPECT_TRUE(logged("Removing old history entry alt.one:2"));
  EXPECT_EQ(2, expire_group_low(group_find("alt.one")));
  EXPECT_EQ(30, expire_group_low(group_find("comp.x")));
  EXPECT_EQ(-1, expire_group_low(group_find("misc.y")));
}

}  // namespace
