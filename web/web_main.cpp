// The web reader's request handling: one CGI request from start to exit.
#include "web/web_main.h"

#include <unistd.h>

#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lib/hooks.h"
#include "lib/lib_text.h"
#include "lib/nntp_sock.h"
#include "web/article.h"
#include "web/cgi.h"
#include "web/group_pages.h"
#include "web/ini.h"
#include "web/item_list.h"
#include "web/login.h"
#include "web/news.h"
#include "web/post.h"
#include "web/profile.h"
#include "web/search.h"
#include "web/text.h"
#include "web/tpl.h"

namespace {

struct page_state {
  std::vector<std::string> header_lines;  // queued for the page header
  bool header_sent = false;
  bool error_shown = false;               // error_page showed its template
};

// Built on first use: no constructor runs before main.
page_state& ps() {
  // The record is allocated once and never deleted, so no static destructor can take it away while
  // std::exit runs.
  static page_state* s = new page_state;
  return *s;
}

// The route tables hold plain functions without arguments; these two wrappers fix the flag that
// separates a new post from a follow-up.
void post_form_new() { r_post_form(false); }
void post_form_follow() { r_post_form(true); }
// The newest page of the group.
void latest_page() {
  // Must be set before r_xover runs. Since 0 means no override, -1 counts as one.
  web_req().from_override = -1;
  r_xover();
}

// A row of the GET table: a cmd value (or two), or a button, or both.
struct get_route {
  const char* cmd;
  const char* cmd2;
  const char* button;
  void (*handler)();
};

// Row order matters only when several buttons arrive in one request: the first matching row wins.
// A null field means the row cannot be reached that way, and get_dispatch tests for it before
// comparing.
constexpr get_route get_routes[] = {
    {"xover", nullptr, nullptr, r_xover},
    {"list", nullptr, nullptr, r_list},
    {"listall", nullptr, nullptr, r_listall},
    {"article", nullptr, nullptr, r_article},
    {"post", nullptr, nullptr, post_form_new},
    {"search", "f_search", nullptr, r_search_form},
    {"r_search", nullptr, nullptr, r_search},
    {"r_subscribe", nullptr, nullptr, r_subscribe},
    {"r_find", "xsearch", nullptr, r_find},
    {"f_find", nullptr, nullptr, r_find_form},
    {"follow", nullptr, nullptr, post_form_follow},
    {"login", nullptr, nullptr, r_login_form},
    {"logout", nullptr, nullptr, r_logout},
    {"user", nullptr, nullptr, r_user},
    {"f_config", nullptr, "cmd_config", r_config_form},
    {nullptr, nullptr, "cmd_user", r_user},
    {nullptr, nullptr, "cmd_read", r_xover},
    {nullptr, nullptr, "cmd_grpsearch", r_grpsearch},
    {nullptr, nullptr, "cmd_logout", r_logout},
    {nullptr, nullptr, "cmd_unsub", r_unsub},
    {nullptr, nullptr, "cmd_latest", latest_page},
    {nullptr, nullptr, "cmd_related", r_related},
    {nullptr, nullptr, "cmd_up", r_up},
    {nullptr, nullptr, "cmd_down", r_down},
    {nullptr, nullptr, "cmd_search_up", r_search_up},
    {nullptr, nullptr, "cmd_search_down", r_search_down},
    {nullptr, nullptr, "cmd_post", post_form_new},
    {nullptr, nullptr, "cmd_find", r_find_form},
    {nullptr, nullptr, "cmd_follow", post_form_follow},
    {nullptr, nullptr, "cmd_login", r_login_form},
    {nullptr, nullptr, "cmd_next", r_next},
    {nullptr, nullptr, "cmd_last", r_last},
    {nullptr, nullptr, "cmd_catchup", r_catchup},
};

struct post_route {
  const char* cmd;
  void (*handler)();
};

constexpr post_route post_routes[] = {
    {"post", post_article},
    {"login", r_login},
    {"logout", r_logout},
    {"config", r_config},
};

// The cmd values in table order, then the buttons, else the top page.
void get_dispatch(const std::string& action) {
  // The two passes keep a cmd value stronger than any button: cmd=list together with cmd_up runs
  // r_list, although both have rows. An empty or unknown cmd matches nothing here and falls
  // through to the buttons.
  for (const get_route& route : get_routes) {
    if ((route.cmd && action == route.cmd) || (route.cmd2 && action == route.cmd2)) {
      route.handler();
      return;
    }
  }
  for (const get_route& route : get_routes) {
    if (route.button && button_pressed(route.button)) {
      route.handler();
      return;
    }
  }
  r_list();
}

// Keeps at most n bytes; a shorter text comes back whole. The text must not be null, since a
// string_view is built from it.
std::string cut(const char* text, size_t n) { return std::string(std::string_view(text).substr(0, n)); }

// False when the news connection could not be opened: the page said so, and
// no error page follows.
bool get_road() {
  web_request& r = web_req();
  r.isquery = true;
  imsg("Processing command (%s)\n", cgi_query_var("cmd"));
  // Set before the dispatch, so that the handlers find user, udom and utage already derived.
  set_utag(cgi_query_var("utag"));
  std::string action = cut(cgi_query_var("cmd"), WEB_ACTION_MAX);
  // The connection opens when the page first talks to the server: the top
  // page and the forms never need it.
  get_dispatch(action);
  // Handlers return nothing, so a connection that failed somewhere inside one is read back from
  // the request record.
  return !web_req().news_failed;
}

bool post_road() {
  imsg("Processing POST\n");
  // Queued before news_connect, because its failure message is page text and sends the header out;
  // lines added after that would be dropped.
  if (!ini_bool(ini::remove_nocache)) {
    page_header_add("Pragma: no-cache");
    page_header_add("Cache-Control: no-cache");
  }
  if (!news_connect()) return false;
  // The form variables come from the body, so cmd and utag can be read only after this call.
  cgi_read_post();
  std::string action = cut(cgi_form_var("cmd"), WEB_ACTION_MAX);
  set_utag(cgi_form_var("utag"));
  imsg("Post cmd (%s)\n", action.c_str());
  // An action without a row runs no handler; web_main then still sends the header and shows any
  // collected error.
  for (const post_route& route : post_routes) {
    if (action == route.cmd) {
      route.handler();
      break;
    }
  }
  // An upload that no handler took is not kept.
  if (attach_fname_made()) std::remove(attach_fname_mask());
  return true;
}

}  // namespace

void web_sockets_init() {
  static bool done = false;
  if (done) return;
  done = true;
  imsg("TORVAWEB, Startup, Looking for winsock dll\n");
  nntp_sockinit();
  nntp_force_blocking();
}

bool news_connect() {
  web_request& r = web_req();
  // Both outcomes are remembered: an open channel is reused, and a failed attempt is neither
  // retried nor reported a second time in the same request.
  if (r.news_chan >= 0) return true;
  if (r.news_failed) return false;
  web_sockets_init();
  const char* host = ini_value(ini::newshost);
  int chan = nntp_open(host);
  if (chan < 0) {
    r.news_failed = true;
    page_printf("Could not open connection to your news server (%s). \n", html_escape(host).c_str());
    page_write("It may be down at the moment, in which case you could try\n");
    page_write("again later.  Also check you have given the correct name in torvaweb.ini\n");
    return false;
  }
  nntp_set_blocking(chan, 1);
  r.news_chan = chan;
  return true;
}

std::string news_host_name() {
  std::string host = ini_value(ini::newshost);
  // A slash marks a socket path. Otherwise the port is dropped: "news.example.org:119" gives
  // "news.example.org", and a name without a colon is kept whole.
  if (host.find('/') == std::string::npos) return host.substr(0, host.find(':'));
  // Zero-filled and offered one byte short, so the name stays terminated even if gethostname cuts
  // it.
  char name[256] = "";
  if (gethostname(name, sizeof name - 1) != 0 || !name[0]) return "localhost";
  return name;
}

namespace {

// A faulty ini file serves nothing: what its lines would allow or refuse
// is not known. The visitor learns where the fault is, the web server's
// error log why.
void config_fault_page() {
  std::fprintf(stderr, "torvaweb: the configuration is faulty, no page is served: %s\n",
               ini_fault_reason().c_str());
  wmsg("the configuration is faulty, no page is served: %s\n", ini_fault_reason().c_str());
  // A CGI program sets the HTTP status through this header line. It has to be queued before
  // page_printf, which sends the header.
  page_header_add("Status: 500 Internal Server Error");
  page_printf("<!DOCTYPE html>\n<html><head><title>Web reader not configured</title></head><body>\n"
              "<p>The web reader's configuration is faulty (%s); the web server's error log says "
              "why.</p>\n</body></html>\n",
              html_escape(ini_fault()).c_str());
  std::fflush(stdout);
}

}  // namespace

web_request& web_req() {
  static web_request* r = new web_request;
  return *r;
}

void web_request_reset() {
  // Assigns into the existing records instead of replacing them, so references from web_req() stay
  // usable but then see the fresh values.
  web_req() = web_request{};
  ps() = page_state{};
}

int web_main(int argc, char** argv) {
  std::signal(SIGFPE, SIG_IGN);
  web_request& r = web_req();
  const char* script = cgi_getenv("SCRIPT_NAME");
  // Gives the log a path taken from the script's name before the ini file is read; the key
  // log_file may replace it below.
  web_log_set_path((std::string(script_base_name(script)) + ".log").c_str());
  r.cgi_path = script;
  if (!ini_read(argc > 0 ? argv[0] : "")) {
    send_header_once();
    std::fflush(stdout);
    return 0;
  }
  if (ini_value(ini::log_file)[0]) web_log_set_path(ini_value(ini::log_file));
  web_debug_set(ini_bool(ini::debug));
  web_log_fresh();
  // Tested after the log path and debug switch are applied, so the fault is logged where the ini
  // asks, but before any request data is parsed.
  if (!ini_fault().empty()) {
    config_fault_page();
    return 0;
  }
  if (ini_value(ini::cgi_path)[0]) r.cgi_path = ini_value(ini::cgi_path);
  r.sort = ini_bool(ini::sort);
  r.pre_disable = ini_bool(ini::pre_disable);

  r.web_user = cut(cgi_getenv("REMOTE_USER"), WEB_TEXT_MAX);
  imsg("thisuser (%s)\n", r.web_user.c_str());

  std::string method = cgi_getenv("REQUEST_METHOD");
  // Lowered in place, so "POST" and "post" both match. Every other method, an unset one included,
  // takes the GET road.
  lib_lower(method.data());
  cgi_parse_query();
  bool served = method == "post" ? post_road() : get_road();
  if (served && !error_text().empty()) error_page();
  imsg("Program finished ok, etextlen = %d\n", int(error_text().size()));
  // Covers handlers that wrote nothing: the web server still gets a complete header. It does
  // nothing if the header is out.
  send_header_once();
  std::fflush(stdout);
  return 0;
}

const char* page_content_type() {
  static char type[WEB_TEXT_MAX + 1];
  std::snprintf(type, sizeof type, "%s", ini_value(ini::content_type));
  return type[0] ? type : "text/html";
}

void page_header_add(std::string_view line) {
  if (ps().header_sent) return;
  // Cutting at the first CR or LF keeps one call to one header line, so a value inside it cannot
  // add further lines or end the header early.
  ps().header_lines.emplace_back(line.substr(0, line.find_first_of("\r\n")));
}

void send_header_once() {
  page_state& s = ps();
  if (s.header_sent) return;
  s.header_sent = true;
  for (const std::string& line : s.header_lines) std::printf("%s\n", line.c_str());
  std::printf("%s\n%s\n%s\n", WEB_NOSNIFF, WEB_REFERRER, WEB_PAGE_POLICY);
  std::printf("Content-type: %s\n\n", page_content_type());
}

bool page_header_sent() { return ps().header_sent; }

// Later page_write calls then output their text alone, and lines still queued are never written.
void page_header_skip() { ps().header_sent = true; }

void page_write(std::string_view text) {
  send_header_once();
  std::fwrite(text.data(), 1, text.size(), stdout);
}

void page_printf(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  va_list again;
  // The first vsnprintf only measures and uses up ap, so the second pass needs its own copy of the
  // arguments.
  va_copy(again, ap);
  int n = std::vsnprintf(nullptr, 0, format, ap);
  va_end(ap);
  std::string text(n > 0 ? size_t(n) : 0, '\0');
  // The extra byte is for the terminator, which lands on the string's own closing null. If
  // formatting fails, n is negative and the text stays empty.
  if (n > 0) std::vsnprintf(text.data(), text.size() + 1, format, again);
  va_end(again);
  page_write(text);
}

void set_utag(const char* text) {
  web_request& r = web_req();
  std::string_view tag(text ? text : "");
  tag = tag.substr(0, tag.find_first_of("\r\n")).substr(0, WEB_TEXT_MAX);
  r.utag = tag;
  // "joe example.org" gives user "joe", udom "example.org" and utage "joe+example.org". Without a
  // blank the whole tag is the user and udom starts empty.
  size_t blank = tag.find(' ');
  r.user = tag.substr(0, blank);
  r.udom = blank == std::string_view::npos ? "" : tag.substr(blank + 1);
  // post_domain overrides even a domain given in the tag; the news host's name fills in only when
  // both are empty. utag and utage keep the domain as it was sent.
  if (ini_value(ini::post_domain)[0]) r.udom = ini_value(ini::post_domain);
  if (r.udom.empty()) r.udom = news_host_name();
  r.utage = r.utag;
  for (char& c : r.utage)
    if (std::strchr(" \t\n\v\f\r", c)) c = '+';
  imsg("utag got = (%s) \n", r.utag.c_str());
}

bool button_pressed(const char* name) {
  if (cgi_query_var(name)[0]) {
    imsg("=========PRESSED BUTTON (%s)\n", name);
    return true;
  }
  // Browsers submit an image button as click coordinates, NAME.x and NAME.y. A click at column 0
  // sends "0", which is not empty and so counts.
  std::string image = std::string(name) + ".x";
  if (cgi_query_var(image.c_str())[0]) {
    imsg("=========PRESSED BUTTON.x (%s)\n", name);
    return true;
  }
  return false;
}

void error_page() {
  const char* file = error_text().find("423") != std::string::npos ? "missing.tpl" : "error.tpl";
  std::string path = tpl_path(file);
  // Opened only to learn whether the template can be read, since tpl_show reports nothing back.
  // Without it, or on a second call in the same request, the error goes out as plain escaped text.
  FILE* f = std::fopen(path.c_str(), "re");
  if (f) std::fclose(f);
  if (!f || ps().error_shown) {
    page_printf("%s<br>Not found (%s)", html_escape(error_text()).c_str(), html_escape(path).c_str());
    return;
  }
  ps().error_shown = true;
  send_header_once();
  // Set as text, not markup, so the template shows it HTML-escaped; it may carry server replies.
  tpl_var_set("error", error_text());
  tpl_show(file);
}

// The library's fatal end: the page says so, and the run ends.
void torva_exit(const char* reason, const char* file, int line) {
  wmsg("torva_exit %s from %s:%d \n", reason, file, line);
  // Goes through page_write so that the header comes first if nothing was written yet. Unlike
  // web_main, which returns 0, this ends the process with status 1.
  page_write("Crashing\n");
  std::fflush(stdout);
  std::exit(1);
}
