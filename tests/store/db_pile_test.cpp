// Piles: which pile is over its share, the master's cyclic trim and the
// trim by age, dbtrim.dat as the record of deleted buckets (written before a
// file goes, cut back only for fids whose records are zeroed), the index
// patch, cancel.exp, the pile report and diskuse.
#include "store/db_pile.h"
#include "store/db_rebuild_mark.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "lib/crash_point.h"
#include "lib/lib_proc.h"
#include "lib/lib_time.h"
#include "store/db_get.h"
#include "store/pile_rule.h"
#include "tests/store/store_fixture.h"

namespace {

std::string replies;
std::string told;  // the words an expire process sent its master
}  // namespace
void chan_puts(int, const char* text) { replies += text; }
int tell_master(const char* command) {
  told += std::string(command) + "\n";
  return 1;
}

namespace {

// Spool of 100 MB; piles 1 and 2 of alt.* and comp.*.
constexpr const char* CONF = "DISKSPACE 100\nHISTORY_MOVED true\nXOVER_MOVED true\n";
constexpr const char* RULES = "remember 5\npile 1 groups alt.* use 50\npile 2 groups comp.* days 3\npile 3 groups misc.*\n";

struct pile_test : store_test {
  void SetUp() override {
    configure(CONF);
    load_groups({{"alt.one", 1}, {"comp.two", 2}, {"misc.three", 3}});
    rules(RULES);
    ASSERT_EQ(1, db_start());
    replies.clear();
    next_second();
  }
  // The free space for piles is reckoned once a second.
  static void next_second() {
    for (time_t t = now(); now() == t;) usleep(10000);
  }
  void TearDown() override {
    crash_point_set(nullptr);
    rules("remember 5\n");
    for (int fid = 0; fid < DB_FIDS; fid++) {
      *dbn(fid) = dbn_entry{fid, 0, 0, 0, 0, 0, 0, 0, 0};
      for (bucket_mark m : {BM_TRIM, BM_PILE_DELETE, BM_PENDING, BM_BUSY}) bucket_mark_set(fid, m, 0);
    }
    store_test::TearDown();
  }
  void rules(const std::string& text) {
    dir.write("t_CONFIG/expire.conf", text);
    pile_rules_load();
  }
  // A bucket of the pile with a file, `days` old.
  void bucket(int fid, int pile, long used, double days) {
    *dbn(fid) = dbn_entry{fid, 0, static_cast<int32_t>(used), 0, 1, 0, 0, pile,
                          now() - static_cast<time_t>(days * 86400)};
    dir.write("t_SPOOL/" + std::string(pile > 0 ? "db_" + std::to_string(fid) + "_" + std::to_string(pile)
                                                : "db_" + std::to_string(fid)) +
                  ".itm",
              "x");
  }
  bool bucket_file(int fid) { return std::filesystem::exists(FID_NAME(fid)); }
  // Descriptors of this process on a file whose path contains part.
  static int open_files_naming(const std::string& part) {
    int n = 0;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      if (std::filesystem::read_symlink(fd.path(), ec).string().find(part) != std::string::npos) n++;
    }
    return n;
  }
  std::string trim_file() { return read_file(work("dbtrim.dat")); }
};

TEST_F(pile_test, APileIsOverOnlyPastItsShareWithMoreThanOneBucket) {
  struct Case {
    std::vector<long> buckets;  // used bytes of pile 1's buckets
    int pile;
    int over;
  };
  const Case cases[] = {
      {{90000000}, 1, 0},            // one bucket: never trimmed below it
      {{30000000, 30000000}, 1, 1},  // 60 MB of 100 against 50%
      {{20000000, 20000000}, 1, 0},
      {{60000000, 30000000}, 3, 0},  // no use value: no limit
  };
  for (const Case& c : cases) {
    for (int fid = 10; fid < 20; fid++) dbn(fid)->inuse = 0;
    int fid = 10;
    for (long used : c.buckets) bucket(fid++, c.pile, used, 1);
    EXPECT_EQ(c.over, pile_over(c.pile)) << c.buckets.size() << " " << c.pile;
  }
}

TEST_F(pile_test, TheCyclicTrimRecordsTheFidBeforeTheFileGoes) {
  bucket(10, 1, 30000000, 5);
  bucket(11, 1, 30000000, 4);
  bucket(12, 1, 30000000, 3);
  static pile_test* self;
  static int checks;
  self = this;
  checks = 0;
  crash_point_set([](const char* name) {
    if (std::string(name) != "pile_trim_recorded") return;
    checks++;
    // The fid is on disk while its file still is.
    std::string text = self->trim_file();
    ASSERT_GE(text.size(), 2u);
    size_t start = text.rfind('\n', text.size() - 2);
    int fid = std::stoi(text.substr(start == std::string::npos ? 0 : start + 1));
    EXPECT_TRUE(std::filesystem::exists(self->spool("db_" + std::to_string(fid) + "_1.itm"))) << fid;
  });
  ASSERT_EQ(1, db_piles_trim());
  EXPECT_EQ(2, checks);  // 90 MB, then 60 MB, then 30 MB: two buckets go
  EXPECT_TRUE(logged("Cyclic, deleting oldest bucket 10 for pile 1 "));
  EXPECT_TRUE(logged("Cyclic, deleting oldest bucket 11 for pile 1 "));
  EXPECT_EQ("10\n11\n", trim_file());
  EXPECT_FALSE(std::filesystem::exists(spool("db_10_1.itm")));
  EXPECT_TRUE(std::filesystem::exists(spool("db_12_1.itm")));
  EXPECT_EQ(1, bucket_mark_get(10, BM_TRIM));
  // No new bucket takes a fid whose records may still be live.
  EXPECT_NE(10, db_next_bucket(1, 0));
  EXPECT_NE(11, db_next_bucket(1, 0));
}

TEST_F(pile_test, ATrimmedBucketIsNotHeldOpenForReading) {
  bucket(10, 1, 30000000, 5);
  bucket(11, 1, 30000000, 4);
  bucket(12, 1, 30000000, 3);
  int g = group_find("alt.one");
  ASSERT_GE(Add_idx(10, g, 1, 0, 1), 0);
  int length = 0;
  ASSERT_NE(nullptr, db_get(g, 1, 0, 1, &length));  // bucket 10 is open for reading
  ASSERT_EQ(1, open_files_naming("db_10_1.itm"));
  ASSERT_EQ(1, db_piles_trim());
  EXPECT_FALSE(bucket_file(10));
  EXPECT_EQ(0, open_files_naming("db_10_1.itm"));  // its space is given back at once
}

TEST_F(pile_test, ABucketWhoseFidCannotBeRecordedIsKept) {
  bucket(10, 1, 30000000, 5);
  bucket(11, 1, 30000000, 4);
  std::filesystem::create_directories(work("dbtrim.dat"));  // cannot be appended to
  ASSERT_EQ(1, db_piles_trim());
  EXPECT_TRUE(std::filesystem::exists(spool("db_10_1.itm")));
  EXPECT_EQ(1, dbn(10)->inuse);
  EXPECT_TRUE(logged("pile: bucket 10 not deleted, its number could not be recorded"));
}

TEST_F(pile_test, NoBucketIsTrimmedWhileAnIndexRebuildIsUnfinished) {
  bucket(10, 1, 30000000, 5);
  bucket(11, 1, 30000000, 4);
  bucket(12, 1, 30000000, 3);
  ASSERT_EQ(1, rebuild_mark_write(rebuild_settings{1, 0, 0, 0, 0, 0, 0, 0}));
  ASSERT_EQ(1, db_piles_trim());
  ASSERT_EQ(1, db_expire_pile());
  EXPECT_TRUE(bucket_file(10));
  EXPECT_TRUE(bucket_file(11));
  EXPECT_TRUE(logged("pile: index rebuild unfinished, no bucket trimmed"));
  rebuild_mark_remove();
  ASSERT_EQ(1, db_piles_trim());
  EXPECT_FALSE(bucket_file(10));
}

TEST_F(pile_test, NoTrimWithoutSpaceForPiles) {
  configure("DISKSPACE 0\nHISTORY_MOVED true\nXOVER_MOVED true\n");
  next_second();
  load_groups({{"alt.one", 1}});
  rules(RULES);
  bucket(10, 1, 30000000, 5);
  bucket(11, 1, 30000000, 4);
  ASSERT_EQ(1, db_piles_trim());
  EXPECT_TRUE(bucket_file(10));
  EXPECT_TRUE(bucket_file(11));
  EXPECT_TRUE(logged("pile: no spool space left for piles"));
}

TEST_F(pile_test, TheAgeTrimKeepsTheYoungestAndNeedsThreeBuckets) {
  bucket(20, 2, 100, 10);
  bucket(21, 2, 100, 9);
  pile_age_trim(2);
  EXPECT_TRUE(bucket_file(20));
  EXPECT_TRUE(bucket_file(21));
  bucket(22, 2, 100, 8);
  pile_age_trim(2);
  EXPECT_FALSE(std::filesystem::exists(spool("db_20_2.itm")));
  EXPECT_FALSE(std::filesystem::exists(spool("db_21_2.itm")));
  EXPECT_TRUE(bucket_file(22));
  EXPECT_TRUE(logged("Not deleting youngest bucket for this pile 22"));
  EXPECT_TRUE(logged("Deleting pile which is older than 3 days"));
  EXPECT_EQ(1, bucket_mark_get(20, BM_PILE_DELETE));
  EXPECT_EQ("20\n21\n", trim_file());
}

// The patch zeroes the records of deleted buckets, reports them, and frees
// exactly the fids it zeroed.
TEST_F(pile_test, TheIndexPatchZeroesDeletedBucketsAndFreesTheirFids) {
  int g1 = group_find("alt.one"), g2 = group_find("comp.two");
  ASSERT_GE(Add_idx(5, g1, 1, 0, 100), 0);
  ASSERT_GE(Add_idx(6, g1, 2, 0, 100), 0);
  ASSERT_GE(Add_idx(5, g2, 9, 100, 100), 0);
  ASSERT_EQ(1, dbtrim_add(5));
  pile_deleted_clear();
  ASSERT_EQ(1, db_expire_pile());
  EXPECT_EQ(1, bucket_mark_get(5, BM_PILE_DELETE));
  ASSERT_EQ(1, dbtrim_add(7));  // the master trims meanwhile
  ASSERT_EQ(1, db_patch_index());
  EXPECT_TRUE(logged("db: Patched 2 records in dbi.idx"));
  EXPECT_EQ(1, pile_deleted_has(g1, 1));
  EXPECT_EQ(1, pile_deleted_has(g2, 9));
  EXPECT_EQ(0, pile_deleted_has(g1, 2));
  EXPECT_EQ("7\n", trim_file());
  EXPECT_EQ(0, bucket_mark_get(5, BM_TRIM));
  EXPECT_EQ(0, bucket_mark_get(5, BM_PILE_DELETE));
  mrec m;
  ASSERT_EQ(1, db_index_read(0, &m));
  EXPECT_EQ(0, static_cast<int>(m.length));
  ASSERT_EQ(1, db_index_read(20, &m));
  EXPECT_EQ(100, static_cast<int>(m.length));
  pile_deleted_clear();
}

// An expire process tells the master to drop dbtrim.dat only when the fids
// it names are free; after a failed patch the master keeps them out of use.
TEST_F(pile_test, AFailedPatchDoesNotLetTheMasterReuseTheFids) {
  int g1 = group_find("alt.one");
  ASSERT_GE(Add_idx(5, g1, 1, 0, 100), 0);
  ASSERT_EQ(1, dbtrim_add(5));
  pile_deleted_clear();
  ASSERT_EQ(1, db_expire_pile());
  ASSERT_EQ(1, dbtrim_add(7));
  // The rewrite of dbtrim.dat cannot be made.
  std::filesystem::create_directory(work("dbtrim.dat.tmp"));
  told.clear();
  set_expire_mode(1);
  ASSERT_EQ(1, db_patch_index());
  EXPECT_EQ(told.find("reuse_buckets"), std::string::npos) << told;
  EXPECT_EQ("5\n7\n", trim_file());
  EXPECT_EQ(1, bucket_mark_get(5, BM_PILE_DELETE));

  std::filesystem::remove(work("dbtrim.dat.tmp"));
  ASSERT_EQ(1, db_patch_index());
  set_expire_mode(0);
  EXPECT_NE(told.find("reuse_buckets"), std::string::npos) << told;
  EXPECT_EQ("7\n", trim_file());
  EXPECT_EQ(0, bucket_mark_get(5, BM_PILE_DELETE));
  pile_deleted_clear();
}

TEST_F(pile_test, CancelExpLinesReachTheDeletedSetAndFollowTheFile) {
  int g1 = group_find("alt.one");
  std::filesystem::remove(work("cancel.exp"));
  cancel_exp_add(1, 4);
  // The pass took the file away: the next cancel starts a new one.
  std::filesystem::rename(work("cancel.exp"), work("cancel.old"));
  cancel_exp_add(1, 5);
  EXPECT_EQ("1 5\n", read_file(work("cancel.exp")));
  pile_deleted_clear();
  cancel_exp_apply();
  EXPECT_EQ(1, pile_deleted_has(g1, 5));
  EXPECT_EQ(0, pile_deleted_has(g1, 4));
  EXPECT_FALSE(std::filesystem::exists(work("cancel.exp")));
  cancel_exp_apply();
  EXPECT_TRUE(logged("No cancel.exp data waiting"));
  // Without pile rules nothing is noted.
  rules("remember 5\n");
  cancel_exp_add(1, 6);
  EXPECT_FALSE(std::filesystem::exists(work("cancel.exp")));
  pile_deleted_clear();
}

TEST_F(pile_test, ThePileReportAndDiskuse) {
  bucket(10, 1, 20000000, 2);
  bucket(30, 3, 3000000, 2);
  std::string report = db_piles_report();
  EXPECT_EQ(0u, report.find("Disk space 100MB - history*2=0MB,xover=0MB,dbi.idx*2=0MB = 100MB for piles\r\n")) << report;
  EXPECT_NE(std::string::npos, report.find("  Pile 1, 20.0/50.0% ")) << report;
  EXPECT_NE(std::string::npos, report.find("  Pile 3, 3.0/(nolimit)        3MB,       misc.*\n")) << report;
  EXPECT_NE(std::string::npos, report.find("days=3 comp.*")) << report;

  int g1 = group_find("alt.one"), g3 = group_find("misc.three");
  ASSERT_GE(Add_idx(10, g1, 1, 0, 25000), 0);
  ASSERT_GE(Add_idx(10, g1, 2, 0, 15000), 0);
  ASSERT_GE(Add_idx(30, g3, 1, 0, 1000), 0);
  int groups = 0, articles = 0;
  long total = diskuse(3, &groups, "alt.*,misc.*", &articles);
  EXPECT_EQ(2, groups);
  EXPECT_EQ(3, articles);
  EXPECT_EQ(250 + 150 + 10, total);
  EXPECT_NE(std::string::npos, replies.find("Pile 1, 2 items, 0 MB\r\n")) << replies;
  EXPECT_NE(std::string::npos, replies.find("Pile 3, 1 items, 0 MB\r\n")) << replies;
}

}  // namespace
