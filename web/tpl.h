// The web reader's template engine.
//
// A page is a template file from the template directory (the ini key
// templates, else headers; a request may choose a sub-directory with tpl
// and another top page with top, both plain names only). A template is HTML
// in which %%NAME%% stands for a variable's value, and lines that hold one
// directive steer the output: %%ifdef%%NAME%%, %%ifgroup%%PATTERNS%%,
// %%ifcgi%%NAME%%PATTERNS%%, %%else%%, %%endif%%, %%include%%FILE%%,
// %%indent%%N%%OPEN%%CLOSE%%, and the blocks %%begin_item%%..%%end_item%%,
// %%begin_groups%%..%%end_groups%%, %%begin_gsearch%%..%%end_gsearch%%,
// %%begin_dir%%..%%end_dir%% and %%show_item%%, %%show_item_image%%,
// %%quote_body%%, whose rows the pages that own them write.
//
// Variables: up to 200 names, values of at most 60000 characters, copies
// owned here; a value is never expanded again. Whether a value is escaped is
// decided when it is set: tpl_var_set takes text (request values, header
// values, server replies) that is HTML-escaped where a page shows it;
// tpl_var_set_html takes markup the reader built itself. %%e_NAME%% (a CGI
// variable) and %%cookie_NAME%% are always escaped. open_template builds an
// article body, not a page: nothing is escaped there.
//
// The interpreter's state is one per process and is reset for every
// template. Texts returned by reference live until the next call that sets
// or reads them. Single-threaded.
#pragma once

#include <string>
#include <string_view>

inline constexpr int TPL_LINE_MAX = 589;        // a longer template line reads as several
inline constexpr int TPL_VARS_MAX = 200;
inline constexpr int TPL_VALUE_MAX = 60000;
inline constexpr int TPL_NAME_MAX = 599;
inline constexpr int TPL_ITEM_BLOCK_MAX = 10000;
inline constexpr int TPL_GROUPS_BLOCK_MAX = 5000;
inline constexpr int TPL_BODY_MAX = 90000;
inline constexpr int TPL_INDENT_LEVELS = 10;
inline constexpr const char* TPL_VERSION = "5.1a-beta6";

// "DIR/[TPL/]FILE" with the template directory and the request's tpl.
std::string tpl_path(const char* file);
// The request's tpl (query, else form) when it is a plain name, else "".
std::string tpl_subdir();
// A request's choice of a file or directory name: kept only when it holds
// no '/', '\', ':' and no "..".
bool tpl_plain_name(std::string_view name);
// Sets the standard variables and writes the template to the page.
void tpl_show(const char* file);
// Writes the template with the variables as they are (a page that sets
// some of the standard ones its own way after tpl_set_common).
void tpl_write(const char* file);
// The same reading into an article body (every line, directive lines as
// empty lines); "" when the template cannot be opened.
std::string open_template(const char* file);
// One template line through the interpreter: the text to write ("" none).
std::string tpl_line(const std::string& line);
// A variable of text, HTML-escaped where a page shows it. A null value sets
// nothing.
void tpl_var_set(const char* name, const char* value);
void tpl_var_set(const char* name, const std::string& value);
// A variable of markup the reader built itself, written as it is.
void tpl_var_set_html(const char* name, const std::string& markup);
// A variable's place (made, empty, when new), for setting it row after row
// without looking its name up; -1 when no more variables can be made.
int tpl_var_ref(const char* name);
// Sets the variable at the place: text, or markup when html.
void tpl_var_set_ref(int ref, std::string_view value, bool html = false);
// The value as set; for e_NAME the CGI variable NAME, for cookie_NAME the
// cookie (either prefix in any case); "" otherwise.
std::string tpl_var_get(const char* name);
// Replaces every %%NAME%% of the line by its value (escaped unless markup,
// or raw while an article body is built).
void tpl_substitute(std::string& line);
// The same, the line with its values appended to out.
void tpl_substitute_to(std::string& out, std::string_view line);
// tpl_substitute_to for a block written once a row: split at its
// references once while the block stays the same.
void tpl_substitute_block(std::string& out, const std::string& block);
// Copies a file of the template directory to the output unchanged.
void tpl_include(const char* file);
// Stores the indent texts of a %%indent%%N%%OPEN%%CLOSE%% line.
void tpl_set_indent(const std::string& line);
// The open and close texts of a thread level 0..9 ("" when unset).
const std::string& tpl_indent_open(int level);
const std::string& tpl_indent_close(int level);
// The standard variables of every page.
void tpl_set_common();
// The collected row of the item block and of the groups/gsearch blocks.
const std::string& tpl_item_block();
const std::string& tpl_groups_block();
// Text for a URL: white space becomes '+', every byte but letters, digits
// and "-._~" "%xx" (lower-case hexadecimal).
std::string url_encode(std::string_view text);
// Forgets every variable, the indent texts and the state (tests).
void tpl_reset();
