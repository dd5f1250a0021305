// Posting confirmations: the mail and header helpers of the feed runs.
#include "feeds/confirm.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "lib/lib_text.h"
#include "lib/str.h"

namespace {

constexpr int ADDRESS_MAX = 599;
constexpr int WORDS_MAX = 200;

// The address form of a word: as it is when it opens with "<", else
// bracketed.
const char* bracketed(char* out, size_t size, const char* word) {
  if (word[0] == '<')
    std::snprintf(out, size, "%s", word);
  else
    std::snprintf(out, size, "<%s>", word);
  return out;
}

}  // namespace

const char* mail_address(const char* text) {
  static char out[ADDRESS_MAX + 1];
  char copy[ADDRESS_MAX + 1];
  strncpy0(copy, text ? text : "", ADDRESS_MAX);
  char* words[WORDS_MAX];
  int n = lib_tokenize(copy, words, " \t\r\n", WORDS_MAX);
  for (int i = 0; i < n; i++)
    if (words[i][0] == '<') return bracketed(out, sizeof out, words[i]);
  for (int i = 0; i < n; i++)
    if (std::strchr(words[i], '@')) return bracketed(out, sizeof out, words[i]);
  return "<>";
}

const char* mail_rcpt_n(int n, const char* to) {
  static char out[ADDRESS_MAX + 1];
  char copy[ADDRESS_MAX + 1];
  strncpy0(copy, to ? to : "", ADDRESS_MAX);
  char* words[WORDS_MAX];
  int count = lib_tokenize(copy, words, ", \t\r\n", WORDS_MAX);
  int seen = 0;
  for (int i = 0; i < count; i++) {
    if (!std::strchr(words[i], '@')) continue;
    if (seen++ == n) return bracketed(out, sizeof out, words[i]);
  }
  return "";
}

void header_remove(string_object* head, const char* name) {
  const size_t name_length = std::strlen(name);
  if (name_length == 0) return;
  std::string_view text = str_view(head);
  size_t at = 0;  // the start of a line: 0, or right after a CR LF
  while (at < text.size()) {
    if (text.compare(at, 2, "\r\n") == 0) return;  // the head ends here
    size_t end = text.find("\r\n", at);
    size_t next = end == std::string_view::npos ? text.size() : end + 2;
    if (text.compare(at, name_length, name) == 0) {
      std::string rest(text.substr(next));
      str_truncate(head, long(at));
      str_append_bytes(head, rest.data(), long(rest.size()));
      return;
    }
    at = next;
  }
}
