// The web reader's item rows: sort keys, thread levels and row variables.
#include "web/thread.h"

#include <algorithm>
#include <array>
#include <bitset>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "lib/log.h"
#include "lib/lib_text.h"
#include "web/ini.h"
#include "web/item_list.h"
#include "web/mime_text.h"
#include "web/news.h"
#include "web/profile.h"
#include "web/text.h"
#include "web/tpl.h"
#include "web/web_main.h"

namespace {

enum class list_order { thread, subject, date };

bool search_mode = false;

// Keys stay this far below the next whole number: the block of a key k is
// trunc(k - 0.99999999).
constexpr double BLOCK_ROOM = 0.999999;
const double KEY_CEILING = std::pow(40.0, 8);
// 40 to the power of a reply's depth, 0 to 7.
constexpr double DEPTH_SCALE[8] = {1.0, 40.0, 1600.0, 64000.0, 2560000.0, 102400000.0, 4096000000.0, 163840000000.0};

// Message-id to lowest index while the thread keys are worked out, so
// find_parent is not quadratic over a full list; null otherwise.
const std::unordered_map<std::string_view, int>* mid_first = nullptr;

list_order order_of_list() {
  std::string name = profile_get("sort");
  if (name.empty()) name = ini_value(ini::sort_order);
  lib_lower(name.data());
  if (name == "subject") return list_order::subject;
  if (name == "date") return list_order::date;
  return list_order::thread;
}

void keys_date(std::vector<item>& list, double sign) {
  for (size_t i = 0; i < list.size(); i++) list[i].sort_key = sign * double(i);
}

// What subject_equal compares of a subject.
std::string_view subject_rest(std::string_view s) {
  s = s.substr(0, ITEM_FIELD_MAX);
  if (s.starts_with("re: ")) s.remove_prefix(4);
  if (s.starts_with("re:")) s.remove_prefix(3);
  return s.substr(0, THREAD_SUBJECT_SAME);
}

// Items of one subject gather after the first of them, found by the part
// of the subject that subject_equal compares (not by pairs: a list holds up
// to 1801 items).
void keys_subject(std::vector<item>& list, double sign) {
  std::unordered_map<std::string_view, size_t> first;
  for (size_t i = 0; i < list.size(); i++) {
    list[i].sort_key = sign * double(i);
    auto [at, fresh] = first.emplace(subject_rest(list[i].subject), i);
    if (!fresh) list[i].sort_key = list[at->second].sort_key + 1.0 / double(i + 1);
  }
}

// A reply's key is its parent's plus an offset that shrinks with depth and
// with the list's size, and never reaches the end of the root's block (as
// i/40^d did for long lists: the reply then showed under another thread).
void keys_thread(std::vector<item>& list, double sign) {
  size_t n = list.size();
  std::unordered_map<std::string_view, int> first;
  for (size_t i = 0; i < n; i++) first.emplace(list[i].mid, int(i));
  mid_first = &first;
  std::vector<int> root(n, -1);
  for (size_t i = 0; i < n; i++) {
    item& it = list[i];
    it.sort_key = THREAD_KEY_UNSET;
    it.depth = 0;
    it.parent = -1;
    if (!it.references.empty()) {
      it.depth = ref_depth(it.references);
      it.parent = find_parent(it.references);
    }
    if (it.parent < 0) {
      it.sort_key = sign * double(i);
      root[i] = int(i);
    }
  }
  bool waiting = true;
  for (int pass = 0; pass < THREAD_PASSES && waiting; pass++) {
    waiting = false;
    for (size_t i = 0; i < n; i++) {
      item& it = list[i];
      if (it.sort_key != THREAD_KEY_UNSET) continue;
      const item& parent = list[size_t(it.parent)];
      if (parent.sort_key == THREAD_KEY_UNSET) {
        waiting = true;
        continue;
      }
      double f = DEPTH_SCALE[std::clamp(it.depth, 0, 7)];
      root[i] = root[size_t(it.parent)];
      double top = list[size_t(root[i])].sort_key + BLOCK_ROOM;
      double offset = double(i + 1) / (f * double(n + 1));
      offset = std::min(offset, (top - parent.sort_key) / 2);
      it.sort_key = std::min(parent.sort_key + offset, KEY_CEILING);
    }
  }
  mid_first = nullptr;
}

// Ascending keys. The keys are sorted beside their places in one small
// array (the comparisons of sort_key_compare), then the items are put in
// their places by following each cycle of the order: an item holds ten
// strings, a swap takes none of their text, and no second list is made.
void sort_by_key(std::vector<item>& list) {
  std::vector<std::pair<double, size_t>> keys(list.size());
  for (size_t i = 0; i < list.size(); i++) keys[i] = {list[i].sort_key, i};
  std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // Place p takes the item from keys[p].second; a place done is marked by
  // pointing to itself.
  for (size_t p = 0; p < keys.size(); p++) {
    size_t at = p;
    while (keys[at].second != p) {
      size_t from = keys[at].second;
      std::swap(list[at], list[from]);
      keys[at].second = at;
      at = from;
    }
    keys[at].second = at;
  }
}

// The thread block of a key: a root and its replies.
long key_block(double key) { return long(std::trunc(key - 0.99999999)); }

int row_level(const item& it, size_t position, const item* previous) {
  int level = ref_depth(it.references);
  if (level < 2 && it.subject.size() >= 3 && lib_tolower(static_cast<unsigned char>(it.subject[0])) == 'r' &&
      lib_tolower(static_cast<unsigned char>(it.subject[1])) == 'e' && it.subject[2] == ':')
    level = 2;
  if (position == 0) level = 1;
  if (previous && key_block(previous->sort_key) != key_block(it.sort_key)) level = 1;
  return std::min(level, THREAD_LEVEL_MAX);
}

void indent_to(std::string& out, int& current, int level) {
  for (int l = current + 1; l <= level; l++) out += tpl_indent_open(l);
  for (int l = current; l > level; l--) out += tpl_indent_close(l);
  current = level;
}

// A row's variables, in the order of their names below.
enum row_var {
  V_GROUP, V_ITEM, V_ITEM_N, V_SUBJECT, V_ARROWS, V_SPACES, V_FROM, V_MID,
  V_LINES, V_SCORE, V_DATE, V_DATE_TRIM, V_FROM_TRIM, V_SUBJECT_60, V_SUBJECT_40, V_SUBJECT_30,
  ROW_VARS
};
constexpr const char* row_var_names[ROW_VARS] = {
    "h_group", "b_item",  "item_n", "h_subject",   "arrows",      "spaces",       "h_from",       "h_message-id",
    "h_lines", "h_score", "h_date", "h_date_trim", "h_from_trim", "h_subject_60", "h_subject_40", "h_subject_30"};

// The row variables the item block refers to. Every row but the last sets
// only these; the last sets them all, so the table ends as if every row had.
using row_names = std::bitset<ROW_VARS>;

row_names names_in(const std::string& block) {
  row_names names;
  for (size_t open = block.find("%%"); open != std::string::npos;) {
    size_t close = block.find("%%", open + 2);
    if (close == std::string::npos) break;
    std::string_view name = std::string_view(block).substr(open + 2, close - open - 2);
    for (int v = 0; v < ROW_VARS; v++)
      if (name == row_var_names[v]) names.set(size_t(v));
    open = block.find("%%", close + 2);
  }
  return names;
}

// The parts of a row's link that every row of one group shares.
struct row_link {
  std::string group;   // the group they are for
  std::string prefix;  // PATH?cmd=article&group=GROUP&item=
  std::string tag;     // &utag=TAG
  std::array<std::string, 11> spaces;  // spaces_text of each level shown, once made
};

// The row variables' places, looked up once a list.
using row_refs = std::array<int, ROW_VARS>;

row_refs refs_of_rows() {
  row_refs refs;
  for (int v = 0; v < ROW_VARS; v++) refs[size_t(v)] = tpl_var_ref(row_var_names[v]);
  return refs;
}

void row_variables(const item& it, const std::string& group, long number, int level, const row_names& names,
                   const row_refs& refs, row_link& link) {
  const web_request& r = web_req();
  auto want = [&names](row_var v) { return names.test(size_t(v)); };
  auto set = [&refs](row_var v, std::string_view value) { tpl_var_set_ref(refs[size_t(v)], value); };
  std::string subject, from;
  if (want(V_SUBJECT) || want(V_SUBJECT_60) || want(V_SUBJECT_40) || want(V_SUBJECT_30))
    subject = mime_header_decode(it.subject);
  if (want(V_FROM) || want(V_FROM_TRIM)) from = mime_header_decode(it.from);
  if (want(V_GROUP)) set(V_GROUP, group);
  if (want(V_ITEM)) {
    if (link.prefix.empty() || link.group != group) {
      link.group = group;
      link.prefix = r.cgi_path + "?cmd=article&group=" + url_encode(group) + "&item=";
      link.tag = "&utag=" + url_encode(r.utag);
    }
    set(V_ITEM, link.prefix + std::to_string(number) + link.tag);
  }
  if (want(V_ITEM_N)) set(V_ITEM_N, text_pad(std::to_string(number), 3));
  if (want(V_SUBJECT)) set(V_SUBJECT, subject);
  int shown = std::min(level, 10);
  if (want(V_ARROWS)) set(V_ARROWS, shown >= 2 ? std::string(size_t(shown - 1), '-') + ">" : "");
  // The ini's spaces text is the administrator's markup.
  if (want(V_SPACES)) {
    std::string& spaces = link.spaces[size_t(shown)];
    if (shown >= 2 && spaces.empty()) spaces = spaces_text(shown);
    tpl_var_set_ref(refs[V_SPACES], spaces, true);
  }
  if (want(V_FROM)) set(V_FROM, from);
  if (want(V_MID)) set(V_MID, it.mid);
  // The Lines field is the poster's own header: escaped like the rest.
  if (want(V_LINES)) set(V_LINES, it.lines);
  if (want(V_SCORE)) set(V_SCORE, it.score);
  if (want(V_DATE)) set(V_DATE, it.date);
  if (want(V_DATE_TRIM)) set(V_DATE_TRIM, date_trim(it.date));
  if (want(V_FROM_TRIM)) set(V_FROM_TRIM, from_trim(from));
  if (want(V_SUBJECT_60)) set(V_SUBJECT_60, text_cut(subject, 60));
  if (want(V_SUBJECT_40)) set(V_SUBJECT_40, text_cut(subject, 40));
  if (want(V_SUBJECT_30)) set(V_SUBJECT_30, text_cut(subject, 30));
}

}  // namespace

void thread_search_mode_set(bool on) { search_mode = on; }
bool thread_search_mode() { return search_mode; }

int sort_key_compare(const item& a, const item& b) {
  if (a.sort_key < b.sort_key) return -1;
  if (a.sort_key > b.sort_key) return 1;
  return 0;
}

int find_parent(std::string_view references) {
  std::string_view rest = references.substr(0, THREAD_REFS_MAX);
  const std::vector<item>& list = item_list();
  // The words from the last one back.
  for (;;) {
    size_t end = rest.find_last_not_of(' ');
    if (end == std::string_view::npos) return -1;
    size_t blank = rest.find_last_of(' ', end);
    size_t start = blank == std::string_view::npos ? 0 : blank + 1;
    std::string_view word = rest.substr(start, end + 1 - start);
    if (mid_first) {
      auto found = mid_first->find(word);
      if (found != mid_first->end()) return found->second;
    } else {
      for (size_t i = 0; i < list.size(); i++)
        if (list[i].mid == word) return int(i);
    }
    rest = rest.substr(0, start);
  }
}

int ref_depth(std::string_view references) {
  // Counted, not split: every item of a list asks twice.
  int n = 0;
  for (size_t at = 0; n + 1 < THREAD_LEVEL_MAX; n++) {
    at = references.find_first_not_of(' ', at);
    if (at == std::string_view::npos) break;
    at = references.find(' ', at);
  }
  return std::min(n + 1, THREAD_LEVEL_MAX);
}

bool subject_equal(std::string_view a, std::string_view b) { return subject_rest(a) == subject_rest(b); }

std::string spaces_text(int n) {
  // Blanks would collapse in the page: the default steps are markup.
  const char* unit = ini_value(ini::spaces);
  if (!unit[0]) unit = THREAD_SPACES_DEFAULT;
  std::string out;
  for (int i = 0; i < n && out.size() < SPACES_TEXT_MAX; i++) out += unit;
  return out;
}

std::string from_trim(std::string_view from) {
  size_t open = from.find('(');
  if (open != std::string_view::npos) {
    std::string_view rest = from.substr(open + 1);
    return std::string(rest.substr(0, rest.find(')')));
  }
  size_t angle = from.find('<');
  if (angle != std::string_view::npos) {
    size_t start = from.find_first_not_of(" \t");
    std::string_view rest = from.substr(start);
    if (rest.starts_with('<')) {
      rest.remove_prefix(1);
      return std::string(rest.substr(0, rest.find('>')));
    }
    return std::string(rest.substr(0, rest.find('<')));
  }
  if (from.find('@') == std::string_view::npos) return std::string(from);
  size_t start = from.find_first_not_of(" \t");
  if (start == std::string_view::npos) return "";
  std::string_view rest = from.substr(start);
  return std::string(rest.substr(0, rest.find_first_of(" \t\r\n")));
}

std::string date_trim(std::string_view date) {
  size_t comma = date.find(',');
  if (comma != std::string_view::npos) date.remove_prefix(comma + 1);
  size_t start = date.find_first_not_of(' ');
  if (start == std::string_view::npos) return "";
  date.remove_prefix(start);
  size_t blank = 0;
  for (int seen = 0; seen < 3; seen++) {
    blank = date.find(' ', seen ? blank + 1 : 0);
    if (blank == std::string_view::npos) return std::string(date);
  }
  return std::string(date.substr(0, blank));
}

std::string text_cut(std::string_view text, size_t n) {
  // Characters, not bytes: a cut never splits a UTF-8 character.
  if (text.size() <= n) return std::string(text);
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); i++) {
    if ((static_cast<unsigned char>(text[i]) & 0xc0) == 0x80) continue;
    if (chars++ == n) return std::string(text.substr(0, i)) + "*";
  }
  return std::string(text);
}

std::string text_pad(std::string_view text, size_t n) {
  std::string out(text);
  if (out.size() < n) out.append(n - out.size(), ' ');
  return out;
}

void Show_group() {
  std::vector<item>& list = item_list();
  const item_window& window = item_win();
  imsg("Show_group %d items\n", int(list.size()));
  if (!search_mode) {
    double sign = ini_bool(ini::sort_rev) ? -1.0 : 1.0;
    switch (order_of_list()) {
      case list_order::date: keys_date(list, sign); break;
      case list_order::subject: keys_subject(list, sign); break;
      case list_order::thread: keys_thread(list, sign); break;
    }
    if (list.size() >= 2) sort_by_key(list);
  }
  const std::string& block = tpl_item_block();
  const row_names used = names_in(block), every = row_names().set();
  const row_refs refs = refs_of_rows();
  row_link link;
  // The allow list is tested once a group, not once a row.
  std::string tested_group;
  bool tested = false, allowed = false;
  // The rows go out in pieces of about this size, not one write a row.
  constexpr size_t piece = 60000;
  std::string out;
  out.reserve(piece + block.size() + 4096);
  auto flush = [&out] {
    if (!out.empty()) page_write(out);
    out.clear();
  };
  int current = 1;
  if (!search_mode) out += tpl_indent_open(1);
  for (size_t p = 0; p < list.size(); p++) {
    const item& it = list[p];
    int level = 1;
    if (!search_mode) {
      level = row_level(it, p, p ? &list[p - 1] : nullptr);
      indent_to(out, current, level);
    } else {
      level = 0;
    }
    std::string group = window.group;
    long number = it.number;
    if (it.group != "NONE") {
      size_t colon = it.group.find(':');
      group = it.group.substr(0, colon);
      if (colon != std::string::npos) number = std::atol(it.group.c_str() + colon + 1);
    }
    row_variables(it, group, number, level, p + 1 < list.size() ? used : every, refs, link);
    if (!tested || group != tested_group) {
      tested_group = group;
      tested = true;
      allowed = news_allow_test(group.c_str());
    }
    if (!allowed) continue;
    tpl_substitute_block(out, block);
    out += '\n';
    if (out.size() >= piece) flush();
  }
  if (!search_mode) {
    for (int l = current; l >= 2; l--) out += tpl_indent_close(l);
    out += tpl_indent_close(1);
  }
  flush();
}
