// Groups active.dat lost while the index keeps their articles: a restart
// over a real store and history names them again from the history, with
// marks above every number held for them; a group removed on purpose, or a
// name another group has now, is not brought back.
#include "newsdb/group_recover.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "lib/hooks.h"
#include "lib/lib_time.h"
#include "lib/log.h"
#include "lib/str.h"
#include "newsdb/hist.h"
#include "newsdb/item_store.h"
#include "newsdb/xover_cache.h"
#include "newsdb/xover_file.h"
#include "store/db_get.h"
#include "store/db_index.h"
#include "store/db_start.h"
#include "store/group.h"
#include "store/group_access.h"
#include "tests/support/news_start.h"
#include "tests/support/test_config.h"
#include "tests/support/tmpdir.h"

namespace {
std::vector<std::string> log_lines;
}  // namespace

void log_to_listeners(const char* line) { log_lines.push_back(line); }

namespace {

class GroupRecover : public ::testing::Test {
 protected:
  temp_dir dir;
  string_object* item = str_new();

  void SetUp() override {
    test_config(dir, "");
    log_level_set_value(L_INFO);
    dir.write("t_WORKAREA/active.dat",
              "TORVA V4.0\nmisc.test 2 3 y n 0 0 0 0 0 0 1 100 0\nlost.test 2 3 y n 0 0 0 0 0 0 2 100 0\n"
              "other.test 2 3 y n 0 0 0 0 0 0 3 100 0\n");
    news_db_start();
  }
  void TearDown() override {
    stop();
    str_free(item);
  }
  void stop() {
    hist_flush();
    hist_close();
    db_close_all();
    xover_cache_reset();
    xover_file_reset();
    item_store_reset();
  }
  // Starts again over the files as they are, as after an unclean stop.
  void restart() {
    stop();
    log_lines.clear();
    news_db_start();
  }

  bool offer(const std::string& id, const std::string& groups) {
    std::string text = "Path: peer.example.net!poster\r\nFrom: Poster <poster@example.org>\r\nNewsgroups: " +
                       groups + "\r\nSubject: About " + id + "\r\nMessage-ID: " + id + "\r\nDate: " +
                       date_text_at(-60) + "\r\n\r\nA body line of " + id + ".\r\n";
    str_set_bytes(item, text.data(), long(text.size()));
    return item_store(item) == 1;
  }
  // active.dat and active.old without the lines of these groups.
  void forget(const std::vector<std::string>& names) {
    for (const char* file : {"t_WORKAREA/active.dat", "t_WORKAREA/active.old"}) {
      std::string path = dir.file(file);
      if (!std::filesystem::exists(path)) continue;
      std::istringstream in(read_file(path));
      std::string kept, line;
      while (std::getline(in, line)) {
        bool drop = false;
        for (const std::string& n : names) drop = drop || line.rfind(n + " ", 0) == 0;
        if (!drop) kept += line + "\n";
      }
      dir.write(file, kept);
    }
  }
  bool logged(const std::string& text) const {
    for (const std::string& l : log_lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  // The Message-ID of article n of the group, "" when it cannot be read.
  static std::string id_at(const char* group, int n) {
    string_object* head = db_get_head(group_find(group), n);
    if (!head) return "";
    std::string text(str_view(head));
    size_t at = text.find("Message-ID: ");
    return at == std::string::npos ? "" : text.substr(at + 12, text.find("\r\n", at) - at - 12);
  }
};

TEST_F(GroupRecover, ALostGroupComesBackFromTheHistoryWithEveryArticle) {
  // Every third one cross-posted, so lost.test's numbers are not misc.test's.
  for (int k = 0; k < 20; k++)
    ASSERT_TRUE(offer("<l" + std::to_string(k) + "@x>", k % 3 == 0 ? "misc.test,lost.test" : "lost.test"));
  // An article whose record the index no longer holds: its number stays taken.
  ASSERT_EQ(hist_add("<ghost@x>", "", "", "lost.test/40 "), 1);
  ASSERT_EQ(hist_commit(), 1);
  const int gid = group_gid(group_find("lost.test"));
  forget({"lost.test"});

  restart();
  int g = group_find("lost.test");
  ASSERT_GE(g, 0);
  EXPECT_EQ(group_gid(g), gid);
  EXPECT_EQ(getstart_raw(g), 3);
  EXPECT_EQ(getend(g), 40);
  EXPECT_EQ(getrange(g), 20);
  EXPECT_TRUE(logged("group: recreated lost.test (gid " + std::to_string(gid) +
                     ") from the history: the index holds 20 articles for it, numbers 3 to 40; check its status (y)"));
  EXPECT_FALSE(logged("does not name"));
  for (int k = 0; k < 20; k++) {
    std::string id = "<l" + std::to_string(k) + "@x>";
    SCOPED_TRACE(id);
    EXPECT_EQ(id_at("lost.test", 3 + k), id);
    int found = g, n = 0;
    ASSERT_EQ(hist_find(id.c_str(), &found, &n), 1);
    EXPECT_EQ(id_at(group_name(found), n), id);
  }
  // New articles go above every number ever given.
  ASSERT_TRUE(offer("<after@x>", "lost.test"));
  EXPECT_EQ(id_at("lost.test", 41), "<after@x>");
  // The file names it again.
  EXPECT_NE(read_file(dir.file("t_WORKAREA/active.dat")).find("\nlost.test 40 3 y n 0 0 20 "), std::string::npos);
}

// After a crash the index check lowers a high mark that active.dat gives
// 900 and more above the index's highest number. Where the history holds a
// number above the index (an article whose record went), the mark is
// raised to it again, so that number is not handed out twice; without one
// the lowered mark stays.
TEST_F(GroupRecover, ACrashStartKeepsTheMarkAboveTheNumbersTheHistoryHolds) {
  struct Case {
    const char* group;
    const char* ghost;  // a history pair above the index, or none
    int mark;           // the high mark after the start
  } cases[] = {{"misc.test", "misc.test/960 ", 960}, {"other.test", nullptr, 7}};
  for (const Case& c : cases) {
    for (int k = 0; k < 5; k++) ASSERT_TRUE(offer("<" + std::to_string(k) + "." + c.group + "@x>", c.group));
    ASSERT_EQ(getend(group_find(c.group)), 7);
    if (c.ghost) {
      ASSERT_EQ(hist_add("<ghost@x>", "", "", c.ghost), 1);
    }
    setend(group_find(c.group), 1000);
  }
  ASSERT_EQ(hist_commit(), 1);
  ASSERT_EQ(group_save(), 1);
  restart();  // dbi.chk stays from the run before: a crash
  ASSERT_TRUE(logged("Database not shutdown cleanly"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.group);
    EXPECT_EQ(getend(group_find(c.group)), c.mark);
    EXPECT_EQ(c.ghost != nullptr,
              logged(std::string("group: ") + c.group + " high mark 7 is below number 960 of the history, raised"));
    std::string id = std::string("<next.") + c.group + "@x>";
    ASSERT_TRUE(offer(id, c.group));
    EXPECT_EQ(id_at(c.group, c.mark + 1), id);
  }
}

TEST_F(GroupRecover, AGroupRemovedOnPurposeOrRenamedStaysAsItIs) {
  for (int k = 0; k < 5; k++) {
    ASSERT_TRUE(offer("<k" + std::to_string(k) + "@x>", "lost.test"));
    ASSERT_TRUE(offer("<o" + std::to_string(k) + "@x>", "other.test"));
    ASSERT_TRUE(offer("<m" + std::to_string(k) + "@x>", "misc.test"));
  }
  const int lost_gid = group_gid(group_find("lost.test"));
  const int other_gid = group_gid(group_find("other.test"));
  // lost.test is removed by the manager and the table written.
  removenow(group_find("lost.test"));
  ASSERT_EQ(group_save(), 1);
  EXPECT_EQ(read_file(dir.file("t_WORKAREA/active.gone")), std::to_string(lost_gid) + " lost.test\n");
  // other.test leaves the file by accident, and a new group takes its name.
  forget({"other.test"});
  std::string file = read_file(dir.file("t_WORKAREA/active.dat"));
  dir.write("t_WORKAREA/active.dat", file + "other.test 2 3 y n 0 0 0 0 0 0 9 100 0\n");

  restart();
  EXPECT_EQ(group_find("lost.test"), -1);
  EXPECT_TRUE(logged("group: gid " + std::to_string(lost_gid) + " (lost.test) was removed, its 5 articles go at the "
                     "next expiry"));
  EXPECT_EQ(group_gid(group_find("other.test")), 9);
  EXPECT_TRUE(logged("group: gid " + std::to_string(other_gid) +
                     " holds 5 articles but no group: its name other.test is another group's"));
  EXPECT_TRUE(logged("group: the index holds articles for 1 gids that active.dat does not name"));
  EXPECT_FALSE(logged("group: recreated"));
}

}  // namespace
