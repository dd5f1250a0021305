// Decoding article text for display: encoded words in header values as
// news and mail programs write them (B and Q forms, several charsets,
// folded runs of words), what stays as written (unknown charsets, broken
// words), and the charsets of text parts into UTF-8.
#include "web/mime_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(mime_text, encoded_words_in_header_values_become_utf8) {
  struct Case {
    const char* value;
    const char* shown;
  } cases[] = {
      {"=?UTF-8?B?Q2Fmw6kg?=", "Café "},
      {"=?utf-8?b?5pel5pys6Kqe?=", "日本語"},
      {"=?ISO-8859-1?Q?Jos=E9_Mar=EDa?= <jose@example.org>", "José María <jose@example.org>"},
      {"=?iso-8859-15?q?=A4uro?=", "€uro"},
      {"=?windows-1252?Q?=93quoted=94?=", "“quoted”"},
      {"=?us-ascii?Q?plain?=", "plain"},
      {"=?UTF-8*en?Q?with_language?=", "with language"},
      // Folded: the white space between two words goes, other text stays.
      {"=?UTF-8?B?Q2Fmw6kg?=\r\n =?UTF-8?Q?cr=C3=A8me?=", "Café crème"},
      {"Re: =?UTF-8?Q?caf=C3=A9?= again", "Re: café again"},
      {"=?UTF-8?Q?a?= and =?UTF-8?Q?b?=", "a and b"},
      // Markup is only text here; the page escapes it.
      {"=?UTF-8?B?PHNjcmlwdD5hbGVydCgxKTwvc2NyaXB0Pg==?=", "<script>alert(1)</script>"},
      // Line ends and other control bytes would cut or break the line.
      {"=?UTF-8?Q?a=0D=0Ab=00c?=", "a  b c"},
      // Left as written: unknown charset, bad encoding or data, unclosed.
      {"=?koi8-r?B?8NLJ18XU?=", "=?koi8-r?B?8NLJ18XU?="},
      {"=?UTF-8?X?abc?=", "=?UTF-8?X?abc?="},
      {"=?UTF-8?B?a*c=?=", "=?UTF-8?B?a*c=?="},
      {"=?UTF-8?Q?bad=ZZ?=", "=?UTF-8?Q?bad=ZZ?="},
      {"=?UTF-8?Q?no end", "=?UTF-8?Q?no end"},
      {"=?UTF-8?Q?a b?=", "=?UTF-8?Q?a b?="},
      {"50% =?", "50% =?"},
      {"no words at all", "no words at all"},
  };
  for (const Case& c : cases) EXPECT_EQ(mime_header_decode(c.value), c.shown) << c.value;
}

TEST(mime_text, text_in_a_known_charset_becomes_utf8) {
  struct Case {
    std::string bytes;
    mime_charset charset;
    std::string shown;
  } cases[] = {
      {"Gr\xfc\xdf" "e aus K\xf6ln", mime_charset_of("ISO-8859-1"), "Grüße aus Köln"},
      {"\x93quoted\x94 \x80 5", mime_charset_of("windows-1252"), "“quoted” € 5"},
      {"\xa4 \xbc\xbd", mime_charset_of("\"iso-8859-15\""), "€ Œœ"},
      {"caf\xc3\xa9", mime_charset_of("UTF-8"), "café"},
      {"\xf0\xd2\xc9", mime_charset_of("koi8-r"), "\xf0\xd2\xc9"},
      {"plain", mime_charset_of("US-ASCII"), "plain"},
  };
  for (const Case& c : cases) EXPECT_EQ(mime_to_utf8(c.bytes, c.charset), c.shown) << c.bytes;
  EXPECT_EQ(mime_charset_of("Latin1"), mime_charset::cp1252);
  EXPECT_EQ(mime_charset_of("x-unknown"), mime_charset::unknown);
  EXPECT_EQ(mime_charset_of(""), mime_charset::unknown);
}

TEST(mime_text, the_charset_parameter_of_a_content_type) {
  struct Case {
    const char* line;
    const char* charset;
  } cases[] = {
      {"Content-Type: text/plain; charset=\"ISO-8859-1\"; format=flowed", "ISO-8859-1"},
      {"Content-Type: text/plain;charset=utf-8", "utf-8"},
      {"\tCharset=windows-1252\r", "windows-1252"},
      {"Content-Type: text/plain", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(mime_charset_param(c.line), c.charset) << c.line;
}

}  // namespace
