// How the pool grows and shrinks: a fresh process with no configuration
// (ITEM_MAX and STR_START unset, STRINGS_STATIC off).
#include <gtest/gtest.h>

#include <vector>

#include "lib/pool.h"

namespace {

std::vector<int32_t> block_sizes() {
  std::vector<int32_t> sizes;
  for (pool_block* b = pool_first_block(); b; b = b->next) sizes.push_back(b->size);
  return sizes;
}

TEST(PoolBlocks, GrowthAndReturnOfEmptyBlocks) {
  pool_piece* first = p_malloc(150000);
  EXPECT_EQ(block_sizes(), (std::vector<int32_t>{200000}));
  pool_piece* second = p_malloc(150000);  // first block full: 900000 (no ITEM_MAX)
  EXPECT_EQ(block_sizes(), (std::vector<int32_t>{200000, 900000}));
  pool_piece* big = p_malloc(800000);  // later blocks: 2000000 above 700000
  EXPECT_EQ(block_sizes(), (std::vector<int32_t>{200000, 900000, 2000000}));
  pool_piece* huge = p_malloc(3000000);  // larger than that: request + 100000
  EXPECT_EQ(block_sizes(), (std::vector<int32_t>{200000, 900000, 2000000, 3100000}));
  p_free(huge);
  p_free(big);
  p_free(second);
  p_flush();
  // Empty later blocks go back; the first block stays.
  EXPECT_EQ(block_sizes(), (std::vector<int32_t>{200000}));
  EXPECT_EQ(pool_reserved(), 200000);
  p_free(first);
}

}  // namespace
