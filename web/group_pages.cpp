// The web reader's group list pages.
#include "web/group_pages.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/log.h"
#include "web/ini.h"
#include "web/login.h"
#include "web/news.h"
#include "web/profile.h"
#include "web/text.h"
#include "web/tpl.h"
#include "web/web_main.h"
#include "web/cgi.h"

namespace {

// Builds the web reader's pages that list newsgroups: the user's own groups, a browsable group
// hierarchy and a search by part of a name. The page handlers set the common template variables,
// check the login or open the news connection, send a command, and take its status before any of
// its data lines are used. The row writers then turn the profile's groups or the reply's lines
// into template rows or links. They share the connection in web_req(), the group list from
// profile_groups() and the template variables, so a row's variables must be set before write_row
// runs.
inline constexpr size_t ROW_MAX = 599;
inline constexpr size_t UNSUB_LIST_MAX = 10000;

// Splits at blanks only, and a run of blanks yields no empty word, so callers may look at the
// first character of any word. A tab or line end stays in its word: "a  b\r" gives "a" and "b\r",
// which is why callers pass text through no_cr.
std::vector<std::string> words_of(std::string_view line) {
  std::vector<std::string> words;
  size_t at = 0;
  while (at < line.size()) {
    size_t start = line.find_first_not_of(' ', at);
    if (start == std::string_view::npos) break;
    size_t end = line.find(' ', start);
    words.emplace_back(line.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    at = end == std::string_view::npos ? line.size() : end;
  }
  return words;
}

// The block row with this row's variables; cut at the row limit.
void write_row() {
  // Substitution works on a copy made for this row, so the next row starts again from the block
  // with its placeholders.
  std::string row = tpl_groups_block();
  tpl_substitute(row);
  if (row.size() > ROW_MAX) row.resize(ROW_MAX);
  page_write(row);
  page_write("\n");
}

std::string no_cr(std::string text) {
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
  return text;
}

}  // namespace

// When a login is required, a valid one leads to the user's group page and anything else to the
// login form; the "top" template is shown only where no login is required.
void r_list() {
  tpl_set_common();
  if (ini_bool(ini::require_login)) {
    std::string why;
    if (login_valid(&why)) r_user();
    else login_offer(why);
    return;
  }
  tpl_show(tpl_var_get("top").c_str());
  imsg("top done\n");
}

namespace {

// The reply to one GROUP command: the record's numbers, or the error text.
void group_status_take(subscription& group, bool ok) {
  if (!ok) {
    page_error("No such group (%s) %s", group.name.c_str(), status_text());
    return;
  }
  imsg("Status %s\n", status_text());
  // The status line starts with the reply code: "211 12 100 111 misc.test" gives count 12 and high
  // 111. With fewer than four words the group keeps the numbers it had.
  std::vector<std::string> w = words_of(status_text());
  if (w.size() < 4) return;
  group.count = std::atol(w[1].c_str());
  group.high = std::atol(w[3].c_str());
  group.newest = group.high;
}

}  // namespace

void group_fetch(subscription& group) {
  imsg("Fetching group %s\n", group.name.c_str());
  news_cmd(web_req().news_chan, "GROUP %s", group.name.c_str());
  group_status_take(group, news_status());
}

// Refreshes the numbers of the user's groups from the news server, stores them in the profile and
// prepares the "unsub_list" options for the template.
void user_page_groups() {
  std::unordered_map<std::string, subscription> fetched;
  // The GROUP commands go out a window at a time and their replies are read
  // after: one round trip a window, not one a group.
  std::vector<subscription>& groups = profile_groups();
  for (size_t start = 0; start < groups.size(); start += NEWS_PIPELINE_MAX) {
    size_t end = std::min(groups.size(), start + NEWS_PIPELINE_MAX);
    for (size_t i = start; i < end; i++) {
      imsg("Fetching group %s\n", groups[i].name.c_str());
      news_cmd(web_req().news_chan, "GROUP %s", groups[i].name.c_str());
    }
    news_reply_clear();
    // Replies arrive in the order of the commands, so this loop must cover the same range as the
    // sending loop for each status to meet its own group.
    for (size_t i = start; i < end; i++) {
      group_status_take(groups[i], news_status_next());
      // A copy keyed by name, since the list is walked afresh under the lock, where positions may
      // differ. A group whose command failed is entered too, with its earlier numbers.
      fetched[groups[i].name] = groups[i];
    }
  }
  // Read again under the lock: a change made meanwhile by another request
  // stays, and only the numbers seen here are stored.
  const char* tag = web_req().utag.c_str();
  user_lock(tag);
  for (subscription& g : profile_groups()) {
    auto it = fetched.find(g.name);
    // A group that was not in the list when the commands went out has no fetched numbers and is
    // left alone.
    if (it == fetched.end()) continue;
    g.count = it->second.count;
    g.high = it->second.high;
    g.newest = it->second.newest;
  }
  user_write(tag);
  std::string options;
  for (const subscription& g : profile_groups()) {
    std::string name = html_escape(g.name);
    std::string option = "<option value=\"" + name + "\">" + name + "</option>\n";
    // The list ends before the option that would pass the limit, so no option is cut in half; the
    // groups after it are left out too.
    if (options.size() + option.size() > UNSUB_LIST_MAX) break;
    options += option;
  }
  tpl_var_set_html("unsub_list", options);
}

void r_user() {
  tpl_set_common();
  user_read(web_req().utag.c_str());
  // Without a login the page is the login form alone: no news connection.
  std::string why;
  if (!login_valid(&why)) {
    imsg("user not logged, showing the login form instead\n");
    login_offer(why);
    return;
  }
  if (!news_greeting()) {
    page_error("nntp open failed");
    return;
  }
  if (!xtauthent_send()) {
    page_error("News host authentication failed: %s", status_text());
    return;
  }
  // Must come before the template is shown, because it sets the numbers and the "unsub_list"
  // variable that the page draws on.
  user_page_groups();
  tpl_show("user.tpl");
}

void tpl_show_groups() {
  std::vector<subscription>& groups = profile_groups();
  imsg("tpl_show_groups, %d groups\n", int(groups.size()));
  int i = 0;
  for (const subscription& g : groups) {
    imsg("show_groups %d/%d %s\n", ++i, int(groups.size()), g.name.c_str());
    // Articles above the read mark, but never more than the group holds and never below zero. With
    // high 500 and count 30, a read mark of 480 gives 20, a mark of 0 gives 30 and a mark of 510
    // gives 0.
    long fresh = std::max(0L, std::min(g.high - g.readmark, g.count));
    imsg("New items %ld, %ld - %ld\n", fresh, g.high, g.readmark);
    tpl_var_set("name", g.name);
    tpl_var_set("name_ref", url_encode(g.name));
    tpl_var_set("new", std::to_string(fresh));
    tpl_var_set("isnew", fresh ? "true" : "false");
    tpl_var_set("from", std::to_string(g.readmark ? g.readmark : g.high - 20));
    tpl_var_set("total", std::to_string(g.count));
    write_row();
  }
}

// Turns one line of the listing into a link, or "" for a line that is too short or a name
// news_allow_test refuses. A first word of "+" marks a branch: "+ comp 12" links to cmd=listall
// for "comp." with "12 groups". Any other line is a group: "comp.misc 500 401 m 100" links to
// cmd=xover with "100 items (Moderated)".
std::string list_line(const char* line) {
  std::vector<std::string> w = words_of(line ? line : "");
  if (w.size() < 2) return "";
  const web_request& r = web_req();
  std::string path = html_escape(r.cgi_path);
  // Encoded first as a URL value, then escaped for the HTML attribute it stands in; the group
  // names below go through the same two steps.
  std::string tag = html_escape(url_encode(r.utag));
  if (w[0] != "+") {
    if (!news_allow_test(w[0].c_str())) return "";
    // The fifth word may be the last on the line and still carry its line end.
    std::string count = w.size() > 4 ? no_cr(w[4]) : "";
    bool moderated = w.size() > 3 && w[3][0] == 'm';
    return "<li><a href=\"" + path + "?cmd=xover&amp;group=" + html_escape(url_encode(w[0])) + "&amp;utag=" + tag +
           "\">" + html_escape(w[0]) + ", " + html_escape(count) + " items " + (moderated ? "(Moderated)" : "") +
           "</a> <br>";
  }
  if (w.size() < 3) return "";
  // The trailing dot makes the link ask for names below this branch: "comp." does not also match
  // "computer".
  std::string name = w[1] + ".";
  if (!news_allow_test(name.c_str())) return "";
  return "<li><a href=\"" + path + "?cmd=listall&amp;group=" + html_escape(url_encode(name)) + "&amp;utag=" + tag +
         "\">" + html_escape(name) + ".. " + html_escape(no_cr(w[2])) + " groups</a> <br>";
}

void tpl_show_dir() {
  while (const char* line = news_line_whole()) page_write(list_line(line));
}

void r_listall() {
  const char* prefix = cgi_query_var("group");
  if (!news_start("News host not responding: ")) return;
  news_cmd(web_req().news_chan, "xtlist %s", prefix);
  // A refused command skips the template and ends in the explanatory text below, with the server's
  // reply escaped because it goes straight into the page.
  if (news_status()) {
    read_xover();
    tpl_set_common();
    tpl_show("list.tpl");
    news_cmd(web_req().news_chan, "quit");
    return;
  }
  page_write("Sorry, this server does not support the nntp TLIST command<br>");
  page_printf("Try TORVA 2.5 or later or possibly you need to give your web server access to torva with no "
              "password restrictions<br>%s<br>",
              html_escape(status_text()).c_str());
}

void r_grpsearch() {
  tpl_set_common();
  if (!news_start("News host not responding1: ")) return;
  // Cut as a view first, so an overlong parameter is never copied whole.
  std::string wild(std::string_view(cgi_query_var("wild")).substr(0, WEB_TEXT_MAX));
  tpl_var_set("wild", wild);
  if (wild.size() < 3) {
    page_error("Please give at least 3 characters to search for");
    return;
  }
  // The text is searched for as it is: no pattern of the user's own.
  if (wild.find_first_of("*?[]\\!, \t\r\n") != std::string::npos) {
    page_error("Please search for plain text, without wildcard characters");
    return;
  }
  // The check above lets no blank or line end through, so the text stays one argument of one
  // command, and the only wildcards are the two stars added here: "linux" finds every name
  // containing it.
  news_cmd(web_req().news_chan, "LIST ACTIVE *%s*", wild.c_str());
  if (!news_status()) {
    page_error("News host not responding: %s", status_text());
    return;
  }
  read_xover();
  tpl_show("grpsrch.tpl");
}

void tpl_show_gsearch() {
  std::string total;
  while (const char* line = news_line()) {
    std::vector<std::string> w = words_of(no_cr(line));
    if (w.empty()) continue;
    // Rows of groups the reader may not show are left out.
    if (!news_allow_test(w[0].c_str())) continue;
    tpl_var_set("name", w[0]);
    tpl_var_set("name_ref", url_encode(w[0]));
    if (w.size() > 1) total = w[1];
    // The second and third words are the highest and lowest article numbers, both inclusive:
    // "misc.test 120 101 y" gives 120 - 101 + 1 = 20. This is an estimate from the range, as
    // numbers inside it may be unused.
    if (w.size() > 2) total = std::to_string(std::atol(w[1].c_str()) - std::atol(w[2].c_str()) + 1);
    tpl_var_set("total", total);
    write_row();
  }
}
