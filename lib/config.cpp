// Configuration: torva.conf, its key table, the path builders and the
// schedules of the timed settings.
//
// torva.conf: one setting a line, "KEY value". The key is the first word (any
// case; NNTP_SUCK and NNTP_SUCK1 stand for NNTP_FEEDER), the value the rest of
// the line without its leading and trailing blanks and tabs, at most 399
// characters. A first word beginning with "#" makes a comment. Lines are read
// whole whatever their length, and a CR before the line end is dropped.
#include "lib/config.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "lib/conf_refusal.h"
#include "lib/lib_text.h"
#include "lib/lib_time.h"
#include "lib/log.h"
#include "lib/mem.h"
#include "lib/wildmat.h"

// Asked of the socket layer (the machine's name) and of the store (the
// directory of a spool area).
const char* nntp_hostname();
const char* db_area_dir(int area);

namespace {

constexpr int SLOTS = 1000;         // value slots, more than the table needs
constexpr int KEY_MAX = 100;        // characters of a key word
constexpr int VALUE_MAX = 399;      // characters of a value
constexpr int PATH_MAX_TEXT = 299;  // characters of a built path
constexpr int SHOWN_MAX = 60;       // characters of a value quoted in a reason

constexpr cfg_entry table[] = {
#define CONFIG_KEY(name, kind, deflt, lo, hi, flags, meaning) \
  {#name, cfg_kind::kind, deflt, lo, hi, flags, meaning},
#include "lib/config_keys.h"
#undef CONFIG_KEY
};
constexpr int KEY_COUNT = static_cast<int>(cfg::KEY_COUNT);
static_assert(std::size(table) == KEY_COUNT);
static_assert(KEY_COUNT <= SLOTS);

// The value store of one read. Strings are mem_strdup copies (kind DB) that
// are never freed: callers may keep a text across a reload.
struct value_store {
  const char* text[SLOTS];  // null while the file has no line (or an empty value) for the key
  int flag[SLOTS];          // the boolean, 0 or 1
  long num[SLOTS];          // the text read as a number once (commands ask per call)
  int line[SLOTS];          // line of the file the text came from, 0 for none
};
value_store store;    // the settings in force
value_store pending;  // a read being parsed, until it is accepted

// The defaults of the table, worked out once.
struct default_values {
  bool ready;
  int flag[SLOTS];
  long num[SLOTS];
};
default_values defaults;

bool loaded;                        // read once (set before reading, so reads during it don't recurse)
bool check_dirs;                    // a server runs here: every read checks the directories
long item_max;                      // cached config_item_max, 0 = not computed
std::vector<std::string> errors;    // of the last read
std::vector<std::string> warnings;  // of the last read

char file_name[4096];  // set by the start-up code; empty: "torva.conf"

int slot(cfg key) {
  int i = static_cast<int>(key);
  return (i >= 0 && i < KEY_COUNT) ? i : -1;
}

void ensure_loaded() {
  if (!loaded) config_read();
}

std::string upper(std::string_view word) {
  std::string out(word.substr(0, KEY_MAX));
  for (char& c : out) c = static_cast<char>(lib_toupper(c));
  return out;
}

// The key of a name of that length (any case, at most 100 characters
// compared), with the aliases of the first upstream feeder; -1 when the name
// is in no table entry.
int lookup(const char* name, size_t length) {
  std::string key = upper(std::string_view(name, length));
  if (key == "NNTP_SUCK" || key == "NNTP_SUCK1") return static_cast<int>(cfg::NNTP_FEEDER);
  for (int i = 0; i < KEY_COUNT; i++)
    if (key == table[i].name) return i;
  return -1;
}

// ---- Values by kind ------------------------------------------------------------

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(lib_tolower(c));
  return out;
}

// 1 true, 0 false, -1 none of the words.
int bool_word(std::string_view value) {
  static constexpr const char* truths[] = {"true", "on", "yes", "1"};
  static constexpr const char* falsehoods[] = {"false", "off", "no", "0"};
  std::string low = lower(value);
  for (const char* w : truths)
    if (low == w) return 1;
  for (const char* w : falsehoods)
    if (low == w) return 0;
  return -1;
}

// A whole decimal number with an optional sign and nothing else; false
// when it is not one or does not fit a long.
bool whole_number(const char* text, long* value) {
  const char* p = text;
  if (*p == '+' || *p == '-') p++;
  if (!*p) return false;
  for (const char* q = p; *q; q++)
    if (*q < '0' || *q > '9') return false;
  errno = 0;
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (errno == ERANGE || *end) return false;
  *value = v;
  return true;
}

bool decimal_number(const char* text, double* value) {
  int digits = 0, points = 0;
  const char* p = text;
  if (*p == '+' || *p == '-') p++;
  for (; *p; p++) {
    if (*p >= '0' && *p <= '9')
      digits++;
    else if (*p == '.' && points++ == 0)
      continue;
    else
      return false;
  }
  if (digits == 0) return false;
  *value = std::strtod(text, nullptr);
  return true;
}

std::string bounds_error(const cfg_entry& e, double v) {
  char text[120];
  if (v == 0 && (e.flags & CFG_ZERO)) return "";
  if (v < double(e.min))
    std::snprintf(text, sizeof text, "must be %ld or more", e.min);
  else if (v > double(e.max))
    std::snprintf(text, sizeof text, "must be %ld or less", e.max);
  else
    return "";
  return text;
}

// One comma list of a schedule: numbers and ranges from 0 to most, and
// patterns of digits and wildcards.
std::string schedule_list_error(const char* list, const char* unit, int most) {
  std::string items(list);
  size_t pos = 0;
  while (pos <= items.size()) {
    size_t comma = items.find(',', pos);
    if (comma == std::string::npos) comma = items.size();
    std::string item = items.substr(pos, comma - pos);
    pos = comma + 1;
    char text[200];
    if (item.empty()) return std::string("an empty item in the ") + unit + "s";
    size_t dash = item.find('-');
    std::string parts[2] = {item.substr(0, dash), dash == std::string::npos ? "" : item.substr(dash + 1)};
    for (int k = 0; k < (dash == std::string::npos ? 1 : 2); k++) {
      const std::string& part = parts[k];
      long v = 0;
      if (whole_number(part.c_str(), &v) && part[0] != '+' && part[0] != '-') {
        if (v > most) {
          std::snprintf(text, sizeof text, "%s %ld is not 0 to %d", unit, v, most);
          return text;
        }
        continue;
      }
      bool pattern = dash == std::string::npos && !part.empty() &&
                     part.find_first_not_of("0123456789*?[]!^") == std::string::npos;
      if (!pattern) {
        std::snprintf(text, sizeof text, "%s %.40s is not a number, a range a-b or a pattern", unit,
                      item.c_str());
        return text;
      }
    }
  }
  return "";
}

std::string schedule_error(const char* value) {
  char tidy[VALUE_MAX + 1];
  strncpy0(tidy, value, VALUE_MAX);
  pattern_list_tidy(tidy);
  char* words[10];
  int n = lib_tokenize(tidy, words, " \t", 10);
  if (n != 2) return "needs minutes and hours, such as \"0 3\" or \"0,30 *\"";
  std::string e = schedule_list_error(words[0], "minute", 59);
  return e.empty() ? schedule_list_error(words[1], "hour", 23) : e;
}

std::string port_error(const char* text) {
  long v = 0;
  if (!whole_number(text, &v) || v < 1 || v > 65535) return "not a port number (1 to 65535)";
  return "";
}

// host[:port]: the port, when given, must be one.
std::string host_port_error(const std::string& host) {
  size_t colon = host.rfind(':');
  // An address with colons of its own names no port unless bracketed.
  bool bracketed = !host.empty() && host[0] == '[';
  if (colon == std::string::npos || (!bracketed && host.find(':') != colon) ||
      (bracketed && (colon == 0 || host[colon - 1] != ']')))
    return "";
  if (colon == 0) return "no host before the port";
  std::string e = port_error(host.c_str() + colon + 1);
  return e.empty() ? "" : "the port of " + host.substr(0, colon) + " is " + e;
}

// host[:port] [groups [user [password]]]
std::string upstream_error(const char* value) { return host_port_error(lib_word(value, 0)); }

}  // namespace

std::string config_value_error(cfg key, const char* value) {
  int i = slot(key);
  if (i < 0) return "";
  return config_entry_error(table[i], value);
}

std::string config_schedule_error(const char* value) { return schedule_error(value ? value : ""); }

std::string config_host_port_error(const char* word) { return host_port_error(word ? word : ""); }

int config_bool_word(const char* value) { return bool_word(value ? value : ""); }

std::string config_entry_error(const cfg_entry& e, const char* value) {
  if (!value) return "";
  if (!*value) return e.kind == cfg_kind::name ? "needs a value" : "";
  long whole = 0;
  double v = 0;
  switch (e.kind) {
    case cfg_kind::text:
    case cfg_kind::directory:
      return "";
    case cfg_kind::name:
      // It goes into every Path, Xref and message-id the server writes.
      return std::strpbrk(value, " \t<>") ? "not a host name (no blanks, < or >)" : "";
    case cfg_kind::number:
      if (!whole_number(value, &whole)) return "not a whole number";
      return bounds_error(e, double(whole));
    case cfg_kind::megabytes:
      if (!whole_number(value, &whole)) return "not a whole number of megabytes (such as 5000)";
      return bounds_error(e, double(whole));
    case cfg_kind::decimal:
      if (!decimal_number(value, &v)) return "not a number";
      return bounds_error(e, v);
    case cfg_kind::boolean:
      return bool_word(value) < 0 ? "not true or false (true, false, on, off, yes, no)" : "";
    case cfg_kind::port:
      if ((e.flags & CFG_ZERO) && std::strcmp(value, "0") == 0) return "";
      return port_error(value);
    case cfg_kind::ports: {
      char copy[VALUE_MAX + 1];
      strncpy0(copy, value, VALUE_MAX);
      char* words[60];
      int n = lib_tokenize(copy, words, " \t,", 60);
      for (int k = 0; k < n; k++) {
        std::string err = port_error(words[k]);
        if (!err.empty()) return std::string(words[k]) + " is " + err;
      }
      return "";
    }
    case cfg_kind::loglevel:
      for (const char* level : {"error", "warn", "info", "debug", "flush"})
        if (lower(value) == level) return "";
      return "not a log level (error, warn, info, debug or flush)";
    case cfg_kind::schedule:
      return schedule_error(value);
    case cfg_kind::word_schedule: {
      const char* rest = value + std::strcspn(value, " \t");
      rest += std::strspn(rest, " \t");
      std::string err = schedule_error(rest);
      return err.empty() ? "" : "after its first word " + err;
    }
    case cfg_kind::upstream:
      return upstream_error(value);
  }
  return "";
}

namespace {

void defaults_ready() {
  if (defaults.ready) return;
  defaults.ready = true;
  for (int i = 0; i < KEY_COUNT; i++) {
    defaults.flag[i] = bool_word(table[i].deflt) == 1;
    defaults.num[i] = std::atol(table[i].deflt);
  }
}

void store_clear(value_store& s) {
  for (int i = 0; i < SLOTS; i++) {
    s.text[i] = nullptr;
    s.num[i] = 0;
    s.flag[i] = 0;
    s.line[i] = 0;
  }
}

void set_text(value_store& s, int i, const char* value) {
  s.text[i] = mem_strdup(value, SK_DB);
  s.num[i] = std::atol(value);
  s.flag[i] = bool_word(value) == 1;
}

// "FILE line N: " before a reason.
std::string where(int number) {
  char text[4200];
  std::snprintf(text, sizeof text, "%s line %d: ", config_file_name(), number);
  return text;
}

// How a value is quoted in a reason: never a secret, at most 60 characters.
std::string shown_value(const cfg_entry& e, const char* value) {
  if (e.flags & CFG_SECRET) return "(value not shown)";
  // The words after the host of an upstream line hold its password.
  std::string v = e.kind == cfg_kind::upstream ? std::string(lib_word(value, 0)) : std::string(value);
  if (v.size() > SHOWN_MAX) v = v.substr(0, SHOWN_MAX) + "...";
  return v;
}

// The key word of an unknown line as it may be shown: a value written on to
// it with "=" or ":" (PORT=119, NNTP_PASS=secret) is not shown.
std::string shown_key(std::string_view word) {
  size_t cut = word.find_first_of("=:");
  if (cut != std::string_view::npos) return std::string(word.substr(0, cut + 1)) + "...";
  return std::string(word.substr(0, SHOWN_MAX));
}

void unknown_key(int number, std::string_view word) {
  size_t cut = word.find_first_of("=:");
  std::string name(word.substr(0, cut));
  std::string text = where(number) + "unknown key " + shown_key(word) + " ignored";
  if (cut != std::string_view::npos && lookup(name.data(), name.size()) >= 0)
    text += "; write the key and its value apart: " + upper(name) + " VALUE";
  else
    text += "; the nearest known key is " + std::string(config_key_name(config_key_nearest(name.c_str())));
  warnings.push_back(text);
}

void parse_line(int number, const std::string& line) {
  const char* word = line.c_str() + std::strspn(line.c_str(), " \t");
  size_t length = std::strcspn(word, " \t");
  if (length == 0 || word[0] == '#') return;

  int i = lookup(word, length);
  if (i < 0) {
    unknown_key(number, std::string_view(word, length));
    return;
  }
  const cfg_entry& e = table[i];
  const char* rest = word + length;
  char value[VALUE_MAX + 1];
  strncpy0(value, rest + std::strspn(rest, " \t"), VALUE_MAX);
  lib_trim(value);
  // A key left without its value is a line half written (lib/config_keys.h).
  std::string error = !*value && e.kind != cfg_kind::text ? "needs a value"
                                                          : config_value_error(static_cast<cfg>(i), value);
  if (!error.empty()) {
    std::string shown = shown_value(e, value);
    errors.push_back(where(number) + e.name + (shown.empty() ? "" : " " + shown) + ": " + error);
    return;
  }
  set_text(pending, i, value);
  pending.line[i] = number;
}

// Every line of the file whole, whatever its length, so that the tail of a
// long line can never pass for a setting of its own. A CR before the LF is
// dropped. False when the file cannot be opened.
bool load_lines(const char* name, std::vector<std::string>* lines) {
  FILE* f = std::fopen(name, "re");
  if (!f) return false;
  char* buf = nullptr;
  size_t cap = 0;
  ssize_t n;
  while ((n = getline(&buf, &cap, f)) >= 0) {
    std::string_view s(buf, static_cast<size_t>(n));
    if (!s.empty() && s.back() == '\n') s.remove_suffix(1);
    if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
    lines->emplace_back(s);
  }
  std::free(buf);
  std::fclose(f);
  return true;
}

// Settings whose default is not a fixed text of the table.
void set_defaults(value_store& s) {
  int me = slot(cfg::MYNAME);
  if (!s.text[me]) set_text(s, me, nntp_hostname());
  // The full-text expire list follows a full-text directory of its own.
  int fts = slot(cfg::FTS_EXPIRE);
  if (!s.text[fts] && s.text[slot(cfg::FTS_DIR)]) s.flag[fts] = 1;
  s.flag[slot(cfg::DB_SPLIT)] = 0;
}

// "FILE line N: KEY VALUE: reason" when the key is set to something that
// is no directory, else "".
std::string dir_error(const value_store& s, int i) {
  if (!s.text[i]) return "";
  struct stat sb;
  const char* problem = nullptr;
  if (stat(s.text[i], &sb) != 0)
    problem = "no such directory";
  else if (!S_ISDIR(sb.st_mode))
    problem = "not a directory";
  if (!problem) return "";
  return where(s.line[i]) + table[i].name + " " + shown_value(table[i], s.text[i]) + ": " + problem;
}

// The directories of the directory kind that are set but are no
// directory, each added to the errors.
void dir_errors(const value_store& s) {
  for (int i = 0; i < KEY_COUNT; i++) {
    if (table[i].kind != cfg_kind::directory) continue;
    std::string e = dir_error(s, i);
    if (!e.empty()) errors.push_back(e);
  }
}

void accept_pending() {
  store = pending;
  item_max = 0;
}

// dir + "/" (when dir is not empty and lacks it) + name, cut at 299.
const char* join_path(char (&out)[PATH_MAX_TEXT + 1], const char* dir, const char* name) {
  size_t d = std::strlen(dir);
  const char* sep = (d > 0 && dir[d - 1] != '/') ? "/" : "";
  std::snprintf(out, sizeof out, "%s%s%s", dir, sep, name ? name : "");
  return out;
}

}  // namespace

const cfg_entry& config_entry(cfg key) {
  int i = slot(key);
  return table[i < 0 ? 0 : i];
}

const char* config_key_name(cfg key) {
  int i = slot(key);
  return i < 0 ? "" : table[i].name;
}

int config_key(const char* name) { return name ? lookup(name, std::strlen(name)) : -1; }

namespace {

int generation = 0;

// Letters changed, added, dropped or swapped with their neighbour.
size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<size_t> before(b.size() + 1), last(b.size() + 1), row(b.size() + 1);
  for (size_t k = 0; k <= b.size(); k++) last[k] = k;
  for (size_t i = 1; i <= a.size(); i++) {
    row[0] = i;
    for (size_t k = 1; k <= b.size(); k++) {
      size_t cost = a[i - 1] == b[k - 1] ? 0 : 1;
      row[k] = std::min({last[k] + 1, row[k - 1] + 1, last[k - 1] + cost});
      if (i > 1 && k > 1 && a[i - 1] == b[k - 2] && a[i - 2] == b[k - 1])
        row[k] = std::min(row[k], before[k - 2] + 1);
    }
    before.swap(last);
    last.swap(row);
  }
  return last[b.size()];
}

}  // namespace

cfg config_key_nearest(const char* word) {
  std::string w = upper(word ? word : "");
  int best = 0;
  size_t best_distance = SIZE_MAX;
  for (int i = 0; i < KEY_COUNT; i++) {
    size_t d = edit_distance(w, table[i].name);
    if (d < best_distance) {
      best_distance = d;
      best = i;
    }
  }
  return static_cast<cfg>(best);
}

int config_generation() { return generation; }

int config_read() {
  generation++;
  bool reload = loaded;
  loaded = true;
  defaults_ready();
  errors.clear();
  warnings.clear();

  std::vector<std::string> lines;
  if (!load_lines(config_file_name(), &lines) || lines.empty()) {
    std::fprintf(stderr, "Unable to find config file {%s} \n", config_file_name());
    // A running server keeps its settings rather than dying on a reload.
    if (reload) {
      emsg("Unable to find config file {%s} \n", config_file_name());
      errors.push_back(std::string(config_file_name()) + ": cannot be read");
      conf_refusal_set(config_file_name(), errors.front());
      return 0;
    }
    std::exit(1);
  }

  store_clear(pending);
  for (size_t n = 0; n < lines.size(); n++) parse_line(static_cast<int>(n) + 1, lines[n]);
  set_defaults(pending);
  if (check_dirs) dir_errors(pending);
  for (const std::string& w : warnings)
    std::fprintf(stderr, "%s: warning: %s\n", program_invocation_short_name, w.c_str());
  conf_refusal_set(config_file_name(), errors.empty() ? "" : errors.front());
  if (errors.empty() || !reload) {
    // A first read keeps what fits: the caller stops on the errors.
    accept_pending();
  } else {
    for (const std::string& e : errors) emsg("config: %s\n", e.c_str());
    emsg("config: %s refused, the settings in force stay\n", config_file_name());
  }
  if (reload)
    for (const std::string& w : warnings) wmsg("config: %s\n", w.c_str());
  return errors.empty() ? 1 : 0;
}

void config_defaults_only() {
  generation++;
  loaded = true;
  defaults_ready();
  errors.clear();
  warnings.clear();
  store_clear(pending);
  set_defaults(pending);
  accept_pending();
}

const std::vector<std::string>& config_errors() { return errors; }
const std::vector<std::string>& config_warnings() { return warnings; }
const char* config_refusal() { return errors.empty() ? "" : errors.front().c_str(); }

int config_require_paths() {
  check_dirs = true;
  return config_check_paths();
}

int config_check_paths() {
  ensure_loaded();
  size_t before = errors.size();
  dir_errors(store);
  if (errors.size() == before) return 1;
  conf_refusal_set(config_file_name(), errors.front());
  return 0;
}

std::string config_dir_error(cfg key) {
  ensure_loaded();
  int i = slot(key);
  return i < 0 ? "" : dir_error(store, i);
}

void config_exit_if_refused(const char* prefix, int status) {
  ensure_loaded();
  if (errors.empty()) return;
  for (const std::string& e : errors) std::fprintf(stderr, "%s: %s\n", prefix, e.c_str());
  std::exit(status);
}

const char* config_str(cfg key) {
  ensure_loaded();
  int i = slot(key);
  if (i < 0) return "";
  return store.text[i] ? store.text[i] : table[i].deflt;
}

int config_line(cfg key) {
  ensure_loaded();
  int i = slot(key);
  return i < 0 ? 0 : store.line[i];
}

int config_bool(cfg key) {
  ensure_loaded();
  int i = slot(key);
  if (i < 0) return 0;
  return store.text[i] || key == cfg::FTS_EXPIRE || key == cfg::DB_SPLIT ? store.flag[i] : defaults.flag[i];
}

long config_num(cfg key) {
  ensure_loaded();
  int i = slot(key);
  if (i < 0) return 0;
  if (!store.text[i]) return defaults.num[i];
  if (store.num[i] == 0 && (table[i].flags & CFG_ZERO)) return defaults.num[i];
  return store.num[i];
}

const char* config_dir(cfg key) {
  static char buf[PATH_MAX_TEXT + 1];
  return join_path(buf, config_str(key), "");
}

long config_item_max() {
  ensure_loaded();
  if (item_max == 0) {
    long n = config_num(cfg::ITEM_MAX);
    if (n <= 0) n = 1000000;
    item_max = std::min(n, 10000000L);
  }
  return item_max;
}

void config_file_set(const char* name) {
  strncpy0(file_name, name ? name : "", sizeof file_name - 1);
}

const char* config_file_name() { return file_name[0] ? file_name : "torva.conf"; }
const char* config_file() { return config_file_name(); }

const char* config_path(const char* name) {
  static char buf[PATH_MAX_TEXT + 1];
  return join_path(buf, config_str(cfg::CONFIG), name);
}

const char* history_path(const char* name) {
  static char buf[PATH_MAX_TEXT + 1];
  return join_path(buf, config_str(cfg::HISTORY), name);
}

const char* work_path(const char* name) {
  static char buf[PATH_MAX_TEXT + 1];
  return join_path(buf, config_str(cfg::WORKAREA), name);
}

const char* log_path(const char* name) {
  static char buf[PATH_MAX_TEXT + 1];
  return join_path(buf, config_str(cfg::LOGDIR), name);
}

// The spool area directories as the configuration names them: area 0 is
// SPOOL, areas 1..29 are SPOOL2..SPOOL30; the list ends at the first SPOOLn
// without a value. Weak: programs that link the store get its own, which
// also knows the areas it found.
__attribute__((weak)) const char* db_area_dir(int area) {
  static char dir[300];
  if (area == 0) {
    strncpy0(dir, config_dir(cfg::SPOOL), sizeof dir - 1);
    return dir;
  }
  for (int n = 1; n <= area && n < 30; n++) {
    char key[16];
    std::snprintf(key, sizeof key, "SPOOL%d", n + 1);
    int k = config_key(key);
    if (k < 0 || !config_str(static_cast<cfg>(k))[0]) break;
    if (n == area) {
      strncpy0(dir, config_dir(static_cast<cfg>(k)), sizeof dir - 1);
      return dir;
    }
  }
  return "CORRUPT_IDX_ENTRY";
}

const char* spool_path(int area, const char* name) {
  static char buf[PATH_MAX_TEXT + 1];
  return join_path(buf, db_area_dir(area), name);
}

const char* fts_path(const char* name) {
  static char buf[PATH_MAX_TEXT + 1];
  return join_path(buf, fts_directory(), name);
}

const char* prog_path(const char* name) {
  static char buf[PATH_MAX_TEXT + 1];
  return join_path(buf, config_str(cfg::CONFIG), name);
}

const char* fts_directory() {
  const char* fts = config_str(cfg::FTS_DIR);
  return fts[0] ? fts : config_str(cfg::WORKAREA);
}

int schedule_list_match(int n, const char* list) {
  char items[101];
  strncpy0(items, list ? list : "", sizeof items - 1);
  char number[16];
  std::snprintf(number, sizeof number, "%d", n);
  char* item_list[60];  // 100 characters hold at most 50 items
  int count = lib_tokenize(items, item_list, ",", 60);
  for (int k = 0; k < count; k++) {
    const char* item = item_list[k];
    const char* dash = std::strchr(item, '-');
    if (dash) {
      int a = std::atoi(item);
      int b = std::atoi(dash + 1);
      // a > b wraps round midnight (22-2); a == b is that value only.
      if (a <= b ? (n >= a && n <= b) : (n >= a || n <= b)) return 1;
    } else if (pattern_match(item, number)) {
      return 1;
    }
  }
  return 0;
}

namespace {

// Matches the minutes and hours lists of a spec against the local time now;
// the minutes list is replaced by "*" when any_minute.
int schedule_check(const char* spec, bool any_minute) {
  // "0, 30 *": the blank after a comma does not end the minutes list.
  char tidy[300];
  strncpy0(tidy, spec ? spec : "", sizeof tidy - 1);
  pattern_list_tidy(tidy);
  char minutes[100];
  char hours[100];
  strncpy0(minutes, lib_word(tidy, 0), sizeof minutes - 1);
  strncpy0(hours, lib_word(tidy, 1), sizeof hours - 1);
  time_t t = now();
  struct tm tm;
  if (!localtime_r(&t, &tm)) return 0;
  if (!any_minute && !schedule_list_match(tm.tm_min, minutes)) return 0;
  return schedule_list_match(tm.tm_hour, hours);
}

}  // namespace

int schedule_match(const char* spec) { return schedule_check(spec, false); }
int schedule_match_hours(const char* spec) { return schedule_check(spec, true); }
