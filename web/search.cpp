// The web reader's search pages.
#include "web/search.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/log.h"
#include "web/cgi.h"
#include "web/ini.h"
#include "web/item_list.h"
#include "web/news.h"
#include "web/thread.h"
#include "web/tpl.h"
#include "web/web_main.h"

namespace {

// Turns search requests into news server commands and the replies into result pages. r_search
// takes a hit range and words from the query, sends xtsearch, reads the total and the counts per
// word from the status line, and then reads the hits and sets the paging variables. r_search_up
// and r_search_down store another range in the request and run r_search. r_find selects one group
// and sends xtfind there. Both searches check the status before they read the overview lines, and
// send quit only after the page is written.
inline constexpr size_t SEARCH_KEY_MAX = 599;
inline constexpr size_t SEARCH_WORDS_MAX = 100;
inline constexpr size_t SEARCH_SUMMARY_MAX = 599;
// A page never asks the server for more hits than an item list holds.
inline constexpr long SEARCH_RANGE_MAX = 1800;

std::string key_text() { return std::string(std::string_view(cgi_query_var("key")).substr(0, SEARCH_KEY_MAX)); }

// Runs of separators count as one, so ",cat++dog " gives "cat" and "dog"; words after the
// hundredth are ignored.
std::vector<std::string> key_words(const std::string& key) {
  std::vector<std::string> words;
  size_t at = 0;
  while (words.size() < SEARCH_WORDS_MAX) {
    at = key.find_first_not_of(",+ \t\n", at);
    if (at == std::string::npos) break;
    size_t end = key.find_first_of(",+ \t\n", at);
    words.push_back(key.substr(at, end == std::string::npos ? std::string::npos : end - at));
    // For the last word this is npos, from which the next search finds nothing, and the loop ends.
    at = end;
  }
  return words;
}

}  // namespace

// Neighbouring pages share their boundary number: with from 100, to 200, total 450 and a page size
// of 100, the links lead to 0-100 and 200-300. The button values go out under the names that
// r_search_up and r_search_down read back.
void search_paging(long from, long to, long total, const std::string& key) {
  const web_request& r = web_req();
  long page = ini_pagesize();
  std::string base = r.cgi_path + "?cmd=r_search&key=" + url_encode(key);
  std::string tag = "&utag=" + url_encode(r.utag);
  auto range = [&](long a, long b) { return "&from=" + std::to_string(a) + "&to=" + std::to_string(b); };
  if (from > 1) {
    tpl_var_set("b_prev", base + range(from - page, from) + tag);
    tpl_var_set("to_up", std::to_string(from));
    tpl_var_set("from_up", std::to_string(from - page));
  }
  if (to < total) {
    tpl_var_set("b_next", base + range(to, to + page) + tag);
    tpl_var_set("to_down", std::to_string(to + page));
    tpl_var_set("from_down", std::to_string(to));
  }
  tpl_var_set("from", std::to_string(from));
  tpl_var_set("to", std::to_string(to));
}

void r_search_form() {
  tpl_show("search.tpl");
}

void r_find_form() {
  tpl_show("xsearch.tpl");
}

void r_search() {
  web_request& r = web_req();
  long from = std::atol(cgi_query_var("from"));
  long to = std::atol(cgi_query_var("to"));
  // A range stored by the paging buttons wins over the query's from and to; when both stored
  // numbers are 0, the query counts.
  if (r.from_override || r.to_override) {
    from = r.from_override;
    to = r.to_override;
  }
  // A previous page near the start can begin below zero. The range is moved, not cut: -50 to 50
  // becomes 0 to 100.
  if (from < 0) {
    to -= from;
    from = 0;
  }
  if (to > from + SEARCH_RANGE_MAX) to = from + SEARCH_RANGE_MAX;
  std::string key = key_text();
  imsg("r_search %d-%d (%s)\n", int(from), int(to), key.c_str());
  std::vector<std::string> words = key_words(key);
  std::string word_text;
  // Joined with commas, which key_words has removed from the words themselves.
  for (const std::string& w : words) word_text += (word_text.empty() ? "" : ",") + w;
  if (!news_start("News host not responding: ")) return;
  news_cmd(r.news_chan, "xtsearch %ld-%ld %s", from, to, word_text.c_str());
  if (!news_status()) {
    page_error("News host not responding: %s", status_text());
    return;
  }
  std::string status = status_text();
  long total = 0;
  std::vector<long> counts;
  size_t colon = status.find(':');
  // The total follows the first colon and the counts per word follow the second: "ok: 12: 7 5"
  // gives total 12 and counts 7 and 5. Without colons the total stays 0.
  if (colon != std::string::npos) {
    total = std::atol(status.c_str() + colon + 1);
    size_t second = status.find(':', colon + 1);
    if (second != std::string::npos) {
      const char* p = status.c_str() + second + 1;
      char* end = nullptr;
      // Takes no more counts than there are words, and stops where strtol finds no number and
      // leaves end at p.
      while (counts.size() < words.size()) {
        long n = std::strtol(p, &end, 10);
        if (end == p) break;
        counts.push_back(n);
        p = end;
      }
    }
  }
  read_xover(NEWS_ITEM_LINES);
  item_lines_read();
  tpl_set_common();
  tpl_var_set("key", key);
  tpl_var_set("total_matches", std::to_string(total));
  std::string summary;
  // For "cat" with 7 and "dog" with 5 the text is "cat 7, dog 5, ". A piece that would pass the
  // limit is left out whole, along with those after it.
  for (size_t i = 0; i < words.size() && i < counts.size(); i++) {
    std::string piece = words[i] + " " + std::to_string(counts[i]) + ", ";
    if (summary.size() + piece.size() > SEARCH_SUMMARY_MAX) break;
    summary += piece;
  }
  tpl_var_set("summary", summary);
  thread_search_mode_set(true);
  search_paging(from, to, total, key);
  tpl_write("results.tpl");
  news_cmd(r.news_chan, "quit");
}

void r_search_up() {
  web_req().from_override = std::atol(cgi_query_var("from_up"));
  web_req().to_override = std::atol(cgi_query_var("to_up"));
  r_search();
}

void r_search_down() {
  web_req().from_override = std::atol(cgi_query_var("from_down"));
  web_req().to_override = std::atol(cgi_query_var("to_down"));
  r_search();
}

void r_find() {
  web_request& r = web_req();
  std::string key = key_text();
  std::string group = std::string(std::string_view(cgi_query_var("group")).substr(0, SEARCH_KEY_MAX));
  // Asked before any connection is made, so a refused group costs no server work.
  if (!news_allow_check(group.c_str())) return;
  if (!news_start("News host not responding1: ")) return;
  news_cmd(r.news_chan, "group %s", group.c_str());
  if (!news_status()) {
    page_error("News host not responding2: %s", status_text());
    return;
  }
  // The phrase travels as one argument on a command line, so blanks and line ends both become '+'.
  std::string phrase = blanks_to_plus(key);
  for (char& c : phrase)
    if (c == '\n' || c == '\r') c = '+';
  news_cmd(r.news_chan, "xtfind 1- %s", phrase.c_str());
  if (!news_status()) {
    page_error("News host not responding3: %s", status_text());
    return;
  }
  read_xover(NEWS_ITEM_LINES);
  item_lines_read();
  tpl_set_common();
  item_win().group = group;
  tpl_set_buttons();
  tpl_var_set("keywords", phrase);
  tpl_write("xresults.tpl");
  news_cmd(r.news_chan, "quit");
}
