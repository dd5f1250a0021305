// The web reader's item list page.
#include "web/item_list.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/lib_text.h"
#include "lib/log.h"
#include "web/cgi.h"
#include "web/ini.h"
#include "web/login.h"
#include "web/news.h"
#include "web/profile.h"
#include "web/text.h"
#include "web/tpl.h"
#include "web/web_main.h"

namespace {

inline constexpr int ITEM_EXTRA_FIELDS = 10;
inline constexpr size_t ITEM_SCORE_MAX = 10;
inline constexpr size_t ITEM_GROUP_MAX = 80;
inline constexpr size_t XHDR_LINE_MAX = 400;

// Built on first use and never destroyed: the strings of a full list are
// not freed one by one as the process ends.
std::vector<item>& the_items() {
  static std::vector<item>* list = new std::vector<item>;
  return *list;
}
item_window window;

// Reading a group subscribes it, for a user with a valid session only.
void subscribe_on_read(const std::string& group) {
  const web_request& r = web_req();
  if (r.utag.empty()) return;
  std::string why;
  if (!login_valid(&why)) return;
  for (const subscription& g : profile_groups())
    if (g.name == group) return;
  user_lock(r.utag.c_str());
  group_add(group.c_str());
  user_write(r.utag.c_str());
}

// The ranges of one page, refilled while the list is thin, with at most
// ITEM_REFILL_RANGES more ranges either way: a sparse or empty stretch of a
// big group never keeps the reader walking it after the browser has gone.
// False after a failure (on the error page).
bool page_fetch(bool forward) {
  std::vector<item>& items = the_items();
  item_window& w = window;
  int ranges = 0;
  bool backward_refill = false;
  for (;;) {
    imsg("xfrom=%d xto =%d max=%d to=%d  %d-%d\n", int(w.start), int(w.end), int(w.size), int(w.high),
         int(w.start), int(w.end));
    imsg("xover %d-%d\n", int(w.start), int(w.end));
    news_cmd(web_req().news_chan, "xover %ld-%ld", w.start, w.end);
    if (!news_status()) {
      page_error("News host not responding: %s", status_text());
      return false;
    }
    read_xover(NEWS_ITEM_LINES);
    item_lines_read();
    // A reply cut at the list's size took the connection with it.
    if (long(items.size()) >= w.size - w.size / 2 || news_dropped()) break;
    if (forward) {
      // The last range included its end already.
      w.start = w.end + 1;
      w.end = w.end + w.size;
      if (ranges++ < ITEM_REFILL_RANGES && w.start <= w.high) continue;
      break;
    }
    if (ranges++ >= ITEM_REFILL_RANGES) break;
    long previous = w.start;
    if (w.start > w.low) w.start -= w.size;
    if (w.start < w.low) w.start = w.low;
    if (w.start == previous) break;
    w.end = previous - 1;
    backward_refill = true;
  }
  // Older ranges arrived last: the list goes back to number order, which
  // date and thread order take as the arrival order.
  if (backward_refill)
    std::stable_sort(items.begin(), items.end(), [](const item& a, const item& b) { return a.number < b.number; });
  return true;
}

// The items of the related article's subject or thread; false after a
// failure.
bool related_fetch(long related) {
  int chan = web_req().news_chan;
  imsg("Searching for related items %d\n", int(related));
  news_cmd(chan, "xover %ld", related);
  if (!news_status()) {
    page_error("News host not responding: %s", status_text());
    return false;
  }
  read_xover();
  std::string subject, mid;
  if (const char* line = news_line_whole()) {
    subject = thread_subject(tab_field(line, 1));
    mid = tab_field(line, 4);
  }
  news_cmd(chan, "xhdr references %ld", related);
  if (!news_status()) {
    page_error("News host not responding: %s", status_text());
    return false;
  }
  read_xover();
  if (const char* line = news_line_whole()) {
    std::string head = std::string(line).substr(0, XHDR_LINE_MAX);
    imsg("xhdr response %.90s\n", head.c_str());
    size_t start = head.find(' ');
    if (start != std::string::npos) {
      std::string word = head.substr(start + 1);
      word = word.substr(0, word.find_first_of(" \t\r\n"));
      if (word.starts_with('<')) {
        mid = word;
        imsg("Original mid (%s)\n", mid.c_str());
        imsg("xhdr full stop %.90s\n", head.c_str());
      }
    }
  }
  std::string query = blanks_to_plus(subject) + " " + blanks_to_plus(mid);
  imsg("Searching for related items (%s) \n", query.c_str());
  news_cmd(chan, "xtfind 1- %s", query.c_str());
  if (!news_status()) {
    page_error("News host not responding: %s", status_text());
    return false;
  }
  read_xover(NEWS_ITEM_LINES);
  item_lines_read();
  return true;
}

// A button's override of from: its query variable, never below 1.
void from_button(const char* var) {
  long from = std::atol(cgi_query_var(var));
  web_req().from_override = from < 0 ? 1 : from;
}

std::string link_tag() { return url_encode(web_req().utag); }

}  // namespace

std::vector<item>& item_list() { return the_items(); }
item_window& item_win() { return window; }

void item_list_reset() {
  the_items().clear();
  window = item_window{};
}

std::string tab_field(std::string_view line, int n) {
  size_t at = 0;
  for (int i = 0; i < n; i++) {
    at = line.find('\t', at);
    if (at == std::string_view::npos) return "";
    at++;
  }
  std::string_view field = line.substr(at);
  field = field.substr(0, field.find_first_of("\t\r\n"));
  return std::string(field.substr(0, ITEM_FIELD_MAX));
}

std::string thread_subject(std::string_view subject) {
  std::string s(subject.substr(0, ITEM_FIELD_MAX));
  lib_lower(s.data());
  if (s.starts_with("re:")) s.erase(0, 3);
  if (s.starts_with(' ')) s.erase(0, 1);
  return s;
}

std::string blanks_to_plus(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c == ' ' || c == '\t') c = '+';
  return out;
}

item* item_add(std::initializer_list<std::string_view> fields) {
  auto field = [&](size_t i) { return i < fields.size() ? fields.begin()[i] : std::string_view(); };
  std::vector<item>& items = the_items();
  if (field(0) == "." || items.size() > ITEM_LIST_MAX) return nullptr;
  // Room for a full list at once: growing would move every item again.
  if (items.capacity() == 0) items.reserve(ITEM_LIST_MAX + 1);
  item& it = items.emplace_back();
  it.number = std::atol(std::string(field(0)).c_str());
  it.subject = field(1);
  it.thread_subject = thread_subject(it.subject);
  it.from = field(2);
  it.date = field(3);
  it.mid = field(4);
  it.references = field(5);
  it.lines = field(6);
  return &it;
}

void item_line(const char* line) {
  // The line is split once: it holds no line end before its last one.
  std::string_view text(line ? line : "");
  text = text.substr(0, line_end_find(text));
  constexpr int wanted = 8 + ITEM_EXTRA_FIELDS;
  std::string_view fields[wanted];
  int count = 0;
  for (size_t at = 0; count < wanted;) {
    size_t tab = text.find('\t', at);
    fields[count++] = text.substr(at, tab == std::string_view::npos ? std::string_view::npos : tab - at)
                          .substr(0, ITEM_FIELD_MAX);
    if (tab == std::string_view::npos) break;
    at = tab + 1;
  }
  std::string_view score, group;
  for (int i = 8; i < count; i++) {
    std::string_view extra = fields[i];
    if (extra.starts_with("fts_score:")) score = extra.substr(std::min<size_t>(11, extra.size()), ITEM_SCORE_MAX);
    if (extra.starts_with("fts_group:")) group = extra.substr(std::min<size_t>(11, extra.size()), ITEM_GROUP_MAX);
  }
  // Field 7 is the byte count, which the list does not keep.
  item* it = item_add({fields[0], fields[1], fields[2], fields[3], fields[4], fields[5], fields[7]});
  if (!it) return;
  if (!score.empty()) it->score = score;
  if (!group.empty()) it->group = group;
}

void item_lines_read() {
  while (const char* line = news_line_whole()) {
    imsg("Show sxline %s\n", line);
    item_line(line);
  }
}

void tpl_set_buttons() {
  const item_window& w = window;
  const web_request& r = web_req();
  imsg("tpl_set_buttons (%d<%d)  (%d>%d)\n", int(w.low), int(w.start), int(w.end), int(w.high));
  std::string base = r.cgi_path + "?cmd=xover&group=" + url_encode(w.group);
  std::string tag = "&utag=" + link_tag();
  if (w.low < w.start) {
    tpl_var_set("b_prev", base + "&from=" + std::to_string(w.start - w.size) + tag);
    tpl_var_set("from_down", std::to_string(w.start - w.size));
  }
  if (w.end < w.high) {
    tpl_var_set("b_next", base + "&from=" + std::to_string(w.end) + "&forward=TRUE" + tag);
    tpl_var_set("from_up", std::to_string(w.end));
    tpl_var_set("b_recent", base + tag);
  }
  tpl_var_set("b_topgroups", r.cgi_path + (r.utage.empty() ? "?cmd=list" : "?cmd=user") + tag);
  tpl_var_set("b_allgroups", r.cgi_path + "?cmd=listall" + tag);
  tpl_var_set("b_post", r.cgi_path + "?cmd=post&group=" + url_encode(w.group) + tag);
  tpl_var_set("b_search", r.cgi_path + "?cmd=f_find&group=" + url_encode(w.group) + tag);
}

void r_xover() {
  web_request& r = web_req();
  long from = std::atol(cgi_query_var("from"));
  long max = std::atol(cgi_query_var("max"));
  imsg("called r_xover\n");
  if (login_required()) return;
  if (r.from_override) from = r.from_override;
  if (from < 0) from = 0;
  long related = std::atol(cgi_query_var("related"));
  if (r.related_override > 0) related = r.related_override;
  bool forward = std::strcmp(cgi_query_var("forward"), "TRUE") == 0;

  item_window& w = window;
  w.group = std::string(std::string_view(cgi_query_var("group")).substr(0, ITEM_FIELD_MAX));
  if (!news_allow_check(w.group.c_str())) return;
  subscribe_on_read(w.group);

  w.size = max > 0 ? max : ini_pagesize();
  w.size = std::min(w.size, ITEM_PAGE_MAX);

  if (!news_start("News host not responding: ")) return;
  news_cmd(r.news_chan, "group %s", w.group.c_str());
  if (!news_status()) {
    imsg("group status %s\n", status_text());
    if (std::strncmp(status_text(), "411", 3) == 0) {
      page_error("News host not responding: %s", status_text());
    } else {
      login_page(ini_value(ini::manager_key)[0]
                     ? "Authenticaton required to read news group"
                     : "To read protected news groups, define manager_key in torvaweb.ini to name "
                       "(work)/manager.key of torva");
    }
    return;
  }
  if (related > 0) {
    w.low = w.high = w.size = w.start = w.end = 0;
    if (!related_fetch(related)) return;
  } else {
    long count = 0;
    if (std::sscanf(status_text(), "%*d %ld %ld %ld", &count, &w.low, &w.high) != 3) w.low = w.high = 0;
    if (!cgi_query_var("from")[0] && from == 0) from = w.high - w.size;
    // A start past the group's end is its newest page.
    if (from > w.high) from = w.high - w.size;
    if (from < w.low) from = w.low;
    w.start = from;
    w.end = from + w.size;
    if (!page_fetch(forward)) return;
  }
  tpl_set_common();
  tpl_set_buttons();
  tpl_write("items.tpl");
  news_cmd(r.news_chan, "quit");
}

void r_up() {
  from_button("from_up");
  r_xover();
}

void r_down() {
  from_button("from_down");
  r_xover();
}

void r_related() {
  web_req().related_override = std::atol(cgi_query_var("xrelated"));
  r_xover();
}
