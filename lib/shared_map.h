// A table that every process of a server shares: a file of the work area
// mapped by each of them and changed under an exclusive flock of it.
//
// The owner of the table gives its size and the two calls that judge and
// write its head. A file of another size, or whose head the owner does not
// recognise, is made anew: cut to nothing and grown again, it holds zeros
// and no pages, so a fresh table costs no writing of all of it. Where no
// file can be had, the table is this process's memory alone. The mapping
// stays valid until shared_map_close. Single-threaded within a process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct shared_map {
  std::string path;     // the file mapped; "" for memory alone or none
  int fd = -1;          // -1: in this process's memory alone
  void* base = nullptr;  // null: nothing mapped
  size_t size = 0;
};

// Judges an existing head (true: the table is kept) and writes a new one
// over zeros.
using shared_map_fits = bool (*)(const void* head);
using shared_map_init = void (*)(void* head);

// Maps the file at path (made when missing, mode 0600) with size bytes;
// false (errno set) when it cannot be had, *m then untouched.
bool shared_map_file(shared_map* m, const std::string& path, size_t size, shared_map_fits fits,
                     shared_map_init init);
// A table of size bytes in this process's memory; false when none.
bool shared_map_memory(shared_map* m, size_t size, shared_map_init init);
// Unmaps the table and closes the file.
void shared_map_close(shared_map* m);
// Empties the table to zeros (the file keeps its size) and writes a new head.
void shared_map_clear(shared_map* m, shared_map_init init);

// Holds the file's lock while it lives: every process changes the table
// under it. A table in memory alone needs none.
struct shared_map_lock {
  int fd;
  bool held;
  explicit shared_map_lock(const shared_map& m);
  ~shared_map_lock();
  shared_map_lock(const shared_map_lock&) = delete;
  shared_map_lock& operator=(const shared_map_lock&) = delete;
};

// ---- Processes that count in a table -----------------------------------------

// A table where each process counts in records of its own keeps an entry
// per process (16 bytes, native byte order): a process that ends leaves
// only its own records behind, and they stop counting once its entry is
// freed. The owner is told from a later process given the same id by its
// start time.
struct shared_owner {
  int32_t pid;     // 0: free
  uint32_t gen;    // one more at each freeing: records made before count no more
  uint64_t start;  // the process's start in clock ticks after boot
};
static_assert(sizeof(shared_owner) == 16);

// The entry still belongs to a running process.
bool shared_owner_alive(const shared_owner& o);
// Frees the entries of processes that ended, all but keep's. Under the lock.
void shared_owners_sweep(shared_owner* owners, int count, int keep);
// This process's entry, taken under the lock (a free entry is taken with
// its pid and start); -1 when every entry belongs to a running process.
int shared_owner_take(shared_owner* owners, int count);

// Maps the table at path for a process that counts in it: the file, or
// this process's memory alone when the file cannot be had or has no free
// entry (each logged as "<prefix>: ... count <what> in <path> ..."). After
// each mapping point() sets the caller's pointers into it and, under the
// lock, join() frees ended entries and takes this process's. join's entry,
// -1 when there is none even in memory.
int shared_map_join(shared_map* m, const std::string& path, size_t size, shared_map_fits fits,
                    shared_map_init init, void (*point)(), int (*join)(), const char* prefix, const char* what,
                    int owners);
