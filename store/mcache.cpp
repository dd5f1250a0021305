/*
 * Holds recent index records in a fixed ring whose slots are also linked into hash chains. An add
 * empties the slot at the current position, fills it and links it in at the head of its chain, so
 * a lookup meets newer entries first. Heads, links and filled flags describe the same entries and
 * have to change together.
 */
#include "store/mcache.h"

#include <cstring>

#include "lib/config.h"
#include "lib/hooks.h"
#include "lib/log.h"
#include "lib/mem.h"
#include "store/db_index.h"

namespace {

constexpr int CHAINS = 1000;
constexpr long WALK_LIMIT = 1000000;

// Links are ring positions + 1; 0 ends a chain.
struct mcache_state {
  db_node* ring = nullptr;
  // Tells a used slot from an empty one, since a zeroed node alone would read as gid 0, number 0.
  bool* filled = nullptr;
  int size = 0;
  int position = 0;
  int32_t head[CHAINS] = {};
  bool sized = false;
};
mcache_state mc;

int chain_of(int gid, int number) {
  // The unsigned sum keeps the index within 0 to 999 even for negative input; gid 12 and number
  // 3456 give chain 468.
  unsigned c = (static_cast<unsigned>(gid) + static_cast<unsigned>(number)) % CHAINS;
  return static_cast<int>(c);
}

bool disabled() { return config_bool(cfg::MCACHE_DISABLE) != 0; }

void release() {
  if (mc.ring) MEM_FREE(mc.ring, MK_DB);
  if (mc.filled) MEM_FREE(mc.filled, MK_DB);
  mc.ring = nullptr;
  mc.filled = nullptr;
  mc.position = 0;
  std::memset(mc.head, 0, sizeof mc.head);
}

void allocate() {
  // The size is read once after mcache_init, so mc.size keeps matching the length of the allocated
  // ring.
  if (!mc.sized) {
    mc.size = static_cast<int>(config_num(cfg::DB_INDEX_CACHE));
    mc.sized = true;
  }
  mc.ring = static_cast<db_node*>(MEM_ALLOC(static_cast<long>(sizeof(db_node)) * mc.size, MK_DB));
  mc.filled = static_cast<bool*>(MEM_ALLOC(mc.size, MK_DB));
  std::memset(mc.ring, 0, sizeof(db_node) * mc.size);
  std::memset(mc.filled, 0, mc.size);
  mc.position = 0;
  std::memset(mc.head, 0, sizeof mc.head);
}

}  // namespace

void mcache_init() {
  release();
  mc.sized = false;
}

void mcache_add(int fid, int group, int number, int offset, int length) {
  if (disabled()) return;
  if (!mc.ring) allocate();
  // Must come before the slot is overwritten: the old record's gid and number lead to the chain it
  // has to leave.
  cache_free(mc.position);
  db_node& e = mc.ring[mc.position];
  e.m = mrec{0, static_cast<int16_t>(fid), group_gid(group), number, length, offset, 0};
  int c = chain_of(e.m.gid, number);
  e.link = mc.head[c];
  mc.head[c] = mc.position + 1;
  mc.filled[mc.position] = true;
  if (++mc.position >= mc.size) mc.position = 0;
}

mrec* cache_find(int gid, int number) {
  if (disabled() || !mc.ring) return nullptr;
  long steps = 0;
  for (int32_t p = mc.head[chain_of(gid, number)]; p; p = mc.ring[p - 1].link) {
    // Bounds the walk, so links that form a cycle are reported instead of looping for ever.
    if (++steps > WALK_LIMIT) {
      emsg("loop detected %d %d \n", gid, number);
      torva_exit("cache_find", __FILE_NAME__, __LINE__);
      return nullptr;
    }
    mrec& m = mc.ring[p - 1].m;
    if (m.gid == gid && m.number == number) return &m;
  }
  return nullptr;
}

void cache_free(int position) {
  if (!mc.ring || position < 0 || position >= mc.size || !mc.filled[position]) return;
  db_node& e = mc.ring[position];
  int c = chain_of(e.m.gid, e.m.number);
  // Links lie unaligned inside the packed nodes: the walk keeps positions,
  // never an int32_t* to a link.
  int32_t before = 0;  // position + 1 of the node linking to p; 0 the head
  int32_t p = mc.head[c];
  long steps = 0;
  while (p && p != position + 1) {
    if (++steps > WALK_LIMIT) {
      emsg("loop detected %d \n", position);
      torva_exit("cache_free", __FILE_NAME__, __LINE__);
      return;
    }
    before = p;
    p = mc.ring[p - 1].link;
  }
  // An entry not found in its chain changes no link, but its slot is still emptied below.
  if (!p) {
    emsg("FATAL, M_CACHE_FREE, %d  %d:%d\n", position, e.m.gid, e.m.number);
  } else if (before) {
    mc.ring[before - 1].link = e.link;
  } else {
    mc.head[c] = e.link;
  }
  e = db_node{};
  mc.filled[position] = false;
}

// Keeps the ring allocated at its present size, unlike mcache_init.
void mcache_clear() {
  if (!mc.ring) return;
  std::memset(mc.ring, 0, sizeof(db_node) * mc.size);
  std::memset(mc.filled, 0, mc.size);
  std::memset(mc.head, 0, sizeof mc.head);
  mc.position = 0;
}
