// Configuration: torva.conf, its key table, the path builders and the
// schedules of the timed settings.
//
// torva.conf: one setting a line, "KEY value". The key is the first word (any
// case; NNTP_SUCK and NNTP_SUCK1 stand for NNTP_FEEDER), the value the rest of
// the line without its leading and trailing blanks and tabs, at most 399
// characters. A first word beginning with "#" makes a comment. Lines are read
// whole whatever their length, and a CR before the line end is dropped.
#include "lib/config.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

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
constexpr int BOOL_SCAN = 30;       // characters of a value searched for the boolean words
constexpr int PATH_MAX_TEXT = 299;  // characters of a built path

constexpr const char* key_names[] = {
#define CONFIG_KEY(name) #name,
#include "lib/config_keys.h"
#undef CONFIG_KEY
};
constexpr int KEY_COUNT = static_cast<int>(cfg::KEY_COUNT);
static_assert(std::size(key_names) == KEY_COUNT);
static_assert(KEY_COUNT <= SLOTS);

// Keys true when the file has no line for them.
constexpr cfg default_true[] = {
    cfg::TCP_NODELAY, cfg::LOG_NNTP,  cfg::LIVE_STREAM, cfg::REJECT_ADDHIST, cfg::AUTH_NOGROUP,
    cfg::LOG_FILES,   cfg::POST_REC,  cfg::GSTAT,       cfg::XREF_ALWAYS,    cfg::HIDE_QUEUE,
    cfg::POST_CANCEL, cfg::CONTROL_ME, cfg::ACCESS_FORWARD, cfg::TIMING,
};

// The value store. Strings are mem_strdup copies (kind DB) that are never
// freed: callers may keep a text across a reload.
struct value_store {
  const char* text[SLOTS];  // null while the file has no line for the key
  int flag[SLOTS];          // the boolean, 0 or 1
  long num[SLOTS];          // the text read as a number once (commands ask per call)
  int line[SLOTS];          // line of the file the text came from, 0 for none
  bool loaded;              // read once (set before reading, so reads during it don't recurse)
  long item_max;            // cached config_item_max, 0 = not computed
};
value_store store;

char file_name[4096];  // set by the start-up code; empty: "torva.conf"

int slot(cfg key) {
  int i = static_cast<int>(key);
  return (i >= 0 && i < KEY_COUNT) ? i : -1;
}

void ensure_loaded() {
  if (!store.loaded) config_read();
}

// The key of a name of that length (any case, at most 100 characters
// compared), with the aliases of the first upstream feeder; -1 when the name
// is in no table entry.
int lookup(const char* name, size_t length) {
  char buf[KEY_MAX + 1];
  size_t n = std::min<size_t>(length, KEY_MAX);
  for (size_t k = 0; k < n; k++) buf[k] = static_cast<char>(lib_toupper(name[k]));
  std::string_view upper(buf, n);
  if (upper == "NNTP_SUCK" || upper == "NNTP_SUCK1") return static_cast<int>(cfg::NNTP_FEEDER);
  for (int i = 0; i < KEY_COUNT; i++)
    if (upper == key_names[i]) return i;
  return -1;
}

// The boolean words are searched in the first characters of the value: "false"
// clears, then "true" or "on" anywhere sets (so "none" reads as true). A value
// with none of them leaves the boolean as it was.
void apply_bool(int i, std::string_view value) {
  char low[BOOL_SCAN + 1];
  size_t n = std::min<size_t>(value.size(), BOOL_SCAN);
  for (size_t k = 0; k < n; k++) low[k] = static_cast<char>(lib_tolower(value[k]));
  low[n] = 0;
  if (std::strstr(low, "false")) store.flag[i] = 0;
  if (std::strstr(low, "true") || std::strstr(low, "on")) store.flag[i] = 1;
}

void set_text(int i, const char* value) {
  store.text[i] = mem_strdup(value, SK_DB);
  store.num[i] = std::atol(value);
}

void parse_line(int number, const std::string& line) {
  const char* word = line.c_str() + std::strspn(line.c_str(), " \t");
  size_t length = std::strcspn(word, " \t");
  if (length == 0 || word[0] == '#') return;

  int i = lookup(word, length);
  if (i < 0) {
    std::fprintf(stderr, "lib: Configuration line problem line %d {%s} len=%d char=%d\n", number,
                 line.c_str(), static_cast<int>(line.size()),
                 line.empty() ? 0 : static_cast<unsigned char>(line[0]));
    return;
  }

  const char* rest = word + length;
  char value[VALUE_MAX + 1];
  strncpy0(value, rest + std::strspn(rest, " \t"), VALUE_MAX);
  lib_trim(value);
  set_text(i, value);
  store.line[i] = number + 1;  // the console message counts from 0
  apply_bool(i, value);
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

void set_default_text(cfg key, const char* text) {
  int i = slot(key);
  if (!store.text[i]) set_text(i, text);
}

void set_defaults() {
  set_default_text(cfg::MANAGER, "usenet");
  set_default_text(cfg::MYNAME, nntp_hostname());
  set_default_text(cfg::FROM, "TORVA");
  set_default_text(cfg::DF, "df");
  set_default_text(cfg::FUTURE_LIMIT, "86400");
  for (cfg key : default_true)
    if (!store.text[slot(key)]) store.flag[slot(key)] = 1;
  if (store.text[slot(cfg::FTS_DIR)]) store.flag[slot(cfg::FTS_EXPIRE)] = 1;
  store.flag[slot(cfg::DB_SPLIT)] = 0;
}

// dir + "/" (when dir is not empty and lacks it) + name, cut at 299.
const char* join_path(char (&out)[PATH_MAX_TEXT + 1], const char* dir, const char* name) {
  size_t d = std::strlen(dir);
  const char* sep = (d > 0 && dir[d - 1] != '/') ? "/" : "";
  std::snprintf(out, sizeof out, "%s%s%s", dir, sep, name ? name : "");
  return out;
}

}  // namespace

const char* config_key_name(cfg key) {
  int i = slot(key);
  return i < 0 ? "" : key_names[i];
}

int config_key(const char* name) { return name ? lookup(name, std::strlen(name)) : -1; }

namespace {
int generation = 0;
}  // namespace

int config_generation() { return generation; }

void config_read() {
  generation++;
  bool reload = store.loaded;
  store.item_max = 0;
  store.loaded = true;

  std::vector<std::string> lines;
  if (!load_lines(config_file_name(), &lines) || lines.empty()) {
    std::fprintf(stderr, "Unable to find config file {%s} \n", config_file_name());
    // A running server keeps its settings rather than dying on a reload.
    if (reload) {
      emsg("Unable to find config file {%s} \n", config_file_name());
      return;
    }
    std::exit(1);
  }

  for (int i = 0; i < SLOTS; i++) {
    store.text[i] = nullptr;
    store.num[i] = 0;
    store.flag[i] = 0;
    store.line[i] = 0;
  }
  for (size_t n = 0; n < lines.size(); n++) parse_line(static_cast<int>(n), lines[n]);
  set_defaults();
}

void config_defaults_only() {
  generation++;
  store.item_max = 0;
  store.loaded = true;
  for (int i = 0; i < SLOTS; i++) {
    store.text[i] = nullptr;
    store.num[i] = 0;
    store.flag[i] = 0;
  }
  set_defaults();
}

const char* config_str(cfg key) {
  ensure_loaded();
  int i = slot(key);
  return (i < 0 || !store.text[i]) ? "" : store.text[i];
}

int config_line(cfg key) {
  ensure_loaded();
  int i = slot(key);
  return i < 0 ? 0 : store.line[i];
}

int config_bool(cfg key) {
  ensure_loaded();
  int i = slot(key);
  return i < 0 ? 0 : store.flag[i];
}

long config_num(cfg key) {
  ensure_loaded();
  int i = slot(key);
  return i < 0 ? 0 : store.num[i];
}

const char* config_dir(cfg key) {
  static char buf[PATH_MAX_TEXT + 1];
  return join_path(buf, config_str(key), "");
}

long config_item_max() {
  ensure_loaded();
  if (store.item_max == 0) {
    long n = config_num(cfg::ITEM_MAX);
    // A negative size would refuse every article: read it as unset.
    if (n <= 0) n = 1000000;
    store.item_max = std::min(n, 10000000L);
  }
  return store.item_max;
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
