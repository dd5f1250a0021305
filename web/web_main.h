// The web reader's request handling: one CGI request from start to exit.
//
// A web server starts torvaweb once per HTTP request. web_main reads the ini
// file and takes the GET road (query variables, dispatch through the 34-row
// table: the cmd values first, then the buttons, else the top page) or the
// POST road (the body into the form variables; post, login, logout,
// config). The one connection to the news server (newshost) opens at the
// start of the POST road, and on the GET road when the page first talks to
// the server (news_greeting): the top page and the forms start no
// connection. When it cannot be opened the page says so and no error page
// follows. Errors that
// the handlers collect with page_error are shown at the end on error.tpl, or
// missing.tpl when they mention a missing article (423).
//
// Page output: everything written to standard output goes through
// page_write/page_printf, which write the page header first. The header is
// the queued header lines (page_header_add), the security lines and
// "Content-type: TYPE", then an empty line; it is written once, at the first
// output or at the end of the run, so a handler may still queue a line (a
// cookie) until it writes its first text, whichever handler the dispatch
// chose.
//
// The request state lives for the run in one process-wide record; texts
// returned by reference stay valid until the next request (web_request_reset).
// Single-threaded.
#pragma once

#include <string>
#include <string_view>

#include "lib/log.h"

inline constexpr int WEB_ACTION_MAX = 599;

// Security lines of every page, before its Content-type line.
inline constexpr const char* WEB_NOSNIFF = "X-Content-Type-Options: nosniff";
inline constexpr const char* WEB_REFERRER = "Referrer-Policy: same-origin";
inline constexpr const char* WEB_PAGE_POLICY =
    "Content-Security-Policy: frame-ancestors 'self'; object-src 'none'; base-uri 'none'";

// The request being served.
struct web_request {
  std::string cgi_path;     // URL of the reader in links and forms
  std::string web_user;     // REMOTE_USER, "" when unset
  bool isquery = false;     // the GET road
  std::string utag;         // login tag: user, blank, domain
  std::string user;         // utag before its first blank
  std::string udom;         // the domain: after the blank, post_domain or newshost
  std::string utage;        // utag with white space turned into '+'
  int news_chan = -1;       // the connection to the news server, -1 none
  bool news_failed = false;  // it could not be opened (told on the page)
  int item_override = -1;   // article number set by r_next/r_last, -1 none
  long from_override = 0;   // first number of a page set by a button, 0 none
  long to_override = 0;     // last number of a search page set by a button
  long related_override = 0;  // item whose related items are listed, 0 none
  bool sort = false;        // the ini key sort is exactly "true" (no page uses it)
  bool pre_disable = false;  // article text goes without <pre> blocks
};

web_request& web_req();
// The connection to the news server, opened on the first call; false (the
// page told once) when it cannot be opened.
bool news_connect();
// The news server's host name for the domain and message-ids: newshost's
// host, or this host's name when newshost is the path of the server's
// socket.
std::string news_host_name();
// Sets the socket layer up, once a process, before any connection opens.
void web_sockets_init();
// Forgets the request: state, queued header lines, header and error-page
// flags (a new request in the same process: tests).
void web_request_reset();

// The whole run: argv[0] is the program's path (where the ini file may be).
// Always 0.
int web_main(int argc, char** argv);

// The content type of generated pages: the ini key content_type, else
// "text/html" (static text).
const char* page_content_type();
// Queues a header line (without its line end) for the page header; ignored
// once the header is out. A line end inside it is cut off.
void page_header_add(std::string_view line);
// Writes the page header unless it was written already.
void send_header_once();
bool page_header_sent();
// A reply that writes a header of its own (an article part): the page
// header counts as written and never goes out.
void page_header_skip();
// Page text, after the header.
void page_write(std::string_view text);
void page_printf(const char* format, ...) LOG_PRINTF(1, 2);

// Sets utag (cut at a line end, at most 599 characters) and derives user,
// udom and utage.
void set_utag(const char* text);
// The query variable is non-empty, or NAME.x is (an image button).
bool button_pressed(const char* name);
// The collected error text on error.tpl or missing.tpl (a "423" in it),
// else the text and "Not found (PATH)".
void error_page();
