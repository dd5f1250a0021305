// Index access modes: the operations through which dbi.idx is read and
// written, in one of three modes chosen once at start-up.
//
// - Block cache (INDEX_BUFFER, the default): a direct-mapped cache of
//   INDEX_NBUFFER blocks of 8000 bytes; block b lives only in slot
//   b mod INDEX_NBUFFER. Dirty blocks are written back when their slot is
//   needed for another block, and on flush and close. In a read-only process
//   a block read more than 20 seconds ago is read again (and the length
//   refreshed), so that the master's appends become visible.
// - Whole file in memory (INDEX_MAP with the block cache off): the file is
//   read into blocks of 100000 bytes (at most 4000) at open and written back
//   at most 10 dirty blocks per flush, everything at close. A file longer
//   than that is never taken in part: the mode is refused with an error line
//   and the index is opened through the block cache instead, and a write
//   that would grow the index past the limit fails.
// - Plain: every operation goes straight to the store file handle (dbf.h).
//
// Write-through (dbi_set_write_through, the writer's live index): in the two
// cached modes every write also goes to the file at once and leaves its
// block clean, so a flush has no whole blocks to write. Bytes inside the
// file (a link into an earlier record) are rewritten through its shared
// mapping (dbf_write_in_place), the rest with one positioned write. The
// index records of a stored article then survive a kill of the process.
//
// A file cut shorter under the writer (by hand, by another program) would
// take the next writes as if nothing had happened, past its new end, leaving
// a hole where its records were. With write-through the cached modes keep
// the file's last four bytes as this process wrote them (or found them at
// open); dbi_cut_short compares them with the file through its shared
// mapping, which costs no system call.
//
// dbi_open returns a handle (>= 0) or -1; in the two cached modes the number
// only marks success (70 and 50) and the mode's own state is used. Callers
// read and write whole 20-byte records at multiples of 20, which never cross
// a block; longer transfers are split across blocks all the same.
// One index is open at a time. Single-threaded.
#pragma once

#include <cstdint>

constexpr int FX_BLOCK = 8000;
constexpr int FX_SLOTS_MAX = 999;
constexpr int DBI_MAP_BLOCK = 100000;
constexpr int DBI_MAP_BLOCKS = 4000;

enum class dbi_mode { block_cache, whole_file, plain };

// Start-up settings, before the index is first opened.
void dbi_set_map(int flag);     // INDEX_MAP: the plain handle is off while set
void dbi_set_nbuffer(int n);    // INDEX_NBUFFER; 0 or less: from the spool sizes
void dbi_set_buffer(int n);     // INDEX_BUFFER: > 0 on, < 0 off, 0 unchanged
void dbi_set_write_through(int flag);
dbi_mode dbi_mode_selected();   // the mode the next dbi_open uses
int dbi_nbuffer();              // blocks the cache takes at its first open

int dbi_open(const char* path, const char* mode, int map_blocks, int map_size);
long dbi_read(int h, void* buffer, long n);
long dbi_write(int h, const void* buffer, long n);
// origin 0 start, 2 end (1 current is accepted too); 1 done, 0 failed.
int dbi_seek(int h, int64_t offset, int origin);
int64_t dbi_len(int h);
int dbi_eof(int h);
int dbi_flush(int h);
// Writes back every dirty block, flushes, and makes the file's data durable
// (fdatasync): 1 done, 0 failed.
int dbi_sync(int h);
int dbi_close(int h);
// dbf_changed of the underlying store handle.
int dbi_changed(int h);
// 1 when the file no longer holds the last bytes this process wrote at its
// end (or found there at open): it was cut shorter, or they were changed,
// under the process. 0 when they are there, and in the modes that do not
// write through (nothing is known of the file's end there).
int dbi_cut_short(int h);

// ---- Block cache -----------------------------------------------------------
int fx_open(const char* path, const char* mode);
long fx_read(void* buffer, long n);
long fx_write(const void* buffer, long n);
// Writes slot s's block back; 1 done, 0 the write failed (the slot stays
// dirty).
int fx_write_block(int s);
int fx_seek(int64_t offset, int origin);
int fx_flush();
int fx_close();
int fx_eof();
int64_t fx_len();
int64_t fx_tell();

// ---- Whole file in memory ----------------------------------------------------
// One write-back pass of at most 10 dirty blocks from the cursor: 1 when
// nothing was written, 0 when blocks were written, -1 when a write failed.
int dbi_map_writeback();
