#include "lib/pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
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

// The free pieces of a block, as (offset in the data area, size).
std::vector<std::pair<long, int32_t>> free_pieces(pool_block* blk) {
  std::vector<std::pair<long, int32_t>> out;
  for (pool_piece* p = blk->first; p; p = p->next)
    if (p->free) out.emplace_back(long(p->address - blk->base), p->size);
  return out;
}

// A freed piece merges with free pieces on both sides at once, whatever the
// order of the frees, so no request needs a merging walk; the record the
// owner gave back stays valid (a second free of it is still caught).
TEST(Pool, FreeMergesBothNeighbours) {
  struct Case {
    const char* order;  // pieces b, c (1, 2) freed in this order
  };
  for (const Case& c : {Case{"12"}, Case{"21"}}) {
    pool_piece* piece[4];
    for (auto*& p : piece) p = p_malloc(400);
    pool_block* blk = piece[1]->block;
    long at = long(piece[1]->address - blk->base);
    for (const char* k = c.order; *k; k++) p_free(piece[*k - '0']);
    auto holes = free_pieces(blk);
    EXPECT_NE(std::find(holes.begin(), holes.end(), std::make_pair(at, int32_t(800))), holes.end()) << c.order;
    compress1(blk);
    EXPECT_GE(blk->biggest, 800);
    p_free(piece[0]);
    p_free(piece[3]);
  }
}

// Holes between strings are found through the free lists: once the room at
// the end of a block is used up, requests that fit the holes are served from
// them, with no new block, however many holes lie before them.
TEST(Pool, RequestsFitHolesByTheirSize) {
  std::vector<pool_piece*> pieces;
  for (int i = 0; i < 1000; i++) pieces.push_back(p_malloc(i % 2 ? 16 : 200));
  pool_block* blk = pieces[0]->block;
  ASSERT_EQ(pieces.back()->block, blk);
  for (size_t i = 0; i < pieces.size(); i += 2) {
    p_free(pieces[i]);
    pieces[i] = nullptr;
  }
  std::vector<pool_piece*> taken;
  while ((blk->cursor->size >= 180 || !blk->cursor->free) && taken.size() < 2000) taken.push_back(p_malloc(180));
  int64_t reserved = pool_reserved();
  int in_holes = 0;
  for (int i = 0; i < 500; i++) {
    pool_piece* p = p_malloc(180);
    ASSERT_NE(p, nullptr);
    if (p->block == blk && p->address < pieces.back()->address) in_holes++;
    taken.push_back(p);
  }
  EXPECT_EQ(in_holes, 500);
  EXPECT_EQ(pool_reserved(), reserved);
  for (pool_piece* p : taken) p_free(p);
  for (pool_piece* p : pieces)
    if (p) p_free(p);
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
