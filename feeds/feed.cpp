// Feed definitions: newsfeeds.conf read into the feed table, the group
// masks, group files and the reload that keeps the counters.
#include "feeds/feed.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "feeds/live.h"
#include "feeds/live_pool.h"
#include "feeds/uucp.h"
#include "filters/rules.h"
#include "filters/spam.h"
#include "lib/conf_refusal.h"
#include "lib/config.h"
#include "lib/hooks.h"
#include "lib/lib_file.h"
#include "lib/lib_text.h"
#include "lib/lib_time.h"
#include "lib/log.h"
#include "lib/wildmat.h"
#include "store/group_access.h"
#include "store/match_list.h"
#include "upstream/suck.h"

namespace {

constexpr int LINE_MAX = 10000;  // newsfeeds.conf lines: 9,999 characters
constexpr int COPY_MAX = 500;    // the copy as written that groups come from

// The parsing state and the result share one object. feed_word fills scratch line by line,
// feed_add moves it into table, and table index 0 is the me feed the rest of the code relies on.
struct feed_state {
  std::vector<feed_record> table;
  feed_record scratch;  // the site being parsed
  int posting_count = 0;
  int any_live = 0;
  int continuation = 0;  // the groups list goes on at the next line
};

feed_state fs;

void record_clear(feed_record& f) {
  f = feed_record{};
  // One second back, so a time span taken from count_start right after a load is not zero.
  f.count_start = now() - 1;
}

// Gives up what a record holds outside itself: its live links and its compiled rules. Links and
// rules_set are reset as they go, so a second call on the same record finds nothing left to
// release. Erasing a record from the table without this call would drop rules_set without
// rules_free.
void record_free(feed_record& f) {
  for (int& ch : f.live_links) {
    if (ch >= 0) live_lost(ch);
    ch = -1;
  }
  if (f.rules_set) rules_free(f.rules_set);
  f.rules_set = nullptr;
}

void table_free() {
  // The links go first: their rings are queued again while every stream
  // still belongs to its site.
  live_close_all();
  feed_close_files(1);
  for (feed_record& f : fs.table) record_free(f);
  fs.table.clear();
}

// ---- Parsing ----------------------------------------------------------------------

const char* feed_site_name(const char* name) {
  // Only a "$" word is a variable. "$nntp_suck4" has its digit at index 10 and gives
  // suck_host_n(4); "$nntp_suck12" fails the end test at index 11 and comes back unchanged after
  // the message. The comparison minds case, which suits feed_word because it passes lower-cased
  // words.
  if (name[0] != '$') return name;
  if (!std::strcmp(name, "$nntp_feeder") || !std::strcmp(name, "$nntp_suck1"))
    return suck_host_n(1);
  if (!std::strncmp(name, "$nntp_suck", 10) && name[10] >= '2' && name[10] <= '9' && !name[11])
    return suck_host_n(name[10] - '0');
  emsg("feed: Unknown variable %s \n", name);
  return name;
}

// Files the scratch record as the next feed. It runs at each site word, for the site before it,
// and once more at the end of the file; at the first site word scratch has no name yet and nothing
// is filed.
void feed_add() {
  feed_record& s = fs.scratch;
  if (s.site.empty()) return;
  // The table stops at FEED_SLOTS - 2 records; a site beyond that is dropped with its settings.
  if (int(fs.table.size()) + 2 >= FEED_SLOTS) {
    emsg("fatal: Can't handle that many feeds \n");
    record_clear(s);
    return;
  }
  if (fs.table.empty() && lib_strcasecmp(s.site.c_str(), "me"))
    emsg("fatal: The first feed in newsfeeds.conf MUST be the ME feed, e.g. site me \n");
  fs.table.push_back(std::move(s));
  // A move leaves plain numbers and pointers behind in scratch, so without this the next site
  // would inherit flags, limits and rules_set from this one.
  record_clear(s);
}

// Ties a type word to the record flag it sets. A new kind also belongs in FEED_TYPES, which
// conf_error prints, and in the line of feed_type that clears the flags.
struct feed_kind {
  const char* name;
  int feed_record::*flag;
};
constexpr feed_kind feed_kinds[] = {
    {"smtp", &feed_record::smtp},       {"builtin", &feed_record::builtin},
    {"posting", &feed_record::posting}, {"live", &feed_record::live},
    {"tfeed", &feed_record::tfeed},     {"uucp", &feed_record::uucp},
    {"program", &feed_record::program}, {"single", &feed_record::single},
};

const feed_kind* feed_kind_find(const char* word) {
  for (const feed_kind& k : feed_kinds)
    if (!std::strcmp(word, k.name)) return &k;
  return nullptr;
}

void feed_type(feed_record& f, const char* word) {
  char w[500];
  strncpy0(w, word, sizeof w - 1);
  lib_lower(w);
  // A type replaces every kind flag set so far, including those set by the single words smtp,
  // builtin and posting, so the order of the words within a site matters. An unknown type leaves
  // them all at 0.
  f.builtin = f.posting = f.smtp = f.live = f.tfeed = f.uucp = f.program = f.single = 0;
  if (const feed_kind* k = feed_kind_find(w))
    f.*k->flag = 1;
  else
    emsg("Unknown feed type {%s} \n", w);
  if (f.live || f.tfeed) f.builtin = 0;
  // Some kinds imply another: posting also sets builtin, and single also sets program.
  if (f.posting) f.builtin = 1;
  if (f.single) f.program = 1;
}

// The pattern word n of the lower-cased line: a leading "!" is a negation,
// a double quote runs to the next one.
std::string rule_pattern(const char* line, int n, int* negated) {
  const char* word = lib_word(line, n);
  // The quote is looked for in the raw word, before lib_word_neg takes the negation into account.
  bool quoted = word[0] == '"' || (word[0] == '!' && word[1] == '"');
  std::string text = lib_word_neg(line, n);
  *negated = lib_word_negated();
  // The cut comes before the unescaping, so a blank that an escape may produce is not taken for
  // the end of the pattern. Lower-casing comes last to cover unescaped characters as well.
  if (!quoted) text = text.substr(0, text.find_first_of(" \t"));
  text = lib_unescape(text.c_str());
  lib_lower(text.data());
  return text;
}

// Word n names the place to test and word n + 1 is the pattern. The place "hash" is special: its
// pattern goes to the spam filter, shared by all feeds, and neither reject nor the negation is
// used. Such rules take no room in f.rules, hence the test before the FEED_RULES_MAX limit.
void feed_rule_add(feed_record& f, const char* line, int n, int reject) {
  char where[600];
  strncpy0(where, lib_word(line, n), 599);
  int negated = 0;
  std::string pattern = rule_pattern(line, n + 1, &negated);
  if (!std::strcmp(where, "hash")) {
    if (pattern.size() < 3) {
      emsg("hash rules must be more than 2 characters long (%s) \n", pattern.c_str());
      return;
    }
    imsg("Adding spam hashed reject rule (%s)\n", pattern.c_str());
    spam_hash_add(pattern.c_str());
    return;
  }
  if (int(f.rules.size()) >= FEED_RULES_MAX) {
    emsg("Too many accept/reject rules (%s) (%s) \n", where, pattern.c_str());
    return;
  }
  f.rules.push_back({where, pattern, reject, negated});
}

// A value in double quotes may hold blanks.
std::string quoted_value(const char* line, int n) {
  const char* word = lib_word(line, n);
  if (word[0] != '"') return word;
  // The value is read from the line itself, from behind the opening quote to the next one, or to
  // the end of the line when there is none: prog_args "-a -b" gives -a -b.
  const char* p = std::strstr(line, word) + 1;
  const char* end = std::strchr(p, '"');
  return end ? std::string(p, end) : std::string(p);
}

// A backslash at the end of the list means that the next line goes on with it. It is removed here
// and the next piece is appended with nothing in between, so the comma must be written: "comp.*,\"
// and then "alt.*" give "comp.*,alt.*".
void groups_continuation(feed_record& f) {
  fs.continuation = !f.groups.empty() && f.groups.back() == '\\';
  if (fs.continuation) f.groups.pop_back();
}

void groups_set(feed_record& f, const char* value) {
  f.groups = value;
  // A list that looks like a path (a second character ":", or a leading slash or backslash) names
  // a group file. Date 0 marks it as not read; until feed_group_file_reload replaces groups with
  // the file's contents, groups holds the path, and the mask code must not match against it.
  if ((value[0] && value[1] == ':') || value[0] == '/' || value[0] == '\\') {
    f.group_file = value;
    f.group_file_date = 0;
  }
  groups_continuation(f);
}

// Puts limits on the scratch record after each parsed line: uucp_n is at least 1 when it was 0,
// and live_nchan 20 becomes 9.
void line_end(feed_record& f) {
  if (f.uucp_n == 0) f.uucp_n = 1;
  if (f.live_nchan > 9) f.live_nchan = 9;
}

// The kind decides both how feed_word stores a value and, through keyword_words, how far the
// parser steps.
enum class kw { text, path, number, lnumber, flag, posting, site, groups, type, rule, prog_args, ignored, log, dolog };

// One of the member pointers is set for the kinds that store straight into a field; feed_word
// follows it without a null test, so an entry's kind and its pointer must agree. reject tells a
// reject rule (1) from an accept rule (0).
struct keyword {
  const char* name;
  kw kind;
  std::string feed_record::*text;
  int feed_record::*number;
  long feed_record::*lnumber;
  int reject;
};

// An ignored entry keeps its word valid: the value is stepped over, whereas a word without an
// entry makes conf_error refuse the whole file. path_max and maxpath set the same field.
constexpr keyword keywords[] = {
    {"site", kw::site, nullptr, nullptr, nullptr, 0},
    {"exclude", kw::text, &feed_record::exclude, nullptr, nullptr, 0},
    {"distrib", kw::text, &feed_record::distrib, nullptr, nullptr, 0},
    {"to", kw::text, &feed_record::to, nullptr, nullptr, 0},
    {"log", kw::log, nullptr, nullptr, nullptr, 0},
    {"dolog", kw::dolog, nullptr, nullptr, nullptr, 0},
    {"udp_ttl", kw::ignored, nullptr, nullptr, nullptr, 0},
    {"compress", kw::ignored, nullptr, nullptr, nullptr, 0},
    {"udp_speed", kw::ignored, nullptr, nullptr, nullptr, 0},
    {"nchan", kw::ignored, nullptr, nullptr, nullptr, 0},
    {"uucp_dir", kw::path, &feed_record::uucp_dir, nullptr, nullptr, 0},
    {"bind", kw::text, &feed_record::bind, nullptr, nullptr, 0},
    {"reject", kw::rule, nullptr, nullptr, nullptr, 1},
    {"accept", kw::rule, nullptr, nullptr, nullptr, 0},
    {"prog_name", kw::text, &feed_record::prog_name, nullptr, nullptr, 0},
    {"rules", kw::text, &feed_record::rules_file, nullptr, nullptr, 0},
    {"prog_args", kw::prog_args, nullptr, nullptr, nullptr, 0},
    {"groups", kw::groups, nullptr, nullptr, nullptr, 0},
    {"type", kw::type, nullptr, nullptr, nullptr, 0},
    {"uucp_size", kw::number, nullptr, &feed_record::uucp_size, nullptr, 0},
    {"uucp_n", kw::number, nullptr, &feed_record::uucp_n, nullptr, 0},
    {"pending_max", kw::lnumber, nullptr, nullptr, &feed_record::pending_max, 0},
    {"live_nchan", kw::number, nullptr, &feed_record::live_nchan, nullptr, 0},
    {"path_max", kw::number, nullptr, &feed_record::path_max, nullptr, 0},
    {"maxpath", kw::number, nullptr, &feed_record::path_max, nullptr, 0},
    {"maxsize", kw::number, nullptr, &feed_record::maxsize, nullptr, 0},
    {"delay", kw::number, nullptr, &feed_record::delay, nullptr, 0},
    {"maxcross", kw::number, nullptr, &feed_record::maxcross, nullptr, 0},
    {"ignorepath", kw::flag, nullptr, &feed_record::ignorepath, nullptr, 0},
    {"live_only", kw::flag, nullptr, &feed_record::live_only, nullptr, 0},
    {"onlyposts", kw::flag, nullptr, &feed_record::onlyposts, nullptr, 0},
    {"xreplic", kw::flag, nullptr, &feed_record::xreplic, nullptr, 0},
    {"live_nocheck", kw::flag, nullptr, &feed_record::live_nocheck, nullptr, 0},
    {"builtin", kw::flag, nullptr, &feed_record::builtin, nullptr, 0},
    {"smtp", kw::flag, nullptr, &feed_record::smtp, nullptr, 0},
    {"posting", kw::posting, nullptr, &feed_record::posting, nullptr, 0},
};

// Compares exactly, so callers lower-case the line first.
const keyword* keyword_find(const char* word) {
  for (const keyword& k : keywords)
    if (!std::strcmp(k.name, word)) return &k;
  return nullptr;
}

// Words a keyword takes, itself included; 0 for one that takes the rest of
// its line.
int keyword_words(kw kind) {
  // feed_word and conf_error both step by this count. If they differed, the check would judge
  // other words than the ones later applied.
  switch (kind) {
    case kw::dolog:
    case kw::flag:
    case kw::posting:
      return 1;
    case kw::rule:
    case kw::prog_args:
    case kw::groups:
      return 0;
    // log lands here too: the word after it is stepped over but not read.
    default:
      return 2;
  }
}

constexpr const char* FEED_TYPES = "smtp, builtin, posting, live, tfeed, uucp, program, single";

// A word of a line that is not part of the list before it ("groups comp.*
// alt.*"): the text said.
const char* after_list_word(const char* line, int i) {
  // A "#" after the list opens a comment and is let through.
  const char* more = lib_word(line, i);
  return *more && *more != '#' ? more : nullptr;
}

// Applies one line of newsfeeds.conf to the scratch record, several settings to a line if need be.
// It relies on fs.continuation from the line before, so lines must come in file order.
void feed_word(const char* text) {
  // Blanks next to the commas of a list ("groups *, !alt.*") are layout:
  // they must not end the list.
  char copy[COPY_MAX + 1];
  // Both copies get the same tidying, so word i of the line as written is word i of the
  // lower-cased one, as far as the shorter copy reaches.
  strncpy0(copy, text, COPY_MAX);
  pattern_list_tidy(copy);
  static char line[LINE_MAX + 1];
  strncpy0(line, text, LINE_MAX);
  pattern_list_tidy(line);
  lib_lower(line);
  feed_record& f = fs.scratch;

  // Tested before anything else, so that a piece of a list is not looked up as a keyword or taken
  // for a comment. Only the first word of the line is added; a piece without a closing backslash,
  // or an empty line, ends the list.
  if (fs.continuation) {
    f.groups += lib_word(line, 0);
    groups_continuation(f);
    return;
  }
  const char* first = lib_word(line, 0);
  if (!*first || *first == '#') return;

  for (int i = 0;;) {
    char word[500];
    strncpy0(word, lib_word(line, i), sizeof word - 1);
    if (!*word) break;
    debugmsg("feed: feed word {%s} \n", word);
    const keyword* k = keyword_find(word);
    if (!k) {
      emsg("fatal: Error in newfeeds file %d{%s} make sure parameter lists have NO spaces\n", i,
           word);
      // Skips the unknown word and its presumed value, so that the rest of the line still counts.
      i += 2;
      continue;
    }
    const char* value = lib_word(line, i + 1);
    switch (k->kind) {
      case kw::site: {
        std::string name = value;
        // Files the site before this one and clears scratch. f still refers to scratch, so further
        // words on this line already belong to the new site.
        feed_add();
        fs.scratch.site = feed_site_name(name.c_str());
        // Lowered again because a "$" variable may have been replaced by a host name in another
        // case.
        lib_lower(fs.scratch.site.data());
        break;
      }
      case kw::text:
        // A file name keeps its case: the file system tells the cases apart.
        f.*k->text = k->text == &feed_record::rules_file ? lib_word(copy, i + 1) : value;
        break;
      case kw::path:
        // A directory name keeps its case: file names are not case-free here.
        f.*k->text = lib_word(copy, i + 1);
        break;
      case kw::number:
        // conf_error lets only digits through for these words, so no sign or suffix reaches this
        // point by way of feed_load.
        f.*k->number = lib_atoi(value);
        break;
      case kw::ignored:
        break;
      case kw::lnumber:
        f.*k->lnumber = lib_atoi(value);
        break;
      case kw::log:
      case kw::dolog:
        f.log = 1;
        break;
      case kw::flag:
        f.*k->number = 1;
        break;
      case kw::posting:
        f.posting = 1;
        fs.posting_count++;
        break;
      case kw::type:
        feed_type(f, value);
        break;
      case kw::rule:
        feed_rule_add(f, line, i + 1, k->reject);
        break;
      case kw::prog_args:
        f.prog_args = quoted_value(line, i + 1);
        break;
      case kw::groups:
        groups_set(f, lib_word(copy, i + 1));
        // A word after the list is not part of it: say so rather than drop
        // it unseen ("groups comp.* alt.*").
        if (const char* more = after_list_word(line, i + 2))
          emsg("fatal: Error in newfeeds file %d{%s} make sure parameter lists have NO spaces\n",
               i + 2, more);
        break;
    }
    int words = keyword_words(k->kind);
    // The value took the rest of the line; going on would read parts of a pattern or an argument
    // string as keywords.
    if (words == 0) break;
    i += words;
  }
  line_end(f);
}

// Why newsfeeds.conf cannot be read, or "": the words of every line walked
// as feed_word walks them. Its reasons name the line (from 1).
std::string conf_error(const char* path) {
  FILE* file = xfopen(path, "r");
  // Without the local feed every article would be refused.
  if (!file) return std::string(path) + ": cannot be read (" + std::strerror(errno) + ")";
  static char text[LINE_MAX + 1];
  bool continuation = false;
  bool site_seen = false;
  // Two sites of one name would share their queue files.
  std::map<std::string, int> site_lines;
  // Both loops stop once this is set, so the first fault in the file is the one reported.
  std::string error;
  for (int number = 1; error.empty() && std::fgets(text, sizeof text, file); number++) {
    text[std::strcspn(text, "\r\n")] = 0;
    pattern_list_tidy(text);
    lib_lower(text);
    char at[700];
    std::snprintf(at, sizeof at, "%.600s line %d: ", path, number);
    std::string where = at;
    // Follows the rule of groups_continuation: the list goes on while the first word of the line
    // ends in a backslash.
    if (continuation) {
      const char* rest = lib_word(text, 0);
      continuation = *rest && rest[std::strlen(rest) - 1] == '\\';
      continue;
    }
    const char* first = lib_word(text, 0);
    if (!*first || *first == '#') continue;
    for (int i = 0; error.empty();) {
      std::string word = lib_word(text, i);
      if (word.empty()) break;
      const keyword* k = keyword_find(word.c_str());
      std::string value = lib_word(text, i + 1);
      if (!k) {
        error =
            where + "unknown word " + word + " (each setting is a word and its value, lists have no blanks)";
        break;
      }
      int words = keyword_words(k->kind);
      // Covers the words that take one value and those that take the rest of the line. log may
      // stand alone, since feed_word does not look at its value.
      if (words != 1 && value.empty() && k->kind != kw::log) {
        error = where + word + " needs a value";
        break;
      }
      if (k->kind == kw::site) {
        if (!site_seen && value != "me")
          error = where + "site " + value + ": the first site must be me (site me)";
        else if (auto [at, fresh] = site_lines.emplace(value, number); !fresh)
          error = where + "site " + value + ": named before, on line " + std::to_string(at->second) +
                  " (each site once)";
        site_seen = true;
      } else if (!site_seen) {
        // feed_add returns early on a nameless scratch record without clearing it, so a setting up
        // here would end up on the first site.
        error = where + word + " before the first site line (site me)";
      } else if ((k->kind == kw::number || k->kind == kw::lnumber) &&
                 value.find_first_not_of("0123456789") != std::string::npos) {
        // Digits only: "-5" and "10k" are both refused. An empty value was caught above.
        error = where + word + " " + value + ": not a whole number";
      } else if (k->text == &feed_record::to && !config_host_port_error(value.c_str()).empty()) {
        // It was found only at each connection, as a channel that did not open.
        error = where + "to " + value + ": " + config_host_port_error(value.c_str());
      } else if (k->kind == kw::type && !feed_kind_find(value.c_str())) {
        error = where + "type " + value + ": unknown feed type (" + FEED_TYPES + ")";
      } else if (k->kind == kw::groups) {
        // back() needs a value that is not empty, which the test for a missing value has made
        // certain.
        continuation = value.back() == '\\';
        if (const char* more = after_list_word(text, i + 2))
          error = where + "groups " + value + ": " + more + " is not part of the list (a list has no blanks)";
      }
      if (words == 0) break;
      i += words;
    }
  }
  xfclose(file);
  if (error.empty() && !site_seen) error = std::string(path) + ": no site me (the first site must be me)";
  return error;
}

// Room for the groups to come, so that a run of new groups does not make
// every test rebuild the masks.
int mask_capacity(int groups) { return groups + groups / 2 + 64; }

// With FEED_NOMASK set no masks are built ahead or kept up for new groups.
bool masks_wanted() { return !config_bool(cfg::FEED_NOMASK); }

// The group table is read: masks can be built over it.
bool groups_ready() { return gtab.read_started && gtab.read_complete && gtab.ngroups > 0; }

}  // namespace

// ---- The table ----------------------------------------------------------------------

int feed_count() { return int(fs.table.size()); }

// The pointer leads into the table, so it must not be kept across feed_load or feed_reload, which
// empty and refill it.
feed_record* feed_get(int n) {
  if (n < 0 || n >= feed_count()) return nullptr;
  return &fs.table[n];
}

// Reads newsfeeds.conf in two passes: conf_error judges the whole file without touching the feeds,
// then feed_word builds the new table. Nothing in force is cleared before the first pass has
// accepted the file. Gives 1 when the new table is in force, else 0.
int feed_load() {
  char path[600];
  strncpy0(path, config_path("newsfeeds.conf"), sizeof path - 1);
  // A file that cannot be read whole changes nothing: the table in force stays.
  std::string refusal = conf_error(path);
  conf_refusal_set(path, refusal);
  if (!refusal.empty()) {
    emsg("feed: %s; newsfeeds.conf not loaded, the feeds in force stay\n", refusal.c_str());
    return 0;
  }
  score_clear();
  score_load(work_path("filter.scr"));
  spam_phrases_clear();
  spam_load_phrases(work_path("filter.dat"));
  spam_load_phrases(work_path("filter.net"));

  // feed_word only counts these up or sets them, so a load has to start them from zero.
  fs.posting_count = 0;
  fs.any_live = 0;
  fs.continuation = 0;
  table_free();
  record_clear(fs.scratch);

  FILE* file = xfopen(path, "r");
  if (!file) {
    filemsg("feed: Can't open %s \n", path);
    return 0;
  }
  static char line[LINE_MAX + 1];
  while (std::fgets(line, sizeof line, file)) {
    line[std::strcspn(line, "\r\n")] = 0;
    feed_word(line);
  }
  xfclose(file);
  // No site word follows the last site, so it is filed here.
  feed_add();
  fs.continuation = 0;

  if (fs.table.empty()) {
    emsg("%s file is empty, must contain at least\n", path);
    emsg("  site me\n");
    emsg("         groups *\n");
    torva_exit("newsfeeds.conf file is empty", __FILE__, __LINE__);
    return 0;
  }
  // A reader keeps only the me feed. The others go through record_free before the resize drops
  // them.
  if (is_reader()) {
    for (size_t i = 1; i < fs.table.size(); i++) record_free(fs.table[i]);
    fs.table.resize(1);
  }
  for (const feed_record& f : fs.table) {
    debugmsg("feed: Site {%s} \n", f.site.c_str());
    if (!f.exclude.empty()) debugmsg("feed: exclude {%s} \n", f.exclude.c_str());
    if (!f.distrib.empty()) debugmsg("feed: distrib {%s} \n", f.distrib.c_str());
    if (!f.groups.empty()) debugmsg("feed: groups {%s} \n", f.groups.c_str());
    debugmsg("feed: maxsize %d maxcross %d ignorepath %d \n", f.maxsize, f.maxcross,
             f.ignorepath);
    // Worked out after the table was cut down, so in a reader only the me feed counts.
    if (f.live || f.tfeed) fs.any_live = 1;
  }
  uucp_load();
  // Goes through all slots, so those past the end of a now shorter table are covered too.
  for (int i = 0; i < FEED_SLOTS; i++) pool_attach(i);
  live_check_reset();
  for (feed_record& f : fs.table)
    if (!f.rules_file.empty()) f.rules_set = rules_compile(f.rules_file.c_str());
  // Comes after parsing and trimming, since each mask is computed from a feed's final group list.
  feed_masks_reload();
  return 1;
}

namespace {

// Why a reload must keep the feeds in force rather than read the file:
// one that cannot be read, or that names no site, would leave no me feed
// (every article refused) or end the server. "" when it may be read.
std::string reload_fault(const char* path) {
  FILE* file = xfopen(path, "r");
  if (!file) return std::strerror(errno);
  bool site = false;
  static char line[LINE_MAX + 1];
  // A quick look that stops at the first site line with a name. The line is not lower-cased here,
  // hence the comparison without regard to case. The full check follows in feed_load.
  while (!site && std::fgets(line, sizeof line, file))
    site = lib_strcasecmp(lib_word(line, 0), "site") == 0 && *lib_word(line, 1);
  xfclose(file);
  return site ? "" : "no site in it";
}

}  // namespace

// Loads the file again while carrying the counters over. They are copied out first because
// feed_load destroys the old records. If feed_load refuses the file, the old table is still there
// and gets its own numbers back.
int feed_reload() {
  char path[600];
  strncpy0(path, config_path("newsfeeds.conf"), sizeof path - 1);
  if (std::string fault = reload_fault(path); !fault.empty()) {
    emsg("feed: %s not reloaded, the feeds in force stay: %s\n", path, fault.c_str());
    conf_refusal_note(std::string(path) + ": " + fault);
    return 0;
  }
  imsg("Reloading newsfeeds.conf file\n");
  struct counters {
    int sent, duplicates, queued, rejected, requeued;
  };
  std::vector<counters> saved;
  for (const feed_record& f : fs.table)
    saved.push_back({f.sent, f.duplicates, f.queued, f.rejected, f.requeued});
  // Queue files are closed and synced while the old table still describes them.
  feed_close_files(1);
  feed_sync();
  int result = feed_load();
  // Counters follow the position in the file.
  for (size_t i = 1; i < fs.table.size() && i < saved.size(); i++) {
    // With me, a, b before and me, x, a, b after, x takes the counters of a, a takes those of b,
    // and b starts at 0. Record 0 is not restored.
    feed_record& f = fs.table[i];
    f.sent = saved[i].sent;
    f.duplicates = saved[i].duplicates;
    f.queued = saved[i].queued;
    f.rejected = saved[i].rejected;
    f.requeued = saved[i].requeued;
  }
  return result;
}

const char* feed_refusal() { return conf_refusal(config_path("newsfeeds.conf")); }

// Case matters here, and sites are stored in lower case, so the name has to come in lower case.
// Gives the table index, or -1.
int feed_find(const char* name) {
  for (int i = 0; i < feed_count(); i++)
    if (fs.table[i].site == name) return i;
  return -1;
}

// The connection target of a site: its "to" value, else its own name. A name that is no feed comes
// back as given. The result may point into the record and lasts no longer than the table.
const char* feed_host(const char* name) {
  int n = feed_find(name);
  if (n < 0) return name;
  const feed_record& f = fs.table[n];
  return f.to.empty() ? f.site.c_str() : f.to.c_str();
}

// ---- Groups --------------------------------------------------------------------------

int feed_me_accepts(const char* group) {
  if (fs.table.empty()) {
    emsg("newsfeeds.conf is faulty, it must contain a ME feed\n");
    return 0;
  }
  // me is known by its position alone; its name is not looked at.
  feed_record& me = fs.table[0];
  if (me.groups.empty()) {
    emsg("fatal: groups must be defined for ME feed\n");
    // The default is stored in the record, so the message appears once per load and not for each
    // group tested.
    me.groups = "*";
  }
  return match_list(me.groups.c_str(), group);
}

// Group 11 is bit 3 of byte 1 (11 / 8 = 1, 11 % 8 = 3). There is no range check in these helpers:
// callers keep n below mask_bits.
void mask_set(uint8_t* mask, int n) { mask[n / 8] |= uint8_t(1 << (n % 8)); }

void mask_put(uint8_t* mask, int n, int on) {
  if (on)
    mask_set(mask, n);
  else
    mask[n / 8] &= uint8_t(~(1 << (n % 8)));
}

int mask_test(const uint8_t* mask, int n) { return (mask[n / 8] >> (n % 8)) & 1; }

// Builds both masks of a feed from its group list: group_mask for wanted groups, poison_mask for
// unwanted ones that match_list_at() flags. Returning early because the list is empty or the
// groups are not read leaves the masks as they were.
void feed_mask_init(int feed) {
  feed_record* f = feed_get(feed);
  if (!f) return;
  imsg("feed_mask_init(%d) called\n", feed);
  if (f->groups.empty() || !groups_ready()) return;
  int groups = group_count();
  imsg("feed_mask_init(%d) called groups %d\n", feed, groups);
  // With 1,000 groups this is 1,000 + 500 + 64 = 1,564 bits, in 196 bytes. Size and zeroed masks
  // are set even for an unread group file, so a test finds a clear bit and does not rebuild each
  // time.
  f->mask_bits = mask_capacity(groups);
  f->group_mask.assign(f->mask_bits / 8 + 1, 0);
  f->poison_mask.assign(f->mask_bits / 8 + 1, 0);
  // A group file not read yet gives no group.
  if (!f->group_file.empty() && f->group_file_date == 0) return;

  // A list of plain names is looked up name by name; a list with patterns
  // is matched whole against every group, so that a later "!" pattern
  // excludes a name written before it as match_list has it.
  const std::string& list = f->groups;
  if (list.find_first_of("*!@") == std::string::npos) {
    for (size_t at = 0; at <= list.size();) {
      size_t end = list.find(',', at);
      if (end == std::string::npos) end = list.size();
      std::string name = list.substr(at, end - at);
      // Empty pieces, as from ",,", are passed over. A listed name with no group yet gets no bit
      // now; feed_mask_add_group sets it when the group is created.
      int g = name.empty() ? -1 : group_find(name.c_str());
      if (g >= 0) mask_set(f->group_mask.data(), g);
      at = end + 1;
    }
    return;
  }
  for (int g = 0; g < groups; g++) {
    const char* name = group_name_lc(g);
    if (!*name) continue;
    // match_list_at() takes no argument and tells about the match_list call just made, so no other
    // match may come between them. A group gets one of the two bits at most.
    if (match_list(list.c_str(), name))
      mask_set(f->group_mask.data(), g);
    else if (match_list_at())
      mask_set(f->poison_mask.data(), g);
  }
}

void feed_masks_reload() {
  if (!masks_wanted()) return;
  imsg("Feed Mask Reload ....\n");
  for (int i = 0; i < feed_count(); i++) feed_mask_init(i);
  imsg("Feed Mask Reload Done\n");
}

// Enters a new group into the masks without a rebuild. It only sets bits, so it counts on the bits
// of g being clear, as feed_mask_init leaves those beyond the groups it knew.
void feed_mask_add_group(int g) {
  if (g < 0 || !masks_wanted()) return;
  const char* name = group_name_lc(g);
  for (feed_record& f : fs.table) {
    // A feed without a mask is left alone; feed_wants_group builds it at the first test.
    if (f.groups.empty() || f.mask_bits == 0) continue;
    // Beyond the mask: the next test rebuilds it.
    if (g >= f.mask_bits) continue;
    // groups still holds the file's path here, not a list.
    if (!f.group_file.empty() && f.group_file_date == 0) continue;
    if (match_list(f.groups.c_str(), name))
      mask_set(f.group_mask.data(), g);
    else if (match_list_at())
      mask_set(f.poison_mask.data(), g);
  }
}

// Answers from the masks and builds them on demand. A mask made at 1,000 groups serves up to
// number 1,563; group 1,564 causes a rebuild. If the mask still does not reach g afterwards, the
// answer is no. *poisoned can be set only when the answer is 0.
int feed_wants_group(int feed, int g, int* poisoned) {
  if (poisoned) *poisoned = 0;
  feed_record* f = feed_get(feed);
  if (!f || g < 0 || g >= group_count()) return 0;
  if (g >= f->mask_bits) feed_mask_init(feed);
  if (g >= f->mask_bits) return 0;
  if (mask_test(f->group_mask.data(), g)) return 1;
  if (poisoned) *poisoned = mask_test(f->poison_mask.data(), g);
  return 0;
}

// The same answer by matching the name directly, for use without masks; an unread group file again
// gives no group.
int feed_wants_group_nomask(int feed, const char* name, int* poisoned) {
  if (poisoned) *poisoned = 0;
  feed_record* f = feed_get(feed);
  if (!f) return 0;
  if (!f->group_file.empty() && f->group_file_date == 0) return 0;
  if (match_list(f->groups.c_str(), name)) return 1;
  if (poisoned) *poisoned = match_list_at();
  return 0;
}

void feed_group_files_check() {
  for (int i = 0; i < feed_count(); i++) {
    feed_record& f = fs.table[i];
    if (f.group_file.empty()) continue;
    time_t date = file_mtime(f.group_file.c_str());
    // Any difference counts, so a file replaced by an older one is read as well.
    if (date == f.group_file_date) continue;
    // Stored before the reload because date 0 means unread to feed_mask_init, and because the
    // reload may set it back to 0 to ask for another try.
    f.group_file_date = date;
    feed_group_file_reload(i);
  }
  tfeed_check();
}

int feed_group_file_reload(int feed) {
  feed_record* f = feed_get(feed);
  if (!f || f->group_file.empty()) return 0;
  const char* path = f->group_file.c_str();
  // Leaves room for the file to grow while it is read: 10,000 bytes give 17,000, and reading stops
  // once the list would reach 16,900.
  long capacity = long(double(file_length(path)) * 1.5 + 2000 + 0.5);
  imsg("Reloading modified group file %s %d bytes\n", path, int(capacity));
  FILE* file = xfopen(path, "r");
  if (!file) {
    filemsg("Could not read (%s) \n", path);
    return 0;
  }
  std::string list;
  char line[590];
  while (std::fgets(line, sizeof line, file)) {
    line[std::strcspn(line, "\r\n")] = 0;
    if (long(list.size() + std::strlen(line) + 1) >= capacity - 100) {
      emsg("Ooops, the files still group for feed %d, try again\n", feed);
      // Date 0 differs from the file's real time, so the next feed_group_files_check reads it
      // again.
      f->group_file_date = 0;
      break;
    }
    if (!list.empty()) list += ',';
    list += line;
  }
  xfclose(file);
  f->groups = list;
  // The list is read (in part or whole): the masks come from it now.
  time_t date = f->group_file_date;
  // Date 0 would make feed_mask_init leave the masks empty, so -1 stands in for the length of that
  // call. The real value is put back afterwards, so a 0 still asks for another read.
  if (date == 0) f->group_file_date = -1;
  feed_mask_init(feed);
  f->group_file_date = date;
  imsg("Reloading complete\n");
  return 1;
}

// ---- Manager words and status --------------------------------------------------------

int logfeed(const char* site, int flag) {
  int n = feed_find(site);
  if (n < 0) {
    emsg("No such feed {%s}\n", site);
    return 0;
  }
  fs.table[n].log = flag;
  return 1;
}

// Starts at 1, leaving the me feed's counters alone.
void feed_stats_clear() {
  for (size_t i = 1; i < fs.table.size(); i++) {
    feed_record& f = fs.table[i];
    f.sent = f.duplicates = f.queued = f.rejected = f.requeued = 0;
  }
}

int feed_any_live() { return fs.any_live; }

int feed_have_posting() { return fs.posting_count > 0; }

namespace {

// Shortens a list for the sendsys reply by dropping each ".*": "comp.*,!alt.*" becomes
// "comp,!alt". The result is cut at 300 characters, even within a name.
std::string sendsys_groups(const std::string& groups) {
  std::string out = groups;
  if (out != "*") {
    for (size_t at; (at = out.find(".*")) != std::string::npos;) out.erase(at, 2);
  }
  if (out.size() > 300) out.resize(300);
  return out;
}

}  // namespace

// Writes this server first, under its configured name and with the me groups, then the live and
// uucp feeds; feeds of other kinds are left out. 0 when the file cannot be opened.
int sendsys_write(const char* file) {
  FILE* out = xfopen(file, "w");
  if (!out) return 0;
  const char* me = config_str(cfg::MYNAME);
  std::fprintf(out, "Responding-System: %s\n", me);
  if (!fs.table.empty())
    std::fprintf(out, "%s:%s:F:None\n", me, sendsys_groups(fs.table[0].groups).c_str());
  for (size_t i = 1; i < fs.table.size(); i++) {
    const feed_record& f = fs.table[i];
    if (!f.live && !f.uucp) continue;
    std::fprintf(out, "%s:%s:F:None\n", f.site.c_str(), sendsys_groups(f.groups).c_str());
  }
  xfclose(out);
  return 1;
}

// Closes the live links of all feeds, not just program feeds, and then flushes the pool, so that
// whatever closing hands back is flushed too. The loop only logs.
void feed_close_programs() {
  live_close_all();
  live_pool_flush();
  for (int i = 0; i < feed_count(); i++)
    if (fs.table[i].program) imsg("feed: Closing program feed [%d]\n", i);
}
