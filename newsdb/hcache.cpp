/*
 * Keeps article bodies in a fixed table of slots, one file per slot, with the slot records
 * mirrored in bodies2.idx so that finished bodies survive a restart. hcache_init must run first;
 * it loads the records and recount drops those whose file does not match. A lookup goes through
 * hcache_find; a miss takes a slot with hcache_add, passes through HC_REQUESTED and ends in
 * hcache_present or hcache_fail, while hcache_read hands out what the file holds so far. All
 * functions share the one table hc, and a slot's generation number tells late readers and fetches
 * that it has changed hands.
 */
#include "newsdb/hcache.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "lib/config.h"
#include "lib/hooks.h"
#include "lib/lib_file.h"
#include "lib/lib_time.h"
#include "lib/log.h"
#include "lib/str.h"

namespace {

// Caps the count worked out from the megabytes; a configured HEADER_BODY_N is taken as it stands.
constexpr int SLOTS_MAX = 100000;
constexpr int RECORD = 32;

struct slot_rec {  // the 32 bytes of bodies2.idx
  int32_t state;
  int32_t gid;
  int32_t number;
  int32_t last_request;
  int32_t size;
  int32_t error_ref;  // always 0 on disk
  int32_t errcode;
  int32_t activity;
};
// Records are read and written as raw memory at slot * 32, so a change of size would shift every
// record in an existing index.
static_assert(sizeof(slot_rec) == RECORD);

struct cache {
  bool ready = false;
  int count = 0;
  std::vector<slot_rec> slots;
  std::vector<std::string> errors;
  std::vector<uint32_t> generations;
  // Readers sending each slot's body now (hcache_hold); a new generation
  // starts with none.
  std::vector<int> holders;
  // (gid, number) to the slot last given that article, whatever its state.
  std::unordered_map<uint64_t, int> by_article;
  // Free slots under the mark, lowest first. Slots from the mark upwards are not listed here;
  // hcache_add reaches them by raising the mark.
  std::set<int> free_below_mark;
  int in_use = 0;
  int mark = 0;
  // Bytes, added by hcache_present and taken off by hcache_free; a double, compared in units of
  // 1000000 with the configured megabytes.
  double total = 0;
  int cursor = 0;
  long requests = 0, remote = 0, fetched = 0, served = 0;
};
cache hc;

// The casts to 32 bits keep a negative number from spreading its sign into the gid half. Gid 3,
// number 7 gives 0x300000007.
uint64_t key_of(int gid, int number) { return (uint64_t(uint32_t(gid)) << 32) | uint32_t(number); }

bool valid(int slot) { return hc.ready && slot >= 0 && slot < hc.count; }

const char* index_path() { return work_path("bodies2.idx"); }

double megabytes() { return double(config_num(cfg::HEADER_BODY_MB)); }

void drop_article(int slot) {
  const slot_rec& r = hc.slots[size_t(slot)];
  auto it = hc.by_article.find(key_of(r.gid, r.number));
  // The article may since have been given another slot; that newer entry must stay.
  if (it != hc.by_article.end() && it->second == slot) hc.by_article.erase(it);
}

// The slot changes hands: readers and fetches still inside it learn it from
// the generation, and their holds no longer count.
void new_generation(int slot) {
  hc.generations[size_t(slot)]++;
  hc.holders[size_t(slot)] = 0;
}

// A slot loses whatever it held.
void clean(int slot, const char* line) {
  slot_rec& r = hc.slots[size_t(slot)];
  const char* path = hcache_path(slot);
  file_delete(path);
  debugmsg(line, path);
  r.state = HC_FREE;
  r.size = 0;
  hc.errors[size_t(slot)].clear();
  new_generation(slot);
}

// Counts present slots and cleans the rest; the mark ends after the last
// slot kept. With `in_flight` the slots being fetched are kept too: their
// fetch and readers are still at work on them.
void recount(bool check_size, bool in_flight, const char* line) {
  hc.total = 0;
  hc.in_use = 0;
  hc.mark = 0;
  hc.free_below_mark.clear();
  for (int s = 0; s < hc.count; s++) {
    slot_rec& r = hc.slots[size_t(s)];
    r.error_ref = 0;
    if (r.state == HC_FREE) continue;
    if (in_flight && r.state == HC_REQUESTED) {
      hc.in_use++;
      hc.mark = s + 1;
      hc.by_article[key_of(r.gid, r.number)] = s;
      continue;
    }
    if (r.state == HC_PRESENT) {
      int64_t length = file_length_err(hcache_path(s));
      // At start the length must equal the recorded size, which catches a file cut short; a
      // rebuild only asks that the file exists.
      if (length >= 0 && (!check_size || length == r.size)) {
        hc.in_use++;
        hc.total += r.size;
        hc.mark = s + 1;
        hc.by_article[key_of(r.gid, r.number)] = s;
        continue;
      }
    }
    clean(s, line);
  }
  // Done last, as the mark is final only after the walk and slots cleaned on the way have become
  // free.
  for (int s = 0; s < hc.mark; s++)
    if (hc.slots[size_t(s)].state == HC_FREE) hc.free_below_mark.insert(s);
}

// Free slots at which trimming starts and up to which it frees: 10 and 20,
// less in a cache under 100 slots, which would otherwise be emptied by
// every trim.
int margin(int most) { return std::clamp(hc.count * most / 100, 1, most); }

// Trimming starts well before it stops, so that it does not run again for each new body. With 1000
// slots and 100 MB it starts at 990 slots in use or about 95.2 MB, and goes on until at most 980
// are in use and the total is at most about 90.9 MB.
bool must_trim() {
  return hc.in_use + margin(10) >= hc.count || megabytes() <= hc.total * 1.05 / 1000000;
}
bool trimmed_enough() {
  return hc.in_use + margin(20) <= hc.count && megabytes() >= hc.total * 1.1 / 1000000;
}

}  // namespace

int hcache_slot_count() {
  long n = config_num(cfg::HEADER_BODY_N);
  if (n > 0) return int(n);
  long mb = long(megabytes());
  long count = mb * 200;
  if (count > 10000) count = mb * 10;
  return int(count > SLOTS_MAX ? SLOTS_MAX : count);
}

// Returns a static buffer that the next call overwrites. Directories take 100 slots each: slot
// 1234 is <base>/12/b_1234.itm. An empty HEADER_PATH falls back to WORKAREA.
const char* hcache_path(int slot) {
  static char path[800];
  char dir[600];
  const char* base = config_str(cfg::HEADER_PATH);
  if (!*base) base = config_str(cfg::WORKAREA);
  std::snprintf(dir, sizeof dir, "%.599s", base);
  size_t len = std::strlen(dir);
  while (len > 1 && dir[len - 1] == '/') dir[--len] = 0;
  std::snprintf(path, sizeof path, "%s/%d/b_%d.itm", dir, slot / 100, slot);
  return path;
}

void hcache_init() {
  hc = cache{};
  hc.count = hcache_slot_count();
  hc.slots.assign(size_t(hc.count), slot_rec{});
  hc.errors.assign(size_t(hc.count), std::string());
  hc.generations.assign(size_t(hc.count), 0);
  hc.holders.assign(size_t(hc.count), 0);
  hc.ready = true;
  // When bodies.idx exists it is deleted and the cache starts empty; bodies2.idx is not read on
  // that start.
  const char* old = work_path("bodies.idx");
  if (file_exists(old)) {
    file_delete(old);
    rebuild_hcache();
    return;
  }
  int fd = ::open(index_path(), O_RDONLY);
  if (fd >= 0) {
    ssize_t got = ::pread(fd, hc.slots.data(), size_t(hc.count) * RECORD, 0);
    ::close(fd);
    // A short file leaves the slots after it free; a torn record is dropped.
    size_t whole = got > 0 ? size_t(got) / RECORD : 0;
    // A failed read gives whole = 0, so the entire table is reset.
    for (size_t s = whole; s < size_t(hc.count); s++) hc.slots[s] = slot_rec{};
  }
  // No fetch outlives the process: a slot being fetched is cleaned.
  recount(true, false, "hcache: Cleaning out failed cache items %s\n");
}

// The slot found may be in any state, even free, since hcache_free leaves the entry in place;
// callers have to look at hcache_state.
int hcache_find(int gid, int number) {
  if (!hc.ready) return -1;
  auto it = hc.by_article.find(key_of(gid, number));
  return it == hc.by_article.end() ? -1 : it->second;
}

int hcache_add(int gid, int number) {
  if (!hc.ready) {
    torva_exit("hcache not initialized", __FILE_NAME__, __LINE__);
    return -1;
  }
  int slot = -1;
  if (!hc.free_below_mark.empty()) {
    slot = *hc.free_below_mark.begin();
  } else if (hc.mark < hc.count) {
    slot = hc.mark++;
  } else {
    // Every slot holds a body or a fetch: finished bodies make room; the
    // fetches under way and the bodies being sent are never taken from
    // their readers.
    hcache_trim(-1);
    // Here the mark equals the count, so whatever the trim freed is in this set.
    if (hc.free_below_mark.empty()) {
      imsg("hcache: no free slot for %d:%d, all %d being fetched or sent\n", gid, number, hc.in_use);
      return -1;
    }
    slot = *hc.free_below_mark.begin();
  }
  hc.free_below_mark.erase(slot);
  // Must come before the record is overwritten, as it finds the old entry by the old gid and
  // number.
  drop_article(slot);
  slot_rec& r = hc.slots[size_t(slot)];
  r = slot_rec{};
  r.state = HC_ALLOCATED;
  r.gid = gid;
  r.number = number;
  hc.errors[size_t(slot)].clear();
  new_generation(slot);
  hc.by_article[key_of(gid, number)] = slot;
  hc.in_use++;
  debugmsg("hcache[%d] allocated %d:%d   %d %d\n", slot, gid, number, hc.mark, hc.count);
  imsg("hcache[%d] allocated %d:%d\n", slot, gid, number);
  return slot;
}

// Revives a freed slot for the article it last held: gid and number are still in the record and
// by_article still points here, so neither is set again.
int hcache_take_up(int slot) {
  if (!valid(slot) || hc.slots[size_t(slot)].state != HC_FREE) return 0;
  hc.free_below_mark.erase(slot);
  hc.slots[size_t(slot)].state = HC_ALLOCATED;
  new_generation(slot);
  hc.in_use++;
  return 1;
}

int hcache_save_slot(int slot) {
  if (!valid(slot)) return 0;
  int fd = ::open(index_path(), O_WRONLY | O_CREAT, 0644);
  if (fd < 0) return 0;
  // Works on a copy so that error_ref goes to disk as 0 without touching the table.
  slot_rec r = hc.slots[size_t(slot)];
  r.error_ref = 0;
  ssize_t put = ::pwrite(fd, &r, RECORD, off_t(slot) * RECORD);
  ::close(fd);
  return put == RECORD;
}

void hcache_free(int slot) {
  if (!valid(slot)) return;
  slot_rec& r = hc.slots[size_t(slot)];
  if (r.state == HC_FREE || r.state == HC_REQUESTED) return;
  // The size has to be taken off the total before it is cleared below.
  if (r.state == HC_PRESENT) hc.total -= r.size;
  r.state = HC_FREE;
  r.size = 0;
  hc.errors[size_t(slot)].clear();
  new_generation(slot);
  hc.in_use--;
  if (slot < hc.mark) hc.free_below_mark.insert(slot);
  // The file goes before the record is saved. A stop between the two leaves a present record
  // without a file, which the recount at the next start cleans.
  file_delete(hcache_path(slot));
  hcache_save_slot(slot);
}

void hcache_forget(int gid, int number) {
  int slot = hcache_find(gid, number);
  if (slot < 0) return;
  // Unlinked first, so that hcache_find no longer leads to the slot while a fetch is still winding
  // down on it.
  drop_article(slot);
  if (hc.slots[size_t(slot)].state == HC_REQUESTED) {
    // The fetch sees the failure at its next line, drops the rest and
    // wakes its readers.
    hcache_fail(slot, 0, "Article deleted");
    return;
  }
  hcache_free(slot);
}

// Frees in slot order from where the last trim stopped, not by age or use. The slot given as keep
// is spared; -1 spares none. It may end short of its target when the remaining slots are held or
// being fetched.
void hcache_trim(int keep) {
  if (!hc.ready || !must_trim()) return;
  // One walk round the cache at most: what is left is being fetched or
  // sent.
  for (int round = 0; round < hc.count && !trimmed_enough(); round++) {
    int s = hc.cursor;
    const slot_rec& r = hc.slots[size_t(s)];
    if (r.state != HC_FREE && r.state != HC_REQUESTED && s != keep && hc.holders[size_t(s)] == 0) {
      imsg("Header: cache trimming item [%d] %d bytes\n", s, r.size);
      hcache_free(s);
    }
    hc.cursor = (s + 1) % hc.count;
  }
}

void hcache_hold(int slot) {
  if (valid(slot)) hc.holders[size_t(slot)]++;
}

// Takes the generation the caller saw when it took the hold. If the slot has changed hands since,
// the holders were already reset and the count belongs to others, so the call does nothing.
void hcache_release(int slot, unsigned generation) {
  if (valid(slot) && hc.generations[size_t(slot)] == generation && hc.holders[size_t(slot)] > 0)
    hc.holders[size_t(slot)]--;
}

void hcache_fail(int slot, int code, const char* format, ...) {
  char text[700];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (!valid(slot)) return;
  slot_rec& r = hc.slots[size_t(slot)];
  // Assigned only after the formatting above, because an argument may point into this very string,
  // as in hcache_read's call with hcache_error(slot).
  hc.errors[size_t(slot)] = text;
  r.state = HC_FAILED;
  r.errcode = code;
}

// Fails a fetch silent for at least HEADER_TIMEOUT seconds: with a limit of 60 and activity at
// 1000, it fails from 1060 on. An activity of 0 means no clock is running yet.
void hcache_timeout(int slot) {
  if (!valid(slot)) return;
  const slot_rec& r = hc.slots[size_t(slot)];
  long limit = config_num(cfg::HEADER_TIMEOUT);
  if (r.state != HC_REQUESTED || r.activity <= 0) return;
  long silent = long(now()) - r.activity;
  if (silent < limit) return;
  imsg("Timing out header request [%d] after %d seconds (header_timeout)\n", slot, int(silent));
  hcache_fail(slot, 1, "Timeout waiting for body from upstream");
}

// Returns nullptr for a failed or invalid slot, and an empty string while a fetch has nothing new.
// The string object is shared by all calls, so the next read overwrites it. Bytes read are added
// to *count, which becomes -1 once the end of a finished body is reached.
string_object* hcache_read(int slot, int offset, int length, int* count) {
  static string_object* out = nullptr;
  if (!valid(slot)) return nullptr;
  hcache_timeout(slot);
  slot_rec& r = hc.slots[size_t(slot)];
  if (r.state == HC_FAILED) return nullptr;
  if (!out) out = str_new();
  int fd = ::open(hcache_path(slot), O_RDONLY);
  if (fd < 0) {
    // A missing file is normal until the fetch has written something; only a present body must
    // have one.
    if (r.state != HC_PRESENT) {
      str_set(out, "");
      return out;
    }
    emsg("Missing cache item %d, rebuild hcache index\n", slot);
    hcache_fail(slot, 1, "%s", hcache_error(slot));
    rebuild_hcache();
    return nullptr;
  }
  std::vector<char> buffer(size_t(length > 0 ? length : 0));
  ssize_t got = length > 0 ? ::pread(fd, buffer.data(), size_t(length), off_t(offset)) : 0;
  int64_t end = fd_length(fd);
  ::close(fd);
  if (got < 0) got = 0;
  str_set_bytes(out, buffer.data(), long(got));
  *count += int(got);
  // Reading 500 bytes at offset 600 of a 1000-byte body gets 400 and ends it. In any other state
  // the end of the file may still move, so *count stays a byte count.
  if (r.state == HC_PRESENT && offset + got >= end) {
    *count = -1;
    hc.served += r.size / 100;
  }
  if (got == 0 && *count != -1) str_set(out, "");
  return out;
}

int hcache_number(int slot) { return valid(slot) ? hc.slots[size_t(slot)].number : 0; }
int hcache_gid(int slot) { return valid(slot) ? hc.slots[size_t(slot)].gid : -1; }
int hcache_state(int slot) { return valid(slot) ? hc.slots[size_t(slot)].state : HC_FREE; }
unsigned hcache_generation(int slot) { return valid(slot) ? hc.generations[size_t(slot)] : 0; }
int hcache_errcode(int slot) { return valid(slot) ? hc.slots[size_t(slot)].errcode : 0; }
const char* hcache_error(int slot) {
  if (!valid(slot) || hc.errors[size_t(slot)].empty()) return "No Error";
  return hc.errors[size_t(slot)].c_str();
}

void hcache_set_state(int slot, int state) {
  if (!valid(slot)) return;
  slot_rec& r = hc.slots[size_t(slot)];
  // A new fetch: one still at work on the slot's earlier request, and that
  // request if still queued, must see they no longer own it.
  if (state == HC_REQUESTED && r.state != HC_REQUESTED) new_generation(slot);
  // Changes the state alone: in_use, total and the index file are not updated, so a slot is given
  // up through hcache_free instead.
  r.state = state;
}
void hcache_touch(int slot, int what, time_t when) {
  if (!valid(slot)) return;
  int t = int(when);
  if (what == HC_TOUCH_REQUEST)
    hc.slots[size_t(slot)].last_request = t;
  else
    hc.slots[size_t(slot)].activity = t;
}

// Call once per finished fetch, as each call adds to the total. The size must be the file's
// length, or the recount at the next start discards the body.
void hcache_present(int slot, int64_t size) {
  if (!valid(slot)) return;
  slot_rec& r = hc.slots[size_t(slot)];
  r.state = HC_PRESENT;
  r.size = int32_t(size);
  r.errcode = 0;
  hc.fetched += long(size / 100);
  hc.total += double(size);
  hcache_save_slot(slot);
}

void hcache_count_request(int remote) {
  if (remote)
    hc.remote++;
  else
    hc.requests++;
}

int hcache_in_use() { return hc.in_use; }
int hcache_count() { return hc.count; }
double hcache_total() { return hc.total; }

// served and fetched count units of 100 bytes, so dividing by 10 gives thousands: 250000 bytes are
// kept as 2500 and shown as 250k.
const char* hcache_status() {
  static char text[300];
  std::snprintf(text, sizeof text, "Header requests cached/remote  %d/%d  %dk/%dk, Size %d/%d  %dMB/%dMB\r\n",
                int(hc.requests), int(hc.remote), int(hc.served / 10), int(hc.fetched / 10), hc.in_use,
                hc.count, int(hc.total / 1000000), int(megabytes()));
  return text;
}

void rebuild_hcache() {
  if (!hc.ready) return;
  // recount only adds entries, so those of cleaned slots would otherwise remain.
  hc.by_article.clear();
  recount(false, true, "Cleaning out failed cache items %s\n");
}
