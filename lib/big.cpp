#include "lib/big.h"

#include <cstdio>
#include <cstring>

#include "lib/config.h"
#include "lib/held.h"
#include "lib/hooks.h"
#include "lib/lib_file.h"
#include "lib/lib_proc.h"
#include "lib/lib_text.h"
#include "lib/log.h"
#include "lib/mem.h"
#include "lib/str.h"

namespace {

constexpr int CHANNELS = 800;
constexpr long GROW_MAX = 1000000;     // bytes a marked channel keeps in memory
constexpr long GROW_START = 400000;    // its text is grown to this at once
constexpr long READ_PIECE = 50000;
constexpr long START_SIZE = 4000;      // a new text is grown for this at once

enum class big_state { B_NULL = 0, memory = 1, file = 2, error = 3 };

struct big_buffer {
  big_state state;
  int64_t bytes;          // appended since big_start (kept after the size limit)
  string_object* text;    // the data in memory, or the read-back copy
  FILE* file;             // the temporary file while it is the open one
  bool may_grow;          // may keep up to GROW_MAX bytes in memory
  bool read_back;         // text holds the whole file (state file)
  bool keeps_large;       // text kept between articles is above keep_small()
  int64_t held;           // bytes counted among the server's held posts (held.h), 0 none
};

big_buffer buffers[CHANNELS];
int grow_marked = 0;
int grow_limit = 1;
int large_kept = 0;       // buffers with keeps_large set, at most grow_limit
int open_channel = -1;    // whose temporary file is open
long threshold = 0;
char* chunk = nullptr;
long chunk_capacity = 0;

bool valid_channel(int channel, const char* function) {
  if (channel >= 0 && channel < CHANNELS) return true;
  emsg("FATAL, %s() failed, channel %d \n", function, channel);
  return false;
}

long compute_threshold() {
  long size = config_num(cfg::BIG_SIZE);
  long body = config_num(cfg::BODY_CHUNK);
  threshold = body > size ? body : size;
  return threshold;
}

const char* temp_name(int channel) {
  static char path[1300];
  compute_threshold();
  char name[100];
  std::snprintf(name, sizeof name, "big/big_%d_%d%s.tmp", channel, slave_id(), proc_role_mark());
  strncpy0(path, work_path(name), sizeof path - 1);
  return path;
}

// The text a buffer keeps for its next article when it is at most this
// large; a larger one only on a channel allowed to grow in memory.
long keep_small() { return 2 * big_size() + 10000; }

// Grows the text ahead of an append: at least doubling, so an article of
// any size costs a few allocations, not one each time a line arrives.
void make_room(string_object* text, long need) {
  if (need < text->capacity) return;
  long doubled = 2L * text->capacity;
  str_expand(text, need > doubled ? need : doubled);
}

// Lets go of the text between articles unless it is worth keeping.
void drop_text(big_buffer& b, bool keep) {
  if (!b.text) return;
  bool large = b.text->capacity > keep_small();
  if (keep && large && !b.keeps_large && (b.may_grow && large_kept < grow_limit)) {
    b.keeps_large = true;
    large_kept++;
  }
  if (keep && (!large || (b.keeps_large && b.text->capacity <= GROW_MAX + GROW_MAX / 2))) {
    str_truncate(b.text, 0);
    return;
  }
  str_free(b.text);
  b.text = nullptr;
  if (b.keeps_large) {
    b.keeps_large = false;
    large_kept--;
  }
}

void enter_error(int channel) {
  big_clear(channel);
  buffers[channel].state = big_state::error;
}

// A close can be the write that fails (buffered data): the owner of the file
// loses its article then.
bool close_open_file() {
  if (open_channel < 0) return true;
  int owner = open_channel;
  big_buffer& b = buffers[owner];
  open_channel = -1;
  int result = std::fclose(b.file);
  b.file = nullptr;
  if (result == 0) return true;
  filemsg("Failed appending to temporary file %s\n", temp_name(owner));
  enter_error(owner);
  return false;
}

// Moves the text of a buffer in memory to its new temporary file.
int spill(int channel) {
  big_buffer& b = buffers[channel];
  close_open_file();
  const char* path = temp_name(channel);
  FILE* f = std::fopen(path, "wb");
  if (!f) {
    createdir(path);
    f = std::fopen(path, "wb");
  }
  if (!f) {
    filemsg("Cannot write temporary file %s\n", path);
    enter_error(channel);
    return 0;
  }
  b.state = big_state::file;
  b.file = f;
  open_channel = channel;
  size_t length = size_t(str_len(b.text));
  if (std::fwrite(str_data(b.text), 1, length, f) != length) {
    filemsg("Cannot write temporary file %s\n", path);
    enter_error(channel);
    return 0;
  }
  drop_text(b, true);
  return 1;
}

int add_to_memory(int channel, const char* bytes, int64_t length) {
  big_buffer& b = buffers[channel];
  if (!b.may_grow && grow_marked < grow_limit && chan_is_ihave(channel)) {
    b.may_grow = true;
    debugmsg("lib: Allow big [%d] to grow, %d<%d\n", channel, grow_marked, grow_limit);
    grow_marked++;
    if (b.text->capacity < GROW_START) str_expand(b.text, GROW_START);
  }
  b.bytes += length;
  make_room(b.text, str_len(b.text) + long(length) + 1);
  str_append_bytes(b.text, bytes, long(length));
  long held = str_len(b.text);
  if (held <= big_size() || (b.may_grow && held < GROW_MAX)) return 1;
  return spill(channel);
}

int add_to_file(int channel, const char* bytes, int64_t length) {
  big_buffer& b = buffers[channel];
  b.bytes += length;
  b.read_back = false;
  if (open_channel != channel) close_open_file();
  if (!b.file) {
    const char* path = temp_name(channel);
    b.file = std::fopen(path, "ab");
    if (!b.file) {
      filemsg("Cannot append to temporary file %s\n", path);
      enter_error(channel);
      return 0;
    }
    open_channel = channel;
  }
  if (std::fwrite(bytes, 1, size_t(length), b.file) != size_t(length)) {
    filemsg("Failed appending to temporary file %s\n", temp_name(channel));
    enter_error(channel);
    return 0;
  }
  return 1;
}

// Reads the temporary file back into the text; the state stays file.
string_object* read_file(int channel) {
  big_buffer& b = buffers[channel];
  if (b.read_back) return b.text;
  const char* path = temp_name(channel);
  FILE* f = std::fopen(path, "rb");
  if (!f) {
    filemsg("Cannot read temporary file %s\n", path);
    enter_error(channel);
    return nullptr;
  }
  if (b.bytes > config_item_max()) {
    std::fclose(f);
    imsg("big_get: item too big %lld bytes\n", static_cast<long long>(b.bytes));
    enter_error(channel);
    return nullptr;
  }
  if (!b.text) b.text = str_new();
  str_truncate(b.text, 0);
  if (b.text->capacity < b.bytes + 10) str_expand(b.text, long(b.bytes + 10));
  static char piece[READ_PIECE];
  int64_t got = 0;
  while (got < b.bytes) {
    size_t want = size_t(b.bytes - got < READ_PIECE ? b.bytes - got : READ_PIECE);
    size_t n = std::fread(piece, 1, want, f);
    if (n == 0) break;
    str_append_bytes(b.text, piece, long(n));
    got += int64_t(n);
  }
  std::fclose(f);
  if (got < b.bytes) {
    emsg("Failed to read entire item from temp file %s\n", path);
    enter_error(channel);
    return nullptr;
  }
  b.read_back = true;
  return b.text;
}

}  // namespace

long big_size() {
  if (threshold == 0) compute_threshold();
  return threshold;
}

int big_mem_channels(int n) {
  if (n == 0) {
    long disk = config_num(cfg::DISKSPACE);
    n = disk > 9000 ? 9 : disk > 3000 ? 3 : 2;
  }
  grow_limit = n;
  return 1;
}

void big_start(int channel) {
  if (!valid_channel(channel, "big_start")) return;
  big_clear(channel);
  big_buffer& b = buffers[channel];
  if (!b.text) b.text = str_new_size(START_SIZE);
  b.state = big_state::memory;
}

int big_add(int channel, const char* bytes, int64_t length) {
  if (!valid_channel(channel, "big_add")) return 0;
  big_buffer& b = buffers[channel];
  switch (b.state) {
    case big_state::B_NULL:
      emsg("Cannot add string to null big buffer %d\n", channel);
      return 0;
    case big_state::error:
      imsg("Discarding incoming data due to big error above %d\n", channel);
      return 0;
    case big_state::memory:
    case big_state::file:
      break;
  }
  if (length < 0) length = 0;
  int64_t total = b.bytes + length;
  if (total > config_item_max()) {
    imsg("big_add: item too big %lld bytes\n", static_cast<long long>(total));
    enter_error(channel);
    b.bytes = total;
    return 0;
  }
  if (b.state == big_state::memory) return add_to_memory(channel, bytes, length);
  // Counted beside the command or step that runs it (a TAKETHIS, a live
  // send), whose own timer stays the current one.
  long start_ms = msec_clock(), start_clock = cmdstat_clock();
  int result = add_to_file(channel, bytes, length);
  cmdstat_add("big_add", start_ms, start_clock);
  return result;
}

void big_collect(int channel, const char* bytes, int64_t length, int* too_big) {
  if (big_length(channel) >= config_item_max()) {
    *too_big = 1;
    return;
  }
  if (!big_add(channel, bytes, length) && big_length(channel) > config_item_max()) *too_big = 1;
}

int64_t big_length(int channel) {
  if (!valid_channel(channel, "big_length")) return 0;
  return buffers[channel].bytes;
}

string_object* big_get(int channel) {
  if (!valid_channel(channel, "big_get")) return nullptr;
  big_buffer& b = buffers[channel];
  if (open_channel == channel) close_open_file();
  switch (b.state) {
    case big_state::B_NULL:
      emsg("big_get[%d]: state = B_NULL\n", channel);
      return nullptr;
    case big_state::error:
      emsg("Returning null because of error during store [%d]\n", channel);
      return nullptr;
    case big_state::memory:
      return b.text;
    case big_state::file:
      break;
  }
  long start_ms = msec_clock(), start_clock = cmdstat_clock();
  string_object* text = read_file(channel);
  cmdstat_add("big_get", start_ms, start_clock);
  return text;
}

const char* big_get_chunk(int channel, int64_t position, int64_t size, int64_t* out_size) {
  *out_size = 0;
  string_object* article = big_get(channel);
  long limit = big_size();
  long need = limit + 20000;
  if (chunk_capacity < need) {
    if (chunk) {
      MEM_FREE(chunk, MK_LIB);
      mem_account(MK_BIG_STR, -chunk_capacity);
    }
    chunk = static_cast<char*>(MEM_ALLOC(need, MK_LIB));
    chunk_capacity = need;
    mem_account(MK_BIG_STR, chunk_capacity);
  }
  if (size > limit) {
    emsg("Big get chunk, size %lld > %ld\n", static_cast<long long>(size), limit);
    if (size > limit + 10000) return nullptr;
  }
  if (!article || position < 0 || size <= 0) return nullptr;
  int64_t left = str_len(article) - position;
  if (left < 0) left = 0;
  if (size > left) size = left;
  if (size == 0) return nullptr;
  std::memcpy(chunk, str_data(article) + position, size_t(size));
  chunk[size] = 0;
  *out_size = size;
  return chunk;
}

void big_clear(int channel) {
  if (!valid_channel(channel, "big_clear")) return;
  big_buffer& b = buffers[channel];
  if (b.held) {
    held_release(b.held);
    b.held = 0;
  }
  b.bytes = 0;
  drop_text(b, true);
  if (b.state == big_state::file) {
    if (open_channel == channel) {
      std::fclose(b.file);
      open_channel = -1;
    }
    b.file = nullptr;
    std::remove(temp_name(channel));
  }
  b.state = big_state::B_NULL;
  b.read_back = false;
  if (b.may_grow) {
    b.may_grow = false;
    grow_marked--;
  }
}

void big_release(int channel) {
  if (!valid_channel(channel, "big_release")) return;
  big_clear(channel);
  drop_text(buffers[channel], false);
}

int big_hold(int channel) {
  if (!valid_channel(channel, "big_hold")) return 0;
  big_buffer& b = buffers[channel];
  if (b.held) return 1;
  // What the buffer really keeps: a refused article's bytes are gone.
  int64_t bytes = b.state == big_state::memory ? int64_t(str_len(b.text))
                  : b.state == big_state::file ? b.bytes
                                               : 0;
  int64_t limit = int64_t(config_num(cfg::SPAM_HELD_MB)) * 1000000;
  int64_t total = 0;
  if (!held_reserve(bytes, limit, &total)) {
    wmsg("spam: posts held back by the posting delay would pass SPAM_HELD_MB (%lld of %lld bytes "
         "held), refusing a post of %lld bytes for now\n",
         static_cast<long long>(total), static_cast<long long>(limit), static_cast<long long>(bytes));
    return 0;
  }
  // A held article of no bytes still counts as held: nothing to give back.
  b.held = bytes;
  return 1;
}

void big_dump(int channel) {
  if (!valid_channel(channel, "big_dump")) return;
  char name[32];
  std::snprintf(name, sizeof name, "big%d.err", channel);
  char path[1300];
  strncpy0(path, work_path(name), sizeof path - 1);
  string_object* article = big_get(channel);
  if (!article) return;
  emsg("Recording faulty item in file %s\n", path);
  str_save_file(article, path);
}
