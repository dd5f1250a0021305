// Group accessors: shown ranges and list lines, numbering, status changes,
// feed marks, bad numbers, paths and the sort order.
#include "store/group_access.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "store/replic.h"
#include "tests/store/group_fixture.h"

namespace {

using Access = GroupTest;

TEST_F(Access, ShownRangeAndListLines) {
  struct Case {
    const char* settings;
    const char* line;    // the group's active.dat line
    int fetching;        // in update
    const char* list;    // group_list_line
    const char* counted; // group_list_line_count
    const char* tlist;   // group_tlist_line
    int start;           // getstart
    bool upstream = true;  // an upstream site carries the group
  };
  const Case cases[] = {
      // Not cached: one lower for the placeholder article.
      {"", "a.b 9 5 y n 0 0 5", 0, "a.b 9 4 y\r\n", "a.b 9 4 y 6\r\n", "a.b 9 4 y 6\r\n", 4},
      {"CACHED_HIDE true\n", "a.b 9 5 y n 0 0 5", 0, "a.b 9 5 y\r\n", "a.b 9 5 y 5\r\n",
       "a.b 9 5 y 5\r\n", 5},
      // Cached: as stored, unless being fetched.
      {"", "a.b 9 5 m c 0 0 5", 0, "a.b 9 5 m\r\n", "a.b 9 5 m 5\r\n", "a.b 9 5 m 5\r\n", 5},
      {"", "a.b 9 5 y c 0 0 5", 1, "a.b 9 4 y\r\n", "a.b 9 4 y 6\r\n", "a.b 9 4 y 6\r\n", 4},
      {"CACHEDALL true\n", "a.b 9 5 y n 0 0 5", 0, "a.b 9 5 y\r\n", "a.b 9 5 y 5\r\n",
       "a.b 9 5 y 5\r\n", 5},
      // No articles counted: the shown count comes from the range.
      {"", "a.b 9 5 y n 0 0 0", 0, "a.b 9 4 y\r\n", "a.b 9 4 y 6\r\n", "a.b 9 4 y 1\r\n", 4},
      // No upstream carries the group: no placeholder, whatever its state.
      {"", "a.b 9 5 y n 0 0 5", 0, "a.b 9 5 y\r\n", "a.b 9 5 y 5\r\n", "a.b 9 5 y 5\r\n", 5, false},
      {"", "a.b 9 5 y c 0 0 5", 1, "a.b 9 5 y\r\n", "a.b 9 5 y 5\r\n", "a.b 9 5 y 5\r\n", 5, false},
      {"", "a.b 9 5 y n 0 0 -1", 0, "a.b 9 5 y\r\n", "a.b 9 5 y 0\r\n", "a.b 9 5 y 0\r\n", 5, false},
      {"", "a.b 2 3 y n", 0, "a.b 2 3 y\r\n", "a.b 2 3 y 0\r\n", "a.b 2 3 y 0\r\n", 3, false},
      // Deleted groups have no lines.
      {"", "a.b 9 5 d n 0 0 5", 0, "", "", "", 4},
      // Over MAX_ITEMS: only the newest numbers, without a placeholder,
      // cached or not, fetched or not; at the limit everything.
      {"MAX_ITEMS 3\n", "a.b 9 2 y c 0 0 8", 0, "a.b 9 7 y\r\n", "a.b 9 7 y 3\r\n", "a.b 9 7 y 3\r\n", 7},
      {"MAX_ITEMS 3\n", "a.b 9 2 y n 0 0 8", 1, "a.b 9 7 y\r\n", "a.b 9 7 y 3\r\n", "a.b 9 7 y 3\r\n", 7},
      {"MAX_ITEMS 8\n", "a.b 9 2 y c 0 0 8", 0, "a.b 9 2 y\r\n", "a.b 9 2 y 8\r\n", "a.b 9 2 y 8\r\n", 2},
      // Many numbers but few articles (gaps): not over the limit.
      {"MAX_ITEMS 3\n", "a.b 9 2 y c 0 0 3", 0, "a.b 9 2 y\r\n", "a.b 9 2 y 3\r\n", "a.b 9 2 y 3\r\n", 2},
      // A count still to be made cuts nothing.
      {"MAX_ITEMS 3\n", "a.b 9 2 y n 0 0 -1", 0, "a.b 9 1 y\r\n", "a.b 9 1 y 9\r\n", "a.b 9 1 y 10\r\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.settings) + c.line);
    fresh(c.settings);
    fake.upstream = c.upstream;
    load(std::string(c.line) + "\n");
    int g = group_find("a.b");
    setinupdate(g, c.fetching);
    EXPECT_EQ(getstart(g), c.start);
    EXPECT_STREQ(group_list_line(g), c.list);
    EXPECT_STREQ(group_list_line_count(g), c.counted);
    EXPECT_STREQ(group_tlist_line(g), c.tlist);
  }

  fresh("");
  load("z.z 9 5 y n\n");
  int g = group_find("z.z");
  setstart(g, 0);
  EXPECT_EQ(getstart(g), 0);
  EXPECT_STREQ(group_list_line(g), "z.z 9 0 y\r\n");
}

TEST_F(Access, Placeholder) {
  struct Case {
    const char* settings;
    char cached;
    int fetching;
    int n;
    int placeholder;
    bool upstream = true;  // an upstream site carries the group
  };
  // Low 5: shown low 4 while not cached or being fetched.
  const Case cases[] = {
      {"", 'n', 0, 4, 1}, {"", 'n', 0, 5, 0}, {"", 'n', 1, 4, 1},
      {"", 'c', 1, 4, 1}, {"", 'c', 0, 4, 1}, {"", 'c', 0, 5, 0},
      {"CACHED_HIDE true\n", 'n', 0, 4, 0}, {"CACHED_HIDE true\n", 'n', 0, 5, 0},
      // Nothing would fetch the group: no placeholder.
      {"", 'n', 0, 4, 0, false}, {"", 'n', 1, 4, 0, false}, {"", 'c', 1, 4, 0, false},
      {"", 'c', 0, 4, 0, false},
  };
  for (const Case& c : cases) {
    fresh(c.settings);
    fake.upstream = c.upstream;
    load(std::string("p.p 9 5 y ") + c.cached + " 0\n");
    int g = group_find("p.p");
    setinupdate(g, c.fetching);
    EXPECT_EQ(group_is_placeholder(g, c.n), c.placeholder)
        << c.settings << c.cached << " fetching " << c.fetching << " n " << c.n << " upstream "
        << c.upstream;
  }
  // Over MAX_ITEMS the numbers below the shown ones are stored articles.
  for (char cached : {'c', 'n'}) {
    fresh("MAX_ITEMS 3\n");
    load(std::string("p.p 9 2 y ") + cached + " 0 0 8\n");
    int g = group_find("p.p");
    ASSERT_EQ(group_cut_low(g), 7);
    for (int n : {1, 2, 6, 7}) EXPECT_EQ(group_is_placeholder(g, n), 0) << cached << n;
  }
}

TEST_F(Access, Numbering) {
  load("a.b 10 3 y n 0 0 8\nc.d 20 3 y n 0 0 18\n");
  int ab = group_find("a.b"), cd = group_find("c.d");
  gtab.recs[ab]->idle_days = 4;
  EXPECT_EQ(getnext(ab), 11);
  EXPECT_EQ(getend(ab), 11);
  EXPECT_EQ(getrange(ab), 9);
  EXPECT_EQ(gtab.recs[ab]->idle_days, 0);
  EXPECT_EQ(gtab.recs[ab]->dirty, 1);

  // Numbering from the upstream's Xref pairs.
  replic_set("upstream.host A.B:50 c.d:7");
  EXPECT_EQ(getnext(ab), 50);
  EXPECT_EQ(getend(ab), 50);
  EXPECT_EQ(getnext(cd), 7);
  EXPECT_EQ(getend(cd), 20);
  EXPECT_EQ(getrange(cd), 19);
  EXPECT_EQ(replic_first(), 50);
  replic_set("");
  EXPECT_EQ(getnext(cd), 21);

  // A placement for a scope numbers within it only, however it is left.
  auto numbered = [&](const char* placement, bool leave_early) {
    replic_placement_scope scope(placement);
    if (leave_early) return getend(cd);
    return getnext(cd);
  };
  EXPECT_EQ(numbered("c.d:40", true), 21);
  EXPECT_FALSE(replic_numbering());
  EXPECT_EQ(numbered("c.d:40", false), 40);
  EXPECT_FALSE(replic_numbering());
  EXPECT_EQ(replic_count(), 0);
  EXPECT_EQ(numbered("", false), 41) << "no placement: counted on";
}

TEST_F(Access, ReplicateRefusesWhatItCannotNumber) {
  fresh("REPLICATE true\n");
  load("a.b 10 3 y n 0 0 8\nc.d 20 3 y n 0 0 18\n");
  int cd = group_find("c.d");
  replic_parse("host a.b:50");
  EXPECT_EQ(getnext(cd), -1);
  EXPECT_TRUE(has_log("Cross post problem, with replicate {c.d} rejecting item 20 1"));
  EXPECT_TRUE(has_log("Original Upstream (a.b:50)"));
  EXPECT_EQ(getend(cd), 20);

  // A number outside 1..ARTNUM_MAX would break the range: refused, and the
  // group's range stays as it was.
  for (const char* xref : {"host c.d:0", "host c.d:-5", "host c.d:2147483647", "host c.d:99999999999"}) {
    replic_parse(xref);
    EXPECT_EQ(getnext(cd), GETNEXT_BAD_NUMBER) << xref;
  }
  EXPECT_EQ(getstart_raw(cd), 3);
  EXPECT_EQ(getend(cd), 20);
  replic_parse("host c.d:2147483646");
  EXPECT_EQ(getnext(cd), ARTNUM_MAX);
  replic_set_one(cd, 2);
  EXPECT_EQ(getnext(cd), 2);
  EXPECT_EQ(getstart_raw(cd), 2);
}

TEST_F(Access, CountingStopsAtTheLastArticleNumber) {
  load("a.b 2147483645 1 y n\n");
  int ab = group_find("a.b");
  EXPECT_EQ(getnext(ab), ARTNUM_MAX);
  // No number is left: refused as such, and the high mark does not wrap.
  EXPECT_EQ(getnext(ab), GETNEXT_USED_UP);
  EXPECT_EQ(getend(ab), ARTNUM_MAX);
  EXPECT_TRUE(has_log("Group a.b has used every article number, rejecting item"));
}

// A peer's placement (XREPLIC) far above the high mark is refused: counting
// on from there would use the group's numbers up.
TEST_F(Access, APlacementFarAboveTheHighMarkIsRefused) {
  struct Case {
    std::string settings;
    std::string placement;
    int answer;
  } cases[] = {
      {"", "a.b:1000010", 1000010},
      {"", "a.b:1000011", GETNEXT_BAD_NUMBER},
      {"", "a.b:2147483646", GETNEXT_BAD_NUMBER},
      {"REPLIC_JUMP 100\n", "a.b:110", 110},
      {"REPLIC_JUMP 100\n", "a.b:111", GETNEXT_BAD_NUMBER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings + c.placement);
    fresh(c.settings);
    load("a.b 10 3 y n 0 0 8\n");
    int ab = group_find("a.b");
    replic_set(c.placement.c_str());
    int answer = getnext(ab);
    replic_set("");
    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(getend(ab), c.answer > 0 ? c.answer : 10);
    EXPECT_EQ(has_log("is too far above the high mark 10, rejecting item"), c.answer < 0);
  }
  // The same numbers from an article's own Xref on a replicating server are
  // the upstream's, taken as they are.
  fresh("REPLICATE true\n");
  load("a.b 10 3 y n 0 0 8\n");
  replic_parse("host a.b:5000000");
  EXPECT_EQ(getnext(group_find("a.b")), 5000000);
}

TEST_F(Access, HeaderGroupsTakeUpstreamNumbers) {
  fresh("HEADER_GROUPS alt.hdr.*\n");
  load("alt.hdr.one 10 3 y n\nalt.other 10 3 y n\n");
  replic_set("host alt.hdr.one:77 alt.other:88");
  EXPECT_EQ(getnext(group_find("alt.hdr.one")), 77);
  // With HEADER_GROUPS set the numbering switch alone does not apply.
  EXPECT_EQ(getnext(group_find("alt.other")), 11);
}

TEST_F(Access, ReplicParse) {
  load("a.b 10 3 y n\n");
  replic_set("host.name Comp.Lang.C:12,alt.x:5\tnocolon  misc.y:abc");
  EXPECT_EQ(replic_count(), 3);
  int n = 0;
  EXPECT_EQ(replic_find("comp.lang.c", &n), 1);
  EXPECT_EQ(n, 12);
  EXPECT_EQ(replic_find("misc.y", &n), 1);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(replic_find("nocolon", &n), 0);
  EXPECT_STREQ(replic_first_name(), "comp.lang.c");
  // An empty text leaves the list as it is.
  replic_parse("");
  EXPECT_EQ(replic_count(), 3);
  std::string many;
  for (int i = 0; i < 120; i++) many += "g" + std::to_string(i) + ":1 ";
  replic_parse(many.c_str());
  EXPECT_EQ(replic_count(), 99);
  int groups[] = {group_find("a.b")}, numbers[] = {44};
  replic_from_groups(1, groups, numbers);
  EXPECT_EQ(replic_count(), 1);
  EXPECT_EQ(replic_find("A.B", &n), 1);
  EXPECT_EQ(n, 44);
  replic_clear();
  EXPECT_EQ(replic_count(), 0);
}

TEST_F(Access, StatusChanges) {
  struct Case {
    char from;
    const char* op;  // rmgroup, undelete, or a setmod text
    char to;
  };
  const Case cases[] = {
      {'m', "rmgroup", 'e'}, {'y', "rmgroup", 'd'},  {'e', "undelete", 'm'},
      {'d', "undelete", 'y'}, {'y', "m", 'm'},       {'m', "=", 'm'},
      {'m', "", 'm'},         {'y', "g", 'y'},       {'y', "\n", 'y'},
  };
  for (const Case& c : cases) {
    fresh("");
    load(std::string("s.s 9 5 ") + c.from + " n\n");
    int g = group_find("s.s");
    std::string op = c.op;
    if (op == "rmgroup")
      rmgroup(g);
    else if (op == "undelete")
      undelete(g);
    else
      setmod(g, c.op);
    EXPECT_EQ(gtab.recs[g]->status, c.to) << c.from << " " << op;
    EXPECT_EQ(isdeleted(g), c.to == 'e' || c.to == 'd') << c.from << " " << op;
    EXPECT_EQ(ismod(g), c.to == 'm');
  }
  fresh("");
  load("s.s 9 5 y n\n");
  setmod(0, "g");
  EXPECT_TRUE(has_log("Cannot remove group with setmod() call g=0 "));
}

// Whatever changes a group's low, high, count, cached or status letter tells
// the slaves its fields as they are then, once per change; a change to
// nothing tells nothing, and a numbered slave tells no one.
TEST_F(Access, EveryChangeOfTheNumbersIsToldToTheSlaves) {
  struct Case {
    const char* line;  // the group's active.dat line (number 0)
    const char* op;
    const char* told;  // the notice, "" none
  };
  const Case cases[] = {
      {"s.s 9 5 y n 0 0 5", "addrange -1", "0 5 9 4 n y"},
      {"s.s 9 5 y n 0 0 5", "addrange 2", "0 5 9 7 n y"},
      {"s.s 9 5 y n 0 0 -1", "addrange -1", ""},  // still to be recounted
      {"s.s 9 5 y n 0 0 5", "setstart 7", "0 7 9 5 n y"},
      {"s.s 9 5 y n 0 0 5", "setstart 12", "0 12 9 0 n y"},
      {"s.s 9 5 y n 0 0 5", "setstart 5", ""},
      {"s.s 9 5 y n 0 0 5", "setmod m", "0 5 9 5 n m"},
      {"s.s 9 5 m n 0 0 5", "setmod m", ""},
      {"s.s 9 5 d n 0 0 5", "removenow", "0 5 9 5 n g"},
      {"s.s 9 5 y n 0 0 5", "cached c", "0 5 9 5 c y"},
      {"s.s 9 5 y c 0 0 5", "cached c", ""},
      {"s.s 9 5 y n 0 0 5", "getnext", "0 5 10 6 n y"},
      {"s.s 9 5 y n 0 0 5", "setend 9", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.line) + ": " + c.op);
    fresh("");
    load(std::string(c.line) + "\n");
    int g = group_find("s.s");
    ASSERT_EQ(g, 0);
    std::string op = c.op;
    int n = std::atoi(op.c_str() + op.find_last_of(' ') + 1);
    if (op.rfind("addrange", 0) == 0) addrange(g, n);
    if (op.rfind("setstart", 0) == 0) setstart(g, n);
    if (op.rfind("setend", 0) == 0) setend(g, n);
    if (op.rfind("setmod", 0) == 0) setmod(g, op.substr(7).c_str());
    if (op == "removenow") removenow(g);
    if (op.rfind("cached", 0) == 0) setcached_raw(g, op[7]);
    if (op == "getnext") getnext(g);
    std::vector<std::string> want;
    if (*c.told) want.push_back(c.told);
    EXPECT_EQ(fake.told, want);
    EXPECT_EQ(gtab.recs[g]->dirty, *c.told ? 1 : 0);
  }
  fresh("");
  fake.reader = fake.slave = 1;
  load("s.s 9 5 y n 0 0 5\n");
  addrange(0, -1);
  setstart(0, 6);
  EXPECT_TRUE(fake.told.empty());
}

TEST_F(Access, FeedMarks) {
  load("f.f 9 5 y n\n");
  int g = group_find("f.f");
  setfeedend(g, 0, 10);
  setfeedend(g, 7, 30);  // columns above 3 use column 3
  EXPECT_EQ(feedend(g, 3), 30);
  EXPECT_EQ(feedend(g, 7), 30);
  EXPECT_EQ(feedend(g, -1), 0);
  EXPECT_TRUE(has_log("feedend faulty 0:-1"));
  setfeedend(g, -2, 5);
  EXPECT_TRUE(has_log("setfeedend faulty 0:-2=5"));
  setfeedend_max(g, 0, 8);
  EXPECT_EQ(feedend(g, 0), 10);
  setfeedend_max(g, 0, 12);
  EXPECT_EQ(feedend(g, 0), 12);

  // A catch-up mark below the upto mark changes nothing.
  setcatchup(g, 0, 11);
  usecatchup(g, 0);
  EXPECT_EQ(feedend(g, 0), 12);
  EXPECT_TRUE(has_log("group: Ignoring catchup value group f.f [0] fend 12 > catchup 11 "));
  setcatchup(g, 0, 20);
  usecatchup(g, 0);
  EXPECT_EQ(feedend(g, 0), 20);
  EXPECT_TRUE(has_log("group: Catching up group f.f fend 20 "));
  EXPECT_EQ(gtab.recs[g]->dirty, 0);
}

TEST_F(Access, BadNumbersGiveNeutralValues) {
  load("a.b 9 5 y n\n");
  const int line = __LINE__ + 1;
  EXPECT_STREQ(group_name(7), "");
  EXPECT_TRUE(has_log("group: Invalid group number 7 group_access_test.cpp:" + std::to_string(line)));
  EXPECT_STREQ(group_name_lc(-1), "");
  EXPECT_TRUE(has_log("group: Invalid group numberlc -1"));

  struct Case {
    const char* what;
    int value;
    int expected;
    const char* log;
  };
  const Case cases[] = {
      {"getend", getend(5), 0, "getend out of range "},
      {"getstart", getstart(-1), 0, "getstart out of range "},
      {"getrange", getrange(5), 0, "GETRANGE FATAL"},
      {"getrange_shown", getrange_shown(5), 0, "GETRANGE FATAL"},
      {"ismod", ismod(5), 0, "ismod out of range "},
      {"isdeleted", isdeleted(5), 1, "isdeleted out of range "},
      {"getlife", getlife(5), 0, "getlife out of range"},
      {"getxover", getxover(5), 5, "getxover FATAL 5"},
      {"isxover", isxover(5), 0, "isxover FATAL 5"},
      {"iscached", iscached(5), 0, "iscached FATAL"},
      {"getnext", getnext(5), -1, "getnext FATAL 5"},
      {"feedend", feedend(5, 0), 0, "FEEDEND FATAL"},
      {"group_bounds", group_bounds(5), 1, "group_bounds 5"},
      {"hitxover", hitxover(5), 0, "Hitxover bad number"},
      {"removenow", removenow(5), 1, "removenow out of range"},
      {"group_from_gid", group_from_gid(60000), -1, "Corruption in GID's 60000 "},
      {"group_gid", group_gid(5), 0, nullptr},
      {"getxsort", getxsort(5), 1, nullptr},
      {"group_refused", group_refused(5), 0, nullptr},
      {"group_fetch_started", group_fetch_started(5), 1, nullptr},
      {"inupdate", inupdate(-1), 0, "In update, g = -1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.value, c.expected) << c.what;
    if (c.log) {
      EXPECT_TRUE(has_log(c.log)) << c.what;
    }
  }
  EXPECT_STREQ(group_list_line(5), "");
  EXPECT_TRUE(has_log("group: list cmd Asked for nonexistent group 5/1 "));
  EXPECT_TRUE(fake.exits.empty());
}

TEST_F(Access, CorruptGidStops) {
  load("a.b 9 5 y n 0 0 0 0 0 0 3 100 0\n");
  gtab.recs[0]->gid = 70000;
  EXPECT_EQ(group_gid(0), 0);
  ASSERT_EQ(fake.exits.size(), 1u);
  EXPECT_EQ(fake.exits[0], "Group gid is corrupt");
  EXPECT_TRUE(has_log("group gid is corrupt 0=70000"));
}

TEST_F(Access, FindByName) {
  load("Comp.Lang.C 9 5 y n\nalt.test 9 5 y n\n");
  struct Case {
    const char* name;
    int group;
  };
  const Case cases[] = {
      {"comp.lang.c", 0}, {"COMP.LANG.C", 0}, {"alt.test 9 5 y n", 1}, {"alt.tes", -1},
      {"", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(group_find(c.name), c.group) << c.name;
  EXPECT_EQ(group_find(nullptr), -1);
  EXPECT_STREQ(group_name_lc(0), "comp.lang.c");
}

TEST_F(Access, ManyGroupsAllFound) {
  fresh("MAX_GROUPS 200000\n");
  std::string lines;
  const int n = 150000;
  for (int i = 0; i < n; i++) lines += "h" + std::to_string(i % 97) + ".g" + std::to_string(i) + "\n";
  load(lines);
  ASSERT_EQ(group_count(), n);
  for (int i = 0; i < n; i += 7)
    ASSERT_EQ(group_find(("H" + std::to_string(i % 97) + ".G" + std::to_string(i)).c_str()), i);
  EXPECT_EQ(group_find("h1.g0"), -1);
}

TEST_F(Access, CachedAndOverview) {
  fresh("LIFE 7\n");
  load("big.one 100 50 y n 0 0 40 0 0 0 1 9 0\nsmall.one 9 5 y n 0 2 5 0 0 0 2 9 0\n");
  int big = group_find("big.one"), small = group_find("small.one");
  // Overview use is counted only for groups of more than 20 articles.
  EXPECT_EQ(hitxover(big), 1);
  EXPECT_EQ(getxover(big), 0);
  EXPECT_EQ(fake.xhits, std::vector<int>{big});
  EXPECT_EQ(hitxover(small), 1);
  EXPECT_EQ(getxover(small), 9);
  setxover(big, 31);
  EXPECT_EQ(isxover(big), 0);
  EXPECT_EQ(xover_group_count(), 1);
  hitxover_suspend(1);
  hitxover(big);
  EXPECT_EQ(getxover(big), 31);
  hitxover_suspend(0);

  // A read-only server's request: fetch the group once, cache it, raise life.
  setcached_from_slave(small);
  EXPECT_EQ(fake.queued, std::vector<std::string>{"small.one"});
  EXPECT_EQ(inupdate(small), 1);
  EXPECT_EQ(getlife(small), 7);
  EXPECT_EQ(iscachedreal(small), 1);
  EXPECT_EQ(group_ready(small), 0);
  EXPECT_EQ(group_cached_or_updating(small), 1);
  setcached_from_slave(small);
  EXPECT_EQ(fake.queued.size(), 1u);
  // A full write ends every fetch mark.
  group_save();
  EXPECT_EQ(inupdate(small), 0);
  EXPECT_EQ(group_ready(small), 1);

  rmgroup(small);
  EXPECT_EQ(iscachedreal(small), 0);
  EXPECT_EQ(iscached(small), 1);
  fresh("CACHEDALL true\n");
  load("n.c 9 5 y n\nd.c 9 5 d n\n");
  EXPECT_EQ(iscached(0), 1);
  EXPECT_EQ(iscached(1), 0);
}

TEST_F(Access, Counters) {
  load("c.c 9 5 y n\n");
  for (int i = 0; i < 130; i++) group_refused_add(0);
  EXPECT_EQ(group_refused(0), 120);
  EXPECT_EQ(group_fetch_started(0), 0);
  EXPECT_EQ(group_fetch_started(0), 1);
  group_add_received(0, 1050);
  group_add_received(0, 99);
  EXPECT_EQ(gtab.recs[0]->received, 10);
  setrange(0, -1);
  addrange(0, 5);
  EXPECT_EQ(getrange(0), -1);
  // A cached group recounts from the store (which holds nothing here).
  setcached(0, 1);
  EXPECT_EQ(getrange_shown(0), 0);
  EXPECT_EQ(getrange(0), 0);
}

TEST_F(Access, GroupFromPath) {
  load("comp.lang.c 9 5 y n\nnews.software.b 9 5 y n\n");
  struct Case {
    const char* path;
    const char* group;  // null: -1
  };
  const Case cases[] = {
      {"/var/spool/news/comp/lang/c/123", "comp.lang.c"},
      {"D:\\Spool\\News\\comp\\lang\\c\\123", "comp.lang.c"},
      {"/home/torva/comp/lang/c/9", "comp.lang.c"},
      {"/x/news/news/software/b/7", "news.software.b"},
      {"/x/other/comp/lang/c/9", nullptr},
      {"123", nullptr},
  };
  for (const Case& c : cases)
    EXPECT_EQ(group_from_path(c.path), c.group ? group_find(c.group) : -1) << c.path;
}

TEST_F(Access, SortByName) {
  load("b.b\nB.a\na.z\nA.b\n");
  EXPECT_TRUE(gtab.sort_needed);
  std::vector<std::string> order;
  for (int i = 0; i < group_count(); i++) order.push_back(group_name(group_sorted(i)));
  EXPECT_EQ(order, (std::vector<std::string>{"A.b", "B.a", "a.z", "b.b"}));
  EXPECT_EQ(group_sorted(4), -1);
  group_create("0.first", "me", "y", "");
  EXPECT_STREQ(group_name(group_sorted(0)), "0.first");
}

}  // namespace
