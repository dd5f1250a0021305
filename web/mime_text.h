// The web reader's decoding of article text for display: encoded words in
// header values ("=?CHARSET?B|Q?TEXT?=") and the charsets of text parts,
// turned into UTF-8, the charset of every page.
//
// Known charsets: UTF-8 (shown as it is), US-ASCII, ISO-8859-1 and
// windows-1252 (all three read as windows-1252, as browsers read them: the
// mislabelled 8-bit text of mail programs comes out right), and ISO-8859-15.
// A text in any other charset is shown as it is; an encoded word in one, or
// one that does not decode, stays as written.
//
// Decoding only makes display text: the results are escaped like any other
// outside text where a page shows them, and the raw header lines stay for
// the article page's header view. Results are returned by value.
// Single-threaded.
#pragma once

#include <string>
#include <string_view>

enum class mime_charset { utf8, cp1252, latin9, unknown };

// The charset a name stands for (letter case and quotes ignored).
mime_charset mime_charset_of(std::string_view name);
// The charset= parameter of a header line or value ("" when none).
std::string mime_charset_param(std::string_view line);
// The bytes in UTF-8; UTF-8 and unknown charsets unchanged.
std::string mime_to_utf8(std::string_view bytes, mime_charset charset);
// A header value with its encoded words decoded into UTF-8: blanks between
// two decoded words go, control characters a word decodes to become blanks.
std::string mime_header_decode(std::string_view value);
