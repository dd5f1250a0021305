// The web reader's post and follow-up forms and the posting.
#include "web/post.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "lib/lib_proc.h"
#include "lib/lib_text.h"
#include "lib/log.h"
#include "lib/nntp_sock.h"
#include "web/article.h"
#include "web/cgi.h"
#include "web/ini.h"
#include "web/login.h"
#include "web/mime_text.h"
#include "web/news.h"
#include "web/profile.h"
#include "web/text.h"
#include "web/tpl.h"
#include "web/web_main.h"

namespace {

// Bytes kept of the from and from_name fields. The cut comes before the address check, so an
// overlong address is judged by what is left of it.
inline constexpr size_t POST_FROM_MAX = 200;
inline constexpr size_t POST_LIST_MAX = 599;
// post_queue sends the whole buffer once it reaches this size, so one send can be longer than this
// by the last piece appended.
inline constexpr size_t POST_SEND_CHUNK = 1 << 16;

// What the steps of one request share. followup_headers and r_post_form fill from and fetched for
// tpl_quote_body; post_queue fills out and post_send_now empties it; the encode fields belong to
// attach_encode_name and the cleanup.
struct post_state {
  bool fetched = false;        // an answered article is in news_reply
  std::string from;            // its From value
  std::string out;             // article text not yet sent
  bool encode_made = false;
  std::string encode_path;
};

// Made on first use and never freed. post_reset assigns into the same object, so a reference to it
// stays good, but pointers into its strings do not.
post_state& ps() {
  static post_state* s = new post_state;
  return *s;
}



// Every line end CR LF and a leading '.' doubled: no text of the form can
// end the article early or put a bare line feed into the data.
std::string nntp_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 32 + 2);
  // True at the start, so a '.' as the very first character is doubled too. The caller's text must
  // therefore begin a line of the article.
  bool line_start = true;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (c == '\r' || c == '\n') {
      // CR LF counts as one line end, and a lone CR or LF as one as well: "a\n\r\nb" comes out
      // with two line ends, not three.
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') i++;
      out += "\r\n";
      line_start = true;
      continue;
    }
    if (line_start && c == '.') out.push_back('.');
    out.push_back(c);
    line_start = false;
  }
  return out;
}

// Has to run before the server's answer is awaited: text below the chunk size is otherwise still
// in the buffer.
void post_send_now() {
  std::string& out = ps().out;
  if (!out.empty()) nntp_write_data(web_req().news_chan, out.data(), long(out.size()));
  out.clear();
}

// Appends the text as it stands, without dot doubling or line-end repair. It is for headers, MIME
// lines and the closing dot, which bring their own CR LF; form text goes through post_text.
void post_queue(std::string_view text) {
  ps().out.append(text);
  if (ps().out.size() >= POST_SEND_CHUNK) post_send_now();
}

// A text of the form as whole lines of the article.
void post_text(std::string_view text) {
  std::string t = nntp_text(text);
  // A missing last line end is added so that whatever follows, a boundary or the closing dot,
  // starts a line of its own. Empty text queues nothing.
  if (!t.empty() && !t.ends_with("\r\n")) t += "\r\n";
  post_queue(t);
}

// Removes the request's temporary files however the post ends.
struct temp_files_guard {
  ~temp_files_guard() {
    if (attach_fname_made() && attach_fname_mask()[0]) std::remove(attach_fname_mask());
    // The path is read from the state, not through attach_encode_name, which would make a new path
    // only to remove it.
    if (ps().encode_made && !ps().encode_path.empty()) std::remove(ps().encode_path.c_str());
  }
};

// The upload's type when it is TYPE/SUBTYPE of token characters.
std::string upload_type_clean(const char* type) {
  std::string t = cut_line_end(type);
  size_t slash = t.find('/');
  auto token = [](std::string_view s) {
    if (s.empty()) return false;
    for (unsigned char c : s)
      if (c <= ' ' || c >= 127 || std::strchr("()<>@,;:\\\"/[]?={}", c)) return false;
    return true;
  };
  // Only the first slash splits the value, and the token test refuses another one. Parameters fail
  // too: "text/plain; charset=x" has a ';' in its second half and becomes
  // application/octet-stream.
  if (slash == std::string::npos || !token(std::string_view(t).substr(0, slash)) ||
      !token(std::string_view(t).substr(slash + 1)))
    return "application/octet-stream";
  return t;
}

// Four random bytes as eight hex digits; they keep the Message-IDs of two posts made in the same
// second apart.
std::string random_hex8() {
  unsigned char b[4] = {0, 0, 0, 0};
  lib_random(b, sizeof b);
  char text[9];
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x", b[0], b[1], b[2], b[3]);
  return text;
}

// The form's required and optional fields as template variables of their
// names; false (required.tpl shown) when a required one is empty.
bool form_fields() {
  for (const char* list_name : {"required", "optional"}) {
    bool required = list_name[0] == 'r';
    std::string list = std::string(std::string_view(cgi_form_var(list_name)).substr(0, POST_LIST_MAX));
    size_t at = 0;
    // The end is marked by a position one past the size. With "a,b" the names start at 0 and 2,
    // then the position becomes 4 and the loop stops; an empty list or a trailing comma gives one
    // empty name, which is skipped.
    while (at <= list.size()) {
      size_t comma = list.find(',', at);
      std::string name = list.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
      at = comma == std::string::npos ? list.size() + 1 : comma + 1;
      if (name.empty()) continue;
      const char* value = cgi_form_var(name.c_str());
      if (required && !value[0]) {
        tpl_var_set("missing", name);
        tpl_write("required.tpl");
        return false;
      }
      // The reader's own variables stay its own.
      if (value[0] && tpl_var_get(name.c_str()).empty()) tpl_var_set(name.c_str(), value);
    }
  }
  return true;
}

// With no post_groups set every group passes. Otherwise the group and each name in the newsgroups
// list must match, so one refused name stops a whole cross-post.
bool group_permitted(const std::string& group, const std::string& newsgroups) {
  const char* allowed = ini_value(ini::post_groups);
  if (!allowed[0]) return true;
  auto refuse = [](const std::string& g) {
    page_printf("Sorry, posting is not permitted to (%s) \n<br>", html_escape(g).c_str());
    return false;
  };
  if (!pattern_list_match(allowed, group.c_str())) return refuse(group);
  size_t at = 0;
  while (at < newsgroups.size()) {
    size_t comma = newsgroups.find(',', at);
    std::string g = newsgroups.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    at = comma == std::string::npos ? newsgroups.size() : comma + 1;
    while (!g.empty() && g.back() == ' ') g.pop_back();
    while (!g.empty() && g.front() == ' ') g.erase(0, 1);
    if (!g.empty() && !pattern_list_match(allowed, g.c_str())) return refuse(g);
  }
  return true;
}

// The base64 part of the upload; false when a file could not be read.
bool attachment_send(const std::string& boundary) {
  // The upload is first encoded into a second temporary file and then read back line by line,
  // because attach_base64 ends its lines with a bare line feed and the article needs CR LF.
  const char* upload = attach_fname_mask();
  std::string name = file_name_clean(upload_file_name());
  if (name.empty()) name = "attach.bin";
  post_queue("\r\n--" + boundary + "\r\n");
  post_queue("Content-Type: " + upload_type_clean(upload_content_type()) + "; name=\"" + name + "\"\r\n");
  post_queue("Content-Transfer-Encoding: base64\r\n\r\n");
  FILE* in = std::fopen(upload, "rbe");
  if (!in) {
    page_error("temp attach file problem %s %s\n", upload, std::strerror(errno));
    page_error("Unable to read attachment file");
    return false;
  }
  const char* encoded = attach_encode_name();
  // An empty path means attach_encode_name had no directory to work in; it takes the same way out
  // as a failed open.
  FILE* out = encoded[0] ? std::fopen(encoded, "w+be") : nullptr;
  if (!out) {
    std::fclose(in);
    page_error("temp file problem %s %s\n", encoded, std::strerror(errno));
    page_error("Unable to read attachment file");
    return false;
  }
  // attach_base64 closes both files, on failure too, so neither handle may be used from here on;
  // the result is opened again by name.
  if (!attach_base64(in, out)) {
    page_error("temp file problem %s %s\n", encoded, std::strerror(errno));
    page_error("Unable to read attachment file");
    return false;
  }
  FILE* back = std::fopen(encoded, "rbe");
  if (!back) {
    page_error("temp file problem %s %s\n", encoded, std::strerror(errno));
    page_error("Unable to read attachment file");
    return false;
  }
  char line[600];
  while (std::fgets(line, sizeof line, back)) {
    std::string_view l(line);
    while (l.ends_with('\n') || l.ends_with('\r')) l.remove_suffix(1);
    // No dot doubling is needed here: '.' is not in the base64 alphabet.
    post_queue(l);
    post_queue("\r\n");
  }
  std::fclose(back);
  return true;
}

}  // namespace

// Keeps at most 3000 characters and replaces one for one, so a CR LF pair becomes two blanks.
std::string line_ends_to_blanks(const std::string& text) {
  std::string out = text.substr(0, 3000);
  for (char& c : out)
    if (c == '\r' || c == '\n') c = ' ';
  return out;
}

// The fallback comes back unless there is a user, a post_domain and a valid login. The form passes
// an empty one, leaving the field blank; post_article passes the typed text, which then serves for
// the Sender line.
std::string poster_address(const std::string& fallback) {
  const web_request& r = web_req();
  // The login's own domain is a mail host's or none (an AUTHINFO login):
  // only the administrator's setting makes an address.
  std::string domain = cut_line_end(ini_value(ini::post_domain));
  if (r.user.empty() || domain.empty()) return fallback;
  // A tag is only a name in the request: the address is the login's.
  std::string why;
  if (!login_valid(&why)) return fallback;
  return cut_line_end("<" + r.user + "@" + domain + ">");
}

// Asks only for something on both sides of the last '@': "<a@b>" passes, "@b", "a@" and "<>" do
// not. Text that starts with '<' and ends with '>' has at least two characters, so the size less 2
// cannot wrap.
bool mail_address(const std::string& address) {
  std::string_view a(address);
  if (a.starts_with('<') && a.ends_with('>')) a = a.substr(1, a.size() - 2);
  size_t at = a.rfind('@');
  return at != std::string_view::npos && at > 0 && at + 1 < a.size();
}

std::string from_address(const std::string& text) {
  std::string first;
  size_t at = 0;
  while (at < text.size()) {
    at = text.find_first_not_of("<> \t\n", at);
    if (at == std::string::npos) break;
    size_t end = text.find_first_of("<> \t\n", at);
    std::string word = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (first.empty()) first = word;
    if (word.find('@') != std::string::npos) return "<" + word + ">";
    at = end;
  }
  return "<" + first + ">";
}

std::string quote_line(const std::string& line) {
  int wrap = ini_wrap_column();
  // Leaves room below the wrap column: 72 gives 64. A column under 9 would make the limit zero or
  // less, so 1000 is used instead.
  int limit = wrap < 9 ? 1000 : wrap - 8;
  std::string text = ">" + line.substr(0, 2000);
  std::string out;
  int count = 0;
  for (char c : text) {
    if (c == '\n') {
      out.push_back(c);
      count = 0;
      continue;
    }
    // Lines break only at a blank, which the line end and a new '>' replace; a long word is never
    // split. The count restarts at 1 for that '>'.
    if (count > limit && (c == ' ' || c == '\t')) {
      out += "\n>";
      count = 1;
      continue;
    }
    out.push_back(c);
    count++;
  }
  // Escaped last, so that the wrapping counts the characters of the text and not those of the
  // entities.
  return html_escape(out);
}

void quote_out(const char* line) { page_printf("> %s\n", html_escape(cut_line_end(line ? line : "")).c_str()); }

// Needs the article in news_reply, so it runs after read_xover. Its h_ variables feed the
// follow-up form.
void followup_headers() {
  std::string subject, date, from, references, mid, newsgroups;
  const header_field fields[] = {{"subject:", &subject},       {"date:", &date}, {"from:", &from},
                                 {"references:", &references}, {"message-id:", &mid},
                                 {"newsgroups:", &newsgroups}};
  header_lines_read(fields, nullptr);
  // Kept undecoded; tpl_quote_body decodes and escapes it when it prints the "wrote:" line.
  ps().from = from;
  tpl_var_set("h_subject", mime_header_decode(cut_line_end(subject)));
  tpl_var_set("h_date", cut_line_end(date));
  tpl_var_set("h_message-id", cut_line_end(mid));
  tpl_var_set("h_from", mime_header_decode(cut_line_end(from)));
  tpl_var_set("h_newsgroups", cut_line_end(newsgroups));
  std::string refs = line_ends_to_blanks(cut_line_end(references));
  while (!refs.empty() && refs.back() == ' ') refs.pop_back();
  std::string own = cut_line_end(mid);
  // The answered article's own id goes last: references "<1> <2>" and id "<3>" give "<1> <2> <3>".
  // If either side is empty, the other stands alone.
  tpl_var_set("h_references", refs.empty() ? own : own.empty() ? refs : refs + " " + own);
}

void tpl_quote_body() {
  if (!ps().fetched) return;
  page_printf("%s wrote:\n", html_escape(mime_header_decode(cut_line_end(ps().from))).c_str());
  if (ini_keep_formatting()) {
    paragraph_format(quote_out, news_reply_rest(), ini_wrap_column());
    return;
  }
  // A base64 encoding header starts the skipping: lines are still quoted up to the next empty
  // line, then dropped until the empty line after that, where quoting resumes.
  enum class skip { none, before_data, data } b64 = skip::none;
  while (const char* raw = news_line()) {
    std::string line = cut_line_end(raw);
    if (b64 == skip::before_data) {
      if (line.empty()) b64 = skip::data;
    } else if (b64 == skip::data) {
      if (line.empty()) b64 = skip::none;
      continue;
    }
    if (lib_strncasecmp(line.c_str(), "Content-Transfer-Encoding: base64", 33) == 0) b64 = skip::before_data;
    // The shape of a full uuencoded line: 'M' for 45 bytes, then 60 characters of data. A shorter
    // last line is still quoted.
    if (line.size() == 61 && line[0] == 'M') continue;
    page_printf("%s\n", quote_line(line).c_str());
  }
}

void r_post_form(bool follow) {
  web_request& r = web_req();
  std::string group = std::string(std::string_view(cgi_query_var("group")).substr(0, WEB_TEXT_MAX));
  if (follow) {
    long item = std::atol(cgi_query_var("item"));
    if (item <= 0) item = std::atol(cgi_query_var("xrelated"));
    if (!news_allow_check(group.c_str())) {
      page_error("Cannot read that group");
      return;
    }
    if (!news_start_group(group, "News host not happy ", "News host group: ")) return;
    news_cmd(r.news_chan, "article %ld", item);
    if (!news_status()) {
      page_error("News host article failed: %s", status_text());
      return;
    }
    read_xover();
  } else if (!news_allow_check(group.c_str())) {
    return;
  }
  tpl_set_common();
  if (follow) {
    followup_headers();
    ps().fetched = true;
    std::string subject = tpl_var_get("h_subject");
    // A "re:" anywhere in the subject, in any case, counts as an answer already, so repeated
    // follow-ups do not pile up prefixes.
    if (text_lower(subject).find("re:") == std::string::npos) tpl_var_set("h_subject", "Re: " + subject);
  }
  std::string from = profile_get("reply");
  if (from.empty()) from = poster_address("");
  tpl_var_set("from_name", profile_get("name"));
  tpl_var_set("from", from);
  tpl_write(follow ? "follow.tpl" : "post.tpl");
  // Only the follow-up form opened a connection here; the plain form has nothing to end.
  if (follow) news_cmd(r.news_chan, "quit");
}

// Turns blanks into line feeds in place, so the length stays the same. With wrap_post 70 the first
// blank after at least 73 characters becomes the break; longer words stay whole. Zero, or a value
// that is no number, turns wrapping off.
std::string wrap_post_text(const std::string& text) {
  int wrap = std::atoi(ini_value(ini::wrap_post));
  if (wrap == 0) return text;
  imsg("wrap at %d\n", wrap);
  std::string out = text;
  int count = 0;
  for (char& c : out) {
    if (c == '\n' || c == '\r') {
      count = 0;
      continue;
    }
    if (count > wrap + 2 && (c == ' ' || c == '\t')) {
      c = '\n';
      count = 0;
      continue;
    }
    count++;
  }
  return out;
}

void post_line_out(const char* line) { post_text(line ? line : ""); }

// Takes over both files and closes them whatever the result. Lines hold 60 characters, the
// encoding of 45 bytes.
bool attach_base64(FILE* input, FILE* output) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  unsigned char in[45 * 100];
  std::string line;
  bool ok = true;
  size_t n;
  int column = 0;
  while ((n = std::fread(in, 1, sizeof in, input)) > 0) {
    std::string out;
    out.reserve(n * 4 / 3 + n / 45 + 8);
    for (size_t i = 0; i < n; i += 3) {
      // Three bytes make 24 bits, read out as four groups of six. Missing bytes count as zero and
      // show as '=': a last single byte 'M' (0x4D) gives the indexes 19 and 16, so "TQ==".
      unsigned v = unsigned(in[i]) << 16;
      if (i + 1 < n) v |= unsigned(in[i + 1]) << 8;
      if (i + 2 < n) v |= in[i + 2];
      out.push_back(alphabet[(v >> 18) & 63]);
      out.push_back(alphabet[(v >> 12) & 63]);
      out.push_back(i + 1 < n ? alphabet[(v >> 6) & 63] : '=');
      out.push_back(i + 2 < n ? alphabet[v & 63] : '=');
      column += 4;
      if (column == 60) {
        out.push_back('\n');
        column = 0;
      }
    }
    if (std::fwrite(out.data(), 1, out.size(), output) != out.size()) ok = false;
    // A read of a multiple of 3 bytes never pads in the middle of the file.
  }
  if (std::ferror(input)) ok = false;
  if (column) std::fputc('\n', output);
  std::fclose(input);
  // Buffered output may reach the disk only at the close, so a full disk can first show here.
  if (std::fclose(output) != 0) ok = false;
  return ok;
}

const char* attach_encode_name() {
  post_state& s = ps();
  if (!s.encode_made) {
    // Set before the path is tried, so an empty result is remembered and later calls give the same
    // answer.
    s.encode_made = true;
    if (ini_value(ini::workarea)[0] || ini_value(ini::templates)[0])
      s.encode_path = temp_file_name(profile_dir_path("teXXXXXX"));
  }
  return s.encode_path.c_str();
}

// Drops unsent text and the remembered path without sending the one or removing the file of the
// other.
void post_reset() { ps() = post_state{}; }

// The checks on token, login, client address, fields and groups come before the news server is
// contacted: once it accepts "post", all that is sent counts as article until a lone dot. The
// cleanup guard stands first so that every early return removes the temporary files.
void post_article() {
  temp_files_guard cleanup;
  web_request& r = web_req();
  user_read(r.utag.c_str());
  imsg("User data read\n");
  // A post always carries the form's token, a logged-in user's or not.
  if (!cgi_form_var("csrf")[0] || !login_token_ok()) {
    page_error("%s", LOGIN_FORM_EXPIRED);
    return;
  }
  if (ini_bool(ini::post_require_login) && !login_check()) {
    imsg("Sorry user isn't logged in\n");
    error_text_clear();
    login_page("Sorry, you must login before posts can be accepted");
    return;
  }
  // Only the file this request's upload made is ever attached.
  bool attach = false;
  if (attach_fname_made() && attach_fname_mask()[0]) {
    struct stat st;
    long size = stat(attach_fname_mask(), &st) == 0 ? long(st.st_size) : 0;
    imsg("attach file (%s) %d bytes\n", attach_fname_mask(), int(size));
    // An upload of three bytes or fewer, or one whose size cannot be read, counts as no
    // attachment, and the post goes on without it.
    attach = size > 3;
  }
  bool add_mid = ini_bool(ini::add_mid);
  imsg("mid %d, (%s) \n", int(add_mid), ini_value(ini::newshost));
  const char* remote = cgi_getenv("REMOTE_ADDR");
  // The post_users patterns are matched against the client's address, not against a user name.
  if (ini_value(ini::post_users)[0] && !pattern_list_match(ini_value(ini::post_users), remote)) {
    page_printf("Sorry, you (%s) have no permission to post.\n<br>", html_escape(remote).c_str());
    return;
  }
  tpl_set_common();
  std::string from = cut_line_end(std::string(std::string_view(cgi_form_var("from")).substr(0, POST_FROM_MAX)));
  std::string from_name =
      cut_line_end(std::string(std::string_view(cgi_form_var("from_name")).substr(0, POST_FROM_MAX)));
  std::string subject = cut_line_end(cgi_form_var("subject"));
  for (auto [name, value] : {std::pair{"from", &from}, std::pair{"subject", &subject}}) {
    if (value->empty()) {
      tpl_var_set("missing", name);
      tpl_write("required.tpl");
      return;
    }
  }
  if (!form_fields()) return;
  if (!mail_address(from_address(from))) {
    page_error(POST_FROM_REFUSED, from.c_str());
    return;
  }
  std::string group = cut_line_end(cgi_form_var("group"));
  std::string newsgroups = cut_line_end(cgi_form_var("newsgroups"));
  if (newsgroups.empty()) newsgroups = group;
  if (!group_permitted(group, newsgroups)) return;

  if (!news_start_group(group, "News host not responding: ", "News host not responding: ")) return;
  news_cmd(r.news_chan, "post");
  // The server's go-ahead is 340, which news_status counts as a success because it is a 3xx.
  if (!news_status()) {
    page_error("Post status bad %s\n", status_text());
    return;
  }

  imsg("From %s\n", from.c_str());
  std::string sender = poster_address(from);
  std::string from_value = from_address(from);
  if (!from_name.empty()) {
    sender = "\"" + from_name + "\" " + from_address(sender);
    from_value = "\"" + from_name + "\" " + from_address(from);
  }
  std::string head;
  head += "From: " + from_value + "\r\n";
  head += "Sender: " + cut_line_end(sender) + "\r\n";
  head += "Reply-To: " + from_value + "\r\n";
  // News servers may take a subject starting with "cmsg" for a control message. The prefix
  // prevents that: "cmsg cancel" goes out as "x-cmsg cancel".
  std::string first_word = text_lower(subject.substr(0, subject.find_first_of(" \t")));
  head += "Subject: " + std::string(first_word.starts_with("cmsg") ? "x-" : "") + subject + "\r\n";
  head += "Newsgroups: " + newsgroups + "\r\n";
  if (add_mid) {
    std::string host = news_host_name();
    head += "Message-ID: <" + std::to_string(long(std::time(nullptr))) + "." + random_hex8() + "@" + host + ">\r\n";
  }
  head += "X-User-Info: ";
  for (const char* var : {"REMOTE_ADDR", "REMOTE_HOST", "REMOTE_IDENT", "REMOTE_USER"})
    head += cut_line_end(cgi_getenv(var)) + " ";
  head += cut_line_end(r.utag) + " \r\n";
  std::string ref = cut_line_end(cgi_form_var("ref"));
  if (!ref.empty()) head += "References: " + ref + "\r\n";
  char boundary[128];
  // The same string must appear in the header, before every part and, with "--" added, after the
  // last one.
  std::snprintf(boundary, sizeof boundary, "-=_%s%lx", nntp_hostname(), long(std::time(nullptr)));
  if (attach) {
    head += "MIME-Version: 1.0\r\n";
    head += std::string("Content-Type: multipart/mixed;\r\n\tboundary=\"") + boundary + "\"\r\n";
    head += "\r\nThis is a multi-part message in MIME format.\r\n\r\n";
    head += std::string("--") + boundary + "\r\n";
    head += "Content-Type: text/plain\r\nContent-Transfer-Encoding: 7bit\r\n";
  }
  // Ends the headers of the article or, with an attachment, those of the text part, the article's
  // own having ended above.
  head += "\r\n";
  post_queue(head);

  std::string message = cgi_form_var("message");
  imsg("Message \n");
  imsg("message length %d\n", int(message.size()));
  if (ini_keep_formatting()) {
    paragraph_format(post_line_out, message, std::atoi(ini_value(ini::wrap_post)));
  } else {
    message = wrap_post_text(message);
    imsg("message wrapped (%d)\n", int(message.size()));
    std::string body = message;
    std::string tpl = cgi_form_var("template");
    // Only a plain template name is opened; with any other the wrapped message itself is the body.
    if (!tpl.empty() && tpl_plain_name(tpl)) {
      tpl_var_set("message", message);
      body = open_template(tpl.c_str());
    }
    imsg("message send (%d)\n", int(body.size()));
    post_text(body);
  }
  if (attach && !attachment_send(boundary)) {
    post_send_now();
    return;
  }
  std::string sig = sig_decode(profile_get("sig"));
  if (!sig.empty()) {
    // The attachment's part is still open here, so the signature needs a text part of its own.
    if (attach) post_queue(std::string("\r\n--") + boundary + "\r\nContent-Type: text/plain\r\nContent-Transfer-Encoding: 7bit\r\n");
    post_queue("\r\n");
    post_text(sig);
  }
  if (attach) post_queue(std::string("\r\n--") + boundary + "--\r\n");
  // Queued as it stands, because post_text would double the dot and the article would not end.
  post_queue(".\r\n");
  post_send_now();
  bool ok = news_status();
  imsg("readstatus (%d)\n", int(ok));
  tpl_var_set("post_status", cut_line_end(status_text()));
  // Any 2xx or 3xx makes news_status true, but the page reports success only for 240, article
  // received.
  if (std::strncmp(status_text(), "240", 3) == 0) tpl_var_set("ok", "TRUE");
  tpl_write("posted.tpl");
  news_cmd(r.news_chan, "quit");
}
