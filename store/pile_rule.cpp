/*
 * Turns the pile lines of expire.conf into settings per pile and a pile for each group, and
 * separately keeps a set of deleted articles. A load parses into a pile_parse of its own; if
 * nothing in it was fatal, the rules move to ps, the arrays indexed by pile number are filled and
 * the groups are assigned through gage_set. A refused file leaves the rules of an earlier load in
 * force. The set of deleted articles does not depend on the rules.
 */
#include "store/pile_rule.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "lib/conf_refusal.h"
#include "lib/config.h"
#include "lib/hooks.h"
#include "lib/lib_file.h"
#include "lib/lib_text.h"
#include "lib/log.h"
#include "lib/sary.h"
#include "store/expire_conf.h"
#include "store/gage.h"
#include "store/group_access.h"
#include "store/match_list.h"

namespace {

constexpr int PILE_MAX = 30;
// Pile numbers 0 to 30 index the arrays directly, hence one slot more than the highest number.
constexpr int PILE_SLOTS = PILE_MAX + 1;
constexpr size_t RULES_MAX = 300;
constexpr int PATTERN_MAX = 400;
constexpr int LINE_MAX = 999;
constexpr int TEXT_MAX = 599;
constexpr int WORDS_MAX = 200;

struct pile_rule {
  int32_t number = 0;
  std::string pattern;     // lower-cased match_list patterns
  bool has_pattern = false;
  double use = -1;         // percent of the pile space, -1 unset
  double days = -1;        // -1 unset
  int sort = 0;
  int unread = 0;
};

// One parse of expire.conf.
struct pile_parse {
  std::vector<pile_rule> rules;
  bool upto = false;
  int upto_line = 0;  // the first of each, from 1
  int pile_line = 0;
  bool remember = false;
  bool fatal = false;
  std::string fatal_reason;
};

struct pile_state {
  std::vector<pile_rule> rules;  // rules in force, file order
  double use[PILE_SLOTS];
  double days[PILE_SLOTS];
  int sort[PILE_SLOTS] = {};
  int unread[PILE_SLOTS] = {};
  // Highest pile number plus one, not the number of rules: piles 1 and 7 give 8.
  int count = 0;
  int unread_pile = -1;
  bool on = false;
  bool loaded = false;  // a load has put rules in place in this process
  pile_state() {
    std::fill(std::begin(use), std::end(use), -1.0);
    std::fill(std::begin(days), std::end(days), -1.0);
  }
};
pile_state ps;

std::unordered_set<uint64_t> deleted;

uint64_t pair_key(int g, int n) {
  // The inner casts stop a negative n from spreading sign bits into the group half. Group 2 and
  // number 5 give 0x0000000200000005.
  return (static_cast<uint64_t>(static_cast<uint32_t>(g)) << 32) | static_cast<uint32_t>(n);
}

bool slot_ok(int p) { return p >= 0 && p < PILE_SLOTS; }

void fatal(pile_parse& out, const char* reason) {
  // The first reason is kept, so the report names the earliest cause.
  if (!out.fatal) out.fatal_reason = reason;
  out.fatal = true;
}

// A number of a pile line: false (the file is refused) when it is not a
// valid number for its field.
bool number_read(const char* line, const char* word, bool fraction, double* value, pile_parse& out,
                 conf_number* read = nullptr) {
  // A number beyond the limit still counts as read; callers that care learn of it through the read
  // argument.
  conf_number r = expire_conf_number(word, fraction, value);
  if (read) *read = r;
  if (r != conf_number::bad) return true;
  char reason[TEXT_MAX + 200];
  std::snprintf(reason, sizeof reason, "%.100s is not a %s number in expire.conf pile line (%.200s)", word,
                fraction ? "decimal" : "whole", line);
  emsg("FATAL %s\n", reason);
  fatal(out, reason);
  return false;
}

void line_parse(const char* line, pile_parse& out) {
  char shown[TEXT_MAX + 1];
  strncpy0(shown, line, TEXT_MAX);
  if (!out.remember) wmsg("expire: Must define remember at top of expire file\n");
  char copy[LINE_MAX + 1];
  strncpy0(copy, line, LINE_MAX);
  char* words[WORDS_MAX];
  int n = lib_tokenize(copy, words, " \t\n\r", WORDS_MAX);
  if (n < 2) return;
  pile_rule r;
  double number = 0;
  // A negative number is a pile outside the range, refused by the check
  // below like any other.
  bool negative = words[1][0] == '-';
  // The minus sign is skipped so that the digits can still be checked: -3 is read as 3 and then
  // becomes pile -1.
  if (!number_read(shown, words[1] + (negative ? 1 : 0), false, &number, out)) return;
  // Clamping to 31 before the cast keeps a large value from overflowing int32_t, and 31 still
  // fails the range check below.
  r.number = negative ? -1 : number > PILE_MAX ? PILE_MAX + 1 : static_cast<int32_t>(number);
  if (n < 3) {
    emsg("fatal: groups must be second word in expire.conf (%s)\n", shown);
    return;
  }
  // The keywords may come in any order. Those with a value consume the next word through ++i, so a
  // value is not itself taken for a keyword.
  for (int i = 2; i < n; i++) {
    const char* w = words[i];
    if (lib_strcasecmp(w, "groups") == 0) {
      if (i + 1 >= n) {
        emsg("fatal3: groups must be second word in expire.conf (%s) \n", shown);
        return;
      }
      char pattern[PATTERN_MAX + 1];
      // The pattern list is one word. With a blank inside, as in "*, !alt.*", the second part
      // would be taken as a keyword and the file refused.
      strncpy0(pattern, words[++i], PATTERN_MAX);
      lib_lower(pattern);
      r.pattern = pattern;
      r.has_pattern = true;
    } else if (lib_strcasecmp(w, "use") == 0) {
      if (i + 1 >= n) {
        emsg("fatal3: use must be second word in expire.conf (%s) \n", shown);
        return;
      }
      if (!number_read(shown, words[++i], true, &r.use, out)) return;
    } else if (lib_strcasecmp(w, "days") == 0) {
      if (i + 1 >= n) {
        emsg("fatal3: days needs a value in expire.conf (%s) \n", shown);
        return;
      }
      conf_number read = conf_number::ok;
      if (!number_read(shown, words[++i], false, &r.days, out, &read)) return;
      // Past the limit the pile keeps its buckets for ever: no age limit.
      if (read == conf_number::beyond) r.days = -1;
    } else if (lib_strcasecmp(w, "sort") == 0) {
      r.sort = 1;
    } else if (lib_strcasecmp(w, "unread") == 0) {
      r.unread = 1;
    } else {
      // An unknown word refuses the whole file, whereas a missing value above drops just this
      // line.
      emsg("Invalid word in pile line in expire.conf (%s)\n", w);
      emsg("FATAL Invalid line in expire.conf %s\n", shown);
      fatal(out, "Invalid line in expire.conf, cannot continue");
      return;
    }
  }
  // This check is what lets pile_rules_load index its arrays with r.number unchecked.
  if (r.number < 0 || r.number > PILE_MAX) {
    emsg("Pile value bad must be in the range 1...30 (%s)\n", shown);
    return;
  }
  if (out.rules.size() < RULES_MAX) out.rules.push_back(std::move(r));
}

// Reads expire.conf into a fresh table.
void rules_parse(pile_parse& out) {
  string_array* lines = sary_new();
  const char* path = config_path("expire.conf");
  if (file_exists(path)) sary_load_long(lines, path);
  // Stops at the first fatal line; the rules gathered so far are then not used.
  for (int i = 0; i < sary_count(lines) && !out.fatal; i++) {
    const char* line = sary_get(lines, i);
    if (!line) continue;
    char first[TEXT_MAX + 1];
    strncpy0(first, line, TEXT_MAX);
    char* words[WORDS_MAX];
    int n = lib_tokenize(first, words, " \t\r\n", WORDS_MAX);
    if (n == 0 || words[0][0] == '#') continue;
    lib_lower(words[0]);
    if (std::strcmp(words[0], "upto") == 0) {
      out.upto = true;
      if (!out.upto_line) out.upto_line = i + 1;
    } else if (std::strcmp(words[0], "remember") == 0) {
      out.remember = true;
    } else if (std::strcmp(words[0], "pile") == 0) {
      if (!out.pile_line) out.pile_line = i + 1;
      // Gets the original line, because the words here were split and lower-cased in a shorter
      // copy.
      line_parse(line, out);
    } else if (std::strcmp(words[0], "reserve") != 0 && std::strcmp(words[0], "total") != 0) {
      emsg("expire: syntax error in expire.conf line %d (%s)\n", i, words[0]);
    }
  }
  sary_free(lines);
  if (!out.rules.empty() && out.upto) {
    // The later of the two is the line that does not fit the file.
    bool upto_later = out.upto_line > out.pile_line;
    std::string reason = std::string(path) + " line " +
                         std::to_string(upto_later ? out.upto_line : out.pile_line) + ": " +
                         (upto_later ? "upto" : "pile") + " beside the " + (upto_later ? "pile" : "upto") +
                         " line " + std::to_string(upto_later ? out.pile_line : out.upto_line) +
                         ": Cannot define pile AND upto rules in expire.conf";
    emsg("FATAL: %s\n", reason.c_str());
    fatal(out, reason.c_str());
  }
}

}  // namespace

int ispile() { return ps.on ? 1 : 0; }
int pile_count() { return ps.count; }

int pile_rules_load() {
  pile_parse parsed;
  rules_parse(parsed);
  if (parsed.fatal) {
    conf_refusal_set(config_path("expire.conf"), parsed.fatal_reason);
    // Before any successful load there are no older rules to fall back on, so this case goes to
    // torva_exit.
    if (!ps.loaded) {
      torva_exit(parsed.fatal_reason.c_str(), __FILE_NAME__, __LINE__);
      return 0;
    }
    emsg("expire.conf not reloaded, the pile rules in force stay (%s)\n", parsed.fatal_reason.c_str());
    conf_refusal_note(parsed.fatal_reason);
    return 0;
  }
  ps.loaded = true;
  ps.rules = std::move(parsed.rules);
  ps.on = !ps.rules.empty();
  // Rules run in file order and a later one for the same pile replaces all four values, unset ones
  // included: "use 20" followed by a line with only "days 5" leaves use at -1.
  for (const pile_rule& r : ps.rules) {
    ps.count = std::max(ps.count, r.number + 1);
    ps.use[r.number] = r.use;
    ps.days[r.number] = r.days;
    ps.sort[r.number] = r.sort;
    ps.unread[r.number] = r.unread;
  }
  if (!ps.on) return 1;
  ps.unread_pile = -1;
  // The highest marked pile wins: with 2 and 5 marked unread, the result is 5. It stays -1 when
  // none is marked.
  for (int p = 0; p < ps.count; p++)
    if (ps.unread[p]) ps.unread_pile = p;
  imsg("Unread pile is %d\n", ps.unread_pile);
  imsg("ispile = true\n");
  for (int g = 0; g < group_count(); g++) pile_assign(g);
  return 1;
}

void pile_assign(int g) {
  if (!ps.on || g < 0 || g >= group_count()) return;
  char name[301];
  strncpy0(name, group_name(g), 300);
  lib_lower(name);
  // A group that no rule matches gets pile 0. The last matching rule wins, so "*" for pile 1
  // followed by "comp.*" for pile 4 puts comp.lang.c in 4; in the reverse order it gets 1.
  int pile = 0;
  for (const pile_rule& r : ps.rules)
    if (r.has_pattern && match_list(r.pattern.c_str(), name)) pile = r.number;
  gage_set(g, pile);
}

// Returns the pattern of the first rule for the pile. The text belongs to ps.rules, so it must not
// be kept across a load that replaces them.
const char* pile_groups(int p) {
  for (const pile_rule& r : ps.rules)
    if (r.number == p) return r.pattern.c_str();
  return "none-old-format";
}
double pile_use(int p) {
  if (!slot_ok(p) || ps.use[p] < 0) return -1;
  // Converts percent to a fraction: 25 becomes 0.25.
  return ps.use[p] / 100;
}
double pile_days(int p) { return slot_ok(p) ? ps.days[p] : -1; }
int pile_sort(int p) { return slot_ok(p) ? ps.sort[p] : 0; }
int pile_unread(int p) { return slot_ok(p) ? ps.unread[p] : 0; }
int unread_pile() { return ps.unread_pile; }

// ---- The deleted-article set ----------------------------------------------------

void pile_deleted_add(int gid, int number) {
  // The set is keyed by group number, not gid, to agree with the lookups below; a gid without a
  // group is ignored.
  int g = group_from_gid(gid);
  if (g < 0) return;
  deleted.insert(pair_key(g, number));
}

int pile_deleted_has(int g, int number) { return deleted.count(pair_key(g, number)) ? 1 : 0; }

int pile_deleted_find(int g, int number) {
  if (pile_deleted_has(g, number)) return 1;
  // Numbers below the group's start count as deleted without being in the set: with a start of
  // 500, 499 gives 1, while 500 gives 1 only if it was added.
  if (number >= getstart_raw(g)) return 0;
  imsg("Removing old history entry %s:%d\n", group_name(g), number);
  return 1;
}

void pile_deleted_clear() {
  // Swapping with an empty set also releases the bucket memory, which clear() may keep.
  std::unordered_set<uint64_t>().swap(deleted);
}

long pile_deleted_count() { return static_cast<long>(deleted.size()); }
