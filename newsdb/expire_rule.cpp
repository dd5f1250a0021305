#include "newsdb/expire_rule.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "lib/conf_refusal.h"
#include "lib/config.h"
#include "lib/crash_point.h"
#include "lib/hooks.h"
#include "lib/lib_file.h"
#include "lib/lib_text.h"
#include "lib/lib_time.h"
#include "lib/log.h"
#include "lib/mem.h"
#include "lib/sary.h"
#include "newsdb/hist.h"
#include "newsdb/hist_maint.h"
#include "newsdb/xover_cache.h"
#include "store/db_cancel.h"
#include "store/diskuse.h"
#include "store/expire_conf.h"
#include "store/expire_pace.h"
#include "store/gage.h"
#include "store/group.h"
#include "store/group_access.h"
#include "store/match_list.h"
#include "store/pile_rule.h"
#include "store/store_hooks.h"

namespace {

constexpr int CACHE_SECONDS = 560;
constexpr int PAIRS_MAX = 800;
constexpr size_t LINE_NEW_MAX = 9000;
constexpr int TEXT_MAX = 599;
constexpr int UPTO_MAX = 999;
constexpr int PATTERN_MAX = 400;
constexpr int SPLIT_LIST_MAX = 5000;
constexpr int WORDS_MAX = 200;

struct rule_state {
  string_array* lines = nullptr;  // expire.conf
  bool loaded = false;            // a load was accepted in this process
  int64_t remember = 0;           // days; never reset by a reload
  int use = 0;                    // spool use, percent
  int64_t total = 0;              // MB of the last total line
  long reserve = 0;
  expire_rule current = EXPIRE_RULE_DEFAULTS;
  expire_rule* cache = nullptr;   // one slot per group number (memory kind EXPIRE)
  uint8_t* cached = nullptr;      // the slot holds values
  int slots = 0;
  int reference = 0;              // use when the cache was last emptied
  time_t emptied_at = 0;
  bool remember_warned = false;
  char trace[TEXT_MAX + 1] = {};
  bool trace_on = false;
  bool line_traced = false;       // the line being decided holds the trace text
  char pattern[TEXT_MAX + 1] = {};  // expire-groups pattern, lower-cased
  bool pattern_on = false;
  uint8_t* split = nullptr;       // split flag per group number
  int32_t* lowest = nullptr;      // lowest number per group (pile expiry), -1
  int split_slots = 0;
  FILE* fts_new = nullptr;        // expire.new while a pass appends
  expire_counters counts = {};
};
rule_state rs;

void lines_ready() {
  if (!rs.lines) expire_rules_load();
}

// Splits text into words at the separators (the text is changed); the count.
int split_words(char* text, char** words, const char* separators) {
  return lib_tokenize(text, words, separators, WORDS_MAX);
}

const char* first_word_lower(const char* line, char (&out)[TEXT_MAX + 1]) {
  char copy[TEXT_MAX + 1];
  strncpy0(copy, line, TEXT_MAX);
  char* words[WORDS_MAX];
  int n = split_words(copy, words, " \t\r\n");
  strncpy0(out, n > 0 ? words[0] : "", TEXT_MAX);
  lib_lower(out);
  return out;
}

void cache_empty() {
  if (rs.cached && rs.slots > 0) std::memset(rs.cached, 0, static_cast<size_t>(rs.slots));
}

void cache_ready() {
  if (rs.cache) return;
  rs.slots = std::max(group_max(), group_count());
  if (rs.slots <= 0) rs.slots = 1;
  rs.cache = static_cast<expire_rule*>(MEM_ALLOC(sizeof(expire_rule) * static_cast<size_t>(rs.slots), MK_EXPIRE));
  rs.cached = static_cast<uint8_t*>(MEM_ALLOC(static_cast<size_t>(rs.slots), MK_EXPIRE));
  cache_empty();
}

// The keywords of an upto line that take a number, and how it is read:
// days (fractions where allowed) become hours, counts stay as written.
struct upto_field {
  const char* keyword;
  bool fraction;     // the value may have a decimal point
  int per_unit;      // hours per day, or 1 for an article count
  const char* what;  // for the refusal
  int64_t expire_rule::*member;
};
constexpr upto_field UPTO_FIELDS[] = {
    {"keep", true, 24, "a number of days", &expire_rule::keep},
    {"default", true, 24, "a number of days", &expire_rule::deflt},
    {"purge", true, 24, "a number of days", &expire_rule::purge},
    {"maxitems", false, 1, "a whole number of articles", &expire_rule::maxitems},
    {"minitems", false, 1, "a whole number of articles", &expire_rule::minitems},
    {"unread", false, 24, "a whole number of days", &expire_rule::unread},
};

// The words of upto lines that take no value.
bool upto_flag(const char* keyword) { return std::strcmp(keyword, "split") == 0; }

const upto_field* upto_field_of(const char* keyword) {
  for (const upto_field& f : UPTO_FIELDS)
    if (std::strcmp(f.keyword, keyword) == 0) return &f;
  return nullptr;
}

// The value of a number the load accepted, in the field's unit: hours are
// truncated toward zero; past the limit it is for ever.
int64_t field_value(const char* word, bool fraction, int per_unit) {
  double v = 0;
  if (expire_conf_number(word, fraction, &v) != conf_number::ok) return EXPIRE_FOREVER;
  return static_cast<int64_t>(v * per_unit);
}

int64_t whole_value(const char* word) {
  double v = 0;
  conf_number r = expire_conf_number(word, false, &v);
  return r == conf_number::beyond ? EXPIRE_FOREVER : static_cast<int64_t>(v);
}

// Applies an upto line to the group being decided (its lower-cased name).
void apply_upto(const char* line, const char* name) {
  if (rs.remember == 0 && !rs.remember_warned) {
    wmsg("expire: Must define remember at top of expire file\n");
    rs.remember_warned = true;
  }
  char copy[UPTO_MAX + 1];
  strncpy0(copy, line, UPTO_MAX);
  char* words[WORDS_MAX];
  int n = split_words(copy, words, " \t\n");
  if (n < 2) return;
  if (whole_value(words[1]) <= rs.use) return;
  char shown[TEXT_MAX + 1];
  strncpy0(shown, line, TEXT_MAX);
  if (n < 3) {
    emsg("fatal: groups must be second word in expire.conf (%s)\n", shown);
    return;
  }
  if (lib_strcasecmp(words[2], "groups") != 0) {
    emsg("fatal2: groups must be second word in expire.conf (%s)\n", shown);
    return;
  }
  if (n < 4) {
    emsg("fatal3: groups must be second word in expire.conf (%s) \n", shown);
    return;
  }
  char patterns[PATTERN_MAX + 1];
  strncpy0(patterns, words[3], PATTERN_MAX);
  if (!match_list(patterns, name)) return;
  rs.current = EXPIRE_RULE_DEFAULTS;
  for (int i = 4; i < n; i++) {
    char key[TEXT_MAX + 1];
    strncpy0(key, words[i], TEXT_MAX);
    lib_lower(key);
    if (upto_flag(key)) continue;
    if (i + 1 >= n) {
      emsg("Syntax error in expire.conf\n");
      return;
    }
    const char* value = words[++i];
    if (const upto_field* f = upto_field_of(key))
      rs.current.*f->member = field_value(value, f->fraction, f->per_unit);
    else
      emsg("Syntax error in expire.conf {%s} \n", key);
  }
}

// The total line: the use percentage of a spool of MB megabytes.
void apply_total(const char* line, int index, const char* word) {
  char copy[TEXT_MAX + 1];
  strncpy0(copy, line, TEXT_MAX);
  char* words[WORDS_MAX];
  int n = split_words(copy, words, " \t\r\n");
  int64_t mb = n > 1 ? whole_value(words[1]) : 0;
  if (mb <= 0) {
    // No spool size to divide by.
    emsg("expire: syntax error in expire.conf line %d (%s)\n", index, word);
    return;
  }
  rs.total = mb;
  rs.use = static_cast<int>(diskuse_get() / 10 / mb);
}

// A remember line's days, when it has a value.
void remember_read(const char* line) {
  char copy[TEXT_MAX + 1];
  strncpy0(copy, line, TEXT_MAX);
  char* words[WORDS_MAX];
  if (split_words(copy, words, " \t\r\n") > 1) rs.remember = whole_value(words[1]);
}

// Walks the file for one group: the current rule.
void rule_walk(const char* name) {
  rs.current = EXPIRE_RULE_DEFAULTS;
  for (int i = 0; i < sary_count(rs.lines); i++) {
    const char* line = sary_get(rs.lines, i);
    if (!line) continue;
    char word[TEXT_MAX + 1];
    first_word_lower(line, word);
    if (!word[0] || word[0] == '#') continue;
    if (std::strcmp(word, "upto") == 0) {
      apply_upto(line, name);
    } else if (std::strcmp(word, "remember") == 0) {
      remember_read(line);
    } else if (std::strcmp(word, "total") == 0) {
      apply_total(line, i, word);
    } else if (std::strcmp(word, "reserve") == 0 || std::strcmp(word, "pile") == 0) {
      continue;
    } else {
      emsg("expire: syntax error in expire.conf line %d (%s)\n", i, word);
    }
  }
}

// The values past the limit already logged (their line and keyword): each
// is logged once, not at every load.
std::set<std::string>& beyond_warned() {
  static std::set<std::string> warned;
  return warned;
}

// Checks one number of line `index` (0-based) for the load: false with the
// reason when it is not valid for its field.
bool number_check(const char* path, int index, const char* line, const char* keyword, const char* value,
                  bool fraction, const char* what, std::string* reason) {
  double v = 0;
  conf_number r = expire_conf_number(value, fraction, &v);
  if (r == conf_number::bad) {
    char text[TEXT_MAX * 2 + 200];
    std::snprintf(text, sizeof text, "%s line %d: %s %.100s is not %s", path, index + 1, keyword, value, what);
    *reason = text;
    return false;
  }
  if (r == conf_number::beyond) {
    if (beyond_warned().insert(std::string(line) + "|" + keyword).second)
      wmsg("expire: %s line %d: %s %.100s is beyond %.0f, read as for ever\n", path, index + 1, keyword, value,
           EXPIRE_CONF_LIMIT);
  }
  return true;
}

// Every line as the rule walk will read it: its first word one the walk
// knows, an upto line with its groups word and patterns and only known
// keywords, each with its value, and every number of the remember, total and
// upto lines valid for its field; pile lines are checked by the pile rules.
// false with the reason of the first that is not.
bool lines_check(string_array* lines, const char* path, std::string* reason) {
  auto refuse = [&](int index, const std::string& why) {
    *reason = std::string(path) + " line " + std::to_string(index + 1) + ": " + why;
    return false;
  };
  for (int i = 0; i < sary_count(lines); i++) {
    const char* line = sary_get(lines, i);
    if (!line) continue;
    char word[TEXT_MAX + 1];
    first_word_lower(line, word);
    if (!word[0] || word[0] == '#' || std::strcmp(word, "reserve") == 0 || std::strcmp(word, "pile") == 0)
      continue;
    bool upto = std::strcmp(word, "upto") == 0;
    if (!upto && std::strcmp(word, "remember") != 0 && std::strcmp(word, "total") != 0)
      return refuse(i, std::string("unknown word ") + word + " (remember, total, reserve, upto, pile)");
    char copy[UPTO_MAX + 1];
    strncpy0(copy, line, upto ? UPTO_MAX : TEXT_MAX);
    char* words[WORDS_MAX];
    int n = split_words(copy, words, upto ? " \t\n" : " \t\r\n");
    if (n < 2) return refuse(i, std::string(word) + " needs a value");
    const char* what = upto ? "a whole percentage" : std::strcmp(word, "total") == 0 ? "a whole number of MB"
                                                                                     : "a whole number of days";
    if (!number_check(path, i, line, word, words[1], false, what, reason)) return false;
    if (std::strcmp(word, "total") == 0 && whole_value(words[1]) <= 0)
      return refuse(i, std::string("total ") + words[1] + ": the spool size must be above 0");
    if (!upto) continue;
    if (n < 3 || lib_strcasecmp(words[2], "groups") != 0)
      return refuse(i, std::string("upto ") + words[1] + ": the word after the percentage must be groups");
    if (n < 4) return refuse(i, std::string("upto ") + words[1] + " groups: needs the group patterns");
    for (int k = 4; k < n; k++) {
      char key[TEXT_MAX + 1];
      strncpy0(key, words[k], TEXT_MAX);
      lib_lower(key);
      if (upto_flag(key)) continue;
      const upto_field* f = upto_field_of(key);
      if (!f)
        return refuse(i, std::string("unknown word ") + key +
                             " (keep, default, purge, maxitems, minitems, unread, split)");
      if (k + 1 >= n) return refuse(i, std::string(key) + " needs a value");
      if (!number_check(path, i, line, key, words[++k], f->fraction, f->what, reason)) return false;
    }
  }
  return true;
}

// True when a line that arrived at `arrival` is older than remember days.
bool remember_passed(time_t arrival, time_t t) {
  if (rs.remember >= EXPIRE_FOREVER / 86400) return false;
  return arrival < t - static_cast<time_t>(rs.remember) * 86400;
}

// One recorded pair of the line being decided.
struct pair_entry {
  int group;
  int number;
  bool deleted;
  bool named;  // the expire-groups pattern names its group
  char name[GROUP_NAME_EXPIRE_MAX + 1];
};
pair_entry pairs[PAIRS_MAX + 1];

// 1 when every recorded pair of the line is deleted.
bool whole_line(int count) {
  for (int i = 0; i < count; i++)
    if (!pairs[i].deleted) return false;
  return true;
}

// 1 when the expire-groups pattern names the group (by its history name).
bool pattern_names(const char* name) {
  if (!rs.pattern_on) return false;
  char lower[GROUP_NAME_EXPIRE_MAX + 1];
  strncpy0(lower, name, GROUP_NAME_EXPIRE_MAX);
  lib_lower(lower);
  return match_list(rs.pattern, lower) != 0;
}

// Writes the line with its pairs that were not deleted to the new history;
// the deleted ones go to the kill list when `kill`, and count as kills. The
// first pair frees the article's bytes only when every pair goes; alone it
// goes as a link, the bytes staying for the groups that keep the article.
void write_kept_pairs(const char* line, int count, bool kill) {
  const char* tab = std::strchr(line, '\t');
  tab = tab ? std::strchr(tab + 1, '\t') : nullptr;
  if (!tab) {
    emsg("fatal: history file corrupt, ignoring line\n");
    return;
  }
  size_t prefix = static_cast<size_t>(tab - line) + 1;
  if (prefix > LINE_NEW_MAX) {
    emsg("fatal: History corrupt, ignoring line\n");
    return;
  }
  static char rewritten[LINE_NEW_MAX + GROUP_NAME_EXPIRE_MAX + 32];
  std::memcpy(rewritten, line, prefix);
  size_t length = prefix;
  bool first_kept = true;
  for (int i = 0; i < count && length < LINE_NEW_MAX; i++) {
    const pair_entry& p = pairs[i];
    if (p.deleted) {
      if (kill) kill_add(p.group, p.number, i == 0 && whole_line(count) ? 0 : 1);
      rs.counts.kills++;
      continue;
    }
    int n = std::snprintf(rewritten + length, sizeof rewritten - length, "%s%s/%d", first_kept ? "" : " ", p.name,
                          p.number);
    if (n > 0) length += static_cast<size_t>(n);
    first_kept = false;
  }
  rewritten[length] = 0;
  if (!addrec(rewritten)) expire_fail("Writing new history file");
}

const char* fts_new_path(char (&buf)[600]) {
  std::snprintf(buf, sizeof buf, "%s", fts_path("expire.new"));
  return buf;
}

}  // namespace

expire_counters& expire_counts() { return rs.counts; }

int expire_init() {
  if (rs.split) return 1;
  rs.split_slots = std::max(group_max(), 1);
  rs.split = static_cast<uint8_t*>(MEM_ALLOC(static_cast<size_t>(rs.split_slots), MK_EXPIRE));
  std::memset(rs.split, 0, static_cast<size_t>(rs.split_slots));
  rs.lowest = static_cast<int32_t*>(MEM_ALLOC(sizeof(int32_t) * static_cast<size_t>(rs.split_slots), MK_EXPIRE));
  std::fill(rs.lowest, rs.lowest + rs.split_slots, -1);
  return 1;
}

int expire_rules_load() {
  const char* path = config_path("expire.conf");
  string_array* lines = sary_new();
  // A server may run without the file: every group gets the defaults.
  if (file_exists(path))
    sary_load_long(lines, path);
  else
    imsg("expire: no %s, every group expires by the default rule\n", path);
  std::string reason;
  bool numbers_ok = lines_check(lines, path, &reason);
  conf_refusal_set(path, reason);
  if (!numbers_ok) emsg("expire: %s\n", reason.c_str());
  // The pile rules refuse a file of their own (and end a first load).
  if (!numbers_ok || pile_rules_load() != 1) {
    sary_free(lines);
    if (rs.loaded) {
      emsg("expire: %s not loaded, the rules in force stay\n", path);
    } else if (!numbers_ok) {
      // Rules made of defaults would expire what the file meant to keep.
      torva_exit(reason.c_str(), __FILE_NAME__, __LINE__);
    }
    return 0;
  }
  if (rs.lines) sary_free(rs.lines);
  rs.lines = lines;
  rs.loaded = true;
  // The remember line holds for lines without groups too, which no rule
  // walk reads it for.
  for (int i = 0; i < sary_count(rs.lines); i++) {
    const char* line = sary_get(rs.lines, i);
    char word[TEXT_MAX + 1];
    if (line && std::strcmp(first_word_lower(line, word), "remember") == 0) remember_read(line);
  }
  expire_rule_cache_clear();
  return 1;
}

int expire_rules_loaded() { return rs.loaded ? 1 : 0; }

void expire_rules_limit_note() {
  if (ispile()) return;
  lines_ready();
  // By the lines, not group by group: a start must not walk every group's
  // rule. Groups whose rule names no maxitems, and groups no rule matches
  // unless a last-resort "upto 100 groups *" does, keep only the built-in.
  std::string without;
  bool any_rule = false, catch_all = false;
  for (int i = 0; i < sary_count(rs.lines); i++) {
    const char* line = sary_get(rs.lines, i);
    char word[TEXT_MAX + 1];
    if (!line || std::strcmp(first_word_lower(line, word), "upto") != 0) continue;
    any_rule = true;
    char copy[UPTO_MAX + 1];
    strncpy0(copy, line, UPTO_MAX);
    char* words[WORDS_MAX];
    int n = split_words(copy, words, " \t\r\n");
    bool named = false;
    for (int k = 4; k + 1 < n; k++)
      if (lib_strcasecmp(words[k], "maxitems") == 0) named = true;
    if (n >= 4 && std::strcmp(words[3], "*") == 0 && whole_value(words[1]) >= 100) catch_all = true;
    if (!named) without += (without.empty() ? "" : ", ") + std::to_string(i + 1);
  }
  long long kept = static_cast<long long>(EXPIRE_RULE_DEFAULTS.maxitems);
  if (!any_rule)
    wmsg("limits: expire.conf has no upto rule: an expire keeps only the newest %lld articles of each group\n", kept);
  else if (!without.empty())
    wmsg("limits: an expire keeps only the newest %lld articles of the groups whose expire.conf rule (line %s) names "
         "no maxitems%s\n",
         kept, without.c_str(), catch_all ? "" : ", and of groups no rule matches");
  else if (!catch_all)
    wmsg("limits: an expire keeps only the newest %lld articles of groups no expire.conf rule matches\n", kept);
}

void expire_rules_reset() {
  if (rs.lines) sary_free(rs.lines);
  rs.lines = nullptr;
  rs.loaded = false;
  rs.remember = 0;
  beyond_warned().clear();
  expire_rule_cache_clear();
}

void expire_rule_cache_clear() {
  cache_empty();
  rs.emptied_at = now();
}

void expire_use_set(int percent) { rs.use = percent; }
int expire_use() { return rs.use; }
void expire_use_reference_set(int percent) { rs.reference = percent; }
int64_t expire_remember() { return rs.remember; }
const expire_rule& expire_rule_current() { return rs.current; }

void expire_rule_for_group(int g) {
  if (g < 0 || g >= group_count()) return;
  lines_ready();
  cache_ready();
  time_t t = now();
  if (t - rs.emptied_at > CACHE_SECONDS) {
    cache_empty();
    rs.reference = rs.use;
    rs.emptied_at = t;
  }
  if (rs.reference - rs.use > 1) {
    imsg("expire: Disk usage changed, using new rules %d%%->%d%%\n", rs.reference, rs.use);
    cache_empty();
    rs.reference = rs.use;
    rs.emptied_at = t;
  }
  if (g < rs.slots && rs.cached[g]) {
    rs.current = rs.cache[g];
    return;
  }
  char name[GROUP_NAME_EXPIRE_MAX + 1];
  strncpy0(name, group_name(g), GROUP_NAME_EXPIRE_MAX);
  rule_walk(name);
  if (g < rs.slots) {
    rs.cache[g] = rs.current;
    rs.cached[g] = 1;
  }
}

int expire_decide(int g, int n, time_t arrival, time_t expiry) {
  if (g < 0) return 1;
  time_t t = now();
  int64_t age = static_cast<int64_t>((t - arrival) / 3600);
  int64_t distance = static_cast<int64_t>(getend(g)) - n;
  bool cached = iscachedreal(g) != 0;
  const expire_rule& r = rs.current;
  int decision;
  const char* tag;
  if (age > r.unread && !cached) {
    decision = 1, tag = "del:unread";
  } else if (distance < r.minitems) {
    decision = 0, tag = "leave:minitems";
  } else if (distance >= r.maxitems && expiry == 0) {
    decision = 1, tag = "del:maxitems";
  } else if (r.purge != 0 && age > r.purge) {
    decision = 1, tag = "del:purge";
  } else if (age < r.keep) {
    decision = 0, tag = "leave:keep";
  } else if (expiry != 0 && t < expiry) {
    decision = 0, tag = "leave:expire";
  } else if (expiry != 0) {
    decision = 1, tag = "del:expire";
  } else if (age > r.deflt) {
    decision = 1, tag = "del:default";
  } else {
    decision = 0, tag = "leave:no_rule";
  }
  if (rs.line_traced)
    imsg("Expire: end=%d, age=%lld, exp=%ld, now=%ld, K:%lld D:%lld P:%lld Min:%lld Max:%lld %s:%d u:%lld %s\n",
         getend(g), static_cast<long long>(age / 24), static_cast<long>(expiry), static_cast<long>(t),
         static_cast<long long>(r.keep / 24), static_cast<long long>(r.deflt / 24),
         static_cast<long long>(r.purge / 24), static_cast<long long>(r.minitems),
         static_cast<long long>(r.maxitems), group_name(g), n, static_cast<long long>(r.unread / 24), tag);
  return decision;
}

void expire_item(const char* line) {
  time_t t = now();
  time_t arrival = hist_line_arrival(line);
  time_t expiry = hist_line_expires(line);
  rs.line_traced = rs.trace_on && std::strstr(line, rs.trace) != nullptr;
  if (debug_on()) debugmsg("expire: Expire line %s\n", line);
  int count = 0;
  bool any_deleted = false;
  for (const char* name = hist_groupfirst(line); name; name = hist_groupnext()) {
    rs.counts.examined++;
    int number = hist_groupnum();
    int g = group_find(name);
    if (g < 0) {
      imsg("Couldn't find group {%s} \n", name);
      continue;
    }
    expire_rule_for_group(g);
    pair_entry& p = pairs[count++];
    p.group = g;
    p.number = number;
    strncpy0(p.name, name, GROUP_NAME_EXPIRE_MAX);
    // The pattern takes its groups' listings; the other groups keep theirs
    // by their rules.
    p.named = pattern_names(name);
    p.deleted = p.named;
    if (!p.deleted && expire_decide(g, number, arrival, expiry) == 1) {
      if (expiry <= 0) gage_sample(g, static_cast<long>(t - arrival));
      if (debug_on()) {
        const expire_rule& r = rs.current;
        debugmsg("expire_item: Rules max %lld min %lld  keep %lld xnormal %lld purge %lld, arrived %ld, expires %ld, "
                 "unread %lld \n",
                 static_cast<long long>(r.maxitems), static_cast<long long>(r.minitems),
                 static_cast<long long>(r.keep), static_cast<long long>(r.deflt), static_cast<long long>(r.purge),
                 static_cast<long>(arrival), static_cast<long>(expiry), static_cast<long long>(r.unread));
      }
      p.deleted = true;
    }
    if (p.deleted) {
      any_deleted = true;
      xover_cache_drop(g, number);
      rs.counts.expired++;
      if (debug_on()) debugmsg("expire: Expiring item %s %d \n", name, number);
    }
    if (count > PAIRS_MAX) {
      emsg("expire: ng exceeded %d \n", count);
      return;
    }
  }
  if (count == 0) {
    rs.counts.nogroups++;
    // Remembered as the remember rule says, expire_groups or not: a
    // forgotten id would be taken again when re-offered.
    if (remember_passed(arrival, t)) {
      rs.counts.forgotten++;
      return;
    }
    if (!addrec(line)) expire_fail("Writing new history file");
    return;
  }
  if (any_deleted && config_bool(cfg::EXPIRE_ANY)) {
    for (int i = 0; i < count; i++) pairs[i].deleted = true;
  }
  // The first pair names the stored copy: by the rules it goes only with
  // all the links.
  bool all = true;
  for (int i = 1; i < count; i++) all = all && pairs[i].deleted;
  if (!all && !pairs[0].named) pairs[0].deleted = false;
  any_deleted = false;
  for (int i = 0; i < count; i++) any_deleted = any_deleted || pairs[i].deleted;
  if (whole_line(count)) {
    rs.counts.whole++;
    expire_new_add(pairs[0].group, pairs[0].number);
  }
  if (!any_deleted) {
    if (!addrec(line)) expire_fail("Writing new history file");
    return;
  }
  write_kept_pairs(line, count, true);
}

void expire_pile_item(const char* line) {
  rs.line_traced = false;
  if (debug_on()) debugmsg("expire: Expire line %s\n", line);
  int count = 0;
  bool whole = false;
  for (const char* name = hist_groupfirst(line); name; name = hist_groupnext()) {
    rs.counts.examined++;
    int number = hist_groupnum();
    int g = group_find(name);
    if (g < 0) {
      imsg("Couldn't find group {%s} \n", name);
      continue;
    }
    expire_group_low_note(g, number);
    pair_entry& p = pairs[count++];
    p.group = g;
    p.number = number;
    strncpy0(p.name, name, GROUP_NAME_EXPIRE_MAX);
    p.named = pattern_names(name);
    // Only a deleted article takes the line's other pairs with it: a pair
    // below its group's low may be a live cross-post's neighbour, and the
    // pattern's listings went without the article.
    if (pile_deleted_has(g, number)) {
      p.deleted = true;
      whole = true;
    } else {
      p.deleted = p.named || pile_deleted_find(g, number) != 0;
    }
    if (count > PAIRS_MAX) {
      emsg("expire: ng exceeded %d \n", count);
      return;
    }
  }
  time_t t = now();
  if (count == 0) {
    rs.counts.nogroups++;
    if (remember_passed(hist_line_arrival(line), t)) {
      rs.counts.forgotten++;
      return;
    }
    if (!addrec(line)) expire_fail("Writing new history file");
    return;
  }
  if (whole)
    for (int i = 0; i < count; i++) pairs[i].deleted = true;
  bool any = false;
  for (int i = 0; i < count; i++) any = any || pairs[i].deleted;
  if (!any) {
    if (!addrec(line)) expire_fail("Writing new history file");
    return;
  }
  if (pairs[0].deleted && whole) {
    rs.counts.whole++;
    expire_new_add(pairs[0].group, pairs[0].number);
  }
  for (int i = 0; i < count; i++)
    if (pairs[i].deleted) rs.counts.expired++;
  write_kept_pairs(line, count, false);
}

int expire_group_low(int g) {
  if (!rs.lowest || g < 0 || g >= rs.split_slots) return 0;
  return rs.lowest[g];
}

void expire_group_low_reset() {
  expire_init();
  std::fill(rs.lowest, rs.lowest + rs.split_slots, -1);
}

void expire_group_low_note(int g, int n) {
  if (!rs.lowest || g < 0 || g >= rs.split_slots) return;
  if (rs.lowest[g] < 0 || n < rs.lowest[g]) rs.lowest[g] = n;
}

void expire_groups_set(const char* text) {
  strncpy0(rs.pattern, text ? text : "", TEXT_MAX);
  lib_lower(rs.pattern);
  rs.pattern_on = rs.pattern[0] != 0;
}

// ---- The full-text expire list -----------------------------------------------------------

void expire_new_add(int g, int n) {
  if (!config_bool(cfg::FTS_EXPIRE)) return;
  if (!rs.fts_new) {
    char path[600];
    rs.fts_new = std::fopen(fts_new_path(path), "a");
    if (!rs.fts_new) {
      filemsg("Can't append to {%s} \n", path);
      return;
    }
  }
  std::fprintf(rs.fts_new, "%s %d\n", group_name(g), n);
}

void expire_new_move() {
  if (!config_bool(cfg::FTS_EXPIRE)) return;
  if (rs.fts_new) std::fclose(rs.fts_new);
  rs.fts_new = nullptr;
  char from[600], to[600];
  fts_new_path(from);
  std::snprintf(to, sizeof to, "%s", fts_path("expire.del"));
  if (!file_exists(from)) return;
  crash_point("expire_new_move");
  // A link cannot replace an expire.del the full-text job has not taken.
  if (::link(from, to) != 0) {
    filemsg("%s has not been processed by vorn yet\n", to);
    return;
  }
  ::unlink(from);
}

// ---- Split rules ----------------------------------------------------------------------------

void split_rules_load() {
  expire_rules_load();
  if (!config_bool(cfg::DB_SPLIT)) return;
  expire_init();
  imsg("Finding split rules in expire.conf\n");
  std::string list;
  for (int i = 0; i < sary_count(rs.lines); i++) {
    const char* line = sary_get(rs.lines, i);
    if (!line) continue;
    char word[TEXT_MAX + 1];
    first_word_lower(line, word);
    if (std::strcmp(word, "upto") != 0) continue;
    char copy[TEXT_MAX + 1];
    strncpy0(copy, line, TEXT_MAX);
    char* words[WORDS_MAX];
    int n = split_words(copy, words, " \t\r\n");
    bool split = false;
    const char* pattern = nullptr;
    for (int k = 0; k < n; k++) {
      if (lib_strcasecmp(words[k], "split") == 0) split = true;
      if (lib_strcasecmp(words[k], "groups") == 0) pattern = k + 1 < n ? words[k + 1] : "";
    }
    if (split) {
      if (!list.empty()) list += ",";
      list += pattern ? pattern : "";
    }
    if (list.size() > SPLIT_LIST_MAX) break;
  }
  imsg_flush("Split rules (%.100s) \n", list.c_str());
  for (char& c : list) c = static_cast<char>(lib_tolower(static_cast<unsigned char>(c)));
  int found = 0;
  for (int g = 0; g < group_count() && g < rs.split_slots; g++) {
    int on = !list.empty() && match_list(list.c_str(), group_name_lc(g)) ? 1 : 0;
    rs.split[g] = static_cast<uint8_t>(on);
    found += on;
  }
  imsg_flush("Finished finding split rules, found %d groups\n", found);
}

int expire_split_flag(int g) {
  if (!rs.split || g < 0 || g >= rs.split_slots) return 0;
  return rs.split[g];
}

void trace_expire(const char* text) {
  strncpy0(rs.trace, text ? text : "", TEXT_MAX);
  rs.trace_on = true;
}
