// Append buckets: the single current bucket, one bucket per pile, and
// moving on when a bucket is full.
#include "store/db_append.h"

#include <gtest/gtest.h>

#include "store/dbf.h"
#include "store/gage.h"
#include "store/pile_rule.h"
#include "tests/store/store_fixture.h"

namespace {

// Drives db_open_n_g() on a small spool and checks which bucket the next article would go to. With
// one bucket the answer is held in db_append(); with DB_SORT each pile keeps its own state in
// db_pile_bucket_of(), and the open copies the chosen pile's bucket into db_append(). No articles
// are stored: a test makes a bucket full by setting its offset and opens again. Pile rules stay
// loaded after a test, so TearDown loads a rule file without piles.
struct append_test : store_test {
  void TearDown() override {
    store_test::TearDown();
    dir.write("t_CONFIG/expire.conf", "remember 10\n");
    pile_rules_load();
  }
  // Pile rules for piles 0..2 in expire.conf.
  void define_piles() {
    dir.write("t_CONFIG/expire.conf", "remember 10\npile 0 groups *\npile 1 groups a.*\npile 2 groups b.*\n");
    pile_rules_load();
  }
  // The next article goes to pile p.
  static void next_pile(int p) {
    gage_set(0, p);
    int g = 0;
    gage_choose(&g, 1);
  }
  // The fid of the last entry of dbpile.idx with its current word set.
  int table_current() {
    // Entries are appended, so an older one may still have its current word set and the last match
    // counts. The result is -1 if there is none.
    std::vector<unsigned char> file = file_bytes(work("dbpile.idx"));
    int current = -1;
    for (size_t at = 0; at + DBN_BYTES <= file.size(); at += DBN_BYTES)
      if (le32_at(file, at + 20)) current = le32_at(file, at);
    return current;
  }
};

TEST_F(append_test, TheSingleBucketIsLeftForANewOneWhenFull) {
  configure("BUCKET_SIZE 1000\n");
  ASSERT_EQ(1, db_read_fid());
  ASSERT_EQ(1, db_open_n_g(0));
  db_append_state& ap = db_append();
  EXPECT_GE(ap.handle, 0);
  EXPECT_EQ(0, ap.fid);
  EXPECT_TRUE(file_present(spool("db_0.itm")));
  EXPECT_TRUE(logged("fid_name dbn_name {" + spool("db_0.itm") + "}"));

  ap.offset = 1000;  // exactly full still takes articles
  ASSERT_EQ(1, db_open_n_g(0));
  EXPECT_EQ(0, ap.fid);
  // One byte over the size. The open notices this, so the switch happens before the next article
  // is written, and the new bucket starts at offset 0.
  ap.offset = 1001;
  ASSERT_EQ(1, db_open_n_g(0));
  EXPECT_EQ(1, ap.fid);
  EXPECT_EQ(0, ap.offset);
  EXPECT_EQ(spool("db_1.itm"), std::string(ap.current_path));
  EXPECT_EQ(1, table_current());
  EXPECT_TRUE(logged("fdbn_name aaa " + spool("db_1.itm")));
}

TEST_F(append_test, EachPileFillsItsOwnBucket) {
  configure("DB_SORT true\nDB_SORT_PILES 3\nBUCKET_SIZE 1000\n");
  define_piles();
  next_pile(2);
  // A single open prepares all three piles, not just the chosen pile 2, so piles 0, 1 and 2 take
  // fids 0, 1 and 2.
  ASSERT_EQ(1, db_open_n_g(0));
  EXPECT_TRUE(logged("Out init called 3 piles"));
  for (int p = 0; p < 3; p++) {
    EXPECT_EQ(p, db_pile_bucket_of(p)->fid) << p;
    EXPECT_EQ(1, bucket_busy(p)) << p;
    EXPECT_EQ(p, dbn(p)->pile) << p;
  }
  EXPECT_TRUE(file_present(spool("db_0.itm")));  // pile 0 keeps the plain name
  EXPECT_TRUE(file_present(spool("db_2_2.itm")));
  db_append_state& ap = db_append();
  EXPECT_EQ(2, ap.fid);
  EXPECT_EQ(2, ap.pile);
  EXPECT_EQ(db_pile_bucket_of(2)->handle, ap.handle);

  // The offset is set in the pile's own state. Leaving the bucket clears its busy mark and records
  // 1001 as used in the table; fids 0 to 2 are taken, so pile 2 moves on to 3.
  db_pile_bucket_of(2)->offset = 1001;
  ASSERT_EQ(1, db_open_n_g(0));
  EXPECT_TRUE(logged("Choosing next bucket for pile 2"));
  EXPECT_EQ(3, ap.fid);
  EXPECT_EQ(0, bucket_busy(2));
  EXPECT_EQ(1, bucket_busy(3));
  EXPECT_EQ(1001, dbn(2)->used);
  EXPECT_TRUE(file_present(spool("db_3_2.itm")));

  next_pile(0);
  ASSERT_EQ(1, db_open_n_g(7));
  EXPECT_TRUE(logged("gage_getnext zero 7 = 0"));
  EXPECT_EQ(0, ap.fid);

  // Fids 0 to 3 are in use, so the piles get 4, 5 and 6. The negative handles show that these
  // buckets are chosen but not yet open.
  ASSERT_EQ(1, pile_buckets_next());
  for (int p = 0; p < 3; p++) {
    EXPECT_EQ(4 + p, db_pile_bucket_of(p)->fid) << p;
    EXPECT_LT(db_pile_bucket_of(p)->handle, 0) << p;
  }
  ASSERT_EQ(1, pile_buckets_reset());
  EXPECT_EQ(-1, db_pile_bucket_of(1)->fid);
}

TEST_F(append_test, APileRefillsItsOwnBucketWhileItHasRoom) {
  configure("DB_SORT true\nDB_SORT_PILES 2\nBUCKET_SIZE 5000\n");
  // This entry exists before the first open. BUCKET_FILL is not set, so piles refill a bucket
  // without it, unlike the single bucket.
  dbn(7)->inuse = 1;
  dbn(7)->pile = 1;
  dbn(7)->used = 4000;  // room left: reused for pile 1
  ASSERT_EQ(1, db_open_n_g(0));
  EXPECT_EQ(7, db_pile_bucket_of(1)->fid);
  EXPECT_TRUE(logged("Found un-full bucket, filling it up [7] 4000"));
}

TEST_F(append_test, SeparatePilesGetTheirOwnSpoolAreas) {
  std::string area2 = dir.file("area2");
  configure("DB_SORT true\nDB_SORT_PILES 3\nPILE_SEPARATE true\nDISKSPACE 100\nSPOOL2 " + area2 +
            "\nDISKSPACE2 100\n");
  ASSERT_EQ(1, db_open_n_g(0));
  // Pile p goes to area p mod 2 while that area has room for a bucket.
  const int want_area[] = {0, 1, 0};
  for (int p = 0; p < 3; p++) {
    int fid = db_pile_bucket_of(p)->fid;
    EXPECT_EQ(want_area[p], dbn(fid)->area) << p;
    // No pile rules are loaded here, so the names carry no pile suffix even though each pile has
    // its own bucket.
    EXPECT_EQ(std::string(want_area[p] ? area2 + "/" : spool("")) + "db_" + std::to_string(fid) + ".itm",
              FID_NAME(fid))
        << p;
    EXPECT_TRUE(file_present(FID_NAME(fid))) << p;
  }
}

TEST_F(append_test, PilesMayNotDisappearFromARunningServer) {
  configure("DB_SORT true\nDB_SORT_PILES 2\n");
  ASSERT_EQ(1, db_open_n_g(0));
  // The statement runs in a child process, so neither the changed configuration nor the exit
  // reaches this one.
  EXPECT_EXIT(
      {
        test_config(dir, "");
        db_open_n_g(0);
      },
      ::testing::ExitedWithCode(1), "");
}

TEST_F(append_test, AReaderOpensNoAppendBucket) {
  configure("DB_SORT true\nDB_SORT_PILES 2\n");
  test_reader = 1;
  EXPECT_EQ(0, db_open_n_g(0));
  // The open is refused before a bucket is chosen, so neither a fid nor a file is left behind.
  EXPECT_EQ(-1, db_pile_bucket_of(0)->fid);
  EXPECT_FALSE(file_present(spool("db_0.itm")));
}

}  // namespace
