/*
 * Keeps one growing heap block that serves both as raw scratch memory and as the array of index
 * nodes. Both uses start at the block's first byte, so scratch writes overwrite nodes held there.
 * The block is never shrunk here, and growth moves it, so pointers taken earlier go stale.
 */
#include "store/db_work.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "lib/config.h"
#include "lib/log.h"
#include "lib/mem.h"
#include "store/db_bucket.h"
#include "store/db_index.h"

namespace {

struct work_area {
  char* block;
  size_t bytes;      // size of the block
  size_t capacity;   // nodes the array may hold (0: no array)
  size_t count;      // nodes in the array
  int sort_chunk;    // computed once
};
work_area wa;

}  // namespace

void* db_work_area(size_t bytes) {
  if (!wa.block || bytes > wa.bytes) {
    // A first request for 0 bytes still allocates one byte.
    size_t size = std::max<size_t>(bytes, 1);
    if (wa.block) wmsg("Growing dbmalloc area, not serious but does use up extra memory %zu->%zu\n", wa.bytes, size);
    char* grown = static_cast<char*>(MEM_ALLOC(static_cast<long>(size), MK_DBMEM));
    if (wa.block) {
      std::memcpy(grown, wa.block, wa.bytes);
      MEM_FREE(wa.block, MK_DBMEM);
    }
    wa.block = grown;
    wa.bytes = size;
  }
  return wa.block;
}

db_node* db_nodes_alloc(size_t n) {
  db_work_area(n * sizeof(db_node));
  wmsg("mem: dbmmem malloced RESORT\n");
  wa.capacity = n;
  wa.count = 0;
  return reinterpret_cast<db_node*>(wa.block);
}

// Only the capacity is cleared; the block stays allocated for the next use.
void db_nodes_forget() {
  if (wa.capacity == 0) return;
  wmsg("mem: dbmmem freed RESORT\n");
  wa.capacity = 0;
}

void db_nodes_reset() { wa.count = 0; }

// Returns a byte offset, which stays valid when growth moves the block. With capacity 1000, the
// append at count 991 grows it to 11250.
size_t db_node_append(const db_node* node) {
  if (wa.capacity < wa.count + 10) {
    wa.capacity = wa.capacity + wa.capacity / 4 + 10000;
    db_work_area(wa.capacity * sizeof(db_node));
  }
  size_t offset = wa.count * sizeof(db_node);
  std::memcpy(wa.block + offset, node, sizeof(db_node));
  wa.count++;
  return offset;
}

db_node* db_nodes() { return reinterpret_cast<db_node*>(wa.block); }
size_t db_node_count() { return wa.count; }
size_t db_node_capacity() { return wa.capacity; }

int db_sort_chunk() {
  if (wa.sort_chunk) return wa.sort_chunk;
  long n = config_num(cfg::SORT_CHUNK);
  // Without a positive setting, 400 MB gives 8000, raised to 10000.
  if (n <= 0) n = std::clamp(db_total_mb() * 20, 10000L, 300000L);
  wa.sort_chunk = static_cast<int>(std::min(n, 1000000L));
  imsg("Index Sort chunk size is %d items\n", wa.sort_chunk);
  return wa.sort_chunk;
}

int db_node_compare(const db_node* a, const db_node* b) {
  // Groups compare unsigned, so a negative gid sorts last; article numbers compare signed.
  uint32_t ga = static_cast<uint32_t>(a->m.gid), gb = static_cast<uint32_t>(b->m.gid);
  if (ga != gb) return ga < gb ? -1 : 1;
  int32_t na = a->m.number, nb = b->m.number;
  if (na != nb) return na < nb ? -1 : 1;
  return 0;
}
