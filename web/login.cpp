// The web reader's logins.
#include "web/login.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "lib/lib_proc.h"
#include "lib/lib_text.h"
#include "lib/log.h"
#include "lib/nntp_sock.h"
#include "lib/nntp_wait.h"
#include "web/cgi.h"
#include "web/group_pages.h"
#include "web/ini.h"
#include "web/news.h"
#include "web/profile.h"
#include "web/tpl.h"
#include "web/web_main.h"

namespace {

struct login_state {
  std::string token;        // the token of this request's pages, "" not made yet
  bool form_token = false;  // the login form: the cookie's token even when logged in
  std::string session;      // the session secret this response sets, "" none
  std::string form_cookie;  // the form token this response sets, "" none
};

login_state& ls() {
  static login_state* s = new login_state;
  return *s;
}

// 128 random bits in hexadecimal; "" when the source fails.
std::string random_hex() {
  char out[33];
  return lib_random_hex(out) ? out : "";
}

bool is_hex_token(const std::string& text) {
  if (text.size() != 32) return false;
  for (char c : text)
    if (!std::strchr("0123456789abcdef", c) || !c) return false;
  return true;
}

// The path part of the reader's URL: the cookies' Path.
std::string cookie_path() {
  std::string_view path = web_req().cgi_path;
  if (size_t scheme = path.find("://"); scheme != std::string_view::npos) {
    size_t slash = path.find('/', scheme + 3);
    path = slash == std::string_view::npos ? std::string_view("/") : path.substr(slash);
  }
  path = path.substr(0, path.find_first_of("?#;, \t\r\n"));
  return path.empty() ? "/" : std::string(path);
}

bool https() { return std::strcmp(cgi_getenv("HTTPS"), "on") == 0; }

void cookie_send(const char* name, const std::string& value, const char* same_site, bool expire) {
  std::string line = std::string("Set-Cookie: ") + name + "=" + value + "; Path=" + cookie_path();
  if (expire) line += "; Max-Age=0";
  line += "; HttpOnly; SameSite=";
  line += same_site;
  if (https()) line += "; Secure";
  page_header_add(line);
}

bool same_text_icase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (lib_tolower(static_cast<unsigned char>(a[i])) != lib_tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

}  // namespace

bool login_valid(std::string* why) {
  web_request& r = web_req();
  user_read(r.utag.c_str());
  if (r.utag.empty()) {
    *why = "Sorry, you are not logged in";
    return false;
  }
  // Logged out, or a tag that never logged in: no address to compare.
  if (!profile_get("cookie")[0] || !profile_get("remote_addr")[0]) {
    *why = LOGIN_SESSION_ENDED;
    return false;
  }
  const char* remote = cgi_getenv("REMOTE_ADDR");
  if (!ini_bool(ini::ignore_address) && std::strcmp(profile_get("remote_addr"), remote) != 0) {
    char text[WEB_MSG_MAX + 1];
    std::snprintf(text, sizeof text, "User not connecting from correct ip address prev=(%s) != cur=(%s) \n",
                  profile_get("remote_addr"), remote);
    *why = text;
    return false;
  }
  // Several tags share a file name: only the one that logged in is let in.
  std::string sent = ls().session.empty() ? cookie_get(LOGIN_SESSION_COOKIE) : ls().session;
  if (!same_text_icase(profile_get("tag"), r.utag) || !login_same(profile_get("cookie"), sent)) {
    *why = "Sorry, you are not logged in";
    return false;
  }
  long limit = std::atol(ini_value(ini::login_timeout));
  if (limit <= 0) return true;
  long until = std::atol(profile_get("login_time")) + 60 * limit;
  long now = long(std::time(nullptr));
  if (until >= now) return true;
  char text[200];
  std::snprintf(text, sizeof text, "User login timed out %ld < %ld", until, now);
  *why = text;
  return false;
}

namespace {

// The host of the form's pop field when pop_authent lets the user name one:
// a plain host name only.
bool plain_host(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  for (unsigned char c : host)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || lib_isdigit(c) || c == '.' || c == '-'))
      return false;
  return true;
}

std::string form_text(const char* name) {
  return std::string(std::string_view(cgi_form_var(name)).substr(0, WEB_TEXT_MAX));
}

// A request's Origin or Referer as the reader's own origin ("" unknown).
std::string own_origin() {
  const char* host = cgi_getenv("HTTP_HOST");
  if (!host[0]) return "";
  return std::string(https() ? "https://" : "http://") + host;
}

bool from_origin(std::string_view url, const std::string& origin) {
  if (url.substr(0, origin.size()) != origin) return false;
  return url.size() == origin.size() || url[origin.size()] == '/';
}

void login_run(bool web_login_road) {
  web_request& r = web_req();
  long loginid = std::atol(cgi_form_var("loginid"));
  imsg("r_login(%s)\n", r.web_user.c_str());
  std::string user = form_text("user");
  std::string pass = form_text("pass");
  std::string pop = form_text("pop");
  if (!web_login_road && !login_token_ok()) {
    login_page(LOGIN_FORM_EXPIRED);
    return;
  }
  std::string domain;
  if (pass.empty() && !r.web_user.empty()) {
    user = r.web_user;
    imsg("web login (%s) \n", user.c_str());
  } else {
    std::string error;
    if (user.find_first_of(" \t\r\n\v\f") != std::string::npos) {
      login_page("Sorry, a user name may not hold white space");
      return;
    }
    if (!pop_check(user.c_str(), pass.c_str(), pop.c_str(), &error)) {
      login_page(error.c_str());
      return;
    }
    // The tag names the host that actually checked the password.
    if (ini_value(ini::pop_host)[0]) domain = ini_value(ini::pop_host);
    else if (ini_bool(ini::pop_authent)) domain = pop;
  }
  if (user.empty() || user.find_first_of(" \t\r\n\v\f") != std::string::npos) {
    login_page("Please enter a user name");
    return;
  }
  login_tag_set(user.c_str(), domain.c_str());
  user_lock(r.utag.c_str());
  imsg("login id's (%s) (%ld)\n", profile_get("loginid"), loginid);
  const char* recorded = profile_get("tag");
  if (recorded[0] && !same_text_icase(recorded, r.utag)) {
    user_write(r.utag.c_str());
    login_page("Sorry, this login name belongs to another user");
    return;
  }
  std::string why;
  if (!ini_bool(ini::web_login) && std::atol(profile_get("loginid")) == loginid && !login_valid(&why)) {
    user_write(r.utag.c_str());
    login_page("Sorry, login form already used");
    return;
  }
  std::string secret = random_hex(), token = random_hex();
  if (secret.empty() || token.empty()) {
    user_write(r.utag.c_str());
    login_page("Could not start a session, please try again later");
    return;
  }
  profile_set("cookie", secret.c_str());
  profile_set("loginid", std::to_string(loginid).c_str());
  profile_set("remote_addr", cgi_getenv("REMOTE_ADDR"));
  profile_set("login_time", std::to_string(long(std::time(nullptr))).c_str());
  profile_set("tag", r.utag.c_str());
  profile_set("csrf", token.c_str());
  imsg("user write\n");
  if (profile_groups().empty()) {
    std::string list = ini_value(ini::auto_subscribe);
    for (char& c : list)
      if (c == ',' || c == '\t') c = ' ';
    std::string_view rest = list;
    while (!rest.empty()) {
      size_t start = rest.find_first_not_of(' ');
      if (start == std::string_view::npos) break;
      rest.remove_prefix(start);
      size_t end = rest.find(' ');
      group_add(std::string(rest.substr(0, end)).c_str());
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    }
  }
  user_write(r.utag.c_str());
  cookie_send(LOGIN_SESSION_COOKIE, secret, "Lax", false);
  // The browser sends the new cookie from the next request on; the user
  // page of this one is already the user's.
  ls().session = secret;
  // The pages from here on belong to the logged-in user.
  ls().token = token;
  ls().form_token = false;
  imsg("r_user()\n");
  r_user();
}

}  // namespace

bool login_same(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty() || a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); i++) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

bool login_check() {
  std::string why;
  if (login_valid(&why)) return true;
  // Several steps of a page may ask: the page says it once.
  if (error_text().find(why) == std::string::npos) page_error("%s", why.c_str());
  if (why == LOGIN_SESSION_ENDED) tpl_var_set("session_ended", "true");
  return false;
}

bool login_required() {
  if (!ini_bool(ini::require_login)) return false;
  std::string why;
  if (login_valid(&why)) return false;
  login_page("Sorry, you are not logged in");
  return true;
}

void login_offer(const std::string& why) {
  if (ini_bool(ini::web_login)) {
    r_login_form();
    return;
  }
  std::string text = error_text();
  error_text_clear();
  if (!web_req().utag.empty()) text += (text.empty() ? "" : "\n") + why;
  if (why == LOGIN_SESSION_ENDED) tpl_var_set("session_ended", "true");
  tpl_set_common();
  login_page(text.c_str());
}

void new_loginid() {
  unsigned int id = 0;
  if (!lib_random(&id, sizeof id)) id = unsigned(std::time(nullptr));
  tpl_var_set("loginid", std::to_string(id & 0x7fffffffu));
}

void login_page(const char* text) {
  tpl_var_set("login_error", text ? text : "");
  new_loginid();
  ls().form_token = true;
  ls().token.clear();
  tpl_show("login.tpl");
}

bool read_pop(int chan) {
  status_text_set("(no data)");
  std::string line;
  char buf[201];
  while (line.size() < 200 && line.find('\n') == std::string::npos) {
    int n = news_read_wait(chan, buf, int(200 - line.size()));
    if (n <= 0) return false;
    line.append(buf, size_t(n));
  }
  line = line.substr(0, line.find('\n'));
  line = line.substr(0, line.find('\r'));
  imsg("read_pop (%s) \n", line.c_str());
  status_text_set(line.c_str());
  return !line.empty() && line[0] == '+';
}

bool pop_check(const char* user, const char* password, const char* pop_host, std::string* error) {
  imsg("pop_check (%s)\n", user);
  std::string form_host = ini_bool(ini::pop_authent) ? pop_host : "";
  std::string server = form_host + ":" + std::to_string(LOGIN_POP_PORT);
  if (ini_value(ini::pop_host)[0]) server = ini_value(ini::pop_host);
  if (!user[0]) {
    *error = "Please enter a user name";
    return false;
  }
  if (!password[0]) {
    *error = "Please enter your pop password";
    return false;
  }
  if (server.size() < 5) return news_authinfo(user, password, error);
  // A user may name a mail host, but not a port or anything else.
  if (!ini_value(ini::pop_host)[0] && !plain_host(form_host)) {
    *error = "Please give the plain name of your mail host";
    return false;
  }
  if (server.find(':') == std::string::npos) server += ":" + std::to_string(LOGIN_POP_PORT);
  imsg("Open %s\n", server.c_str());
  web_sockets_init();
  int chan = nntp_open(server.c_str());
  if (chan < 0) {
    *error = "Could not connect to pop host, please try again later";
    return false;
  }
  nntp_set_blocking(chan, 1);
  bool ok = read_pop(chan);
  if (ok) {
    news_cmd(chan, "USER %s", user);
    ok = read_pop(chan);
  }
  if (ok) {
    news_cmd(chan, "PASS %s", password);
    ok = read_pop(chan);
  }
  if (!ok) *error = std::string("Login to POP server failed ") + status_text();
  news_cmd(chan, "QUIT");
  chan_close_queue(chan);
  return ok;
}

void login_tag_set(const char* user, const char* domain) {
  std::string tag = std::string(user) + " " + domain;
  set_utag(tag.c_str());
}

std::string login_token() {
  login_state& s = ls();
  if (!s.token.empty()) return s.token;
  std::string why;
  if (!s.form_token && !web_req().utag.empty() && login_valid(&why) && is_hex_token(profile_get("csrf"))) {
    s.token = profile_get("csrf");
    return s.token;
  }
  std::string cookie = cookie_get(LOGIN_FORM_COOKIE);
  if (is_hex_token(cookie)) {
    s.token = cookie;
  } else if (!s.form_cookie.empty()) {
    // Made already for this response (the token was let go since, as the
    // login form does): one cookie a response.
    s.token = s.form_cookie;
  } else {
    s.token = random_hex();
    if (!s.token.empty()) cookie_send(LOGIN_FORM_COOKIE, s.token, "Strict", false);
    s.form_cookie = s.token;
  }
  return s.token;
}

bool login_token_ok() {
  std::string origin = own_origin();
  std::string_view sent_origin = cgi_getenv("HTTP_ORIGIN");
  if (!sent_origin.empty() && sent_origin != "null" && !from_origin(sent_origin, origin)) return false;
  std::string sent = cgi_query_var("csrf");
  if (sent.empty()) sent = cgi_form_var("csrf");
  if (sent.empty()) {
    // Stored custom templates have no token field: a form of the reader's
    // own pages still works.
    if (origin.empty()) return false;
    if (!sent_origin.empty() && sent_origin != "null") return true;
    return from_origin(cgi_getenv("HTTP_REFERER"), origin);
  }
  // A logged-in user's token lives in the profile: a page on another port
  // of this host can plant a cookie, but not write a profile.
  std::string why;
  if (!web_req().utag.empty() && login_valid(&why)) return login_same(sent, profile_get("csrf"));
  return login_same(sent, cookie_get(LOGIN_FORM_COOKIE));
}

void login_reset() { ls() = login_state{}; }

void r_login_form() {
  if (ini_bool(ini::web_login)) {
    web_req().web_user = std::string(std::string_view(cgi_getenv("REMOTE_USER")).substr(0, WEB_TEXT_MAX));
    login_run(true);
    return;
  }
  tpl_set_common();
  login_page("");
}

void r_login() { login_run(false); }

void r_logout() {
  web_request& r = web_req();
  user_read(r.utag.c_str());
  std::string why;
  if (login_valid(&why)) {
    // A logout that cannot be told from a forged one leaves the session
    // open, and says so on a page that can end it.
    if (!login_token_ok()) {
      page_error("%s", LOGOUT_REFUSED);
      r_user();
      return;
    }
    user_lock(r.utag.c_str());
    profile_set("remote_addr", "");
    profile_set("cookie", "");
    profile_set("csrf", "");
    for (subscription& g : profile_groups()) g.stamp = PROFILE_MARK_RENEW;
    user_write(r.utag.c_str());
    cookie_send(LOGIN_SESSION_COOKIE, "", "Lax", true);
  }
  ls().token.clear();
  r_login_form();
}
