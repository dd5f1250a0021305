// Article checks: one walk over the head, naming the first fault.
#include "newsdb/article_check.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "lib/lib_text.h"
#include "lib/str.h"
#include "newsdb/item_header.h"

namespace {

// Headers an article carries at most once: those that hold its origin, id
// and references, and the news headers a server reads as one value. Mail's
// address headers (To, Cc ...) are no news server's business.
constexpr std::string_view once_names[] = {
    "Date",       "From",        "Sender",       "Reply-To",       "Message-ID",
    "References", "Subject",     "Newsgroups",   "Path",           "Control",
    "Supersedes", "Approved",    "Distribution", "Expires",        "Followup-To",
    "Injection-Date", "Injection-Info", "Xref",  "Lines",
};
constexpr int ONCE_COUNT = int(sizeof once_names / sizeof once_names[0]);

constexpr size_t SHOWN_MAX = 60;  // characters of a line or name in a reason

char reason[200];

// The reason with the text in it, cut and made printable.
const char* fault_with(const char* format, std::string_view text) {
  char shown[SHOWN_MAX + 1];
  size_t n = text.size() < SHOWN_MAX ? text.size() : SHOWN_MAX;
  for (size_t i = 0; i < n; i++) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    shown[i] = c >= 32 && c < 127 ? char(c) : '?';
  }
  shown[n] = 0;
  std::snprintf(reason, sizeof reason, format, shown);
  return reason;
}

// A header name is printable ASCII without blanks and colons.
bool good_name(std::string_view name) {
  if (name.empty()) return false;
  for (char ch : name) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c <= 32 || c >= 127) return false;
  }
  return true;
}

int once_index(std::string_view name) {
  for (int i = 0; i < ONCE_COUNT; i++)
    if (once_names[i].size() == name.size() &&
        lib_strncasecmp(name.data(), once_names[i].data(), long(name.size())) == 0)
      return i;
  return -1;
}

// The head's lines: every one a header or the continuation of one, no
// header of the once-only kinds twice.
const char* head_lines_fault(std::string_view head) {
  bool seen[ONCE_COUNT] = {};
  bool header_before = false;
  for (size_t at = 0; at < head.size();) {
    size_t end = head.find("\r\n", at);
    if (end == std::string_view::npos) end = head.size();
    std::string_view line = head.substr(at, end - at);
    at = end + 2;
    if (line.empty()) continue;
    if (header_before && (line[0] == ' ' || line[0] == '\t')) continue;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return fault_with("Header line without a colon {%s}", line);
    std::string_view name = line.substr(0, colon);
    if (!good_name(name)) return fault_with("Bad header name {%s}", name);
    header_before = true;
    int k = once_index(name);
    if (k < 0) continue;
    if (seen[k]) {
      std::snprintf(reason, sizeof reason, "Duplicate %.*s header", int(once_names[k].size()),
                    once_names[k].data());
      return reason;
    }
    seen[k] = true;
  }
  return nullptr;
}

// Group names are lower case: a name in capitals is none of ours, and
// filing it under its lower-case twin would store a header that names
// another group.
const char* newsgroups_fault(const string_object* item) {
  std::string_view value = item_header(item, "Newsgroups:");
  for (size_t at = 0; at < value.size();) {
    size_t end = value.find_first_of(", \t", at);
    if (end == std::string_view::npos) end = value.size();
    std::string_view name = value.substr(at, end - at);
    for (char c : name)
      if (c >= 'A' && c <= 'Z') return fault_with("Upper-case group name in Newsgroups header {%s}", name);
    at = end + 1;
  }
  return nullptr;
}

}  // namespace

const char* article_fault(const string_object* item, int stored) {
  std::string_view text = str_view(item);
  if (!stored && std::memchr(text.data(), 0, text.size())) return "Article holds a NUL byte";
  if (head_bare_line_end(item)) return "Header holds a bare CR or LF";
  if (stored) return nullptr;
  if (text.starts_with("\r\n")) return nullptr;  // no head at all: the acceptance names what is missing
  size_t blank = text.find("\r\n\r\n");
  std::string_view head = text.substr(0, blank == std::string_view::npos ? text.size() : blank);
  if (const char* f = head_lines_fault(head)) return f;
  return newsgroups_fault(item);
}
