/*
 * Serves the reads, writes and seeks of an index file in one of three ways, chosen by dbi_open: a
 * cache of blocks (fx), the whole file in memory (map), or a plain store handle. The dbi_ calls
 * switch on open_mode; both cached ways keep a position and length of their own above a dbf
 * handle. Without write-through, changes wait in dirty blocks until an eviction, write-back,
 * flush, sync or close. With it, a write reaches the file before memory, and the file's last four
 * bytes are remembered so that dbi_cut_short can notice a shortened file. All state is static, so
 * there is room for one cached index at a time.
 */
#include "store/dbi.h"

#include <algorithm>
#include <cstring>

#include "lib/config.h"
#include "lib/hooks.h"
#include "lib/lib_time.h"
#include "lib/log.h"
#include "lib/mem.h"
#include "store/dbf.h"

namespace {

// Where a seek from the start (0), the current position (1) or the end (2)
// lands.
int64_t seek_target(int64_t position, int64_t length, int64_t offset, int origin) {
  // The result is not checked against the file: map_seek pulls it back to the end, fx_seek keeps
  // it as it is. With length 300, offset -30 and origin 2 it is 270. An origin other than 0 or 2
  // counts from the current position.
  if (origin == 0) return offset;
  if (origin == 2) return length + offset;
  return position + offset;
}

// Mode settings: the block cache unless switched off; then the plain handle
// unless INDEX_MAP asks for the whole file.
struct mode_settings {
  bool block_cache = true;
  bool plain = true;
  bool write_through = false;
  int nbuffer = 10;
};
mode_settings settings;
// Kept apart from the settings so that changing them while an index is open does not send its
// calls to a cache that never opened it.
dbi_mode open_mode = dbi_mode::block_cache;  // mode of the index now open

// Hands the bytes at the position to the system at once (the write-through
// of the cached modes): bytes inside the file's `length` (a link into an
// earlier record) through the in-place mapping, the rest with one
// positioned write. 1 done, 0 failed.
bool write_now(int h, int64_t position, const void* buffer, long n, int64_t length) {
  // The in-place path is only for bytes wholly inside the file, since a mapping cannot make it
  // longer. With length 300, 4 bytes at 296 qualify, while 30 bytes at 300 go to dbf_pwrite. A
  // refused in-place write falls through to dbf_pwrite too.
  if (position + n <= length && dbf_write_in_place(h, buffer, n, position)) return true;
  if (dbf_pwrite(h, buffer, n, position) != n) {
    filemsg("dbi: cannot write %ld bytes at %lld of %s\n", n, static_cast<long long>(position), dbf_name(h));
    return false;
  }
  return true;
}

// The last bytes of the file as this process wrote them or found them at
// open, kept in the cached modes while they write through: a file cut
// shorter under the process no longer holds them.
struct tail_state {
  int64_t end = -1;        // the file's end as this process knows it; -1 unknown
  unsigned char bytes[4];  // the 4 bytes before it, when end >= 4
};
tail_state tail;

// A write of n bytes at `at` that went through: the tail follows it.
void tail_note(int64_t at, const void* buffer, long n) {
  // An unknown end stays unknown until the next open, which also makes this a no-op when
  // tail_start did not run its course.
  if (tail.end < 0 || n <= 0) return;
  const auto* b = static_cast<const unsigned char*>(buffer);
  int64_t end = at + n;
  if (end > tail.end) {
    // Four new bytes are needed to replace the remembered ones outright, and a gap before the
    // write would hold bytes this process never wrote. With end 100, 30 bytes at 100 move the end
    // to 130 and keep the last 4 of them; 2 bytes at 100 make the end unknown.
    if (n < 4 || at > tail.end) {
      tail.end = -1;  // a short write that grows the file, or one past its end: not followed
      return;
    }
    tail.end = end;
    std::memcpy(tail.bytes, b + n - 4, 4);
    return;
  }
  // The write ends at or before the known end, so only the overlap with the last four bytes is
  // taken over. With end 100, 4 bytes at 94 cover 94..97: positions 96 and 97 take b[2] and b[3],
  // while 98 and 99 keep their values.
  for (int i = 0; i < 4; i++) {
    int64_t pos = tail.end - 4 + i;
    if (pos >= at && pos < end) tail.bytes[i] = b[pos - at];
  }
}

// At open: the file's last bytes, read once.
void tail_start(int h, int64_t length) {
  tail.end = -1;
  if (!settings.write_through) return;
  // A file shorter than 4 bytes is still followed by its length, with bytes left unset;
  // dbi_cut_short therefore looks at them only from an end of 4 on.
  if (length >= 4 && dbf_pread(h, tail.bytes, 4, length - 4) != 4) return;
  tail.end = length;
}

// ---- Block cache state ----

struct fx_slot {
  int64_t block;   // -1: none
  bool dirty;
  time_t read_at;  // read-only processes: when the block was read
};

struct fx_state {
  int h = -1;           // underlying store handle
  int64_t length = 0;   // file length as the cache knows it
  // The cache's own position. The stream below is moved by fx_load and fx_write_block, so its
  // position says nothing about where the next fx_read or fx_write takes place.
  int64_t position = 0;
  int nslots = 0;       // allocated on the first open, kept
  fx_slot* slot = nullptr;
  char* data = nullptr;  // nslots x FX_BLOCK bytes
};
fx_state fx;

char* fx_slot_data(int s) { return fx.data + static_cast<int64_t>(s) * FX_BLOCK; }

// Reads block b into slot s; zero fill when fresh is set, else only the
// bytes past what the file holds (never leave another block's bytes behind).
void fx_load(int s, int64_t b, bool fresh) {
  // Every load and write-back seeks first, because the previous use of the stream may have been
  // for any other block.
  DBF_SEEK(fx.h, b * FX_BLOCK, 0);
  char* d = fx_slot_data(s);
  if (fresh) std::memset(d, 0, FX_BLOCK);
  long got = myread(fx.h, d, FX_BLOCK);
  if (got < 0) got = 0;
  if (!fresh && got < FX_BLOCK) std::memset(d + got, 0, FX_BLOCK - got);
  if (is_reader()) fx.slot[s].read_at = now_last();
  fx.slot[s].block = b;
  fx.slot[s].dirty = false;
}

// Makes slot s free for block b: writes back another dirty block first.
void fx_evict_for(int s, int64_t b) {
  fx_slot& sl = fx.slot[s];
  if (sl.block != b && sl.block >= 0 && sl.dirty) fx_write_block(s);
}

// ---- Whole-file state ----

struct map_state {
  int h = -1;
  int64_t length = 0;
  int64_t position = 0;
  char* block[DBI_MAP_BLOCKS] = {};  // allocated as needed, never freed
  bool dirty[DBI_MAP_BLOCKS] = {};
  int cursor = 0;                     // where the next write-back pass starts
};
map_state map;

constexpr int64_t MAP_LIMIT = static_cast<int64_t>(DBI_MAP_BLOCK) * DBI_MAP_BLOCKS;

// A block kept from an earlier open may still hold old bytes past the present end. They stay
// hidden because map_read stops at map.length and map_seek allows no position beyond it, so writes
// leave no gap.
char* map_block(int b) {
  if (!map.block[b]) map.block[b] = static_cast<char*>(MEM_ALLOC(DBI_MAP_BLOCK, MK_DBF));
  return map.block[b];
}

// Writes block b back; 1 done, 0 failed (left dirty).
int map_write_block(int b, int64_t last) {
  // The last block is written only up to the file's end, so that the file does not grow to a whole
  // block. When the length is an exact multiple of DBI_MAP_BLOCK, block `last` holds no bytes, the
  // size is 0 and nothing is written.
  long size = (b == last) ? static_cast<long>(map.length % DBI_MAP_BLOCK) : DBI_MAP_BLOCK;
  map.dirty[b] = false;
  DBF_SEEK(map.h, static_cast<int64_t>(b) * DBI_MAP_BLOCK, 0);
  debugmsg("dbi: Writing index block [%d], size %ld\n", b, size);
  if (size > 0 && DBF_WRITE(map.h, map.block[b], size) != size) {
    filemsg("dbi: cannot write index block %d of %s\n", b, dbf_name(map.h));
    map.dirty[b] = true;
    return 0;
  }
  return 1;
}

int map_open(const char* path, const char* mode) {
  // dbf_changed compares with the length of its previous call. Without the reset, an index opened
  // anew at a smaller length would be reported as changed at the first check.
  dbf_changed_reset();
  emsg("dbi buffer, open\n");
  int h = dbf_open(path, mode, 0, 0, __LINE__);
  if (h < 0) return -1;
  if (settings.write_through) dbf_unbuffered(h);
  int64_t file_length = dbf_len(h);
  if (file_length > MAP_LIMIT) {
    emsg("dbi buffer, %s holds %lld bytes, more than fit in memory (%lld), using the block cache\n", path,
         static_cast<long long>(file_length), static_cast<long long>(MAP_LIMIT));
    dbf_close(h, __LINE__);
    return -2;
  }
  emsg("dbi buffer, reading into mem buffer %s %s\n", path, mode);
  map.h = h;
  int64_t total = 0;
  for (int b = 0; b < DBI_MAP_BLOCKS; b++) {
    char* d = map_block(b);
    map.dirty[b] = false;
    long got = myread(h, d, DBI_MAP_BLOCK);
    debugmsg("dbi: read %ld bytes\n", got);
    total += got;
    // A length that is an exact multiple of the block size usually takes one more read, which
    // returns 0: a stream reports its end only once a read has run into it.
    if (got < DBI_MAP_BLOCK || dbf_eof(h)) break;
  }
  // Catches a failed read as well as a file whose length changed since dbf_len. The result -2,
  // unlike -1, tells dbi_open to go on with the block cache.
  if (total != file_length) {
    emsg("dbi buffer, read %lld of the %lld bytes of %s, using the block cache\n", static_cast<long long>(total),
         static_cast<long long>(file_length), path);
    dbf_close(h, __LINE__);
    map.h = -1;
    return -2;
  }
  map.length = total;
  map.position = 0;
  emsg("Open done\n");
  // A fixed value, not the slot number, which stays in map.h. In this mode the dbi_ calls do not
  // use their handle to reach the file, and passing 50 to a dbf_ function would address an
  // unrelated slot.
  return 50;
}

long map_read(void* buffer, long n) {
  long asked = n;
  // A read across the end is shortened, not refused: at position 990 of 1000, a request for 30
  // bytes becomes 10.
  if (map.position + n > map.length) n = static_cast<long>(std::max<int64_t>(0, map.length - map.position));
  long done = 0;
  while (done < n) {
    int b = static_cast<int>(map.position / DBI_MAP_BLOCK);
    if (b >= DBI_MAP_BLOCKS || !map.block[b]) break;
    long off = static_cast<long>(map.position % DBI_MAP_BLOCK);
    long chunk = std::min(n - done, DBI_MAP_BLOCK - off);
    std::memcpy(static_cast<char*>(buffer) + done, map.block[b] + off, chunk);
    done += chunk;
    map.position += chunk;
  }
  if (done < asked) emsg("End of file at %lld %ld\n", static_cast<long long>(map.position), done);
  return done;
}

long map_write(const void* buffer, long n) {
  // The limit is tested for the whole write before anything is touched, so a refused write leaves
  // file, memory, position and length as they were.
  if (map.position + n > MAP_LIMIT) {
    emsg("dbi buffer, index would grow past %lld bytes in memory, not written\n", static_cast<long long>(MAP_LIMIT));
    return 0;
  }
  // The file comes first: if it refuses the bytes, memory must not show them. map.length is still
  // the old length here, which write_now needs to tell a rewrite from an append.
  if (settings.write_through && !write_now(map.h, map.position, buffer, n, map.length)) return 0;
  long done = 0;
  while (done < n) {
    int b = static_cast<int>(map.position / DBI_MAP_BLOCK);
    long off = static_cast<long>(map.position % DBI_MAP_BLOCK);
    long chunk = std::min(n - done, DBI_MAP_BLOCK - off);
    std::memcpy(map_block(b) + off, static_cast<const char*>(buffer) + done, chunk);
    if (!settings.write_through) map.dirty[b] = true;
    done += chunk;
    map.position += chunk;
  }
  if (map.position > map.length) map.length = map.position;
  return n;
}

int map_seek(int64_t offset, int origin) {
  map.position = seek_target(map.position, map.length, offset, origin);
  if (map.position > map.length) {
    emsg("dbi_seek, attempt to seek past end of file %lld %lld\n", static_cast<long long>(map.position),
         static_cast<long long>(map.length));
    // With length 1000, a seek to 1200 lands on 1000 and still returns 1, so a write that follows
    // appends there.
    map.position = map.length;
  }
  return 1;
}

int map_close(int h) {
  emsg("dbi_close %d\n", h);
  int rc = 1;
  // Each call writes at most 10 blocks and returns 0 while it found some to write, so the loop
  // runs until a call finds none (1) or fails (-1). The handle is closed even after a failure,
  // which the result then reports.
  for (;;) {
    int r = dbi_map_writeback();
    if (r == 1) break;
    if (r < 0) {
      rc = 0;
      break;
    }
  }
  if (!dbf_close(map.h, __LINE__)) rc = 0;
  map.h = -1;
  return rc;
}

}  // namespace

// ---- Settings -----------------------------------------------------------------

void dbi_set_map(int flag) { settings.plain = !flag; }

void dbi_set_nbuffer(int n) {
  if (n <= 0) {
    // Tested from the largest tier down, the first match wins: DISKSPACE 8000 with the other three
    // at 0 gives 300, DISKSPACE 25000 gives 500. The outcome, like a count given by the caller, is
    // capped at FX_SLOTS_MAX and matters only until the first fx_open has allocated the slots.
    if (config_num(cfg::DISKSPACE3) > 3000 || config_num(cfg::DISKSPACE) > 20000 ||
        config_num(cfg::DISKSPACE4) > 3000)
      n = 500;
    else if (config_num(cfg::DISKSPACE) > 7000 || config_num(cfg::DISKSPACE2) > 3000)
      n = 300;
    else if (config_num(cfg::DISKSPACE) > 3000)
      n = 100;
    else
      n = 10;
    imsg("Auto setting index_nbuffer %d\n", n);
  }
  settings.nbuffer = std::min(n, FX_SLOTS_MAX);
}

// To be set before dbi_open: the writes look at the flag on each call, but the stream is made
// unbuffered and the tail is read only at open.
void dbi_set_write_through(int flag) { settings.write_through = flag != 0; }

void dbi_set_buffer(int n) {
  // Zero leaves the choice unchanged. The block cache takes precedence, so dbi_set_map has an
  // effect only after a negative n here.
  if (n > 0) settings.block_cache = true;
  if (n < 0) settings.block_cache = false;
}

dbi_mode dbi_mode_selected() {
  if (settings.block_cache) return dbi_mode::block_cache;
  return settings.plain ? dbi_mode::plain : dbi_mode::whole_file;
}

int dbi_nbuffer() { return settings.nbuffer; }

// Counts the block data alone, and is 0 until the first fx_open.
long dbf_buffer_bytes() { return static_cast<long>(fx.nslots) * FX_BLOCK; }

// ---- Block cache ------------------------------------------------------------------

int fx_open(const char* path, const char* mode) {
  if (!fx.slot) {
    fx.nslots = std::max(1, settings.nbuffer);
    fx.slot = static_cast<fx_slot*>(MEM_ALLOC(static_cast<long>(sizeof(fx_slot)) * fx.nslots, MK_DBF));
    fx.data = static_cast<char*>(MEM_ALLOC(static_cast<long>(fx.nslots) * FX_BLOCK, MK_DBF));
    std::memset(fx.data, 0, static_cast<size_t>(fx.nslots) * FX_BLOCK);
  }
  // The memory outlives a close, so the slots must be emptied at each open; otherwise blocks of
  // the previous file would be served as this one's.
  for (int s = 0; s < fx.nslots; s++) fx.slot[s] = fx_slot{-1, false, 0};
  fx.h = dbf_open(path, mode, 0, 0, __LINE__);
  if (fx.h < 0) return -1;
  // The cache does whole-block reads itself; written-through records go out
  // as they are, with no read-ahead at each seek.
  if (settings.write_through) dbf_unbuffered(fx.h);
  fx.length = dbf_len(fx.h);
  fx.position = 0;
  // A fixed value like that of map_open; the real handle is fx.h.
  return 70;
}

long fx_read(void* buffer, long n) {
  if (fx.h < 0 || n <= 0) return 0;
  long done = 0;
  long want = n;
  bool clamped = false;
  while (done < want) {
    int64_t b = fx.position / FX_BLOCK;
    // Each block has exactly one slot it can be in: with 10 slots, blocks 3, 13 and 23 all use
    // slot 3 and push each other out. No search is needed, but the slot's block number must be
    // compared before its data is used.
    int s = static_cast<int>(b % fx.nslots);
    long off = static_cast<long>(fx.position % FX_BLOCK);
    fx_slot& sl = fx.slot[s];
    // A read-only process does not see another process's writes in its cached copy, so a slot read
    // more than 20 seconds ago is loaded again even if it holds the right block. The length is
    // fetched first, so that the end test below can admit records added meanwhile.
    if (is_reader() && sl.block >= 0 && now_last() - sl.read_at > 20) {
      fx.length = dbf_len(fx.h);
      debugmsg("fx:  Reading block [%d] %lld\n", s, static_cast<long long>(b));
      fx_load(s, b, true);
    } else if (sl.block != b) {
      fx_evict_for(s, b);
      debugmsg("fx:  Reading block [%d] %lld\n", s, static_cast<long long>(b));
      fx_load(s, b, true);
    }
    // Comes after the load because a refresh may have changed fx.length. With length 1000 and
    // position 990, a request for 30 bytes is cut to 10; a position past the end leaves 0. It is
    // done once per call, so a later refresh in the same call does not lengthen the read.
    if (!clamped && fx.position + (want - done) > fx.length) {
      long left = static_cast<long>(std::max<int64_t>(0, fx.length - fx.position));
      debugmsg("fx: End of file %ld %lld %lld\n", left, static_cast<long long>(fx.length),
               static_cast<long long>(fx.position));
      want = done + left;
      clamped = true;
      if (done >= want) break;
    }
    long chunk = std::min(want - done, FX_BLOCK - off);
    std::memcpy(static_cast<char*>(buffer) + done, fx_slot_data(s) + off, chunk);
    done += chunk;
    fx.position += chunk;
  }
  return done;
}

long fx_write(const void* buffer, long n) {
  if (fx.h < 0 || n <= 0) return 0;
  // Done before the cache is touched, so a failed write changes neither the blocks nor the
  // position. A block loaded below may already contain the new bytes; copying them again does no
  // harm.
  if (settings.write_through && !write_now(fx.h, fx.position, buffer, n, fx.length)) return 0;
  long done = 0;
  while (done < n) {
    int64_t b = fx.position / FX_BLOCK;
    int s = static_cast<int>(b % fx.nslots);
    long off = static_cast<long>(fx.position % FX_BLOCK);
    if (fx.slot[s].block != b) {
      fx_evict_for(s, b);
      debugmsg("fx: write:  Reading block [%d] %lld\n", s, static_cast<long long>(b));
      fx_load(s, b, false);
    }
    long chunk = std::min(n - done, FX_BLOCK - off);
    std::memcpy(fx_slot_data(s) + off, static_cast<const char*>(buffer) + done, chunk);
    // Written-through bytes are in the file already, so the block stays clean and can be replaced
    // without a write-back.
    if (!settings.write_through) fx.slot[s].dirty = true;
    done += chunk;
    fx.position += chunk;
    // Updated in every round, not after the loop: a long write may come back to this slot and
    // evict the block, and fx_write_block takes its size from fx.length. An old length would cut
    // off the bytes just copied.
    if (fx.position > fx.length) fx.length = fx.position;
  }
  return n;
}

int fx_write_block(int s) {
  fx_slot& sl = fx.slot[s];
  DBF_SEEK(fx.h, sl.block * FX_BLOCK, 0);
  // With a length of two blocks plus 100 bytes, block 1 is written whole and block 2 with 100
  // bytes, so zero fill past the end never reaches the file. On failure the block stays dirty and
  // a later flush tries it again.
  long size = (sl.block == fx.length / FX_BLOCK) ? static_cast<long>(fx.length % FX_BLOCK) : FX_BLOCK;
  debugmsg("fx: write_block:  Writing block [%d] %lld %ld bytes \n", s, static_cast<long long>(sl.block), size);
  if (size > 0 && DBF_WRITE(fx.h, fx_slot_data(s), size) != size) {
    filemsg("fx: cannot write index block %lld of %s\n", static_cast<long long>(sl.block), dbf_name(fx.h));
    return 0;
  }
  sl.dirty = false;
  return 1;
}

int fx_seek(int64_t offset, int origin) {
  // Unlike map_seek, a target past the end is kept; fx_read then returns 0 and fx_eof 1.
  fx.position = seek_target(fx.position, fx.length, offset, origin);
  return 1;
}

int fx_flush() {
  if (fx.h < 0) return 1;
  int rc = 1;
  // A failed block does not stop the others from being written; it only turns the result to 0.
  for (int s = 0; s < fx.nslots; s++)
    if (fx.slot[s].block >= 0 && fx.slot[s].dirty && !fx_write_block(s)) rc = 0;
  // The blocks went into the handle's stream, so they still have to be passed on to the system.
  if (!dbf_flush(fx.h)) rc = 0;
  return rc;
}

int fx_close() {
  if (fx.h < 0) return 0;
  int rc = fx_flush();
  if (!dbf_close(fx.h, __LINE__)) rc = 0;
  fx.h = -1;
  return rc;
}

// Standing exactly at the end gives 0, also after a read that was cut short there. It takes a seek
// beyond the end, or a reader's refresh that found a smaller length, to give 1.
int fx_eof() { return fx.position > fx.length ? 1 : 0; }
int64_t fx_len() { return fx.length; }
int64_t fx_tell() { return fx.position; }

// ---- Whole file: write-back ----------------------------------------------------

int dbi_map_writeback() {
  int64_t last = map.length / DBI_MAP_BLOCK;
  int written = 0;
  bool failed = false;
  // Starting where the previous call stopped spreads the work over all blocks, so that low blocks
  // dirtied again and again cannot keep the higher ones waiting.
  int start = map.cursor;
  auto pass = [&](int from) {
    int b = from;
    for (; b <= last && b < DBI_MAP_BLOCKS && written < 10; b++) {
      if (!map.dirty[b] || !map.block[b]) continue;
      if (!map_write_block(b, last)) {
        failed = true;
        return b;
      }
      written++;
    }
    return b;
  };
  int stop = pass(start);
  // Wraps round to the blocks before the cursor while fewer than 10 are written; both passes share
  // the one count.
  if (!failed && start > 0 && written < 10) stop = pass(0);
  // After a failure the cursor stays on the failed block, which is then the first one tried next
  // time.
  map.cursor = stop > last ? 0 : stop;
  if (failed) return -1;
  // 1 means that nothing was left to write, 0 that another call is needed to know. With blocks
  // 0..24 dirty, three calls write 10, 10 and 5 and return 0; the fourth returns 1.
  return written == 0 ? 1 : 0;
}

// ---- The index layer ------------------------------------------------------------

int dbi_open(const char* path, const char* mode, int map_blocks, int map_size) {
  tail.end = -1;
  open_mode = dbi_mode_selected();
  if (open_mode == dbi_mode::whole_file) {
    int r = map_open(path, mode);
    if (r >= 0) tail_start(map.h, map.length);
    // Only -2 falls through to the block cache; an open that failed with -1 is returned as it is.
    if (r != -2) return r;
    // Never work on part of the file: take the block cache for the rest of
    // the process.
    settings.block_cache = true;
    open_mode = dbi_mode::block_cache;
  }
  if (open_mode == dbi_mode::block_cache) {
    int r = fx_open(path, mode);
    if (r >= 0) tail_start(fx.h, fx.length);
    return r;
  }
  return dbf_open(path, mode, map_blocks, map_size, __LINE__);
}

int dbi_cut_short(int) {
  // Without a known tail of 4 bytes there is nothing to compare, so the answer is 0: in plain
  // mode, without write-through, or after a write that tail_note could not follow.
  if (tail.end < 4 || open_mode == dbi_mode::plain) return 0;
  int under = open_mode == dbi_mode::block_cache ? fx.h : map.h;
  unsigned char now[4];
  int got = dbf_read_in_place(under, now, 4, tail.end - 4);
  if (got == 0) return 1;  // the pages are gone
  // Without a mapping the bytes are read from the file; fewer than 4 of them means that it now
  // ends earlier.
  if (got < 0 && dbf_pread(under, now, 4, tail.end - 4) != 4) return 1;
  // A cut within the last page raises no fault and the lost bytes read as zeros there, hence the
  // comparison with the remembered ones.
  return std::memcmp(now, tail.bytes, 4) != 0 ? 1 : 0;
}

long dbi_read(int h, void* buffer, long n) {
  switch (open_mode) {
    case dbi_mode::block_cache: return fx_read(buffer, n);
    case dbi_mode::whole_file: return map_read(buffer, n);
    case dbi_mode::plain: break;
  }
  return myread(h, buffer, n);
}

long dbi_write(int h, const void* buffer, long n) {
  int64_t at = 0;
  long done = 0;
  switch (open_mode) {
    case dbi_mode::block_cache:
      // Taken before the write, which moves the position; tail_note needs the place where the
      // bytes began.
      at = fx.position;
      done = fx_write(buffer, n);
      break;
    case dbi_mode::whole_file:
      at = map.position;
      done = map_write(buffer, n);
      break;
    case dbi_mode::plain: return DBF_WRITE(h, buffer, n);
  }
  if (done == n) tail_note(at, buffer, n);
  return done;
}

int dbi_seek(int h, int64_t offset, int origin) {
  switch (open_mode) {
    case dbi_mode::block_cache: return fx_seek(offset, origin);
    case dbi_mode::whole_file: return map_seek(offset, origin);
    case dbi_mode::plain: break;
  }
  return DBF_SEEK(h, offset, origin);
}

int64_t dbi_len(int h) {
  switch (open_mode) {
    case dbi_mode::block_cache: return fx_len();
    case dbi_mode::whole_file: return map.length;
    case dbi_mode::plain: break;
  }
  return dbf_len(h);
}

int dbi_eof(int h) {
  switch (open_mode) {
    case dbi_mode::block_cache: return fx_eof();
    case dbi_mode::whole_file: return map.position > map.length ? 1 : 0;
    case dbi_mode::plain: break;
  }
  return dbf_eof(h);
}

int dbi_flush(int h) {
  switch (open_mode) {
    case dbi_mode::block_cache: return fx_flush();
    case dbi_mode::whole_file: {
      if (map.h < 0) return 1;
      // One pass of at most 10 blocks, so a result of 1 does not mean that no block is dirty;
      // dbi_sync and map_close repeat it until none is.
      int r = dbi_map_writeback();
      return (r >= 0 && dbf_flush(map.h)) ? 1 : 0;
    }
    case dbi_mode::plain: break;
  }
  return dbf_flush(h);
}

int dbi_sync(int h) {
  int under = h;
  switch (open_mode) {
    case dbi_mode::block_cache:
      if (!fx_flush()) return 0;
      under = fx.h;
      break;
    case dbi_mode::whole_file: {
      if (map.h < 0) return 1;
      int r;
      // All dirty blocks must be in the stream before dbf_sync, which can make durable only what
      // has been handed to the file.
      while ((r = dbi_map_writeback()) == 0) {
      }
      if (r < 0) return 0;
      under = map.h;
      break;
    }
    case dbi_mode::plain: break;
  }
  return dbf_sync(under);
}

int dbi_close(int h) {
  tail.end = -1;
  switch (open_mode) {
    case dbi_mode::block_cache: return fx_close();
    case dbi_mode::whole_file: return map_close(h);
    case dbi_mode::plain: break;
  }
  return dbf_close(h, __LINE__);
}

int dbi_changed(int h) {
  switch (open_mode) {
    case dbi_mode::block_cache: return dbf_changed(fx.h);
    case dbi_mode::whole_file: return dbf_changed(map.h);
    case dbi_mode::plain: break;
  }
  return dbf_changed(h);
}
