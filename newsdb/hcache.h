// Bodies of header-only groups: the body cache.
//
// A table of slots, each holding one article fetched from the header host
// in the file hcache_path(slot), indexed in the work area's bodies2.idx (32
// bytes a slot). Only present slots survive a restart. The cache is bounded
// by slot count and bytes and trimmed, with hysteresis, when a request is
// made. A slot given to another article gets a new generation, so whoever
// still works on the old one can tell. Single-threaded.
#pragma once

#include <cstdint>
#include <ctime>

struct string_object;

enum { HC_FREE = 0, HC_ALLOCATED, HC_PRESENT, HC_REQUESTED, HC_FAILED };
enum { HC_TOUCH_REQUEST = 0, HC_TOUCH_ACTIVITY };

// Start-up: the slot table loaded from bodies2.idx (present slots whose file
// is there at its saved size; the rest cleaned).
void hcache_init();
// The slot count HEADER_BODY_N / HEADER_BODY_MB give.
int hcache_slot_count();
// The file of a slot: <HEADER_PATH or WORKAREA>/<slot/100>/b_<slot>.itm.
const char* hcache_path(int slot);
// The slot last given the article, in any state; -1 when none.
int hcache_find(int gid, int number);
// A new slot for the article (state allocated, counted in use); -1 when
// every slot is being fetched or sent to a reader (a trim freed none).
int hcache_add(int gid, int number);
// A free slot found by hcache_find taken up again for its article: counted
// in use. 1 when taken.
int hcache_take_up(int slot);
// Writes the slot's record to bodies2.idx; 0 on failure.
int hcache_save_slot(int slot);
// Frees a present, allocated or failed slot and deletes its file.
void hcache_free(int slot);
// The article was deleted: its body leaves the cache; a fetch of it under
// way fails as gone (code 0).
void hcache_forget(int gid, int number);
// Frees slots round the cache (never keep, never a requested or a held
// one) while it is over its bounds, in one walk round it at most. It starts
// at 10 free slots and frees up to 20 (a tenth and a fifth of a cache under
// 100 slots, at least 1), or at 105% of HEADER_BODY_MB and frees to 110%.
void hcache_trim(int keep);
// A reader sending the slot's body holds it, and trimming passes a held
// slot by. Each hold is released with the generation the reader took the
// slot at; a release after the slot changed hands is ignored.
void hcache_hold(int slot);
void hcache_release(int slot, unsigned generation);
// The slot fails with the error code (1: try later, 0: gone) and text.
void hcache_fail(int slot, int code, const char* format, ...) __attribute__((format(printf, 3, 4)));
// A requested slot silent for HEADER_TIMEOUT seconds fails.
void hcache_timeout(int slot);
// The slot's fields and its generation (0 / -1 / free for a bad slot).
int hcache_gid(int slot);
int hcache_state(int slot);
unsigned hcache_generation(int slot);
void hcache_set_state(int slot, int state);
// Sets the last-request or activity time (seconds).
void hcache_touch(int slot, int what, time_t when);
// The fetch completed: present, its size counted and saved.
void hcache_present(int slot, int64_t size);
// Counts a request for the status line, or (remote) one sent upstream.
void hcache_count_request(int remote);
int hcache_in_use();
int hcache_count();
double hcache_total();

// Up to length bytes of the article being fetched into a body-cache slot,
// from byte offset; *next gets the offset after them, -1 after the last
// piece. Empty while nothing more has arrived; null on failure.
string_object* hcache_read(int slot, int offset, int length, int* next);
// The slot's article number (0 for a bad slot).
int hcache_number(int slot);
// Non-zero for an error that asks the reader to try later (0 for a bad slot).
int hcache_errcode(int slot);
// The slot's error text, "No Error" when none.
const char* hcache_error(int slot);
// The body cache's status line for the manager.
const char* hcache_status();
// Builds the body cache's index again from its files; the slots being
// fetched keep their fetch.
void rebuild_hcache();
