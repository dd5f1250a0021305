// String arrays and the loaders of small text files.
#include "lib/sary.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "lib/lib_proc.h"
#include "lib/log.h"
#include "lib/mem.h"

namespace {

// Keeps growable arrays of string copies and moves them to and from text files, one string per
// line. sary_add and sary_set enlarge the slot table through sary_grow; slots from count up to
// capacity hold no defined value and must not be read. The loaders all go through load and differ
// in line limit, trimming, silence, a cap on lines and whether old entries are dropped. An array
// must come from sary_new or pass sary_init first, because the other functions trust its fields.
enum class trim { lf, crlf, cr };

void table_new(string_array* a, int n) {
  // The strings go first, while the table that points at them still exists.
  sary_clear(a);
  if (a->items) mem_free(a->items, MK_SARY, "sary.c", __LINE__);
  a->items = static_cast<char**>(mem_alloc(long(sizeof(char*)) * n, MK_SARY, "sary.c", __LINE__));
  if (!a->items) lib_die("sary alloc grow");
  a->capacity = n;
}

// Reads lines of at most `limit` characters (a longer line arrives as
// several entries) and appends them trimmed; at most `max_lines` lines.
int load(string_array* a, const char* name, int limit, trim how, bool quiet, bool fresh,
         int max_lines) {
  FILE* f = std::fopen(name, "r");
  if (!f) {
    if (!quiet) emsg("Unable to open {%s} ", name);
    return 0;
  }
  // Reached only once the file is open, so a failed open keeps the old entries.
  if (fresh) table_new(a, 300);
  std::string buf(size_t(limit) + 2, '\0');
  int lines = 0;
  // fgets stores at most `limit` characters plus the NUL: with a limit of 199, a line of 450
  // arrives as entries of 199, 199 and 52.
  while (std::fgets(buf.data(), limit + 1, f)) {
    // Tested after a further line was read, so a file of exactly max_lines lines gives no message.
    if (max_lines >= 0 && lines == max_lines) {
      emsg("Truncating active.names, it's too long\n");
      break;
    }
    char* line = buf.data();
    size_t n = std::strlen(line);
    if (n > 0 && line[n - 1] == '\n') line[--n] = 0;
    if (how == trim::crlf) line[std::strcspn(line, "\r\n")] = 0;
    if (how == trim::cr) line[std::strcspn(line, "\r")] = 0;
    sary_add(a, line);
    lines++;
  }
  std::fclose(f);
  return 1;
}

}  // namespace

string_array* sary_new() {
  auto* a = static_cast<string_array*>(mem_alloc(sizeof(string_array), MK_SARY, "sary.c", __LINE__));
  if (!a) lib_die("sary alloc");
  sary_init(a);
  return a;
}

void sary_init(string_array* a) {
  a->count = 0;
  a->capacity = 0;
  a->items = nullptr;
}

void sary_clear(string_array* a) {
  for (int i = 0; i < a->count; i++) mem_strfree(a->items[i], SK_SARY);
  a->count = 0;
}

// Frees the struct as well, so it suits arrays from sary_new, not one that was set up in place by
// sary_init.
void sary_free(string_array* a) {
  if (!a) return;
  sary_clear(a);
  lib_free(a->items, MK_SARY);
  mem_free(a, MK_SARY, "sary.c", __LINE__);
}

// n must be at least count, since all strings in use are moved over; the strings themselves are
// not copied, only their pointers.
void sary_grow(string_array* a, int n) {
  auto** items = static_cast<char**>(mem_alloc(long(sizeof(char*)) * n, MK_SARY, "sary.c", __LINE__));
  if (!items) lib_die("sary alloc grow");
  if (a->count > 0) std::memcpy(items, a->items, sizeof(char*) * size_t(a->count));
  lib_free(a->items, MK_SARY);
  a->items = items;
  a->capacity = n;
}

int sary_add(string_array* a, const char* text) {
  // Grows while fewer than five slots are free: capacity goes from 0 to 10, then to 30 when the
  // seventh string is added.
  if (a->capacity < a->count + 5) sary_grow(a, 2 * a->capacity + 10);
  a->items[a->count] = mem_strdup(text, SK_SARY);
  return a->count++;
}

void sary_set(string_array* a, int index, const char* text) {
  if (!a) {
    debugmsg("Array struct is null\n");
    return;
  }
  if (index < 0) lib_die("array subscript in set");
  if (index >= a->capacity) sary_grow(a, 2 * index + 50);
  if (index >= a->count) {
    // Fills the gap and the target slot with null, so the free below does not meet an undefined
    // pointer.
    for (int i = a->count; i <= index; i++) a->items[i] = nullptr;
    a->count = index + 1;
  }
  // The old string is released before the copy is made, so text must not point into it.
  mem_strfree(a->items[index], SK_SARY);
  a->items[index] = mem_strdup(text, SK_SARY);
}

const char* sary_get(const string_array* a, int index) {
  if (index < 0 || index >= a->count) return nullptr;
  return a->items[index];
}

int sary_count(const string_array* a) { return a->count; }

void sary_show(const string_array* a) {
  for (int i = 0; i < a->count; i++) debugmsg("[%d] {%s} \n", i, a->items[i] ? a->items[i] : "");
}

// Written beside the file and renamed over it, so the old list survives a
// failed write.
int sary_save(const string_array* a, const char* name) {
  std::string tmp = std::string(name) + ".tmp" + std::to_string(getpid());
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (!f) {
    emsg("Unable to open {%s} ", name);
    return 0;
  }
  bool ok = true;
  for (int i = 0; i < a->count; i++)
    if (std::fprintf(f, "%s\n", a->items[i] ? a->items[i] : "") < 0) ok = false;
  // Buffered output may fail only when it is flushed here, so this result decides too whether the
  // rename may go ahead.
  if (std::fclose(f) != 0) ok = false;
  if (!ok || std::rename(tmp.c_str(), name) != 0) {
    emsg("Unable to open {%s} ", name);
    std::remove(tmp.c_str());
    return 0;
  }
  return 1;
}

int sary_load(string_array* a, const char* name) {
  return load(a, name, 199, trim::lf, false, true, -1);
}
int sary_load_crlf(string_array* a, const char* name) {
  return load(a, name, 7999, trim::crlf, false, true, -1);
}
int sary_load_max(string_array* a, const char* name, int n) {
  return load(a, name, 199, trim::lf, false, true, n);
}
// Unlike the other loaders it appends to what the array already holds.
int sary_load_quiet(string_array* a, const char* name) {
  return load(a, name, 499, trim::lf, true, false, -1);
}
int sary_load_long(string_array* a, const char* name) {
  return load(a, name, 9998, trim::cr, false, true, -1);
}
