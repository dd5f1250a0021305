// Spool areas, bucket size, bucket names, the choice of buckets and areas,
// dbpile.idx and the deferred removals.
#include "store/db_bucket.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "lib/lib_time.h"
#include "maint/db_rebuild.h"
#include "store/dbf.h"
#include "store/pile_rule.h"
#include "tests/store/store_fixture.h"

namespace {

// Checks how buckets are named, sized, chosen and recorded. Most tests fill the in-memory table
// behind dbn() by hand, call one choosing or reading function, and compare the result with the
// table, the log and the bytes of dbpile.idx. The table, the log, the pile rules and the rebuild
// settings are shared state: loops over cases reset what would change the next choice, and
// TearDown turns the rebuild settings off again.
struct bucket_test : store_test {
  void TearDown() override {
    store_test::TearDown();
    rebuild_set_renumber(0);
    rebuild_set_index(0);
  }
  // expire.conf with pile rules (on) or without.
  void piles_defined(int on) {
    dir.write("t_CONFIG/expire.conf", on ? "remember 10\npile 2 groups *\n" : "remember 10\n");
    pile_rules_load();
  }
  // Changes the table in memory only: no bucket file is made and dbpile.idx is not written. Times
  // and freed bytes are left for the test to set.
  void use(int fid, int area, int used, int pile = 0) {
    dbn_entry* e = dbn(fid);
    e->inuse = 1;
    e->area = area;
    e->used = used;
    e->pile = pile;
  }
};

// Does not check the length, so the caller must know that the file holds at least n + 1 entries.
std::vector<unsigned char> entry(const std::vector<unsigned char>& file, int n) {
  return std::vector<unsigned char>(file.begin() + n * DBN_BYTES, file.begin() + (n + 1) * DBN_BYTES);
}

TEST_F(bucket_test, BucketSizeFollowsTheSpoolSize) {
  struct Case {
    const char* config;
    long want;
  };
  // Each size starts from the one in force, as on a configuration reload.
  const Case cases[] = {
      {"DISKSPACE 1000\nBUCKET_SIZE 10000000\n", 10000000},
      {"DISKSPACE 1000\n", 10000000},
      {"DISKSPACE 70000\n", 50000000},
      {"DISKSPACE 1000\n", 50000000},
      {"DISKSPACE 50\n", 1000000},
      {"DISKSPACE 5\n", 100000},
      {"DISKSPACE 5\nBUCKET_SIZE 20000000\n", 20000000},
      {"DISKSPACE 70000\nBUCKET_SIZE 20000000\n", 20000000},
  };
  // The order of the cases matters. A spool of 1000 keeps 10000000 at first but 50000000 after the
  // 70000 case, while 50 and 5 pull the size down to 1000000 and 100000. An explicit BUCKET_SIZE
  // wins over both.
  for (const Case& c : cases) {
    configure(c.config);
    EXPECT_EQ(c.want, db_bucket_size()) << c.config;
  }
  configure("DISKSPACE 5\n");
  EXPECT_TRUE(logged("db_init: Bucket size 100000 total space 5"));
}

TEST_F(bucket_test, SpoolAreasEndAtTheFirstMissingKey) {
  std::string a2 = dir.file("area2"), a3 = dir.file("area3");
  // SPOOL2 is missing, so the search stops after the first area and SPOOL3 is ignored: one area
  // and 10 in total, not 40.
  configure("DISKSPACE 10\nSPOOL3 " + a3 + "\nDISKSPACE3 30\n");
  EXPECT_EQ(1, db_area_count());
  EXPECT_EQ(10, db_total_mb());
  configure("DISKSPACE 10\nSPOOL2 " + a2 + "\nDISKSPACE2 20\nSPOOL3 " + a3 + "\nDISKSPACE3 30\n");
  EXPECT_EQ(3, db_area_count());
  EXPECT_EQ(60, db_total_mb());
  // Keys count from 1 and areas from 0, so SPOOL2 is area 1. A slash is added to the configured
  // path.
  EXPECT_EQ(a2 + "/", db_area_dir(1));
  // Three areas are numbered 0 to 2. A number outside them gives a marker text instead of a null
  // pointer.
  EXPECT_STREQ("CORRUPT_IDX_ENTRY", db_area_dir(3));
  EXPECT_STREQ("CORRUPT_IDX_ENTRY", db_area_dir(-1));
  EXPECT_TRUE(std::filesystem::is_directory(a3));  // made by db_init
}

TEST_F(bucket_test, SizesThePerGroupTables) {
  struct Case {
    const char* config;
    int groups;
  };
  // Unlike the bucket size, the earlier value is not kept: after 200000, a missing key or a 0 goes
  // back to 55000.
  const Case cases[] = {{"MAX_GROUPS 1000\n", 1000},
                        {"MAX_GROUPS 200000\n", 200000},
                        {"", 55000},
                        {"MAX_GROUPS 0\n", 55000},
                        {"MAX_GROUPS 70000\n", 70000}};
  for (const Case& c : cases) {
    configure(c.config);
    EXPECT_EQ(c.groups, db_max_groups()) << c.config;
    EXPECT_EQ(c.groups + 5000, db_gid_limit()) << c.config;
  }
}

TEST_F(bucket_test, NamesBucketFiles) {
  struct Case {
    int hash;
    int piles;
    int pile;
    std::string want;
  };
  // The pile suffix needs both loaded pile rules and a pile other than 0. With SPOOL_HASH the
  // directory is the last two digits of the fid, so 123 goes to 23.
  const Case cases[] = {
      {1, 1, 2, "23/db_123_2.itm"}, {1, 0, 2, "23/db_123.itm"}, {0, 1, 2, "db_123_2.itm"},
      {0, 1, 0, "db_123.itm"},      {0, 0, 0, "db_123.itm"},
  };
  for (const Case& c : cases) {
    configure(c.hash ? "SPOOL_HASH true\n" : "");
    piles_defined(c.piles);
    use(123, 0, 0, c.pile);
    EXPECT_EQ(spool(c.want), FID_NAME(123)) << c.want;
    EXPECT_EQ(spool(c.hash ? "23/db_123.del" : "db_123.del"), del_name(123));
    // This name carries the pile number in every case, even for pile 0 or without rules, where
    // FID_NAME() leaves it out.
    EXPECT_EQ(spool(c.hash ? "23/db_123_" : "db_123_") + std::to_string(c.pile) + ".itm", fid_pile_name(123));
  }
  EXPECT_STREQ("FID_NAME_RANGE", FID_NAME(10000));
  EXPECT_STREQ("FID_NAME_RANGE", FID_NAME(-1));
  configure("SPOOL_HASH true\n");
  // A bad fid gives the name for fid 0 and a log line, whereas FID_NAME() returns a marker text.
  EXPECT_EQ(spool("0/db_0.del"), del_name(-5));
  EXPECT_TRUE(logged("del_name with bad fid -5"));
  // The directory comes from the fid argument, 123, and not from the number in the file name.
  EXPECT_EQ(spool("23/x_7.xov"), spool_hash_path(0, "x_7.xov", 123));
  // Area 4 is not configured. The path falls back to the first area, and despite the word FATAL in
  // the log the process goes on.
  EXPECT_EQ(spool("45/db_45.itm"), bucket_path(4, 45));
  EXPECT_TRUE(logged("FATAL, DISK OUT OF RANGE spool[4] fid=45"));
}

TEST_F(bucket_test, ChoosesTheAreaWithTheMostRoom) {
  std::string areas = "DISKSPACE 100\nSPOOL2 " + dir.file("area2") + "\n";
  configure(areas + "DISKSPACE2 100\n");
  EXPECT_EQ(0, db_choose_area());  // a tie goes to the lower area
  EXPECT_TRUE(logged("Chosen next disk spool[0] used=0 "));
  // 5000000 bytes count as 5000 of 100000, which leaves 95000 in area 0 against 100000 in area 1.
  use(7, 0, 5000000);
  EXPECT_EQ(1, db_choose_area());
  EXPECT_TRUE(logged("spool[0] used=5000 free=95000 hist=0 xov=0"));
  configure(areas + "DISKSPACE2 200\n");
  EXPECT_EQ(1, db_choose_area());
  // Area 1 is larger but now has 200000 - 150000 = 50000 left, so free room decides and not total
  // size.
  use(8, 1, 150000000);
  EXPECT_EQ(0, db_choose_area());
}

TEST_F(bucket_test, RefillsABucketOnlyBelowTheLimit) {
  struct Case {
    const char* config;
    int used;
    int want;
  };
  // With a size of 10000000 the limit is 9000000: one byte less is refilled, the limit itself is
  // not. Without BUCKET_FILL even a bucket of 10 bytes is passed over for new bucket 0.
  const Case cases[] = {
      {"BUCKET_FILL true\nBUCKET_SIZE 10000000\n", 8999999, 5},
      {"BUCKET_FILL true\nBUCKET_SIZE 10000000\n", 9000000, 0},
      {"BUCKET_FILL true\nBUCKET_SIZE 5000000\n", 5000000, 0},
      {"BUCKET_SIZE 10000000\n", 10, 0},
  };
  for (const Case& c : cases) {
    reset_dirs();
    configure(c.config);
    use(5, 0, c.used);
    EXPECT_EQ(c.want, db_next_single_bucket()) << c.config << c.used;
    // Compares two truth values: the log line must appear when bucket 5 is refilled and be absent
    // otherwise.
    EXPECT_EQ(c.want == 5, logged("Found un-full bucket, filling it up [5] " + std::to_string(c.used)));
  }
}

// A file of a number the table does not know (it was chosen after the
// table was last written, before a crash) keeps the number, whatever pile
// chooses now: the bucket check takes the file in, and the choice goes on.
TEST_F(bucket_test, AnExistingFileUnderANewNameIsTakenAsLost) {
  struct Case {
    bool piles;
    const char* file;  // the bucket file of number 0 on disk
    int file_pile;
    int chooser;  // the pile choosing a new bucket
  } cases[] = {
      {false, "db_0.itm", 0, 0},
      {true, "db_0_2.itm", 2, 0},
      {true, "db_0.itm", 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    reset_dirs();
    configure("");
    piles_defined(c.piles);
    dir.write(std::string("t_SPOOL/") + c.file, "~old");
    // In the second case pile 0 would name its file db_0.itm, which does not exist. Looking for
    // that name alone would miss db_0_2.itm and use number 0 twice.
    EXPECT_EQ(1, db_next_bucket(c.chooser, 1));
    EXPECT_TRUE(logged("Lost bucket found " + spool(c.file) + ", checking buckets"));
    EXPECT_EQ(1, dbn(0)->inuse);
    // The pile is that of the file found, 2 for db_0_2.itm, and not that of the chooser.
    EXPECT_EQ(c.file_pile, dbn(0)->pile);
    EXPECT_EQ(c.chooser, dbn(1)->pile);
    EXPECT_EQ("~old", read_file(spool(c.file)));
  }
  // The last case leaves pile rules loaded, which would change the bucket names in later tests.
  piles_defined(0);
}

// Without dbpile.idx the buckets are searched for on disk: on a new spool
// there are none and nothing is wrong; a spool with buckets lost its table.
TEST_F(bucket_test, AMissingTableIsAnErrorOnlyWhenBucketsExist) {
  struct Case {
    const char* name;
    bool bucket;        // db_0.itm is on disk
    const char* level;
  };
  const Case cases[] = {{"new spool", false, ":info: "}, {"table lost", true, ":error: "}};
  for (const Case& c : cases) {
    reset_dirs();
    configure("");
    // Drops the lines of the previous case, so that each level is matched against its own read.
    log_lines.clear();
    if (c.bucket) dir.write("t_SPOOL/db_0.itm", "~old");
    ASSERT_EQ(1, db_read_fid()) << c.name;
    EXPECT_TRUE(logged(std::string(c.level) + "Couldn't read (" + work("dbpile.idx") +
                       "), searching for existing buckets"))
        << c.name;
    EXPECT_EQ(c.bucket, logged(":error: file: ")) << c.name;
  }
}

TEST_F(bucket_test, RecordsEachNewBucketInTheTableFile) {
  time_t before = now();
  ASSERT_EQ(1, db_read_fid());  // no dbpile.idx: a first bucket is chosen
  EXPECT_TRUE(logged("Couldn't read (" + work("dbpile.idx") + "), searching for existing buckets"));
  EXPECT_EQ(0, db_append().fid);
  EXPECT_EQ(spool("db_0.itm"), std::string(db_append().current_path));
  ASSERT_EQ(1, db_new_bucket());
  std::vector<unsigned char> file = file_bytes(work("dbpile.idx"));
  ASSERT_EQ(3u * DBN_BYTES, file.size());
  struct Want {
    int fid, inuse, current;
  };
  // Entries are appended, not changed in place: bucket 0 as current, bucket 0 again with the mark
  // taken off, then bucket 1 as current.
  const Want wants[] = {{0, 1, 1}, {0, 1, 0}, {1, 1, 1}};
  for (int n = 0; n < 3; n++) {
    std::vector<unsigned char> e = entry(file, n);
    EXPECT_EQ(wants[n].fid, le32_at(e, 0)) << n;
    EXPECT_EQ(0, le32_at(e, 4)) << n;
    EXPECT_EQ(wants[n].inuse, le32_at(e, 16)) << n;
    EXPECT_EQ(wants[n].current, le32_at(e, 20)) << n;
    EXPECT_GE(le32_at(e, 32), static_cast<int32_t>(before)) << n;
    for (int w = 9; w < DBN_WORDS; w++) EXPECT_EQ(0, le32_at(e, 4 * w)) << n;
  }

  dbn(1)->used = 777;
  // Writes the table anew with one entry for each bucket in use, so the three appended entries
  // shrink to two.
  ASSERT_EQ(1, db_write_fid());
  file = file_bytes(work("dbpile.idx"));
  ASSERT_EQ(2u * DBN_BYTES, file.size());
  EXPECT_EQ(1, le32_at(file, DBN_BYTES));
  EXPECT_EQ(777, le32_at(file, DBN_BYTES + 8));
  EXPECT_FALSE(file_present(work("dbpile.idx.tmp")));

  // Read back: the last occurrence of a fid wins, and names the current bucket.
  std::vector<unsigned char> twice = entry(file, 0);
  // Bytes 8 and 9 are the low end of the used word, lowest byte first, so it reads 99. Byte 20
  // marks the entry as current, and being appended last it must win over bucket 1.
  twice[8] = 99;
  twice[9] = 0;
  twice[20] = 1;
  file.insert(file.end(), twice.begin(), twice.end());
  write_bytes(work("dbpile.idx"), file);
  // Without this the values still in memory would satisfy the checks, whatever was read from the
  // file.
  clear_tables();
  ASSERT_EQ(1, db_read_fid());
  EXPECT_EQ(99, dbn(0)->used);
  EXPECT_EQ(777, dbn(1)->used);
  EXPECT_EQ(0, db_append().fid);
}

TEST_F(bucket_test, AReaderFollowsTheTableWhenItIsReplaced) {
  std::string path = work("dbpile.idx");
  auto master_writes = [&](int used) {
    dbn_entry e{3, 0, used, 0, 1, 1, 0, 0, 1000};
    unsigned char image[DBN_BYTES];
    dbn_encode(e, image);
    ASSERT_EQ(1, dbf_write_whole(path.c_str(), image, DBN_BYTES, 0));
  };
  test_reader = 1;
  master_writes(100);
  ASSERT_EQ(1, db_reread_fid());
  EXPECT_TRUE(logged("Reading new FID data from master"));
  EXPECT_EQ(1, dbn(3)->inuse);
  EXPECT_EQ(100, dbn(3)->used);
  // The first read logged the same text, so it has to go before its absence can be checked.
  log_lines.clear();
  ASSERT_EQ(1, db_reread_fid());
  EXPECT_FALSE(logged("Reading new FID data from master"));
  master_writes(200);  // same length, another file
  ASSERT_EQ(1, db_reread_fid());
  EXPECT_EQ(200, dbn(3)->used);
  EXPECT_EQ(-1, db_next_single_bucket());  // readers never choose
  // The arguments are fid, area and pile. The entry is filled in from the message alone, with no
  // new table file.
  db_bucket_from_master(9, 0, 2);
  EXPECT_EQ(1, dbn(9)->inuse);
  EXPECT_EQ(2, dbn(9)->pile);
  EXPECT_TRUE(logged("Master just told us bucket 9 is on disk 0"));
}

TEST_F(bucket_test, LaterRemovalsLoseNoLine) {
  std::string lines;
  // Five lines more than the 7000 that one call works through, so the rest must be carried over.
  for (int fid = 0; fid < 7005; fid++) {
    lines += std::to_string(fid) + "\n";
    use(fid, 0, 100);
    dbn(fid)->freed = 10;
  }
  dir.write("t_WORKAREA/db_later.dat", lines);
  dir.write("t_SPOOL/db_1.itm", "bytes");
  // A directory with a file in it stands in the bucket's place, so the removal fails.
  dir.write("t_SPOOL/db_3.itm/keep", "x");  // cannot be removed
  db_later_retry();
  EXPECT_FALSE(file_present(spool("db_1.itm")));
  EXPECT_TRUE(logged("Remove Later (" + spool("db_1.itm") + ") "));
  EXPECT_EQ(0, dbn(1)->inuse);
  EXPECT_EQ(0, dbn(1)->used);
  // Fid 6999 has no file on disk, yet its entry is cleared like that of a removed bucket.
  EXPECT_EQ(0, dbn(6999)->used);
  EXPECT_EQ(100, dbn(7000)->used);  // not reached this time
  EXPECT_TRUE(logged("Remove later {" + spool("db_3.itm") + "} failed"));
  // The entry stays in use as long as the file is there, so its number is not given to a new
  // bucket.
  EXPECT_EQ(1, dbn(3)->inuse);
  EXPECT_EQ(100, dbn(3)->used);
  EXPECT_EQ(10, dbn(3)->freed);
  EXPECT_EQ(1, bucket_mark_get(3, BM_LATER));
  // The lines not reached come first and the failed one is put behind them, so a bucket that
  // cannot be removed does not hold up the others.
  EXPECT_EQ("7000\n7001\n7002\n7003\n7004\n3\n", read_file(work("db_later.dat")));
  db_later_retry();
  EXPECT_EQ(0, dbn(7004)->used);
  EXPECT_EQ("3\n", read_file(work("db_later.dat")));
}

TEST_F(bucket_test, StopsWhenEveryFidIsInUse) {
  // With no free number left, choosing a bucket ends the process with code 1 instead of returning.
  for (int fid = 0; fid < DB_FIDS; fid++) use(fid, 0, 1);
  EXPECT_EXIT(db_new_bucket(), ::testing::ExitedWithCode(1), "");
}

TEST_F(bucket_test, RebuildVisitsBucketsInOrder) {
  use(2, 0, 10);
  use(5, 0, 10);
  use(9, 0, 10);
  // The times run against the order of the fids, so that the two walks below give different
  // results.
  dbn(2)->ctime = 300;
  dbn(5)->ctime = 100;
  dbn(9)->ctime = 200;
  std::vector<int> order;
  // Each call takes the fid returned before it; -1 starts the walk and a negative result ends it.
  for (int fid = rebuild_next_bucket(-1); fid >= 0; fid = rebuild_next_bucket(fid)) order.push_back(fid);
  EXPECT_EQ((std::vector<int>{2, 5, 9}), order);
  EXPECT_EQ(1, bucket_busy(5));
  // The walk marks the buckets it visits as busy. The marks are cleared before the second walk
  // goes over the same buckets.
  rebuild_marks_clear();
  EXPECT_EQ(0, bucket_busy(5));

  // Renumbering visits the oldest bucket first: times 100, 200 and 300 give 5, 9 and 2.
  rebuild_set_renumber(1);
  order.clear();
  for (int fid = rebuild_next_bucket(-1); fid >= 0; fid = rebuild_next_bucket(fid)) order.push_back(fid);
  EXPECT_EQ((std::vector<int>{5, 9, 2}), order);
  EXPECT_TRUE(logged("Next oldest bucket that was being used 5"));
  EXPECT_EQ(0, bucket_busy(2));
  EXPECT_EQ(0, db_append().fid);  // re-stored articles go to a new bucket
}

}  // namespace
