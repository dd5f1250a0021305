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

TEST(Mykeep, WholeBlockFits) {
  EXPECT_NE(mykeep(60000), nullptr);
}

TEST(MykeepDeathTest, MoreThanABlockEndsTheProcess) {
  log_capture log;  // the reason goes through the log
  EXPECT_EXIT(mykeep(60001), testing::ExitedWithCode(1), "");
  EXPECT_NE(log.text().find("mykeep failed"), std::string::npos) << log.text();
}

}  // namespace
