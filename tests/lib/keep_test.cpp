#include "lib/keep.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "lib/mem.h"
#include "tests/support/log_capture.h"

namespace {

TEST(Mykeep, RoundsToFourAndChargesWholeBlocks) {
  int64_t charged = mem_kind_use(MK_XKEEP_STR);
  char* a = static_cast<char*>(mykeep(10));
  char* b = static_cast<char*>(mykeep(1));
  char* c = static_cast<char*>(mykeep(4));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(b - a, 12);  // 10 bytes hand out 12
  EXPECT_EQ(c - b, 4);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 4, 0u);
  EXPECT_EQ(mem_kind_use(MK_XKEEP_STR) - charged, 60000);

  // What is handed out stays put and is never reused.
  a[0] = 'k';
  char* big = static_cast<char*>(mykeep(59990));  // 59980 left: a new block
  EXPECT_EQ(mem_kind_use(MK_XKEEP_STR) - charged, 120000);
  big[59989] = 'z';
  char* next = static_cast<char*>(mykeep(8));  // exactly the rest of it
  EXPECT_EQ(next - big, 59992);
  EXPECT_EQ(mem_kind_use(MK_XKEEP_STR) - charged, 120000);
  EXPECT_NE(mykeep(1), nullptr);
  EXPECT_EQ(mem_kind_use(MK_XKEEP_STR) - charged, 180000);
  EXPECT_EQ(a[0], 'k');
}

// A record's size is a multiple of its alignment: pieces whose size is a
// multiple of 8 may hold pointers and must start on an 8-byte boundary.
TEST(Mykeep, PiecesThatMayHoldPointersStartOnEightBytes) {
  struct Case {
    long size;
    uintptr_t align;
  } cases[] = {{4, 4}, {8, 8}, {1, 4}, {16, 8}, {12, 4}, {24, 8}, {5, 8}, {3, 4}, {40, 8}};
  for (int round = 0; round < 2000; round++) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.size);
      auto at = reinterpret_cast<uintptr_t>(mykeep(c.size));
      ASSERT_EQ(at % c.align, 0u);
    }
  }
}

// An owned area hands out aligned pieces from its blocks and gives all of
// them back at once.
TEST(KeepArea, PiecesAreAlignedAndFreedTogether) {
  int64_t before = mem_kind_use(MK_DIR);
  keep_area area = {nullptr, nullptr, 0, MK_DIR};
  char* first = static_cast<char*>(keep_area_take(&area, 3, 1));
  char* second = static_cast<char*>(keep_area_take(&area, 1, 1));
  EXPECT_EQ(second - first, 3);
  for (int i = 0; i < 5000; i++) {
    for (long align : {1L, 2L, 4L, 8L}) {
      auto at = reinterpret_cast<uintptr_t>(keep_area_take(&area, 7, align));
      ASSERT_EQ(at % static_cast<uintptr_t>(align), 0u);
    }
  }
  // 5000 x about 40 bytes: more than one block.
  EXPECT_GT(mem_kind_use(MK_DIR) - before, 120000);
  EXPECT_NE(keep_area_take(&area, 60000, 8), nullptr);
  keep_area_free(&area);
  EXPECT_EQ(mem_kind_use(MK_DIR), before);
  EXPECT_EQ(area.blocks, nullptr);
  EXPECT_EQ(area.kind, MK_DIR);
  // It serves again after being freed.
  EXPECT_NE(keep_area_take(&area, 8, 8), nullptr);
  keep_area_free(&area);
  EXPECT_EQ(mem_kind_use(MK_DIR), before);
}

TEST(Mykeep, WholeBlockFits) {
  EXPECT_NE(mykeep(60000), nullptr);
}

TEST(MykeepDeathTest, MoreThanABlockEndsTheProcess) {
  log_capture log;  // the reason goes through the log
  EXPECT_EXIT(mykeep(60001), testing::ExitedWithCode(1), "");
  EXPECT_NE(log.text().find("mykeep failed"), std::string::npos) << log.text();
}

}  // namespace
