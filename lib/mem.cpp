// Memory kinds, the guarded allocator and the small-block allocator.
//
// Guarded block (dbg_block), as laid out in memory:
//   int32 size | int32 revb (debug table slot) | int32 magic 0x12345678 |
//   size data bytes | 'y' 'x' 'w' 'v'
// Small-block allocator: each class is a chain of chunks; a chunk is an area
// of `blocks` blocks of `stride` ints whose first int is 0 while the block is
// free and the class width while it is in use; the caller gets the address
// after that int. Free blocks of a chunk form a free list threaded through
// their second int, and each class keeps a list of chunks with free blocks, so
// both allocation and free are O(1) (finding a block's chunk is one ordered
// map lookup). Strides are widths rounded up to even ints so that guarded
// data lands on 8-byte boundaries.
#include "lib/mem.h"

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "lib/hooks.h"
#include "lib/log.h"
#include "lib/pool.h"
#include "lib/str.h"

namespace {

// Indexed by the MK_ kind number, so the order must follow that enum. The wording counts too:
// mem_report sorts the kinds by whether the name contains " Str" with the blank, so "BIG Str" goes
// into the string total while "STR" and "STRDUP" do not.
constexpr const char* kind_names[MK_COUNT + 1] = {
    "Xover Cache Str", "Head Cache Str", "Xover Write Str", "STRKEEP Str", "BIG Str",
    "XKEEP Str",       "CHAN",           "EMSG",            "DB",          "DIR",
    "DBMEM",           "CMD",            "TFILTER",         "DOMAIN",      "TOMAIL",
    "NNTP",            "DBF",            "NCMD",            "GETMAIL",     "SUCK",
    "USER",            "LIB",            "SARY",            "PARTS",       "ITEM",
    "FILTER",          "PULL",           "STR",             "EXPIRE",      "ML",
    "CONTROL",         "MEM",            "GROUP",           "HIST",        "STRDUP",
    "RAW",             nullptr};

// Indexed by SK_ number. Only the first SK_NAMED kinds have a name; strdup_use has room for
// SK_COUNT, and whatever is counted past the named ones is never listed by strdup_kind_use.
constexpr const char* strdup_names[SK_NAMED] = {
    "Group", "LIB",  "STATUS", "IGNORE", "DB",     "FILTER",  "DOM",    "TOMAIL",
    "NCMD",  "NNTP", "GETMAIL", "HIST",  "USER",   "FEED",    "CHAN",   "SARY",
    "PARTS", "HEADER", "ITEM",  "FILTER2", "EXPIRE", "ML",    "SUCK",   "VORN"};

constexpr int32_t MAGIC = 0x12345678;
// dbg_malloc and dbg_free both compare the block's size with this limit to choose between the heap
// and mem_block_alloc, so the two tests must stay the same or a block goes back to the wrong
// allocator.
constexpr long SMALL_MAX = 50000;       // larger guarded blocks come from the heap
// The 12 bytes of dbg_head plus the 4 tail bytes; it must change with either of them.
constexpr long GUARD = 16;              // guard overhead of a guarded block
constexpr long WAY_TOO_BIG = 900000000;
constexpr int TABLE_SIZE = 200000;      // debug block table entries
constexpr const char tail[4] = {'y', 'x', 'w', 'v'};

// The first int doubles as the free list link once the block is back in its chunk, so after a free
// only the ints behind it are still zero. revb is 0 when the block was not entered in the debug
// table and -2 when the table was full.
struct dbg_head {
  int32_t size;
  int32_t revb;
  int32_t magic;
};

// The file name is kept as a pointer, not copied, so callers must pass text that outlives the
// block, such as __FILE__.
struct dbg_entry {
  const char* file;
  int line;
  dbg_head* block;  // null = free entry
};

struct block_chunk {
  int32_t* area;          // blocks x stride ints
  int32_t width;          // class width in ints (header int included)
  int32_t blocks;
  int32_t used;
  int32_t hint;           // index of the block handed out last
  double ints_requested;
  double ints_given;
  block_chunk* next;      // next chunk of the class
  int32_t stride;         // ints between block starts
  int32_t fresh;          // blocks from here on were never handed out
  int32_t free_head;      // first block of the free list, -1 none
  int32_t in_avail;       // 1 while on the class's list of chunks with room
  block_chunk* next_avail;
};

// The first chunk is made together with the class and never released, so first and last are not
// null once class_add has run; mem_block reads last without a test because of that.
struct block_class {
  int32_t width;
  int32_t first_blocks;
  block_chunk* first;
  block_chunk* last;      // last chunk of the chain
  block_chunk* avail;     // chunks with a free block
};

constexpr int MAX_CLASSES = 32;
// Width in ints and blocks of the first chunk. Widths must rise, since mem_block_alloc takes the
// first class that is wide enough. The smallest is 2: a free block needs one int for its zero
// header and one for the free list link.
constexpr int32_t initial_classes[][2] = {{2, 1000},  {5, 1000},  {12, 1000}, {13, 1000},
                                          {20, 100},  {60, 40},   {80, 40},   {100, 40},
                                          {200, 40},  {290, 4},   {320, 100}};

int64_t kind_use[MK_COUNT];
int64_t kind_max[MK_COUNT];
int64_t strdup_use[SK_COUNT];
int64_t held;          // bytes of live guarded and raw blocks
int64_t peak;
int64_t overhead;      // GUARD per live guarded block
int64_t alloc_total;   // bytes held through mem_alloc
// The only way mem_alloc, mem_free and mem_strfree learn the size of the block just handled. It
// must be read before any other allocation or free takes place.
int64_t last_size;     // size of the block last allocated or freed
int64_t total_blocks;  // bytes of all chunk areas and plain allocations

int mode_decided;
int debug_mode;
dbg_entry* table;
int table_cursor;
// Highest slot ever used, -1 before the first. It never falls, so the checks can stop here instead
// of walking all 200000 entries.
int table_high = -1;

FILE* trace_file;
long trace_count;
const char* trace_name = "mem1.log";

FILE* debug_file;

block_class classes[MAX_CLASSES];
int nclasses;
// A plain pointer made by the first chunk and never deleted, so no destructor takes the map away
// while blocks are still being freed at exit.
std::map<uintptr_t, block_chunk*>* chunk_map;  // area start -> chunk

string_object* report;

[[noreturn]] void die() {
  emsg_close();
  std::abort();
}

void raise_peak() {
  if (held > peak) peak = held;
}

// ---- small-block allocator ---------------------------------------------------

void block_class_init(block_chunk* c, int32_t width, int32_t blocks) {
  // Rounds up to an even count: 5 becomes 6, 13 becomes 14, 12 stays. A block then starts on an
  // 8-byte boundary, and guarded data, 4 bytes of block header and 12 of dbg_head further on,
  // lands 16 bytes after it.
  int32_t stride = (width + 1) & ~1;
  size_t bytes = size_t(blocks) * size_t(stride) * 4;
  // The zeroed area matters: a header of 0 marks a block as free, so blocks not handed out yet
  // already read as free to mem_block_free.
  c->area = static_cast<int32_t*>(std::calloc(size_t(blocks) * size_t(stride), 4));
  if (!c->area) {
    imsg("Memory allocation failed in str\n");
    torva_exit("Memory", "str.c", __LINE__);
    std::abort();
  }
  total_blocks += int64_t(bytes);
  if (total_blocks > 4000000)
    debugmsg("Block Total Increased by %ld to %ld (%d:%d)\n", long(bytes), long(total_blocks),
             blocks, width);
  c->width = width;
  c->blocks = blocks;
  c->used = 0;
  c->hint = 0;
  c->ints_requested = 0;
  c->ints_given = 0;
  c->next = nullptr;
  c->stride = stride;
  c->fresh = 0;
  c->free_head = -1;
  c->in_avail = 0;
  c->next_avail = nullptr;
  if (!chunk_map) chunk_map = new std::map<uintptr_t, block_chunk*>();
  (*chunk_map)[reinterpret_cast<uintptr_t>(c->area)] = c;
}

// Puts the new chunk at the end of the class's chain and at the head of its avail list, so the
// next mem_block call on the class takes from it.
block_chunk* chunk_new(block_class* k, int32_t blocks) {
  auto* c = static_cast<block_chunk*>(std::malloc(sizeof(block_chunk)));
  if (!c) {
    emsg("Memhistory\n");
    torva_exit("Memory", "str.c", __LINE__);
    std::abort();
  }
  block_class_init(c, k->width, blocks);
  if (k->last)
    k->last->next = c;
  else
    k->first = c;
  k->last = c;
  c->in_avail = 1;
  c->next_avail = k->avail;
  k->avail = c;
  return c;
}

void class_add(int32_t width, int32_t blocks) {
  block_class* k = &classes[nclasses++];
  *k = block_class{width, blocks, nullptr, nullptr, nullptr};
  chunk_new(k, blocks);
}

void block_setup() {
  for (auto& c : initial_classes) class_add(c[0], c[1]);
}

// Makes the next on-demand class: 550/1, 1100/1, 2020/8, then doubling.
void class_add_next() {
  // The eleven initial classes are counted from 1, so the first class made on demand is number 12.
  // From number 15 on the width doubles: 4040, 8080, 16160 and so on.
  int n = nclasses + 1;  // counting from 1
  if (n == 12)
    class_add(550, 1);
  else if (n == 13)
    class_add(1100, 1);
  else if (n == 14)
    class_add(2020, 8);
  else
    class_add(classes[nclasses - 1].width * 2, 1);
}

// Takes a block from the chunk at the head of the avail list, making a chunk when the list is
// empty. The request serves only the usage figures; the caller has already made sure that it fits
// the class width.
void* mem_block(block_class* k, int32_t request) {
  block_chunk* c = k->avail;
  if (!c) {
    // Narrow classes double their chunk each time (1000, 2000, 4000 blocks for width 5), which
    // keeps the number of chunks low. Wide ones repeat the same count, so classes that start with
    // one block stay at one block a chunk and chunk_release can give them back.
    int32_t blocks = k->last->width < 1000 ? k->last->blocks * 2 : k->last->blocks;
    c = chunk_new(k, blocks);
  }
  int32_t i;
  // Returned blocks are used before fresh ones. The fresh index spares threading a new chunk into
  // a free list: blocks beyond it are simply the ones not yet touched.
  if (c->free_head >= 0) {
    i = c->free_head;
    c->free_head = c->area[size_t(i) * size_t(c->stride) + 1];
  } else if (c->fresh < c->blocks) {
    i = c->fresh++;
  } else {
    emsg("Shouldn't ever get here in mem_block\n");
    torva_exit("mem block", "str.c", __LINE__);
    std::abort();
  }
  c->used++;
  // The chunk is the head of the avail list here, so taking it off needs no search. mem_block_free
  // puts it back when one of its blocks is returned.
  if (c->free_head < 0 && c->fresh >= c->blocks) {  // full: leave the list
    k->avail = c->next_avail;
    c->next_avail = nullptr;
    c->in_avail = 0;
  }
  c->ints_requested += request;
  c->ints_given += c->width;
  c->hint = i;
  int32_t* b = c->area + size_t(i) * size_t(c->stride);
  b[0] = c->width;
  b[1] = 0;
  return b + 1;
}

// Finds the chunk whose area holds the header, or null. upper_bound gives the first area starting
// beyond the address, so the one before it is the only candidate, and the end test rejects an
// address in the gap after that area.
block_chunk* chunk_of(const int32_t* header) {
  if (!chunk_map || chunk_map->empty()) return nullptr;
  auto it = chunk_map->upper_bound(reinterpret_cast<uintptr_t>(header));
  if (it == chunk_map->begin()) return nullptr;
  --it;
  block_chunk* c = it->second;
  const int32_t* end = c->area + size_t(c->blocks) * size_t(c->stride);
  if (header >= end) return nullptr;
  return c;
}

block_class* class_of_width(int32_t width) {
  for (int i = 0; i < nclasses; i++)
    if (classes[i].width == width) return &classes[i];
  return nullptr;
}

// A chunk of a single block (the large classes) goes back to the system
// once its block is freed, unless it is its class's first: large buffers
// of closed connections must not stay with the process. True when freed.
bool chunk_release(block_class* k, block_chunk* c) {
  // The class's first chunk stays, so a class is never without one. The used count must already be
  // lowered by the caller.
  if (!k || c->blocks != 1 || c->used != 0 || k->first == c) return false;
  block_chunk* before = k->first;
  while (before && before->next != c) before = before->next;
  if (!before) return false;
  before->next = c->next;
  if (k->last == c) k->last = before;
  // A single-block chunk whose block was in use was full and so off the list. The walk covers the
  // case where it is still linked, which would leave a pointer to freed memory.
  for (block_chunk** a = &k->avail; *a; a = &(*a)->next_avail) {
    if (*a != c) continue;
    *a = c->next_avail;
    break;
  }
  // The map entry must go before the area is freed, or chunk_of would match later addresses with a
  // chunk that no longer exists.
  chunk_map->erase(reinterpret_cast<uintptr_t>(c->area));
  total_blocks -= int64_t(c->stride) * 4;
  std::free(c->area);
  std::free(c);
  return true;
}

// ---- debug block table and trace -------------------------------------------

void decide_mode() {
  if (mode_decided) return;
  // Set before the setting is asked for, so an allocation made during that call returns here at
  // once instead of coming round again.
  mode_decided = 1;
  debug_mode = debug_mem_setting();
  if (debug_mode) {
    table = static_cast<dbg_entry*>(std::calloc(TABLE_SIZE, sizeof(dbg_entry)));
    if (!table) debug_mode = 0;
  }
}

// Searches from the slot used last to the end, then once more from 0, so slots freed behind the
// cursor come back into use only after the search wraps. -2 means the table is full: the block is
// then used without an entry, which dbg_free recognises by the negative number.
int table_slot() {
  for (int pass = 0; pass < 2; pass++) {
    for (int i = pass ? 0 : table_cursor; i < TABLE_SIZE; i++) {
      if (!table[i].block) {
        table_cursor = i;
        if (i > table_high) table_high = i;
        return i;
      }
    }
  }
  emsg("Too many memory blocks for debug code\n");
  return -2;
}

void trace_line(void* block, long size, const char* file, int line) {
  trace_count++;
  if (trace_count > 200000) trace_count = 100000;
  if (trace_count == 100000) {
    if (trace_file) std::fclose(trace_file);
    trace_name = "mem2.log";
    trace_file = std::fopen(trace_name, "w");
  } else if (!trace_file) {
    // Only the very first line empties the file. After mem_trace_close the next line opens it for
    // appending, so what was traced before is kept.
    trace_file = std::fopen(trace_name, trace_count == 1 ? "w" : "a");
  }
  if (trace_file)
    std::fprintf(trace_file, "%ld %ld %p %ld %s:%d\n", long(held), long(alloc_total), block, size,
                 file, line);
}

dbg_head* head_of(void* data) {
  return reinterpret_cast<dbg_head*>(static_cast<char*>(data) - sizeof(dbg_head));
}
char* data_of(dbg_head* h) { return reinterpret_cast<char*>(h) + sizeof(dbg_head); }

long addr(const void* p) { return long(reinterpret_cast<intptr_t>(p)); }

// Returns 1 for an intact block, 0 after logging what is damaged. The size is tested before it is
// used to find the tail, since a damaged size would lead to a read far outside the block.
int check_head(dbg_head* h, const char* file) {
  if (h->magic != MAGIC) {
    emsg("mem: cMagic1 lost %p %x, %s \n", static_cast<void*>(h), unsigned(h->magic), file);
    return 0;
  }
  if (h->size < 0 || h->size > 12000000) {
    emsg("mem: cMagic 1 lost size %p %x, %s \n", static_cast<void*>(h), unsigned(h->size), file);
    return 0;
  }
  // Above 2000 bytes a good head is enough here; the first tail byte of such a block is looked at
  // when dbg_free takes it.
  if (h->size > 2000) return 1;
  const unsigned char* t = reinterpret_cast<unsigned char*>(data_of(h)) + h->size;
  const char* what = nullptr;
  if (t[0] != 'y')
    what = "mem: cMagic2 lost %p %x, %s \n";
  else if (t[1] != 'x')
    what = "mem: cMagic3 lost %p %x, %s \n";
  else if (t[2] != 'w')
    what = "mem: cMagic4 lost %p %x, %s \n";
  else if (t[3] != 'v')
    what = "mem: cMagic5 lost %p %x, %s \n";
  if (!what) return 1;
  emsg(what, static_cast<void*>(h), unsigned(t[0]), file);
  return 0;
}

void dump_head(dbg_head* h) {
  emsg("mem: pnt %ld size=%d revb=%d, magic=%x \n", addr(h), h->size, h->revb, unsigned(h->magic));
  if (debug_mode && h->revb >= 0 && h->revb < TABLE_SIZE && table[h->revb].block)
    emsg("mem: Allocated [%d] %s:%d [%ld]\n", h->revb, table[h->revb].file, table[h->revb].line,
         addr(table[h->revb].block));
  // This runs on damaged blocks, so an impossible size is taken as 0 and the tail is then looked
  // for right behind the head.
  long size = h->size < 0 ? 0 : h->size;
  if (size > 12000000) size = 0;
  const unsigned char* t = reinterpret_cast<unsigned char*>(data_of(h)) + size;
  emsg("mem: Magic2 [%ld]=%x \n", size + 12, unsigned(t[0]));
  // Words of the block counted from its size word; only words inside it.
  const int32_t* w = reinterpret_cast<const int32_t*>(h);
  // Words 0 to 2 are the head and data starts at word 3. A size of 100 gives 116 / 4 = 29 words, 0
  // to 28, with the tail in word 28. Word -1 is the int in front of the head, for a small block
  // its class width.
  long words = (size + GUARD) / 4;
  auto show = [&](long from, long to) {
    for (long i = std::max(from, -1L); i <= to && i < words; i++) emsg("Data [%ld] = %x \n", i, unsigned(w[i]));
  };
  show(3, 9);
  show(size / 4 - 9, size / 4 + 4);
  show(-1, 4);
}

}  // namespace

// ---- accounting --------------------------------------------------------------

const char* mem_kind_name(int kind) {
  return kind >= 0 && kind < MK_COUNT ? kind_names[kind] : "";
}

// Bytes are negative when a block is given back. The maximum only ever rises, and a kind out of
// range is ignored.
void mem_account(int kind, long bytes) {
  if (kind < 0 || kind >= MK_COUNT) return;
  kind_use[kind] += bytes;
  if (kind_use[kind] > kind_max[kind]) kind_max[kind] = kind_use[kind];
}

int64_t mem_kind_use(int kind) { return kind >= 0 && kind < MK_COUNT ? kind_use[kind] : 0; }
int64_t mem_kind_max(int kind) { return kind >= 0 && kind < MK_COUNT ? kind_max[kind] : 0; }
int64_t mem_in_use() { return held; }
int64_t mem_peak() { return peak; }
int64_t mem_overhead() { return overhead; }
int64_t mem_alloc_total() { return alloc_total; }
int64_t block_total() { return total_blocks; }
int mem_debug_mode() {
  decide_mode();
  return debug_mode;
}

// Null both for a number without a name and for a kind with nothing in use; bytes is set only when
// a name is returned, so look at the result first.
const char* strdup_kind_use(int n, int64_t* bytes) {
  if (n < 0 || n >= SK_NAMED || strdup_use[n] == 0) return nullptr;
  if (bytes) *bytes = strdup_use[n];
  return strdup_names[n];
}

// ---- guarded allocation --------------------------------------------------------

void* dbg_malloc(long size, const char* file, int line) {
  decide_mode();
  if (size == 0) return nullptr;
  if (size < 0) {
    emsg("Memory exceeded %s:%d, NEGATIVE %ld bytes \n", file, line, size);
    die();
  }
  held += size;
  overhead += GUARD;
  raise_peak();
  if (size > WAY_TOO_BIG) {
    emsg("Memory exceeded %s:%d, WAY TOO BIG %ld bytes \n", file, line, size);
    die();
  }
  dbg_head* h;
  if (size > SMALL_MAX) {
    debugmsg("mem: large malloc %s:%d %ld bytes\n", file, line, size);
    // 4 bytes in front keep the data 16-byte aligned.
    char* raw = static_cast<char*>(std::malloc(size_t(size + GUARD + 4)));
    h = raw ? reinterpret_cast<dbg_head*>(raw + 4) : nullptr;
  } else {
    h = static_cast<dbg_head*>(mem_block_alloc(size + GUARD));
  }
  if (debug_mode) trace_line(h, size, file, line);
  if (!h) {
    emsg("Memory exceeded %s:%d, %ld bytes, total %ld \n", file, line, size, long(held));
    die();
  }
  // Blocks reused from a chunk and blocks from malloc may hold old data; mem_calloc relies on this
  // clearing.
  std::memset(h, 0, size_t(size + GUARD));
  h->size = int32_t(size);
  h->revb = 0;
  // Only small blocks enter the table, so mem_check and mem_check_sorted do not see those from the
  // heap.
  if (debug_mode && size <= SMALL_MAX) {
    h->revb = table_slot();
    if (h->revb >= 0) table[h->revb] = dbg_entry{file, line, h};
  }
  h->magic = MAGIC;
  std::memcpy(data_of(h) + size, tail, 4);
  last_size = size;
  return data_of(h);
}

// Checks magic, size and first tail byte in that order, because each step relies on the one before
// to be readable. Any damage is dumped and ends the process, as going on would spread it into the
// free lists. A null pointer is only logged.
void dbg_free(void* p, const char* file, int line) {
  if (!p) {
    emsg("Free NULL pointer %s %d \n", file, line);
    last_size = 0;
    return;
  }
  dbg_head* h = head_of(p);
  if (h->magic != MAGIC) {
    emsg("Magic1 lost %ld %x, %s %d \n", addr(h), unsigned(h->magic), file, line);
    // Closing the trace writes out its buffered lines, which abort need not do.
    mem_trace_close();
    mem_check_sorted();
    dump_head(h);
    die();
  }
  if (h->size < 0) {
    emsg("Size stuffed up \n");
    mem_trace_close();
    dump_head(h);
    mem_check_sorted();
    die();
  }
  unsigned char t0 = static_cast<unsigned char>(data_of(h)[h->size]);
  if (t0 != 'y') {
    emsg("Magic2 lost %ld, %s %d \n", addr(h), file, line);
    mem_trace_close();
    emsg("Magic2 lost %x, %s %d \n", unsigned(t0), file, line);
    emsg("Block size=%d pointer %d, magic %x \n", h->size, h->revb, unsigned(h->magic));
    mem_check_sorted();
    dump_head(h);
    die();
  }
  long size = h->size;
  last_size = size;
  held -= size;
  overhead -= GUARD;
  if (size > SMALL_MAX) {
    // Frees from 4 bytes before the head, the address malloc gave to dbg_malloc. Heap blocks have
    // no table slot, so this path leaves before the table is looked at.
    h->magic = 0;
    std::free(reinterpret_cast<char*>(h) - 4);
    return;
  }
  if (debug_mode && h->revb >= 0) {
    dbg_entry& e = table[h->revb];
    // The slot must still name this very block; otherwise the slot number in the head or the table
    // itself has been overwritten.
    if (e.block != h) {
      emsg("Free pointers don't match %s:%d\n", e.file ? e.file : "", e.line);
      mem_check_sorted();
      die();
    }
    e.block = nullptr;
    e.file = nullptr;
  }
  // Clearing at least the header kills the magic, so a second free is caught.
  std::memset(h, 0, size_t(std::max<long>(size, sizeof(dbg_head))));
  mem_block_free(h, file, line);
}

// Adds accounting by kind to dbg_malloc. The block must be given back with mem_free and the same
// kind, or one kind stays too high and the other goes below zero.
void* mem_alloc(long size, int kind, const char* file, int line) {
  void* p = dbg_malloc(size, file, line);
  if (!p) return nullptr;
  mem_account(kind, last_size);
  alloc_total += last_size;
  return p;
}

void mem_free(void* p, int kind, const char* file, int line) {
  dbg_free(p, file, line);
  if (!p) return;
  mem_account(kind, -last_size);
  alloc_total -= last_size;
}

void* mem_calloc(long count, long size, const char* file, int line) {
  long bytes;
  // A negative or overflowing product is turned into a size just above the limit, 900000001, so
  // dbg_malloc logs the caller's file and line and ends the process instead of returning a block
  // that is too short.
  if (count < 0 || size < 0 || __builtin_mul_overflow(count, size, &bytes)) bytes = WAY_TOO_BIG + 1;
  return dbg_malloc(bytes, file, line);  // already cleared
}

// The terminator is counted, so even a copy of "" takes 1 byte and is a real block, not null.
char* mem_strdup(const char* text, int skind) {
  size_t n = std::strlen(text) + 1;
  auto* copy = static_cast<char*>(mem_alloc(long(n), MK_STRDUP, "memdebug.c", __LINE__));
  std::memcpy(copy, text, n);
  if (skind >= 0 && skind < SK_COUNT) strdup_use[skind] += long(n);
  return copy;
}

// Null is passed over silently here, while mem_free logs it. The amount taken off comes from the
// block's head, so it matches the allocation even if the text was shortened since.
void mem_strfree(char* copy, int skind) {
  if (!copy) return;
  mem_free(copy, MK_STRDUP, "memdebug.c", __LINE__);
  if (skind >= 0 && skind < SK_COUNT) strdup_use[skind] -= last_size;
}

// A lighter block than the guarded one: a size int, then the data, with no magic, no tail and no
// clearing. It must be freed with r_Free, as dbg_free would look for a head that is not there.
void* raw_alloc(long size) {
  if (size == 0) return nullptr;
  if (size < 0) {
    emsg("Memory negative alloc %ld\n", size);
    die();
  }
  held += size;
  raise_peak();
  auto* p = static_cast<int32_t*>(mem_block_alloc(size + 4));
  if (!p) {
    emsg("Memory exceeded %ld bytes, total %ld \n", size, long(held));
    die();
  }
  p[0] = int32_t(size);
  mem_account(MK_RAW, size);
  return p + 1;
}

void r_Free(void* data) {
  if (!data) {
    emsg("Free NULL pointer \n");
    return;
  }
  int32_t* p = static_cast<int32_t*>(data) - 1;
  if (p[0] <= 0) {
    emsg("Size stuffed up %d\n", p[0]);
    die();
  }
  held -= p[0];
  mem_account(MK_RAW, -p[0]);
  p[0] = 0;
  mem_block_free(p, "r_Free", 0);
}

// ---- small-block allocator -----------------------------------------------------

void* mem_block_alloc(long bytes) {
  if (nclasses == 0) block_setup();
  if (bytes <= 0) return nullptr;
  // The bytes rounded up to whole ints, plus one int for the block header. A guarded block of 10
  // bytes asks for 26, so (26 + 7) / 4 = 8 ints, and the class of width 12 serves it.
  long request = (bytes + 7) / 4;
  if (request > 10000) debugmsg("mem: malloc sz=%ld*int \n", request);
  for (int i = 0;; i++) {
    // Classes are added until one is wide enough, each with its first chunk. With only the initial
    // classes, a request of 3000 ints makes 550, 1100, 2020 and 4040 and is served by the last.
    if (i == nclasses) {
      if (nclasses == MAX_CLASSES) break;
      class_add_next();
    }
    if (classes[i].width >= request) return mem_block(&classes[i], int32_t(request));
  }
  debugmsg("mem: Real malloc used %ld \n", request);
  auto* p = static_cast<int32_t*>(std::malloc(size_t(request) * 4 + 4));
  if (!p) {
    emsg("Mem_malloc failed\n");
    return nullptr;
  }
  total_blocks += request * 4;
  emsg("Block Total Increased by %ld to %ld\n", request * 4, long(total_blocks));
  // The request stands where a class width would. It is wider than every class, and that is how
  // mem_block_free tells a heap block that lies in no chunk.
  p[0] = int32_t(request);
  return p + 1;
}

// Takes the address mem_block_alloc returned; the int before it says what the block is. An address
// that is no block start, or whose header does not fit its chunk, is logged and ends in
// torva_exit.
void mem_block_free(void* p, const char* file, int line) {
  int32_t* header = static_cast<int32_t*>(p) - 1;
  int32_t width = header[0];
  block_chunk* c = chunk_of(header);
  if (!c) {
    if (nclasses > 0 && width > classes[nclasses - 1].width) {
      imsg("mem: free real malloc? %p \n", p);
      emsg("Free called from MEM_FREE, I didn't expect this\n");
      total_blocks -= long(width) * 4;
      std::free(header);
      return;
    }
  } else {
    long offset = header - c->area;
    // A free block (header 0) or a header of another width is not ours to free.
    if (offset % c->stride == 0 && width == c->width && width != 0) {
      int32_t i = int32_t(offset / c->stride);
      header[0] = 0;
      header[1] = c->free_head;
      c->free_head = i;
      c->used--;
      block_class* k = class_of_width(c->width);
      // After a release the chunk is gone, so nothing below may touch it.
      if (chunk_release(k, c)) return;
      // The flag keeps a chunk that never filled up from being linked twice, which would make the
      // list run in a circle.
      if (!c->in_avail) {
        c->in_avail = 1;
        c->next_avail = k->avail;
        k->avail = c;
      }
      return;
    }
  }
  emsg("mem: free shouldn't happen here %p\n", p);
  emsg("mem: free called at %s:%d\n", file, line);
  torva_exit("mem dofree", "str.c", __LINE__);
}

// ---- checks --------------------------------------------------------------------

int mem_check_block(void* data, const char* file) { return check_head(head_of(data), file); }

void mem_dump_block(void* data) { dump_head(head_of(data)); }

// Does nothing outside debug mode. It returns 1 when all blocks in the table are intact; on the
// first damaged one it logs the surroundings and ends the process.
int mem_check() {
  if (!debug_mode) return 1;
  imsg("mem: Mem check called blocks %d \n", table_high);
  int checked = 0;
  for (int i = 0; i <= table_high; i++) {
    dbg_entry& e = table[i];
    if (!e.block) continue;
    checked++;
    if (!check_head(e.block, e.file)) {
      emsg("mem: Corruption at [%d] %s:%d\n", i, e.file, e.line);
      mem_check_sorted();
      die();
    }
  }
  imsg("mem: Mem check tested %d/%d memory blocks still active \n", checked, table_high);
  return 1;
}

// Logs only and always returns 1, so callers that must stop call die themselves. The order array
// comes straight from malloc, which leaves the allocator under examination untouched.
int mem_check_sorted() {
  if (!debug_mode) return 1;
  int n = table_high + 1;
  auto* order = static_cast<int*>(std::malloc(sizeof(int) * size_t(n > 0 ? n : 1)));
  if (!order) return 1;
  for (int i = 0; i < n; i++) order[i] = i;
  // Highest address first, with free slots, whose block is null, at the end. Neighbours in this
  // order are neighbours in memory: the entry after a damaged block is the one below it, whose
  // overrun would reach it.
  std::sort(order, order + n, [](int a, int b) {
    return reinterpret_cast<uintptr_t>(table[a].block) > reinterpret_cast<uintptr_t>(table[b].block);
  });
  auto show = [&](int pos, bool dump) {
    if (pos < 0 || pos >= n || !table[order[pos]].block) return;
    dbg_entry& e = table[order[pos]];
    emsg("mem: Block [%d:%d] %s:%d -> %p\n", pos, order[pos], e.file, e.line,
         static_cast<void*>(e.block));
    check_head(e.block, e.file);
    if (dump) dump_head(e.block);
  };
  int seen = 0;
  for (int pos = 0; pos < n; pos++) {
    dbg_entry& e = table[order[pos]];
    if (!e.block) continue;
    seen++;
    if (check_head(e.block, e.file)) continue;
    emsg("mem: Corruption at [%d:%d] %s:%d\n", pos, order[pos], e.file, e.line);
    for (int k = pos - 4; k <= pos + 3; k++) show(k, false);
    for (int k = pos - 2; k <= pos + 1; k++) show(k, true);
  }
  std::free(order);
  imsg("mem: Mem check tested %d memory blocks still active \n", seen);
  return 1;
}

// ---- reports -------------------------------------------------------------------

string_object* mem_report() {
  if (!report) report = str_new();
  str_reset(report);
  for (int i = 0; i < 1000; i++) {
    const char* line = pool_block_line(i);
    if (!*line) break;
    str_append(report, line);
  }
  for (int i = 0; i < SK_NAMED; i++) {
    int64_t bytes;
    if (const char* name = strdup_kind_use(i, &bytes))
      str_printf(report, "  Strdup %ldk %s\n", long(bytes / 1000), name);
  }
  int64_t str_kinds = 0, other_kinds = 0;
  for (int k = 0; k < MK_COUNT; k++) {
    str_printf(report, "Memory use %8ldk for {%s} Max %ldk\r\n", long(kind_use[k] / 1000),
               kind_names[k], long(kind_max[k] / 1000));
    // String kinds go into "Total misc" only; "total all" is the other kinds plus the guard
    // overhead.
    if (std::strstr(kind_names[k], " Str"))
      str_kinds += kind_use[k];
    else
      other_kinds += kind_use[k];
  }
  str_printf(report, "Memory use %8ldk for {dbi.idx}\r\n", dbf_buffer_bytes() / 1000);
  str_printf(report, "Total misc %ldk, total malloc %ldk, wasted %ldk total all %ldk  %ldk\r\n",
             long(str_kinds / 1000), long(other_kinds / 1000), long(overhead / 1000),
             long((other_kinds + overhead) / 1000), long(alloc_total / 1000));
  str_append(report, hist_status_line());
  str_append(report, group_status_line());
  return report;
}

void mem_exit_report() {
  imsg_flush("Memory allocation tables at time of exit\n");
  for (int k = 0; k < MK_COUNT; k++)
    imsg_flush("mem: Memory use %8ldk for {%s} Max %ldk\n", long(kind_use[k] / 1000), kind_names[k],
               long(kind_max[k] / 1000));
  for (int i = 0; i < 1000; i++) {
    const char* line = pool_block_line(i);
    if (!*line) break;
    imsg_flush("mem: %s", line);
  }
  imsg_flush("mem: %s", hist_status_line());
  imsg_flush("mem: %s", group_status_line());
}

namespace {
// Walks the classes and chunks, handing each report line (without its
// "mem:"/"block:" word) to emit.
template <typename Emit>
void block_report_walk(Emit emit) {
  char line[200];
  long grand = 0;
  for (int i = 0; i < nclasses; i++) {
    const block_class& k = classes[i];
    long used = 0, reserved = 0;
    for (block_chunk* c = k.first; c; c = c->next) {
      // The share of the handed out ints that was asked for, summed over the chunk's life and not
      // lowered by frees. Requests of 8 ints in the class of width 12 give about 0.67; the 0.001
      // avoids dividing by zero in an unused chunk.
      std::snprintf(line, sizeof line, "  Size %d, used %d %g\n", c->blocks, c->used,
                    c->ints_requested / (c->ints_given + 0.001));
      emit(line);
      used += long(c->used) * k.width * 4;
      // Counted by width, not stride, so odd classes show less than block_total holds for them:
      // 1000 blocks of width 5 count 20000 bytes here but take 24000.
      reserved += long(c->blocks) * k.width * 4;
    }
    std::snprintf(line, sizeof line, "     Summary width %d,   %ld/%ld \n", k.width * 4, used,
                  reserved);
    emit(line);
    grand += reserved;
  }
  std::snprintf(line, sizeof line, " Allocated more, Grand total %ld\n", grand);
  emit(line);
}
}  // namespace

void block_report_log() {
  block_report_walk([](const char* line) { imsg("mem:%s", line); });
}

void block_report(string_object* out) {
  block_report_walk([out](const char* line) {
    str_append(out, "block:");
    str_append(out, line);
  });
}

void mem_trace_close() {
  if (trace_file) std::fclose(trace_file);
  trace_file = nullptr;
}

void mem_debug_log(const char* format, ...) {
  if (!debug_file) {
    // The oldest file goes first and each rename moves into the name just vacated. In the reverse
    // order one file would be carried through all the names and overwrite the others.
    std::remove("mem.debug_5");
    std::rename("mem.debug_4", "mem.debug_5");
    std::rename("mem.debug_3", "mem.debug_4");
    std::rename("mem.debug_2", "mem.debug_3");
    std::rename("mem.debug", "mem.debug_2");
    debug_file = std::fopen("mem.debug", "w");
    if (!debug_file) {
      filemsg("Can't open mem.debug\n");
      return;
    }
  }
  char buf[8000];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  std::fputs(buf, debug_file);
  // Flushed after every message, so the text is in the file even if the process dies right after.
  // A message is cut at 7999 characters.
  std::fflush(debug_file);
}

// Damages a block on purpose to show that the checks end the process. In debug mode mem_check
// finds the lost 'y' and stops there.
void memdebug_die() {
  auto* p = static_cast<char*>(MEM_ALLOC(5, MK_MEM));
  std::memcpy(p, "eeeee", 6);  // the terminator lands on the first tail byte
  mem_check();
  // Without the debug table nothing has looked yet: the free finds it.
  MEM_FREE(p, MK_MEM);
}

// Takes up to mb pieces of 1000000 bytes straight from malloc, so the totals kept here do not
// move, and returns how many it got. The cap matches the size of the pieces array; zero or less
// allocates nothing.
int mem_test(int mb) {
  if (mb > 1000) mb = 1000;
  void* pieces[1000];
  int got = 0;
  for (; got < mb; got++) {
    emsg("Allocated %d MB\n", got);
    pieces[got] = std::malloc(1000000);
    if (!pieces[got]) break;
    // Writing to the piece makes the system really provide the memory, which malloc alone may only
    // promise.
    std::memset(pieces[got], 1, 1000000);
  }
  for (int i = got - 1; i >= 0; i--) {
    emsg("Freeing, Allocated %d MB\n", i + 1);
    std::free(pieces[i]);
  }
  emsg("Test completed \n");
  return got;
}

void mem_flush() {}
void mem_close() {}
