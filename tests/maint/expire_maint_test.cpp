// The maintenance modes run in the expire steps: their order, the refeed's
// steps and queue lines, the upgrade's restart from upgrade.dat, purge links
// leaving counts to be recounted, the resort chaining the overview mode and
// the progress texts.
#include "maint/expire_maint.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "lib/lib_file.h"
#include "maint/db_rebuild.h"
#include "maint/expire.h"
#include "newsdb/hist.h"
#include "tests/newsdb/expire_fixture.h"

namespace {

struct hook_calls {
  std::vector<std::string> pauses;  // "1 reason" / "0 reason"
  std::vector<std::string> queued;  // "feed id location"
  int xover_requests = 0;
  int resort_requests = 0;
  bool feed_takes_all = true;
};
hook_calls hooks;

}  // namespace

void incoming_pause(int on, const char* reason) { hooks.pauses.push_back(std::to_string(on) + " " + reason); }
int feed_test_timed(int, const char* msgid, const char*, char** groups, int, const char*, long, string_object*) {
  // Takes everything but articles of alt.skip.
  for (char** g = groups; *g; g++)
    if (std::string(*g) == "alt.skip") return 0;
  return hooks.feed_takes_all && msgid[0] == '<';
}
int feed_queue(int feed, const char* msgid, const char* location, int) {
  hooks.queued.push_back(std::to_string(feed) + " " + msgid + " " + location);
  return 1;
}
int expire_request_xover() {
  hooks.xover_requests++;
  expire_set_xover();
  return 1;
}
int expire_request_resort() {
  hooks.resort_requests++;
  return 1;
}

namespace {

struct expire_maint_test : expire_fixture {
  void SetUp() override {
    hooks = hook_calls{};
    expire_modes_clear();
  }
  void TearDown() override {
    expire_modes_clear();
    expire_fixture::TearDown();
  }
  std::string history_of(int n, const std::string& group = "alt.a") {
    std::string text;
    for (int i = 1; i <= n; i++)
      text += hist_line_of("<r" + std::to_string(i) + "@x>", 1, 0, group + "/" + std::to_string(i) + " ") + "\n";
    return text;
  }
};

const std::vector<expire_fixture::group_def> GROUPS = {{"alt.a", 1, 300}, {"alt.b", 2, 50}};

TEST_F(expire_maint_test, TheRebuildRunsBeforeTheRefeedAndEndsAtOnceWithoutBuckets) {
  const std::string history = history_of(3);
  start("", GROUPS, "", history);
  expire_set_refeed(4);
  rebuild_set_index(1);
  expire_set_rebuild_index();
  EXPECT_EQ(std::string(expire_mode_text()), "(Rebuild_index 0/0) ");

  expire_do();
  EXPECT_TRUE(logged("Now running check_index to complete rebuild operation"));
  EXPECT_TRUE(logged("Rebuild completed"));
  EXPECT_TRUE(hooks.queued.empty()) << "the refeed waits for the rebuild";
  // Incoming articles were paused for the rebuild and let in at its end.
  ASSERT_EQ(hooks.pauses.size(), 2u);
  EXPECT_EQ(hooks.pauses[0].substr(0, 2), "1 ");
  EXPECT_EQ(hooks.pauses[1], "0 Rebuilding index finished");
  EXPECT_EQ(std::string(expire_mode_text()).rfind("(Refeed ", 0), 0u);

  // The rebuild kept the history it found (what the expiry recorded), so
  // the refeed that follows walks its lines.
  EXPECT_EQ(file("t_HISTORY/history.dat"), history);
  run_pass();
  EXPECT_FALSE(logged("Nothing to expire"));
  EXPECT_EQ(expire_mode_progress(), 3);
  EXPECT_EQ(std::string(expire_mode_text()), "");
}

TEST_F(expire_maint_test, ARefeedOf250LinesTakesStepsOf1And102And102And45) {
  start("", GROUPS, "", history_of(250));
  expire_set_refeed(2);
  std::vector<int> per_step;
  int before = 0;
  for (int step = 0; step < 10 && std::string(expire_mode_text()) != ""; step++) {
    expire_do();
    per_step.push_back(expire_mode_progress() - before);
    before = expire_mode_progress();
  }
  EXPECT_EQ(per_step, (std::vector<int>{1, 102, 102, 45}));
  EXPECT_EQ(hooks.queued.size(), 250u);
  EXPECT_EQ(hooks.queued[249], "2 <r250@x> alt.a:250");
}

TEST_F(expire_maint_test, ExpireLineQueuesOnlyWhatTheFeedTakes) {
  start("", GROUPS, "", "");
  expire_set_refeed(3);
  struct row {
    std::string line;
    int result;
    std::string queued;
  };
  const row rows[] = {
      {"<a@x>\t1~0~1\talt.a/5 alt.b/7 ", 1, "3 <a@x> alt.a:5"},
      {"<b@x>\t1~0~1\talt.b/9 alt.skip/2 ", 0, ""},  // the feed's test refuses
      {"<c@x>\t1~0~1\t", 0, ""},                       // no pairs
      {"<d@x> no tabs", 0, ""},
  };
  for (const row& r : rows) {
    hooks.queued.clear();
    EXPECT_EQ(expire_line(r.line.c_str()), r.result) << r.line;
    EXPECT_EQ(hooks.queued.empty() ? "" : hooks.queued[0], r.queued) << r.line;
  }
}

TEST_F(expire_maint_test, AnEmptyHistoryEndsTheRefeedAtOnce) {
  start("", GROUPS, "", "");
  expire_set_refeed(1);
  expire_do();
  EXPECT_TRUE(logged("Nothing to expire"));
  EXPECT_EQ(std::string(expire_mode_text()), "");
}

TEST_F(expire_maint_test, ARestartedUpgradeGoesOnAfterTheRecordedGroupAndKeepsItsHistory) {
  std::vector<group_def> groups;
  for (int i = 0; i < 10; i++) groups.push_back({"up.g" + std::to_string(i), i + 1, 5});
  start("", groups, "", history_of(4, "up.g1"));
  dir.write("t_LOGDIR/upgrade.dat", "7\n");
  // The interrupted group still holds an old file.
  std::string left = bucket_itm_name(group_find("up.g7"), 300);
  std::filesystem::create_directories(std::filesystem::path(left).parent_path());
  std::ofstream(left) << "old";
  expire_set_upgrade();
  run_pass();
  EXPECT_TRUE(logged("restarting upgrade from 8 up.g8, previous group may not be completed"));
  EXPECT_FALSE(logged("Upgrading group file {up.g7}")) << "groups up to the recorded one are not converted again";
  EXPECT_TRUE(logged("expire: Upgrading group file {up.g8}"));
  EXPECT_TRUE(logged("expire: upgrade skipped group up.g7, file " + std::filesystem::path(left).filename().string() +
                     " not converted"));
  EXPECT_TRUE(logged("Upgrade finished, sorting new index file"));
  EXPECT_FALSE(file_present(dir.file("t_LOGDIR/upgrade.dat")));
  EXPECT_EQ(hooks.resort_requests, 1);
  // The history rebuilt before the interruption is kept.
  EXPECT_NE(hist_seek(0), nullptr);
  EXPECT_EQ(hooks.pauses.front(), "1 Upgrading database to v4 format");
  EXPECT_EQ(hooks.pauses.back(), "0 Upgrade finished");
}

// Articles taken between the request and the first step would lose their
// history lines when a fresh upgrade empties the history: incoming is held
// from the request on, once, and freed when the upgrade ends or is dropped.
TEST_F(expire_maint_test, AnUpgradeHoldsIncomingArticlesFromItsRequest) {
  start("", GROUPS, "", history_of(4));
  expire_set_upgrade();
  EXPECT_EQ(hooks.pauses, (std::vector<std::string>{"1 Upgrading database to v4 format"}));
  run_pass();
  EXPECT_TRUE(logged("Upgrade completing..."));
  EXPECT_EQ(hooks.pauses,
            (std::vector<std::string>{"1 Upgrading database to v4 format", "0 Upgrade finished"}));

  hooks.pauses.clear();
  expire_set_upgrade();
  expire_modes_clear();
  EXPECT_EQ(hooks.pauses,
            (std::vector<std::string>{"1 Upgrading database to v4 format", "0 Upgrade not run"}));
}

TEST_F(expire_maint_test, AnUpgradeMarkNamingTheLastGroupCompletesTheUpgrade) {
  start("", GROUPS, "", history_of(4));
  dir.write("t_LOGDIR/upgrade.dat", "1\n");
  expire_set_upgrade();
  run_pass();
  EXPECT_TRUE(logged("restarting upgrade from 2 , previous group may not be completed"));
  EXPECT_FALSE(logged("Upgrading group file"));
  EXPECT_TRUE(logged("Upgrade completing..."));
  EXPECT_NE(hist_seek(0), nullptr);
}

TEST_F(expire_maint_test, AnUpgradeMarkNamingNoGroupRestartsFromGroupZeroAndKeepsTheHistory) {
  for (const char* mark : {"99\n", "", "x\n", "-4\n"}) {
    start("", {{"alt.a", 1, 300000}}, "", history_of(4));
    dir.write("t_LOGDIR/upgrade.dat", mark);
    expire_set_upgrade();
    run_pass();
    EXPECT_TRUE(logged("upgrade.dat names no group of the table")) << mark;
    EXPECT_TRUE(logged("Upgrade completing...")) << mark;
    if (std::string(mark) == "99\n") {
      // The first run only: the group's range is taken from the index
      // when an upgrade completes.
      EXPECT_TRUE(logged("Range of items in group alt.a is wrong, adjusting during rebuild"));
      EXPECT_TRUE(logged("expire: Upgrading group file {alt.a}  200000 "));
      EXPECT_FALSE(logged("expire: Upgrading group file {alt.a}  199900 "));
    }
    EXPECT_NE(hist_seek(0), nullptr) << mark;
    hist_close();
  }
}

TEST_F(expire_maint_test, OnlyAFreshUpgradeStartsEmptyHistoryFiles) {
  start("", GROUPS, "", history_of(4));
  expire_set_upgrade();
  run_pass();
  EXPECT_TRUE(logged("Upgrade completing..."));
  EXPECT_EQ(hist_seek(0), nullptr);
}

TEST_F(expire_maint_test, PurgeLinksLeavesEveryWalkedGroupToBeRecounted) {
  start("", GROUPS, "", "");
  setrange(0, 40);
  setrange(1, 7);
  expire_set_purgelinks();
  EXPECT_EQ(std::string(expire_mode_text()), "(Purge 0/2) ");
  int steps = run_pass();
  EXPECT_EQ(getrange(0), -1);
  EXPECT_EQ(getrange(1), -1);
  // 300 numbers in 100s and 50 in one, each group entered and left.
  EXPECT_GE(steps, 6);
  EXPECT_EQ(std::string(expire_mode_text()), "");
}

TEST_F(expire_maint_test, TheResortRequestsTheOverviewModeOnlyOncePerPass) {
  start("", GROUPS, "", "");
  expire_resort_chained_ref() = false;
  expire_set_resort();
  EXPECT_EQ(std::string(expire_mode_text()), "(Resort Index)");
  for (int i = 0; i < 1000 && hooks.xover_requests == 0; i++) expire_do();
  EXPECT_EQ(hooks.xover_requests, 1);
  EXPECT_TRUE(logged("Resort Index Finished"));
  EXPECT_TRUE(expire_resort_chained_ref());
  // The overview mode it asked for runs next and ends the job.
  EXPECT_EQ(std::string(expire_mode_text()).rfind("(Expire Xover ", 0), 0u);
  run_pass();
  EXPECT_TRUE(logged("xover: Xover data now takes"));

  // A second resort in the same pass asks for nothing more.
  log_lines.clear();
  expire_set_resort();
  for (int i = 0; i < 1000 && !logged("Resort Index Finished"); i++) expire_do();
  EXPECT_EQ(hooks.xover_requests, 1);
}

TEST_F(expire_maint_test, TheLastPendingModeOfTheListNamesTheProgress) {
  start("", GROUPS, "", "");
  expire_processed_ref() = 0;
  struct row {
    void (*set)();
    std::string text;
  };
  // Positions left by earlier runs stay until a mode starts again: the
  // numbers of the refeed and the rebuild are not asserted.
  const row rows[] = {
      {[] { expire_set_refeed(1); }, "\\(Refeed [0-9]+/0\\) "},
      {expire_set_rebuild_index, "\\(Rebuild_index [0-9]+/[0-9]+\\) "},
      {expire_set_purgelinks, "\\(Purge 0/2\\) "},
      {expire_set_upgrade, "\\(Upgrade 0/2\\) "},
      {expire_set_resort, "\\(Resort Index\\)"},
      {expire_set_reindex, "\\(Reindex 0/2\\) "},
      {expire_set_findlost, "\\(Findlost 0/2\\) "},
  };
  EXPECT_EQ(std::string(expire_mode_text()), "");
  for (const row& r : rows) {
    r.set();
    EXPECT_TRUE(std::regex_match(std::string(expire_mode_text()), std::regex(r.text))) << expire_mode_text();
  }
  expire_modes_clear();
  EXPECT_EQ(std::string(expire_mode_text()), "");
}

TEST_F(expire_maint_test, ReindexAndFindlostWalkEveryGroupAndEnd) {
  start("", GROUPS, "", "");
  expire_set_reindex();
  run_pass();
  expire_set_findlost();
  run_pass();
  EXPECT_EQ(std::string(expire_mode_text()), "");
  EXPECT_EQ(getrange(0), -1);
  EXPECT_EQ(getrange(1), -1);
}

}  // namespace
