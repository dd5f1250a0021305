/*
 * Exercises the allocator through its own calls: charging by kind, alignment, size classes and
 * their chunks, string copies, raw blocks, the report and the aborts on misuse. The counters and
 * chunks are shared by the whole process, so tests that count take a baseline first and compare
 * differences, and blocks are handed back at the end. Blocks from mem_alloc are freed with their
 * kind, those from mem_block_alloc without one. Misuse happens in death-test children, whose log
 * text the parent then inspects.
 */
#include "lib/mem.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "lib/str.h"
#include "tests/support/log_capture.h"

namespace {

// The int just before a block from mem_block_alloc holds the width of its class, in ints. Use it
// on such blocks only; a pointer from another allocation call need not have the width there.
int32_t class_width_of(void* block) { return static_cast<int32_t*>(block)[-1]; }

TEST(Mem, ZeroSizeChangesNothing) {
  int64_t held = mem_in_use(), use = mem_kind_use(MK_DB), total = mem_alloc_total();
  EXPECT_EQ(mem_alloc(0, MK_DB, "t", 1), nullptr);
  EXPECT_EQ(mem_in_use(), held);
  EXPECT_EQ(mem_kind_use(MK_DB), use);
  EXPECT_EQ(mem_alloc_total(), total);
}

TEST(Mem, KindsAreChargedAndPeaksKept) {
  int64_t use = mem_kind_use(MK_GROUP), held = mem_in_use(), over = mem_overhead();
  void* a = mem_alloc(1000, MK_GROUP, "t", 1);
  void* b = mem_alloc(3000, MK_GROUP, "t", 2);
  EXPECT_EQ(mem_kind_use(MK_GROUP), use + 4000);
  EXPECT_EQ(mem_in_use(), held + 4000);
  // The 32 bytes are the bookkeeping of the two blocks, counted apart from the 4000 requested.
  EXPECT_EQ(mem_overhead(), over + 32);
  // At least, not equal: an earlier use of the kind may have left a higher peak. The frees below
  // must not lower it.
  EXPECT_GE(mem_kind_max(MK_GROUP), use + 4000);
  mem_free(b, MK_GROUP, "t", 3);
  mem_free(a, MK_GROUP, "t", 4);
  EXPECT_EQ(mem_kind_use(MK_GROUP), use);
  EXPECT_EQ(mem_in_use(), held);
  EXPECT_GE(mem_kind_max(MK_GROUP), use + 4000);
}

// mem_account changes the counter without allocating. Two charges of 2000000000 make 4000000000,
// past the 2147483647 that a signed 32-bit counter could hold; the negative charge takes both back
// at once.
TEST(Mem, CountersPass2GiB) {
  int64_t before = mem_kind_use(MK_XKEEP_STR);
  mem_account(MK_XKEEP_STR, 2000000000L);
  mem_account(MK_XKEEP_STR, 2000000000L);
  EXPECT_EQ(mem_kind_use(MK_XKEEP_STR), before + 4000000000L);
  mem_account(MK_XKEEP_STR, -4000000000L);
  EXPECT_EQ(mem_kind_use(MK_XKEEP_STR), before);
}

TEST(Mem, BlocksAreAlignedAndCleared) {
  for (long size : {1L, 5L, 13L, 100L, 2000L, 50000L, 50001L, 200000L}) {
    auto* p = static_cast<unsigned char*>(mem_calloc(1, size, "t", 1));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u) << size;
    for (long i = 0; i < size; i++) ASSERT_EQ(p[i], 0) << size;
    // Dirties the whole block before it is freed, so that memory handed out again carries nonzero
    // bytes which a later mem_calloc has to clear.
    std::memset(p, 0xAA, size_t(size));
    dbg_free(p, "t", 2);
  }
}

TEST(Mem, SmallAndLargeBlocks) {
  // A 50000-byte block comes from the size classes (their total grows the
  // first time); a 50001-byte block from the system heap (it does not).
  void* small = mem_alloc(50000, MK_LIB, "t", 1);
  int64_t total = block_total();
  void* large = mem_alloc(50001, MK_LIB, "t", 2);
  EXPECT_EQ(block_total(), total);
  // The first 50000-byte block is still held, so this one needs a chunk of its own. Were the first
  // freed before this call, its room would be reused and the total would not grow.
  void* small2 = mem_alloc(50000, MK_LIB, "t", 3);
  EXPECT_GT(block_total(), total);
  mem_free(small, MK_LIB, "t", 4);
  mem_free(small2, MK_LIB, "t", 5);
  mem_free(large, MK_LIB, "t", 6);
}

// Records with pointers and 64-bit numbers are kept in these blocks.
TEST(Mem, BlocksOfEveryClassStartOnEightBytes) {
  std::vector<void*> guarded, raw;
  for (long size : {1L, 3L, 4L, 5L, 8L, 12L, 20L, 44L, 47L, 100L, 1000L, 5000L, 50000L, 50001L,
                    200000L}) {
    SCOPED_TRACE(size);
    // Three blocks of a size are held at once, so that neighbours in a chunk are checked and not
    // just the same block handed out again.
    for (int i = 0; i < 3; i++) {
      guarded.push_back(mem_alloc(size, MK_LIB, "t", 1));
      raw.push_back(raw_alloc(size));
      EXPECT_EQ(reinterpret_cast<uintptr_t>(guarded.back()) % 8, 0u);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(raw.back()) % 8, 0u);
    }
  }
  for (void* p : guarded) mem_free(p, MK_LIB, "t", 2);
  for (void* p : raw) r_Free(p);
}

TEST(Mem, RequestsGoToTheFirstWideEnoughClass) {
  struct Case {
    long ints;       // request in ints, header int included
    int32_t width;   // class that serves it
  };
  const Case cases[] = {{2, 2},     {3, 5},     {5, 5},     {6, 12},    {13, 13},
                        {14, 20},   {201, 290}, {290, 290}, {291, 320}, {320, 320},
                        {321, 550}, {551, 1100}, {1101, 2020}, {2021, 4040}};
  for (const Case& c : cases) {
    // Picks the smallest request that needs this many ints. For 6 ints it is 17 bytes: (17 + 7) /
    // 4 = 6, while 16 bytes give 5. Six ints no longer fit the 5-int class, so the 12-int class
    // serves them.
    long bytes = c.ints * 4 - 7;  // (bytes + 7) / 4 == ints
    void* p = mem_block_alloc(bytes);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(class_width_of(p), c.width) << c.ints;
    mem_block_free(p, "t", 1);
  }
}

TEST(Mem, FreedBlockIsReusedAtOnce) {
  void* a = mem_block_alloc(40);
  mem_block_free(a, "t", 1);
  void* b = mem_block_alloc(40);
  EXPECT_EQ(a, b);
  mem_block_free(b, "t", 2);
}

TEST(Mem, FullClassGetsDoubledChunks) {
  // Only this test uses the 2-int class (1-byte requests).
  auto chunk_lines = [] {
    string_object* s = str_new();
    block_report(s);
    // The text is copied out before str_free gives up the object that holds it.
    std::string text(str_data(s), size_t(str_len(s)));
    str_free(s);
    return text;
  };
  std::vector<void*> blocks;
  for (int i = 0; i < 1000; i++) blocks.push_back(mem_block_alloc(1));
  EXPECT_EQ(chunk_lines().find("block:  Size 2000,"), std::string::npos);
  blocks.push_back(mem_block_alloc(1));
  EXPECT_NE(chunk_lines().find("block:  Size 2000, used 1 "), std::string::npos);
  // The first 1000 blocks filled one chunk and the next block opened a chunk of 2000. Of the 2000
  // added here, 1999 fill that second chunk and the last is the single block used in a chunk of
  // 4000.
  for (int i = 0; i < 2000; i++) blocks.push_back(mem_block_alloc(1));
  EXPECT_NE(chunk_lines().find("block:  Size 4000, used 1 "), std::string::npos);
  for (void* p : blocks) mem_block_free(p, "t", 1);
  EXPECT_NE(chunk_lines().find("block:  Size 4000, used 0 "), std::string::npos);
}

// Large blocks (a chunk each) go back to the system once freed, all but
// their class's first chunk, so a burst of big buffers does not stay.
TEST(Mem, ChunksOfLargeBlocksAreGivenBackWhenFreed) {
  const long size = 30000;  // a connection's grown input buffer
  // Takes the class's first chunk before the baseline is read, so that base already includes the
  // chunk the class keeps.
  void* first = mem_block_alloc(size);
  const int64_t block = int64_t(class_width_of(first) + 1) * 4;  // a chunk's area, at most
  int64_t base = block_total();
  std::vector<void*> blocks;
  for (int i = 0; i < 50; i++) blocks.push_back(mem_block_alloc(size));
  EXPECT_GE(block_total() - base, 50 * size);
  // Frees every second block, 25 of the 50. The total may then exceed base by no more than the 25
  // chunks still in use.
  for (size_t i = 0; i < blocks.size(); i += 2) mem_block_free(blocks[i], "t", 1);
  EXPECT_LE(block_total() - base, 25 * block);
  // The rest still work, and freed room is taken again.
  for (size_t i = 1; i < blocks.size(); i += 2) std::memset(blocks[i], 'x', size_t(size));
  void* again = mem_block_alloc(size);
  std::memset(again, 'y', size_t(size));
  for (size_t i = 1; i < blocks.size(); i += 2) mem_block_free(blocks[i], "t", 1);
  mem_block_free(again, "t", 1);
  EXPECT_EQ(block_total(), base);
  mem_block_free(first, "t", 1);
  EXPECT_EQ(block_total(), base);  // the class keeps its first chunk
}

TEST(Mem, StrdupKindsAreCounted) {
  int64_t bytes = 0;
  // A null name means the kind holds nothing at the moment. While a copy exists the call returns
  // the kind's name and stores its bytes, below 6 for five letters and the NUL.
  const char* name = strdup_kind_use(SK_VORN, &bytes);
  EXPECT_EQ(name, nullptr);
  char* c = mem_strdup("hello", SK_VORN);
  EXPECT_STREQ(c, "hello");
  name = strdup_kind_use(SK_VORN, &bytes);
  ASSERT_NE(name, nullptr);
  EXPECT_STREQ(name, "VORN");
  EXPECT_EQ(bytes, 6);
  mem_strfree(c, SK_VORN);
  EXPECT_EQ(strdup_kind_use(SK_VORN, &bytes), nullptr);
  mem_strfree(nullptr, SK_VORN);  // ignored
}

TEST(Mem, RawBlocksChargeRaw) {
  int64_t raw = mem_kind_use(MK_RAW), held = mem_in_use();
  void* p = raw_alloc(123);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(mem_kind_use(MK_RAW), raw + 123);
  EXPECT_EQ(mem_in_use(), held + 123);
  // r_Free gets neither size nor kind, yet both counters must fall by the same 123 bytes.
  r_Free(p);
  EXPECT_EQ(mem_kind_use(MK_RAW), raw);
  EXPECT_EQ(mem_in_use(), held);
  EXPECT_EQ(raw_alloc(0), nullptr);
}

TEST(Mem, ReportListsKindsButNoIdleStrdup) {
  string_object* held = str_new();
  str_set(held, "keeps the pool in being");
  string_object* r = mem_report();
  std::string text(str_data(r), size_t(str_len(r)));
  EXPECT_NE(text.find("Memory use "), std::string::npos);
  EXPECT_NE(text.find("k for {Xover Cache Str} Max "), std::string::npos);
  EXPECT_NE(text.find("k for {RAW} Max "), std::string::npos);
  EXPECT_NE(text.find("k for {dbi.idx}\r\n"), std::string::npos);
  EXPECT_NE(text.find("Total misc "), std::string::npos);
  EXPECT_NE(text.find("  Block [0] Used "), std::string::npos);
  // The configuration holds copies of its own (kind DB); an idle kind is not listed.
  EXPECT_EQ(text.find(" FEED\n"), std::string::npos);
  // With the NUL this is 3001 bytes, which the report lists as 3k.
  char* c = mem_strdup(std::string(3000, 'x').c_str(), SK_FEED);
  r = mem_report();
  text.assign(str_data(r), size_t(str_len(r)));
  EXPECT_NE(text.find("  Strdup 3k FEED\n"), std::string::npos);
  mem_strfree(c, SK_FEED);
  str_free(held);
}

using MemDeath = ::testing::Test;

TEST(MemDeath, DamagedTailIsCaughtOnFree) {
  log_capture log;
  EXPECT_EXIT(
      {
        auto* p = static_cast<char*>(mem_alloc(5, MK_LIB, "t", 1));
        std::memcpy(p, "eeeee", 6);
        mem_free(p, MK_LIB, "t", 2);
      },
      ::testing::KilledBySignal(SIGABRT), "");
  EXPECT_NE(log.text().find("Magic2 lost"), std::string::npos);
}

TEST(MemDeath, SecondFreeIsCaught) {
  log_capture log;
  EXPECT_EXIT(
      {
        void* p = mem_alloc(40, MK_LIB, "t", 1);
        mem_free(p, MK_LIB, "t", 2);
        mem_free(p, MK_LIB, "t", 3);
      },
      ::testing::KilledBySignal(SIGABRT), "");
  // The second free fails on Magic1, while the overrun in the test above fails on Magic2, so the
  // log tells the two mistakes apart.
  EXPECT_NE(log.text().find("Magic1 lost"), std::string::npos);
}

TEST(MemDeath, NegativeSizeAborts) {
  log_capture log;
  // A negative size aborts and names the caller's file and line, where a size of zero just yields
  // null.
  EXPECT_EXIT(mem_alloc(-5, MK_LIB, "neg.c", 7), ::testing::KilledBySignal(SIGABRT), "");
  EXPECT_NE(log.text().find("Memory exceeded neg.c:7, NEGATIVE -5 bytes"), std::string::npos);
}

}  // namespace
