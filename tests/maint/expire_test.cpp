// The expire pass step by step: its states, the breaks for a delete phase,
// the history switched only after the last one with the lines added
// meanwhile, the status report in estatus.dat and the refusal beside a
// master.
#include "maint/expire.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "lib/lib_proc.h"
#include "store/diskuse.h"
#include "tests/newsdb/expire_fixture.h"
#include "tests/support/child.h"

namespace {

// The kill list holds 2000 entries in every test of this program (the size
// is fixed at its first use).
constexpr const char* CONF = "EXPIRE_CHUNK 2000\nDISKSPACE 100\n";
constexpr const char* RULES = "remember 10\nupto 101 groups alt.old default 1\nupto 101 groups alt.new default 30\n";

const std::vector<expire_fixture::group_def> GROUPS = {{"alt.old", 1, 5000}, {"alt.new", 2, 5000}};

// n history lines of expiring articles of alt.old, from number `first`.
std::string old_lines(int n, int first = 1) {
  std::string text;
  for (int i = 0; i < n; i++)
    text += hist_line_of("<old" + std::to_string(first + i) + "@x>", 48, 0, "alt.old/" + std::to_string(first + i) + " ") +
            "\n";
  return text;
}

struct expire_test : expire_fixture {
  void TearDown() override {
    kill_free();
    expire_fixture::TearDown();
  }
  std::string estatus() {
    estatus_write();
    return file("t_WORKAREA/estatus.dat");
  }
};

// Before any other pass of the process: "None" holds until the first.
TEST_F(expire_test, TheStatusReportSaysNoneThenWorking) {
  start(CONF, GROUPS, RULES, old_lines(3));
  std::string before = estatus();
  EXPECT_EQ(0u, before.find("Expire started at  None, start 0% end 0% \r\n")) << before;
  EXPECT_NE(std::string::npos, before.find("  Processed 0 removed 0 forgotten 0 deleting 0/0/0 speed 0 pass 1\r\n")) << before;
  EXPECT_NE(std::string::npos, before.find("  Xover_mins 0, resort_mins 0, ")) << before;
  expire_do();
  std::string during = estatus();
  EXPECT_NE(std::string::npos, during.find(" Working, start 0% end 0% \r\n")) << during;
  EXPECT_NE(std::string::npos, during.find("  Processed 1 removed 1 forgotten 0 deleting ")) << during;
  run_pass();
  std::string after = estatus();
  EXPECT_NE(std::string::npos, after.find("  Processed 3 removed 3 forgotten 0 deleting 3/-1/3 ")) << after;
  EXPECT_EQ(std::string::npos, after.find("Expire finished at")) << after;
  EXPECT_TRUE(after.size() >= 2 && after.substr(after.size() - 2) == "\r\n");
}

// The expire process's failure reaches the master only through estatus.dat.
TEST_F(expire_test, AFailedPassIsInTheStatusFile) {
  start(CONF, GROUPS, RULES, old_lines(1));
  EXPECT_EQ(std::string::npos, estatus().find("Last expire failed"));
  expire_fail("Writing new bucket file");
  std::string status = estatus();
  EXPECT_NE(std::string::npos, status.find(" Last expire failed (Writing new bucket file)\r\n")) << status;
  EXPECT_EQ(0u, status.find("Expire started at ")) << status;
  run_pass();
  EXPECT_EQ(std::string::npos, estatus().find("Last expire failed"));
}

// An expire_groups pattern empties its groups in its own pass; the next
// expire runs by the rules alone.
TEST_F(expire_test, TheExpireGroupsPatternHoldsForItsOwnPassOnly) {
  start(CONF, GROUPS, RULES, hist_line_of("<n1@x>", 1, 0, "alt.new/1 ") + "\n");
  expire_groups_set("alt.new");
  run_pass();
  std::string after = file("t_HISTORY/history.dat");
  EXPECT_NE(std::string::npos, after.find("<n1@x>\t")) << after;
  EXPECT_EQ(std::string::npos, after.find("alt.new/1")) << after;
  ASSERT_EQ(1, hist_add("<n2@x>", "", "", "alt.new/2 "));
  ASSERT_EQ(1, hist_commit());
  run_pass();
  EXPECT_NE(std::string::npos, file("t_HISTORY/history.dat").find("alt.new/2 "));
}

TEST_F(expire_test, AOneLineHistoryGoesFromStartToDeleteToTheEnd) {
  std::string line = hist_line_of("<one@x>", 48, 0, "alt.old/7 ");
  start(CONF, GROUPS, RULES, line + "\n");
  std::vector<int> states;
  while (idle_calls == 0 && states.size() < 100) {
    expire_do();
    states.push_back(expire_state());
  }
  ASSERT_GE(states.size(), 3u);
  EXPECT_EQ(3, states.front());
  EXPECT_EQ(0, states.back());
  EXPECT_EQ(4, states[states.size() - 2]);
  for (size_t i = 0; i + 2 < states.size(); i++) EXPECT_EQ(3, states[i]) << i;
  EXPECT_EQ(1, idle_calls);
  EXPECT_TRUE(logged("Expire history completed"));
  // The article's pair is gone, its line stays until remember days pass.
  EXPECT_EQ(line.substr(0, line.rfind('\t') + 1) + "\n", file("t_HISTORY/history.dat"));
  EXPECT_FALSE(file_present(dir.file("t_HISTORY/history.dat_new")));
}

TEST_F(expire_test, AFullKillListBreaksTheWalkAndItResumesAtTheSavedLine) {
  std::string history = old_lines(1005) + hist_line_of("<keep@x>", 48, 0, "alt.new/1 ") + "\n";
  start(CONF, GROUPS, RULES, history);
  int breaks = 0;
  int last = 0;
  for (int steps = 0; idle_calls == 0 && steps < 10000; steps++) {
    expire_do();
    if (last == 1 && expire_state() == 2) breaks++;
    last = expire_state();
  }
  EXPECT_EQ(1, breaks);
  std::string status = estatus();
  EXPECT_NE(std::string::npos, status.find("  Processed 1006 removed 1005 forgotten 0 deleting 1005/-1/1005 speed ")) << status;
  EXPECT_NE(std::string::npos, status.find(" pass 2\r\n")) << status;
  std::string after = file("t_HISTORY/history.dat");
  EXPECT_NE(std::string::npos, after.find("alt.new/1 "));
  EXPECT_EQ(std::string::npos, after.find("alt.old/"));
  EXPECT_NE(std::string::npos, after.find("<old1005@x>"));
}

TEST_F(expire_test, AtHighUseTheWalkDeletesInSmallBatches) {
  start(std::string(CONF) + "EXPIRE_SMALL 500\n", GROUPS, RULES, old_lines(600));
  diskuse_set(950000);  // 95 MB of DISKSPACE 100
  run_pass();
  EXPECT_TRUE(logged("expire: Use is high so killing 500 items at a time, this may slow expire down"));
  EXPECT_NE(std::string::npos, estatus().find(" pass 2\r\n"));
}

TEST_F(expire_test, AnEmptyHistoryHasNothingToExpire) {
  start(CONF, GROUPS, RULES, "");
  EXPECT_EQ(1, run_pass());
  EXPECT_TRUE(logged("Nothing to expire"));
  EXPECT_EQ(0, expire_state());
}

TEST_F(expire_test, LinesAddedDuringTheLastDeletePhaseAreKeptAndTheSwitchComesAfterIt) {
  std::string first = old_lines(3);
  start(CONF, GROUPS, RULES, first);
  for (int steps = 0; expire_state() != 3 && steps < 100; steps++) expire_do();
  ASSERT_EQ(3, expire_state());
  // The walk has met the end of history.dat; a new article arrives.
  ASSERT_EQ(1, hist_add("<late@x>", "", "", "alt.old/99 "));
  ASSERT_EQ(1, hist_commit());
  expire_do();
  // Still the old history while the delete phase runs.
  EXPECT_EQ(3, expire_state());
  EXPECT_EQ(0u, file("t_HISTORY/history.dat").find(first));
  run_pass();
  std::string after = file("t_HISTORY/history.dat");
  EXPECT_NE(std::string::npos, after.find("<late@x>\t"));
  EXPECT_NE(std::string::npos, after.find("alt.old/99 "));
  EXPECT_EQ(4, std::count(after.begin(), after.end(), '\n'));
  // The index knows the new line.
  int group = -1, number = 0;
  EXPECT_EQ(1, hist_find("<late@x>", &group, &number));
  EXPECT_EQ(99, number);
}

TEST_F(expire_test, TheExpireProcessRunsTheRulesOnlyWithoutAMaster) {
  struct Case {
    bool master;
    bool runs;
  };
  for (Case c : {Case{true, false}, Case{false, true}}) {
    int rc = child_exit_code([this, c] {
      set_expire_mode(1);
      std::string history = old_lines(2);
      // The master's lock on the spool.
      std::filesystem::create_directories(dir.file("t_WORKAREA"));
      foreign_lock master(dir.file("t_WORKAREA/store.lock"));
      if (!c.master) master.release();
      start(CONF, GROUPS, RULES, history);
      run_pass();
      bool refused = logged("expire: rule expiry must run in the server process") &&
                     std::string(expire_failed_text()).find("rule expiry must run in the server process") !=
                         std::string::npos;
      bool unchanged = file("t_HISTORY/history.dat") == history;
      return (refused ? 1 : 0) | (unchanged ? 2 : 0);
    });
    EXPECT_EQ(c.runs ? 0 : 3, rc) << c.master;
  }
}

}  // namespace
