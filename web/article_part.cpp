// One article part alone, and the decoders.
#include "web/article_part.h"

#include <cstring>
#include <vector>

#include "lib/lib_text.h"
#include "lib/log.h"
#include "web/article.h"
#include "web/news.h"
#include "web/text.h"
#include "web/web_main.h"

namespace {

// A character's position is its 6-bit value; the padding sign sits at position 64, where
// base64_decode turns it into 0.
constexpr std::string_view base64_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";

// Types a browser only displays; anything else is downloaded.
constexpr const char* shown_types[] = {"image/gif", "image/jpeg", "image/png", "image/bmp", "text/plain"};


// The type a uuencoded file gets by its name, tested in this order.
const char* uu_type(const std::string& low_line) {
  // The endings are looked for anywhere in the lower-cased "begin" line, so ".htm" covers ".html"
  // too. A name matching no rule is sent as a JPEG image.
  struct rule {
    std::initializer_list<const char*> ends;
    const char* type;
  };
  static const rule rules[] = {
      {{".gif"}, "image/GIF"},
      {{".zip"}, "application/x-zip-compressed"},
      {{".exe", ".doc", ".xls", ".com"}, "application/octet-stream"},
      {{".txt", ".ini"}, "text/plain"},
      {{".jpg"}, "image/JPEG"},
      {{".htm", ".html"}, "text/html"},
  };
  for (const rule& r : rules)
    for (const char* e : r.ends)
      if (low_line.find(e) != std::string::npos) return r.type;
  return "image/JPEG";
}

// Parameters and case do not count: "image/PNG; name=x" compares as "image/png". An empty type is
// not shown and so becomes a download.
bool shown_type(std::string_view type) {
  std::string low = text_lower(type.substr(0, type.find(';')));
  while (!low.empty() && (low.back() == ' ' || low.back() == '\t')) low.pop_back();
  for (const char* t : shown_types)
    if (low == t) return true;
  return false;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && std::strchr(" \t\r\n", text.back())) text.remove_suffix(1);
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  return text;
}

// The rest of the article, line by line without line ends.
struct reply_lines {
  // Constructing the object takes the whole rest of the article at once. The lines handed out are
  // views into this string, so they are valid only while the object lives.
  std::string text = news_reply_rest();
  size_t at = 0;
  bool next(std::string_view* line) {
    if (at >= text.size()) return false;
    size_t lf = text.find('\n', at);
    size_t end = lf == std::string::npos ? text.size() : lf;
    std::string_view l(text.data() + at, end - at);
    // Moves past the line feed before the view is shortened, so a cut at a carriage return does
    // not affect where the next line starts.
    at = lf == std::string::npos ? text.size() : lf + 1;
    *line = l.substr(0, l.find_first_of("\r\n"));
    return true;
  }
};

}  // namespace

// Appends to out and returns the number of bytes added, or -1 at a character outside the alphabet;
// bytes decoded before that character stay in out.
long base64_decode(std::string_view text, std::string& out) {
  long written = 0;
  size_t i = 0;
  // A single character left over holds 6 bits, less than a byte, and is ignored. A group of two or
  // three is filled up with padding signs, so missing padding is accepted.
  while (text.size() - i >= 2) {
    int v[4] = {0, 0, 0, 0};
    char c[4] = {'=', '=', '=', '='};
    for (int k = 0; k < 4 && i + size_t(k) < text.size(); k++) c[k] = text[i + size_t(k)];
    for (int k = 0; k < 4; k++) {
      size_t pos = base64_alphabet.find(c[k]);
      if (pos == std::string_view::npos) return -1;
      v[k] = pos == 64 ? 0 : int(pos);
    }
    i += std::min<size_t>(4, text.size() - i);
    // Four values of 6 bits make three bytes: "TWFu" is 19, 22, 5, 46 and gives 77, 97, 110, which
    // is "Man".
    out.push_back(char((v[0] << 2) | (v[1] >> 4)));
    written++;
    if (c[2] == '=') break;
    out.push_back(char(((v[1] & 15) << 4) | (v[2] >> 2)));
    written++;
    if (c[3] == '=') break;
    out.push_back(char(((v[2] & 3) << 6) | v[3]));
    written++;
  }
  return written;
}

long uu_decode_line(std::string_view line, std::string& out) {
  if (line.empty()) return 0;
  // Blank and backquote both give 0, and so does a position past the end, so a line whose trailing
  // blanks were lost still decodes.
  auto six = [&](size_t i) { return i < line.size() ? (static_cast<unsigned char>(line[i]) - 32) & 63 : 0; };
  long count = six(0);
  long written = 0;
  // The first character sets the length, not the line: "#0V%T" announces 3 bytes and gives "Cat".
  // Surplus bytes of the last group are dropped.
  for (size_t i = 1; written < count; i += 4) {
    int a = six(i), b = six(i + 1), c = six(i + 2), d = six(i + 3);
    unsigned char bytes[3] = {static_cast<unsigned char>((a << 2) | (b >> 4)),
                              static_cast<unsigned char>(((b & 15) << 4) | (c >> 2)),
                              static_cast<unsigned char>(((c & 3) << 6) | d)};
    for (int k = 0; k < 3 && written < count; k++, written++) out.push_back(char(bytes[k]));
  }
  return written;
}

std::string base64_line_text(std::string_view line) {
  std::string out;
  // Each line is decoded by itself, so groups of four must not run over a line end. A line with a
  // foreign character yields nothing.
  if (base64_decode(trim(line), out) < 0) return "";
  return out;
}

std::string qp_line_text(std::string_view line) {
  // Trailing blanks are not part of the text.
  while (!line.empty() && std::strchr(" \t\r\n", line.back())) line.remove_suffix(1);
  // Tested after the trailing blanks are gone, so "abc= " is still a soft break and the next line
  // joins on without a line feed.
  bool soft = line.ends_with('=');
  if (soft) line.remove_suffix(1);
  std::string out;
  out.reserve(line.size() + 1);
  for (size_t i = 0; i < line.size(); i++) {
    int hi, lo;
    // An escape needs two hex digits: "=41" becomes "A", while an incomplete or invalid one such
    // as "=4" at the end is kept as written.
    if (line[i] == '=' && i + 2 < line.size() &&
        (hi = hex_digit(line[i + 1])) >= 0 && (lo = hex_digit(line[i + 2])) >= 0) {
      out.push_back(char(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(line[i]);
    }
  }
  if (!soft) out.push_back('\n');
  return out;
}

std::string part_line_decode(std::string_view line, part_coding how) {
  switch (how) {
    case part_coding::qp: return qp_line_text(line);
    case part_coding::base64: return base64_line_text(line);
    case part_coding::none: break;
  }
  // Only unencoded lines get their line end back here; base64 carries line ends in its data, and
  // qp_line_text adds its own.
  return std::string(line) + "\n";
}

std::string part_rest_decode(part_coding how) {
  reply_lines lines;
  std::string_view line;
  std::string out;
  while (lines.next(&line)) out += part_line_decode(line, how);
  return out;
}

void article_part_send(int part) {
  page_header_skip();
  bool image_search = part == 200;
  bool whole_body = part == 99;
  // The body of a single-part article is part 0, as no boundary precedes it. The image search
  // starts at -1, meaning not found yet.
  int wanted = whole_body ? 0 : image_search ? -1 : part;
  // Starting in the data state makes the image search pass over everything before the first
  // boundary; only part heads are examined.
  bool data = image_search || whole_body;

  reply_lines lines;
  std::string_view line;
  std::string article_boundary = "none";
  while (lines.next(&line) && !line.empty()) {
    std::string l(line);
    std::string param = boundary_param(l.c_str());
    if (!param.empty()) article_boundary = "--" + param;
    if (!param.empty() && lib_strncasecmp(l.c_str(), "content-type:", 13) == 0) imsg("Content-type: %s\n", l.c_str());
  }
  // Cleared so that a name from an earlier step cannot label this part; if none is found, the
  // download name below applies.
  attach_name() = "";

  std::string type;      // the reply's type: the part's, or by the file name
  part_coding how = whole_body ? part_coding::base64 : part_coding::none;
  std::string out;
  bool uu = false, message = false, x_uue = false, in_wanted_data = false;
  int counter = 0;
  while (lines.next(&line)) {
    std::string l(line);
    if (uu) {
      if (l.starts_with("end") || l == "`") break;
      if (!l.empty()) uu_decode_line(l, out);
      continue;
    }
    // With out still empty, only the first uuencoded file is taken. It is searched in the whole
    // body for part 100, else in the wanted part once its head named x-uue.
    if ((part == 100 || (x_uue && counter == wanted)) && out.empty()) {
      std::string name = uu_header_name(l);
      if (!name.empty()) {
        uu = true;
        type = uu_type(text_lower(l));
        attach_name() = name;
        continue;
      }
    }
    if (whole_body) {
      if (base64_decode(trim(line), out) < 0) wmsg("Base 64 encoding is corrupt {%s} \n", l.c_str());
      continue;
    }
    // The same test as in show_multipart, so that the counter reaches the number the link was made
    // with.
    bool ends = (article_boundary.size() > 2 && l.find(article_boundary) != std::string::npos) ||
                boundary_match(l.c_str());
    if (!data) {
      boundary_add(l.c_str());
      std::string low = text_lower(l);
      if (low.find("message/rfc822") != std::string::npos) message = true;
      // The first part whose head contains one of the words becomes the wanted one, and wanted no
      // longer being negative stops the search.
      if (image_search && wanted < 0 && !ends) {
        for (const char* word : {"jpeg", "jpg", "image", "gif"})
          if (low.find(word) != std::string::npos) wanted = counter;
      }
    }
    if (ends) {
      // The wanted body is complete, so the rest of the article need not be examined.
      if (in_wanted_data) break;
      data = false;
      counter++;
      continue;
    }
    if (!data && l.empty()) {
      if (message) {
        message = false;
        continue;
      }
      data = true;
      in_wanted_data = counter == wanted;
      continue;
    }
    // Part 100 never collects ordinary lines; its output comes from the uuencode branch above
    // alone.
    if (counter != wanted || part == 100) continue;
    if (!data) {
      imsg("Attach Head(%s)\n", l.c_str());
      std::string low = text_lower(l);
      if (low.starts_with("content-type:")) type = std::string(trim(std::string_view(l).substr(13)));
      if (low.starts_with("content-transfer-encoding:")) {
        if (low.find("base64") != std::string::npos) how = part_coding::base64;
        if (low.find("quoted-printable") != std::string::npos) how = part_coding::qp;
      }
      if (low.find("x-uue") != std::string::npos) x_uue = true;
      attach_name_get(l.c_str());
      continue;
    }
    if (x_uue) continue;
    if (how == part_coding::base64) {
      if (base64_decode(trim(line), out) < 0) {
        wmsg("Base 64 encoding is corrupt {%s} \n", l.c_str());
        // Nothing decoded so far means the part is unusable and the reply goes out empty;
        // otherwise reading goes on with the next line.
        if (out.empty()) break;
        out.pop_back();
      }
    } else if (how == part_coding::qp) {
      out += qp_line_text(line);
    } else {
      // The original line end was cut by reply_lines, so each line gets a carriage return and line
      // feed, whatever it had before.
      out.append(l).append("\r\n");
    }
  }

  std::string head;
  if (whole_body) {
    head = "Content-type: image/jpeg; name=\"test.jpg\"\n";
  } else if (shown_type(type)) {
    // Only the bare media type is sent; parameters from the article do not reach the reply's
    // header.
    std::string media = text_lower(type.substr(0, type.find(';')));
    if (uu) media = type;  // the file table's own spelling
    head = "Content-type: " + std::string(trim(media)) + "\n";
  } else {
    // The cleaned name has no quotes, blanks or line ends, so it cannot break out of the quoted
    // header value.
    std::string name = file_name_clean(attach_name());
    if (name.empty()) name = "attach.bin";
    head = "Content-type: application/octet-stream\nContent-Disposition: attachment; filename=\"" + name + "\"\n";
  }
  // nosniff keeps the browser from guessing another type than the one sent, and the sandbox policy
  // keeps scripts from running if the part is opened as a document.
  head += "X-Content-Type-Options: nosniff\nContent-Security-Policy: sandbox\n";
  // The length counts decoded bytes, which is why the whole part is gathered before the head is
  // written. The empty line ends the head.
  head += "Content-length: " + std::to_string(out.size()) + "\n\n";
  page_write(head);
  page_write(out);
}
