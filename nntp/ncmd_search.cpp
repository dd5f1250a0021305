// xtsearch, xtfind, tlist/xtlist, xtomail and xtistorva.
#include "nntp/ncmd_search.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fts/fts_search.h"
#include "lib/config.h"
#include "lib/hooks.h"
#include "lib/lib_text.h"
#include "lib/log.h"
#include "lib/str.h"
#include "mail/tomail.h"
#include "newsdb/item_access.h"
#include "newsdb/xover_file.h"
#include "nntp/ncmd.h"
#include "nntp/ncmd_article.h"
#include "nntp/ncmd_bg.h"
#include "nntp/ncmd_xover.h"
#include "server/access.h"
#include "server/chan_output.h"
#include "store/group_access.h"

namespace {

// Longest command word kept, in characters; hit_group also sizes its buffers from it.
constexpr int WORD_MAX = 599;
constexpr int GROUPS_MAX = 590;
constexpr int HITS_MAX = 50;
constexpr int XOVER_SENT_MAX = 4000;
// Range numbers stay where first + 50 and last + 10 cannot overflow.
constexpr long RANGE_NUMBER_MAX = 2147483647L - 100;

// Gets word n of the line in lower case, cut to max first. A missing word comes back empty, which
// callers read as "not given".
std::string word_lower(const char* line, int n, size_t max) {
  std::string w = lib_word_long(line, n);
  if (w.size() > max) w.resize(max);
  lib_lower(w.data());
  return w;
}

// strtol stops at the first non-digit, so "20-40" gives 20. Text without a number gives 0 and so
// becomes 1, and a huge value is held at RANGE_NUMBER_MAX.
long clamp_number(const char* text) {
  long v = std::strtol(text, nullptr, 10);
  if (v < 1) return 1;
  return v > RANGE_NUMBER_MAX ? RANGE_NUMBER_MAX : v;
}

// The group text of a hit: the first group of the article's Xref that is
// cached here and readable, else the hit's own group.
std::string hit_group(int ch, int g, const char* name, int number) {
  // The hit's own "name:number" is written first, so each early return below already has a valid
  // answer.
  char text[64 + WORD_MAX];
  std::snprintf(text, sizeof text, "%s:%d", name, number);
  const char* xref = item_header_of(g, number, "Xref:");
  if (!xref || !*xref) return text;
  // strtok writes into its input, so it works on a copy. Text past WORD_MAX characters is not
  // looked at.
  char copy[WORD_MAX + 1];
  std::snprintf(copy, sizeof copy, "%s", xref);
  // With the colon among the separators, the tokens after the host alternate between group and
  // number: "host a.b:12 c.d:7" gives a.b, 12, c.d, 7.
  const char* seps = " :\r\n\t";
  char* host = std::strtok(copy, seps);
  if (!host) return text;
  for (char* group = std::strtok(nullptr, seps); group; group = std::strtok(nullptr, seps)) {
    char* num = std::strtok(nullptr, seps);
    if (!num) break;
    int x = group_find(group);
    if (x < 0 || !iscached(x) || !ncmd_can_read_group(ch, x)) continue;
    debugmsg("ncmd: Cached group is %s\n", group);
    std::snprintf(text, sizeof text, "%s:%s", group, num);
    break;
  }
  return text;
}

// The groups a tlist shows: not deleted, readable (or AUTH_SHOWPROT).
bool tlist_shows(int ch, int g) {
  if (isdeleted(g) || group_gone(g)) return false;
  return config_bool(cfg::AUTH_SHOWPROT) || chan_can_read_group(ch, group_name(g));
}

}  // namespace

// Turns a 1-based range into 0-based bounds for fts_search, with last - first between 0 and
// HITS_MAX. "200-900" is cut to 200-250 and gives 199 and 249. An end below the start, or none
// after the dash, becomes start + 10: "100-" gives 99 and 109.
void ncmd_search_range(const char* range, int* first, int* last) {
  long f = clamp_number(range);
  const char* dash = std::strchr(range, '-');
  long l = clamp_number(dash ? dash + 1 : (*range ? range + 1 : range));
  if (l - HITS_MAX > f) l = f + HITS_MAX;
  if (l < f) l = f + 10;
  *first = int(f - 1);
  *last = int(l - 1);
}

int ncmd_xtsearch(int ch, const char* line) {
  std::string range = word_lower(line, 1, WORD_MAX);
  imsg("Range {%s} \n", range.c_str());
  std::string text = word_lower(line, 2, WORD_MAX);
  int first = 0, last = 0;
  ncmd_search_range(range.c_str(), &first, &last);
  imsg("Range %d %d \n", first, last);
  std::vector<std::string> words;
  // strtok cuts up text in place, and push_back copies each piece. Words beyond FTS_SEARCH_WORDS
  // are dropped without an error.
  for (char* w = std::strtok(text.data(), ","); w && words.size() < FTS_SEARCH_WORDS;
       w = std::strtok(nullptr, ","))
    words.push_back(w);
  std::string groups;
  long since = 0, before = 0;
  int sort = 1, all_words = 0;
  // Options may come in any order, and a repeated one overrides the earlier. An unknown one is
  // only logged, and the search still runs.
  for (int i = 3; i <= 9; i++) {
    std::string opt = word_lower(line, i, WORD_MAX);
    if (opt.empty()) continue;
    imsg("search option [%d] = %s\n", i, opt.c_str());
    if (opt.rfind("groups=", 0) == 0) {
      groups = opt.substr(7, GROUPS_MAX);
    } else if (opt.rfind("since=", 0) == 0) {
      since = std::atol(opt.c_str() + 6);
    } else if (opt.rfind("before=", 0) == 0) {
      before = std::atol(opt.c_str() + 7);
    } else if (opt.rfind("sort=", 0) == 0) {
      std::string kind = opt.substr(5);
      if (kind == "score")
        sort = 1;
      else if (kind == "date")
        sort = 2;
      else if (kind == "group")
        sort = 3;
      else
        emsg("Invalid search sort option (%s)\n", kind.c_str());
    } else if (opt == "match=and") {
      all_words = 1;
    } else {
      emsg("Invalid search option (%s)\n", opt.c_str());
    }
  }
  imsg("Start search groups=%s, since %ld before %ld sort=%d isand=%d\n", groups.c_str(), since,
       before, sort, all_words);
  // These pointers borrow from words, which must stay unchanged until fts_search returns.
  std::vector<const char*> word_ptrs;
  for (const std::string& w : words) word_ptrs.push_back(w.c_str());
  // Between 1 and HITS_MAX + 1 slots, since ncmd_search_range keeps last at or above first and at
  // most 50 past it.
  size_t window = size_t(last - first + 1);
  // Names start out null, which is how the output loop recognises a slot the search left unfilled.
  std::vector<const char*> names(window);
  std::vector<int> numbers(window), scores(window), dates(window);
  // One slot for each word plus one: counts[n] is reported as the matches, counts[0] to
  // counts[n-1] as the individual words.
  int counts[FTS_SEARCH_WORDS + 1] = {};
  int n = int(words.size());
  fts_search(word_ptrs.data(), n, all_words, groups.c_str(), time_t(since), time_t(before), sort,
             counts, first, last, names.data(), numbers.data(), scores.data(), dates.data());
  imsg("Finish  search %d matches\n", counts[n]);
  // These counts come straight from the search. Hits skipped below are not subtracted, so fewer
  // lines than matches may follow.
  std::string reply = "229 Matches: " + std::to_string(counts[n]) + ", Individuals: ";
  for (int i = 0; i < n; i++) reply += std::to_string(counts[i]) + " ";
  reply += "\r\n";
  reply_buffer_put(ch, reply.c_str());
  for (int k = first; k < last; k++) {
    // The result arrays begin at first, not at 0.
    size_t at = size_t(k - first);
    if (!names[at]) continue;
    int g = group_find(names[at]);
    // A hit the reader may not read is not shown.
    if (g < 0 || !ncmd_can_read_group(ch, g)) continue;
    std::string group = hit_group(ch, g, names[at], numbers[at]);
    string_object* rec = item_xover_timed(g, numbers[at]);
    if (!rec) continue;
    std::string line(str_data(rec), size_t(str_len(rec)));
    if (line.size() > XOVER_SENT_MAX) line.resize(XOVER_SENT_MAX);
    // The record is cut at its CR so that the score and group fields join the same line; the CR LF
    // is put back after them.
    size_t cr = line.find('\r');
    if (cr != std::string::npos) line.resize(cr);
    line += "\tfts_score: " + std::to_string(scores[at]) + "\tfts_group: " + group + "\t\r\n";
    reply_buffer_put(ch, line.c_str());
  }
  reply_buffer_put(ch, ".\r\n");
  reply_buffer_flush(ch);
  return 1;
}

int ncmd_xtfind(int ch, const char* line) {
  std::string range = lib_word_long(line, 1);
  if (range.size() > 299) range.resize(299);
  int group, first, last;
  if (!ncmd_range(ch, range.c_str(), &group, &first, &last)) return 0;
  if (!ncmd_can_read_group(ch, group)) {
    ncmd_denied(ch);
    return 0;
  }
  // The background state is set before the find line is attached to it, and the 224 status goes
  // out before ncmd_bg_xover starts on the data.
  ncmd_set_background(ch, group, 0, first, last, BG_XOVER);
  ncmd_bg_set_xtfind(ch, line);
  chan_puts(ch, "224 data follows\r\n");
  ncmd_bg_xover(ch);
  return 1;
}

// Lists one level of the group hierarchy: a group directly under the prefix gets its own line,
// while deeper ones are folded into "+ name count". Only groups that tlist_shows accepts are
// counted.
int ncmd_tlist(int ch, const char* line) {
  chan_puts(ch, "215 tlist follows\r\n");
  std::string prefix = word_lower(line, 1, WORD_MAX);
  // The added dot makes "comp" match comp.lang.c but not computer.x. An empty prefix lists the top
  // level.
  if (!prefix.empty() && prefix.back() != '.') prefix += '.';
  // Folding compares only neighbours, so groups of one branch must come one after another.
  group_sort();
  std::string run;
  int run_count = 0;
  // Sends the pending run, if there is one, and resets it; safe to call with nothing counted.
  auto run_end = [&]() {
    if (run_count > 0) {
      std::string text = "+ " + run + " " + std::to_string(run_count) + "\r\n";
      reply_buffer_put(ch, text.c_str());
    }
    run.clear();
    run_count = 0;
  };
  for (int i = 0;; i++) {
    int g = group_sorted(i);
    if (g < 0) break;
    std::string name = group_name_lc(g);
    if (name.compare(0, prefix.size(), prefix) != 0 || !tlist_shows(ch, g)) continue;
    // With prefix "comp.", comp.ai has no further dot and is listed itself, while comp.lang.c and
    // comp.lang.misc both shorten to comp.lang and give "+ comp.lang 2".
    size_t dot = name.find('.', prefix.size());
    if (dot == std::string::npos) {
      // Runs before this group in name order go out before it.
      run_end();
      reply_buffer_put(ch, group_tlist_line(g));
      continue;
    }
    std::string sub = name.substr(0, dot);
    if (sub != run) run_end();
    run = sub;
    run_count++;
  }
  // The last run has no following group to push it out.
  run_end();
  reply_buffer_put(ch, ".\r\n");
  reply_buffer_flush(ch);
  return 1;
}

// A fixed calculation: the same number always gives the same answer, from 0 to modulus - 1. For 0,
// v starts at 1 and three rounds take it to 87644, 1806936358 and 1613411231, which is the result.
long ncmd_istorva_answer(long number) {
  static constexpr int64_t mix[7] = {48271, 69621, 16807, 39373, 40692, 40014, 53668};
  constexpr int64_t modulus = 2147483629;  // a prime below 2^31
  int64_t x = int64_t(number) % modulus;
  // In C++ the remainder of a negative number is negative or zero; this brings x into 0 to modulus
  // - 1, which the indexes and round count below rely on.
  if (x < 0) x += modulus;
  int64_t v = x + 1;
  int rounds = 3 + int(x % 7);
  // Three to nine rounds, so the table index wraps. v stays near 2^31 and the multipliers below
  // 2^17, so the product fits in 64 bits.
  for (int r = 0; r < rounds; r++) v = (v * mix[r % 7] + mix[(r + 3) % 7]) % modulus;
  v = (v + (x % 7) * mix[0] + (x % 11) * mix[1] + (x % 13) * mix[2]) % modulus;
  return long(v < 0 ? -v : v);
}

int ncmd_xtistorva(int ch, const char* line) {
  long number = std::atol(lib_word(line, 1));
  char reply[100];
  std::snprintf(reply, sizeof reply, "200 %ld TORVA 5.4c3 \"OS2\"\r\n", ncmd_istorva_answer(number));
  chan_puts(ch, reply);
  return 1;
}

// The gateway's interpreter answers; the reply goes out as it is.
int ncmd_xtomail(int ch, const char* line) {
  // The reply string belongs to this function, which frees it after the write whatever
  // tomail_command returned.
  string_object* reply = str_new();
  int done = tomail_command(line, chan_user(ch), reply);
  chan_write(ch, reply);
  str_free(reply);
  return done;
}
