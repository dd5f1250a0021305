// The web reader's ini file, log and library settings.
#include "web/ini.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <string_view>

#include "lib/config.h"
#include "lib/lib_text.h"
#include "web/cgi.h"
#include "web/web_main.h"

namespace {

constexpr const char* key_names[] = {
    "headers",       "xover_pre",      "xover_post",  "newshost",      "debug",
    "pagesize",      "groups",         "allow",       "sort",          "noadvert",
    "search",        "cgi_path",       "templates",   "post_groups",   "post_users",
    "log_file",      "sort_rev",       "wrap_post",   "wrap_text",     "content_type",
    "add_mid",       "kestrick_pass",  "pre_disable", "workarea",      "pop_host",
    "sort_order",    "auto_subscribe", "post_domain", "post_require_login",
    "require_login", "web_login",      "pop_authent", "login_timeout", "add_br",
    "keep_formating", "remove_nocache", "spaces",     "ignore_address",
};
constexpr int KEY_COUNT = static_cast<int>(ini::KEY_COUNT);
static_assert(std::size(key_names) == KEY_COUNT);

constexpr const char* month_names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct web_state {
  std::string values[KEY_COUNT];
  std::string base = "torvaweb";
  std::string log_path;
  bool debug = false;
  bool writer_set = false;
  std::string errors;  // error_text
};
// Built on first use: no constructor runs before main.
web_state& ws() {
  static web_state* s = new web_state;
  return *s;
}

// The library's message functions end here.
void library_line(int kind, const char* text) {
  switch (kind) {
    case L_ERROR:
      web_log(0, text);
      break;
    case L_DEBUG:
      break;
    default:
      web_log(2, text);
  }
}

// A line of the file: key and value into their slot; unknown keys reported.
void ini_line(std::string_view line) {
  size_t start = line.find_first_not_of(" \t");
  if (start == std::string_view::npos) return;
  line.remove_prefix(start);
  size_t end = line.find_first_of(" \t");
  std::string key(line.substr(0, end));
  if (key[0] == '#') return;
  int i = ini_key_index(key.c_str());
  if (i < 0) {
    send_header_once();
    emsg("Unknown ini file setting {%s} \n", key.c_str());
    return;
  }
  if (end == std::string_view::npos || end + 1 >= line.size()) return;
  ws().values[i] = std::string(line.substr(end + 1));
}

// Reads every line whole, so that the tail of a long line never passes for a
// setting of its own.
void ini_load(FILE* f) {
  char* buf = nullptr;
  size_t cap = 0;
  ssize_t n;
  while ((n = getline(&buf, &cap, f)) >= 0) {
    std::string_view line(buf, static_cast<size_t>(n));
    if (line.size() > INI_LINE_CUT) line = line.substr(0, INI_LINE_CUT);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    ini_line(line);
  }
  std::free(buf);
}

}  // namespace

std::string web_log_stamp(time_t t) {
  struct tm local {};
  localtime_r(&t, &local);
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%s %2d %02d:%02d:%02d", month_names[local.tm_mon % 12],
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return stamp;
}

const char* script_base_name(const char* script_name) {
  std::string_view name = script_name ? script_name : "";
  size_t slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  name = name.substr(0, name.find('.'));
  if (name.size() > WEB_TEXT_MAX) name = name.substr(0, WEB_TEXT_MAX);
  ws().base = name.empty() ? "torvaweb" : std::string(name);
  return ws().base.c_str();
}

const char* web_base_name() { return ws().base.c_str(); }

int ini_key_index(const char* name) {
  for (int i = 0; i < KEY_COUNT; i++)
    if (std::strcmp(name, key_names[i]) == 0) return i;
  return -1;
}

const char* ini_value(ini key) {
  int i = static_cast<int>(key);
  return (i >= 0 && i < KEY_COUNT) ? ws().values[i].c_str() : "";
}

bool ini_keep_formatting() { return lib_tolower(static_cast<unsigned char>(ini_value(ini::keep_formating)[0])) == 't'; }

int ini_wrap_column() { return std::atoi(ini_value(ini::wrap_text)); }

int ini_bool(ini key) {
  std::string low(std::string_view(ini_value(key)).substr(0, WEB_TEXT_MAX));
  lib_lower(low.data());
  return low.find("true") != std::string::npos;
}

int ini_pagesize() {
  int n = std::atoi(ini_value(ini::pagesize));
  return n > 0 ? n : INI_PAGESIZE_DEFAULT;
}

bool ini_read(const char* program_path) {
  const char* base = script_base_name(cgi_getenv("SCRIPT_NAME"));
  std::string first = std::string(base) + ".ini";
  FILE* f = std::fopen(first.c_str(), "re");

  std::string_view prog = program_path ? program_path : "";
  size_t slash = prog.find_last_of("/\\");
  std::string dir(slash == std::string_view::npos ? std::string_view() : prog.substr(0, slash));
  std::string second = dir + "/" + base + ".ini";
  std::string third = std::string("/etc/") + base + ".ini";
  if (!f) {
    imsg("ini file not in working dir, searching in path {%s} \n", std::string(prog).c_str());
    imsg("Looking in (%s) for ini file\n", second.c_str());
    f = std::fopen(second.c_str(), "re");
  }
  if (!f) {
    imsg("Last resort, looking in (%s) for ini file\n", third.c_str());
    f = std::fopen(third.c_str(), "re");
  }
  if (!f) {
    send_header_once();
    emsg("Unable to find ini file in <br> {%s} \n", first.c_str());
    emsg("Also looked in {%s} <br> and {%s} <br>\n", second.c_str(), third.c_str());
    return false;
  }
  ini_load(f);
  std::fclose(f);
  return true;
}

void ini_clear() {
  for (std::string& v : ws().values) v.clear();
}

void web_log_set_path(const char* path) {
  ws().log_path = path ? path : "";
  if (!ws().writer_set) {
    ws().writer_set = true;
    // The first log line reads library settings: there must be no file to find.
    web_settings_init();
    log_set_writer(library_line);
    web_debug_set(ws().debug);
  }
}

const char* web_log_path() { return ws().log_path.c_str(); }

void web_debug_set(bool on) {
  ws().debug = on;
  log_level_set_value(on ? L_INFO : L_WARN);
}

bool web_debug() { return ws().debug; }

void web_log_fresh() {
  if (!ws().debug && !ws().log_path.empty()) std::remove(ws().log_path.c_str());
}

void web_log(int level, const char* text) {
  const std::string& path = ws().log_path;
  if (!path.empty()) {
    FILE* f = std::fopen(path.c_str(), "ae");
    if (f) {
      std::fprintf(f, "%s, %s", web_log_stamp(time(nullptr)).c_str(), text);
      std::fclose(f);
    } else {
      // The web server's error log is the only place left to tell.
      std::perror(path.c_str());
    }
  }
  if (level == 0) {
    page_printf("<br> Error: %s <br>", text);
    std::fflush(stdout);
  }
}

void page_error(const char* format, ...) {
  char text[WEB_MSG_MAX + 1];
  va_list ap;
  va_start(ap, format);
  int n = std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  if (n > WEB_MSG_MAX) web_log(2, "FATAL, EMSG ERROR TOO LONG\n");
  web_log(2, text);
  std::string& errors = ws().errors;
  if (errors.size() + std::strlen(text) < ERROR_TEXT_MAX) errors += text;
}

const std::string& error_text() { return ws().errors; }

void error_text_clear() { ws().errors.clear(); }

void web_settings_init() { config_defaults_only(); }
