// The web reader's text formatting: turning article text and request values
// into page text.
//
// html_escape is the one way outside text (request values, header values,
// article lines, server replies) enters a page: '<', '>', '&' and '"' become
// entities. A Japanese article in iso-2022-jp carries JIS runs (from ESC $ B
// to the next ESC) whose bytes are two-byte characters to the browser; only
// while the page shows such an article (text_jis_set) are the bytes of a run
// copied unchanged. Any ESC ends a run, as it does for the browser, so the
// reader never takes a byte for part of a character that the browser reads
// as markup.
//
// The display line of the article page is escaped, wrapped at the column
// wrap_text and gets links around mail addresses and http: runs; the
// paragraph formatter re-flows text to a width, keeping the '>' quote
// markers of quoted lines. Results are returned by value. Single-threaded.
#pragma once

#include <string>
#include <string_view>

// Longest paragraph line and word, and the widths the formatter accepts.
inline constexpr int PARA_LINE_MAX = 380;
inline constexpr int PARA_WORD_MAX = 197;
inline constexpr int PARA_PREFIX_MAX = 196;
inline constexpr int PARA_WIDTH_MIN = 5;
inline constexpr int PARA_WIDTH_MAX = 370;

// Whether JIS runs pass unescaped: on only while an iso-2022-jp article is
// shown.
void text_jis_set(bool on);
bool text_jis();

// The text in lower case (ASCII letters).
std::string text_lower(std::string_view text);
// The text up to its first CR or LF.
std::string cut_line_end(std::string_view text);
// Where the first CR or LF at or after from is, npos when none (the hot
// loops' line scan: find_first_of tests the set once a byte).
size_t line_end_find(std::string_view text, size_t from = 0);

// '<' "&lt;", '>' "&gt;", '&' "&amp;", '"' "&#34;"; JIS runs as above.
std::string html_escape(std::string_view text);
// The same, appended to out.
void html_escape_to(std::string& out, std::string_view text);
// One article line for the page: escaped, wrap_display, links_mark.
std::string display_line(std::string_view line);
// The paragraph formatter's callback on the article page: the line escaped,
// cut at its first line end, written to the page with "\n".
void display_out(const char* line);
// Breaks the text at the first white space past wrap_text characters of a
// line; with add_br, "<br>" before every line feed and at the end. wrap_text
// 0: unchanged.
std::string wrap_display(std::string_view text);
// mailto_mark then http_mark; unchanged when the text holds an ESC.
std::string links_mark(std::string_view text);
// Every word holding '@' (and no "http:") becomes a mailto link. Words end
// at white space or at '<' (markup the reader put there: every '<' of the
// text itself is escaped by then).
std::string mailto_mark(std::string_view text);
// Every run from "http:" to white space or '<' becomes a link.
std::string http_mark(std::string_view text);
// Re-flows the text to the width (held within 5..370), handing each line to
// the callback: paragraphs are joined and broken again, quoted paragraphs
// keep their quote markers, empty lines stay as paragraph breaks.
void paragraph_format(void (*callback)(const char* line), std::string_view text, int width);
// A copy of the text.
std::string text_copy(std::string_view text);
