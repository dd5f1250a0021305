// Wrong passwords counted per connection and per address (see login_fail.h).
#include "server/login_fail.h"

#include <arpa/inet.h>
#include <sha2.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lib/config.h"
#include "lib/lib_proc.h"
#include "lib/lib_time.h"
#include "lib/log.h"
#include "lib/shared_map.h"
#include "server/chan.h"

namespace {

constexpr int KINDS = static_cast<int>(login_kind::count);
constexpr char MAGIC[8] = {'T', 'V', 'L', 'O', 'G', 'I', 'N', '1'};

// ---- Per connection ---------------------------------------------------------------

struct failures {
  int hash_code;  // connection the counts belong to
  int count[KINDS];
};
failures table[CHAN_SLOTS];

// ---- The shared table (layout in login_fail.h) ---------------------------------------

struct rate_rec {
  int64_t second;
  int32_t count;
  int32_t zero;
};

struct file_head {
  char magic[8];
  uint32_t slots;
  uint32_t bucket;
  uint64_t salt;
  rate_rec all[KINDS];
  rate_rec fresh[KINDS];  // the clean networks' allowance: count is what is left at second
  char pad[128 - 24 - 2 * sizeof(rate_rec) * KINDS];
};
static_assert(sizeof(file_head) == 128);

struct kind_rec {
  int32_t wrong;  // not yet forgiven, as of last (a network: its count)
  int32_t good;   // an address: the day of its last right password (0: none)
  int64_t last;          // when the last one came (a network: its second)
  int64_t locked_until;  // passwords are not looked at before this
};

enum : uint8_t { FREE = 0, ADDRESS = 1, NETWORK = 2 };

struct slot_rec {
  uint8_t key[16];
  uint8_t type;
  uint8_t zero[7];
  kind_rec k[KINDS];
};
static_assert(sizeof(slot_rec) == 72);

struct mapping {
  shared_map table;
  std::string path;  // the file asked for; "" before the first use
  file_head* head = nullptr;
  slot_rec* slots = nullptr;
};
mapping map;
std::string path_override;
int slots_wanted = LOGIN_LOCK_SLOTS;

size_t file_size(int slots) { return sizeof(file_head) + sizeof(slot_rec) * size_t(slots); }

void unmap() {
  shared_map_close(&map.table);
  map = mapping{};
}

void head_init(void* base) {
  auto* h = static_cast<file_head*>(base);
  std::memset(h, 0, sizeof *h);
  std::memcpy(h->magic, MAGIC, sizeof MAGIC);
  h->slots = uint32_t(slots_wanted);
  h->bucket = uint32_t(LOGIN_LOCK_BUCKET);
  if (!lib_random(&h->salt, sizeof h->salt)) h->salt = uint64_t(now()) * 2654435761u;
}

bool head_fits(const void* base) {
  const auto* h = static_cast<const file_head*>(base);
  return std::memcmp(h->magic, MAGIC, sizeof MAGIC) == 0 && h->slots == uint32_t(slots_wanted) &&
         h->bucket == uint32_t(LOGIN_LOCK_BUCKET);
}

// The table to count in: the work area's file (made when missing), mapped
// again when the work area moved; this process's memory alone when no file
// can be had.
bool table_ready() {
  std::string path = path_override.empty() ? std::string(work_path("login_fail.dat")) : path_override;
  if (map.table.base && map.path == path) return true;
  unmap();
  map.path = path;
  size_t size = file_size(slots_wanted);
  if (!shared_map_file(&map.table, path, size, head_fits, head_init)) {
    emsg("ncmd: cannot keep login failures in %s (%s), counting in this process alone\n",
         path.c_str(), std::strerror(errno));
    if (!shared_map_memory(&map.table, size, head_init)) return false;
  }
  map.head = static_cast<file_head*>(map.table.base);
  map.slots = reinterpret_cast<slot_rec*>(map.head + 1);
  return true;
}

// Holds the file's lock while it lives: every process changes the table
// under it.
struct table_lock {
  shared_map_lock held{map.table};
};

// ---- Keys and buckets -------------------------------------------------------------------

struct key_rec {
  uint8_t key[16];
  bool address;  // a true address: it has a network
};

key_rec key_of(const char* text) {
  key_rec k{};
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, text, &v4) == 1) {
    k.key[10] = k.key[11] = 0xff;
    std::memcpy(k.key + 12, &v4, 4);
    k.address = true;
  } else if (inet_pton(AF_INET6, text, &v6) == 1) {
    std::memcpy(k.key, &v6, 16);
    k.address = true;
  } else {
    uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA2_CTX ctx;
    SHA256Init(&ctx);
    SHA256Update(&ctx, reinterpret_cast<const uint8_t*>(text), std::strlen(text));
    SHA256Final(digest, &ctx);
    std::memcpy(k.key, digest, 16);
  }
  return k;
}

// The address's network: the host part cleared (/24 of IPv4, /64 of IPv6).
key_rec network_of(const key_rec& a) {
  key_rec n = a;
  bool v4 = a.key[10] == 0xff && a.key[11] == 0xff;
  bool mapped = v4;
  for (int i = 0; i < 10 && mapped; i++) mapped = a.key[i] == 0;
  if (mapped)
    n.key[15] = 0;
  else
    std::memset(n.key + 8, 0, 8);
  return n;
}

size_t bucket_of(const uint8_t* key, uint8_t type) {
  SHA2_CTX ctx;
  SHA256Init(&ctx);
  SHA256Update(&ctx, reinterpret_cast<const uint8_t*>(&map.head->salt), sizeof map.head->salt);
  SHA256Update(&ctx, &type, 1);
  SHA256Update(&ctx, key, 16);
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256Final(digest, &ctx);
  uint64_t h;
  std::memcpy(&h, digest, sizeof h);
  size_t buckets = map.head->slots / map.head->bucket;
  return size_t(h % buckets) * map.head->bucket;
}

// The count once the quiet time since the last wrong password is forgiven.
int forgiven(const kind_rec& r, time_t t) {
  long quiet = t > r.last ? long(t - r.last) : 0;
  long left = r.wrong - quiet / LOGIN_LOCK_FORGIVE;
  return left > 0 ? int(left) : 0;
}

bool locked(const slot_rec& s, time_t t) {
  for (const kind_rec& k : s.k)
    if (k.locked_until > t) return true;
  return false;
}

int32_t day_of(time_t t) { return int32_t(t / 86400); }

// A right password of the kind came from the address within the last
// LOGIN_GOOD_DAYS days.
bool recently_good(const kind_rec& r, time_t t) { return r.good > 0 && day_of(t) - r.good < LOGIN_GOOD_DAYS; }

// The newest day of a right password of any kind, 0 when none is recent.
int32_t good_day(const slot_rec& s, time_t t) {
  int32_t day = 0;
  if (s.type == ADDRESS)
    for (const kind_rec& k : s.k)
      if (recently_good(k, t) && k.good > day) day = k.good;
  return day;
}

// A network gave a wrong password not long ago: its addresses fall under
// the bounds of those with failures.
bool network_failed(const kind_rec& r, time_t t) {
  return r.wrong > 0 && t - r.last < LOGIN_LOCK_FORGIVE;
}

// The record still tells of wrong passwords of some kind.
bool remembers(const slot_rec& s, time_t t) {
  for (const kind_rec& k : s.k)
    if (s.type == NETWORK ? network_failed(k, t) : forgiven(k, t) > 0) return true;
  return false;
}

// How readily a record gives its place to a new one: higher goes first;
// -1 never (a locked-out address). Records that remember failures, of a
// network or of an address, go late, the least recently wrong first: a
// network forgotten would let its addresses spend the clean networks'
// allowance again. Addresses of recent right passwords go last, the
// longest unused first: a flood's records never push them out.
long give_way(const slot_rec& s, time_t t) {
  constexpr long UNIT = 1L << 40;
  if (s.type == FREE) return 5 * UNIT;
  if (s.type == ADDRESS && locked(s, t)) return -1;
  if (int32_t day = good_day(s, t)) return long(day_of(t) - day);
  if (!remembers(s, t)) return s.type == NETWORK ? 4 * UNIT : 3 * UNIT;
  int64_t last = 0;
  for (const kind_rec& k : s.k)
    if (k.last > last) last = k.last;
  // The least recently wrong first.
  long age = t > last ? long(t - last) : 0;
  return UNIT + (age < UNIT / 2 ? age : UNIT / 2);
}

// The record of the key, or null; with make, a new one in its bucket when
// there is none (null when the bucket has no room).
slot_rec* find(const uint8_t* key, uint8_t type, bool make, time_t t) {
  size_t first = bucket_of(key, type);
  slot_rec* best = nullptr;
  long best_way = -1;
  for (size_t i = first; i < first + map.head->bucket; i++) {
    slot_rec& s = map.slots[i];
    if (s.type == type && std::memcmp(s.key, key, 16) == 0) return &s;
    long way = give_way(s, t);
    if (way > best_way) {
      best_way = way;
      best = &s;
    }
  }
  if (!make || !best) return nullptr;
  std::memset(best, 0, sizeof *best);
  std::memcpy(best->key, key, 16);
  best->type = type;
  return best;
}

// A record could be made for the key now.
bool room_for(const uint8_t* key, uint8_t type, time_t t) {
  size_t first = bucket_of(key, type);
  for (size_t i = first; i < first + map.head->bucket; i++)
    if (give_way(map.slots[i], t) >= 0) return true;
  return false;
}

// Lock-out after the n-th wrong password: none for the free ones, then
// doubling from the first length up to the longest.
long lock_seconds(int n) {
  if (n <= LOGIN_LOCK_FREE) return 0;
  long seconds = LOGIN_LOCK_FIRST;
  for (int i = LOGIN_LOCK_FREE + 1; i < n && seconds < LOGIN_LOCK_LONGEST; i++) seconds *= 2;
  return seconds < LOGIN_LOCK_LONGEST ? seconds : LOGIN_LOCK_LONGEST;
}

int kind_index(login_kind kind) {
  int i = static_cast<int>(kind);
  return i >= 0 && i < KINDS ? i : 0;
}

// The clean networks' allowance of the kind at t: what was left at its
// second, given back since, up to the burst.
long fresh_left(int k, time_t t) {
  const rate_rec& f = map.head->fresh[k];
  const login_rates& r = LOGIN_RATES[k];
  int64_t since = t > f.second ? int64_t(t - f.second) : 0;
  int64_t left = f.count + since * r.fresh_rate;
  return left < r.fresh_burst ? long(left) : r.fresh_burst;
}

// Where the address stands for passwords of kind k: its own record (null
// when it has none) and its network's.
struct standing {
  slot_rec* address;
  slot_rec* network;
  bool clean_address;  // no wrong password of its own not yet forgiven
  bool clean_network;  // no wrong password from its network of late
  bool known;          // clean, and a right password came from it of late
};

standing standing_of(const key_rec& key, int k, time_t t) {
  standing st{};
  st.address = find(key.key, ADDRESS, false, t);
  st.clean_address =
      !st.address || (forgiven(st.address->k[k], t) == 0 && st.address->k[k].locked_until <= t);
  st.known = st.clean_address && st.address && recently_good(st.address->k[k], t);
  if (key.address) st.network = find(network_of(key).key, NETWORK, false, t);
  st.clean_network = !st.network || !network_failed(st.network->k[k], t);
  return st;
}

// ---- The log's burst --------------------------------------------------------------------

// One kind of failure line: every format has a burst of its own, so the
// many lines of one kind never crowd out the few of another.
struct log_window {
  int kind = 0;
  const char* format = nullptr;
  time_t start = 0;  // the minute's first line
  int written = 0;
  long held = 0;
};
std::vector<log_window> windows;

// The format's first words, for the line that sums it up.
std::string format_head(const char* format) {
  std::string head(format, std::strcspn(format, "%{(\n"));
  while (!head.empty() && head.back() == ' ') head.pop_back();
  return head;
}

void window_close(log_window& w, time_t t) {
  if (w.held > 0)
    emsg("ncmd: %ld more %s login failure lines \"%s\" not logged in the last %ld seconds\n",
         w.held, LOGIN_RATES[w.kind].what, format_head(w.format).c_str(), long(t - w.start));
  w.start = 0;
  w.written = 0;
  w.held = 0;
}

}  // namespace

bool login_fail_note(int ch, login_kind kind) {
  if (ch < 0 || ch >= CHAN_SLOTS) return false;
  failures& f = table[ch];
  if (f.hash_code != chan_hash_code(ch)) f = {chan_hash_code(ch), {}};
  return ++f.count[kind_index(kind)] >= LOGIN_FAILURES_MAX;
}

login_gate login_lock_gate(login_kind kind, const char* address) {
  login_gate gate{0, true};
  if (!table_ready()) return gate;
  table_lock lock;
  int k = kind_index(kind);
  time_t t = now();
  key_rec key = key_of(address ? address : "");
  standing st = standing_of(key, k, t);
  gate.clean = st.clean_address;
  if (st.address && st.address->k[k].locked_until > t) {
    gate.left = long(st.address->k[k].locked_until - t);
  } else if (!st.address && !room_for(key.key, ADDRESS, t)) {
    gate.left = 1;
  } else if (st.known) {
    // Its users log in here: no flood from elsewhere holds it back (a
    // wrong password ends that at once).
    gate.left = 0;
  } else if (st.clean_address && st.clean_network) {
    // Others' floods do not hold it: only the clean networks' allowance.
    if (fresh_left(k, t) <= 0) gate.left = 1;
  } else {
    const kind_rec* n = st.network ? &st.network->k[k] : nullptr;
    const rate_rec& all = map.head->all[k];
    if ((n && n->last == t && n->wrong >= LOGIN_RATES[k].rate_net) ||
        (all.second == t && all.count >= LOGIN_RATES[k].rate_all))
      gate.left = 1;
  }
  return gate;
}

long login_lock_left(login_kind kind, const char* address) { return login_lock_gate(kind, address).left; }

long login_lock_note(login_kind kind, const char* address) {
  if (!table_ready()) return 0;
  const char* text = address ? address : "";
  int k = kind_index(kind);
  time_t t = now();
  key_rec key = key_of(text);
  long seconds = 0;
  int wrong = 0;
  {
    table_lock lock;
    rate_rec& all = map.head->all[k];
    if (all.second != t) all = rate_rec{t, 0, 0};
    all.count++;
    standing st = standing_of(key, k, t);
    if (st.clean_address && st.clean_network && !st.known) {
      // Never below nothing: a few looked at at once by several processes
      // go over it by as many, no more.
      rate_rec& fresh = map.head->fresh[k];
      long left = fresh_left(k, t);
      fresh = rate_rec{t, int32_t(left > 0 ? left - 1 : 0), 0};
    }
    // The address first: counted now, it is the last its bucket would let go.
    slot_rec* s = st.address ? st.address : find(key.key, ADDRESS, true, t);
    if (s) {
      kind_rec& r = s->k[k];
      r.wrong = forgiven(r, t) + 1;
      r.last = t;
      wrong = r.wrong;
      seconds = lock_seconds(wrong);
      if (seconds > 0) r.locked_until = t + seconds;
    }
    // (A bucket of lock-outs keeps no record: login_lock_gate refuses it unseen.)
    if (key.address) {
      key_rec net = network_of(key);
      if (slot_rec* n = find(net.key, NETWORK, true, t)) {
        kind_rec& r = n->k[k];
        if (r.last != t) r = kind_rec{0, 0, t, 0};
        r.wrong++;
      }
    }
  }
  if (seconds > 0)
    login_fail_log(kind, "ncmd: %d wrong %s passwords from %s, locked out for %ld seconds\n", wrong,
                   LOGIN_RATES[k].what, text, seconds);
  return seconds;
}

void login_lock_good(login_kind kind, const char* address) {
  if (!table_ready()) return;
  table_lock lock;
  time_t t = now();
  key_rec key = key_of(address ? address : "");
  // (A bucket of lock-outs keeps no record: the address stays as it was.)
  if (slot_rec* s = find(key.key, ADDRESS, true, t)) s->k[kind_index(kind)].good = day_of(t);
}

long login_delay_ms(login_kind kind, const char* address) {
  int k = kind_index(kind);
  const login_rates& rates = LOGIN_RATES[k];
  if (rates.delay_first_ms <= 0 || !table_ready()) return 0;
  table_lock lock;
  time_t t = now();
  key_rec key = key_of(address ? address : "");
  slot_rec* s = find(key.key, ADDRESS, false, t);
  // Unseen for want of room in the table: as long as a lock-out.
  if (!s) return room_for(key.key, ADDRESS, t) ? 0 : rates.delay_longest_ms;
  if (s->k[k].locked_until > t) return rates.delay_longest_ms;
  int n = forgiven(s->k[k], t);
  if (n <= 0) return 0;
  long delay = rates.delay_first_ms;
  for (int i = 1; i < n && delay < rates.delay_longest_ms; i++) delay *= 2;
  return delay < rates.delay_longest_ms ? delay : rates.delay_longest_ms;
}

void login_lock_reset() {
  windows.clear();
  if (!table_ready()) return;
  table_lock lock;
  shared_map_clear(&map.table, head_init);
}

void login_lock_use(const char* path, int slots) {
  unmap();
  path_override = path ? path : "";
  slots_wanted = slots > 0 ? slots : LOGIN_LOCK_SLOTS;
  if (slots_wanted % LOGIN_LOCK_BUCKET) slots_wanted += LOGIN_LOCK_BUCKET - slots_wanted % LOGIN_LOCK_BUCKET;
}

void login_fail_log(login_kind kind, const char* format, ...) {
  int k = kind_index(kind);
  time_t t = now();
  log_window* w = nullptr;
  for (log_window& each : windows)
    if (each.kind == k && each.format == format) w = &each;
  if (!w) {
    windows.push_back(log_window{k, format, 0, 0, 0});
    w = &windows.back();
  }
  if (w->start && t - w->start >= 60) window_close(*w, t);
  if (!w->start) w->start = t;
  if (w->written >= LOGIN_LOG_BURST) {
    w->held++;
    return;
  }
  w->written++;
  char line[400];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(line, sizeof line, format, ap);
  va_end(ap);
  emsg("%s", line);
}

void login_fail_log_flush() {
  time_t t = now();
  for (log_window& w : windows)
    if (w.start && t - w.start >= 60) window_close(w, t);
}
