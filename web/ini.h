// The web reader's ini file, its log and its answers to the shared library.
//
// torvaweb is configured by BASE.ini, where BASE is the script base name
// (SCRIPT_NAME after its last '/' or '\', cut at its first '.'; "torvaweb"
// when that leaves nothing), so one installation serves several ini files
// under several script names. The file is looked for in the working
// directory, then beside the program, then in /etc. A line is a key (its
// first word) and a value (the rest after the one blank or tab that ends the
// key; further blanks belong to the value); a key given twice takes the
// later value.
//
// Every value is checked by its key's kind, with torva.conf's rules
// (lib/config.h): true/false keys take true, false, on, off, yes, no, 1 or
// 0; numbers must be whole and in their range; sort_order is one of its
// orders; manager_key names a file holding the manager key that only its
// owner may read or write. A line with a bad value or an unknown key makes
// the configuration faulty: every page is then an error page that names the
// file and the line, never the line itself; the full reason goes to
// standard error (the web server's error log), and no page is served.
// kestrick_pass is taken but not used any more (a warning says so): the
// reader proves itself with the manager key.
//
// The log (BASE.log, or the ini key log_file) gets one line per message:
// "Mar  3 09:05:01, TEXT". The library's message functions write here once
// web_log_set_path ran: emsg and filemsg on the log and the page, wmsg on the
// log, imsg only while debug is on, debugmsg never. page_error also keeps its
// text for the error page at the end of the request.
//
// The reader has no torva.conf: web_settings_init (run by the first
// web_log_set_path) makes every library key answer its default, as
// for a torva.conf without settings (ITEM_MAX 1000000). The other library hooks (diskuse_get 0, post_to_file 1,
// torva_exit "Crashing\n" and exit 1) are the client answers of
// lib/client_hooks.
//
// Values live in process-wide slots until the process ends (one request a
// process). Returned texts belong to this unit. Single-threaded.
#pragma once

#include <ctime>
#include <string>

#include "lib/log.h"

// The ini keys; a key's index is its place in the table.
enum class ini : int {
  headers,
  xover_pre,
  xover_post,
  newshost,
  debug,
  pagesize,
  groups,
  allow,
  sort,
  noadvert,
  search,
  cgi_path,
  templates,
  post_groups,
  post_users,
  log_file,
  sort_rev,
  wrap_post,
  wrap_text,
  content_type,
  add_mid,
  kestrick_pass,
  pre_disable,
  workarea,
  pop_host,
  sort_order,
  auto_subscribe,
  post_domain,
  post_require_login,
  require_login,
  web_login,
  pop_authent,
  login_timeout,
  add_br,
  keep_formating,
  remove_nocache,
  spaces,
  ignore_address,
  manager_key,
  KEY_COUNT
};

inline constexpr int INI_LINE_CUT = 580;       // characters of a line kept
inline constexpr int WEB_TEXT_MAX = 599;       // names, values tested by ini_bool
inline constexpr int WEB_MSG_MAX = 4999;       // characters of one message
inline constexpr int ERROR_TEXT_MAX = 10000;   // the request's error text
inline constexpr int INI_PAGESIZE_DEFAULT = 30;
inline constexpr long INI_PAGESIZE_MAX = 1000;     // items a list page holds at most
inline constexpr long INI_COLUMN_MAX = 10000;      // wrap_post, wrap_text
inline constexpr long INI_TIMEOUT_MAX = 5256000;   // login_timeout: ten years of minutes

// Sets the script base name from a script name and returns it.
const char* script_base_name(const char* script_name);
// The base name last set ("torvaweb" before any).
const char* web_base_name();

// Index of a key name (exact comparison), -1 when absent.
int ini_key_index(const char* name);
// The key's value, "" when unset.
const char* ini_value(ini key);
// keep_formating is true: quoted and shown text is re-flowed.
bool ini_keep_formatting();
// The wrap_text column.
int ini_wrap_column();
// A true/false key is true (unset: false).
int ini_bool(ini key);
// pagesize as a number; 30 when unset or 0.
int ini_pagesize();
// Finds and reads the ini file (program_path: the program's own path, for
// the second place); true when one was read, faulty or not. When none is
// found the page header and the two error lines are written.
bool ini_read(const char* program_path);
// The first faulty line of the file read: "FILE line N" for the page (FILE
// without its directory), "" when none.
const std::string& ini_fault();
// Its full reason, for the web server's error log.
const std::string& ini_fault_reason();
// Tests the manager key file that manager_key names: "" when it is fine or
// unset, else why not (for the error log).
std::string ini_key_file_error(const char* path);
// The manager key of manager_key, "" when unset or unusable. Static buffer.
const char* ini_manager_key();
// Empties every slot (a new request in the same process: tests).
void ini_clear();

// Sets the log file's path and routes the library's message functions here;
// the first call also sets the library settings up (web_settings_init).
void web_log_set_path(const char* path);
const char* web_log_path();
// Debug on: imsg lines are written and the log is kept between requests.
void web_debug_set(bool on);
bool web_debug();
// Deletes the log unless debug is on: each request starts a fresh log.
void web_log_fresh();
// Appends "STAMP, TEXT" to the log; level 0 also puts "<br> Error: TEXT <br>"
// on the page after the page header.
void web_log(int level, const char* text);
// The 15-character stamp of a log line for a time: "Mar  3 09:05:01".
std::string web_log_stamp(time_t t);
// Formats the text (cut at 4999 characters) to the log and keeps it for the
// error page while the error text stays under 10000 characters.
void page_error(const char* format, ...) LOG_PRINTF(1, 2);
// The request's collected error text.
const std::string& error_text();
void error_text_clear();

// The library reads no configuration file in the reader: defaults only.
void web_settings_init();
