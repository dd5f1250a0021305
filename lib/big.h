// Big buffers: the per-channel buffer of an incoming article.
//
// An article arriving on a channel (IHAVE, TAKETHIS, POST, XREPLIC, or
// fetched from upstream) collects here before it is stored. The data stays in
// a string object while it is at most big_size() bytes; past that it moves to
// the temporary file "big/big_<channel>_<slave><mark>.tmp" in the work area
// (<mark> is proc_role_mark(): "" in the master and its slaves, so the name
// is "big/big_%d_%d.tmp" there; read-only servers and the expire process add
// theirs, as they share the work area with the same slave numbers). A few
// incoming-feed channels (big_mem_channels) may keep up to 1000000 bytes in
// memory. At most one temporary file is open at a time.
//
// States of a buffer: B_NULL (nothing collected), memory, file, error. Any
// failure drops the data and moves the buffer to the error state, which
// swallows further data until big_clear or big_start.
//
// Size limit: an article may not grow past config_item_max() bytes. The
// big_add that would pass it drops the data, returns 0 and leaves the buffer
// in the error state with big_length() still giving the bytes offered, so a
// caller tells a too-big article (big_length(ch) > config_item_max()) from a
// temporary-file failure (big_length(ch) == 0) after big_add or big_get
// failed.
//
// Byte counts are 64-bit. Channels are 0..799; other numbers are logged and
// refused. Single-threaded.
#pragma once

#include <cstdint>

struct string_object;

// The memory threshold: BIG_SIZE (50000 when unset or 0), at least
// BODY_CHUNK.
long big_size();
// How many channels may keep their buffer in memory up to 1000000 bytes; 0
// picks 2, 3 above DISKSPACE 3000, 9 above 9000. Returns 1.
int big_mem_channels(int n);
// Clears the buffer and starts it anew in memory.
void big_start(int channel);
// Appends data; 1, or 0 when the data was not kept (no buffer started, a
// buffer in the error state, a temporary-file failure, the size limit).
int big_add(int channel, const char* bytes, int64_t length);
// Appends a record or a piece of an incoming article, whatever road it came
// by. Once the article has passed config_item_max() bytes *too_big is set
// and the rest is dropped, so that the article is refused whole at its end
// and never kept cut.
void big_collect(int channel, const char* bytes, int64_t length, int* too_big);
// Bytes appended since big_start (see the size limit above).
int64_t big_length(int channel);
// The whole article as a string object owned by the buffer, valid until the
// next big_get, big_clear or big_start of the channel; null when there is
// none or it cannot be given back (the buffer is then in the error state).
string_object* big_get(int channel);
// Up to size bytes of the article from position, copied exactly (NUL bytes
// included) into a static buffer and terminated; *out_size gets the count.
// Null (and *out_size 0) at or past the end, without an article, or for a
// size above big_size() + 10000. The buffer is overwritten by the next call.
const char* big_get_chunk(int channel, int64_t position, int64_t size, int64_t* out_size);
// Drops the data and the temporary file; state B_NULL. The text stays with
// the channel for its next article (grown as that needs, at least doubling
// each time), unless it is above 2 x big_size() + 10000 bytes: then only on
// a channel allowed to grow in memory, for at most as many channels as may
// grow, up to 1500000 bytes. Bytes counted as held (big_hold) are given
// back.
void big_clear(int channel);
// big_clear, and the kept text goes too: the channel's connection ended.
void big_release(int channel);
// The collected article waits, held back by the posting delay: its bytes
// count among the server's held posts (held.h) until big_clear or
// big_start. 1; 0 (a warning logged, nothing counted) when they would pass
// SPAM_HELD_MB megabytes over every process of the server.
int big_hold(int channel);
// Saves the collected article as big<channel>.err in the work area.
void big_dump(int channel);
