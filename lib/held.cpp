// Posts held back, counted over the processes of the server (see held.h).
#include "lib/held.h"

#include <unistd.h>

#include <cstring>
#include <string>

#include "lib/config.h"
#include "lib/log.h"
#include "lib/shared_map.h"

namespace {

constexpr char MAGIC[8] = {'T', 'V', 'H', 'E', 'L', 'D', '0', '1'};

struct file_head {
  char magic[8];
  uint32_t owners;
  uint8_t zero[52];
};
static_assert(sizeof(file_head) == 64);

constexpr size_t TABLE_SIZE = sizeof(file_head) + (sizeof(shared_owner) + sizeof(uint64_t)) * HELD_OWNERS;

shared_map table;
shared_owner* owners = nullptr;
uint64_t* held = nullptr;  // bytes per owner entry
int me = -1;               // this process's owner entry
int my_pid = 0;
std::string path_override;

void head_init(void* base) {
  auto* h = static_cast<file_head*>(base);
  std::memset(h, 0, sizeof *h);
  std::memcpy(h->magic, MAGIC, sizeof MAGIC);
  h->owners = uint32_t(HELD_OWNERS);
}

bool head_fits(const void* base) {
  const auto* h = static_cast<const file_head*>(base);
  return std::memcmp(h->magic, MAGIC, sizeof MAGIC) == 0 && h->owners == uint32_t(HELD_OWNERS);
}

void table_drop() {
  shared_map_close(&table);
  owners = nullptr;
  held = nullptr;
  me = -1;
}

void table_point() {
  owners = reinterpret_cast<shared_owner*>(static_cast<file_head*>(table.base) + 1);
  held = reinterpret_cast<uint64_t*>(owners + HELD_OWNERS);
}

// Under the lock: ended entries freed, this process's entry taken (afresh
// with no bytes when it was free).
int entry_join() {
  shared_owners_sweep(owners, HELD_OWNERS, me);
  int before = -1;
  for (int i = 0; i < HELD_OWNERS; i++)
    if (owners[i].pid == int32_t(getpid())) before = i;
  int i = shared_owner_take(owners, HELD_OWNERS);
  if (i >= 0 && i != before) held[i] = 0;
  return i;
}

// The table to count in, with this process's entry: the work area's file
// (made when missing), mapped again when the work area moved or this is a
// new process (a child of the one that mapped it).
bool table_ready() {
  std::string path = path_override.empty() ? std::string(work_path("held_posts.dat")) : path_override;
  if (table.base && me >= 0 && my_pid == int(getpid()) && (table.fd < 0 || table.path == path)) return true;
  table_drop();
  my_pid = int(getpid());
  me = shared_map_join(&table, path, TABLE_SIZE, head_fits, head_init, table_point, entry_join, "spam",
                       "held posts", HELD_OWNERS);
  return me >= 0;
}

// Under the lock: the bytes of the running processes.
int64_t sum() {
  shared_owners_sweep(owners, HELD_OWNERS, me);
  uint64_t total = 0;
  for (int i = 0; i < HELD_OWNERS; i++)
    if (owners[i].pid != 0) total += held[i];
  return int64_t(total);
}

}  // namespace

bool held_reserve(int64_t bytes, int64_t limit, int64_t* total) {
  *total = 0;
  if (!table_ready()) return false;
  shared_map_lock lock(table);
  *total = sum();
  if (bytes < 0) bytes = 0;
  if (*total + bytes > limit) return false;
  held[me] += uint64_t(bytes);
  *total += bytes;
  return true;
}

void held_release(int64_t bytes) {
  if (bytes <= 0 || !table_ready()) return;
  shared_map_lock lock(table);
  held[me] = held[me] > uint64_t(bytes) ? held[me] - uint64_t(bytes) : 0;
}

int64_t held_total() {
  if (!table_ready()) return 0;
  shared_map_lock lock(table);
  return sum();
}

void held_use(const char* path) {
  table_drop();
  path_override = path ? path : "";
}
