/*
 * Keeps copies of article heads in a direct-mapped table, where each group and number pair has one
 * possible slot and a put overwrites what is there. A put records the length and Message-ID beside
 * the copy, and a get works both out again from the stored text before it hands out a second copy.
 * Put, drop and clear keep the memory account in step with the lengths recorded in the occupied
 * slots.
 */
#include "newsdb/head_cache.h"

#include <cstring>

#include "lib/config.h"
#include "lib/lib_text.h"
#include "lib/log.h"
#include "lib/mem.h"
#include "lib/str.h"
#include "newsdb/item_access.h"
#include "newsdb/item_header.h"
#include "store/store_hooks.h"

namespace {

constinit head_cache_entry table[HEAD_CACHE_ENTRIES];
int slots = 200;    // entries in use (HEAD_CACHE)
int limit = 3000;   // longest head kept, in bytes (HEAD_LIMIT)
string_object* result = nullptr;  // the copy handed out by head_cache_get

// Frees the characters of a slot in use and marks it empty.
void release(head_cache_entry& e) {
  // The length stays in the entry afterwards; group -2 is what stops a later put from subtracting
  // it a second time.
  mem_account(MK_HEAD_CACHE_STR, -long(e.length));
  str_clear(e.head);
  e.group = -2;
}

// Article number 0 never counts as a hit, even if a head was put under it.
bool holds(const head_cache_entry& e, int group, int number) {
  return e.group == group && e.number == number && number != 0 && e.head;
}

// The Message-ID of a head as the cache keeps it.
void read_msgid(const string_object* head, char* out) {
  // Put and get both cut the ID at 79 characters here, so a longer one still compares equal.
  strncpy0(out, item_header(head, "Message-ID:"), HEAD_CACHE_MSGID - 1);
}

}  // namespace

int head_cache_slots() { return slots; }
int head_cache_limit() { return limit; }

head_cache_entry* head_cache_entry_at(int slot) {
  return slot >= 0 && slot < HEAD_CACHE_ENTRIES ? &table[slot] : nullptr;
}

int head_cache_slot(int group, int number) {
  // 64-bit, and never negative: numbers near the top of int must not wrap.
  long long key = (long long)group + number + 500;
  // With 200 slots, group 3 and number 1200 give 1703 % 200 = 103; a negative key leaving -50
  // becomes 150.
  long long slot = key % slots;
  return int(slot < 0 ? slot + slots : slot);
}

int head_cache_clear() {
  // Runs under the old slot count, before it is re-read: a new count changes the modulus, so
  // entries left behind would no longer be found where they lie.
  for (int i = 0; i < slots; i++)
    if (table[i].group != -2) release(table[i]);
  long n = config_num(cfg::HEAD_CACHE);
  if (n > 0) slots = n >= 11000 ? HEAD_CACHE_ENTRIES - 1 : int(n);
  long l = config_num(cfg::HEAD_LIMIT);
  if (l > 0) limit = int(l);
  return 1;
}

void head_cache_put(const string_object* head, int group, int number, int size) {
  const int len = str_len(head);
  if (len > limit) return;
  head_cache_entry& e = table[head_cache_slot(group, number)];
  if (e.group != -2) mem_account(MK_HEAD_CACHE_STR, -long(e.length));
  if (!e.head) e.head = str_new();
  str_copy(e.head, head);
  e.group = group;
  e.number = number;
  e.size = size;
  if (!e.msgid) e.msgid = static_cast<char*>(MEM_ALLOC(HEAD_CACHE_MSGID, MK_ITEM));
  read_msgid(e.head, e.msgid);
  e.length = len;
  mem_account(MK_HEAD_CACHE_STR, len);
}

string_object* head_cache_get(int group, int number) {
  const int slot = head_cache_slot(group, number);
  head_cache_entry& e = table[slot];
  if (!holds(e, group, number)) return nullptr;

  char now_id[HEAD_CACHE_MSGID];
  read_msgid(e.head, now_id);
  const int now_len = str_len(e.head);
  if (now_len != e.length) {
    emsg("item: cache len %d, %d\n", e.length, now_len);
    emsg("item: cache[%d] read %d:%d subject {%s} %p %p\n", slot, e.group, e.number,
         item_header(e.head, "Subject:"), static_cast<void*>(e.head),
         static_cast<void*>(str_data(e.head)));
    emsg("item: CACHE FAILED, RETURNING NULL, BUG IN STR ROUTINES\n");
    emsg("item: Check mid's {%s} {%s} \n", e.msgid, now_id);
    str_save_file(e.head, work_path("string.bad"));
    return nullptr;
  }
  if (std::strcmp(now_id, e.msgid) != 0) {
    emsg("item: CACHE FAILED, MID didn't match {%s} {%s} \n", e.msgid, now_id);
    return nullptr;
  }
  // Set only after both checks pass, so a refused head leaves the last article's size alone.
  item_size_set(e.size);
  if (!result) result = str_new();
  str_copy(result, e.head);
  return result;
}

void head_cache_drop(int group, int number) {
  head_cache_entry& e = table[head_cache_slot(group, number)];
  if (holds(e, group, number)) release(e);
}
