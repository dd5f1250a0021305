// The web reader's item list page: one page of a group's articles from their
// overview lines (the newest page, a page from a number, further pages
// forward and back), or the items related to one article by subject or
// thread (the server's xtfind). Thin pages are refilled from the ranges
// around them, at most 100 more ranges a page; a start outside the group's
// numbers is brought inside them. The rows are written by Show_group (web/thread.h).
//
// The item list holds up to 1801 items of one request (an item is taken
// while the list holds at most 1800) in the order they arrived, a page
// refilled backward put back in number order; a reply with more lines is
// read no further (read_xover) and the page's connection closes with it.
// Fields come from the tab-separated overview line, each at most 599
// characters; score and group are "NONE" but for search hits.
//
// The list and the page window live for one request. Single-threaded.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

inline constexpr size_t ITEM_LIST_MAX = 1800;
inline constexpr size_t ITEM_FIELD_MAX = 599;
inline constexpr long ITEM_PAGE_MAX = 1000;
// Ranges a thin page asks for beyond its first, in either direction.
inline constexpr int ITEM_REFILL_RANGES = 100;

// One item of the list.
struct item {
  long number = 0;
  std::string subject;
  std::string thread_subject;  // lower case, no leading "re:" and blank
  std::string from;
  std::string date;
  std::string mid;
  std::string references;
  std::string lines;            // the overview's Lines field as sent
  std::string score = "NONE";   // fts_score: of a search hit
  std::string group = "NONE";   // fts_group: of a search hit ("GROUP:NUMBER")
  double sort_key = 0;
  int depth = 0;
  int parent = -1;
};

// The page window: the group, its first and last numbers, the page size and
// the last range asked for (all 0 for a related search).
struct item_window {
  std::string group;
  long low = 0, high = 0, size = 0, start = 0, end = 0;
};

std::vector<item>& item_list();
item_window& item_win();
// Empties the list and the window (a new request: tests).
void item_list_reset();

// Handlers: the item list, the buttons to the next and previous pages and
// the related items.
void r_xover();
void r_up();
void r_down();
void r_related();
// Every line of the reply read with news_line_whole into item_line.
void item_lines_read();
// One overview line (search hits may add fts_score: and fts_group:).
void item_line(const char* line);
// Appends an item of the fields number, subject, from, date, message-id,
// references, lines; nullptr when the number is "." or the list is full.
item* item_add(std::initializer_list<std::string_view> fields);
// The paging variables of items.tpl.
void tpl_set_buttons();
// Field n (from 0) of a tab-separated line, the last one ending at its line
// end; at most 599 characters, "" when missing.
std::string tab_field(std::string_view line, int n);
// The subject lower-cased without a leading "re:" and then one blank.
std::string thread_subject(std::string_view subject);
// White space turned into '+'.
std::string blanks_to_plus(std::string_view text);
