// String objects: the growable byte string of the whole system.
//
// Articles, heads, bodies, reply buffers and file images are string objects.
// Their characters live in the string pool and are reached through a handle,
// so str_data() is valid only until the next call that may grow the object or
// compact the pool; hold the object, not the address (or str_lock around the
// use of the address). Whenever capacity > 0 the byte at `length` is NUL; the
// bytes may contain NULs inside the length. Single-threaded.
#pragma once

#include <cstdint>
#include <string_view>

struct pool_piece;

struct string_object {
  int32_t length;        // bytes in use, NUL not counted
  int32_t capacity;      // bytes reserved (0 = no characters yet)
  pool_piece* handle;    // the characters; null while capacity is 0
};

string_object* str_new();
string_object* str_new_size(long n);
void str_init(string_object* s);
// Empties; releases the characters only above 10000 bytes of capacity.
void str_reset(string_object* s);
// Empties and releases the characters.
void str_clear(string_object* s);
// Releases characters and record; null does nothing.
void str_free(string_object* s);

char* str_data(const string_object* s);
int str_len(const string_object* s);
int64_t str_total();
inline std::string_view str_view(const string_object* s) {
  return std::string_view(str_data(s), str_len(s));
}

// Next LF-ended line at *pos (a last line without LF is not returned); the
// copy is cut at its first CR. 1 or 0.
int str_getline(const string_object* s, int* pos, char* buf, int size);

void str_set_bytes(string_object* s, const char* bytes, long n);
void str_set(string_object* s, const char* text);
void str_copy(string_object* s, const string_object* other);
void str_append_bytes(string_object* s, const char* bytes, long n);
void str_append(string_object* s, const char* text);
void str_append_sv(string_object* s, std::string_view text);
void str_append_str(string_object* s, const string_object* other);
void str_append_from(string_object* s, const string_object* other, long offset);
// Formatted append of any length.
void str_printf(string_object* s, const char* format, ...) __attribute__((format(printf, 2, 3)));
void str_truncate(string_object* s, long n);
void str_set_length(string_object* s, long n);
void str_drop_front(string_object* s, long n);
// Grows so that n bytes fit (capacity n + n/2, or n + n/10 from 50000 on).
void str_expand(string_object* s, long n);
void str_lock(string_object* s);
void str_unlock(string_object* s);

int str_load_file(string_object* s, const char* name);
int str_append_file(string_object* s, const char* name);
// Writes to a temporary file and renames it over the name, so a failure
// leaves the old file whole. 1 or 0.
int str_save_file(const string_object* s, const char* name);
// The same without waiting for the disk: for copies kept to be looked at
// (refused articles), which a crash may lose but which must not hold up
// the server. 1 or 0.
int str_save_copy(const string_object* s, const char* name);
int str_append_to_file(const string_object* s, const char* name);

int str_check_nul(const string_object* s, const char* label);
int buf_check_nul(const char* bytes, long n, const char* label);
void str_show(const string_object* s);
// Static copy (2000 bytes) with unprintable bytes as "(%d)".
const char* str_printable(const char* text);

// Self-tests behind manager commands.
int test_str();
int test_mem(int n);
