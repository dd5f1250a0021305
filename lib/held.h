// Posts held back by the posting delay, counted in bytes over every process
// of the server that shares the work area: the master, the slaves of a
// jorsil group and read-only servers. A held post waits whole in its
// channel's big buffer (big.h: memory, then WORKAREA/big), possibly for
// hours; the bound on their total (SPAM_HELD_MB, applied by big_hold) holds
// for the whole server, not for each process.
//
// The count lives in WORKAREA/held_posts.dat, which every process maps and
// changes under an exclusive flock. Each process counts in an entry of its
// own, so a process that ends takes its count with it: its entry is freed
// when another process finds it gone (at every reserve), and the bytes of a
// freed entry count no more. Where no file can be had the process counts in
// memory alone.
// Layout (native byte order, written by this unit alone):
//   head, 64 bytes: magic "TVHELD01"; u32 owners; 52 zero bytes.
//   owners x 16 bytes: shared_owner (lib/shared_map.h).
//   owners x 8 bytes: u64 bytes its process holds.
// A file of another size or magic is made anew. Single-threaded within a
// process.
#pragma once

#include <cstdint>

inline constexpr int HELD_OWNERS = 256;  // processes that may hold posts at once

// Counts bytes more held by this process when the server's total stays
// within limit: true. False when it would pass it; nothing is counted then.
// *total gets the server's total after the call (this one included when
// counted).
bool held_reserve(int64_t bytes, int64_t limit, int64_t* total);
// Takes back bytes this process counted.
void held_release(int64_t bytes);
// The server's total of held bytes, the processes that ended left out.
int64_t held_total();
// Tests: counts in the file at path; an empty path goes back to
// WORKAREA/held_posts.dat. The table is left and taken anew at the next use.
void held_use(const char* path);
