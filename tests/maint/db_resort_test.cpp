// The index resort: dbi.idx rewritten in group order with each gid's records
// linked in turn, deleted, pruned and duplicate records dropped, chunks of
// groups, and the switch: a crash at any of its steps leaves an index whose
// chains and first/last tables agree.
#include "maint/db_resort.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "lib/crash_point.h"
#include "store/db_cancel.h"
#include "store/db_get.h"
#include "store/db_index.h"
#include "store/db_sort.h"
#include "store/group_dir.h"
#include "store/index_switch.h"
#include "tests/store/read_back.h"
#include "tests/store/store_fixture.h"
#include "tests/support/log_capture.h"

namespace {

using rec = index_entry;

struct resort_test : store_test {
  void SetUp() override { prepare(""); }
  void TearDown() override {
    crash_point_set(nullptr);
    store_test::TearDown();
  }
  void prepare(const std::string& extra) {
    configure("MAX_ITEMS 1003\nSORT_CHUNK 2\n" + extra);
    load_groups({{"alt.one", 1, 1, 20, 3}, {"alt.two", 2, 1, 20, 3}, {"alt.three", 3, 1, 20, 3}});
    ASSERT_EQ(1, db_start());
  }
  // Records in arrival order: a duplicate, a deleted one, one below the
  // kept range (alt.three keeps numbers above 17).
  void fill() {
    int g1 = group_find("alt.one"), g2 = group_find("alt.two"), g3 = group_find("alt.three");
    ASSERT_GE(Add_idx(1, g2, 19, 0, 50), 0);
    ASSERT_GE(Add_idx(1, g1, 20, 50, 50), 0);
    ASSERT_GE(Add_idx(1, g3, 5, 100, 50), 0);
    ASSERT_GE(Add_idx(1, g1, 18, 150, 50), 0);
    ASSERT_GE(Add_idx(1, g3, 4, 170, 50), 0);
    ASSERT_GE(Add_idx(1, g2, 18, 200, 50), 0);
    ASSERT_GE(Add_idx(2, g1, 20, 0, 60), 0);  // same number again: this one stays
    ASSERT_GE(Add_idx(1, g3, 19, 250, 50), 0);
    ASSERT_GE(Add_idx(1, g2, 20, 300, 50), 0);
    mrec m;
    ASSERT_EQ(1, db_index_read(20 * 5, &m));  // alt.two:18 deleted
    ASSERT_EQ(1, m_zero(&m));
    db_index_flush();
  }
  std::vector<rec> index_file() { return index_entries(file_bytes(work("dbi.idx"))); }
  // The live numbers of a gid, walking its chain from dbfirst.idx; the last
  // offset seen goes to *tail.
  std::vector<int> chain(int gid, int* tail = nullptr) {
    std::vector<unsigned char> first = file_bytes(work("dbfirst.idx"));
    std::vector<rec> recs = index_file();
    std::vector<int> numbers;
    int at = le32_at(first, 4 * gid);
    for (int steps = 0; at >= 0 && steps < 10000; steps++) {
      const rec& r = recs.at(static_cast<size_t>(at / 20));
      if (r.length > 0) numbers.push_back(r.number);
      if (tail) *tail = at;
      at = r.next;
    }
    return numbers;
  }
  static std::set<int> as_set(const std::vector<int>& v) { return {v.begin(), v.end()}; }
  void expect_resorted(bool stacked);
  int resort() {
    int steps = 0;
    while (db_resort_step() == 0 && steps < 1000) steps++;
    return steps;
  }
  // 6000 records of two groups in turn, long enough for a chunk pass to
  // yield twice under a clock that moves 10 seconds a look.
  void long_index() {
    reset_dirs();
    prepare("MAX_ITEMS 100000\nSORT_CHUNK 100000\n");
    int g1 = group_find("alt.one"), g2 = group_find("alt.two");
    for (int n = 1; n <= 6000; n++) ASSERT_EQ(1, Add_idx(1, n % 2 ? g1 : g2, n, 10 * n, 10));
    db_index_flush();
  }
  // Resorts in a child that dies at the crash point: its exit code, 42 when
  // it died there.
  int resort_killed_at(const char* point) {
    static const char* target;
    target = point;
    return run_in_child([this] {
      crash_point_set([](const char* name) {
        if (std::string(name) == target) _exit(42);
      });
      resort();
    });
  }
};

// By chunks and by stacks alike.
TEST_F(resort_test, TheIndexIsRewrittenInGroupOrder) {
  for (const char* mode : {"", "REINDEX_STACK true\n"}) {
    SCOPED_TRACE(mode);
    reset_dirs();
    log_lines.clear();
    prepare(mode);
    expect_resorted(*mode != 0);
    db_close_all();
  }
}

void resort_test::expect_resorted(bool stacked) {
  fill();
  resort();
  std::vector<rec> r = index_file();
  ASSERT_EQ(5u, r.size());
  std::vector<std::pair<int, int>> order;
  for (const rec& x : r) order.push_back({x.gid, x.number});
  EXPECT_EQ((std::vector<std::pair<int, int>>{{1, 18}, {1, 20}, {2, 19}, {2, 20}, {3, 19}}), order);
  for (size_t i = 0; i < r.size(); i++) {
    bool last_of_gid = i + 1 == r.size() || r[i + 1].gid != r[i].gid;
    EXPECT_EQ(last_of_gid ? -1 : static_cast<int>(20 * (i + 1)), r[i].next) << i;
  }
  EXPECT_EQ(2, r[1].fid);  // the later duplicate stayed
  EXPECT_TRUE(logged("db: Removing duplicate item from group gid=1:20"));
  EXPECT_TRUE(logged("Pruning large group alt.three:5"));
  EXPECT_FALSE(logged("Pruning large group alt.three:4"));  // one line a run
  if (stacked) {
    EXPECT_TRUE(logged("Sorting dbi.idx into 1 stacks"));
    EXPECT_TRUE(logged("Finished reindex_new procedure"));
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir.file("")))
      EXPECT_EQ(std::string::npos, e.path().filename().string().find("dbsrt_")) << e.path();
  } else {
    // Each group was a chunk of its own.
    EXPECT_TRUE(logged("Resort upto group 2/3"));
  }
  std::vector<unsigned char> last = file_bytes(work("dblast.idx"));
  int tail = -1;
  EXPECT_EQ((std::vector<int>{18, 20}), chain(1, &tail));
  EXPECT_EQ(tail, le32_at(last, 4));
  EXPECT_EQ((std::vector<int>{19, 20}), chain(2, &tail));
  EXPECT_EQ(tail, le32_at(last, 8));
  EXPECT_FALSE(std::filesystem::exists(work("dbi.new")));
  EXPECT_FALSE(std::filesystem::exists(work("dbi.old")));
  EXPECT_FALSE(std::filesystem::exists(work("dbswitch.dat")));
}

// Groups too big to share a stack get one each; every record comes back
// once, in order, and the stack files are gone.
TEST_F(resort_test, TheStackedResortSpreadsBigGroupsOverStacks) {
  constexpr int N = 5001;
  db_close_all();
  reset_dirs();
  configure("SORT_CHUNK 2\nREINDEX_STACK true\n");
  load_groups({{"alt.one", 1, 1, N, 0}, {"alt.two", 2, 1, N, 0}, {"alt.three", 3, 1, N, 0}});
  ASSERT_EQ(1, db_start());
  for (int n = N; n >= 1; n--)
    for (const char* name : {"alt.three", "alt.one", "alt.two"}) ASSERT_GE(Add_idx(1, group_find(name), n, 0, 10), 0);
  db_index_flush();
  resort();
  EXPECT_TRUE(logged("Sorting dbi.idx into 3 stacks"));
  EXPECT_TRUE(logged("db_reindex_new_sort 2"));
  std::vector<rec> r = index_file();
  ASSERT_EQ(static_cast<size_t>(3 * N), r.size());
  for (size_t i = 0; i < r.size(); i++) {
    ASSERT_EQ(static_cast<int>(1 + i / N), r[i].gid) << i;
    ASSERT_EQ(static_cast<int>(1 + i % N), r[i].number) << i;
  }
  for (int gid = 1; gid <= 3; gid++) EXPECT_EQ(static_cast<size_t>(N), chain(gid).size()) << gid;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir.file("")))
    EXPECT_EQ(std::string::npos, e.path().filename().string().find("dbsrt_")) << e.path();
}

TEST_F(resort_test, ACrashAtAnyStepOfTheSwitchLeavesAConsistentIndex) {
  for (const char* point : {"resort_chunk", "switch_new_complete", "switch_noted", "switch_renamed",
                            "switch_tables_written"}) {
    reset_dirs();
    prepare("");
    fill();
    int code = resort_killed_at(point);
    ASSERT_EQ(42, code) << point;
    db_close_all();
    prepare("");
    // The old index (duplicate and all) or the new one, whole.
    EXPECT_EQ((std::set<int>{18, 20}), as_set(chain(1))) << point;
    EXPECT_EQ((std::set<int>{19, 20}), as_set(chain(2))) << point;
    EXPECT_FALSE(std::filesystem::exists(work("dbswitch.dat"))) << point;
    EXPECT_FALSE(std::filesystem::exists(work("dbi.new"))) << point;
    // New records link on from the table's last entry.
    ASSERT_GE(Add_idx(3, group_find("alt.one"), 21, 0, 10), 0);
    db_index_flush();
    std::vector<int> one = chain(1);
    ASSERT_FALSE(one.empty()) << point;
    EXPECT_EQ(21, one.back()) << point;
    EXPECT_EQ((std::set<int>{18, 20, 21}), as_set(one)) << point;
    db_close_all();
  }
}

// A master killed while it holds its index: the held records are on disk
// in idx.bf. Either hold ends with the process (no expire process outlives
// its master), so the start replays them; a hold left for the expire
// process is released with a line that says so.
TEST_F(resort_test, RecordsHeldWhenTheMasterIsKilledReachTheIndex) {
  struct Case {
    bool expire_hold;
  };
  for (Case c : {Case{false}, Case{true}}) {
    reset_dirs();
    prepare("");
    fill();
    static bool expire_hold;
    expire_hold = c.expire_hold;
    int code = run_in_child([this] {
      if (expire_hold)
        db_index_hold();
      else
        idx_hold_set(1);
      Add_idx(3, group_find("alt.one"), 21, 0, 10);
      Add_idx(3, group_find("alt.two"), 21, 10, 10);
      _exit(42);
    });
    ASSERT_EQ(42, code);
    EXPECT_EQ(c.expire_hold, std::filesystem::exists(work("idxhold.dat")));
    db_close_all();
    log_lines.clear();
    prepare("");
    EXPECT_EQ(c.expire_hold,
              logged("Index hold left by an expire process that is gone released, 2 records buffered"));
    EXPECT_FALSE(std::filesystem::exists(work("idxhold.dat")));
    EXPECT_EQ(0, idx_held()) << c.expire_hold;
    EXPECT_FALSE(std::filesystem::exists(work("idx.bf"))) << c.expire_hold;
    db_index_flush();
    EXPECT_EQ((std::set<int>{18, 20, 21}), as_set(chain(1))) << c.expire_hold;
    EXPECT_EQ((std::set<int>{19, 20, 21}), as_set(chain(2))) << c.expire_hold;
    // A restart now finds nothing to replay: no record twice.
    db_close_all();
    prepare("");
    EXPECT_EQ((std::vector<int>{20, 18, 20, 21}), chain(1)) << c.expire_hold;
    db_close_all();
  }
}

// A chunk pass over a long index yields once its time is up and goes on
// from where it stopped: every record is still read exactly once.
TEST_F(resort_test, AChunkPassYieldsAndResumesWhereItStopped) {
  ASSERT_NO_FATAL_FAILURE(long_index());
  static time_t fake = 5000000;
  db_cancel_set_clock([] { return fake += 10; });
  int steps = resort();
  db_cancel_set_clock(nullptr);
  EXPECT_TRUE(logged("reindex_reading "));
  EXPECT_GE(steps, 3);  // cancel phase, slices at records 500 and 5500
  std::vector<int> one = chain(1), two = chain(2);
  ASSERT_EQ(3000u, one.size());
  ASSERT_EQ(3000u, two.size());
  EXPECT_TRUE(std::is_sorted(one.begin(), one.end()));
  EXPECT_EQ(1, one.front());
  EXPECT_EQ(6000, two.back());
}

// The store's continuous sort moves records the resort addresses by number:
// between the resort's steps it must not start, and after the switch it may.
TEST_F(resort_test, NoContinuousSortStartsBetweenTheStepsOfAResort) {
  ASSERT_NO_FATAL_FAILURE(long_index());
  static time_t fake = 7000000;
  db_cancel_set_clock([] { return fake += 10; });
  EXPECT_FALSE(db_resort_running());
  int steps = 0;
  while (db_resort_step() == 0 && steps < 1000) {
    steps++;
    EXPECT_TRUE(db_resort_running()) << "after step " << steps;
    // Released as in the resort's cancel phase: only the resort's own flag
    // stands in the sort's way.
    idx_hold_set(0);
    test_lastmb();
    sort_lastmb_tick();
    EXPECT_FALSE(logged("Starting sort lastmb")) << "after step " << steps;
  }
  db_cancel_set_clock(nullptr);
  EXPECT_GE(steps, 3);
  EXPECT_FALSE(db_resort_running());
  std::vector<int> one = chain(1), two = chain(2);
  EXPECT_EQ(3000u, one.size());
  EXPECT_EQ(3000u, two.size());
  test_lastmb();
  EXPECT_TRUE(logged("Starting sort lastmb from"));
  sort_lastmb_finish();
}

// Real articles resorted, the process killed at each step of the switch:
// after the restart 10,000 new articles fill new buckets, and every old
// article still reads back byte for byte.
TEST_F(resort_test, AfterACrashedSwitchOldArticlesReadBackWhileNewOnesFillBuckets) {
  for (const char* point : {"resort_chunk", "switch_new_complete", "switch_noted", "switch_renamed",
                            "switch_tables_written", "resort_stacks"}) {
    SCOPED_TRACE(point);
    bool stacked = std::string(point) == "resort_stacks";
    std::string extra = stacked ? "REINDEX_STACK true\nBUCKET_ITEMS 300\n" : "BUCKET_ITEMS 300\n";
    db_close_all();
    reset_dirs();
    configure("MAX_ITEMS 90000\n" + extra);
    load_groups({{"alt.one", 1, 1, 0, 0}, {"alt.two", 2, 1, 0, 0}, {"alt.three", 3, 1, 0, 0}});
    ASSERT_EQ(1, db_start());
    std::map<std::pair<int, int>, std::string> old;
    for (int k = 0; k < 300; k++) {
      int g = k % 3;
      std::string text = article_text("old" + std::to_string(k), 100 + k % 700);
      ASSERT_EQ(1, store_text(g, k / 3 + 1, text));
      old[{g, k / 3 + 1}] = text;
    }
    db_index_flush();
    int code = resort_killed_at(point);
    ASSERT_EQ(42, code);
    db_close_all();
    configure("MAX_ITEMS 90000\n" + extra);
    load_groups({{"alt.one", 1, 1, 100, 100}, {"alt.two", 2, 1, 100, 100}, {"alt.three", 3, 1, 100, 100}});
    ASSERT_EQ(1, db_start());
    for (int k = 0; k < 10000; k++)
      ASSERT_EQ(1, store_text(k % 3, 101 + k / 3, article_text("new" + std::to_string(k), 60))) << k;
    db_index_flush();
    db_caches_clear();
    for (const auto& [key, text] : old) ASSERT_EQ(text, read_back(key.first, key.second)) << key.first << ":" << key.second;
    db_close_all();
  }
}

}  // namespace
