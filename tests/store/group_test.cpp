// The group table: loading active.dat, gids, names, writing back, and the
// change file that read-only servers follow.
#include "store/group.h"

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <vector>

#include "store/db_index.h"

#include "lib/mem.h"
#include "tests/store/group_fixture.h"

namespace {

using Group = GroupTest;

TEST_F(Group, RoundTripKeepsEveryFieldAndGid) {
  const std::string lines =
      "comp.lang.c 120 7 y c 5 3 114 6 7 8 41 12 2\n"
      "alt.Test 2 3 m n 0 0 0 0 0 0 9 100 0\n"
      "rec.gone 50 40 d n 0 0 11 0 0 0 17 100 30\n";
  load(lines);
  ASSERT_EQ(group_count(), 3);
  group_rec* c = rec("COMP.LANG.C");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->high, 120);
  EXPECT_EQ(c->low, 7);
  EXPECT_EQ(c->status, 'y');
  EXPECT_EQ(c->cached, 'c');
  EXPECT_EQ(c->upto[0], 5);
  EXPECT_EQ(c->life, 3);
  EXPECT_EQ(c->count, 114);
  EXPECT_EQ(c->upto[3], 8);
  EXPECT_EQ(c->gid, 41);
  EXPECT_EQ(c->xover_age, 12);
  EXPECT_EQ(c->idle_days, 2);
  EXPECT_EQ(group_from_gid(41), group_find("comp.lang.c"));
  EXPECT_EQ(gid_max(), 41);

  ASSERT_EQ(group_save(), 1);
  EXPECT_EQ(active(), "TORVA V4.0\n" + lines);
  EXPECT_FALSE(file_present(work("active.new")));

  // A group created now gets the next gid and every default; the next
  // process finds all of them with the same gids.
  int g = group_create("news.new", "me", "y", "");
  ASSERT_GE(g, 0);
  EXPECT_EQ(group_gid(g), 42);
  ASSERT_EQ(group_write(), 1);
  EXPECT_EQ(active(), "TORVA V4.0\n" + lines + "news.new 2 3 y n 0 0 0 0 0 0 42 100 0\n");
  fresh("");
  EXPECT_EQ(group_count(), 4);
  EXPECT_EQ(group_gid(group_find("news.new")), 42);
  EXPECT_EQ(group_gid(group_find("alt.test")), 9);
  EXPECT_STREQ(group_name(group_find("alt.test")), "alt.Test");
}

// Reloading active.dat gives the old table's memory back, and every record
// and hash node lies where its pointers and numbers may be read directly.
TEST_F(Group, ReloadsGiveTheOldTableBack) {
  std::string lines;
  for (int i = 0; i < 2000; i++)
    lines += "local.group" + std::to_string(i) + " 9 3 y n 0 0 7 0 0 0 " + std::to_string(i + 1) +
             " 100 0\n";
  load(lines);
  fresh("");  // what the first load set up for good is in place now
  ASSERT_EQ(group_count(), 2000);
  int64_t group_use = mem_kind_use(MK_GROUP);
  int64_t keep_use = mem_kind_use(MK_XKEEP_STR);
  int64_t held = mem_in_use();
  for (int round = 0; round < 20; round++) {
    group_table_reset();
    ASSERT_EQ(group_count(), 2000);
  }
  EXPECT_EQ(mem_kind_use(MK_GROUP), group_use);
  EXPECT_EQ(mem_kind_use(MK_XKEEP_STR), keep_use);
  EXPECT_EQ(mem_in_use(), held);
  for (int g = 0; g < group_count(); g++) {
    SCOPED_TRACE(g);
    ASSERT_EQ(reinterpret_cast<uintptr_t>(gtab.recs[g]) % alignof(group_rec), 0u);
    ASSERT_EQ(group_find(gtab.recs[g]->name), g);
  }
  EXPECT_EQ(group_gid(group_find("local.group1999")), 2000);
}

TEST_F(Group, DamagedLines) {
  struct Case {
    const char* file;
    const char* group;  // group to look at; null: the file gives no group
    int low, high;
    char status, cached;
    int gid;            // -1: a new gid
    const char* log;    // a line the load must log, or null
  };
  const Case cases[] = {
      {"news.answers 10 4 y n\n", "news.answers", 11, 10, 'y', 'n', -1, nullptr},
      {"x.y 10 0 y n\n", "x.y", 11, 10, 'y', 'n', -1, "Patched from counter for group {x.y}"},
      {"x.y 0 0 y n 0 0 0 0 0 0 7 100 0\n", "x.y", 2, 1, 'y', 'n', 7, "Patched from counter"},
      {"just.name\n", "just.name", 3, 2, 'y', 'n', -1, nullptr},
      {"  spaced.out\t9\t8  m c 0 0 2\n", "spaced.out", 8, 9, 'm', 'c', -1, nullptr},
      {"bad/name 5 3 y n\n", nullptr, 0, 0, 0, 0, 0,
       "group: rejecting, illegal character in newsgroup name {bad/name} "},
      {"bad\rname 5 3 y n\n", nullptr, 0, 0, 0, 0, 0, "group: rejecting, illegal character"},
      {"a.b 5 3 y n 0 0 0 0 0 0 59999 100 0\n", "a.b", 3, 5, 'y', 'n', 59999, nullptr},
      {"a.b 5 3 y n 0 0 0 0 0 0 60000 100 0\n", "a.b", 3, 5, 'y', 'n', -1,
       "FATAL, group 0, gid=60000 faulty, correcting"},
      {"a.b 5 3 x z 0 0 0 0 0 0 4 100 0\n", "a.b", 3, 5, 'x', 'z', 4, nullptr},
      {"a.b 5 3 y n 0 0 0 0 0 0 4 100 0\nA.B 7 3 y n\n", "a.b", 3, 5, 'y', 'n', 4,
       "group: removing duplicate entry (A.B)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    fresh("");
    load(c.file);
    if (!c.group) {
      EXPECT_EQ(group_count(), 0);
    } else {
      group_rec* r = rec(c.group);
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(r->low, c.low);
      EXPECT_EQ(r->high, c.high);
      EXPECT_EQ(r->status, c.status);
      EXPECT_EQ(r->cached, c.cached);
      EXPECT_EQ(c.gid >= 0 ? r->gid == c.gid : r->gid > 0, true) << "gid " << r->gid;
    }
    if (c.log) {
      EXPECT_TRUE(has_log(c.log));
    }
  }
}

TEST_F(Group, FirstLineWithoutVersionIsAGroup) {
  write_active("first.group 4 3 y n\nsecond.group 4 3 y n\n");
  EXPECT_EQ(group_count(), 2);
  EXPECT_EQ(group_find("first.group"), 0);
}

TEST_F(Group, OverlongLineLeavesNoGroupBehind) {
  // Only the start of a line is parsed; its rest never reads as a line.
  std::string head = "long.one 9 3 y n";
  std::string line = head + std::string(599 - head.size(), ' ') + "hidden.group 1 2 y n\n";
  load(line + "after.it 9 3 y n\n");
  EXPECT_EQ(group_count(), 2);
  EXPECT_GE(group_find("long.one"), 0);
  EXPECT_EQ(group_find("hidden.group"), -1);
  EXPECT_GE(group_find("after.it"), 0);
}

TEST_F(Group, OlderVersionsAreReadAndAskForTheUpgrade) {
  struct Case {
    const char* version;
    int gid_read;  // the gid field is read
  };
  for (const Case& c : {Case{"TORVA V2.0", 0}, Case{"TORVA V3.0", 1}}) {
    SCOPED_TRACE(c.version);
    fresh("");
    write_active(std::string(c.version) + "\nold.group 9 3 y n 0 0 4 0 0 0 77 5 6\n");
    ASSERT_EQ(group_count(), 1);
    group_rec* r = rec("old.group");
    EXPECT_EQ(r->count, 4);
    EXPECT_EQ(r->gid == 77, c.gid_read == 1);
    EXPECT_EQ(r->xover_age, c.gid_read ? 5 : 100);
    EXPECT_EQ(fake.upgrade_requests, 1);
    EXPECT_TRUE(has_log("Warning: Attempting to upgrade database to V4 format"));
  }
  fresh("");
  load("new.group 9 3 y n\n");
  EXPECT_EQ(fake.upgrade_requests, 0);
  dir.write("t_LOGDIR/upgrade.dat", "7\n");
  fresh("");
  group_count();
  EXPECT_EQ(fake.upgrade_requests, 1);
  EXPECT_TRUE(has_log("system must have crashed during upgrade?"));
}

TEST_F(Group, ALineThatDoesNotReadWholeStopsTheLoadAndTheFileIsKept) {
  struct Case {
    std::string file;
    int line;
    std::string text;  // as quoted in the reason
    bool cut;
  } cases[] = {
      // A file cut short: its last line lost its end and its high mark.
      {"TORVA V4.0\nmisc.test 1500 1 y n 0 0 1500 0 0 0 7 100 0\nalt.x 15", 3, "alt.x 15", true},
      {"TORVA V4", 1, "TORVA V4", true},
      {"TORVA V4.0\na.b 15x 1 y n\n", 2, "a.b 15x 1 y n", false},
      {"TORVA V4.0\na.b 5 3 yes n\n", 2, "a.b 5 3 yes n", false},
      {"TORVA V4.0\na.b 5 3 y n 0 0 1-2\n", 2, "a.b 5 3 y n 0 0 1-2", false},
      {"TORVA V4.0\na.b 5 3 y n 0 0 99999999999\n", 2, "a.b 5 3 y n 0 0 99999999999", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    fresh("");
    write_active(c.file);
    group_count();
    std::string reason = work("active.dat") + " line " + std::to_string(c.line) + " does not read whole" +
                         (c.cut ? " (cut short)" : "") + ": {" + c.text + "}";
    EXPECT_EQ(fake.exits, std::vector<std::string>{reason});
    EXPECT_TRUE(has_log("FATAL: " + reason));
    // What was read is never written over the file.
    group_save();
    EXPECT_EQ(active(), c.file);
  }
  // Whole lines: negative numbers, a blank last line without its end.
  fresh("");
  load("a.b 5 3 y n 0 -1 0 0 0 0 4 100 0\nc.d 9 1 m\n  ");
  EXPECT_TRUE(fake.exits.empty());
  EXPECT_EQ(group_count(), 2);
}

// A survey of an index holding, per gid, the highest number, the lowest
// live number and the live records.
idx_survey survey_of(const std::vector<std::array<int, 4>>& gids) {
  idx_survey s;
  s.high.assign(static_cast<size_t>(gid_limit_get()), -1);
  s.low.assign(static_cast<size_t>(gid_limit_get()), -1);
  s.count.assign(static_cast<size_t>(gid_limit_get()), 0);
  for (const auto& [gid, high, low, count] : gids) {
    s.high[static_cast<size_t>(gid)] = high;
    s.low[static_cast<size_t>(gid)] = low;
    s.count[static_cast<size_t>(gid)] = count;
    s.live += count;
  }
  return s;
}

TEST_F(Group, HighMarksNeverFallBelowTheNumbersOfTheIndex) {
  load("a.one 15 16 y n 0 0 0 0 0 0 1 100 0\n"  // a stale line: its articles go up to 1500
       "a.two 40 2 y n 0 0 39 0 0 0 2 100 0\n"
       "a.three 0 1 y n 0 0 0 0 0 0 3 100 0\n");  // its articles are all deleted
  group_store_marks_check(survey_of({{1, 1500, 1, 1500}, {2, 40, 1, 40}, {3, 7, -1, 0}}));
  struct Case {
    const char* name;
    int low, high, count;
  } cases[] = {{"a.one", 1, 1500, 1500}, {"a.two", 2, 40, 39}, {"a.three", 8, 7, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    group_rec* r = rec(c.name);
    EXPECT_EQ(r->low, c.low);
    EXPECT_EQ(r->high, c.high);
    EXPECT_EQ(r->count, c.count);
  }
  EXPECT_TRUE(has_log("group: a.one high mark 15 is below number 1500 of the index, raised"));
  EXPECT_FALSE(has_log("a.two high mark"));
  EXPECT_EQ(getnext(group_find("a.one")), 1501);
  // The next periodic write is a full one.
  ASSERT_EQ(group_write(), 1);
  EXPECT_NE(active().find("a.one 1501 1 y n"), std::string::npos) << active();
}

TEST_F(Group, ATableMissingMostOfTheIndexsGroupsIsRefused) {
  const std::string two = "TORVA V4.0\na.one 5 1 y n 0 0 5 0 0 0 1 100 0\na.two 5 1 y n 0 0 5 0 0 0 2 100 0\n";
  struct Case {
    std::string file;
    std::vector<std::array<int, 4>> index;
    int ok;
    std::string said;  // the reason, or a log line
    bool kept;         // active.old is this file afterwards
  } cases[] = {
      {two, {{1, 5, 1, 5}, {2, 5, 1, 5}}, 1, "", true},
      // A deleted group's gid keeps its articles until expiry.
      {two, {{1, 5, 1, 5}, {2, 5, 1, 5}, {9, 3, 1, 3}}, 1,
       "group: the index holds articles for 1 gids that active.dat does not name", false},
      {two, {{1, 5, 1, 5}, {7, 5, 1, 5}, {8, 5, 1, 5}}, 0,
       "active.dat names only 1 of the 3 groups the index holds articles for; restore it (the last good one is "
       "active.old)",
       false},
      {"", {{1, 5, 1, 5}}, 0,
       "active.dat names only 0 of the 1 groups the index holds articles for; restore it (the last good one is "
       "active.old)",
       false},
      // Numbers the index holds only in deleted records name nothing.
      {"TORVA V4.0\n", {{1, 5, -1, 0}}, 1, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.said);
    fresh("");
    std::filesystem::remove(work("active.old"));
    write_active(c.file);
    group_count();
    char reason[400] = "";
    EXPECT_EQ(group_store_names_check(survey_of(c.index), reason, sizeof reason), c.ok);
    if (!c.ok) {
      EXPECT_EQ(std::string(reason), c.said);
    } else if (!c.said.empty()) {
      EXPECT_TRUE(has_log(c.said));
    }
    EXPECT_EQ(file_present(work("active.old")), c.kept);
    if (c.kept) {
      EXPECT_EQ(read_file(work("active.old")), c.file);
    }
  }
}

TEST_F(Group, AGroupTheFileLostComesBackFromActiveOld) {
  const std::string old = "TORVA V4.0\na.one 5 3 y n 0 0 3 0 0 0 1 100 0\nlost.mod 10 3 m c 0 7 8 0 0 0 3 100 0\n";
  dir.write("t_WORKAREA/active.old", old);
  load("a.one 5 3 y n 0 0 3 0 0 0 1 100 0\n");
  char reason[400] = "";
  ASSERT_EQ(group_store_names_check(survey_of({{1, 5, 3, 3}, {3, 25, 4, 20}}), reason, sizeof reason), 1);
  group_rec* r = rec("lost.mod");
  ASSERT_NE(r, nullptr);
  // Its line as it was, with the marks of its articles.
  EXPECT_EQ(r->gid, 3);
  EXPECT_EQ(r->status, 'm');
  EXPECT_EQ(r->cached, 'c');
  EXPECT_EQ(r->life, 7);
  EXPECT_EQ(r->low, 4);
  EXPECT_EQ(r->high, 25);
  EXPECT_EQ(r->count, 20);
  EXPECT_TRUE(has_log("group: recreated lost.mod (gid 3) from active.old: the index holds 20 articles for it, "
                      "numbers 4 to 25; check its status (m)"));
  EXPECT_FALSE(has_log("does not name"));
  // active.old stays the last good file until a start finds every group.
  EXPECT_EQ(read_file(work("active.old")), old);
  EXPECT_EQ(getnext(group_find("lost.mod")), 26);
  ASSERT_EQ(group_save(), 1);
  EXPECT_NE(active().find("\nlost.mod 26 4 m c 0 7 21 0 0 0 3 100 0\n"), std::string::npos) << active();
}

TEST_F(Group, GroupsRemovedOnPurposeStayRemovedUntilTheirArticlesAreGone) {
  const std::string file = "TORVA V4.0\na.one 5 3 y n 0 0 3 0 0 0 1 100 0\nb.kill 9 3 y n 0 0 7 0 0 0 2 100 0\n";
  dir.write("t_WORKAREA/active.old", file);
  write_active(file);
  group_count();
  removenow(group_find("b.kill"));
  ASSERT_EQ(group_save(), 1);
  EXPECT_EQ(read_file(work("active.gone")), "2 b.kill\n");

  // The next start: the index keeps its articles until expiry.
  fresh("");
  group_count();
  char reason[400] = "";
  ASSERT_EQ(group_store_names_check(survey_of({{1, 5, 3, 3}, {2, 9, 3, 7}}), reason, sizeof reason), 1);
  EXPECT_EQ(rec("b.kill"), nullptr);
  EXPECT_TRUE(has_log("group: gid 2 (b.kill) was removed, its 7 articles go at the next expiry"));
  EXPECT_FALSE(has_log("does not name"));
  EXPECT_EQ(read_file(work("active.old")), active());
  // Not even when it was the only group with articles.
  fresh("");
  group_count();
  ASSERT_EQ(group_store_names_check(survey_of({{1, 5, -1, 0}, {2, 9, 3, 7}}), reason, sizeof reason), 1);
  EXPECT_EQ(rec("b.kill"), nullptr);

  // Once they are gone the entry goes too.
  fresh("");
  group_count();
  ASSERT_EQ(group_store_names_check(survey_of({{1, 5, 3, 3}}), reason, sizeof reason), 1);
  ASSERT_EQ(group_save(), 1);
  EXPECT_FALSE(file_present(work("active.gone")));
}

TEST_F(Group, NewGroupsPassOverGidsTheIndexHolds) {
  load("a.one 5 3 y n 0 0 3 0 0 0 1 100 0\nb.two 5 3 y n 0 0 3 0 0 0 2 100 0\n");
  // gid 3 holds articles of a group no file names; gid 4 deleted ones only.
  char reason[400] = "";
  ASSERT_EQ(group_store_names_check(survey_of({{1, 5, 3, 3}, {2, 5, 3, 3}, {3, 20, 3, 18}, {4, 7, -1, 0}}),
                                    reason, sizeof reason),
            1);
  EXPECT_TRUE(has_log("group: gid 3 holds 18 articles but no group: no name found for it in active.old or the history"));
  EXPECT_TRUE(has_log("group: the index holds articles for 1 gids that active.dat does not name"));
  EXPECT_EQ(group_gid(group_create("c.new", "me", "y", "")), 5);
  EXPECT_EQ(group_gid(group_create("d.new", "me", "y", "")), 6);
}

TEST_F(Group, NewGroupsReachTheFileBeforeTheyAreUsed) {
  load("a.one 5 3 y n 0 0 3 0 0 0 1 100 0\n");
  // Nothing made: nothing written.
  std::filesystem::remove(work("active.dat"));
  EXPECT_EQ(group_save_new(), 1);
  EXPECT_FALSE(file_present(work("active.dat")));
  ASSERT_GE(group_create("b.new", "me", "y", ""), 0);
  EXPECT_EQ(group_save_new(), 1);
  EXPECT_EQ(active(), "TORVA V4.0\na.one 5 3 y n 0 0 3 0 0 0 1 100 0\nb.new 2 3 y n 0 0 0 0 0 0 2 100 0\n");
  // A write that fails says so, and the next call writes the group.
  ASSERT_GE(group_create("c.new", "me", "y", ""), 0);
  std::filesystem::remove(work("active.dat"));
  std::filesystem::create_directories(work("active.dat/x"));
  EXPECT_EQ(group_save_new(), 0);
  std::filesystem::remove_all(work("active.dat"));
  EXPECT_EQ(group_save_new(), 1);
  EXPECT_NE(active().find("\nc.new 2 3 y n"), std::string::npos) << active();
  // A read-only server writes nothing.
  fresh("");
  fake.reader = 1;
  load("a.one 5 3 y n 0 0 3 0 0 0 1 100 0\n");
  ASSERT_GE(group_create("d.new", "me", "y", ""), 0);
  EXPECT_EQ(group_save_new(), 1);
  EXPECT_EQ(active().find("d.new"), std::string::npos);
}

TEST_F(Group, FewGroupsAskUpstreamForTheList) {
  load("");
  EXPECT_EQ(group_count(), 0);
  EXPECT_EQ(fake.list_requests, 1);
  EXPECT_TRUE(has_log("group: Not many groups found, trying to get them from the feeder"));
  EXPECT_TRUE(has_log("group: Use 'kestrick getgroups upstream.test'"));
  EXPECT_TRUE(has_log("to automatically fetch groups from another news server"));
  EXPECT_TRUE(has_log("Read 0 groups of 55000 allowed (max_groups)"));

  fresh("");
  std::string lines;
  for (int i = 0; i < 8; i++) lines += "g.n" + std::to_string(i) + "\n";
  load(lines);
  EXPECT_EQ(fake.list_requests, 0);

  // Without a feeder there is nobody to ask: no request, no warning.
  fresh("");
  fake.upstream = false;
  load("");
  EXPECT_EQ(fake.list_requests, 0);
  EXPECT_FALSE(has_log("Not many groups found"));
  EXPECT_FALSE(has_log("kestrick getgroups"));
  EXPECT_TRUE(has_log("Read 0 groups of 55000 allowed (max_groups)"));
}

TEST_F(Group, MissingFiles) {
  // No active.dat: active.new is taken when there is one, else the table
  // starts empty.
  dir.write("t_WORKAREA/active.new", "TORVA V4.0\nfrom.new 5 3 y n\n");
  EXPECT_EQ(group_count(), 1);
  EXPECT_TRUE(has_log("will use that instead, hope this is ok"));
  std::filesystem::remove(work("active.new"));
  fresh("");
  EXPECT_EQ(group_count(), 0);
  EXPECT_TRUE(fake.exits.empty());

  fresh("ACTIVE_REQUIRE true\n");
  group_count();
  ASSERT_EQ(fake.exits.size(), 1u);
  EXPECT_EQ(fake.exits[0], "active.dat could not be read");
  EXPECT_TRUE(has_log("Exiting because active.dat is not available"));
}

TEST_F(Group, ReadErrorStopsAndNeverWritesBack) {
  std::filesystem::create_directories(work("active.dat"));
  group_count();
  ASSERT_EQ(fake.exits.size(), 1u);
  EXPECT_EQ(fake.exits[0], "cannot_read_active");
  // The stop was faked: the half-read table must still not reach the file.
  group_create("some.group", "me", "y", "");
  EXPECT_EQ(active_write(0), 1);
  EXPECT_TRUE(std::filesystem::is_directory(work("active.dat")));
  EXPECT_TRUE(has_log("group: Group read failed so not writing faulty list"));
}

TEST_F(Group, TableCapacity) {
  fresh("MAX_GROUPS 1000\n");
  std::string lines;
  for (int i = 0; i < 902; i++) lines += "cap.g" + std::to_string(i) + "\n";
  load(lines);
  EXPECT_EQ(group_count(), 901);
  EXPECT_EQ(group_find("cap.g901"), -1);
  EXPECT_TRUE(has_log("Too many groups in active.dat, max 800, increase max_groups in torva.conf "));
  EXPECT_EQ(group_create("one.more", "me", "y", ""), -1);
}

TEST_F(Group, GidsAreReusedOnceTheRangeIsUsed) {
  fresh("MAX_GROUPS 1000\n");
  load("a.one 5 3 y n 0 0 0 0 0 0 1 100 0\nb.high 5 3 y n 0 0 0 0 0 0 1001 100 0\n");
  EXPECT_EQ(gid_max(), 1001);
  int g = group_create("c.next", "me", "y", "");
  EXPECT_EQ(group_gid(g), 2);
  EXPECT_TRUE(has_log("group: reusing free gid 2"));
  EXPECT_EQ(group_gid(group_create("d.next", "me", "y", "")), 3);

  group_force_gid(500);
  EXPECT_EQ(group_gid(group_create("e.forced", "slave", "y", "")), 500);
}

TEST_F(Group, DuplicateGids) {
  const char* lines = "a.first 5 3 y n 0 0 0 0 0 0 6 100 0\nb.second 5 3 y n 0 0 0 0 0 0 6 100 0\n";
  // The writer gives the second group a fresh gid ...
  load(lines);
  EXPECT_EQ(group_gid(0), 6);
  EXPECT_EQ(group_gid(1), 7);
  EXPECT_EQ(group_from_gid(6), 0);
  EXPECT_TRUE(has_log("Active.dat corrupt, duplicate GID value line 1 and 0 both use gid 6"));
  EXPECT_TRUE(has_log("changing line 1 to use gid 7"));
  // ... a read-only server keeps what the file says.
  fresh("");
  fake.reader = 1;
  load(lines);
  EXPECT_EQ(group_gid(1), 6);
  EXPECT_EQ(group_from_gid(6), 1);
}

TEST_F(Group, RenumberGids) {
  load("a.a 5 3 y n 0 0 0 0 0 0 40 100 0\nb.b 5 3 y n 0 0 0 0 0 0 30 100 0\n");
  group_gids_renumber();
  EXPECT_EQ(group_gid(0), 1);
  EXPECT_EQ(group_gid(1), 2);
  EXPECT_EQ(group_from_gid(2), 1);
  EXPECT_EQ(group_from_gid(40), -1);
}

TEST_F(Group, NameRules) {
  struct Case {
    std::string name;
    bool plain, non_ascii;
  };
  const Case cases[] = {
      {"comp.lang.c++", 1, 1},
      {"alt.bin\xe4r", 1, 1},
      {std::string(98, 'a'), 1, 1},
      {std::string(99, 'a'), 0, 0},
      {"", 0, 0},
      {"a b", 0, 0},
      {"a\tb", 0, 0},
      {"a:b", 0, 1},
      {"a*b", 0, 1},
      {"a,b", 0, 1},
      {"a/b", 0, 0},
      {"a\\b", 0, 0},
      {"..", 0, 0},
      {"a\nb", 0, 0},
      {"a\rb", 0, 0},
      {"a\x01" "b", 0, 0},
      {"a\x7f" "b", 0, 0},
  };
  for (int non_ascii : {0, 1}) {
    fresh(non_ascii ? "NON_ASCII true\n" : "");
    for (const Case& c : cases)
      EXPECT_EQ(group_name_valid(c.name.c_str()), non_ascii ? c.non_ascii : c.plain)
          << "[" << c.name << "] NON_ASCII " << non_ascii;
  }
}

TEST_F(Group, CreateChecksTheWholeName) {
  load("a.a 5 3 y n\n");
  // A line end in a name must not become a second line in active.dat.
  EXPECT_EQ(group_create("evil\nfake.group", "someone", "y", ""), -1);
  EXPECT_EQ(group_create("two words", "someone", "y", ""), -1);
  EXPECT_EQ(group_create("../../etc", "someone", "y", ""), -1);
  EXPECT_EQ(group_count(), 1);

  fake.me_refuses.insert("not.here");
  EXPECT_EQ(group_create("not.here", "me", "y", ""), -1);
  EXPECT_TRUE(has_log("Cannot create (not.here) due to ME feed"));

  int g = group_create("mod.group", "ctl", "m", "A moderated group");
  ASSERT_GE(g, 0);
  EXPECT_EQ(ismod(g), 1);
  EXPECT_STREQ(gtab.recs[g]->description, "A moderated group");
  EXPECT_EQ(fake.newgroups.back(), "mod.group ctl m " + std::to_string(group_gid(g)));
  // An existing group keeps its number and takes the new status.
  EXPECT_EQ(group_create("MOD.group", "ctl", "y", ""), g);
  EXPECT_EQ(ismod(g), 0);
}

// A new group's name: every rule of a stored name, and no empty component
// or quote, with the reason a refusal is logged with.
TEST_F(Group, NewNamesAreRefusedWithTheirReason) {
  struct Case {
    std::string name;
    const char* plain;      // the reason, null when the name may be made
    const char* non_ascii;  // the same with NON_ASCII on
  };
  const Case cases[] = {
      {"comp.lang.c++", nullptr, nullptr},
      {"alt.bin\xe4r", nullptr, nullptr},
      {"a-b_c.d1", nullptr, nullptr},
      {std::string(98, 'a'), nullptr, nullptr},
      {"", "the name is empty", "the name is empty"},
      {std::string(99, 'a'), "the name is longer than 98 characters",
       "the name is longer than 98 characters"},
      {"hier.", "the name has an empty component", "the name has an empty component"},
      {".hier", "the name has an empty component", "the name has an empty component"},
      {"a..b", "the name has an empty component", "the name has an empty component"},
      {"..", "the name has an empty component", "the name has an empty component"},
      {".", "the name has an empty component", "the name has an empty component"},
      {"a\"b", "the name holds the character '\"'", "the name holds the character '\"'"},
      {"it's.here", "the name holds the character '''", "the name holds the character '''"},
      {"a/b", "the name holds the character '/'", "the name holds the character '/'"},
      {"a\\b", "the name holds the character '\\'", "the name holds the character '\\'"},
      {"a b", "the name holds the character ' '", "the name holds the character ' '"},
      {"a:b", "the name holds the character ':'", nullptr},
      {"a\nb", "the name holds a control character", "the name holds a control character"},
      {"a\x7f" "b", "the name holds a control character", "the name holds a control character"},
  };
  for (int non_ascii : {0, 1}) {
    fresh(non_ascii ? "NON_ASCII true\n" : "");
    for (const Case& c : cases) {
      const char* want = non_ascii ? c.non_ascii : c.plain;
      const char* got = group_name_refusal(c.name.c_str());
      if (!want)
        EXPECT_EQ(got, nullptr) << "[" << c.name << "] " << got;
      else
        EXPECT_STREQ(got, want) << "[" << c.name << "] NON_ASCII " << non_ascii;
    }
  }
}

// A name an older table holds keeps working; no new group gets such a name.
TEST_F(Group, CreateRefusesNewNamesOnly) {
  load("old..name 5 3 y n\n");
  int g = group_find("old..name");
  ASSERT_GE(g, 0);
  EXPECT_EQ(group_create("old..name", "ctl", "m", ""), g);
  EXPECT_EQ(ismod(g), 1);
  EXPECT_EQ(group_create("new..name", "ctl", "y", ""), -1);
  EXPECT_EQ(group_create("q\"uote", "ctl", "y", ""), -1);
  EXPECT_EQ(group_count(), 1);
  EXPECT_TRUE(
      has_log("group: rejecting newsgroup name {new..name}, the name has an empty component"));
}

TEST_F(Group, RemovedGroupsAreNotWritten) {
  load("a.keep 5 3 y n 0 0 0 0 0 0 1 100 0\nb.drop 5 3 y n 0 0 0 0 0 0 2 100 0\n");
  removenow(group_find("b.drop"));
  EXPECT_EQ(group_find("b.drop"), -1);
  ASSERT_EQ(group_save(), 1);
  EXPECT_EQ(active(), "TORVA V4.0\na.keep 5 3 y n 0 0 0 0 0 0 1 100 0\n");
}

TEST_F(Group, FailedRenameKeepsTheChangesForTheNextSave) {
  load("a.a 5 3 y n 0 0 0 0 0 0 1 100 0\n");
  int g = group_create("b.b", "me", "y", "");
  setend(g, 9);
  // active.dat cannot be replaced: a directory with an entry stands there.
  std::filesystem::remove(work("active.dat"));
  std::filesystem::create_directories(work("active.dat/x"));
  EXPECT_EQ(group_write(), 0);
  EXPECT_TRUE(has_log("Unable to rename"));
  EXPECT_EQ(gtab.recs[g]->dirty, 1);
  EXPECT_TRUE(file_present(work("active.new")));

  std::filesystem::remove_all(work("active.dat"));
  // The periodic write still knows that a group was created.
  EXPECT_EQ(group_write(), 1);
  EXPECT_EQ(active(), "TORVA V4.0\na.a 5 3 y n 0 0 0 0 0 0 1 100 0\nb.b 9 3 y n 0 0 0 0 0 0 2 100 0\n");
  EXPECT_EQ(gtab.recs[g]->dirty, 0);
}

TEST_F(Group, BackupCopies) {
  load("a.a 5 3 y n 0 0 0 0 0 0 1 100 0\n");
  group_write_bak();
  group_write_mon();
  EXPECT_EQ(read_file(logdir("active.bak")), active());
  EXPECT_EQ(read_file(work("active.mon")), active());
}

// The 36-byte records of active.pat, as little-endian words.
struct pat_rec {
  uint32_t magic, gid, low, high, count;
  char status, cached;
  bool zero_tail;
};

std::vector<pat_rec> read_pat(const std::string& path) {
  std::string bytes = read_file(path);
  std::vector<pat_rec> out;
  auto le = [&](size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; i--) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
    return v;
  };
  for (size_t at = 0; at + 36 <= bytes.size(); at += 36) {
    pat_rec r{le(at), le(at + 4), le(at + 8), le(at + 12), le(at + 16), bytes[at + 20],
              bytes[at + 21], true};
    for (size_t i = 22; i < 36; i++) r.zero_tail = r.zero_tail && bytes[at + i] == 0;
    out.push_back(r);
  }
  EXPECT_EQ(bytes.size() % 36, 0u);
  return out;
}

TEST_F(Group, ChangedGroupsGoToTheChangeFile) {
  load("a.a 5 3 y n 0 0 2 0 0 0 11 100 0\nb.b 5 3 y n 0 0 0 0 0 0 12 100 0\n");
  ASSERT_EQ(group_write(), 1);
  EXPECT_TRUE(read_pat(work("active.pat")).empty());

  int g = group_find("a.a");
  EXPECT_EQ(getnext(g), 6);
  setcached(g, 1);
  ASSERT_EQ(group_write(), 1);
  std::string bytes = read_file(work("active.pat"));
  ASSERT_EQ(bytes.substr(0, 4), std::string("\x38\x92\x00\x00", 4));
  std::vector<pat_rec> recs = read_pat(work("active.pat"));
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].magic, 37432u);
  EXPECT_EQ(recs[0].gid, 11u);
  EXPECT_EQ(recs[0].low, 3u);
  EXPECT_EQ(recs[0].high, 6u);
  EXPECT_EQ(recs[0].count, 3u);
  EXPECT_EQ(recs[0].status, 'y');
  EXPECT_EQ(recs[0].cached, 'c');
  EXPECT_TRUE(recs[0].zero_tail);
  // active.dat itself is untouched until the next full write, which then
  // takes the place of the change file.
  EXPECT_NE(active().find("a.a 5 3 y n"), std::string::npos);
  ASSERT_EQ(group_save(), 1);
  EXPECT_NE(active().find("a.a 6 3 y c 0 0 3 0 0 0 11 100 0"), std::string::npos);
  EXPECT_FALSE(file_present(work("active.pat")));
}

TEST_F(Group, ReadOnlyServersFollowAndNeverWrite) {
  load("a.a 5 3 y n 0 0 0 0 0 0 1 100 0\n");
  int g = group_create("b.new", "me", "y", "");
  ASSERT_EQ(group_write(), 1);
  const std::string written = active();

  // A read-only server loads the writer's table ...
  fresh("");
  fake.reader = 1;
  EXPECT_EQ(group_count(), 2);
  EXPECT_EQ(group_gid(group_find("b.new")), 2);
  // ... and whatever changes in it, writes nothing.
  g = group_find("a.a");
  setend(g, 50);
  group_create("c.local", "me", "y", "");
  EXPECT_EQ(group_write(), 1);
  EXPECT_EQ(group_save(), 1);
  EXPECT_EQ(active(), written);
  EXPECT_FALSE(file_present(work("active.pat")));
  // Caching a group is asked of the master.
  setcached(g, 1);
  EXPECT_EQ(fake.readers_setcached_calls, std::vector<int>{g});
  EXPECT_TRUE(has_log("Readonly setcached a.a"));

  // A numbered slave neither writes nor passes changes on to slaves.
  fresh("");
  fake.reader = fake.slave = 1;
  g = group_find("a.a");
  setend(g, 60);
  EXPECT_TRUE(fake.xactive.empty());
  EXPECT_EQ(group_write(), 1);
  EXPECT_EQ(active(), written);
}

TEST_F(Group, WriterTellsSlavesOfChanges) {
  load("a.a 5 3 y n\n");
  int g = group_find("a.a");
  setend(g, 7);
  setend(g, 7);  // no change, nothing told
  rmgroup(g);
  EXPECT_EQ(fake.xactive, (std::vector<int>{g, g}));
}

}  // namespace
