// The web reader's article page: one article fetched from the news server
// and shown with item.tpl, its headers as variables, links to the
// neighbouring and related items, and its body by its MIME structure (text
// escaped and wrapped, images inline, other parts as download links,
// uuencoded files found inside plain text).
//
// Subject and From show with their encoded words decoded, and the text of
// text parts decoded by its transfer encoding (quoted-printable, base64) and
// charset (web/mime_text.h), every text escaped as any other; the header
// view (h_headers) keeps the header lines as they were sent.
//
// HTML articles and HTML parts are shown as they are, but only inside a
// sandboxed frame (srcdoc, no scripts, no same origin), so an article's
// markup never runs in the reader's origin.
//
// Links to one part of the article (web/article_part.h) read
// "CGI/NAME?cmd=article&group=G&item=N&part=P&utag=U", every value in them
// URL-encoded: P 1 and up counts the MIME parts (one more at every boundary
// line), 99 the body of a single-part base64 article, 100 a uuencoded file
// in plain text, 200 the first image part.
//
// The article's values live for one request. Single-threaded.
#pragma once

#include <span>
#include <string>
#include <vector>

inline constexpr size_t ARTICLE_VALUE_MAX = 520;
inline constexpr size_t ARTICLE_LINE_MAX = 599;
inline constexpr size_t ARTICLE_BOUNDARIES_MAX = 200;
// A header value with its continuation lines, and the header view's text.
inline constexpr size_t ARTICLE_FOLDED_MAX = 4000;
inline constexpr size_t ARTICLE_HEADERS_MAX = 60000;

// Handlers: an article, the next and the previous one.
void r_article();
void r_next();
void r_last();
// The part alone (query variable part above 0), else the page.
void article_show();
// The page's variables from the article's header lines.
void article_page_setup();
// The body (%%show_item%%) and the inline image link (%%show_item_image%%).
void tpl_show_item();
void tpl_show_item_image();

// A header that a page reads: its name (lower case, with its colon) and
// where its value goes.
struct header_field {
  const char* name;
  std::string* value;
};
// Reads the article's header lines (news_line) up to the empty line: each
// field's value as header_line_value takes it, with its continuation lines
// joined on (up to 4000 characters); each line also goes to `each` when
// given. Returns the header lines as sent, each with a line feed (up to
// 60000 characters).
std::string header_lines_read(std::span<const header_field> fields, void (*each)(const char* line));
// When the line, lower-cased, begins with name (lower case, with its colon):
// the value after it and one more character, at most 520 characters.
void header_line_value(const char* name, std::string& value, const char* line);
// A content-* header line's name= parameter, cleaned ("noname.jpg" when
// nothing is left), becomes attach_name.
void attach_name_get(const char* line);
// Keeps ASCII letters, digits, '.' and '_'; a '/' or '\' drops what is
// before it.
std::string file_name_clean(const std::string& name);
// The boundary parameter of a header line ("" when none): quoted up to the
// closing quote, else up to ';', a blank or the line end.
std::string boundary_param(const char* line);
// Adds "--" and the line's boundary parameter to the boundary list.
void boundary_add(const char* line);
// The line begins with a listed boundary.
bool boundary_match(const char* line);
// A uuencode header "begin MODE NAME" (MODE at least 100): the file name
// lower-cased and cleaned; "" when the line is none.
std::string uu_header_name(const std::string& line);
// In an HTML line, <IMG SRC=' and <A HREF=' links without a scheme get
// "news:".
std::string news_links(const std::string& line);

// The article's values for the part reply.
std::string& attach_name();
std::vector<std::string>& boundary_list();
// The item number of the request: the override, else the query variable.
long article_item();
// Forgets the article's values (a new request: tests).
void article_reset();
