// Reader connections counted by address and by /24 network over every
// process of the server that shares the work area: the master, the slaves
// of a jorsil group and read-only servers. The caps on readers from one
// address or network (server/chan_admit) hold for the whole server, not for
// each process: a client that jorsil hands to four slaves in turn, or that
// connects to a slave's port itself, is counted once in one table.
//
// The table lives in WORKAREA/reader_count.dat, which every process maps
// and changes under an exclusive flock. Each process counts in records of
// its own (its owner entry), so a process that ends leaves only its own
// records behind: its entry is freed when any process finds it gone (at
// its first use of the table and once a minute), the owner told from a
// later process given the same id by its start time, and its records stop
// counting then; a lookup that meets one takes it as free. No pass ever
// reads the whole table: a lookup reads one bucket.
// Layout (native byte order, written by this unit alone):
//   head, 64 bytes: magic "TVREADR1"; u32 slots; u32 bucket; u64 salt
//     (random, keys the hash that picks a bucket); u32 owners; 36 zero bytes.
//   owners x 16 bytes: i32 pid (0 free); u32 gen (one more at each freeing);
//     u64 start (the process's start in clock ticks after boot).
//   slots x 12 bytes: u32 key (the IPv4 address in host order; a network
//     with its host part zero); u32 gen (its owner entry's when made); u16
//     count of that owner's reader connections; u8 type (0 free, 1 address,
//     2 network); u8 owner.
// A record lives in the bucket (bucket consecutive slots) its type and key
// hash to; a lookup reads the whole bucket and adds the counts of every
// owner. A bucket with no free record counts nothing more (the caller
// admits the connection uncounted, logged). A file of another size or magic
// is made anew; when none can be made the process counts in memory alone.
// Single-threaded within a process.
#pragma once

#include <cstdint>

inline constexpr int READER_COUNT_SLOTS = 131072;  // records of the table
inline constexpr int READER_COUNT_BUCKET = 32;     // records a key may use
inline constexpr int READER_COUNT_OWNERS = 256;    // processes that may count at once
inline constexpr uint32_t READER_COUNT_NET_MASK = 0xFFFFFF00u;  // a /24, host order

// The group's reader connections from an address and from its /24.
struct reader_counts {
  int same = 0;
  int net = 0;
};

// Counts one reader connection of this process from the address (host
// order) and answers the counts after it, this one included. False when it
// could not be counted (nothing was); *out then holds what the table holds.
bool reader_count_add(uint32_t address, reader_counts* out);
// Takes back one connection this process counted for the address.
void reader_count_drop(uint32_t address);
// The records of processes that ended are dropped (once a minute).
void reader_count_sweep();
// Tests: counts in the file at path with this many slots (a multiple of the
// bucket); an empty path goes back to WORKAREA/reader_count.dat. The table
// is left and taken anew at the next use.
void reader_count_use(const char* path, int slots);
