#include "newsdb/item_header.h"

#include <cstring>
#include <string_view>

#include "lib/lib_text.h"
#include "lib/log.h"
#include "lib/str.h"

namespace {

// The one result buffer of the unit.
char value[HEADER_VALUE_MAX + 1];

// A name given without its colon is cut to this many characters.
constexpr int NAME_CUT = 598;

bool is_fold_blank(char c) { return c == ' ' || c == '\t'; }

// White space that a fold swallows after its first blank or tab.
bool is_fold_space(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }

const char* set_value(const char* text) {
  strncpy0(value, text, HEADER_VALUE_MAX);
  return value;
}

// The line after the one at p (p is not at the end of the text); the search
// for its LF starts at the line's second character. Null when none follows.
const char* next_line(const char* p) {
  const char* lf = std::strchr(p + 1, '\n');
  return lf ? lf + 1 : nullptr;
}

// Walks the head from p to the first line that starts with the name and
// returns its value. Continuation lines start with a blank or a tab, so no
// name ever matches them.
const char* find_header(const char* p, const char* name) {
  char keyed[NAME_CUT + 2];
  const char* key = name;
  if (!std::strchr(name, ':')) {
    strncpy0(keyed, name, NAME_CUT);
    std::strcat(keyed, ":");
    key = keyed;
  }
  const size_t key_len = std::strlen(key);
  const unsigned char first = lib_tolower(static_cast<unsigned char>(key[0]));
  for (; p && !head_ends_at(p); p = next_line(p)) {
    if (lib_tolower(static_cast<unsigned char>(*p)) != first) continue;
    if (lib_strncasecmp(p, key, long(key_len)) != 0) continue;
    header_value(p);
    if (std::strstr(name, "Message-ID")) set_value(msgid_extract(value));
    return value;
  }
  return set_value("");
}

}  // namespace

const char* header_value(const char* line) {
  const char* p = line;
  // The colon must lie on this line: a line without one has no value, not
  // the value of some later header.
  while (*p && *p != ':' && *p != '\r' && *p != '\n') p++;
  if (*p != ':') return set_value("FSRV-ERROR");
  p++;
  while (is_fold_blank(*p)) p++;

  int n = 0;
  bool folded = false;
  while (n < HEADER_VALUE_MAX) {
    const char c = *p;
    if (c == 0) break;
    if (c == '\r' || c == '\n') {
      const char* next = c == '\n' ? p + 1 : (p[1] == '\n' ? p + 2 : nullptr);
      if (!next || !is_fold_blank(*next)) break;  // the value ends here
      p = next + 1;
      while (is_fold_space(*p)) p++;
      folded = true;
      continue;
    }
    // A fold stands for one blank between words; none before the first.
    if (folded) {
      folded = false;
      if (n > 0) value[n++] = ' ';
      if (n >= HEADER_VALUE_MAX) break;
    }
    value[n++] = c == '\t' ? ' ' : c;
    p++;
  }
  value[n] = 0;
  return value;
}

const char* item_header(const char* text, const char* name) { return find_header(text, name); }

const char* item_header(const string_object* item, const char* name) {
  return find_header(str_data(item), name);
}

const char* getaheadraw(const char* raw, const char* name) {
  const char* p = raw;
  if (*p == '~') {
    // "~len:number:gid:" or, in older buckets, "~len:number:".
    const char* colon = std::strchr(p, ':');
    if (colon) colon = std::strchr(colon + 1, ':');
    if (colon && lib_isdigit(static_cast<unsigned char>(colon[1]))) colon = std::strchr(colon + 1, ':');
    if (!colon) {
      imsg("item: getaheadraw failed to find colons\n");
      return set_value("");
    }
    p = colon + 1;
  }
  return find_header(p, name);
}

int head_bare_line_end(const string_object* item) {
  std::string_view text = str_view(item);
  size_t end = text.find("\r\n\r\n");
  std::string_view head = text.substr(0, end);
  if (head.starts_with("\r\n")) return 0;  // an empty head
  for (size_t i = 0; i < head.size(); i++) {
    if (head[i] == '\r' && (i + 1 >= text.size() || text[i + 1] != '\n')) return 1;
    if (head[i] == '\n' && (i == 0 || head[i - 1] != '\r')) return 1;
  }
  return 0;
}
