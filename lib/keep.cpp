#include "lib/keep.h"

#include <cstdint>
#include <cstring>

#include "lib/hooks.h"
#include "lib/log.h"
#include "lib/mem.h"

namespace {

constexpr long keep_block = 60000;
constexpr long keep_link = 8;  // the link in front of a block's pieces

keep_area permanent = {nullptr, nullptr, 0, MK_LIB};

}  // namespace

void* keep_area_take(keep_area* area, long size, long align) {
  long pad = 0;
  if (area->cursor)
    pad = static_cast<long>(-reinterpret_cast<uintptr_t>(area->cursor) &
                            static_cast<uintptr_t>(align - 1));
  if (!area->cursor || area->left < size + pad) {
    // The guarded allocator hands out 8-byte aligned data, and the link in
    // front keeps the pieces so.
    char* block = static_cast<char*>(MEM_ALLOC(keep_block + keep_link, area->kind));
    std::memcpy(block, &area->blocks, sizeof area->blocks);
    area->blocks = block;
    area->cursor = block + keep_link;
    area->left = keep_block;
    pad = 0;
  }
  char* piece = area->cursor + pad;
  area->cursor += pad + size;
  area->left -= pad + size;
  return piece;
}

void keep_area_free(keep_area* area) {
  while (area->blocks) {
    char* block = static_cast<char*>(area->blocks);
    std::memcpy(&area->blocks, block, sizeof area->blocks);
    MEM_FREE(block, area->kind);
  }
  *area = keep_area{nullptr, nullptr, 0, area->kind};
}

void* mykeep(long size) {
  size = (size + 3) & ~3L;
  if (size < 0 || size > keep_block) {
    emsg("Cannot mykeep %ld bytes\n", size);
    torva_exit("mykeep failed", __FILE_NAME__, __LINE__);
    return nullptr;
  }
  // A record's size is a multiple of its alignment, so only sizes that are
  // multiples of 8 can hold pointers or 64-bit numbers.
  void* before = permanent.blocks;
  void* piece = keep_area_take(&permanent, size, size % 8 == 0 ? 8 : 4);
  if (permanent.blocks != before) mem_account(MK_XKEEP_STR, keep_block);
  return piece;
}
