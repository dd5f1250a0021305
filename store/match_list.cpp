// Comma lists of wildcard patterns with "!" and "@".
#include "store/match_list.h"

#include <cstring>

#include "lib/lib_text.h"
#include "lib/wildmat.h"

namespace {

// A name is matched by its first 590 characters.
constexpr int MATCHED_NAME_MAX = 590;
constexpr int PATTERN_MAX = 100;

int decided_by_at = 0;

}  // namespace

int match_list(const char* patterns, const char* name) {
  decided_by_at = 0;
  char lname[MATCHED_NAME_MAX + 1];
  strncpy0(lname, name ? name : "", MATCHED_NAME_MAX);
  lib_lower(lname);

  int result = 0;
  const char* p = patterns ? patterns : "";
  while (*p) {
    // Blanks around a pattern are layout ("*, !alt.*"): no pattern begins
    // or ends with one.
    p += std::strspn(p, " \t");
    size_t len = std::strcspn(p, ",");
    size_t used = len;
    while (len > 0 && (p[len - 1] == ' ' || p[len - 1] == '\t')) len--;
    char element[PATTERN_MAX + 1];
    strncpy0(element, p, len < PATTERN_MAX ? static_cast<long>(len) : PATTERN_MAX);
    lib_lower(element);
    p += used;
    if (*p) p++;

    const char* pattern = element;
    bool positive = true, refusing = false;
    if (*pattern == '!') {
      positive = false;
      pattern++;
    }
    if (*pattern == '@') {
      positive = false;
      refusing = true;
      pattern++;
    }
    if (pattern_match(pattern, lname)) {
      result = positive;
      decided_by_at = refusing;
    }
  }
  return result;
}

int match_list_at() { return decided_by_at; }
