// The upstream number list of getnext.
#include "store/replic.h"

#include <cstdint>
#include <cstring>

#include "lib/config.h"
#include "lib/lib_text.h"
#include "lib/mem.h"
#include "store/group_access.h"

namespace {

constexpr int PAIRS = 99;
constexpr int NAME_SLOT = 100;  // bytes per name: at most 99 characters

struct replic_pair {
  char name[NAME_SLOT];
  int number;
};

replic_pair* pairs = nullptr;  // PAIRS slots, allocated on first use
int npairs = 0;
int numbering = 0;
// Only replic_set changes this. replic_clear, replic_parse and replic_from_groups refill or empty
// the list without touching it.
int placed = 0;  // the list is a peer's placement (replic_set)

// The name need not end in a zero byte, as replic_parse passes a pointer into its text, so the
// length decides. Pairs past the 99th are dropped silently.
void add_pair(const char* name, long name_len, int number) {
  if (npairs >= PAIRS) return;
  if (!pairs) pairs = static_cast<replic_pair*>(MEM_ALLOC(PAIRS * sizeof(replic_pair), MK_GROUP));
  replic_pair& p = pairs[npairs++];
  // One byte stays free for the ending zero: a name of 120 characters keeps its first 99.
  if (name_len > NAME_SLOT - 1) name_len = NAME_SLOT - 1;
  std::memcpy(p.name, name, name_len);
  p.name[name_len] = 0;
  lib_lower(p.name);
  p.number = number;
}

}  // namespace

void replic_parse(const char* text) {
  if (!text || !*text) return;
  npairs = 0;
  const char* p = text;
  while (*p && npairs < PAIRS) {
    // Two separators in a row give a length of 0, in which no colon is found, so the empty word is
    // skipped.
    long len = static_cast<long>(std::strcspn(p, " ,\t\n"));
    const char* colon = static_cast<const char*>(std::memchr(p, ':', len));
    if (colon) {
      char number[32];
      // For "misc.test:42" the word has 12 characters and the colon is at 9, which leaves 2 for
      // the number.
      long nlen = len - (colon + 1 - p);
      strncpy0(number, colon + 1, nlen < 31 ? nlen : 31);
      add_pair(p, colon - p, lib_atoi(number));
    }
    p += len;
    // At the end of the text p must stay on the zero byte, or the loop would read past it.
    if (*p) p++;
  }
}

int replic_set(const char* text) {
  npairs = 0;
  if (!text || !*text) {
    numbering = 0;
    placed = 0;
    return 0;
  }
  numbering = 1;
  placed = 1;
  replic_parse(text);
  return 1;
}

int replic_too_far(int high, int n) {
  if (!placed) return 0;
  long jump = config_num(cfg::REPLIC_JUMP);
  // The subtraction is done in 64 bits so that it cannot overflow an int. With a high mark of 500
  // and a jump of 1000000, 1000500 still passes and 1000501 is too far.
  return static_cast<int64_t>(n) - high > jump;
}

void replic_from_groups(int n, const int* groups, const int* numbers) {
  npairs = 0;
  for (int i = 0; i < n && npairs < PAIRS; i++) {
    const char* name = group_name_lc(groups[i]);
    add_pair(name, static_cast<long>(std::strlen(name)), numbers[i]);
  }
}

void replic_set_one(int g, int n) { replic_from_groups(1, &g, &n); }

void replic_use(int on) { numbering = on; }

void replic_clear() { npairs = 0; }

int replic_first() { return npairs > 0 ? pairs[0].number : 0; }

int replic_numbering() { return numbering; }

int replic_count() { return npairs; }

// The pointer leads into the first slot, so its text changes when the list is filled again.
const char* replic_first_name() { return npairs > 0 ? pairs[0].name : ""; }

// Without a match *number keeps the caller's value.
int replic_find(const char* lower_name, int* number) {
  for (int i = 0; i < npairs; i++) {
    if (lib_strcasecmp(pairs[i].name, lower_name) == 0) {
      *number = pairs[i].number;
      return 1;
    }
  }
  return 0;
}
