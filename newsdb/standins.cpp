// stand-in: services of units not built yet that the news database calls.
// Each answers as an idle, empty system would. They are weak, so the real
// unit replaces them without touching the callers.
#include <cstdlib>

#include "lib/config.h"
#include "newsdb/diskuse.h"
#include "newsdb/group_access.h"
#include "newsdb/item_access.h"
#include "newsdb/item_header.h"
#include "newsdb/xover_expire.h"

#define STANDIN __attribute__((weak))

// stand-in: an empty group table of MAX_GROUPS slots (55000 when unset,
// 1000 .. 200000).
STANDIN int group_max() {
  long n = config_num(cfg::MAX_GROUPS);
  if (n <= 0) n = 55000;
  return static_cast<int>(n < 1000 ? 1000 : n > 200000 ? 200000 : n);
}
STANDIN int group_count() { return 0; }
STANDIN int group_from_gid(int) { return -1; }
STANDIN const char* group_name(int, const char*, int) { return ""; }
STANDIN int getend(int) { return 0; }
STANDIN int getstart_raw(int) { return 0; }
STANDIN int getrange(int) { return 0; }
STANDIN int isxover(int) { return 0; }
STANDIN int getxsort(int) { return 1; }
STANDIN void setxsort(int, int) {}
STANDIN int hitxover(int) { return 0; }
STANDIN int iscached(int) { return 0; }

// stand-in: no article can be read; the size set last is kept.
namespace {
long last_size = 0;
}
STANDIN string_object* item_head(int, int) { return nullptr; }
STANDIN long item_size() { return last_size; }
STANDIN void item_size_set(long size) { last_size = size; }

// stand-in: the value after the colon, continuation lines joined with one
// blank, tabs as blanks, at most 10,000 characters.
STANDIN const char* header_value(const char* line) {
  static char value[10001];
  const char* p = line;
  while (*p && *p != ':') p++;
  if (!*p) return "FSRV-ERROR";
  p++;
  while (*p == ' ' || *p == '\t') p++;
  int n = 0;
  while (*p && n < 10000) {
    if (*p == '\r' || *p == '\n') {
      const char* next = p + (p[0] == '\r' && p[1] == '\n' ? 2 : 1);
      if (*next != ' ' && *next != '\t') break;
      while (*next == ' ' || *next == '\t' || *next == '\r' || *next == '\n') next++;
      value[n++] = ' ';
      p = next;
      continue;
    }
    value[n++] = *p == '\t' ? ' ' : *p;
    p++;
  }
  value[n] = 0;
  return value;
}

// stand-in: no overview rebuild runs.
STANDIN void xidle_queue(int) {}

// stand-in: the spool use is not counted.
STANDIN void diskuse_add(long) {}
