// The store's work area: node arrays that grow in place and their order.
#include "store/db_work.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/store/store_fixture.h"

namespace {

using work_test = store_test;

// Derives the time from the number, so a node's two fields can be checked against each other
// later: number 9999 must come back with at 199980.
db_node node(int gid, int number) {
  db_node n{};
  n.m.gid = gid;
  n.m.number = number;
  n.m.at = number * 20;
  return n;
}

TEST_F(work_test, NodeArrayGrowsKeepingItsNodes) {
  // Starting at four slots forces the 30000 appends below to outgrow the first allocation.
  db_nodes_alloc(4);
  EXPECT_TRUE(logged("mem: dbmmem malloced RESORT"));
  EXPECT_EQ(4u, db_node_capacity());
  for (int i = 0; i < 30000; i++) {
    db_node n = node(i % 5, i);
    // The return value advances by 30 per node: the first append gives 0, the third gives 60.
    EXPECT_EQ(static_cast<size_t>(i) * 30, db_node_append(&n));
  }
  EXPECT_EQ(30000u, db_node_count());
  EXPECT_GE(db_node_capacity(), 30010u);
  EXPECT_TRUE(logged("Growing dbmalloc area, not serious but does use up extra memory"));
  for (int i : {0, 9999, 29999}) {
    EXPECT_EQ(i, int(db_nodes()[i].m.number));
    EXPECT_EQ(i * 20, int(db_nodes()[i].m.at));
  }
  // Forgetting drops the capacity to zero; the count is checked only after the reset that follows.
  db_nodes_forget();
  EXPECT_TRUE(logged("mem: dbmmem freed RESORT"));
  EXPECT_EQ(0u, db_node_capacity());
  db_nodes_reset();
  EXPECT_EQ(0u, db_node_count());
}

TEST_F(work_test, OrdersNodesByUnsignedGidThenNumber) {
  std::vector<db_node> nodes = {node(2, 5), node(-1, 1), node(2, 3), node(1, 9)};
  // std::sort needs a strict less-than, so only a negative result counts and equal nodes, which
  // compare as 0, yield false.
  std::sort(nodes.begin(), nodes.end(),
            [](const db_node& a, const db_node& b) { return db_node_compare(&a, &b) < 0; });
  int want[][2] = {{1, 9}, {2, 3}, {2, 5}, {-1, 1}};  // gid -1 is the largest unsigned
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(want[i][0], int(nodes[i].m.gid));
    EXPECT_EQ(want[i][1], int(nodes[i].m.number));
  }
  db_node a = node(3, 3);
  EXPECT_EQ(0, db_node_compare(&a, &a));
}

TEST_F(work_test, SortChunkFollowsTheSpoolSize) {
  configure("DISKSPACE 5000\n");
  // At this setting the chunk is twenty items per DISKSPACE unit: 5000 * 20 = 100000.
  EXPECT_EQ(100000, db_sort_chunk());
  EXPECT_TRUE(logged("Index Sort chunk size is 100000 items"));
}

}  // namespace
