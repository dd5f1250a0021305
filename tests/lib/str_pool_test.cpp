// Growing a string whose new bytes come from another string in the pool: the
// growth may slide pieces together (compress2), and the source bytes must
// not move before they are copied. A fresh process, so the pool's first
// block is laid out as the test says.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/pool.h"
#include "lib/str.h"

namespace {

TEST(StrPool, AppendFromAPieceThatCompactionWouldMove) {
  // Block layout: 100 pieces of 1000 bytes, the source string, then more
  // 1000-byte pieces up to the end of the block.
  std::vector<pool_piece*> before, after;
  for (int i = 0; i < 100; i++) before.push_back(p_malloc(1000));
  pool_block* first = before[0]->block;
  string_object* src = str_new();
  std::string text;
  for (int i = 0; text.size() < 5000; i++) text += std::to_string(i) + ",";
  str_set(src, text.c_str());
  ASSERT_EQ(src->handle->block, first);
  while (first->biggest >= 7000) {
    after.push_back(p_malloc(1000));
    std::memset(after.back()->address, 'B', 1000);
  }
  // Every other piece in front freed: 50000 bytes of room, in 1000-byte
  // gaps. Growing a string past them slides everything down, and the
  // pieces behind the source land where its bytes were.
  for (size_t i = 0; i < before.size(); i += 2) p_free(before[i]);
  string_object* dst = str_new();
  str_append_str(dst, src);
  EXPECT_EQ(std::string(str_data(dst)), text);
  EXPECT_EQ(std::string(str_data(src)), text);
  str_free(dst);
  str_free(src);
  for (size_t i = 1; i < before.size(); i += 2) p_free(before[i]);
  for (pool_piece* p : after) p_free(p);
}

}  // namespace
