// Expiry ages and sort piles: the pile count, the spreading of groups over
// the piles by their age classes, the running average, the pile an article
// goes to, and active.age written whole.
#include "store/gage.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "store/pile_rule.h"
#include "tests/newsdb/expire_fixture.h"

namespace {

const std::vector<expire_fixture::group_def> GROUPS = {
    {"alt.a", 1, 100, 'c'}, {"alt.b", 2, 100, 'c'}, {"alt.c", 3, 100, 'n'}, {"alt.d", 4, 100, 'n'}};

struct gage_test : expire_fixture {
  int g(const char* name) { return group_find(name); }
  void age_file(const std::string& text) { dir.write("t_WORKAREA/active.age", text); }
};

TEST_F(gage_test, PileCountFromTheSetting) {
  struct Case {
    std::string conf;
    int piles;
  };
  for (const Case& c : {Case{"", 5}, Case{"DB_SORT_PILES 0\n", 5}, Case{"DB_SORT_PILES 30\n", 30},
                        Case{"DB_SORT_PILES 7\n", 7}}) {
    start(c.conf, GROUPS, "remember 5\n", "");
    EXPECT_EQ(c.piles, sort_piles()) << c.conf;
  }
}

TEST_F(gage_test, GroupsAreSpreadByAgeClass) {
  start("", GROUPS, "remember 5\n", "");
  // No samples: everything in class 59, which is pile 1 of bounds 0 and 59.
  age_file("");
  gage_read();
  for (const char* name : {"alt.a", "alt.b", "alt.c", "alt.d"}) EXPECT_EQ(1, gage_hash(g(name))) << name;
  // 0.4 days rounds to class 0, 0.5 to class 1.
  age_file("1 10 0.4\n2 10 0.5\n3 10 20\n4 3 20\n99 1 1\nshort line\n");
  gage_read();
  EXPECT_EQ(0, gage_avg(g("alt.a")));
  EXPECT_EQ(1, gage_avg(g("alt.b")));
  EXPECT_EQ(20, gage_avg(g("alt.d")));
  int a = gage_hash(g("alt.a")), b = gage_hash(g("alt.b")), c = gage_hash(g("alt.c"));
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_EQ(c, gage_hash(g("alt.d")));
  EXPECT_FALSE(logged("gage_hash zero?"));
}

TEST_F(gage_test, TheRunningAverageWeighsTheHundredAndFirstSampleAHundredth) {
  start("", GROUPS, "remember 5\n", "");
  age_file("");
  gage_read();
  int a = g("alt.a");
  for (int i = 0; i < 100; i++) gage_sample(a, 2 * 86400);
  gage_sample(a, 102 * 86400);
  gage_write();
  std::string text = file("t_WORKAREA/active.age");
  EXPECT_NE(std::string::npos, text.find("1 100 3\n")) << text;
  EXPECT_NE(std::string::npos, text.find("2 0 0\n")) << text;
  EXPECT_EQ(3, gage_avg(a));
  EXPECT_FALSE(std::filesystem::exists(dir.file("t_WORKAREA/active.age.tmp")));
}

// The pile of a new article from its groups' piles.
TEST_F(gage_test, AnArticleGoesToThePileOfItsGroups) {
  struct Case {
    std::string conf;
    std::string rules;
    std::vector<const char*> groups;
    int pile;
  };
  const std::string rules = "remember 5\npile 1 groups alt.a,alt.c\npile 3 groups alt.b,alt.d\n";
  const Case cases[] = {
      {"", rules, {"alt.a", "alt.b"}, 1},
      {"EXPIRE_ANY true\n", rules, {"alt.a", "alt.b"}, 3},
      {"", rules + "pile 4 groups none.* unread\n", {"alt.c", "alt.d"}, 4},  // none cached
      {"", rules + "pile 4 groups none.* unread\n", {"alt.a", "alt.d"}, 1},  // alt.a cached
      {"", "remember 5\n", {"alt.a"}, 0},                                   // no piles at all
  };
  for (const Case& c : cases) {
    start(c.conf, GROUPS, c.rules, "");
    std::vector<int> groups;
    for (const char* name : c.groups) groups.push_back(g(name));
    gage_choose(groups.data(), static_cast<int>(groups.size()));
    EXPECT_EQ(c.pile, gage_current()) << c.conf << c.rules;
  }
}

}  // namespace
