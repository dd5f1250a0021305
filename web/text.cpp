// The web reader's text formatting.
#include "web/text.h"

#include <cstdlib>
#include <cstring>

#include "lib/lib_text.h"
#include "web/ini.h"
#include "web/web_main.h"

namespace {

// Turns raw article text into HTML and re-flows paragraphs. display_line escapes a line, wraps it
// and then marks its links, and that order matters: the marking takes each '<' for the start of a
// tag the reader added. Escaping depends on one process-wide switch, set with text_jis_set.
// paragraph_format stands apart from this chain and hands finished plain lines to a callback.
constexpr char ESC = 27;

bool jis_on = false;

bool is_line_end(char c) { return c == '\r' || c == '\n'; }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || is_line_end(c); }

// Walks the text as words, white space and markup tags. A tag ('<' up to
// its '>') is always the reader's own: the text's own '<' were escaped. Each
// word (a run ending at white space or '<') goes through mark; the rest is
// copied.
template <typename Mark>
std::string words_mark(std::string_view text, Mark mark) {
  std::string out;
  out.reserve(text.size() + 64);
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '<') {
      size_t end = text.find('>', i);
      // A '<' without a closing '>' takes the rest of the text as one tag.
      end = end == std::string_view::npos ? text.size() : end + 1;
      out.append(text.substr(i, end - i));
      i = end;
    } else if (is_space(c)) {
      out.push_back(c);
      i++;
    } else {
      size_t end = i;
      while (end < text.size() && !is_space(text[end]) && text[end] != '<') end++;
      mark(text.substr(i, end - i), out);
      i = end;
    }
  }
  return out;
}

// Writes run both into the href and as the link's text without escaping it, so the caller must
// pass text that is escaped already.
void anchor(std::string& out, std::string_view scheme, std::string_view run) {
  out += "<a href=\"";
  out += scheme;
  out += run;
  out += "\">";
  out += run;
  out += "</a>";
}

// The quote markers at pos: a run of "> " and ">" (at most 196 characters).
std::string_view quote_prefix(std::string_view text, size_t* pos) {
  size_t start = *pos, at = *pos;
  while (at < text.size() && text[at] == '>' && at - start < PARA_PREFIX_MAX) {
    at++;
    // The blank after a marker belongs to the prefix: "> >> hi" gives "> >> " and leaves pos at
    // the 'h'. The second length test keeps that blank within the limit.
    if (at < text.size() && text[at] == ' ' && at - start < PARA_PREFIX_MAX) at++;
  }
  *pos = at;
  return text.substr(start, at - start);
}

void hand_over(void (*callback)(const char*), std::string& line) {
  // paragraph_format puts a blank after each word; the last one goes here. A line holding only the
  // prefix "> " is handed over as ">".
  if (!line.empty() && line.back() == ' ') line.pop_back();
  callback(line.c_str());
}

}  // namespace

void text_jis_set(bool on) { jis_on = on; }
bool text_jis() { return jis_on; }

void html_escape_to(std::string& out, std::string_view text) {
  // Plain bytes, and every byte of a JIS run, are copied a stretch at a time.
  auto special = [](char c) { return c == ESC || c == '<' || c == '>' || c == '&' || c == '"'; };
  bool run = false;
  size_t i = 0;
  while (i < text.size()) {
    size_t next = i;
    if (run) {
      // Inside a run, a byte that looks like '<' or '&' can be half of a two-byte character, so
      // nothing is escaped before the next escape byte.
      next = text.find(ESC, i);
      if (next == std::string_view::npos) next = text.size();
    } else {
      while (next < text.size() && !special(text[next])) next++;
    }
    out.append(text.substr(i, next - i));
    if (next == text.size()) return;
    char c = text[next];
    i = next + 1;
    switch (c) {
      case ESC:
        // Any escape ends a run; ESC $ B starts one.
        run = jis_on && text.substr(i, 2) == "$B";
        // Only the escape byte is copied here; the rest of the sequence follows as ordinary bytes
        // in the next round.
        out.push_back(c);
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      default:
        // The double quote is the one special character left at this point.
        out += "&#34;";
    }
  }
}

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  html_escape_to(out, text);
  return out;
}

std::string display_line(std::string_view line) {
  // The double quote too: a link's run goes into href="...".
  return links_mark(wrap_display(html_escape(line)));
}

void display_out(const char* line) {
  std::string_view text(line ? line : "");
  text = text.substr(0, line_end_find(text));
  page_printf("%s\n", html_escape(text).c_str());
}

// Breaks only at white space, and that character is replaced by the line feed. With wrap_text 70,
// the first blank after 71 or more characters becomes the break, and a longer word stays whole.
// Entities count by their written length, "&amp;" as five.
std::string wrap_display(std::string_view text) {
  int wrap = std::atoi(ini_value(ini::wrap_text));
  if (wrap <= 0) return std::string(text);
  bool br = ini_bool(ini::add_br);
  std::string out;
  out.reserve(text.size() + 16);
  int count = 0;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (is_line_end(c)) {
      // In CR LF only the line feed gets a "<br>", so the pair gives one break; a carriage return
      // that ends the text gets its own.
      bool final_cr = c == '\r' && i + 1 == text.size();
      if (br && (c == '\n' || final_cr)) out += "<br>";
      out.push_back(c);
      count = 0;
      continue;
    }
    if (is_space(c) && count > wrap) {
      if (br) out += "<br>";
      out.push_back('\n');
      count = 0;
      continue;
    }
    out.push_back(c);
    count++;
  }
  if (br && !text.empty() && !is_line_end(text.back())) out += "<br>";
  return out;
}

std::string links_mark(std::string_view text) {
  // JIS two-byte characters can contain the bytes of '<' or '@', so text with an escape byte is
  // returned without links.
  if (text.find(ESC) != std::string_view::npos) return std::string(text);
  // The second pass copies the tags of the first unchanged, and the address between them holds no
  // "http:", so it gets no second link.
  return http_mark(mailto_mark(text));
}

std::string mailto_mark(std::string_view text) {
  return words_mark(text, [](std::string_view word, std::string& out) {
    // A URL holding '@' is http_mark's: a mail link around it would get a
    // second link inside its href.
    if (word.find('@') != std::string_view::npos && word.find("http:") == std::string_view::npos)
      anchor(out, "mailto:", word);
    else
      out += word;
  });
}

std::string http_mark(std::string_view text) {
  return words_mark(text, [](std::string_view word, std::string& out) {
    size_t at = word.find("http:");
    if (at == std::string_view::npos) {
      out += word;
      return;
    }
    // What stands before "http:" in the word stays outside the link: "url=http:abc" links only
    // "http:abc".
    out += word.substr(0, at);
    anchor(out, "", word.substr(at));
  });
}

// Fills lines with words up to the width, carrying on across line ends while the quote prefix
// keeps its length. The callback's pointer leads into a buffer that is used again, so it holds
// only during the call.
void paragraph_format(void (*callback)(const char* line), std::string_view text, int width) {
  if (width < PARA_WIDTH_MIN) width = PARA_WIDTH_MIN;
  if (width > PARA_WIDTH_MAX) width = PARA_WIDTH_MAX;
  size_t pos = 0;
  std::string prefix(quote_prefix(text, &pos));
  std::string line = prefix;
  for (;;) {
    bool had_word = false;
    for (;;) {
      while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) pos++;
      if (pos >= text.size() || is_line_end(text[pos])) break;
      size_t end = pos;
      while (end < text.size() && end - pos < PARA_WORD_MAX && text[end] != ' ' &&
             text[end] != '\t' && !is_line_end(text[end]))
        end++;
      std::string_view word = text.substr(pos, end - pos);
      pos = end;
      had_word = true;
      size_t after = line.size() + word.size();
      // line already ends in a blank, so after is the exact new length: at width 72, a line of 70
      // takes a two-letter word but not a three-letter one. The last test lets a word too long for
      // the width go out alone instead of sending a bare prefix first.
      if ((after > size_t(width) || after > PARA_LINE_MAX) && line.size() > prefix.size()) {
        hand_over(callback, line);
        line = prefix;
      }
      line += word;
      line += ' ';
    }
    // Takes at most two bytes, so CR LF counts as one line end and a second CR LF is left to show
    // up as an empty line.
    for (int n = 0; n < 2 && pos < text.size() && is_line_end(text[pos]); n++) pos++;
    if (pos >= text.size()) {
      hand_over(callback, line);
      return;
    }
    std::string next(quote_prefix(text, &pos));
    bool next_empty = pos >= text.size() || is_line_end(text[pos]);
    // A prefix of another length, an empty next line or an empty line just read ends the
    // paragraph; otherwise the next line's words join this one.
    if (next.size() != prefix.size() || next_empty || !had_word) {
      hand_over(callback, line);
      line = next;
    }
    prefix = next;
  }
}

std::string text_copy(std::string_view text) { return std::string(text); }

std::string text_lower(std::string_view text) {
  std::string low(text);
  lib_lower(low.data());
  return low;
}

std::string cut_line_end(std::string_view text) { return std::string(text.substr(0, line_end_find(text))); }

// Finds the line feed first, so the search for a carriage return covers only the bytes before it:
// "ab\r\ncd" gives 2. A start at or past the end gives npos, which cut_line_end and display_out
// take as the whole text.
size_t line_end_find(std::string_view text, size_t from) {
  if (from >= text.size()) return std::string_view::npos;
  size_t lf = text.find('\n', from);
  size_t stop = lf == std::string_view::npos ? text.size() : lf;
  const void* cr = std::memchr(text.data() + from, '\r', stop - from);
  return cr ? size_t(static_cast<const char*>(cr) - text.data()) : lf;
}
