#include "newsdb/head_rewrite.h"

#include <cstring>
#include <string_view>

#include "lib/config.h"
#include "lib/hooks.h"
#include "lib/lib_text.h"
#include "lib/log.h"
#include "lib/str.h"
#include "newsdb/item_header.h"

namespace {

string_object* new_head_text = nullptr;  // the result of item_head_rewrite

// Heads above this many bytes are logged as suspicious (and still replaced).
constexpr long HUGE_HEAD = 30000;

// Headers this server sets itself; the article's own are dropped.
bool is_replaced_header(const char* line) {
  return lib_strncasecmp(line, "xref:", 5) == 0 || lib_strncasecmp(line, "path:", 5) == 0 ||
         lib_strncasecmp(line, "Relay-Version", 13) == 0;
}

// Start of the line after the one at p: behind the first CR LF after the
// line's first character; null when the line has none.
char* after_line(char* p) {
  char* end = std::strstr(p + 1, "\r\n");
  return end ? end + 2 : nullptr;
}

}  // namespace

string_object* item_head_rewrite(string_object* item, const char* xref, const char* path) {
  if (!new_head_text) new_head_text = str_new();
  string_object* out = new_head_text;
  // The walk holds addresses in the item while the result grows.
  str_lock(item);
  str_truncate(out, 0);
  char* p = str_data(item);
  while (p && !head_ends_at(p)) {
    if (lib_strncasecmp(p, "Message-ID:", 11) == 0 && std::memcmp(p, "Message-ID:", 11) != 0)
      std::memcpy(p, "Message-ID:", 11);
    char* next = after_line(p);
    if (!next) break;
    if (is_replaced_header(p)) {
      while (next && (*next == ' ' || *next == '\t')) next = after_line(next);
    } else {
      str_append_bytes(out, p, next - p);
    }
    p = next;
  }
  str_unlock(item);

  if (path) str_append(out, path);
  if (xref && *xref) str_append(out, xref);
  if (config_bool(cfg::LINES_ADD) && !*item_header(item, "Lines:"))
    str_printf(out, "Lines: %d\r\n", post_count_lines(item));
  str_append_bytes(out, "\r\n", 2);
  return out;
}

int head_replace(string_object* item, const string_object* new_head) {
  const size_t old_end = str_view(item).find("\r\n\r\n");
  if (old_end == std::string_view::npos) {
    emsg("item: No body for item, junking it\n");
    return 0;
  }
  const long hlen = long(old_end);
  if (hlen > HUGE_HEAD) emsg("HUGE: Huge total header found, warning %d\n", int(hlen));
  const size_t new_end = str_view(new_head).find("\r\n\r\n");
  if (new_end == std::string_view::npos) {
    emsg("item: no new body for item, junking it\n");
    return 0;
  }
  const long nlen = long(new_end);
  const long ilen = str_len(item);
  const long total = ilen - hlen + nlen;
  debugmsg("item: nlen hlen ilen diff %d %d %d %d \n", int(nlen), int(hlen), int(ilen), int(nlen - hlen));

  if (total + 1 > item->capacity) str_expand(item, total + 1);
  // Growing may move both texts: take their addresses only now.
  char* d = str_data(item);
  std::memmove(d + nlen, d + hlen, size_t(ilen - hlen));
  std::memcpy(d, str_data(new_head), size_t(nlen));
  str_set_length(item, total);
  d[total] = 0;
  return 1;
}
