#include "lib/pool.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/str.h"
#include "tests/support/log_capture.h"

namespace {

TEST(Pool, PiecesAreRoundedToFour) {
  struct Case {
    long request;
    int32_t size;
  };
  for (const Case& c : {Case{1, 4}, Case{4, 4}, Case{5, 8}, Case{1001, 1004}}) {
    pool_piece* p = p_malloc(c.request);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->size, c.size);
    EXPECT_EQ(p->free, 0);
    p_free(p);
  }
  log_capture log;
  EXPECT_EQ(p_malloc(0), nullptr);
  EXPECT_NE(log.text().find("Error: malloc zero bytes"), std::string::npos);
}

TEST(Pool, SecondFreeIsRefused) {
  pool_piece* a = p_malloc(64);
  pool_piece* b = p_malloc(64);  // keeps a from merging away
  p_free(a);
  int64_t use = pool_in_use();
  log_capture log;
  p_free(a);
  EXPECT_NE(log.text().find("Panic in p_free"), std::string::npos);
  EXPECT_EQ(pool_in_use(), use);
  p_free(b);
}

// Fills strings, frees every other one and slides the rest together: every
// string still reads the same through its handle, and the used pieces lie
// packed in their former order followed by one free piece.
TEST(Pool, Compress2KeepsEveryString) {
  std::vector<string_object*> strings;
  std::vector<std::string> texts;
  for (int i = 0; i < 200; i++) {
    strings.push_back(str_new());
    texts.push_back(std::string(size_t(10 + i % 37), char('a' + i % 26)) + std::to_string(i));
    str_set(strings.back(), texts.back().c_str());
  }
  for (int i = 0; i < 200; i += 2) {
    str_free(strings[size_t(i)]);
    strings[size_t(i)] = nullptr;
  }
  pool_block* b = pool_first_block();
  std::vector<char*> before;
  for (auto* s : strings)
    if (s) before.push_back(str_data(s));
  ASSERT_EQ(compress2(b), 1);
  int moved = 0, k = 0;
  for (size_t i = 0; i < strings.size(); i++) {
    if (!strings[i]) continue;
    EXPECT_EQ(std::string(str_data(strings[i])), texts[i]);
    if (str_data(strings[i]) != before[size_t(k++)]) moved++;
  }
  EXPECT_GT(moved, 0);
  int free_pieces = 0;
  bool seen_free = false;
  for (pool_piece* p = b->first; p; p = p->next) {
    if (p->free) {
      free_pieces++;
      seen_free = true;
    } else {
      EXPECT_FALSE(seen_free) << "a used piece after the free one";
    }
  }
  EXPECT_LE(free_pieces, 1);
  for (auto* s : strings) str_free(s);
}

TEST(Pool, Compress1MergesFreeNeighbours) {
  pool_piece* a = p_malloc(400);
  pool_piece* b = p_malloc(400);
  pool_piece* c = p_malloc(400);
  pool_piece* d = p_malloc(400);
  pool_block* blk = b->block;
  // Freed in this order b and c stay two pieces (a free piece merges only
  // with free pieces after it).
  p_free(b);
  p_free(c);
  ASSERT_EQ(b->next, c);
  compress1(blk);
  EXPECT_EQ(b->size, 800);
  EXPECT_GE(blk->biggest, 800);
  p_free(a);
  p_free(d);
}

TEST(Pool, LockNestsAndStopsCompress2) {
  pool_piece* keep = p_malloc(16);
  pool_block* b = pool_first_block();
  ASSERT_NE(b, nullptr);
  pool_lock();
  pool_lock();
  pool_unlock();
  EXPECT_EQ(compress2(b), 0) << "an outer holder still has the lock";
  pool_unlock();
  EXPECT_EQ(compress2(b), 1);
  pool_unlock();  // an extra unlock does not go negative
  EXPECT_EQ(pool_locked(), 0);
  p_free(keep);
}

TEST(Pool, ReportLines) {
  string_object* s = str_new();
  str_set(s, "x");
  std::string line = pool_block_line(0);
  EXPECT_EQ(line.rfind("  Block [0] Used ", 0), 0u) << line;
  EXPECT_NE(line.find(" pieces, free "), std::string::npos);
  EXPECT_EQ(line.substr(line.size() - 3), " \r\n");
  EXPECT_STREQ(pool_block_line(1000), "");
  EXPECT_NE(std::string(pool_stats()).find("k/"), std::string::npos);
  str_free(s);
}

}  // namespace
