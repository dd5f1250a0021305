// The web reader's decoding of article text for display.
#include "web/mime_text.h"

#include <cstdint>

#include "web/article_part.h"
#include "web/text.h"

namespace {

// windows-1252 from 0x80 to 0x9f; the five unassigned bytes keep their C1
// code, as browsers do.
constexpr uint16_t cp1252_high[32] = {
    0x20ac, 0x0081, 0x201a, 0x0192, 0x201e, 0x2026, 0x2020, 0x2021, 0x02c6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008d, 0x017d, 0x008f, 0x0090, 0x2018, 0x2019, 0x201c, 0x201d, 0x2022,
    0x2013, 0x2014, 0x02dc, 0x2122, 0x0161, 0x203a, 0x0153, 0x009d, 0x017e, 0x0178,
};

// Where ISO-8859-15 differs from ISO-8859-1.
struct latin9_change {
  unsigned char byte;
  // Sixteen bits hold each code in the two tables, which is why put_utf8 stops at three-byte
  // sequences.
  uint16_t code;
};
constexpr latin9_change latin9_changes[] = {
    {0xa4, 0x20ac}, {0xa6, 0x0160}, {0xa8, 0x0161}, {0xb4, 0x017d},
    {0xb8, 0x017e}, {0xbc, 0x0152}, {0xbd, 0x0153}, {0xbe, 0x0178},
};

struct charset_name {
  const char* name;
  mime_charset charset;
};
// The names must be in lower case: mime_charset_of lowers the name it is given and then compares
// for equality.
constexpr charset_name charset_names[] = {
    {"utf-8", mime_charset::utf8},         {"utf8", mime_charset::utf8},
    {"us-ascii", mime_charset::cp1252},    {"ascii", mime_charset::cp1252},
    {"iso-8859-1", mime_charset::cp1252},  {"iso8859-1", mime_charset::cp1252},
    {"iso_8859-1", mime_charset::cp1252},  {"latin1", mime_charset::cp1252},
    {"windows-1252", mime_charset::cp1252}, {"cp1252", mime_charset::cp1252},
    {"x-cp1252", mime_charset::cp1252},    {"iso-8859-15", mime_charset::latin9},
    {"iso8859-15", mime_charset::latin9},  {"iso_8859-15", mime_charset::latin9},
    {"latin9", mime_charset::latin9},      {"latin-9", mime_charset::latin9},
};

// Writes one code as one, two or three bytes, enough for codes up to 0xffff. Example: 0x20ac gives
// 0xe2 (0xe0 | 2), 0x82 (0x80 | 2) and 0xac (0x80 | 0x2c).
void put_utf8(std::string& out, uint32_t code) {
  if (code < 0x80) {
    out.push_back(char(code));
  } else if (code < 0x800) {
    out.push_back(char(0xc0 | (code >> 6)));
    out.push_back(char(0x80 | (code & 0x3f)));
  } else {
    out.push_back(char(0xe0 | (code >> 12)));
    out.push_back(char(0x80 | ((code >> 6) & 0x3f)));
    out.push_back(char(0x80 | (code & 0x3f)));
  }
}

// For the single-byte charsets; mime_to_utf8 returns UTF-8 and unknown text before it gets here.
// In latin9 a byte missing from the change list is its own code, 0x80 to 0x9f included.
uint32_t code_of(unsigned char byte, mime_charset charset) {
  if (byte < 0x80) return byte;
  if (charset == mime_charset::latin9) {
    for (const latin9_change& c : latin9_changes)
      if (c.byte == byte) return c.code;
    return byte;
  }
  // From 0xa0 on, byte and code are equal; below that the table is indexed from 0x80, so 0x93
  // reads entry 19, 0x201c.
  return byte < 0xa0 ? cp1252_high[byte - 0x80] : byte;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The Q form of an encoded word: '_' a blank, "=XX" a byte.
bool q_decode(std::string_view text, std::string& out) {
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (c == '_') {
      out.push_back(' ');
    } else if (c == '=') {
      // Both digits must lie inside text: "=4" at the end fails here instead of reading past it.
      if (i + 2 >= text.size()) return false;
      int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out.push_back(char(hi * 16 + lo));
      // Passes the two digits; the loop's own step passes the '='.
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return true;
}

// The encoded word at the start of text ("=?" already seen there): its
// length and its text in UTF-8; 0 when it is none or cannot be shown.
size_t encoded_word(std::string_view text, std::string* decoded) {
  // Example: in "=?utf-8?Q?a_b?=" q1 is 7, the form letter is at 8, start is 10, end is 13 and the
  // returned length is 15.
  size_t q1 = text.find('?', 2);
  if (q1 == std::string_view::npos || q1 + 2 >= text.size() || text[q1 + 2] != '?') return 0;
  std::string_view charset = text.substr(2, q1 - 2);
  charset = charset.substr(0, charset.find('*'));  // a language after '*'
  char how = text[q1 + 1];
  size_t start = q1 + 3;
  // The search begins behind the third '?', so that a Q text starting with an escape, as in
  // "?Q?=41?=", does not end at that '?' and its own '='.
  size_t end = text.find("?=", start);
  if (end == std::string_view::npos) return 0;
  std::string_view data = text.substr(start, end - start);
  // Without this, an unfinished word could run on over plain text to the "?=" of a later one.
  if (data.find_first_of(" \t\r\n") != std::string_view::npos) return 0;
  mime_charset cs = mime_charset_of(charset);
  if (cs == mime_charset::unknown) return 0;
  std::string bytes;
  if (how == 'B' || how == 'b') {
    if (base64_decode(data, bytes) < 0) return 0;
  } else if (how == 'Q' || how == 'q') {
    if (!q_decode(data, bytes)) return 0;
  } else {
    return 0;
  }
  // A header value shows on one line, and no byte may end the page's text.
  for (char& c : bytes)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  *decoded = mime_to_utf8(bytes, cs);
  return end + 2;
}

}  // namespace

mime_charset mime_charset_of(std::string_view name) {
  while (!name.empty() && (name.front() == '"' || name.front() == ' ')) name.remove_prefix(1);
  while (!name.empty() && (name.back() == '"' || name.back() == ' ')) name.remove_suffix(1);
  std::string low = text_lower(name);
  for (const charset_name& c : charset_names)
    if (low == c.name) return c.charset;
  return mime_charset::unknown;
}

std::string mime_charset_param(std::string_view line) {
  // The lowered copy serves the search alone; the value is cut from line itself and keeps its
  // letter case.
  std::string low = text_lower(line);
  size_t at = low.find("charset=");
  if (at == std::string::npos) return "";
  std::string_view rest = line.substr(at + 8);
  if (rest.starts_with('"')) {
    rest.remove_prefix(1);
    // With no closing quote, find gives npos and the whole rest is taken.
    return std::string(rest.substr(0, rest.find('"')));
  }
  return std::string(rest.substr(0, rest.find_first_of("; \t\r\n")));
}

std::string mime_to_utf8(std::string_view bytes, mime_charset charset) {
  if (charset == mime_charset::utf8 || charset == mime_charset::unknown) return std::string(bytes);
  std::string out;
  // A guess at the growth, since bytes from 0x80 up become two or three; a longer result still
  // fits by reallocating.
  out.reserve(bytes.size() + bytes.size() / 8);
  for (unsigned char c : bytes) put_utf8(out, code_of(c, charset));
  return out;
}

std::string mime_header_decode(std::string_view value) {
  if (value.find("=?") == std::string_view::npos) return std::string(value);
  std::string out;
  out.reserve(value.size());
  size_t i = 0;
  size_t after_word = std::string_view::npos;  // out's length after the last decoded word
  while (i < value.size()) {
    if (value.compare(i, 2, "=?") == 0) {
      std::string decoded;
      size_t n = encoded_word(value.substr(i), &decoded);
      if (n) {
        // Only white space since the last word: it joins the two.
        if (after_word != std::string_view::npos &&
            out.find_first_not_of(" \t\r\n", after_word) == std::string::npos)
          out.resize(after_word);
        // Joining example: "=?utf-8?Q?a?= =?utf-8?Q?b?=" gives "ab", while a blank between a word
        // and plain text stays.
        out += decoded;
        after_word = out.size();
        i += n;
        continue;
      }
    }
    // A "=?" that did not decode lands here too: its '=' alone is copied and the scan goes on one
    // byte later, so a good word further on is still found.
    out.push_back(value[i]);
    i++;
  }
  return out;
}
