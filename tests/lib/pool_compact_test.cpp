// Compaction moves pieces of later blocks into room in earlier ones, so the
// later blocks can be returned, and the owners never notice.
#include <gtest/gtest.h>

#include <string>

#include "lib/pool.h"
#include "lib/str.h"

namespace {

int blocks() {
  int n = 0;
  for (pool_block* b = pool_first_block(); b; b = b->next) n++;
  return n;
}

TEST(PoolCompact, LaterPiecesMoveIntoEarlierRoom) {
  string_object* filler = str_new_size(120000);  // most of the first block
  string_object* moved = str_new();
  std::string text(100000, 'm');
  text += "end";
  str_set(moved, text.c_str());  // no room left: lands in a second block
  ASSERT_EQ(blocks(), 2);
  pool_block* second = pool_first_block()->next;
  ASSERT_EQ(moved->handle->block, second);
  str_free(filler);  // room in the first block now
  p_flush();
  EXPECT_EQ(blocks(), 1);
  EXPECT_EQ(moved->handle->block, pool_first_block());
  EXPECT_EQ(std::string(str_data(moved)), text);
  str_free(moved);
}

}  // namespace
