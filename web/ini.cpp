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

#include <sys/stat.h>
#include <unistd.h>

#include "lib/config.h"
#include "lib/lib_text.h"
#include "lib/manager_key.h"
#include "web/cgi.h"
#include "web/web_main.h"

namespace {

// The keys in their fixed order, each with the kind its value must have
// (torva.conf's kinds and bounds); sort_order and manager_key are text
// with checks of their own (value_error).
constexpr cfg_kind TEXT = cfg_kind::text, YESNO = cfg_kind::boolean, NUMBER = cfg_kind::number;
// The rows must stand in the order of enum ini, because one index serves values, lines and this
// table alike. A new key goes into both places at the same position. The default texts count for
// ini_bool alone; ini_value returns an unset key as "".
constexpr cfg_entry key_table[] = {
    {"headers", TEXT, "", 0, 0, 0, "template directory when templates is unset"},
    {"xover_pre", TEXT, "", 0, 0, 0, "no effect"},
    {"xover_post", TEXT, "", 0, 0, 0, "no effect"},
    {"newshost", TEXT, "", 0, 0, 0, "the news server, host[:port] or the path of its socket"},
    {"debug", YESNO, "", 0, 0, 0, "the log is kept and gets debug lines"},
    {"pagesize", NUMBER, "30", 0, INI_PAGESIZE_MAX, CFG_ZERO, "items on a list page"},
    {"groups", TEXT, "", 0, 0, 0, "no effect"},
    {"allow", TEXT, "", 0, 0, 0, "groups that may be read"},
    {"sort", YESNO, "", 0, 0, 0, "no effect"},
    {"noadvert", TEXT, "", 0, 0, 0, "no effect"},
    {"search", YESNO, "", 0, 0, 0, "the top page links to the full-text search"},
    {"cgi_path", TEXT, "", 0, 0, 0, "URL of the reader"},
    {"templates", TEXT, "", 0, 0, 0, "template directory"},
    {"post_groups", TEXT, "", 0, 0, 0, "groups that may be posted to"},
    {"post_users", TEXT, "", 0, 0, 0, "client addresses that may post"},
    {"log_file", TEXT, "", 0, 0, 0, "path of the log"},
    {"sort_rev", YESNO, "true", 0, 0, 0, "false: item lists oldest first"},
    {"wrap_post", NUMBER, "", 0, INI_COLUMN_MAX, 0, "column posted text is wrapped at"},
    {"wrap_text", NUMBER, "", 0, INI_COLUMN_MAX, 0, "column shown text is wrapped at"},
    {"content_type", TEXT, "", 0, 0, 0, "content type of the pages"},
    {"add_mid", YESNO, "", 0, 0, 0, "posts get a Message-ID of the reader's"},
    {"kestrick_pass", TEXT, "", 0, 0, CFG_SECRET, "no longer used"},
    {"pre_disable", YESNO, "", 0, 0, 0, "article text is not pre-formatted"},
    {"workarea", TEXT, "", 0, 0, 0, "directory of the profiles"},
    {"pop_host", TEXT, "", 0, 0, 0, "POP3 server of the logins"},
    {"sort_order", TEXT, "", 0, 0, 0, "thread, date or subject"},
    {"auto_subscribe", TEXT, "", 0, 0, 0, "groups of a new user"},
    {"post_domain", TEXT, "", 0, 0, 0, "domain of the users' addresses"},
    {"post_require_login", YESNO, "", 0, 0, 0, "posting needs a login"},
    {"require_login", YESNO, "", 0, 0, 0, "reading needs a login"},
    {"web_login", YESNO, "", 0, 0, 0, "the web server's login is taken"},
    {"pop_authent", YESNO, "", 0, 0, 0, "the login form names the POP3 server"},
    {"login_timeout", NUMBER, "", 0, INI_TIMEOUT_MAX, 0, "minutes a login lasts (0: no limit)"},
    {"add_br", YESNO, "", 0, 0, 0, "<br> after every shown line"},
    {"keep_formating", YESNO, "", 0, 0, 0, "posted and quoted text is re-flowed"},
    {"remove_nocache", YESNO, "", 0, 0, 0, "posts are answered without the no-cache lines"},
    {"spaces", TEXT, "", 0, 0, 0, "indent of a reply"},
    {"ignore_address", YESNO, "", 0, 0, 0, "a login holds from another address"},
    {"manager_key", TEXT, "", 0, 0, 0, "file of the news server's manager key"},
};
constexpr int KEY_COUNT = static_cast<int>(ini::KEY_COUNT);
// Catches a row missing from one side; two rows swapped still compile and would give each key the
// other's checks and value.
static_assert(std::size(key_table) == KEY_COUNT);

// Kept in lower case, since value_error lowers the value before it compares.
constexpr const char* sort_orders[] = {"thread", "date", "subject"};

constexpr const char* month_names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The process-wide state that the ini reader, the log and the page errors share. An entry of lines
// that is 0 means the key was not given, which works because lines are counted from 1.
struct web_state {
  std::string values[KEY_COUNT];
  int lines[KEY_COUNT] = {};  // the line each value came from
  std::string fault;          // ini_fault
  std::string fault_reason;   // ini_fault_reason
  std::string base = "torvaweb";
  std::string log_path;
  bool debug = false;
  bool writer_set = false;
  std::string errors;  // error_text
};
// Built on first use: no constructor runs before main.
web_state& ws() {
  // Never freed, so a line logged while the process ends still finds its path, and texts handed
  // out stay in place until their slot is changed.
  static web_state* s = new web_state;
  return *s;
}

// The library's message functions end here.
void library_line(int kind, const char* text) {
  // Errors go out at level 0, which puts them on the page as well as in the log. Other kinds
  // except debug go to the log only; whether info lines arrive here at all depends on the level
  // web_debug_set chose.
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

// Why a value does not fit its key, "" when it does.
std::string value_error(int i, const std::string& value) {
  // The general check of the kind comes first; the keys below add their own tests only to a value
  // that passed it.
  std::string e = config_entry_error(key_table[i], value.c_str());
  if (!e.empty()) return e;
  if (i == int(ini::sort_order)) {
    // Only this copy is lowered: "Date" passes, and ini_line then stores it as "Date", so a reader
    // of sort_order must not count on lower case.
    std::string low = value;
    lib_lower(low.data());
    for (const char* order : sort_orders)
      if (low == order) return "";
    return "not an order of item lists (thread, date or subject)";
  }
  // The key file is tried while the ini file is read, so an unusable one makes the configuration
  // faulty at its line instead of failing later.
  if (i == int(ini::manager_key)) return ini_key_file_error(value.c_str());
  if (i == int(ini::templates) || i == int(ini::headers)) {
    // Every page needs one: a wrong one is the file's fault, not a page's.
    struct stat st {};
    // A relative path is looked up from the working directory, and a symbolic link counts as what
    // it points to.
    if (stat(value.c_str(), &st) != 0) return std::string("no such directory (") + std::strerror(errno) + ")";
    if (!S_ISDIR(st.st_mode)) return "not a directory";
  }
  return "";
}

// The first fault found; later ones wait until it is mended.
void fault_note(const std::string& file, int number, const std::string& reason) {
  if (!ws().fault.empty()) return;
  std::string_view name = file;
  size_t slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  ws().fault = std::string(name) + " line " + std::to_string(number);
  // The log names the file wherever it was found.
  std::string path = file;
  char cwd[4096];
  if (!path.starts_with("/") && getcwd(cwd, sizeof cwd)) path = std::string(cwd) + "/" + path;
  ws().fault_reason = path + " line " + std::to_string(number) + ": " + reason;
}

// A line of the file: key and value into their slot, once they pass.
void ini_line(const std::string& file, int number, std::string_view line) {
  size_t start = line.find_first_not_of(" \t");
  if (start == std::string_view::npos) return;
  line.remove_prefix(start);
  size_t end = line.find_first_of(" \t");
  std::string key(line.substr(0, end));
  if (key[0] == '#') return;
  int i = ini_key_index(key.c_str());
  if (i < 0) {
    // Only the key: the rest of a misspelt line may be a secret.
    fault_note(file, number, "unknown setting " + key.substr(0, 40));
    return;
  }
  // A repeated key is a fault and the value already stored stays. A first line that was itself
  // faulty counts too, since its number is noted either way.
  if (ws().lines[i]) {
    // Which of the two was meant is not known.
    fault_note(file, number, key + " given twice (first on line " + std::to_string(ws().lines[i]) + ")");
    return;
  }
  std::string value(end == std::string_view::npos ? std::string_view() : line.substr(end + 1));
  // Blanks around a word or a number are no part of it (a text keeps them).
  if (key_table[i].kind != cfg_kind::text) {
    // For "pagesize", two blanks and "20", the first blank ends the key and the value starts as "
    // 20"; this trims it to "20". A text key such as spaces keeps its extra blank, because there
    // it may be the very point of the setting.
    size_t from = value.find_first_not_of(" \t"), to = value.find_last_not_of(" \t");
    value = from == std::string::npos ? "" : value.substr(from, to - from + 1);
  }
  // A bare key would keep its default while its line reads as set.
  if (value.find_first_not_of(" \t") == std::string::npos) {
    ws().lines[i] = number;
    fault_note(file, number, key + ": no value");
    return;
  }
  ws().lines[i] = number;
  std::string error = value_error(i, value);
  if (!error.empty()) {
    // The reason ends up in a log, so the value of a key flagged CFG_SECRET is masked there.
    bool secret = key_table[i].flags & CFG_SECRET;
    fault_note(file, number, key + " " + (secret ? "XXXXX" : value) + ": " + error);
    return;
  }
  // Reached only by a value that passed, so the slot of a faulty line stays empty and reads as
  // unset.
  ws().values[i] = value;
}

// Reads every line whole, so that the tail of a long line never passes for a
// setting of its own.
void ini_load(FILE* f, const std::string& file) {
  char* buf = nullptr;
  size_t cap = 0;
  ssize_t n;
  int number = 0;
  // getline reuses and may move buf on each round; ini_line therefore copies whatever it keeps. A
  // line over INI_LINE_CUT loses its tail but still counts as one line, which keeps the reported
  // numbers right.
  while ((n = getline(&buf, &cap, f)) >= 0) {
    number++;
    std::string_view line(buf, static_cast<size_t>(n));
    if (line.size() > INI_LINE_CUT) line = line.substr(0, INI_LINE_CUT);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    ini_line(file, number, line);
  }
  std::free(buf);
}

}  // namespace

// The day is padded with a blank and the times with zeros, so stamps of four-digit-free width line
// up in the log. The month names come from the table and do not change with the locale.
std::string web_log_stamp(time_t t) {
  struct tm local {};
  localtime_r(&t, &local);
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%s %2d %02d:%02d:%02d", month_names[local.tm_mon % 12],
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return stamp;
}

// "/cgi-bin/news.v2.cgi" gives "news"; "/cgi-bin/" and ".cgi" leave nothing and give "torvaweb".
// The returned pointer is good until the next call sets another name.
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
    if (std::strcmp(name, key_table[i].name) == 0) return i;
  return -1;
}

// The pointer leads into the slot itself: copy the text if it must outlive ini_clear or another
// read. KEY_COUNT and anything out of range give "".
const char* ini_value(ini key) {
  int i = static_cast<int>(key);
  return (i >= 0 && i < KEY_COUNT) ? ws().values[i].c_str() : "";
}

bool ini_keep_formatting() { return ini_bool(ini::keep_formating); }

int ini_wrap_column() { return std::atoi(ini_value(ini::wrap_text)); }

// An empty slot falls back to the table's default. Of the true/false keys only sort_rev has one,
// so it is true when its line is missing.
int ini_bool(ini key) {
  int i = static_cast<int>(key);
  if (i < 0 || i >= KEY_COUNT) return 0;
  const char* value = ws().values[i].empty() ? key_table[i].deflt : ws().values[i].c_str();
  return config_bool_word(value) == 1;
}

int ini_pagesize() {
  int n = std::atoi(ini_value(ini::pagesize));
  return n > 0 ? n : INI_PAGESIZE_DEFAULT;
}

const std::string& ini_fault() { return ws().fault; }

const std::string& ini_fault_reason() { return ws().fault_reason; }

// A refusal from manager_key_at is passed on as it stands. With neither key nor refusal, the file
// is opened once more just to tell a missing or unreadable file from one that holds no key.
std::string ini_key_file_error(const char* path) {
  std::string refusal;
  std::string key = manager_key_at(path, key_making::none, &refusal);
  bool held = !key.empty();
  // Wipes the key before the string gives its memory back; explicit_bzero is used because a
  // compiler may drop a plain memset here.
  explicit_bzero(key.data(), key.size());
  if (!refusal.empty()) return refusal;
  if (held) return "";
  FILE* f = std::fopen(path, "re");
  std::string why = f ? "it holds no key" : std::strerror(errno);
  if (f) std::fclose(f);
  return std::string("no manager key in ") + path + " (" + why +
         "): name the news server's WORKAREA/manager.key, or a copy of it that only the web "
         "server's user may read";
}

// Each call asks for the key again and overwrites the buffer, so an earlier result changes with
// it. The buffer is emptied first, which makes every failure come out as "".
const char* ini_manager_key() {
  static char key[MANAGER_KEY_SIZE + 1];
  key[0] = 0;
  if (!ws().values[int(ini::manager_key)].empty()) {
    std::string k = manager_key_at(ws().values[int(ini::manager_key)], key_making::none);
    std::snprintf(key, sizeof key, "%s", k.c_str());
    explicit_bzero(k.data(), k.size());
  }
  return key;
}

// For script /cgi-bin/news.cgi and program /srv/web/torvaweb the places are news.ini,
// /srv/web/news.ini and /etc/news.ini. A file that exists but cannot be opened is passed over like
// a missing one. True does not mean the settings are good: the caller must look at ini_fault as
// well.
bool ini_read(const char* program_path) {
  const char* base = script_base_name(cgi_getenv("SCRIPT_NAME"));
  std::string first = std::string(base) + ".ini";
  FILE* f = std::fopen(first.c_str(), "re");
  std::string file = first;

  std::string_view prog = program_path ? program_path : "";
  size_t slash = prog.find_last_of("/\\");
  std::string dir(slash == std::string_view::npos ? std::string_view() : prog.substr(0, slash));
  std::string second = dir + "/" + base + ".ini";
  std::string third = std::string("/etc/") + base + ".ini";
  if (!f) {
    imsg("ini file not in working dir, searching in path {%s} \n", std::string(prog).c_str());
    imsg("Looking in (%s) for ini file\n", second.c_str());
    f = std::fopen(second.c_str(), "re");
    file = second;
  }
  if (!f) {
    imsg("Last resort, looking in (%s) for ini file\n", third.c_str());
    f = std::fopen(third.c_str(), "re");
    file = third;
  }
  if (!f) {
    // The header has to go out before emsg, whose text can land on the page.
    send_header_once();
    emsg("Unable to find ini file in <br> {%s} \n", first.c_str());
    emsg("Also looked in {%s} <br> and {%s} <br>\n", second.c_str(), third.c_str());
    return false;
  }
  ini_load(f, file);
  std::fclose(f);
  // The profile directory is made when missing; without the line the
  // profiles go into the templates directory.
  if (ini_fault().empty() && !ws().lines[int(ini::workarea)])
    std::fprintf(stderr, "torvaweb: %s: no workarea line: the users' profiles are kept in the templates "
                 "directory (%s); name a directory of their own with workarea\n",
                 file.c_str(), ini_value(ini::templates)[0] ? ini_value(ini::templates) : ini_value(ini::headers));
  if (ini_fault().empty() && ws().lines[int(ini::kestrick_pass)])
    std::fprintf(stderr, "torvaweb: %s line %d: kestrick_pass is not used any more: the reader proves "
                 "itself with the manager key that manager_key names (and the password may go)\n",
                 file.c_str(), ws().lines[int(ini::kestrick_pass)]);
  return true;
}

// Needed before a second ini_read in one process: with the old line numbers left, every repeated
// key would be reported as given twice. Base name, log path, debug flag and error text are not
// touched.
void ini_clear() {
  for (std::string& v : ws().values) v.clear();
  for (int& n : ws().lines) n = 0;
  ws().fault.clear();
  ws().fault_reason.clear();
}

// Later calls change only the path; null or "" turns the log file off.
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

// The flag has two effects: it sets which library messages get through, and it keeps web_log_fresh
// from deleting the log.
void web_debug_set(bool on) {
  ws().debug = on;
  log_level_set_value(on ? L_INFO : L_WARN);
}

bool web_debug() { return ws().debug; }

// Has to run before the request's first log line, which it would otherwise delete.
void web_log_fresh() {
  if (!ws().debug && !ws().log_path.empty()) std::remove(ws().log_path.c_str());
}

// The text must bring its own line end, as none is added. The file is opened and closed for each
// message, so a line is written out even if the process dies right after. Without a path the page
// part still works.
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

// Logs at level 2, so nothing reaches the page at this point; the text waits in error_text.
void page_error(const char* format, ...) {
  char text[WEB_MSG_MAX + 1];
  va_list ap;
  va_start(ap, format);
  int n = std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  // vsnprintf returns the length the full text would have had, so a value above WEB_MSG_MAX means
  // it was cut.
  if (n > WEB_MSG_MAX) web_log(2, "FATAL, EMSG ERROR TOO LONG\n");
  web_log(2, text);
  std::string& errors = ws().errors;
  // A message that does not fit is left out whole, not cut. With 9800 characters kept, one of 300
  // is dropped, yet a later one of 100 still goes in; the log has them all.
  if (errors.size() + std::strlen(text) < ERROR_TEXT_MAX) errors += text;
}

const std::string& error_text() { return ws().errors; }

void error_text_clear() { ws().errors.clear(); }

// Must come before the first library message; web_log_set_path sees to that on its first call.
void web_settings_init() { config_defaults_only(); }
