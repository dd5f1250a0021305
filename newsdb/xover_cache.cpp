// Overview memory cache and write-behind.
#include "newsdb/xover_cache.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "lib/config.h"
#include "lib/log.h"
#include "lib/mem.h"
#include "lib/str.h"
#include "newsdb/xover_file.h"
#include "store/group_access.h"
#include "store/store_hooks.h"

namespace {

constexpr int CACHE_RECORD_MAX = 400;

// ---- Memory cache: parallel arrays of S slots ----
//
// The records lie in fixed places of one area of their own, CACHE_RECORD_MAX
// bytes a slot, not in the string pool: a full cache holds thousands of
// long-lived records, and as pool pieces scattered among the short-lived
// strings of every article they made each pool request walk past them.
// Taking a slot over writes in place; nothing is allocated after set-up.

struct memory_cache {
  int size = 0;                    // S; 0 until the first use
  int32_t* group = nullptr;        // -1: empty
  int32_t* number = nullptr;
  int16_t* length = nullptr;       // bytes of the slot's record
  char* text = nullptr;            // slot s's record at s * CACHE_RECORD_MAX
  string_object* hit = nullptr;    // the record last given out by a lookup
  // The slot worked out last: a walk through a group asks for the next
  // number, whose slot follows without a division.
  int last_group = -1;
  int last_number = -1;
  int last_slot = 0;
};

memory_cache mc;

void cache_setup() {
  if (mc.size) return;
  mc.size = int(config_num(cfg::XOVER_CACHE));
  mc.group = static_cast<int32_t*>(MEM_ALLOC(long(sizeof(int32_t)) * mc.size, MK_ITEM));
  mc.number = static_cast<int32_t*>(MEM_ALLOC(long(sizeof(int32_t)) * mc.size, MK_ITEM));
  mc.length = static_cast<int16_t*>(MEM_ALLOC(long(sizeof(int16_t)) * mc.size, MK_ITEM));
  mc.text = static_cast<char*>(MEM_ALLOC(long(CACHE_RECORD_MAX) * mc.size, MK_ITEM));
  mc.hit = str_new_size(CACHE_RECORD_MAX + 1);
  for (int i = 0; i < mc.size; i++) {
    mc.group[i] = -1;
    mc.number[i] = 0;
    mc.length[i] = 0;
  }
}

char* slot_text(int s) { return mc.text + long(s) * CACHE_RECORD_MAX; }

// Empties slot s, taking its record off the account.
void slot_empty(int s) {
  if (mc.group[s] >= 0) mem_account(MK_XOVER_CACHE_STR, -mc.length[s]);
  mc.group[s] = -1;
  mc.length[s] = 0;
}

// ---- Write-behind: one list per group, newest first ----

struct held_record {
  string_object* rec;
  int32_t group;
  int32_t number;
  held_record* next;
};

// Groups with held records: one bit per group and one summary bit per word
// of those, so the next group in turn is found without walking the table.
struct group_bits {
  uint64_t* words = nullptr;    // bit g: group g has a list
  uint64_t* summary = nullptr;  // bit w: words[w] is not zero
  int nwords = 0;
  int nsummary = 0;

  void setup(int groups) {
    nwords = (groups + 63) / 64;
    nsummary = (nwords + 63) / 64;
    words = static_cast<uint64_t*>(MEM_ALLOC(long(sizeof(uint64_t)) * nwords, MK_ITEM));
    summary = static_cast<uint64_t*>(MEM_ALLOC(long(sizeof(uint64_t)) * nsummary, MK_ITEM));
    for (int i = 0; i < nwords; i++) words[i] = 0;
    for (int i = 0; i < nsummary; i++) summary[i] = 0;
  }
  void release() {
    MEM_FREE(words, MK_ITEM);
    MEM_FREE(summary, MK_ITEM);
    words = summary = nullptr;
    nwords = nsummary = 0;
  }
  void set(int g) {
    words[g / 64] |= uint64_t(1) << (g % 64);
    summary[g / 4096] |= uint64_t(1) << ((g / 64) % 64);
  }
  void clear(int g) {
    int w = g / 64;
    words[w] &= ~(uint64_t(1) << (g % 64));
    if (!words[w]) summary[w / 64] &= ~(uint64_t(1) << (w % 64));
  }
  // The lowest group at or above `from` with a list, or -1.
  int next(int from) const {
    if (from < 0) from = 0;
    int w = from / 64;
    if (w >= nwords) return -1;
    uint64_t bits = words[w] & (~uint64_t(0) << (from % 64));
    if (bits) return w * 64 + __builtin_ctzll(bits);
    int wb = w + 1;
    for (int s = wb / 64; s < nsummary; s++) {
      uint64_t sb = summary[s];
      if (s == wb / 64) sb &= ~uint64_t(0) << (wb % 64);
      if (sb) {
        int word = s * 64 + __builtin_ctzll(sb);
        return word * 64 + __builtin_ctzll(words[word]);
      }
    }
    return -1;
  }
};

struct write_behind {
  bool ready = false;            // W read
  long limit = 0;                // W; 0 or below: off
  int groups = 0;                // list heads
  held_record** lists = nullptr;
  group_bits pending;
  long held = 0;                 // records held over all groups
  int next_group = 0;            // round-robin position
};

write_behind wb;

void write_behind_setup() {
  if (wb.ready) return;
  wb.ready = true;
  wb.limit = config_num(cfg::XOVER_WRITE_CACHE);
  if (wb.limit <= 0) return;
  wb.groups = group_max();
  wb.lists = static_cast<held_record**>(MEM_ALLOC(long(sizeof(held_record*)) * wb.groups, MK_ITEM));
  for (int g = 0; g < wb.groups; g++) wb.lists[g] = nullptr;
  wb.pending.setup(wb.groups);
  wb.held = 0;
  wb.next_group = 0;
}

void write_behind_release() {
  if (wb.lists) {
    MEM_FREE(wb.lists, MK_ITEM);
    wb.lists = nullptr;
    wb.pending.release();
  }
  wb.groups = 0;
  wb.ready = false;
}

}  // namespace

// ---- Memory cache ------------------------------------------------------------------

int xover_cache_slot(int group, int number) {
  cache_setup();
  if (group == mc.last_group && group >= 0 && number == mc.last_number + 1 && number > 0 &&
      number % 20000 != 0) {
    mc.last_number = number;
    mc.last_slot = mc.last_slot + 1 == mc.size ? 0 : mc.last_slot + 1;
    return mc.last_slot;
  }
  int32_t a = int32_t(group) % 20003 * 2000 % 30001;
  int32_t s = (a + int32_t(number) % 20000) % mc.size;
  mc.last_group = group;
  mc.last_number = number;
  mc.last_slot = s < 0 ? -s : s;
  return mc.last_slot;
}

int xover_cache_held_in(int group, int from, int to) {
  // Number after number: xover_cache_slot steps to the next slot without a hash.
  for (long n = from; n <= to; n++) {
    int s = xover_cache_slot(group, int(n));
    if (mc.group[s] == group && mc.number[s] == n) return int(n);
  }
  return -1;
}

std::string_view xover_cache_peek(int group, int number) {
  int s = xover_cache_slot(group, number);
  if (mc.group[s] != group || mc.number[s] != number) return {};
  return {slot_text(s), size_t(mc.length[s])};
}

string_object* xover_cache_get(int group, int number) {
  std::string_view cached = xover_cache_peek(group, number);
  if (!cached.data()) return nullptr;
  str_set_bytes(mc.hit, cached.data(), long(cached.size()));
  return mc.hit;
}

void xover_cache_put(int group, int number, string_object* record) {
  if (!record || config_bool(cfg::XOVER_CACHE_DISABLE) || str_len(record) > CACHE_RECORD_MAX)
    return;
  int s = xover_cache_slot(group, number);
  slot_empty(s);
  int n = str_len(record);
  std::memcpy(slot_text(s), str_data(record), size_t(n));
  mc.length[s] = int16_t(n);
  mc.group[s] = group;
  mc.number[s] = number;
  mem_account(MK_XOVER_CACHE_STR, n);
}

void xover_cache_drop(int group, int number) {
  int s = xover_cache_slot(group, number);
  if (mc.group[s] != group || mc.number[s] != number) return;
  slot_empty(s);
}

// ---- Write-behind --------------------------------------------------------------------

void xover_write_cache_init() {
  if (wb.ready) {
    xover_write_cache_flush();
    write_behind_release();
  }
  write_behind_setup();
}

int xover_write_behind_on() {
  write_behind_setup();
  return wb.limit > 0;
}

void xover_queue(int group, int number, string_object* record, int forced) {
  if (!xover_write_behind_on()) {
    xover_write(group, number, record, forced);
    return;
  }
  if (!record || group < 0 || group >= wb.groups) return;
  auto* node = static_cast<held_record*>(MEM_ALLOC(sizeof(held_record), MK_ITEM));
  node->rec = str_new();
  str_copy(node->rec, record);
  node->group = group;
  node->number = number;
  node->next = wb.lists[group];
  wb.lists[group] = node;
  wb.pending.set(group);
  mem_account(MK_XOVER_WRITE_STR, str_len(record));
  wb.held++;
  if (wb.held > wb.limit) xover_write_cache_step();
}

void xover_write_cache_step() {
  if (!xover_write_behind_on() || wb.held == 0) return;
  int g = wb.pending.next(wb.next_group);
  if (g < 0) g = wb.pending.next(0);
  if (g < 0) return;
  wb.next_group = g + 1;
  xover_write_group(g);
}

void xover_write_group(int group) {
  if (!xover_write_behind_on() || group < 0 || group >= wb.groups) return;
  // The list is newest first: turn it round to write in queue order.
  held_record* in_order = nullptr;
  for (held_record* node = wb.lists[group]; node;) {
    held_record* next = node->next;
    node->next = in_order;
    in_order = node;
    node = next;
  }
  wb.lists[group] = nullptr;
  wb.pending.clear(group);
  int written = 0;
  while (in_order) {
    held_record* node = in_order;
    in_order = node->next;
    xover_write(group, node->number, node->rec, 1);
    mem_account(MK_XOVER_WRITE_STR, -str_len(node->rec));
    str_free(node->rec);
    MEM_FREE(node, MK_ITEM);
    wb.held--;
    written++;
  }
  debugmsg("item: Wrote xover cache for group %s, %d items\n", group_name(group), written);
}

void xover_write_cache_flush() {
  if (!xover_write_behind_on()) return;
  for (int g = wb.pending.next(0); g >= 0; g = wb.pending.next(g + 1)) xover_write_group(g);
}

void xover_cache_reset() {
  if (mc.size) {
    for (int i = 0; i < mc.size; i++) slot_empty(i);
    MEM_FREE(mc.group, MK_ITEM);
    MEM_FREE(mc.number, MK_ITEM);
    MEM_FREE(mc.length, MK_ITEM);
    MEM_FREE(mc.text, MK_ITEM);
    str_free(mc.hit);
    mc = memory_cache{};
  }
  for (int g = 0; wb.lists && g < wb.groups; g++) {
    while (held_record* node = wb.lists[g]) {
      wb.lists[g] = node->next;
      mem_account(MK_XOVER_WRITE_STR, -str_len(node->rec));
      str_free(node->rec);
      MEM_FREE(node, MK_ITEM);
    }
  }
  write_behind_release();
  wb = write_behind{};
}
