// Hidden empty groups: hiding, un-hiding (one, by pattern), counting, and
// empty.dat read at start and rewritten by the group save.
#include "store/empty.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/store/group_fixture.h"

namespace {
// Takes groups out of a table loaded from active.dat lines and brings them back, checking the
// group table, the hidden list, the channel texts and empty.dat after each step. Hiding adds to
// empty.dat at once, while un-hiding changes only the list in memory until group_save or
// empty_write rewrites the file. The chan_puts defined here collects the texts in sent.
std::vector<std::string> sent;  // chan_puts texts
}  // namespace

void chan_puts(int, const char* text) { sent.push_back(text); }

namespace {

class Empty : public GroupTest {
 protected:
  // The hidden list and sent outlive a test, so both are emptied before the base fixture sets up;
  // otherwise groups hidden by one test would be counted in the next.
  void SetUp() override {
    sent.clear();
    empty_reset();
    GroupTest::SetUp();
  }
  void TearDown() override { empty_reset(); }
  int g(const char* name) { return group_find(name); }
  std::string empty_dat() const { return read_file(work("empty.dat")); }
  // The lines of a rewritten empty.dat, sorted (it is written in hash order).
  std::vector<std::string> rewritten() const {
    std::vector<std::string> lines;
    std::string text = empty_dat();
    // Takes only lines ended by a newline; an unended rest is left out, and an empty file gives no
    // lines.
    for (size_t pos = 0, end; (end = text.find('\n', pos)) != std::string::npos; pos = end + 1)
      lines.push_back(text.substr(pos, end - pos));
    std::sort(lines.begin(), lines.end());
    return lines;
  }
};

// count and idle_days are fields 8 and 14 of the active.dat line.
const char* const TABLE =
    "Quiet.Group 2 3 y c 0 0 0 0 0 0 1 0 40\n"
    "quiet.mod 2 3 m c 0 0 0 0 0 0 2 0 30\n"
    "busy.group 9 3 y c 0 0 7 0 0 0 3 0 40\n"
    "recent.group 2 3 y c 0 0 0 0 0 0 4 0 29\n"
    "uncounted.full 9 3 y c 0 0 -1 0 0 0 5 0 40\n"
    "uncounted.empty 2 3 y c 0 0 -1 0 0 0 6 0 40\n";

// The idle limit is inclusive: with 30 days, quiet.mod at 30 goes and recent.group at 29 stays.
// Where the count is -1 the range decides: uncounted.empty has high 2 below low 3 and goes,
// uncounted.full has 3 to 9 and stays.
TEST_F(Empty, HideRemovesIdleGroupsWithoutArticles) {
  load(TABLE);
  EXPECT_EQ(empty_hide(5, 30), 1);
  EXPECT_EQ(sent, (std::vector<std::string>{"Currently 0 empty groups are hidden\r\n",
                                            "Hiding 3 new empty groups\r\n"}));
  // No save has run yet, so these lines come from the hiding itself, in table order and with names
  // in lower case.
  EXPECT_EQ(empty_dat(), "quiet.group y\nquiet.mod m\nuncounted.empty y\n");
  for (const char* name : {"quiet.group", "QUIET.GROUP", "quiet.mod", "uncounted.empty"}) {
    SCOPED_TRACE(name);
    EXPECT_LT(g(name), 0);
    EXPECT_EQ(empty_hidden(name), 1);
  }
  // A count still to be made hides nothing that holds articles.
  for (const char* name : {"busy.group", "recent.group", "uncounted.full"}) {
    SCOPED_TRACE(name);
    EXPECT_GE(g(name), 0);
    EXPECT_EQ(empty_hidden(name), 0);
  }
  EXPECT_TRUE(has_log("removing empty group (Quiet.Group)"));
  EXPECT_EQ(empty_count_hidden(), 3);

  // Hidden groups are not written to active.dat.
  group_save();
  EXPECT_EQ(active().find("quiet"), std::string::npos);
  EXPECT_NE(active().find("busy.group"), std::string::npos);
}

TEST_F(Empty, SecondHideKeepsTheSavedStatus) {
  load(TABLE);
  empty_hide(5, 30);
  sent.clear();
  empty_hide(5, 30);
  // The three groups have already left the table, so a second pass finds nothing new and must not
  // touch their saved status letters.
  EXPECT_EQ(sent[1], "Hiding 0 new empty groups\r\n");
  EXPECT_EQ(empty_find("quiet.mod")->status, 'm');
  EXPECT_EQ(empty_unhide_one("quiet.mod"), 1);
  EXPECT_TRUE(ismod(g("quiet.mod")));
}

TEST_F(Empty, UnhideBringsGroupsBack) {
  load(TABLE);
  empty_hide(5, 30);
  // An article for a hidden moderated group: back with its status.
  EXPECT_EQ(empty_unhide_one("quiet.mod"), 1);
  EXPECT_TRUE(has_log("Setting empty group to unhidden (quiet.mod)"));
  ASSERT_GE(g("quiet.mod"), 0);
  EXPECT_TRUE(ismod(g("quiet.mod")));
  EXPECT_EQ(empty_hidden("quiet.mod"), 0);
  EXPECT_EQ(empty_unhide_one("never.hidden"), 0);

  sent.clear();
  empty_unhide(5, "");
  // Three were hidden and quiet.mod is already back, which leaves two.
  EXPECT_EQ(sent, (std::vector<std::string>{"unhiding 2 empty groups\r\n"}));
  EXPECT_GE(g("quiet.group"), 0);
  EXPECT_GE(g("uncounted.empty"), 0);
  EXPECT_EQ(empty_count_hidden(), 0);

  // The next save writes the list without them.
  group_save();
  EXPECT_EQ(empty_dat(), "");
  // The group returns with its old range, high 2 and low 3, as well as its status.
  EXPECT_NE(active().find("quiet.mod 2 3 m"), std::string::npos);
  EXPECT_TRUE(has_log("Wrote " + work("empty.dat") + ", 0 lines"));
}

TEST_F(Empty, UnhideByPattern) {
  load(TABLE);
  empty_hide(5, 30);
  sent.clear();
  // quiet.* matches both quiet groups and !quiet.mod takes one out again; uncounted.empty matches
  // neither part, so two groups stay hidden.
  empty_unhide(5, "quiet.*,!quiet.mod");
  EXPECT_EQ(sent, (std::vector<std::string>{"unhiding 1 empty groups\r\n"}));
  EXPECT_GE(g("quiet.group"), 0);
  EXPECT_LT(g("quiet.mod"), 0);
  group_save();
  EXPECT_EQ(rewritten(), (std::vector<std::string>{"quiet.mod m", "uncounted.empty y"}));
}

TEST_F(Empty, ReadAtStartAndCount) {
  // Written before load, which reads it. A line needs a name and a status: further words are
  // ignored, while "lonely" and the blank line are skipped, so two of the four count.
  dir.write("t_WORKAREA/empty.dat", "old.hidden m\nOther.Hidden y extra\nlonely\n\n");
  load(TABLE);
  EXPECT_TRUE(has_log("Read info on 2 empty groups"));
  EXPECT_EQ(empty_hidden("old.hidden"), 1);
  EXPECT_EQ(empty_hidden("other.hidden"), 1);
  EXPECT_EQ(empty_hidden("lonely"), 0);
  // Counting uses the same limits as hiding but leaves the groups in place: the three candidates
  // of TABLE are reported as not hidden.
  EXPECT_EQ(empty_count(5, 30), 1);
  EXPECT_EQ(sent, (std::vector<std::string>{"Currently 2 empty groups are hidden\r\n",
                                            "3 empty groups  are not hidden\r\n"}));
  // A group from the file is created again with its status.
  empty_unhide_one("old.hidden");
  ASSERT_GE(g("old.hidden"), 0);
  EXPECT_TRUE(ismod(g("old.hidden")));
}

TEST_F(Empty, MissingFileIsNoError) {
  load(TABLE);
  EXPECT_FALSE(has_log("empty groups"));
  // With no change pending, the write succeeds without creating a file.
  EXPECT_EQ(empty_write(), 1);  // nothing changed
  EXPECT_FALSE(file_present(work("empty.dat")));
}

TEST_F(Empty, FailedRewriteIsTriedAgain) {
  load(TABLE);
  empty_hide(5, 30);
  empty_unhide_one("quiet.group");
  // A directory under the name of the new file makes the rewrite fail. The old empty.dat must
  // survive whole, still listing quiet.group, and the change must stay pending: if it were
  // forgotten, the second empty_write would have nothing to do and the stale line would remain.
  std::filesystem::create_directories(work("empty.new"));
  EXPECT_EQ(empty_write(), 0);
  EXPECT_EQ(empty_dat(), "quiet.group y\nquiet.mod m\nuncounted.empty y\n");
  std::filesystem::remove(work("empty.new"));
  EXPECT_EQ(empty_write(), 1);
  EXPECT_EQ(rewritten(), (std::vector<std::string>{"quiet.mod m", "uncounted.empty y"}));
}

TEST_F(Empty, GroupStaysWhenItCannotBeRemembered) {
  load(TABLE);
  // A directory in place of empty.dat makes the append fail; it is created after load so that the
  // read at start is not disturbed. The group must then stay in the table: hidden groups are left
  // out of active.dat, so without a line in empty.dat it would be in neither file.
  std::filesystem::create_directories(work("empty.dat"));
  empty_hide(5, 30);
  EXPECT_EQ(sent[1], "Hiding 0 new empty groups\r\n");
  EXPECT_GE(g("quiet.group"), 0);
  EXPECT_EQ(empty_hidden("quiet.group"), 0);
  EXPECT_TRUE(has_log("Cannot append to " + work("empty.dat")));
}

}  // namespace
