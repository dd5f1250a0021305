#include "lib/keep.h"

#include "lib/hooks.h"
#include "lib/log.h"
#include "lib/mem.h"

namespace {

constexpr long keep_block = 60000;

char* keep_cursor = nullptr;  // next free byte of the current block
long keep_left = 0;           // bytes left behind the cursor

}  // namespace

void* mykeep(long size) {
  size = (size + 3) & ~3L;
  if (keep_left < size || !keep_cursor) {
    if (size < 0 || size > keep_block) {
      emsg("Cannot mykeep %ld bytes\n", size);
      torva_exit("mykeep failed", __FILE_NAME__, __LINE__);
      return nullptr;
    }
    keep_cursor = static_cast<char*>(MEM_ALLOC(keep_block, MK_LIB));
    keep_left = keep_block;
    mem_account(MK_XKEEP_STR, keep_block);
  }
  void* piece = keep_cursor;
  keep_cursor += size;
  keep_left -= size;
  return piece;
}
