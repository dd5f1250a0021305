// The web reader's dialogue with the news server.
#include "web/news.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "lib/lib_text.h"
#include "lib/manager_key.h"
#include "lib/nntp_sock.h"
#include "lib/nntp_wait.h"
#include "lib/wildmat.h"
#include "web/cgi.h"
#include "web/ini.h"
#include "web/login.h"
#include "web/text.h"
#include "web/web_main.h"

namespace {

struct news_state {
  std::string reply;        // news_reply: read and not yet consumed
  size_t cursor = 0;        // next unread line of reply
  std::string status;       // status_text
  bool greeted = false;     // the greeting was read in this request
  bool dropped = false;     // news_drop closed the connection mid-reply
  std::string line;         // the last line handed out
};
// Built on first use: no constructor runs before main.
news_state& ns() {
  static news_state* s = new news_state;
  return *s;
}

// A value for a command line: up to its first line end.
std::string one_line(std::string_view value) {
  return std::string(value.substr(0, value.find_first_of("\r\n")));
}

const char* next_line(bool whole) {
  news_state& s = ns();
  const std::string& r = s.reply;
  size_t at = s.cursor;
  if (at < r.size() && r[at] == '\r') at++;
  if (at < r.size() && r[at] == '\n') at++;
  size_t end = line_end_find(r, at);
  if (end == std::string::npos) {
    news_reply_clear();
    return nullptr;
  }
  size_t len = end - at;
  if (whole || len <= size_t(NEWS_LINE_SPLIT)) {
    s.line.assign(r, at, std::min(len, size_t(NEWS_LINE_MAX)));
    at = end + 1;
  } else {
    size_t blank = r.find(' ', at + NEWS_LINE_SPLIT);
    if (blank < end && blank - at <= size_t(NEWS_LINE_MAX)) {
      s.line.assign(r, at, blank - at);
      at = blank + 1;
    } else {
      s.line.assign(r, at, NEWS_LINE_SPLIT);
      at += NEWS_LINE_SPLIT;
    }
  }
  s.line.push_back('\r');
  s.cursor = at;
  if (at >= r.size()) news_reply_clear();
  return s.line.c_str();
}

// Lines that began ".." lose their first '.'.
void dot_unstuff(std::string& text) {
  if (text.find("..") == std::string::npos) return;
  std::string out;
  out.reserve(text.size());
  bool line_start = true;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (!(line_start && c == '.' && i + 1 < text.size() && text[i + 1] == '.')) out.push_back(c);
    line_start = c == '\n';
  }
  text.swap(out);
}

void news_close() {
  int& chan = web_req().news_chan;
  if (nntp_isopen(chan)) chan_close_now(chan);
  chan = -1;
  ns().greeted = false;
}

}  // namespace

int news_read_wait(int chan, char* buffer, int size) {
  if (!nntp_wait_read(chan, NEWS_WAIT_SECONDS)) {
    if (!nntp_isopen(chan)) return -1;
    send_header_once();
    emsg("Channel timedout while trying to read from news server, try later\n");
    // The reply's late rest must not pass for the answer to a later command.
    if (chan == web_req().news_chan) news_close();
    return -1;
  }
  int n = nntp_read(chan, buffer, size);
  return n > 0 ? n : -1;
}

int news_read_more() {
  std::string& r = ns().reply;
  char buf[NEWS_READ_PIECE + 1];
  do {
    int n = news_read_wait(web_req().news_chan, buf, NEWS_READ_PIECE);
    if (n <= 0) return 0;
    r.append(buf, size_t(n));
  } while (r.back() != '\n');
  imsg("Last char {%d}\n", r.back());
  return 1;
}

bool news_status() {
  news_reply_clear();
  std::string& r = ns().reply;
  // Up to the status line's end: what follows it is read_xover's, which
  // reads it in large pieces.
  char buf[NEWS_READ_PIECE + 1];
  size_t lf;
  while ((lf = r.find('\n')) == std::string::npos) {
    int n = news_read_wait(web_req().news_chan, buf, NEWS_READ_PIECE);
    if (n <= 0) return false;
    r.append(buf, size_t(n));
  }
  ns().status.assign(r, 0, std::min(lf, size_t(NEWS_STATUS_MAX)));
  r.erase(0, lf + 1);
  return ns().status[0] == '2' || ns().status[0] == '3';
}

bool news_status_next() {
  news_state& s = ns();
  std::string& r = s.reply;
  size_t lf;
  while ((lf = r.find('\n', s.cursor)) == std::string::npos)
    if (!news_read_more()) return false;
  s.status.assign(r, s.cursor, std::min(lf - s.cursor, size_t(NEWS_STATUS_MAX)));
  s.cursor = lf + 1;
  if (s.cursor >= r.size()) news_reply_clear();
  return s.status[0] == '2' || s.status[0] == '3';
}

bool read_xover(long max_lines) {
  news_state& s = ns();
  std::string& r = s.reply;
  s.cursor = 0;
  long lines = 0;
  size_t counted = 0;  // the lines before this offset are counted
  bool whole = false;
  // A long reply is read in large pieces: a read is a wait and a system
  // call or two.
  static char buf[NEWS_READ_BULK + 1];
  for (;;) {
    if (max_lines > 0) {
      // A data line is never "." alone (it would be ".."): that is the end.
      for (size_t lf; lines < max_lines && (lf = r.find('\n', counted)) != std::string::npos; lines++) {
        if (r.compare(counted, lf + 1 - counted, ".\r\n") == 0) break;
        counted = lf + 1;
      }
      if (lines >= max_lines) {
        std::string_view after = std::string_view(r).substr(counted);
        whole = after.starts_with(".\r\n");
        // Undecided while what follows line max_lines could still become
        // the end line.
        if (whole || !std::string_view(".\r\n").starts_with(after)) {
          r.resize(counted);
          if (!whole) news_drop();
          break;
        }
      }
    }
    if (r == ".\r\n" || r.ends_with("\r\n.\r\n")) {
      r.resize(r.size() - 3);
      whole = true;
      break;
    }
    int n = news_read_wait(web_req().news_chan, buf, NEWS_READ_BULK);
    if (n <= 0) break;
    r.append(buf, size_t(n));
  }
  dot_unstuff(r);
  return whole;
}

void news_drop() {
  if (web_req().news_chan < 0) return;
  imsg("News connection closed: the rest of the reply is not needed\n");
  news_close();
  ns().dropped = true;
}

bool news_dropped() { return ns().dropped && web_req().news_chan < 0; }

const char* news_line() { return next_line(false); }
const char* news_line_whole() { return next_line(true); }

void news_reply_clear() {
  ns().reply.clear();
  ns().cursor = 0;
}

std::string news_reply_rest() { return ns().reply.substr(std::min(ns().cursor, ns().reply.size())); }

const char* status_text() { return ns().status.c_str(); }

void status_text_set(const char* text) {
  ns().status = std::string_view(text ? text : "").substr(0, NEWS_STATUS_MAX);
}

bool news_greeting() {
  if (!news_connect()) return false;
  if (ns().greeted) return true;
  ns().greeted = true;
  if (!news_status()) return false;
  return std::strncmp(status_text(), "200", 3) == 0 || std::strncmp(status_text(), "201", 3) == 0;
}

bool news_cmd(int chan, const char* format, ...) {
  if (!nntp_isopen(chan)) return false;
  char text[NEWS_CMD_MAX + 1];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  std::string line = one_line(text) + "\r\n";
  nntp_write_str(chan, line.c_str());
  return true;
}

bool news_authinfo(const char* user, const char* password, std::string* error) {
  if (!news_greeting()) return false;
  int chan = web_req().news_chan;
  // With the manager key the news server learns the client's address
  // first: a wrong password then counts against that client, not against
  // this web server, whose other users would be shut out with it.
  if (ini_value(ini::manager_key)[0] && !xtauthent_as("(none)")) {
    if (error) *error = std::string_view(status_text()).substr(0, 100);
    return false;
  }
  news_cmd(chan, "AUTHINFO USER %s", one_line(user ? user : "").c_str());
  if (news_status()) {
    news_cmd(chan, "AUTHINFO PASS %s", one_line(password ? password : "").c_str());
    if (news_status()) return true;
  }
  if (error) *error = std::string_view(status_text()).substr(0, 100);
  return false;
}

bool news_start(const char* failure) {
  if (!news_greeting()) {
    page_error("%s%s", failure, status_text());
    return false;
  }
  if (!xtauthent_send()) {
    page_error("News host authentication failed: %s", status_text());
    return false;
  }
  return true;
}

bool news_start_group(const std::string& group, const char* failure, const char* group_failure) {
  if (!news_start(failure)) return false;
  news_cmd(web_req().news_chan, "group %s", group.c_str());
  if (news_status()) return true;
  page_error("%s%s", group_failure, status_text());
  return false;
}

bool xtauthent_as(const std::string& who) {
  if (!ini_value(ini::manager_key)[0]) return true;
  int chan = web_req().news_chan;
  std::string address = one_line(cgi_getenv("REMOTE_ADDR")).substr(0, WEB_TEXT_MAX);
  std::string user = one_line(who).substr(0, WEB_TEXT_MAX);
  if (address.empty()) address = "(none)";
  if (user.empty()) user = "(none)";
  imsg("Authenticating Domain (%s) User (%s) \n", address.c_str(), user.c_str());
  // The answer to a fresh challenge of this connection, over what it vouches
  // for: neither the key nor anything that could be given again crosses the
  // wire.
  news_cmd(chan, "fcmd_login");
  if (!news_status()) return false;
  std::string said = status_text();
  std::string challenge = said.starts_with("388 ") ? said.substr(4, MANAGER_CHALLENGE_SIZE) : "";
  if (!manager_challenge_form(challenge) || said.find(' ', 4) != 4 + MANAGER_CHALLENGE_SIZE) {
    status_text_set(("the news server gave no challenge: " + std::string(said)).c_str());
    return false;
  }
  std::string key = ini_manager_key();
  if (key.empty()) {
    status_text_set("the manager key of manager_key cannot be read");
    return false;
  }
  std::string answer = manager_answer(key, manager_purpose::xtauthent, challenge, address + " " + user);
  explicit_bzero(key.data(), key.size());
  news_cmd(chan, "xtauthent %s %s %s", address.c_str(), user.c_str(), answer.c_str());
  explicit_bzero(answer.data(), answer.size());
  return news_status();
}

bool xtauthent_send() {
  if (!ini_value(ini::manager_key)[0]) return true;
  std::string user = one_line(web_req().web_user);
  if (!web_req().utag.empty() && login_check()) {
    user = one_line(web_req().user);
    // A mail host the user named is vouched for with the name, so a POP
    // server anyone runs cannot make its users local ones.
    size_t blank = web_req().utag.find(' ');
    if (ini_bool(ini::pop_authent) && !ini_value(ini::pop_host)[0] && blank != std::string::npos &&
        blank + 1 < web_req().utag.size())
      user += "@" + one_line(std::string_view(web_req().utag).substr(blank + 1));
  }
  return xtauthent_as(user);
}

bool news_allow_test(const char* group) {
  std::string allow(std::string_view(ini_value(ini::allow)).substr(0, WEB_TEXT_MAX));
  std::string name(std::string_view(group ? group : "").substr(0, WEB_TEXT_MAX));
  return pattern_list_match(allow.c_str(), name.c_str());
}

bool news_allow_check(const char* group) {
  if (news_allow_test(group)) return true;
  page_printf("Sorry, you are not permitted access to (%s) ", html_escape(group ? group : "").c_str());
  page_write("via this TORVAWEB gateway\n");
  return false;
}

bool pattern_list_match(const char* list, const char* text) {
  std::string low(std::string_view(text ? text : "").substr(0, WEB_TEXT_MAX));
  lib_lower(low.data());
  std::string_view rest = std::string_view(list ? list : "").substr(0, 9999);
  bool result = false;
  for (;;) {
    size_t comma = rest.find(',');
    std::string piece(rest.substr(0, comma));
    bool negative = !piece.empty() && piece[0] == '!';
    if (negative) piece.erase(0, 1);
    if (pattern_match(piece.c_str(), low.c_str())) result = !negative;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return result;
}

void news_reset() {
  news_reply_clear();
  ns().status.clear();
  ns().greeted = false;
  ns().dropped = false;
}
