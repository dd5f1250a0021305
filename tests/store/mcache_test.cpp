// The recent-add cache: a ring whose entries hang in hash chains. Entries
// that share a chain are dropped from its middle and end as the ring turns;
// the links sit unaligned inside the packed 30-byte nodes.
#include "store/mcache.h"

#include <gtest/gtest.h>

#include "store/db_index.h"
#include "store/group.h"
#include "tests/store/store_fixture.h"

namespace {

struct mcache_test : store_test {
  void start(const std::string& extra) {
    configure(extra);
    load_groups({{"misc.test", 1}, {"misc.other", 999}});
    mcache_init();
  }
};

TEST_F(mcache_test, entries_of_one_chain_leave_it_in_ring_order) {
  start("DB_INDEX_CACHE 5\n");
  int g = group_find("misc.test");
  ASSERT_GE(g, 0);
  // Every number n * 1000 + 1 of gid 1 falls into the same chain.
  for (int k = 0; k < 12; k++) {
    SCOPED_TRACE(k);
    mcache_add(k % 3, g, k * 1000 + 1, k * 100, 50 + k);
    for (int j = 0; j <= k; j++) {
      const mrec* m = cache_find(1, j * 1000 + 1);
      if (j + 5 <= k) {
        EXPECT_EQ(m, nullptr) << j;
        continue;
      }
      ASSERT_NE(m, nullptr) << j;
      EXPECT_EQ(int(m->number), j * 1000 + 1);
      EXPECT_EQ(int(m->length), 50 + j);
      EXPECT_EQ(int(m->offset), j * 100);
      EXPECT_EQ(int(m->fid), j % 3);
    }
  }
}

TEST_F(mcache_test, freeing_a_position_unlinks_it_from_a_shared_chain) {
  start("DB_INDEX_CACHE 7\n");
  int a = group_find("misc.test");
  int b = group_find("misc.other");
  // gid 1 number 1 and gid 999 number 3 share chain 2; so do 1/1001.
  mcache_add(0, a, 1, 10, 11);
  mcache_add(0, b, 3, 20, 21);
  mcache_add(0, a, 1001, 30, 31);
  cache_free(1);  // the middle of the chain
  EXPECT_EQ(cache_find(999, 3), nullptr);
  ASSERT_NE(cache_find(1, 1), nullptr);
  ASSERT_NE(cache_find(1, 1001), nullptr);
  cache_free(0);  // its end
  EXPECT_EQ(cache_find(1, 1), nullptr);
  EXPECT_EQ(int(cache_find(1, 1001)->offset), 30);
  cache_free(2);  // its head, the last one
  EXPECT_EQ(cache_find(1, 1001), nullptr);
  cache_free(2);  // a free position is left alone
  mcache_add(0, a, 1, 40, 41);
  EXPECT_EQ(int(cache_find(1, 1)->offset), 40);
}

}  // namespace
