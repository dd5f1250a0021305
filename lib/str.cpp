// String objects over the string pool.
#include "lib/str.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/hooks.h"
#include "lib/log.h"
#include "lib/mem.h"
#include "lib/pool.h"

#include "lib/lib_proc.h"

namespace {

// Keeps growable byte strings whose characters sit in pool pieces reached through a handle.
// Setting and appending mostly meet in str_append_bytes, which gets room from ensure and
// str_expand and then writes the closing NUL. Growing puts the characters in a new piece, so
// addresses are read from the handle again afterwards, and the pool is locked while a source may
// lie in it. Loading turns file lines into CRLF lines, and saving goes through a temporary file.
// This total follows the reserved bytes: str_expand adds the difference and str_clear takes it
// off.
int64_t total_capacity;
const char empty_text[1] = {0};

// Grows s so that `need` bytes (length + 1 after the change) fit.
void ensure(string_object* s, long need) {
  // A need equal to the capacity grows too: 150 of 150 leads to 225. As need is at least 1, a
  // string without characters has a handle after this.
  if (need >= s->capacity) str_expand(s, need);
}

int load_lines(string_object* s, const char* name) {
  FILE* f = std::fopen(name, "r");
  if (!f) return 0;
  // Lines of any length come through whole: a long References line split in
  // two would corrupt the article it belongs to.
  char* line = nullptr;
  size_t capacity = 0;
  ssize_t n;
  while ((n = getline(&line, &capacity, f)) >= 0) {
    // The text is cut at its first CR, LF or NUL and given a CRLF, so files with LF or CRLF
    // endings load alike and a last line without an ending gains one.
    str_append_bytes(s, line, static_cast<long>(std::strcspn(line, "\r\n")));
    str_append_bytes(s, "\r\n", 2);
  }
  std::free(line);
  std::fclose(f);
  return 1;
}

int write_all(FILE* f, const char* p, long n) {
  while (n > 0) {
    // Pieces hold at most 100 bytes: 250 go out as 100, 100 and 50.
    long piece = n < 100 ? n : 100;
    if (std::fwrite(p, 1, size_t(piece), f) != size_t(piece)) return 0;
    p += piece;
    n -= piece;
  }
  return 1;
}

// Writes to a temporary file beside the name and renames it over the name,
// so a failure leaves the old file whole; sync waits for the disk first.
int save_file(const string_object* s, const char* name, bool sync) {
  // The process id keeps two processes saving the same name apart, and staying in the same
  // directory lets rename replace the file in one step.
  std::string tmp = std::string(name) + ".tmp" + std::to_string(getpid());
  FILE* f = std::fopen(tmp.c_str(), "wb");
  if (!f) {
    filemsg("Unable to write {%s}\n", name);
    return 0;
  }
  int ok = write_all(f, str_data(s), s->length);
  // fsync covers only what has left the stdio buffer, so fflush has to come first.
  if (std::fflush(f) != 0 || (sync && fsync(fileno(f)) != 0)) ok = 0;
  // The close runs even after a failure, and its own error also stops the rename.
  if (std::fclose(f) != 0) ok = 0;
  if (!ok || std::rename(tmp.c_str(), name) != 0) {
    filemsg("Unable to write {%s}\n", name);
    std::remove(tmp.c_str());
    return 0;
  }
  return 1;
}

}  // namespace

string_object* str_new() {
  auto* s = static_cast<string_object*>(mem_alloc(sizeof(string_object), MK_STR, "str.c", __LINE__));
  if (!s) lib_die("string alloc");
  str_init(s);
  return s;
}

string_object* str_new_size(long n) {
  string_object* s = str_new();
  str_expand(s, n);
  return s;
}

// Overwrites the fields without freeing anything, so it is for new records or ones whose
// characters are already released.
void str_init(string_object* s) {
  s->length = 0;
  s->capacity = 0;
  s->handle = nullptr;
}

void str_clear(string_object* s) {
  if (s->capacity > 0) {
    p_free(s->handle);
    total_capacity -= s->capacity;
  }
  str_init(s);
}

void str_reset(string_object* s) {
  if (s->capacity > 10000) {
    str_clear(s);
    return;
  }
  s->length = 0;
  // Without this NUL, str_data would still show the old text.
  if (s->capacity > 0) s->handle->address[0] = 0;
}

void str_free(string_object* s) {
  if (!s) return;
  str_clear(s);
  mem_free(s, MK_STR, "str.c", __LINE__);
}

// A string without characters yields a shared constant empty text rather than null; nothing may be
// written through that address.
char* str_data(const string_object* s) {
  return s->capacity > 0 ? s->handle->address : const_cast<char*>(empty_text);
}

int str_len(const string_object* s) { return s->length; }
int64_t str_total() { return total_capacity; }

// Always moves to a new piece, even when the old one would do; ensure is the check before it. n
// has to cover the present length and its NUL, because the copy takes length + 1 bytes.
void str_expand(string_object* s, long n) {
  if (n <= 0) return;
  // 50 gives 75, raised to 100; 1000 gives 1500; 60000 gives 66000.
  long cap = n < 50000 ? n + n / 2 : n + n / 10;
  if (cap < 100) cap = 100;
  if (cap > 1290000) imsg_flush("str: str_expand %ld \n", cap);
  if (cap > 10000000) emsg("Panic, string growing to %ld\n", cap);
  // Keeps the capacity within the int32_t field.
  if (cap > INT32_MAX - 8) lib_die("str_expand");
  pool_piece* piece = p_malloc(cap);
  if (!piece) {
    emsg("str: Str_expand, malloc failed %ld \n", cap);
    lib_die("str_expand");
  }
  total_capacity += cap - s->capacity;
  if (s->length > 0)
    std::memcpy(piece->address, s->handle->address, size_t(s->length) + 1);
  else
    piece->address[0] = 0;
  // The old piece is freed only after the copy, so both exist for a moment.
  if (s->capacity > 0) p_free(s->handle);
  s->handle = piece;
  s->capacity = int32_t(cap);
}

void str_set_bytes(string_object* s, const char* bytes, long n) {
  s->length = 0;
  str_append_bytes(s, bytes, n);
}

void str_set(string_object* s, const char* text) { str_set_bytes(s, text, long(std::strlen(text))); }

void str_copy(string_object* s, const string_object* other) {
  if (s == other) return;
  str_set_bytes(s, str_data(other), other->length);
}

// The bytes may lie in the pool (another string's characters): growing must
// not slide them away before they are copied, so the pool stays locked.
void str_append_bytes(string_object* s, const char* bytes, long n) {
  if (n < 0) n = 0;
  pool_lock();
  ensure(s, s->length + n + 1);
  // Read after ensure, which may have replaced the piece.
  char* d = s->handle->address;
  std::memmove(d + s->length, bytes, size_t(n));
  s->length += int32_t(n);
  d[s->length] = 0;
  pool_unlock();
}

void str_append(string_object* s, const char* text) {
  str_append_bytes(s, text, long(std::strlen(text)));
}

void str_append_sv(string_object* s, std::string_view text) {
  str_append_bytes(s, text.data(), long(text.size()));
}

void str_append_str(string_object* s, const string_object* other) {
  if (s == other) {
    long n = s->length;
    // Growing first means that the append below finds room enough and does not free the piece it
    // copies from. A length of 200 needs 401 bytes and gets 601.
    ensure(s, 2 * n + 1);
    str_append_bytes(s, s->handle->address, n);
    return;
  }
  str_append_bytes(s, str_data(other), other->length);
}

void str_append_from(string_object* s, const string_object* other, long offset) {
  if (offset < 0) offset = 0;
  if (offset >= other->length) return;
  if (s == other) {
    long n = s->length - offset;
    // Room is made first for the same reason as in str_append_str. "abcdef" from offset 4 becomes
    // "abcdefef".
    ensure(s, s->length + n + 1);
    str_append_bytes(s, s->handle->address + offset, n);
    return;
  }
  str_append_bytes(s, str_data(other) + offset, other->length - offset);
}

// Any length: a formatted piece never ends the process.
void str_printf(string_object* s, const char* format, ...) {
  char buf[2000];
  va_list ap;
  va_start(ap, format);
  va_list again;
  // The first vsnprintf uses up ap, so a second pass needs its own copy.
  va_copy(again, ap);
  int n = std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  if (n < 0) {
    va_end(again);
    return;
  }
  // n is the full length without the NUL: 1999 still fits the buffer, 2000 takes the second pass
  // straight into the string.
  if (n < int(sizeof buf)) {
    va_end(again);
    str_append_bytes(s, buf, n);
    return;
  }
  pool_lock();  // arguments may point into the pool
  ensure(s, long(s->length) + n + 1);
  std::vsnprintf(s->handle->address + s->length, size_t(n) + 1, format, again);
  pool_unlock();
  va_end(again);
  s->length += n;
}

// An n above the length makes the string longer, and the bytes between are not set here.
void str_truncate(string_object* s, long n) {
  if (n < 0) n = 0;
  ensure(s, n + 1);
  s->length = int32_t(n);
  s->handle->address[n] = 0;
}

// Neither grows nor writes a NUL: the caller must already have the room and have placed the NUL at
// n.
void str_set_length(string_object* s, long n) { s->length = int32_t(n); }

void str_drop_front(string_object* s, long n) {
  if (n <= 0) return;
  if (n >= s->length) {
    str_truncate(s, 0);
    return;
  }
  char* d = s->handle->address;
  // The extra byte moves the NUL along: dropping 2 from "abcdef" moves 5 bytes and leaves "cdef".
  std::memmove(d, d + n, size_t(s->length - n) + 1);
  s->length -= int32_t(n);
}

// The lock holds the whole pool, whichever string is passed.
void str_lock(string_object*) { pool_lock(); }
void str_unlock(string_object*) { pool_unlock(); }

int str_getline(const string_object* s, int* pos, char* buf, int size) {
  if (s->capacity == 0 || *pos > s->length || size <= 0) return 0;
  const char* d = s->handle->address;
  const void* lf = std::memchr(d + *pos, '\n', size_t(s->length - *pos));
  if (!lf) return 0;
  long end = static_cast<const char*>(lf) - d;
  long n = end - *pos;
  // A line too long for buf is cut, yet *pos still moves past its LF, so the rest is skipped. In
  // "ab\r\ncd" the first call gives "ab" and sets *pos to 4; the next finds no LF and returns 0.
  if (n > size - 1) n = size - 1;
  std::memcpy(buf, d + *pos, size_t(n));
  buf[n] = 0;
  *pos = int(end + 1);
  if (char* cr = std::strchr(buf, '\r')) *cr = 0;
  return 1;
}

int str_load_file(string_object* s, const char* name) {
  // Emptied before the name is looked at, so a failed load leaves an empty string.
  str_set(s, "");
  if (!name || !*name) return 0;
  return load_lines(s, name);
}

int str_append_file(string_object* s, const char* name) { return load_lines(s, name); }

// A crash or a full disk leaves the old file whole: write a temporary file
// beside it and rename it over the name.
int str_save_file(const string_object* s, const char* name) { return save_file(s, name, true); }

int str_save_copy(const string_object* s, const char* name) { return save_file(s, name, false); }

int str_append_to_file(const string_object* s, const char* name) {
  FILE* f = std::fopen(name, "ab");
  if (!f) {
    filemsg("Unable to write {%s}\n", name);
    return 0;
  }
  int ok = write_all(f, str_data(s), s->length);
  // Buffered bytes may reach the disk only at the close, so a full disk can show up here first.
  if (std::fclose(f) != 0) ok = 0;
  return ok;
}

// Only reports: each NUL is logged with its position, and the result is 1 either way.
int buf_check_nul(const char* bytes, long n, const char* label) {
  for (long i = 0; i < n; i++)
    if (bytes[i] == 0) emsg("Null %s at %ld/%ld\n", label, i, n);
  return 1;
}

int str_check_nul(const string_object* s, const char* label) {
  return buf_check_nul(str_data(s), s->length, label);
}

void str_show(const string_object* s) {
  const char* d = str_data(s);
  for (int i = 0; i < s->length; i++) {
    auto c = static_cast<unsigned char>(d[i]);
    if (c >= 32 && c <= 126)
      debugmsg("%c", c);
    else
      debugmsg("(%d)", c);
  }
}

const char* str_printable(const char* text) {
  // The next call overwrites this buffer, so use or copy the result before then.
  static char out[2000];
  size_t o = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; p++) {
    char piece[8];
    int n = (*p >= 32 && *p <= 126) ? std::snprintf(piece, sizeof piece, "%c", *p)
                                     : std::snprintf(piece, sizeof piece, "(%d)", *p);
    // Stops before a piece that would not fit whole with the NUL, so no "(%d)" is cut in half.
    if (o + size_t(n) >= sizeof out) break;
    std::memcpy(out + o, piece, size_t(n));
    o += size_t(n);
  }
  out[o] = 0;
  return out;
}

// Self-test: 4000 strings of growing length, every tenth freed on the way,
// then every remaining one compared with its text.
int test_str() {
  constexpr int N = 4000;
  auto text_of = [](int i) {
    std::string t;
    for (int k = 0; k <= i; k++) t += char('a' + (i + k) % 26);
    return t;
  };
  auto** all = static_cast<string_object**>(
      mem_alloc(long(sizeof(string_object*)) * N, MK_STR, "str.c", __LINE__));
  for (int i = 0; i < N; i++) {
    all[i] = str_new();
    str_set(all[i], text_of(i).c_str());
    emsg("test_len %d \n", str_len(all[i]));
    // At i = 10 string 5 goes, at 20 string 15, which leaves gaps in the pool while later strings
    // are still being made.
    if (i % 10 == 0 && i > 0) {
      str_free(all[i - 5]);
      all[i - 5] = nullptr;
    }
  }
  int ok = 1;
  for (int i = 0; i < N; i++) {
    if (!all[i]) continue;
    // After the first mismatch the comparing stops, but the loop goes on to free the rest.
    if (ok && text_of(i) != str_data(all[i])) {
      emsg("Test failed %d\n", i);
      ok = 0;
    }
    str_free(all[i]);
  }
  mem_free(all, MK_STR, "str.c", __LINE__);
  if (ok) emsg("test_str finished OK\n");
  return ok;
}

int test_mem(int n) { return mem_test(n); }
