// String pool: blocks cut into pieces that hold the characters of string
// objects. Requests are served from the current block's cursor piece (a
// constant-time split in the usual case), else from the block's free lists
// by size; on a miss other blocks with room are tried the same way, then
// after sliding used pieces down (compress2, not while locked); else a new
// block is added. A freed piece merges with its free neighbours at once, so
// no request needs the merging walk (compress1) and none walks the pieces of
// a block however many strings the pool holds. p_flush compacts later blocks
// into earlier ones and returns the empty ones.
#include "lib/pool.h"

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/config.h"
#include "lib/lib_time.h"
#include "lib/log.h"
#include "lib/mem.h"

namespace {

constexpr int32_t PIECE_MAGIC = 12345;
constexpr int32_t FIRST_BLOCK = 200000;
constexpr int32_t ROOM_TO_TRY = 50000;  // blocks with less free are skipped on a miss
constexpr int LIST_LOOK = 8;  // pieces looked at on the list of the request's own size

pool_block* first_block;
pool_block* current;
int64_t in_use;
int64_t in_use_peak;
int64_t reserved;
int added_before;        // a block was added after the first
time_t last_compact;
int lock_count;

pool_piece* piece_new(char* address, int32_t size, int32_t is_free, pool_block* b) {
  auto* p = static_cast<pool_piece*>(mem_alloc(sizeof(pool_piece), MK_MEM, "mem.c", __LINE__));
  *p = pool_piece{address, PIECE_MAGIC, size, is_free, nullptr, nullptr, b, nullptr, nullptr};
  return p;
}

int list_of(int32_t size) { return size <= 1 ? 0 : std::bit_width(uint32_t(size)) - 1; }

// A free piece goes on its block's list of its size, and comes off it
// before its size changes or it is handed out.
void list_in(pool_piece* p) {
  pool_piece*& head = p->block->free_lists[list_of(p->size)];
  p->free_last = nullptr;
  p->free_next = head;
  if (head) head->free_last = p;
  head = p;
}

void list_out(pool_piece* p) {
  if (p->free_last)
    p->free_last->free_next = p->free_next;
  else
    p->block->free_lists[list_of(p->size)] = p->free_next;
  if (p->free_next) p->free_next->free_last = p->free_last;
  p->free_next = p->free_last = nullptr;
}

void piece_delete(pool_piece* p) {
  p->magic = 0;
  mem_free(p, MK_MEM, "mem.c", __LINE__);
}

pool_block* pinit(int32_t s) {
  reserved += s;
  auto* b = static_cast<pool_block*>(mem_alloc(sizeof(pool_block), MK_MEM, "mem.c", __LINE__));
  if (!b) {
    emsg("malloc failed in pinit\n");
    std::exit(3);
  }
  char* base = static_cast<char*>(mem_alloc(s, MK_MEM, "mem.c", __LINE__));
  if (!base) {
    emsg("malloc failed in pinit base %d\n", s);
    std::exit(3);
  }
  *b = pool_block{s, s, s, base, nullptr, nullptr, nullptr, {}};
  b->first = b->cursor = piece_new(base, s, 1, b);
  list_in(b->first);
  return b;
}

// Links n right after p in p's block.
void link_after(pool_piece* p, pool_piece* n) {
  n->last = p;
  n->next = p->next;
  if (p->next) p->next->last = n;
  p->next = n;
}

void unlink_piece(pool_piece* p) {
  if (p->last)
    p->last->next = p->next;
  else
    p->block->first = p->next;
  if (p->next) p->next->last = p->last;
}

// Merges p with its next piece (which is free).
void merge_next(pool_piece* p) {
  pool_piece* n = p->next;
  list_out(n);
  if (p->free) list_out(p);
  p->size += n->size;
  if (p->block->biggest < p->size) p->block->biggest = p->size;
  unlink_piece(n);
  if (p->block->cursor == n) p->block->cursor = p;
  piece_delete(n);
  p->block->cursor = p;
  if (p->free) list_in(p);
}

// Merges free piece p with the free piece before it. p's record stays (a
// caller that frees it twice must still find it), the earlier one goes.
void merge_last(pool_piece* p) {
  pool_piece* q = p->last;
  pool_block* b = p->block;
  list_out(q);
  list_out(p);
  p->address = q->address;
  p->size += q->size;
  if (b->biggest < p->size) b->biggest = p->size;
  unlink_piece(q);
  piece_delete(q);
  b->cursor = p;
  list_in(p);
}

// Splits free piece f of block b to n bytes in use; the rest follows it.
pool_piece* split(pool_block* b, pool_piece* f, int32_t n) {
  list_out(f);
  pool_piece* rest = piece_new(f->address + n, f->size - n, 1, b);
  link_after(f, rest);
  list_in(rest);
  f->size = n;
  f->free = 0;
  b->cursor = rest;
  b->biggest = rest->size;
  b->free -= n;
  return f;
}

// A free piece of at least n bytes: a few of the list of n's own size, else
// the head of any larger list (all of whose pieces fit); null when none.
pool_piece* fit(pool_block* b, int32_t n) {
  int k = list_of(n);
  int looked = 0;
  for (pool_piece* p = b->free_lists[k]; p && looked < LIST_LOOK; p = p->free_next, looked++)
    if (p->size >= n) return p;
  for (int j = k + 1; j < POOL_FREE_LISTS; j++)
    if (b->free_lists[j]) return b->free_lists[j];
  return nullptr;
}

pool_piece* take(pool_block* b, int32_t n) {
  if (b->free < n) return nullptr;
  pool_piece* f = b->cursor;
  if (!(f && f->free && f->size >= n)) f = fit(b, n);
  return f ? split(b, f, n) : nullptr;
}

int32_t new_block_size(int32_t n) {
  long item_max = config_num(cfg::ITEM_MAX);
  long s;
  if (!added_before) {
    added_before = 1;
    s = config_num(cfg::STR_START);
    if (s == 0) s = long(2.5 * double(item_max));
    if (s < 900000) s = 900000;
  } else {
    s = (n + 200000 <= 900000) ? 900000 : 2000000;
    if (s < item_max) s = item_max + 100000;
  }
  if (s < n) s = long(n) + 100000;
  return int32_t(s);
}

// Exchanges the places of two piece records of equal size (one used in
// block S, one just taken in block T), so the owner's record describes the
// bytes' new place.
void swap_places(pool_piece* a, pool_piece* b) {
  auto relink = [](pool_piece* p, pool_piece* old_self) {
    if (p->last)
      p->last->next = p;
    else
      p->block->first = p;
    if (p->next) p->next->last = p;
    if (p->block->cursor == old_self) p->block->cursor = p;
  };
  pool_piece ta = *a;
  pool_piece tb = *b;
  a->address = tb.address;
  a->next = tb.next == a ? b : tb.next;
  a->last = tb.last == a ? b : tb.last;
  a->block = tb.block;
  a->free = tb.free;
  b->address = ta.address;
  b->next = ta.next == b ? a : ta.next;
  b->last = ta.last == b ? a : ta.last;
  b->block = ta.block;
  b->free = ta.free;
  relink(a, b);
  relink(b, a);
}

// Copies the used pieces of block s into free room of block t.
void move_pieces(pool_block* s, pool_block* t) {
  if (s == t) return;
  compress1(t);
  compress2(t);
  for (pool_piece* u = s->first; u;) {
    pool_piece* next = u->next;
    if (!u->free && u->size > 0) {
      pool_piece* f = take(t, u->size);
      if (f) {
        std::memcpy(f->address, u->address, size_t(u->size));
        s->free += u->size;
        swap_places(u, f);
        f->free = 1;  // the record left in s
        list_in(f);
        next = f->next;
      }
    }
    u = next;
  }
  s->cursor = s->first;
  t->cursor = t->first;
}

}  // namespace

pool_piece* p_malloc(long n) {
  if (n == 0) {
    emsg("Error: malloc zero bytes \n");
    return nullptr;
  }
  int32_t size = int32_t((n + 3) & ~3L);
  in_use += size;
  if (in_use > in_use_peak) in_use_peak = in_use;
  if (!first_block) first_block = current = pinit(FIRST_BLOCK);
  pool_piece* p = current ? take(current, size) : nullptr;
  pool_block* served = current;
  for (pool_block* b = first_block; !p && b; b = b->next) {
    if (b->free < ROOM_TO_TRY || b->free < size) continue;
    served = b;
    if ((p = take(b, size))) break;
    // Free neighbours are merged already: only closing the gaps can help.
    if (compress2(b)) p = take(b, size);
  }
  if (!p) {
    pool_block* last = first_block;
    while (last->next) last = last->next;
    last->next = served = pinit(new_block_size(size));
    p = take(served, size);
    if (!p) {
      emsg("p_malloc failed\n");
      std::exit(1);
    }
  }
  current = served;
  return p;
}

void p_free(pool_piece* p) {
  if (p->magic != PIECE_MAGIC) {
    emsg("Panic in p_free, magic  = %d \n", p->magic);
    return;
  }
  if (p->free) {
    emsg("Panic in p_free\n");
    return;
  }
  in_use -= p->size;
  p->block->free += p->size;
  p->free = 1;
  list_in(p);
  while (p->next && p->next->free) merge_next(p);
  while (p->last && p->last->free) merge_last(p);
}

void pool_lock() { lock_count++; }
void pool_unlock() {
  if (lock_count > 0) lock_count--;
}
int pool_locked() { return lock_count > 0; }

void compress1(pool_block* b) {
  for (pool_piece* p = b->first; p; p = p->next) {
    if (!p->free) continue;
    while (p->next && p->next->free) merge_next(p);
    if (p->size > b->biggest) b->biggest = p->size;
  }
  b->cursor = b->first;
}

int compress2(pool_block* b) {
  if (lock_count > 0) {
    debugmsg("mem: compress2 can't due to lock\n");
    return 0;
  }
  pool_piece* p = b->first;
  while (p) {
    if (!p->free) {
      p = p->next;
      continue;
    }
    while (p->next && p->next->free) merge_next(p);
    pool_piece* u = p->next;
    if (!u) break;
    // Slide the used piece down into the gap; the gap moves up behind it.
    std::memmove(p->address, u->address, size_t(u->size));
    u->address = p->address;
    p->address += u->size;
    unlink_piece(u);
    u->next = p;
    u->last = p->last;
    if (p->last)
      p->last->next = u;
    else
      b->first = u;
    p->last = u;
  }
  b->cursor = b->first;
  for (pool_piece* q = b->first; q; q = q->next)
    if (q->free && q->size > b->biggest) b->biggest = q->size;
  return 1;
}

void pool_compact() {
  // Moving pieces breaks raw pointers that a lock holder keeps.
  if (lock_count > 0) return;
  time_t t = now();
  if (t - last_compact < 600) return;
  last_compact = t;
  if (!first_block) return;
  current = nullptr;
  pool_block* target = first_block;
  pool_block* src = first_block;
  while (src->next) {
    int32_t before = target->biggest;
    move_pieces(src->next, target);
    if (target->biggest != before) {
      src = src->next;
      continue;
    }
    // Nothing fitted: try the next target; once the target is the block
    // being emptied, no earlier block is left for it and the next one comes.
    target = target->next;
    if (target == src->next) src = src->next;
  }
}

void pool_trim() { p_flush(); }

void p_flush() {
  current = nullptr;
  if (!first_block) return;
  int statik = config_bool(cfg::STRINGS_STATIC);
  if (!statik) pool_compact();
  for (pool_block* b = first_block; b; b = b->next) {
    compress1(b);
    compress2(b);
  }
  if (statik) return;
  pool_free_empty();
}

void pool_free_empty() {
  if (!first_block || config_bool(cfg::STRINGS_STATIC)) return;
  current = nullptr;
  pool_block* prev = first_block;
  for (pool_block* b = first_block->next; b;) {
    pool_block* next = b->next;
    bool empty = b->free == b->size;
    for (pool_piece* p = b->first; empty && p; p = p->next)
      if (!p->free) empty = false;
    if (!empty) {
      prev = b;
      b = next;
      continue;
    }
    imsg_flush("Freeing string block that is empty %p size %d\n", static_cast<void*>(b), b->size);
    reserved -= b->size;
    for (pool_piece* p = b->first; p;) {
      pool_piece* n = p->next;
      piece_delete(p);
      p = n;
    }
    mem_free(b->base, MK_MEM, "mem.c", __LINE__);
    prev->next = next;
    mem_free(b, MK_MEM, "mem.c", __LINE__);
    b = next;
  }
}

const char* pool_block_line(int n) {
  static char line[200];
  pool_block* b = first_block;
  for (int i = 0; b && i < n; i++) b = b->next;
  if (!b) return "";
  long used = 0;
  int pieces = 0;
  for (pool_piece* p = b->first; p; p = p->next) {
    if (p->free) continue;
    used += p->size;
    pieces++;
  }
  std::snprintf(line, sizeof line, "  Block [%d] Used %8ldk of %8dk in %d pieces, free %d %ld \r\n",
                n, used / 1000, b->size / 1000, pieces, b->free, long(b->size) - used);
  return line;
}

const char* pool_stats() {
  static char text[100];
  std::snprintf(text, sizeof text, "%ldk/%ldk/%ldk", long(in_use / 1000), long(in_use_peak / 1000),
                long(reserved / 1000));
  return text;
}

namespace {
void dump_pieces(pool_block* b) {
  for (pool_piece* p = b->first; p; p = p->next)
    imsg("Piece %p size %d free %d last %p\n", static_cast<void*>(p), p->size, p->free,
         static_cast<void*>(p->last));
}
}  // namespace

void pool_dump() {
  long total = 0;
  for (pool_block* b = first_block; b; b = b->next) {
    imsg("==Block size %d biggest %d upto %p \n", b->size, b->biggest, static_cast<void*>(b->cursor));
    dump_pieces(b);
    total += b->size;
  }
  imsg("Total pmalloced %ld \n", total);
}

void pool_dump_block(pool_block* b) {
  imsg("Block size %d biggest %d upto %p \n", b->size, b->biggest, static_cast<void*>(b->cursor));
  dump_pieces(b);
}

int64_t pool_in_use() { return in_use; }
int64_t pool_reserved() { return reserved; }
pool_block* pool_first_block() { return first_block; }
