// The web reader's article page.
#include "web/article.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/lib_text.h"
#include "lib/log.h"
#include "web/article_part.h"
#include "web/cgi.h"
#include "web/ini.h"
#include "web/login.h"
#include "web/mime_text.h"
#include "web/news.h"
#include "web/text.h"
#include "web/tpl.h"
#include "web/web_main.h"

namespace {

// The article being shown.
struct article_state {
  // Values stand here as header_lines_read leaves them, line end included, so a test for an empty
  // value has to cut the line end first. content_type is lower-cased at the end of
  // article_page_setup.
  std::string subject, date, mid, from, references, newsgroups;
  std::string mime_version, x_html, content_type, encoding;
  std::string headers;                   // the header lines as sent, for the header view
  std::string boundary;                  // "--" and the parameter, "" none
  // Goes into the path of each part link. attach_name_get and a uuencode header replace it while
  // the article is read, so a link carries the name found last.
  std::string attach_name = "attach.jpg";
  std::vector<std::string> boundaries;   // nested multiparts' boundaries
  std::string group;
  long item = 0;
};

// One object for the whole process, never freed. article_reset assigns over it, so references
// taken from as(), attach_name() or boundary_list() stay valid but then show the new values.
article_state& as() {
  static article_state* s = new article_state;
  return *s;
}


// A part link: every value URL-encoded, so no name can leave the attribute.
std::string part_link(int part) {
  const article_state& a = as();
  // Large enough: 18 fixed characters, at most 20 for a 64-bit item and 11 for the part, plus the
  // terminator, make 50.
  char tail[64];
  std::snprintf(tail, sizeof tail, "&item=%ld&part=%d&utag=", a.item, part);
  return web_req().cgi_path + "/" + url_encode(a.attach_name) + "?cmd=article&group=" + url_encode(a.group) +
         tail + url_encode(web_req().utag);
}

// Markup of an article shown in a frame of its own: no scripts, another
// origin; links open in the reader's window.
void html_frame(const std::string& html) {
  if (html.empty()) return;
  std::string doc = "<base target=\"_top\">" + html;
  std::string attr;
  attr.reserve(doc.size() + doc.size() / 4);
  // The document travels as an attribute value, and the browser undoes one level of escaping. The
  // ampersand has to be escaped too: an article's "&lt;" leaves as "&amp;lt;" and is "&lt;" again
  // inside the frame; left alone it would turn into a real tag.
  for (char c : doc) {
    switch (c) {
      case '&': attr += "&amp;"; break;
      case '"': attr += "&quot;"; break;
      case '<': attr += "&lt;"; break;
      case '>': attr += "&gt;"; break;
      default: attr.push_back(c);
    }
  }
  page_write("<iframe class=\"article\" sandbox=\"allow-popups allow-popups-to-escape-sandbox "
             "allow-top-navigation-by-user-activation\" style=\"width:100%;height:40em;border:0\" srcdoc=\"");
  page_write(attr);
  page_write("\"></iframe>\n");
}

void text_line_out(const std::string& line) {
  if (ini_keep_formatting())
    paragraph_format(display_out, line, ini_wrap_column());
  else
    page_printf("%s\n", display_line(line).c_str());
}

// Each line of a decoded text, without its line end.
template <typename Each>
void each_line(std::string_view text, Each each) {
  while (!text.empty()) {
    // A line feed at the very end opens no further line: "a\n\nb\n" gives "a", "" and "b". Text
    // without a final line feed still delivers its last piece.
    size_t lf = text.find('\n');
    each(cut_line_end(text.substr(0, lf)));
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
}

// The encoding of a text part.
part_coding coding_of(bool qp, bool base64) {
  return qp ? part_coding::qp : base64 ? part_coding::base64 : part_coding::none;
}

}  // namespace

std::string uu_header_name(const std::string& line) {
  // Splits the line into at most four words at blanks and line ends. "begin 644 Photo.JPG" gives
  // the mode 644 and the name "photo.jpg", lower-cased because uu_kind looks for lower-case
  // endings.
  if (!line.starts_with("begin ")) return "";
  std::vector<std::string> words;
  size_t at = 0;
  while (at < line.size() && words.size() < 4) {
    at = line.find_first_not_of(" \r\n", at);
    if (at == std::string::npos) break;
    size_t end = line.find_first_of(" \r\n", at);
    words.push_back(line.substr(at, end - at));
    at = end;
  }
  // Keeps ordinary prose out: in "begin the work" the second word converts to 0, which is below
  // 100.
  if (words.size() < 3 || std::atoi(words[1].c_str()) < 100) return "";
  std::string name = text_lower(words[2]);
  // A third word without a dot is taken as the first half of a name with a blank in it: "begin 644
  // my photo.jpg" gives "photo.jpg".
  if (name.find('.') == std::string::npos && words.size() > 3) name = text_lower(words[3]);
  return file_name_clean(name);
}

namespace {

// Matches the ending anywhere in the name, not just at its end, so "a.jpg.zip" already counts as
// an image in uu_kind.
bool has_any(const std::string& name, std::initializer_list<const char*> ends) {
  for (const char* e : ends)
    if (name.find(e) != std::string::npos) return true;
  return false;
}

// Whether a uuencoded file of that name is shown: 1 inline image, 2 a
// download, 0 not an attachment.
int uu_kind(const std::string& name) {
  if (has_any(name, {".jpg", ".jpeg", ".gif"})) return 1;
  if (has_any(name, {".avi", ".mpg", ".mpeg", ".zip", ".exe", ".doc", ".xls", ".com", ".txt", ".ini", ".log",
                     ".html", ".htm", ".pdb"}))
    return 2;
  // Counts from the first dot: "notes.pdf" has three characters after it and is a download, while
  // "data.tar.gz" has six and stays plain text.
  size_t dot = name.find('.');
  if (dot != std::string::npos && name.size() - dot - 1 == 3) return 2;
  return 0;
}

// Walks the body as a small state machine: with data false the lines are a part's head and set the
// flags, an empty line switches to its body, and a boundary line closes the part. The part numbers
// put into links must match the count article_part_send makes over the same lines, so both have to
// change together.
void show_multipart() {
  const web_request& r = web_req();
  article_state& a = as();
  int part = 0;
  bool data = false, text = false, html = false, image = false, base64 = false, message = false, qp = false;
  std::string part_text;  // a text or HTML part's data, decoded
  mime_charset charset = mime_charset::unknown;
  auto part_end = [&] {
    // Text is gathered for the whole part before the charset conversion, because a character of
    // several bytes may be split over two encoded lines.
    if (html) html_frame(mime_to_utf8(part_text, charset));
    if (text && !html) each_line(mime_to_utf8(part_text, charset), text_line_out);
    part_text.clear();
    // The condition repeats the one that opened the block, with data added because the opening tag
    // is written only when the body starts.
    if (!r.pre_disable && text && !html && data) page_write("</pre>\n");
    // Counts each boundary line, closing ones included. What comes before the first boundary is
    // part 0, so the first real part is 1.
    part++;
    data = text = html = image = base64 = message = qp = false;
    charset = mime_charset::unknown;
  };
  while (const char* raw = news_line()) {
    std::string line = cut_line_end(raw);
    // The size test matters: an empty boundary would be found in every line. The article's own
    // boundary may stand anywhere in the line, a nested one only at its start.
    bool ends_part = (a.boundary.size() > 2 && line.find(a.boundary) != std::string::npos) ||
                     boundary_match(line.c_str());
    if (ends_part) {
      part_end();
      continue;
    }
    if (!data) {
      if (!line.empty()) {
        // A nested multipart declares its boundary in its part head, so it must be listed before
        // the body's lines are compared.
        boundary_add(line.c_str());
        std::string low = text_lower(line);
        if (low.find("message/rfc822") != std::string::npos) message = true;
        if (low.find("text/") != std::string::npos) text = true;
        if (low.find("image/") != std::string::npos) image = true;
        // "text/html" also matches the "text/" test above, so an HTML part has both flags set;
        // plain text is therefore tested as text && !html.
        if (low.find("text/html") != std::string::npos) html = true;
        if (low.find("base64") != std::string::npos) base64 = true;
        if (low.find("quoted-printable") != std::string::npos) qp = true;
        std::string name = mime_charset_param(line);
        if (!name.empty()) charset = mime_charset_of(name);
        attach_name_get(line.c_str());
        continue;
      }
      // The first empty line ends only the head of the enclosing part. The enclosed message's own
      // header lines follow and are read as head lines too, until the next empty line starts the
      // body.
      if (message) {
        message = false;
        continue;
      }
      imsg("show part istext %d................\n", int(text));
      if (text && !html && !r.pre_disable) page_write("<pre>\n");
      data = true;
      // Only a link is written here; the browser asks for the data in a second request, which
      // article_part_send answers. A base64 text part gets a download link as well as its decoded
      // text.
      if (image) {
        imsg("show image part=%d\n", part);
        page_printf("<img src=\"%s\"> <br>", part_link(part).c_str());
      } else if (base64) {
        imsg("show attachment part=%d\n", part);
        std::string name = html_escape(a.attach_name);
        page_printf("<P><a href=\"%s&/%s\">%s</a><P>", part_link(part).c_str(), url_encode(a.attach_name).c_str(),
                    name.c_str());
      }
      continue;
    }
    if (html) {
      part_text += news_links(part_line_decode(line, coding_of(qp, base64)));
    } else if (text) {
      part_text += part_line_decode(line, coding_of(qp, base64));
    }
  }
  // An article that stops without a closing boundary still has its last part pending; without this
  // call its gathered text would be lost.
  if (data) part_end();
}

// A single-part article: its text (decoded by its transfer encoding, in
// UTF-8 by its charset), uuencoded files in it shown as links.
void show_plain(bool is_html) {
  const web_request& r = web_req();
  article_state& a = as();
  // HTML goes to a frame, where a surrounding pre block would have no use; the same flag decides
  // the closing tag below.
  bool pre = !r.pre_disable && !is_html;
  if (pre) page_write("<pre>\n");
  std::string html_text;
  bool in_attach = false;
  auto each = [&](const std::string& line) {
    if (in_attach) {
      // Lines of the uuencoded file are dropped from the page up to one that starts with "end";
      // the file itself is fetched through the link.
      if (line.starts_with("end")) in_attach = false;
      return;
    }
    std::string name = uu_header_name(line);
    int kind = name.empty() ? 0 : uu_kind(name);
    if (kind) {
      // Has to be set before part_link runs, which reads the name from the article's state.
      a.attach_name = name;
      in_attach = true;
      if (kind == 1)
        page_printf("<img src=\"%s\"><br>", part_link(100).c_str());
      else
        page_printf("<a href=\"%s&/%s\">%s</a><p>", part_link(100).c_str(), url_encode(name).c_str(),
                    html_escape(name).c_str());
      return;
    }
    if (is_html)
      html_text += news_links(line) + "\n";
    else
      text_line_out(line);
  };
  mime_charset charset = mime_charset_of(mime_charset_param(a.content_type));
  std::string encoding = text_lower(a.encoding);
  part_coding how = coding_of(encoding.find("quoted-printable") != std::string::npos,
                              encoding.find("base64") != std::string::npos);
  // Unencoded text can be shown as it is read. Encoded text is decoded as a whole first, since a
  // soft line break joins two lines and base64 lines do not follow the lines of the text.
  if (how == part_coding::none) {
    while (const char* raw = news_line()) each(mime_to_utf8(cut_line_end(raw), charset));
  } else {
    each_line(mime_to_utf8(part_rest_decode(how), charset), each);
  }
  // The frame comes after the loop, so links to uuencoded files found in an HTML article stand
  // above it.
  if (is_html) html_frame(html_text);
  if (pre) page_write("</pre>\n");
}

}  // namespace

std::string& attach_name() { return as().attach_name; }
std::vector<std::string>& boundary_list() { return as().boundaries; }

long article_item() {
  const web_request& r = web_req();
  // A negative override means there is none; 0 already counts as one.
  return r.item_override >= 0 ? r.item_override : std::atol(cgi_query_var("item"));
}

void article_reset() { as() = article_state{}; }

void header_line_value(const char* name, std::string& value, const char* line) {
  size_t n = std::strlen(name);
  if (lib_strncasecmp(line, name, long(n)) != 0) return;
  std::string_view rest(line);
  // Skips the name and the blank after it: "subject: Hi" loses 9 characters and leaves "Hi". The
  // minimum covers a line that ends right at the colon.
  rest.remove_prefix(std::min(rest.size(), n + 1));
  value = std::string(rest.substr(0, ARTICLE_VALUE_MAX));
}

std::string file_name_clean(const std::string& name) {
  std::string out;
  for (char c : name) {
    if (c == '/' || c == '\\') {
      // Starting over at each separator leaves only the last path component: "dir/my file.jpg"
      // becomes "myfile.jpg".
      out.clear();
    } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
               c == '_') {
      out.push_back(c);
    }
  }
  return out;
}

void attach_name_get(const char* line) {
  if (lib_strncasecmp(line, "content-", 8) != 0) return;
  // Finds the name parameter of Content-Type and also the end of "filename=" in
  // Content-Disposition. The search is case-sensitive.
  const char* at = std::strstr(line, "name=");
  if (!at) return;
  imsg("get attach processing %s\n", line);
  std::string_view rest(at + 5);
  rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
  rest = rest.substr(0, ARTICLE_LINE_MAX);
  std::string name;
  if (rest.starts_with('"')) {
    rest.remove_prefix(1);
    name = rest.substr(0, rest.find('"'));
  } else {
    // A semicolon directly after an unquoted name is still included here; file_name_clean removes
    // it.
    name = rest.substr(0, rest.find_first_of(" \r\n"));
  }
  name = file_name_clean(name);
  as().attach_name = name.empty() ? "noname.jpg" : name;
  imsg("get attach set %s\n", as().attach_name.c_str());
}

std::string boundary_param(const char* line) {
  const char* at = nullptr;
  // Three spellings are recognised, each 9 characters long, which is the offset added below.
  for (const char* key : {"boundary=", "Boundary=", "BOUNDARY="})
    if ((at = std::strstr(line, key))) break;
  if (!at) return "";
  std::string_view rest(at + 9);
  if (rest.starts_with('"')) {
    rest.remove_prefix(1);
    return std::string(rest.substr(0, rest.find_first_of("\"\r\n")).substr(0, ARTICLE_LINE_MAX));
  }
  // Unquoted, "boundary=abc; charset=x" gives "abc". The quoted form above may contain blanks and
  // semicolons.
  rest = rest.substr(0, rest.find(';'));
  return std::string(rest.substr(0, rest.find_first_of(" \t\r\n")).substr(0, ARTICLE_LINE_MAX));
}

void boundary_add(const char* line) {
  std::string param = boundary_param(line);
  if (param.empty()) return;
  std::vector<std::string>& list = as().boundaries;
  // Stored with the leading dashes, so boundary_match can compare it with the raw line.
  std::string b = "--" + param;
  for (const std::string& known : list)
    if (known == b) return;
  // Bounds the work per line, as boundary_match compares each line with the whole list.
  if (list.size() >= ARTICLE_BOUNDARIES_MAX) return;
  list.push_back(b);
  imsg("Boundary added (%s)\n", b.c_str());
}

bool boundary_match(const char* line) {
  for (const std::string& b : as().boundaries) {
    if (std::strncmp(line, b.c_str(), b.size()) == 0) {
      // The closing form also returns true; the difference is only logged. Reading past the
      // boundary stays inside the line because its whole length has just matched.
      if (std::strncmp(line + b.size(), "--", 2) == 0)
        imsg("end of boundary\n");
      else
        imsg("Boundary matched (%s) \n", b.c_str());
      return true;
    }
  }
  return false;
}

std::string news_links(const std::string& line) {
  std::string out = line;
  // Each insertion makes its link absolute: at most one round per link.
  for (int round = 0; round < 2; round++) {
    bool changed = false;
    for (const char* tag : {"<IMG SRC='", "<A HREF='"}) {
      size_t at = out.find(tag);
      // Looks at the first link of each kind in the line only, in this exact upper-case,
      // single-quoted spelling.
      if (at == std::string::npos) continue;
      size_t start = at + std::strlen(tag);
      // The window covers the tag and the first 8 or 9 characters of the link. A colon in it, as
      // in "http:", means a scheme is present, and an inserted "news:" is recognised the same way
      // in the second round.
      std::string_view window = std::string_view(out).substr(at, 18);
      if (window.find(':') != std::string_view::npos) continue;
      out.insert(start, "news:");
      changed = true;
      break;
    }
    if (!changed) break;
  }
  return out;
}

std::string header_lines_read(std::span<const header_field> fields, void (*each)(const char* line)) {
  std::string headers;
  std::string* folded = nullptr;  // the value a continuation line belongs to
  while (const char* line = news_line()) {
    // Consumes the empty line, so the next news_line call returns the first line of the body.
    if (line[0] == '\r' || line[0] == '\n' || !line[0]) break;
    // The limit is tested before adding, so the text may pass it by one line. Lines left out of
    // the view are still read for their values.
    if (headers.size() < ARTICLE_HEADERS_MAX) headers += cut_line_end(line) + "\n";
    if ((line[0] == ' ' || line[0] == '\t') && folded) {
      // A long subject or address goes on over several lines.
      if (folded->size() < ARTICLE_FOLDED_MAX) *folded = cut_line_end(*folded) + line;
    } else {
      // Cleared for each new header, or the continuation of one nobody asked for would be joined
      // to the previous value. A repeated header replaces the earlier value.
      folded = nullptr;
      for (const header_field& f : fields) {
        if (lib_strncasecmp(line, f.name, long(std::strlen(f.name))) != 0) continue;
        header_line_value(f.name, *f.value, line);
        folded = f.value;
      }
    }
    // Continuation lines are passed on as well, so a boundary on the second line of a folded
    // Content-Type is found.
    if (each) each(line);
  }
  return headers;
}

void article_page_setup() {
  const web_request& r = web_req();
  article_state& a = as();
  a.attach_name = "attach.jpg";
  tpl_set_common();
  std::string g = url_encode(a.group), tag = url_encode(r.utag), item = std::to_string(a.item);
  tpl_var_set("group", a.group);
  tpl_var_set("item", item);
  tpl_var_set("b_related", r.cgi_path + "?cmd=xover&group=" + g + "&related=" + item + "&utag=" + tag);
  tpl_var_set("b_recent", r.cgi_path + "?cmd=xover&group=" + g + "&utag=" + tag);
  tpl_var_set("b_follow", r.cgi_path + "?cmd=follow&group=" + g + "&item=" + item + "&utag=" + tag);

  const header_field fields[] = {{"subject:", &a.subject},           {"date:", &a.date},
                                 {"message-id:", &a.mid},            {"from:", &a.from},
                                 {"references:", &a.references},     {"newsgroups:", &a.newsgroups},
                                 {"mime-version:", &a.mime_version}, {"x-html:", &a.x_html},
                                 {"content-type:", &a.content_type}, {"content-transfer-encoding:", &a.encoding}};
  // The callback is a plain function pointer and cannot capture, hence as() inside it. When
  // several header lines carry a boundary, the last one stays.
  a.headers = header_lines_read(fields, [](const char* line) {
    attach_name_get(line);
    std::string param = boundary_param(line);
    if (!param.empty()) as().boundary = "--" + param;
  });
  auto trimmed = [](const std::string& v) { return cut_line_end(v); };
  tpl_var_set("h_from", mime_header_decode(trimmed(a.from)));
  std::string refs = a.references;
  for (char& c : refs)
    if (c == '\r' || c == '\n') c = ' ';
  tpl_var_set("h_references", refs);
  tpl_var_set("h_subject", mime_header_decode(trimmed(a.subject)));
  tpl_var_set("h_date", trimmed(a.date));
  tpl_var_set("h_message-id", trimmed(a.mid));
  tpl_var_set("h_newsgroups", trimmed(a.newsgroups));
  tpl_var_set("h_content-type", trimmed(a.content_type));
  tpl_var_set("h_headers", a.headers);
  // Done after h_content-type is set, so the page shows the type as sent while later tests can
  // compare lower case.
  a.content_type = text_lower(a.content_type);
  // An HTML content type is copied into x_html, so tpl_show_item has a single value to test for
  // HTML.
  if (cut_line_end(a.x_html).empty() && a.content_type.find("text/html") != std::string::npos)
    a.x_html = a.content_type;
}

void tpl_show_item() {
  imsg("tpl_show_item()\n");
  article_state& a = as();
  std::string encoding = text_lower(a.encoding);
  // Depends on the values article_page_setup stored, and on the connection standing at the body. A
  // header with nothing after its colon may still hold a line end, hence the cut before the test.
  bool multipart = !cut_line_end(a.mime_version).empty() && !a.boundary.empty();
  // A text in base64 is shown as text; any other single base64 body is a
  // picture.
  size_t type = a.content_type.find_first_not_of(" \t");
  bool text = type != std::string::npos && a.content_type.compare(type, 5, "text/") == 0;
  if (!multipart && !text && encoding.find("base64") != std::string::npos) {
    page_printf("<img src=\"%s\"><br>", part_link(99).c_str());
    return;
  }
  if (multipart) {
    show_multipart();
    return;
  }
  show_plain(!cut_line_end(a.x_html).empty());
}

// Asks for part 200, which makes article_part_send search for the first image itself, so no part
// number has to be known here.
void tpl_show_item_image() { page_printf("<img src=\"%s\"><br>", part_link(200).c_str()); }

void article_show() {
  if (std::atol(cgi_query_var("part")) > 0) {
    imsg("Show article part\n");
    article_part_send(int(std::atol(cgi_query_var("part"))));
    imsg("Show article part done\n");
    return;
  }
  // The headers must be read before the template is written: the body functions it calls take the
  // boundary and types from the state and go on reading where the headers ended.
  article_page_setup();
  tpl_write("item.tpl");
}

void r_article() {
  web_request& r = web_req();
  article_state& a = as();
  a.item = std::atol(cgi_query_var("item"));
  if (login_required()) return;
  if (r.item_override >= 0) a.item = r.item_override;
  a.group = std::string(std::string_view(cgi_query_var("group")).substr(0, ARTICLE_LINE_MAX));
  imsg("r_article() group=%s item=%d \n", a.group.c_str(), int(a.item));
  if (!news_allow_check(a.group.c_str())) return;
  if (!news_start_group(a.group, "News host not responding: ", "News host not responding: ")) return;
  long count = 0, first = 0, last = 0;
  // Skips the status code and reads three numbers: "211 50 100 149 name" gives count 50, first 100
  // and last 149. Item 149 then gets no next link, and item 100 no previous one.
  if (std::sscanf(status_text(), "%*d %ld %ld %ld", &count, &first, &last) == 3) {
    imsg("Group first=%d last=%d item %d\n", int(first), int(last), int(a.item));
    std::string base = r.cgi_path + "?cmd=article&group=" + url_encode(a.group) + "&item=";
    std::string tag = "&utag=" + url_encode(r.utag);
    if (a.item < last) tpl_var_set("item_next", base + std::to_string(a.item + 1) + tag);
    if (first < a.item) tpl_var_set("item_last", base + std::to_string(a.item - 1) + tag);
  }
  tpl_var_set("item", std::to_string(a.item));
  // Sent only after the group reply has been parsed, as status_text gives this command's reply
  // from here on.
  news_cmd(r.news_chan, "article %ld", a.item);
  if (!news_status()) {
    page_error("News host not responding: %s", status_text());
    return;
  }
  read_xover();
  article_show();
  // Comes last because article_show still reads the article from this connection.
  news_cmd(r.news_chan, "quit");
}

void r_next() {
  // Plain arithmetic on the number; whether that item exists shows only when r_article asks the
  // server for it.
  web_req().item_override = std::atol(cgi_query_var("xrelated")) + 1;
  r_article();
}

void r_last() {
  // With xrelated 0 this gives -1, which counts as no override, and the item of the query is used.
  web_req().item_override = std::atol(cgi_query_var("xrelated")) - 1;
  r_article();
}
