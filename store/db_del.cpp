/*
 * Answers whether an article's bytes in a bucket are already freed, from a hash table that
 * del_load fills from the bucket's .del file. Each load replaces the single shared list, so the
 * queries that follow speak of the bucket loaded last. Parsed lines are checked for duplicates,
 * appended to parallel arrays and linked into a chain; lookups walk that chain, and del_names also
 * tries the record's Xref pairs.
 */
#include "store/db_del.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/config.h"
#include "lib/hooks.h"
#include "lib/log.h"
#include "lib/mem.h"
#include "store/db_bucket.h"
#include "store/db_scan.h"
#include "store/group_access.h"

namespace {

constexpr int CHAINS = 1000;
constexpr long STEP_LIMIT = 1000000;

struct del_list {
  int capacity = 0;
  int32_t* gid = nullptr;
  int32_t* number = nullptr;
  int32_t* length = nullptr;
  int32_t* next = nullptr;
  // Index of the newest entry in each chain, -1 when empty; next links to older entries.
  int32_t head[CHAINS];
  int count = 0;
  int fid = -1;  // the bucket whose list is loaded
};
del_list dl;

int chain_of(int gid, int number) {
  // The remainder keeps the sum's sign, so -3 becomes chain 3; 12 + 1990 gives chain 2.
  long c = (static_cast<long>(gid) + number) % CHAINS;
  return static_cast<int>(c < 0 ? -c : c);
}

bool listed(int32_t gid, int32_t number) {
  for (int i = dl.head[chain_of(gid, number)]; i >= 0; i = dl.next[i])
    if (dl.gid[i] == gid && dl.number[i] == number) return true;
  return false;
}

void clear_list() {
  // Old array entries need no wiping: they are unreachable until rewritten and linked again.
  for (int32_t& h : dl.head) h = -1;
  dl.count = 0;
}

}  // namespace

void bucket_items_init(long value) {
  if (dl.capacity) return;
  if (value <= 0) {
    value = 15000;
    if (config_num(cfg::BUCKET_SIZE) > 10000000) value = config_num(cfg::BUCKET_SIZE) / 1000;
  }
  dl.capacity = static_cast<int>(value);
  imsg("Items in a bucket (bucket_items) set to %d\n", dl.capacity);
  long bytes = 4L * dl.capacity;
  dl.gid = static_cast<int32_t*>(MEM_ALLOC(bytes, MK_DB));
  dl.number = static_cast<int32_t*>(MEM_ALLOC(bytes, MK_DB));
  dl.length = static_cast<int32_t*>(MEM_ALLOC(bytes, MK_DB));
  dl.next = static_cast<int32_t*>(MEM_ALLOC(bytes, MK_DB));
  clear_list();
}

int bucket_items() { return dl.capacity; }

int del_load(int fid) {
  if (!dl.capacity) bucket_items_init(config_num(cfg::BUCKET_ITEMS));
  // Cleared before the open, so a missing file leaves no entries of the previous bucket.
  clear_list();
  dl.fid = fid;
  FILE* f = std::fopen(del_name(fid), "r");
  if (!f) return 0;
  char line[592];
  while (std::fgets(line, sizeof line, f)) {
    char* rest = line;
    long words[3] = {0, 0, 0};
    int found = 0;
    while (found < 3) {
      char* end;
      long v = std::strtol(rest, &end, 10);
      // strtol consumed nothing, so no number is left: "12 345" stops with found at 2 and length
      // 0.
      if (end == rest) break;
      words[found++] = v;
      rest = end;
    }
    if (found < 2) continue;
    // A line repeated (after a crash, or a second kill of the article)
    // names bytes already counted.
    if (listed(static_cast<int32_t>(words[0]), static_cast<int32_t>(words[1]))) continue;
    if (dl.count >= dl.capacity) {
      emsg("FATAL: Too many items in one file %d, increase bucket_items in torva.conf to %d\n", fid, dl.count * 2);
      break;
    }
    int i = dl.count++;
    dl.gid[i] = static_cast<int32_t>(words[0]);
    dl.number[i] = static_cast<int32_t>(words[1]);
    dl.length[i] = static_cast<int32_t>(words[2]);
    int c = chain_of(dl.gid[i], dl.number[i]);
    // The old head must be saved before it is replaced, or the entry would link to itself.
    dl.next[i] = dl.head[c];
    dl.head[c] = i;
  }
  std::fclose(f);
  return 1;
}

int del_this(int gid, int number) {
  // Until the arrays are allocated the heads are not -1, and a walk would follow null pointers.
  if (!dl.capacity) return 0;
  long steps = 0;
  for (int i = dl.head[chain_of(gid, number)]; i >= 0; i = dl.next[i]) {
    if (++steps > STEP_LIMIT) {
      emsg("Loop in del_this() %d:%d\n", gid, number);
      torva_exit("loop in del_this ", __FILE_NAME__, __LINE__);
      return 0;
    }
    if (dl.gid[i] == gid && dl.number[i] == number) return 1;
  }
  return 0;
}

int del_names(int gid, int number, const char* record, long length) {
  if (del_this(gid, number)) return 1;
  if (dl.count == 0) return 0;
  bool named = false;
  record_xref_each(record, length, [&](const char* name, int name_length, int n) {
    // Keeps a match from being overwritten by a later pair that is not listed.
    if (named) return;
    char group[101];
    std::snprintf(group, sizeof group, "%.*s", name_length < 100 ? name_length : 100, name);
    int g = group_find(group);
    named = g >= 0 && del_this(group_gid(g), n);
  });
  return named ? 1 : 0;
}

int del_count() { return dl.count; }
int del_loaded() { return dl.fid; }

long del_total() {
  long sum = 0;
  for (int i = 0; i < dl.count; i++) sum += dl.length[i];
  return sum;
}
