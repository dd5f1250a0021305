// String arrays: growable lists of owned C strings, and the loaders of small
// text files (torva.conf, access.conf, word lists). Every string is a copy
// under the strdup kind SARY. Single-threaded.
#pragma once

#include <cstdint>

struct string_array {
  int32_t count;      // strings in use
  int32_t capacity;   // slots of items
  char** items;       // a slot may be null after sary_set padded the array
};

string_array* sary_new();
void sary_init(string_array* a);
void sary_free(string_array* a);
void sary_clear(string_array* a);
void sary_grow(string_array* a, int n);
int sary_add(string_array* a, const char* text);
void sary_set(string_array* a, int index, const char* text);
const char* sary_get(const string_array* a, int index);
int sary_count(const string_array* a);
void sary_show(const string_array* a);
// Writes one string per line through a temporary file; 1 or 0.
int sary_save(const string_array* a, const char* name);

// Loaders: each returns 1 when the file was read, 0 when it could not be
// opened (the array is then left as it was).
int sary_load(string_array* a, const char* name);        // 199, LF removed
int sary_load_crlf(string_array* a, const char* name);   // 7999, cut at CR/LF
int sary_load_max(string_array* a, const char* name, int n);
int sary_load_quiet(string_array* a, const char* name);  // 499, silent
int sary_load_long(string_array* a, const char* name);   // 9998, cut at CR
