/*
 * Cuts, splits, searches, compares, hashes and converts C strings. Most functions that extract
 * text return a static buffer of their own, so a result lasts until the same function is called
 * again; callers copy what they need longer. Bounded copies go through strncpy0, and the word
 * pickers combine word_start, which finds word n, with copy_word, which cuts it off. The
 * tokenizers instead write NULs into the caller's line and hand out pointers into it, so that line
 * must be writable and outlive the tokens.
 */
#include "lib/lib_text.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <string>

#include "lib/keep.h"
#include "lib/log.h"
#include "lib/mem.h"

namespace {

inline bool is_blank(char c) { return c == ' ' || c == '\t'; }
// With is_blank a CR or LF counts as part of the word; with this test it ends the word.
inline bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Copies at most cap characters into buf and ends the copy at its first
// separator.
template <typename Sep>
char* copy_word(char* buf, long cap, const char* from, Sep is_sep) {
  // cap excludes the NUL, so buf needs cap + 1 bytes. A word longer than cap is cut there.
  strncpy0(buf, from, cap);
  char* p = buf;
  while (*p && !is_sep(*p)) p++;
  *p = 0;
  return buf;
}

// Position of word n of the line, leading separators skipped; null when the
// line ends first.
template <typename Sep>
const char* word_start(const char* line, int n, Sep is_sep) {
  // Words count from 0 and a run of separators counts as one: in "a  b" word 1 is "b" and word 2
  // gives null.
  if (!line) return nullptr;
  const char* p = line;
  while (is_sep(*p)) p++;
  for (; n > 0; n--) {
    while (*p && !is_sep(*p)) p++;
    while (is_sep(*p)) p++;
    if (!*p) return nullptr;
  }
  return *p ? p : nullptr;
}

template <typename Sep>
char* word_into(char* buf, long cap, const char* line, int n, Sep is_sep) {
  const char* p = word_start(line, n, is_sep);
  // A missing word becomes an empty string, so callers of the word functions never get null.
  if (!p) {
    buf[0] = 0;
    return buf;
  }
  return copy_word(buf, cap, p, is_sep);
}

char* cut_into(char* buf, long cap, const char* text) {
  return strncpy0(buf, text ? text : "", cap);
}

// Left behind by lib_word_neg for lib_word_negated; the next lib_word_neg call overwrites it.
int word_negated = 0;

// Token limit of the tokenizers: room for size - 5 tokens.
bool token_room(int count, int size, bool more_follows) {
  // With size 10 the tokens fill slots 0 to 4 and the closing null goes into slot 5. A size of 5
  // or less takes no token at all.
  if (count < size - 5) return true;
  if (more_follows) imsg("Too many tokens in this header line\n");
  return false;
}

}  // namespace

// n counts characters without the NUL, so dst needs n + 1 bytes: dst[n] is written even when the
// text is shorter. A null src gives an empty string, and a negative n still writes dst[0]. The
// copy is a memcpy, so src and dst must not overlap.
char* strncpy0(char* dst, const char* src, long n) {
  if (n < 0) {
    dst[0] = 0;
    return dst;
  }
  size_t len = src ? strnlen(src, static_cast<size_t>(n)) : 0;
  if (len) std::memcpy(dst, src, len);
  dst[len] = 0;
  dst[n] = 0;
  return dst;
}

char* lib_cut90(const char* text) {
  static char buf[91];
  return cut_into(buf, 90, text);
}

char* lib_cut80(const char* text) {
  static char buf[81];
  return cut_into(buf, 80, text);
}

char* lib_cutn(const char* text, int n) {
  static char buf[301];
  // Clamped to the buffer: 300 characters and the NUL.
  if (n > 300) n = 300;
  if (n < 0) n = 0;
  return cut_into(buf, n, text);
}

char* lib_oneline(const char* text) {
  static char buf[201];
  cut_into(buf, 200, text);
  // Each character is replaced by one blank, so a CR LF pair leaves two.
  for (char* p = buf; *p; p++)
    if (*p == '\r' || *p == '\n') *p = ' ';
  return buf;
}

char* tabs_to_blanks(char* text) {
  for (char* p = text; *p; p++)
    if (*p == '\t') *p = ' ';
  return text;
}

char* cut_at_blank(char* text) {
  // The length is taken first because the loop writes NULs into the text. Every blank is turned
  // into one, so "a b c" leaves three strings lying one after the other; tabs stay.
  size_t len = std::strlen(text);
  for (size_t i = 0; i < len; i++)
    if (text[i] == ' ') text[i] = 0;
  return text;
}

char* lib_trim(char* text) {
  // The text is trimmed in a separate buffer because source and target overlap. The result is
  // never longer than the input, so it fits back; text beyond 599 characters after the leading
  // blanks is lost.
  static char work[600];
  const char* p = text;
  while (is_blank(*p)) p++;
  strncpy0(work, p, 599);
  size_t len = std::strlen(work);
  while (len > 0 && is_blank(work[len - 1])) len--;
  work[len] = 0;
  std::memcpy(text, work, len + 1);
  return text;
}

char* msgid_extract(const char* text) {
  static char buf[201];
  buf[0] = 0;
  // "x <a@b> y" gives "<a@b>". Without a '>' everything from the '<' on is taken. An id over 200
  // characters gives the empty string, since a shortened one would name a different article.
  const char* start = text ? std::strchr(text, '<') : nullptr;
  if (!start) return buf;
  const char* end = std::strchr(start, '>');
  size_t len = end ? static_cast<size_t>(end - start) + 1 : std::strlen(start);
  if (len > 200) return buf;
  std::memcpy(buf, start, len);
  buf[len] = 0;
  return buf;
}

char* lib_word(const char* line, int n) {
  static char buf[500];
  return word_into(buf, 499, line, n, is_blank);
}

char* lib_word_long(const char* line, int n) {
  static char buf[14001];
  return word_into(buf, 14000, line, n, is_blank);
}

char* lib_word_big(const char* line, int n) {
  static char buf[14991];
  return word_into(buf, 14990, line, n, is_blank);
}

char* lib_word_ws(const char* line, int n) {
  static char buf[500];
  return word_into(buf, 499, line, n, is_ws);
}

char* lib_word_neg(const char* line, int n) {
  static char buf[500];
  // Cleared before the lookup, so a missing word does not leave the mark of an earlier call.
  word_negated = 0;
  buf[0] = 0;
  const char* p = word_start(line, n, is_blank);
  if (!p) return buf;
  if (*p == '!') {
    word_negated = 1;
    p++;
  }
  // The '!' is taken off before the quote is looked for, so !"a b" yields a b with the flag set. A
  // quote that is not closed runs to the end of the line.
  if (*p == '"') {
    p++;
    const char* end = std::strchr(p, '"');
    long len = end ? end - p : static_cast<long>(std::strlen(p));
    return strncpy0(buf, p, len < 499 ? len : 499);
  }
  return strncpy0(buf, p, 499);
}

int lib_word_negated() { return word_negated; }

char* lib_rest(const char* line, int n) {
  static char buf[400];
  buf[0] = 0;
  if (!line) return buf;
  const char* p = line;
  // Skips n words: "a b c" with n 1 gives "b c". Because the first character is taken unseen, one
  // leading blank counts as part of the first word, and " x y" with n 1 gives "y".
  for (; n > 0; n--) {
    if (!*p) return buf;
    p++;  // the first character belongs to the word, whatever it is
    while (*p && !is_blank(*p)) p++;
    while (is_blank(*p)) p++;
  }
  // Matters only for n 0, as the loop has already skipped the blanks behind a word.
  if (is_blank(*p)) p++;
  return strncpy0(buf, p, 399);
}

char* lib_rest_chop(const char* line, int n) {
  // Works in the buffer of lib_rest, so a call of either function overwrites the result of the
  // other. The last character goes whatever it is.
  char* rest = lib_rest(line, n);
  size_t len = std::strlen(rest);
  if (len) rest[len - 1] = 0;
  return rest;
}

char* lib_unescape(const char* text) {
  // The string is kept for the life of the process and grows with the text, so the result has no
  // length limit; the next call changes or moves it.
  static std::string* out = new std::string;
  out->clear();
  for (const char* p = text ? text : ""; *p; p++) {
    if (*p != '\\') {
      out->push_back(*p);
      continue;
    }
    // The character after a backslash is kept as it is, except that n and r become LF and CR. A
    // lone backslash at the end is dropped.
    p++;
    if (!*p) break;
    out->push_back(*p == 'n' ? '\n' : *p == 'r' ? '\r' : *p);
  }
  return out->data();
}

int lib_strcasecmp(const char* a, const char* b) {
  const unsigned char* x = reinterpret_cast<const unsigned char*>(a);
  const unsigned char* y = reinterpret_cast<const unsigned char*>(b);
  for (;; x++, y++) {
    // If one text ends first, its NUL differs from the other's character, so the loop stops before
    // reading past either end.
    int d = lib_tolower(*x) - lib_tolower(*y);
    if (d || !*x) return d;
  }
}

int lib_strncasecmp(const char* a, const char* b, long n) {
  const unsigned char* x = reinterpret_cast<const unsigned char*>(a);
  const unsigned char* y = reinterpret_cast<const unsigned char*>(b);
  for (; n > 0; n--, x++, y++) {
    int d = lib_tolower(*x) - lib_tolower(*y);
    if (d || !*x) return d;
  }
  return 0;
}

bool lib_secret_equal(const char* given, const char* expected) {
  size_t n = std::strlen(given);
  size_t m = std::strlen(expected);
  // The length must count by itself: with "ab" given and "abc" expected, the loop finds no
  // difference.
  unsigned diff = n == m ? 0u : 1u;
  // Runs over the whole given text without stopping at a mismatch, so the time taken does not tell
  // how many leading characters were right. Leaving early would break that.
  for (size_t i = 0; i < n; i++) {
    unsigned char e = i < m ? static_cast<unsigned char>(expected[i]) : 0;
    diff |= static_cast<unsigned char>(given[i]) ^ e;
  }
  return diff == 0;
}

char* lib_upper(char* text) {
  for (char* p = text; *p; p++) *p = static_cast<char>(lib_toupper(static_cast<unsigned char>(*p)));
  return text;
}

char* lib_lower(char* text) {
  for (char* p = text; *p; p++) *p = static_cast<char>(lib_tolower(static_cast<unsigned char>(*p)));
  return text;
}

const char* lib_strchr(const char* text, int c) {
  char want = static_cast<char>(c);
  // Unlike strchr, a search for NUL finds nothing instead of the terminator.
  if (!want) return nullptr;
  for (const char* p = text; *p; p++)
    if (*p == want) return p;
  return nullptr;
}

char* lib_strchr(char* text, int c) {
  return const_cast<char*>(lib_strchr(static_cast<const char*>(text), c));
}

const char* lib_strcasechr(const char* text, int c) {
  unsigned char want = lib_tolower(static_cast<unsigned char>(c));
  if (!want) return nullptr;
  for (const char* p = text; *p; p++)
    if (lib_tolower(static_cast<unsigned char>(*p)) == want) return p;
  return nullptr;
}

char* lib_strcasechr(char* text, int c) {
  return const_cast<char*>(lib_strcasechr(static_cast<const char*>(text), c));
}

const char* lib_strcasestr(const char* text, const char* pattern) {
  // An empty pattern is found nowhere, where strstr would return the text itself; strstr_selftest
  // checks this.
  if (!*pattern) return nullptr;
  size_t len = std::strlen(pattern);
  for (const char* p = lib_strcasechr(text, *pattern); p; p = lib_strcasechr(p + 1, *pattern))
    if (lib_strncasecmp(p, pattern, static_cast<long>(len)) == 0) return p;
  return nullptr;
}

char* lib_strcasestr(char* text, const char* pattern) {
  return const_cast<char*>(lib_strcasestr(static_cast<const char*>(text), pattern));
}

const char* mystrstr(const char* text, const char* pattern) {
  if (!*pattern) return nullptr;
  size_t len = std::strlen(pattern);
  // Each occurrence of the first character is tried, going on one character later after a miss:
  // "ab" in "aab" fails at 0 and matches at 1.
  for (const char* p = std::strchr(text, *pattern); p; p = std::strchr(p + 1, *pattern))
    if (std::strncmp(p, pattern, len) == 0) return p;
  return nullptr;
}

char* mystrstr(char* text, const char* pattern) {
  return const_cast<char*>(mystrstr(static_cast<const char*>(text), pattern));
}

int lib_tokenize(char* line, char** vector, const char* separators, int size) {
  // The test of c comes first because strchr also finds the terminating NUL, which would make the
  // end of the line a separator and let the skipping loops run past it.
  auto is_sep = [separators](char c) { return c && std::strchr(separators, c) != nullptr; };
  int count = 0;
  char* p = line;
  while (is_sep(*p)) p++;
  while (*p && token_room(count, size, true)) {
    vector[count++] = p;
    while (*p && !is_sep(*p)) p++;
    if (!*p) break;
    *p++ = 0;
    while (is_sep(*p)) p++;
  }
  // Within the limit of token_room there is always a slot left for the closing null. Text beyond
  // the limit is in no token.
  if (size > 0) vector[count] = nullptr;
  return count;
}

int lib_split_args(char* line, char** vector, int size) {
  // The '=' in the line is overwritten by the NUL that ends the word before it, so the token has
  // to point elsewhere. All '=' tokens share this text and must not be modified. For example,
  // key="a b" gives the tokens key, = and a b.
  static char equals[] = "=";
  int count = 0;
  char* p = line;
  for (;;) {
    while (is_blank(*p)) p++;
    if (!*p || !token_room(count, size, true)) break;
    if (*p == '=') {
      vector[count++] = equals;
      p++;
      continue;
    }
    if (*p == '"') {
      // Quoted: the token is rewritten in place without its escapes.
      char* start = ++p;
      char* out = p;
      while (*p && *p != '"') {
        // Drops the backslash and keeps the next character, so an escaped quote does not end the
        // token. The output never overtakes the input, which makes rewriting in place possible.
        if (*p == '\\' && p[1]) p++;
        *out++ = *p++;
      }
      // The closing quote is passed before the NUL is written: without escapes, out points at that
      // very quote, and p would otherwise stop on the NUL and end the split.
      if (*p) p++;
      *out = 0;
      vector[count++] = start;
      continue;
    }
    vector[count++] = p;
    while (*p && !is_blank(*p) && *p != '=') p++;
    if (*p == '=') {
      // The '=' stays a token of its own: it is taken from the static text.
      *p = 0;
      // This pass stores a second token, so the room is checked again.
      if (!token_room(count, size, true)) break;
      vector[count++] = equals;
      p++;
    } else if (*p) {
      *p++ = 0;
    }
  }
  if (size > 0) vector[count] = nullptr;
  return count;
}

int lib_split_char(char* line, char** vector, const char* separator, int size) {
  char sep = separator[0];
  int count = 0;
  char* p = line;
  while (*p && token_room(count, size, true)) {
    vector[count++] = p;
    // Empty fields are kept, so "a::b" gives "a", "" and "b", but "a:" gives only "a". An empty
    // separator makes the whole line one token; strchr would find the terminator and p would move
    // past the end.
    char* end = sep ? std::strchr(p, sep) : nullptr;
    if (!end) break;
    *end = 0;
    p = end + 1;
  }
  if (size > 0) vector[count] = nullptr;
  return count;
}

const char* lib_mask_field(const char* text, char sep, int n, char* out, size_t size) {
  if (size == 0) return out;
  const char* start = text;
  for (int i = 0; i < n && start; i++) {
    start = std::strchr(start, sep);
    if (start) start++;
  }
  // Fields count from 0: "u:pw:x" with ':' and n 1 becomes "u:XXXXX:x". A missing or empty field
  // leaves the text as it is. The mask has a fixed width, so it does not show the field's length.
  if (!start || *start == 0 || *start == sep) {
    std::snprintf(out, size, "%s", text);
    return out;
  }
  const char* end = std::strchr(start, sep);
  std::snprintf(out, size, "%.*sXXXXX%s", int(start - text), text, end ? end : "");
  return out;
}

char* group_to_path(char* name) {
  for (char* p = name; *p; p++) {
    if (*p == '.') *p = '/';
    else if (*p == '&' || *p == '\'') *p = '#';
  }
  return name;
}

char* to_backslash(char* path) {
  for (char* p = path; *p; p++)
    if (*p == '/') *p = '\\';
  return path;
}

char* plus_decode(const char* text) {
  static std::string* out = new std::string;
  out->clear();
  for (const char* p = text ? text : ""; *p; p++) {
    // A backslash protects the next character, so a+b\+c becomes "a b+c".
    if (*p == '\\') {
      p++;
      if (!*p) break;
      out->push_back(*p);
    } else {
      out->push_back(*p == '+' ? ' ' : *p);
    }
  }
  return out->data();
}

int subject_parts(const char* subject, char* before, char* file, int* n, int* m) {
  // Set before any check, so file holds a usable name even when 0 is returned.
  std::strcpy(file, "file.dat");
  const char* slash = std::strrchr(subject, '/');
  if (!slash) return 0;
  const char* bracket = slash;
  while (bracket > subject && *bracket != '(' && *bracket != '[') bracket--;
  if (*bracket != '(' && *bracket != '[') return 0;
  long pos = bracket - subject;
  // before needs room for 591 bytes and file for 101.
  if (pos > 590) return 0;
  std::memcpy(before, subject, static_cast<size_t>(pos));
  before[pos] = 0;

  *n = lib_atoi(bracket + 1);
  *m = lib_atoi(std::strchr(bracket, '/') + 1);
  // Part 0 is accepted. On this failure before, n and m have already been overwritten. "my pic.jpg
  // (2/5)" passes with n 2, m 5 and file "pic.jpg".
  if (*n < 0 || *n > *m || *m < 1 || *m > 1000) return 0;

  // The file name is the word holding the last '.', else the first word.
  const char* start = before;
  if (const char* dot = std::strrchr(before, '.')) {
    start = dot;
    while (start > before && start[-1] != ' ') start--;
  }
  strncpy0(file, start, 100);
  if (char* blank = std::strchr(file, ' ')) *blank = 0;
  return 1;
}

int lib_hash_mod(const char* text, int k) {
  if (k <= 0) return 0;
  uint32_t sum = 0;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  // The weight is the position, so the first character does not count: "ab" and "xb" both sum to
  // 98 * 8 = 784, which is 84 for k 100. The sum wraps at 32 bits.
  for (uint32_t i = 0; p[i]; i++) sum += static_cast<uint32_t>(p[i]) * 8u * i;
  // Read as signed, a large sum gives a negative remainder; its sign is dropped, so the result
  // stays within 0 to k - 1.
  int r = static_cast<int32_t>(sum) % k;
  return r < 0 ? -r : r;
}

int lib_crc16(const char* text) {
  unsigned crc = 0xFFFF;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; p++) {
    // The low byte of the state is mixed with the character, the high byte carried on. The empty
    // text returns the start value 65535.
    unsigned x = (crc & 0xFF) ^ *p;
    x = (x ^ (x >> 4)) & 0xFF;
    crc = ((x << 5) ^ ((((crc >> 8) ^ ((x << 4) & 0xFF)) << 8)) ^ x) & 0xFFFF;
  }
  return static_cast<int>(crc);
}

int word_hash_n(const char* text, int n) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  if (!*p) return 0;
  // Two characters go into each step, so n 5 hashes at most four; the first pair is hashed even
  // when n is below 2.
  int c = n >> 1;
  uint32_t h = 0xFFFFFFFFu;
  for (;;) {
    uint32_t w = (h & 0xFFFF) ^ (p[0] + 256u * p[1]);
    w = (w ^ (w >> 8)) & 0xFFFF;
    uint32_t t = (((h >> 16) ^ ((w << 8) & 0xFFFF)) << 16) | w;
    h = (w << 10) ^ t;
    // Both bytes are tested before moving on, so p[0] is never the NUL and reading p[1] stays
    // inside the text. An odd last character is paired with the NUL.
    if (!p[1] || !p[2] || c < 2) break;
    p += 2;
    c--;
  }
  int32_t v = static_cast<int32_t>(h);
  if (v == INT32_MIN) return INT32_MAX;  // the one value without a positive twin
  return v < 0 ? -v : v;
}

char* strkeep(const char* text) {
  long size = static_cast<long>(std::strlen(text)) + 1;
  char* copy = static_cast<char*>(mykeep(size));
  if (!copy) return nullptr;
  std::memcpy(copy, text, static_cast<size_t>(size));
  // Counted only once the copy exists, with the NUL included.
  mem_account(MK_STRKEEP_STR, size);
  return copy;
}

char* raw_strdup(const char* text) {
  size_t size = std::strlen(text) + 1;
  char* copy = static_cast<char*>(raw_alloc(static_cast<long>(size)));
  std::memcpy(copy, text, size);
  return copy;
}

void raw_strfree(char* copy) {
  if (copy) r_Free(copy);
}

int lib_atoi(const char* text) { return lib_atoi_n(std::string_view(text)); }

int lib_atoi_n(std::string_view text) {
  size_t i = 0, n = text.size();
  while (i < n && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) i++;
  bool negative = i < n && text[i] == '-';
  if (i < n && (text[i] == '-' || text[i] == '+')) i++;
  long long v = 0;
  for (; i < n && lib_isdigit(static_cast<unsigned char>(text[i])); i++) {
    v = v * 10 + (text[i] - '0');
    // Checked after each digit, so v cannot overflow. Stopping at INT_MAX + 1 serves both signs:
    // negated it is exactly INT_MIN, otherwise it is clamped to INT_MAX below.
    if (v > INT_MAX) {
      v = static_cast<long long>(INT_MAX) + 1;  // saturate
      break;
    }
  }
  if (negative) v = -v;
  if (v > INT_MAX) v = INT_MAX;
  if (v < INT_MIN) v = INT_MIN;
  return static_cast<int>(v);
}

int lib_whole_number(const char* text, int* value) {
  // Stricter than lib_atoi: a sign, a blank, any other non-digit or a number above INT_MAX gives
  // 0, and value is then left unchanged.
  if (!text || !*text) return 0;
  long long v = 0;
  for (const char* p = text; *p; p++) {
    if (!lib_isdigit(static_cast<unsigned char>(*p))) return 0;
    v = v * 10 + (*p - '0');
    if (v > INT_MAX) return 0;
  }
  *value = static_cast<int>(v);
  return 1;
}

char* lib_strdup(const char* text) { return mem_strdup(text, SK_LIB); }

int strstr_selftest() {
  struct Case {
    const char* text;
    const char* pattern;
    long at;  // -1: not found
  };
  static const Case cases[] = {{"abcabd", "abd", 3}, {"abc", "", -1}, {"", "a", -1},
                               {"xAbC", "abc", -2}, {"aab", "ab", 1}};
  for (const Case& c : cases) {
    const char* hit = mystrstr(c.text, c.pattern);
    const char* chit = lib_strcasestr(c.text, c.pattern);
    long at = hit ? hit - c.text : -1;
    long cat = chit ? chit - c.text : -1;
    // An at of -2 marks the case that only the caseless search may find, at position 1; mystrstr
    // must miss it.
    long want_case = c.at == -2 ? 1 : c.at;
    long want = c.at == -2 ? -1 : c.at;
    if (at != want || cat != want_case) {
      emsg("strstr self test failed {%s} {%s}\n", c.text, c.pattern);
      return 0;
    }
  }
  return 1;
}
