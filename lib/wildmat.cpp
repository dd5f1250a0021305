#include "lib/wildmat.h"

namespace {

// Reads the class that opens at *pattern (just after the '[') and tells
// whether c is in it; *pattern is left behind the closing ']' or at the end
// of the pattern when there is none.
bool class_holds(const char** pattern, unsigned char c) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(*pattern);
  bool in = false;
  bool first = true;
  for (; *p && (first || *p != ']'); p++, first = false) {
    unsigned char low = *p;
    if (p[1] == '-' && p[2] && p[2] != ']') {
      if (c >= low && c <= p[2]) in = true;
      p += 2;
    } else if (c == low) {
      in = true;
    }
  }
  if (*p == ']') p++;
  *pattern = reinterpret_cast<const char*>(p);
  return in;
}

}  // namespace

int pattern_match_at(const char* text, const char* pattern) {
  for (; *pattern; text++) {
    if (!*text && *pattern != '*') return -1;
    switch (*pattern) {
      case '?':
        pattern++;
        break;
      case '\\':
        pattern++;
        if (!*pattern) return 0;  // a lone trailing backslash matches nothing
        if (*text != *pattern++) return 0;
        break;
      case '[': {
        pattern++;
        bool negated = *pattern == '^';
        if (negated) pattern++;
        if (class_holds(&pattern, static_cast<unsigned char>(*text)) == negated) return 0;
        break;
      }
      case '*': {
        while (*++pattern == '*') {
        }
        if (!*pattern) return 1;
        for (; *text; text++) {
          int r = pattern_match_at(text, pattern);
          if (r != 0) return r;
        }
        return -1;
      }
      default:
        if (*text != *pattern++) return 0;
        break;
    }
  }
  return *text ? 0 : 1;
}

int pattern_match(const char* pattern, const char* text) {
  return pattern_match_at(text, pattern) == 1;
}

char* pattern_list_tidy(char* list) {
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  char* out = list;
  bool quoted = false;
  for (const char* p = list; *p; p++) {
    if (*p == '"') quoted = !quoted;
    if (!quoted && *p == ',') {
      // Blanks already copied before the comma go, and those after it.
      while (out > list && blank(out[-1])) out--;
      *out++ = ',';
      while (blank(p[1])) p++;
      continue;
    }
    *out++ = *p;
  }
  *out = 0;
  return list;
}
