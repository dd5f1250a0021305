// The pile pass: its states from bucket deletion through the index patch and
// the history walk to the end, the history lines of deleted articles and of
// pairs below their group's low leaving the history, and a crash in the
// walk or around its switch leaving the old history whole.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "lib/crash_point.h"
#include "store/db_bucket.h"
#include "store/db_index.h"
#include "store/db_pile.h"
#include "store/pile_rule.h"
#include "tests/newsdb/expire_fixture.h"
#include "tests/support/child.h"
#include "tests/support/log_capture.h"

namespace {

constexpr const char* CONF = "DISKSPACE 100\nHISTORY_MOVED true\nXOVER_MOVED true\n";
constexpr const char* RULES = "remember 5\npile 1 groups alt.* use 50\npile 2 groups comp.*\n";
const std::vector<expire_fixture::group_def> GROUPS = {{"alt.one", 1, 100}, {"comp.two", 2, 100}};

struct expire_pile_test : expire_fixture {
  void TearDown() override {
    crash_point_set(nullptr);
    for (int fid = 0; fid < DB_FIDS; fid++) {
      *dbn(fid) = dbn_entry{fid, 0, 0, 0, 0, 0, 0, 0, 0};
      for (bucket_mark m : {BM_TRIM, BM_PILE_DELETE, BM_PENDING}) bucket_mark_set(fid, m, 0);
    }
    expire_fixture::TearDown();
  }
  // Pile 1 over its share: fid 10 (old) and fid 11 hold 60 MB of 100.
  void spool() {
    *dbn(10) = dbn_entry{10, 0, 30000000, 0, 1, 0, 0, 1, now() - 86400 * 3};
    *dbn(11) = dbn_entry{11, 0, 30000000, 0, 1, 0, 0, 1, now() - 86400};
    dir.write("t_SPOOL/db_10_1.itm", "x");
    dir.write("t_SPOOL/db_11_1.itm", "x");
    int a = group_find("alt.one"), c = group_find("comp.two");
    ASSERT_GE(Add_idx(10, a, 5, 0, 100), 0);   // in the bucket that goes
    ASSERT_GE(Add_idx(11, a, 6, 0, 100), 0);
    ASSERT_GE(Add_idx(12, c, 30, 0, 100), 0);
    for (time_t t = now(); now() == t;) usleep(10000);  // free space reckoned afresh
  }
  std::string history() {
    return hist_line_of("<a5@x>", 72, 0, "alt.one/5 comp.two/29") + "\n" +
           hist_line_of("<a6@x>", 24, 0, "alt.one/6") + "\n" + hist_line_of("<old@x>", 200, 0, "comp.two/1") + "\n" +
           hist_line_of("<c30@x>", 24, 0, "comp.two/30") + "\n";
  }
};

TEST_F(expire_pile_test, APassDeletesBucketsPatchesTheIndexAndRewritesTheHistory) {
  start(CONF, GROUPS, RULES, history());
  setstart(group_find("comp.two"), 20);
  spool();
  std::vector<int> states;
  int before = idle_calls;
  for (int i = 0; i < 50 && idle_calls == before; i++) expire_do();
  ASSERT_EQ(before + 1, idle_calls);
  EXPECT_TRUE(logged("expire: pile, piles deleted, now patch the index"));
  EXPECT_TRUE(logged("expire: pile, now process history file"));
  EXPECT_TRUE(logged("expire: pile, finished, now switch to new index "));
  EXPECT_TRUE(logged("Expire completed"));
  EXPECT_TRUE(logged("Cyclic, deleting oldest bucket 10 for pile 1 "));
  EXPECT_TRUE(logged("Removing old history entry comp.two:1"));
  std::string h = file("t_HISTORY/history.dat");
  EXPECT_EQ(std::string::npos, h.find("alt.one/5")) << h;
  EXPECT_EQ(std::string::npos, h.find("comp.two/29")) << h;  // went with its deleted neighbour
  EXPECT_NE(std::string::npos, h.find("alt.one/6")) << h;
  EXPECT_NE(std::string::npos, h.find("comp.two/30")) << h;
  EXPECT_EQ(std::string::npos, h.find("comp.two/1\n")) << h;
  mrec m;
  ASSERT_EQ(1, db_index_read(0, &m));
  EXPECT_EQ(0, static_cast<int>(m.length));
  ASSERT_EQ(1, db_index_read(20, &m));
  EXPECT_EQ(100, static_cast<int>(m.length));
  EXPECT_EQ(5, expire_group_low(group_find("alt.one")));  // every pair met counts
  // Fid 10's records are zeroed: it is free again.
  EXPECT_FALSE(std::filesystem::exists(dir.file("t_WORKAREA/dbtrim.dat")));
  EXPECT_EQ(0, bucket_busy(10));
}

// A kill at each crash point leaves a history every live article is named
// in, and a dbtrim.dat that still holds the deleted bucket until its records
// are zeroed; the next pass finishes the work.
TEST_F(expire_pile_test, ACrashAnywhereInThePassLosesNothing) {
  for (const char* point : {"pile_trim_recorded", "pile_trim_deleted", "patch_index_mid", "patch_index_synced",
                            "pile_walk", "pile_switch_before", "pile_switch_after"}) {
    start(CONF, GROUPS, RULES, history());
    spool();
    static const char* target;
    target = point;
    int code = run_in_child([] {
      crash_point_set([](const char* name) {
        if (std::string(name) == target) _exit(42);
      });
      for (int i = 0; i < 50; i++) expire_do();
    });
    EXPECT_EQ(42, code) << point;
    std::string h = file("t_HISTORY/history.dat");
    EXPECT_NE(std::string::npos, h.find("alt.one/6")) << point;
    EXPECT_NE(std::string::npos, h.find("comp.two/30")) << point;
    bool before_free = std::string(point).rfind("pile_trim", 0) == 0 || std::string(point).rfind("patch_", 0) == 0;
    if (before_free) {
      EXPECT_EQ("10\n", file("t_WORKAREA/dbtrim.dat")) << point;
    }
    // Restart: the store reads dbtrim.dat again and the next pass finishes.
    db_close_all();
    hist_close();
    news_db_start();
    if (before_free) {
      EXPECT_EQ(1, bucket_mark_get(10, BM_TRIM)) << point;
    }
    EXPECT_NE(10, db_next_bucket(1, 0)) << point;
    log_lines.clear();
    run_pass(200);
    h = file("t_HISTORY/history.dat");
    EXPECT_EQ(std::string::npos, h.find("alt.one/5")) << point;
    EXPECT_NE(std::string::npos, h.find("alt.one/6")) << point;
    EXPECT_NE(std::string::npos, h.find("comp.two/30")) << point;
    mrec m;
    ASSERT_EQ(1, db_index_read(0, &m));
    EXPECT_EQ(0, static_cast<int>(m.length)) << point;
    ASSERT_EQ(1, db_index_read(20, &m));
    EXPECT_EQ(100, static_cast<int>(m.length)) << point;
    EXPECT_FALSE(std::filesystem::exists(dir.file("t_WORKAREA/dbtrim.dat"))) << point;
    TearDown();
  }
}

}  // namespace
