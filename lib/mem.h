// Memory kinds and the debug allocator.
//
// Every allocation of the server names a memory kind and its caller's source
// position. Blocks carry guard words (size, slot, magic before the data and
// the tail bytes 'y' 'x' 'w' 'v' after it) that are checked on free. Blocks of
// up to 50000 bytes come from the small-block allocator of size classes;
// larger ones from the system heap. In the debug mode (a "debug_mem true" line
// in the configuration file) every small block is entered in a block table so
// that mem_check can verify them all, and an allocation trace is written.
//
// Counters of bytes held are 64-bit. Freeing a small block is O(1): each class
// keeps free lists, while the class and chunk model stays for the reports.
// Single-threaded: no locks.
#pragma once

#include <cstddef>
#include <cstdint>

struct string_object;

// Memory kinds: indexes into the fixed name table ("Xover Cache Str" .. "RAW").
enum mem_kind : int {
  MK_XOVER_CACHE_STR = 0,
  MK_HEAD_CACHE_STR,
  MK_XOVER_WRITE_STR,
  MK_STRKEEP_STR,
  MK_BIG_STR,
  MK_XKEEP_STR,
  MK_CHAN,
  MK_EMSG,
  MK_DB,
  MK_DIR,
  MK_DBMEM,
  MK_CMD,
  MK_TFILTER,
  MK_DOMAIN,
  MK_TOMAIL,
  MK_NNTP,
  MK_DBF,
  MK_NCMD,
  MK_GETMAIL,
  MK_SUCK,
  MK_USER,
  MK_LIB,
  MK_SARY,
  MK_PARTS,
  MK_ITEM,
  MK_FILTER,
  MK_PULL,
  MK_STR,
  MK_EXPIRE,
  MK_ML,
  MK_CONTROL,
  MK_MEM,
  MK_GROUP,
  MK_HIST,
  MK_STRDUP,
  MK_RAW,
  MK_COUNT
};

// Accounting names of string copies (mem_strdup).
enum strdup_kind : int {
  SK_GROUP = 0,
  SK_LIB,
  SK_STATUS,
  SK_IGNORE,
  SK_DB,
  SK_FILTER,
  SK_DOM,
  SK_TOMAIL,
  SK_NCMD,
  SK_NNTP,
  SK_GETMAIL,
  SK_HIST,
  SK_USER,
  SK_FEED,
  SK_CHAN,
  SK_SARY,
  SK_PARTS,
  SK_HEADER,
  SK_ITEM,
  SK_FILTER2,
  SK_EXPIRE,
  SK_ML,
  SK_SUCK,
  SK_VORN,
  SK_NAMED = 24,   // kinds with a name; only they are reported
  SK_COUNT = 100   // counters kept
};

// Name of a memory kind ("" outside the table).
const char* mem_kind_name(int kind);

// Guarded allocation charged to a kind; null for 0 bytes. The data starts on
// an 8-byte boundary. Out of memory or a negative size aborts the process
// after a "Memory exceeded" line.
void* mem_alloc(long size, int kind, const char* file, int line);
// Guarded free; the block's size is taken back from the kind. A damaged block
// is logged, dumped and the process aborts.
void mem_free(void* p, int kind, const char* file, int line);
// count x size bytes cleared, charged to no kind.
void* mem_calloc(long count, long size, const char* file, int line);
void* dbg_malloc(long size, const char* file, int line);
void dbg_free(void* p, const char* file, int line);

// Copy of a C text under kind STRDUP, counted to the strdup kind.
char* mem_strdup(const char* text, int skind);
// Frees a mem_strdup copy; null is ignored.
void mem_strfree(char* copy, int skind);

// Unguarded block with a size word, charged to RAW.
void* raw_alloc(long size);
void r_Free(void* p);

// Adds bytes (may be negative) to a kind's use; raises its maximum.
void mem_account(int kind, long bytes);
int64_t mem_kind_use(int kind);
int64_t mem_kind_max(int kind);

// Verifies every block of the debug table (debug mode only); returns 1 or
// aborts at the first damaged block.
int mem_check();
int mem_check_sorted();
int mem_check_block(void* data, const char* file);
void mem_dump_block(void* data);

int64_t mem_in_use();
int64_t mem_peak();
int64_t mem_overhead();
int64_t mem_alloc_total();
int64_t block_total();
// Name of strdup kind n and its bytes, or null when its counter is 0.
const char* strdup_kind_use(int n, int64_t* bytes);

// The memory report (manager command); the object is owned by this unit and
// rebuilt at every call.
string_object* mem_report();
void mem_exit_report();
void block_report_log();
void block_report(string_object* out);

void mem_trace_close();
void mem_debug_log(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The small-block allocator.
void* mem_block_alloc(long bytes);
void mem_block_free(void* p, const char* file, int line);

// Self-test: overruns a 5-byte block by one byte and runs mem_check.
void memdebug_die();
// Manager self-test: allocates up to n (at most 1000) 1 MB pieces from the
// system heap; returns the megabytes that could be had.
int mem_test(int mb);

// Hooks of the debug mode; they do nothing.
void mem_flush();
void mem_close();

// 1 when the debug mode is on (decided at the first allocation).
int mem_debug_mode();

// Source-position helpers: every unit passes its own file name and line.
#define MEM_ALLOC(size, kind) mem_alloc((size), (kind), __FILE_NAME__, __LINE__)
#define MEM_FREE(p, kind) mem_free((p), (kind), __FILE_NAME__, __LINE__)
