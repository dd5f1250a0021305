// The web reader's item rows: at %%end_item%% the item list is ordered (by
// thread, subject or arrival, in either direction) and written once per item
// through the item block, each row with a thread level that the template's
// %%indent%% texts turn into indentation.
//
// Sort keys are doubles. A thread root's key is sign x its arrival index, so
// a root and the keys up to the next whole number form its thread block; a
// reply's key is its parent's key plus an offset that always stays inside
// the parent's block, whatever the list size and reply depth.
//
// Subject and From show with their encoded words decoded (web/mime_text.h).
// Every text of a row comes from outside (the overview) and is HTML-escaped
// where the page shows it. Search result pages keep the list's order and
// write no levels. Single-threaded.
#pragma once

#include <string>
#include <string_view>

struct item;

inline constexpr double THREAD_KEY_UNSET = -10000.0;
inline constexpr int THREAD_PASSES = 10;
inline constexpr int THREAD_LEVEL_MAX = 9;
inline constexpr size_t THREAD_REFS_MAX = 589;
inline constexpr size_t THREAD_SUBJECT_SAME = 30;
inline constexpr size_t SPACES_TEXT_MAX = 3000;
// One thread level's indent when the ini sets no spaces text.
inline constexpr const char* THREAD_SPACES_DEFAULT = "&nbsp;&nbsp;";

// Orders the item list and writes its rows.
void Show_group();
// -1, 0 or 1 by the sort keys (ascending).
int sort_key_compare(const item& a, const item& b);
// Index of the earliest item whose message-id is the last word of the
// References text that any item has (searched from the last word back); -1.
int find_parent(std::string_view references);
// Blank-separated words of the References text plus one, at most 9.
int ref_depth(std::string_view references);
// The subjects agree in their first 30 characters once a leading "re: " and
// then "re:" are gone (lower case only).
bool subject_equal(std::string_view a, std::string_view b);
// The ini key spaces (markup, else THREAD_SPACES_DEFAULT) repeated n times,
// up to 3000 characters.
std::string spaces_text(int n);
// The short forms of a row: the poster's name, day month year, a subject cut
// to n characters (UTF-8 characters count one) with "*" when longer, a text
// padded with blanks.
std::string from_trim(std::string_view from);
std::string date_trim(std::string_view date);
std::string text_cut(std::string_view text, size_t n);
std::string text_pad(std::string_view text, size_t n);
// Search result pages: rows in the order of the hits, no levels.
void thread_search_mode_set(bool on);
bool thread_search_mode();
