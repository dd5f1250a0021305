#include "newsdb/hdr_cache.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/lib_text.h"
#include "store/group_access.h"
#include "store/header_groups.h"

namespace {
constexpr char MARK[] = ":torva_hdr_cache1923:";
constexpr int MARK_LEN = sizeof MARK - 1;
constexpr int PARSE_SPAN = 200;
}  // namespace

const char* hdr_cache_marker(const char* source, const char* group, int number) {
  static char marker[700];
  std::snprintf(marker, sizeof marker, "\r\n%s%.300s:%d:%.300s:-:-:\r\n", MARK, group, number, source);
  return marker;
}

bool hdr_cache_parse(const char* body, int* group, int* number) {
  if (!header_groups_on() || std::strncmp(body, MARK, MARK_LEN) != 0) return false;
  char text[PARSE_SPAN + 1];
  strncpy0(text, body, PARSE_SPAN);
  // Fields: "", "torva_hdr_cache1923", group, number, ...
  char* fields[4] = {};
  int count = 0;
  for (char* at = text; count < 4; count++) {
    fields[count] = at;
    char* colon = std::strchr(at, ':');
    if (!colon) {
      count++;
      break;
    }
    *colon = 0;
    at = colon + 1;
  }
  if (count < 4) return false;
  int g = group_find(fields[2]);
  // Only a header-only group's marker names an article to fetch: a marker
  // copied into any other article is plain text.
  if (g < 0 || !header_groups_match(group_name(g))) return false;
  *group = g;
  *number = std::atoi(fields[3]);
  return true;
}
