// The outside sorter exchange: the queue, the scheduler with its time-out,
// the checks a result must pass before anything is touched, the swap and the
// index patch, and the crash points of taking a result in. No sorter program
// runs; play_sorter below does its work: it writes the bucket's records in
// reverse order to torvasrt.itm and the entries to torvasrt.pat.
#include "store/bsort.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "lib/crash_point.h"
#include "lib/lib_file.h"
#include "lib/lib_time.h"
#include "store/db_get.h"
#include "store/le_bytes.h"
#include "store/pile_rule.h"
#include "tests/store/store_fixture.h"
#include "tests/support/log_capture.h"

// The services of the feeds the queue and the scheduler ask.
namespace {
int live_feed = 0;
int expiring = 0;
time_t clock_now = 1000000;
time_t test_clock() { return clock_now; }
}  // namespace
int feed_any_live() { return live_feed; }
int expire_running() { return expiring; }

namespace {

// One record of a bucket file, as the sorter reads it.
struct bucket_record {
  int32_t gid, number, offset;
  std::string bytes;
};

std::vector<bucket_record> bucket_records(const std::string& data) {
  std::vector<bucket_record> out;
  size_t at = 0;
  while (at + 28 <= data.size()) {
    size_t text = std::stoul(data.substr(at + 1, 8));
    int number = std::stoi(data.substr(at + 10, 10));
    int gid = std::stoi(data.substr(at + 21, 6));
    size_t length = 28 + text + 1;
    out.push_back({gid, number, static_cast<int32_t>(at), data.substr(at, length)});
    at += length;
  }
  return out;
}

// What the sorter writes, before a test spoils it.
struct sorter_result {
  std::string sorted;                // torvasrt.itm
  std::vector<unsigned char> head;   // 424 bytes
  std::vector<std::vector<int32_t>> entries;  // gid, number, old, new
};

sorter_result sort_reversed(const std::string& bucket, int fid) {
  sorter_result r;
  std::vector<bucket_record> recs = bucket_records(bucket);
  for (auto it = recs.rbegin(); it != recs.rend(); ++it) {
    r.entries.push_back({it->gid, it->number, it->offset, static_cast<int32_t>(r.sorted.size())});
    r.sorted += it->bytes;
  }
  r.head.assign(BSORT_HEADER_BYTES, 0);
  le_put32(&r.head[0], BSORT_VERSION);
  le_put32(&r.head[4], static_cast<int32_t>(r.entries.size()));
  le_put32(&r.head[8], 1);
  le_put32(&r.head[12], fid);
  le_put32(&r.head[16], 0);
  le_put32(&r.head[20], 0);
  std::memcpy(&r.head[224], "sorted by the test", 18);
  return r;
}

struct bsort_test : store_test {
  int g1 = -1, g2 = -1, g3 = -1;
  std::map<std::pair<int, int>, std::string> stored;  // (group, number) -> record bytes

  void SetUp() override {
    now_set_source(test_clock);
    live_feed = expiring = 0;
    prepare();
  }
  void TearDown() override {
    crash_point_set(nullptr);
    now_set_source(nullptr);
    bsort_reset();
    store_test::TearDown();
  }
  void prepare() {
    configure("DB_SORT true\n");
    load_groups({{"alt.one", 1, 1, 0, 0}, {"alt.two", 2, 1, 0, 0}, {"alt.three", 3, 1, 0, 0}});
    g1 = group_find("alt.one");
    g2 = group_find("alt.two");
    g3 = group_find("alt.three");
    ASSERT_EQ(1, db_start());
  }
  // Ten articles of various sizes in alt.one; 3, 6 and 9 cross-posted to
  // alt.two and alt.three under other numbers.
  void fill() {
    for (int n = 1; n <= 10; n++) {
      ASSERT_EQ(1, store_text(g1, n, article_text("a" + std::to_string(n), 100 + 37 * n)));
      if (n % 3 == 0) {
        ASSERT_EQ(1, db_add_link(g2, 100 + n));
        ASSERT_EQ(1, db_add_link(g3, 200 + n));
      }
    }
    db_index_flush();
    pile_buckets_flush();
    stored.clear();
    for (int n = 1; n <= 10; n++) {
      remember(g1, n);
      if (n % 3 == 0) {
        remember(g2, 100 + n);
        remember(g3, 200 + n);
      }
    }
  }
  std::string read(int group, int number) {
    int length = 0;
    string_object* s = db_get(group, number, 0, 1 << 20, &length);
    return s ? std::string(str_data(s), static_cast<size_t>(str_len(s))) : std::string("<none>");
  }
  void remember(int group, int number) {
    std::string r = read(group, number);
    ASSERT_NE(std::string::npos, r.find("Subject: a")) << group << ":" << number;
    stored[{group, number}] = r;
  }
  // Every article reads back byte-identical.
  void expect_all_readable(const std::string& where) {
    db_read_close();
    db_caches_clear();
    for (const auto& [key, bytes] : stored) EXPECT_EQ(bytes, read(key.first, key.second)) << where;
  }
  int fid() { return db_index_entry(g1, 1)->fid; }
  std::string bucket() { return read_file(FID_NAME(fid())); }
  std::string itm_path() { return std::string(path_replace_file(FID_NAME(fid()), "torvasrt.itm")); }
  void write_result(const sorter_result& r) {
    write_bytes(itm_path(), std::vector<unsigned char>(r.sorted.begin(), r.sorted.end()));
    std::vector<unsigned char> pat = r.head;
    for (const std::vector<int32_t>& e : r.entries) {
      unsigned char b[BSORT_ENTRY_BYTES] = {};
      for (size_t i = 0; i < e.size(); i++) le_put32(b + 4 * i, e[i]);
      pat.insert(pat.end(), b, b + sizeof b);
    }
    write_bytes(work("torvasrt.pat"), pat);
  }
  // Queues the bucket and lets the scheduler start its sort.
  void start_sort() {
    ASSERT_EQ(1, bsort_queue(fid()));
    tick();
    ASSERT_EQ(fid(), bsort_sorting_fid());
  }
  static void tick() {
    clock_now += 3;
    bsort_sched();
  }
};

TEST_F(bsort_test, AGoodResultMovesEveryRecordAndEveryArticleReadsBack) {
  fill();
  // After a start the ranges are unknown: the spawn scans the index.
  db_close_all();
  prepare();
  start_sort();
  // The bucket's records are index records 0 to 15.
  EXPECT_TRUE(logged("bsort: Finding bucket ranges for sorting..."));
  EXPECT_TRUE(logged(std::string("Spawned bucket sorter 0 ") + prog_path("torvasrt") + " " + FID_NAME(fid()) + " " +
                     std::to_string(fid()) + " " + work_path("torvasrt.pat") + " 0 15\n"));
  sorter_result r = sort_reversed(bucket(), fid());
  write_result(r);
  tick();
  EXPECT_TRUE(logged("bsort: Patch file processed for torvasrt"));
  EXPECT_TRUE(logged("bsort: patch done, took 0 seconds, patched 10 total 16"));
  EXPECT_EQ(-1, bsort_sorting_fid());
  EXPECT_EQ(r.sorted, bucket());
  EXPECT_FALSE(std::filesystem::exists(itm_path()));
  EXPECT_FALSE(std::filesystem::exists(work("torvasrt.pat")));
  EXPECT_FALSE(std::filesystem::exists(work("bsort.dat")));
  EXPECT_EQ(std::string("BSort 0 qued, sorted by the test"), bsort_status());
  // The cross-posts' further records moved through the old offsets.
  const mrec* m = db_index_entry(g3, 209);
  ASSERT_NE(nullptr, m);
  int32_t moved = m->offset;  // a packed field: copied before comparing
  int32_t first = db_index_entry(g1, 9)->offset;
  EXPECT_EQ(first, moved);
  EXPECT_EQ(r.entries[1][3], moved);  // article 9 is second from the end
  expect_all_readable("after the sort");
  // And from a fresh start, read from the files alone.
  db_close_all();
  prepare();
  expect_all_readable("after a restart");
}

// A result that is spoilt in any way changes neither the bucket nor the index.
TEST_F(bsort_test, ABadResultChangesNothing) {
  struct Case {
    const char* name;
    void (*spoil)(sorter_result& r, int fid);
    const char* line;
  };
  const Case cases[] = {
      {"one byte longer", [](sorter_result& r, int) { r.sorted += "x"; },
       "bsort: sorted bucket is wrong size, ignoring it "},
      {"version 99", [](sorter_result& r, int) { le_put32(&r.head[0], 99); },
       "bsort mismatch version with torvasrt program 99"},
      {"failed", [](sorter_result& r, int) { le_put32(&r.head[8], 0); },
       "torvasrt failed, examine torvasrt.log sorted by the test"},
      {"another fid", [](sorter_result& r, int fid) { le_put32(&r.head[12], fid + 1); },
       "not the bucket being sorted"},
      {"offset past the end",
       [](sorter_result& r, int) { r.entries[4][3] = static_cast<int32_t>(r.sorted.size()) - 10; },
       "points at no record of it"},
      {"offset of another article", [](sorter_result& r, int) { r.entries[4][3] = r.entries[5][3]; },
       "points at no record of it"},
      {"an entry missing", [](sorter_result& r, int) { r.entries.erase(r.entries.begin() + 1); },
       "bsort: Patched item missing"},
      {"entries cut short", [](sorter_result& r, int) { r.entries.pop_back(); }, "Failed reading patch 9"},
  };
  for (const Case& c : cases) {
    reset_dirs();
    bsort_reset();
    prepare();
    fill();
    std::string before = bucket();
    std::vector<unsigned char> index = file_bytes(work("dbi.idx"));
    start_sort();
    sorter_result r = sort_reversed(before, fid());
    if (std::string(c.name) == "an entry missing") {
      // Article 9 (second from the end) is found by no entry: its records
      // would keep old offsets.
      c.spoil(r, fid());
      le_put32(&r.head[4], static_cast<int32_t>(r.entries.size()));
    } else {
      c.spoil(r, fid());
      if (std::string(c.name) == "entries cut short") le_put32(&r.head[4], 10);
    }
    write_result(r);
    tick();
    EXPECT_TRUE(logged(c.line)) << c.name;
    EXPECT_FALSE(logged("bsort: Patch file processed")) << c.name;
    EXPECT_EQ(before, bucket()) << c.name;
    db_index_flush();
    EXPECT_EQ(index, file_bytes(work("dbi.idx"))) << c.name;
    EXPECT_FALSE(std::filesystem::exists(work("torvasrt.pat"))) << c.name;
    EXPECT_FALSE(std::filesystem::exists(work("bsort.dat"))) << c.name;
    EXPECT_EQ(-1, bsort_sorting_fid()) << c.name;
    expect_all_readable(c.name);
    db_close_all();
  }
}

// Killed at any step of taking a good result in, the next start leaves every
// article readable: before the swap the old bucket and index stay, after it
// the start finishes the patch.
TEST_F(bsort_test, ACrashWhileTakingTheResultInLosesNoArticle) {
  struct Case {
    const char* point;
    bool swapped;
  };
  for (Case c : {Case{"bsort_marked", false}, Case{"bsort_renamed", true}, Case{"bsort_patching", true},
                 Case{"bsort_patched", true}}) {
    reset_dirs();
    bsort_reset();
    prepare();
    fill();
    std::string before = bucket();
    start_sort();
    sorter_result r = sort_reversed(before, fid());
    write_result(r);
    static const char* target;
    target = c.point;
    int code = run_in_child([] {
      crash_point_set([](const char* name) {
        if (std::string(name) == target) _exit(42);
      });
      tick();
    });
    ASSERT_EQ(42, code) << c.point;
    EXPECT_TRUE(std::filesystem::exists(work("bsort.dat"))) << c.point;
    db_close_all();
    log_lines.clear();
    prepare();
    EXPECT_FALSE(std::filesystem::exists(work("bsort.dat"))) << c.point;
    EXPECT_EQ(c.swapped ? r.sorted : before, bucket()) << c.point;
    EXPECT_EQ(c.swapped, logged("bsort: finishing the index patch of sorted bucket")) << c.point;
    expect_all_readable(c.point);
    // Nothing is left for a later start to patch again.
    db_close_all();
    prepare();
    expect_all_readable(std::string(c.point) + ", second start");
    db_close_all();
  }
}

TEST_F(bsort_test, AResultArrivingDuringAnExpireIsIgnored) {
  fill();
  std::string before = bucket();
  start_sort();
  write_result(sort_reversed(before, fid()));
  expiring = 1;
  tick();
  EXPECT_TRUE(logged("Cancelling current sort as we are expiring"));
  EXPECT_TRUE(logged("Cancelled bsort during expire"));
  EXPECT_EQ(before, bucket());
  EXPECT_FALSE(std::filesystem::exists(work("torvasrt.pat")));
  expect_all_readable("cancelled");
}

TEST_F(bsort_test, TheQueue) {
  // Refused with a live feed.
  live_feed = 1;
  bsort_queue(5);
  EXPECT_TRUE(logged("Cannot sort buckets with outgoing live/tfeed feeds"));
  EXPECT_EQ(0, bsort_queue_count());
  live_feed = 0;
  // The 20th and later are queued silently.
  for (int fid = 100; fid < 125; fid++) bsort_queue(fid);
  EXPECT_EQ(25, bsort_queue_count());
  int lines = 0;
  for (const std::string& l : log_lines) lines += l.find("bsort: Qued sort of bucket") != std::string::npos;
  EXPECT_EQ(19, lines);
  EXPECT_TRUE(logged("bsort: Qued sort of bucket 118"));
  EXPECT_FALSE(logged("bsort: Qued sort of bucket 119"));
  // A full bucket is queued when its pile's rule sorts.
  bsort_reset();
  dir.write("t_CONFIG/expire.conf", "pile 1 groups alt.* sort\npile 2 groups comp.*\n");
  pile_rules_load();
  dbn(40)->pile = 1;
  dbn(41)->pile = 2;
  bsort_pile_policy(40);
  bsort_pile_policy(41);
  EXPECT_TRUE(logged("bsort: Sorting as pile is set to sort, bkt 40, pile 1"));
  EXPECT_FALSE(logged("bkt 41"));
  EXPECT_EQ(1, bsort_queue_count());
  dbn(40)->pile = dbn(41)->pile = 0;
  dir.write("t_CONFIG/expire.conf", "");
  pile_rules_load();
  // Without piles nothing is queued.
  bsort_reset();
  configure("");
  bsort_queue(5);
  EXPECT_EQ(0, bsort_queue_count());
}

// No sorter ever answers: each queued bucket times out after 1800 s in
// turn, one sort at a time.
TEST_F(bsort_test, EveryQueuedBucketTimesOutInTurn) {
  for (int fid : {7, 3, 9}) bsort_queue(fid);
  std::vector<int> order;
  time_t end = clock_now + 3 * 2000;
  int timeouts = 0;
  time_t started = 0;
  int running = -1;
  while (clock_now < end) {
    clock_now += 1;
    bsort_sched();
    int now_fid = bsort_sorting_fid();
    if (now_fid != running) {
      if (running >= 0) {
        EXPECT_GT(clock_now - started, BSORT_TIMEOUT) << running;
        EXPECT_LE(clock_now - started, BSORT_TIMEOUT + 3) << running;
        timeouts++;
      }
      if (now_fid >= 0) {
        order.push_back(now_fid);
        started = clock_now;
      }
      running = now_fid;
    }
  }
  EXPECT_EQ((std::vector<int>{3, 7, 9}), order);
  EXPECT_EQ(3, timeouts);
  EXPECT_EQ(0, bsort_queue_count());
  EXPECT_NE(std::string::npos, std::string(bsort_status()).find("Killed torvasrt process as it didn't finish 9 "));
}

}  // namespace
