// Reader connections counted over the processes of the server (see
// reader_count.h).
#include "server/reader_count.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "lib/config.h"
#include "lib/lib_proc.h"
#include "lib/lib_time.h"
#include "lib/log.h"
#include "lib/shared_map.h"

namespace {

constexpr char MAGIC[8] = {'T', 'V', 'R', 'E', 'A', 'D', 'R', '1'};

struct file_head {
  char magic[8];
  uint32_t slots;
  uint32_t bucket;
  uint64_t salt;
  uint32_t owners;
  uint8_t zero[36];
};
static_assert(sizeof(file_head) == 64);

enum : uint8_t { FREE = 0, ADDRESS = 1, NETWORK = 2 };

struct count_rec {
  uint32_t key;
  uint32_t gen;  // the owner entry's gen when the record was made
  uint16_t count;
  uint8_t type;
  uint8_t owner;
};
static_assert(sizeof(count_rec) == 12);

shared_map table;
file_head* head = nullptr;
shared_owner* owners = nullptr;
count_rec* records = nullptr;
int me = -1;  // this process's owner entry
int my_pid = 0;
std::string path_override;
int slots_wanted = READER_COUNT_SLOTS;
bool full_logged = false;

size_t table_size(int slots) {
  return sizeof(file_head) + sizeof(shared_owner) * READER_COUNT_OWNERS + sizeof(count_rec) * size_t(slots);
}

void head_init(void* base) {
  auto* h = static_cast<file_head*>(base);
  std::memset(h, 0, sizeof *h);
  std::memcpy(h->magic, MAGIC, sizeof MAGIC);
  h->slots = uint32_t(slots_wanted);
  h->bucket = uint32_t(READER_COUNT_BUCKET);
  h->owners = uint32_t(READER_COUNT_OWNERS);
  if (!lib_random(&h->salt, sizeof h->salt)) h->salt = uint64_t(now()) * 2654435761u;
}

bool head_fits(const void* base) {
  const auto* h = static_cast<const file_head*>(base);
  return std::memcmp(h->magic, MAGIC, sizeof MAGIC) == 0 && h->slots == uint32_t(slots_wanted) &&
         h->bucket == uint32_t(READER_COUNT_BUCKET) && h->owners == uint32_t(READER_COUNT_OWNERS);
}

std::string address_text(uint32_t address) {
  in_addr a{htonl(address)};
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

void table_drop() {
  shared_map_close(&table);
  head = nullptr;
  owners = nullptr;
  records = nullptr;
  me = -1;
}

void table_point() {
  head = static_cast<file_head*>(table.base);
  owners = reinterpret_cast<shared_owner*>(head + 1);
  records = reinterpret_cast<count_rec*>(owners + READER_COUNT_OWNERS);
}

// Under the lock: ended entries freed, this process's taken.
int owner_join() {
  shared_owners_sweep(owners, READER_COUNT_OWNERS, me);
  return shared_owner_take(owners, READER_COUNT_OWNERS);
}

// The table to count in, with this process's owner entry: the work area's
// file (made when missing), mapped again when the work area moved or this
// is a new process (a child of the one that mapped it).
bool table_ready() {
  std::string path = path_override.empty() ? std::string(work_path("reader_count.dat")) : path_override;
  if (table.base && me >= 0 && my_pid == int(getpid()) && (table.fd < 0 || table.path == path)) return true;
  table_drop();
  my_pid = int(getpid());
  me = shared_map_join(&table, path, table_size(slots_wanted), head_fits, head_init, table_point, owner_join,
                       "chan", "readers", READER_COUNT_OWNERS);
  return me >= 0;
}

size_t bucket_of(uint32_t key, uint8_t type) {
  // splitmix64 of the key under the salt.
  uint64_t h = (uint64_t(key) | uint64_t(type) << 32) ^ head->salt;
  h += 0x9e3779b97f4a7c15ull;
  h = (h ^ (h >> 30)) * 0xbf58476d1ce4e5b9ull;
  h = (h ^ (h >> 27)) * 0x94d049bb133111ebull;
  h ^= h >> 31;
  size_t buckets = head->slots / head->bucket;
  return size_t(h % buckets) * head->bucket;
}

// The record counts for a running owner.
bool live(const count_rec& r) {
  return r.type != FREE && owners[r.owner].pid != 0 && owners[r.owner].gen == r.gen;
}

// The group's count of the key, this process's record of it (null when it
// has none) and a free record of its bucket (null when none).
int bucket_count(uint32_t key, uint8_t type, count_rec** mine, count_rec** free_rec) {
  size_t first = bucket_of(key, type);
  int total = 0;
  *mine = *free_rec = nullptr;
  for (size_t i = first; i < first + head->bucket; i++) {
    count_rec& r = records[i];
    if (!live(r)) {
      if (!*free_rec) *free_rec = &r;
      continue;
    }
    if (r.type != type || r.key != key) continue;
    total += r.count;
    if (r.owner == me) *mine = &r;
  }
  return total;
}

// One more for this process; false when its bucket has no room.
bool count_up(uint32_t key, uint8_t type, int* total) {
  count_rec *mine, *free_rec;
  *total = bucket_count(key, type, &mine, &free_rec);
  if (!mine && !free_rec) return false;
  if (!mine) {
    mine = free_rec;
    *mine = count_rec{key, owners[me].gen, 0, type, uint8_t(me)};
  }
  mine->count++;
  ++*total;
  return true;
}

// One less for this process; false when it counted none.
bool count_down(uint32_t key, uint8_t type) {
  count_rec *mine, *free_rec;
  bucket_count(key, type, &mine, &free_rec);
  if (!mine) return false;
  if (mine->count <= 1)
    *mine = count_rec{};
  else
    mine->count--;
  return true;
}

}  // namespace

bool reader_count_add(uint32_t address, reader_counts* out) {
  *out = reader_counts{};
  if (!table_ready()) return false;
  shared_map_lock lock(table);
  uint32_t net = address & READER_COUNT_NET_MASK;
  bool counted = count_up(address, ADDRESS, &out->same);
  if (counted && !count_up(net, NETWORK, &out->net)) {
    count_down(address, ADDRESS);
    out->same--;
    counted = false;
  }
  if (!counted) {
    count_rec *mine, *free_rec;
    out->same = bucket_count(address, ADDRESS, &mine, &free_rec);
    out->net = bucket_count(net, NETWORK, &mine, &free_rec);
    if (!full_logged) emsg("chan: no room to count readers from %s, not counted\n", address_text(address).c_str());
    full_logged = true;
  }
  return counted;
}

void reader_count_drop(uint32_t address) {
  if (!table_ready()) return;
  shared_map_lock lock(table);
  if (count_down(address, ADDRESS)) count_down(address & READER_COUNT_NET_MASK, NETWORK);
}

void reader_count_sweep() {
  full_logged = false;
  if (!table_ready()) return;
  shared_map_lock lock(table);
  shared_owners_sweep(owners, READER_COUNT_OWNERS, me);
}

void reader_count_use(const char* path, int slots) {
  table_drop();
  path_override = path ? path : "";
  slots_wanted = slots > 0 ? slots : READER_COUNT_SLOTS;
  if (slots_wanted % READER_COUNT_BUCKET) slots_wanted += READER_COUNT_BUCKET - slots_wanted % READER_COUNT_BUCKET;
}
