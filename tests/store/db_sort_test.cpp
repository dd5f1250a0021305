// The sort of the newest index records: the region ends up in group order,
// no record is lost or doubled, every chain and the first/last tables stay
// sound during and after the repair scan, and a crash at any step is
// finished by the next start.
#include "store/db_sort.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "lib/crash_point.h"
#include "lib/lib_time.h"
#include "store/db_rebuild_mark.h"
#include "store/group_access.h"
#include "store/group_dir.h"
#include "tests/store/store_fixture.h"
#include "tests/support/log_capture.h"

namespace {

constexpr int REGION = 10000;  // the smallest sort size

using rec = index_entry;

struct sort_test : store_test {
  // group name: live numbers added
  std::map<std::string, std::set<int>> live;
  void SetUp() override { prepare(); }
  void TearDown() override {
    crash_point_set(nullptr);
    store_test::TearDown();
  }
  void prepare() {
    configure("SORT_LASTMB true\nSORT_SIZE 10000\n");
    load_groups({{"alt.one", 1, 1, 0, 0},
                 {"alt.two", 2, 1, 0, 0},
                 {"alt.three", 3, 1, 0, 0},
                 {"alt.gone", 4, 1, 0, 0},
                 {"alt.new", 5, 1, 0, 0}});
    ASSERT_EQ(1, db_start());
  }
  void add(const char* name, int number, bool deleted = false) {
    int g = group_find(name);
    int at = static_cast<int>(db_index_length());
    ASSERT_GE(Add_idx(1, g, number, number * 10, 50), 0);
    if (deleted) {
      mrec m;
      ASSERT_EQ(1, db_index_read(at, &m));
      ASSERT_EQ(1, m_zero(&m));
    } else {
      live[name].insert(number);
    }
  }
  // `before` records ahead of the region, then a region in arrival order:
  // alt.one and alt.two on both sides, alt.three and alt.new only in the
  // region, alt.gone on both sides but deleted in the region.
  void fill(int before) {
    int n1 = 0, n2 = 0, n4 = 0;
    for (int i = 0; i < before; i++) {
      if (i % 3 == 0) add("alt.gone", ++n4);
      else if (i % 3 == 1) add("alt.one", ++n1);
      else add("alt.two", ++n2);
    }
    int n3 = 0, n5 = 0;
    for (int i = 0; i < REGION; i++) {
      switch (i % 5) {
        case 0: add("alt.two", ++n2); break;
        case 1: add("alt.three", ++n3, i % 7 == 0); break;
        case 2: add("alt.gone", ++n4, true); break;
        case 3: add("alt.one", ++n1, i % 11 == 0); break;
        default: add("alt.new", ++n5); break;
      }
    }
    db_index_flush();
  }
  std::vector<rec> index_file() { return index_entries(file_bytes(work("dbi.idx"))); }
  // Walks the gid's chain in the files: live numbers in chain order; the
  // offsets walked go to *walked.
  std::vector<int> chain(int gid, std::vector<int>* walked) {
    db_index_flush();
    std::vector<unsigned char> first = file_bytes(work("dbfirst.idx"));
    std::vector<rec> recs = index_file();
    std::vector<int> numbers;
    int at = le32_at(first, 4 * gid);
    for (int steps = 0; at >= 0 && steps < 200000; steps++) {
      const rec& r = recs.at(static_cast<size_t>(at / 20));
      EXPECT_EQ(gid, r.gid) << "record " << at / 20;
      if (r.gid != gid) break;
      if (r.length > 0) numbers.push_back(r.number);
      walked->push_back(at);
      at = r.next;
    }
    return numbers;
  }
  // Every group's chain holds its live numbers once, in order, and the
  // store's last record of the group is on it with only deleted ones after.
  void expect_sound(const std::string& where) {
    std::vector<rec> recs = index_file();
    for (const auto& [name, numbers] : live) {
      int gid = group_gid(group_find(name.c_str()));
      std::vector<int> walked;
      std::vector<int> got = chain(gid, &walked);
      EXPECT_EQ(std::vector<int>(numbers.begin(), numbers.end()), got) << name << " " << where;
      auto it = std::find(walked.begin(), walked.end(), db_gid_last()[gid]);
      ASSERT_NE(walked.end(), it) << name << " " << where;
      for (++it; it != walked.end(); ++it)
        EXPECT_EQ(0, recs.at(static_cast<size_t>(*it / 20)).length) << name << " " << where;
    }
  }
  // What a reader of the store finds, group by group.
  void expect_readable(const std::string& where) {
    db_caches_clear();
    for (const auto& [name, numbers] : live) {
      int g = group_find(name.c_str());
      int low = 0, high = 0;
      EXPECT_EQ(static_cast<int>(numbers.size()), db_item_total(g, &low, &high)) << name << " " << where;
      for (int n : numbers) {
        if (!g_find(g, n)) {
          ADD_FAILURE() << name << ":" << n << " unreadable " << where;
          break;
        }
      }
    }
  }
  // New records after the sort link on from each group's last record.
  void add_after(const std::string& where) {
    for (const char* name : {"alt.one", "alt.gone", "alt.new"}) add(name, 100000);
    db_index_flush();
    expect_sound("after adding, " + where);
  }
};

TEST_F(sort_test, TheRegionIsSortedAndEveryChainStaysWhole) {
  fill(3000);
  int64_t length = db_index_length();
  EXPECT_EQ(1, test_lastmb());
  ASSERT_EQ(1, sort_lastmb_running());
  EXPECT_EQ("Need resort", read_file(work("resort.dat")));
  // Readers follow chains into the region before the scan repairs them.
  expect_readable("during the repair");
  sort_lastmb_finish();
  EXPECT_EQ(0, sort_lastmb_running());
  EXPECT_TRUE(logged("lastmb sort completed"));
  EXPECT_FALSE(std::filesystem::exists(work("resort.dat")));
  EXPECT_FALSE(std::filesystem::exists(work("lastmb.sav")));
  EXPECT_EQ(length, db_index_length());
  // The region: groups in order, numbers rising within each, then empty
  // records.
  std::vector<rec> r = index_file();
  ASSERT_EQ(static_cast<size_t>(3000 + REGION), r.size());
  bool gap = false;
  for (size_t i = 3001; i < r.size(); i++) {
    const rec& a = r[i - 1];
    const rec& b = r[i];
    if (b.gid == 0 && b.number == 0 && b.length == 0) {
      gap = true;
      EXPECT_EQ(-1, b.next);
      continue;
    }
    ASSERT_FALSE(gap) << "record after the empty ones at " << i;
    EXPECT_TRUE(a.gid < b.gid || (a.gid == b.gid && a.number < b.number)) << i;
  }
  EXPECT_TRUE(gap);
  expect_sound("after the sort");
  expect_readable("after the sort");
  add_after("the sort");
}

// A group whose records in the region are all deleted keeps one there:
// its chain from before the region ends in it and its next record links
// on from it, not from a record the sort put in its place.
TEST_F(sort_test, AGroupDeletedInTheRegionKeepsItsChain) {
  fill(3000);
  test_lastmb();
  sort_lastmb_finish();
  int gid = group_gid(group_find("alt.gone"));
  std::vector<unsigned char> last = file_bytes(work("dblast.idx"));
  int tail = le32_at(last, static_cast<size_t>(4 * gid));
  EXPECT_GE(tail, 3000 * 20);
  EXPECT_EQ(gid, index_file().at(static_cast<size_t>(tail / 20)).gid);
  add_after("the sort");
}

// A long index: the repair goes by slices, and readers and new records
// between them find every article.
TEST_F(sort_test, TheRepairRunsInSlicesAndReadersMeanwhileReadEverything) {
  fill(60000);
  test_lastmb();
  int slices = 0;
  while (sort_lastmb_running() && slices < 10) {
    expect_readable("slice " + std::to_string(slices));
    add("alt.two", 200000 + slices);
    sort_lastmb_tick();
    slices++;
  }
  EXPECT_EQ(2, slices);
  EXPECT_EQ(0, sort_lastmb_running());
  expect_sound("after the slices");
  expect_readable("after the slices");
}

TEST_F(sort_test, NoSortStartsWhileTheIndexIsHeldOrRecordsAreAddressedByNumber) {
  struct Case {
    const char* what;
    void (*on)();
    void (*off)();
  };
  for (Case c : {Case{"hold", [] { idx_hold_set(1); }, [] { idx_hold_set(0); }},
                 Case{"rebuild", [] { rebuild_mark_write(rebuild_settings{}); }, [] { rebuild_mark_remove(); }}}) {
    reset_dirs();
    live.clear();
    prepare();
    fill(100);
    std::vector<unsigned char> before = file_bytes(work("dbi.idx"));
    c.on();
    test_lastmb();
    sort_lastmb_tick();
    EXPECT_EQ(0, sort_lastmb_running()) << c.what;
    c.off();
    db_index_flush();
    EXPECT_EQ(before, file_bytes(work("dbi.idx"))) << c.what;
    sort_lastmb_tick();
    EXPECT_EQ(1, sort_lastmb_running()) << c.what;
    sort_lastmb_finish();
    db_close_all();
  }
}

time_t fake_now = 1000000;
time_t fake_clock() { return fake_now; }

// Due by time once SORT_FREQ minutes have passed, or by growth; never two
// starts in one second.
TEST_F(sort_test, TheTickStartsASortWhenDueAndNotTwiceInOneSecond) {
  now_set_source(fake_clock);
  fill(100);
  sort_lastmb_tick();
  EXPECT_EQ(1, sort_lastmb_running());
  sort_lastmb_tick();  // the repair (nothing before the region)
  EXPECT_EQ(0, sort_lastmb_running());
  // Grown by more than the sort size within the same second: no start.
  for (int i = 0; i < REGION + 10; i++) add("alt.new", 300000 + i);
  db_index_flush();
  sort_lastmb_tick();
  EXPECT_EQ(0, sort_lastmb_running());
  fake_now++;
  sort_lastmb_tick();
  EXPECT_EQ(1, sort_lastmb_running());
  sort_lastmb_finish();
  // Not grown, not due: none.
  fake_now += 60;
  sort_lastmb_tick();
  EXPECT_EQ(0, sort_lastmb_running());
  fake_now += 3600;
  sort_lastmb_tick();
  EXPECT_EQ(1, sort_lastmb_running());
  sort_lastmb_finish();
  now_set_source(nullptr);
  expect_sound("after the ticks");
}

// A crash at each step: the next start finishes the sort before the index
// is used; nothing is lost or doubled and new records link on.
TEST_F(sort_test, ACrashAtAnyStepIsFinishedByTheNextStart) {
  for (const char* point : {"lastmb_saved", "lastmb_rewrite_mid", "lastmb_rewritten", "lastmb_repair"}) {
    reset_dirs();
    live.clear();
    prepare();
    fill(3000);
    static const char* target;
    target = point;
    int code = run_in_child([] {
      crash_point_set([](const char* name) {
        if (std::string(name) == target) _exit(42);
      });
      test_lastmb();
      sort_lastmb_finish();
      _exit(0);
    });
    ASSERT_EQ(42, code) << point;
    db_close_all();
    prepare();
    EXPECT_FALSE(std::filesystem::exists(work("lastmb.sav"))) << point;
    EXPECT_FALSE(std::filesystem::exists(work("resort.dat"))) << point;
    EXPECT_EQ(static_cast<int64_t>(3000 + REGION) * 20, db_index_length()) << point;
    expect_sound(point);
    expect_readable(point);
    add_after(point);
    db_close_all();
  }
}

}  // namespace
