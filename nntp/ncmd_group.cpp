#include "nntp/ncmd_group.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lib/config.h"
#include "lib/hooks.h"
#include "lib/lib_text.h"
#include "lib/log.h"
#include "lib/str.h"
#include "lib/wildmat.h"
#include "newsdb/header_host.h"
#include "newsdb/item_access.h"
#include "newsdb/item_header.h"
#include "newsdb/xover_rec.h"
#include "nntp/ncmd.h"
#include "nntp/ncmd_article.h"
#include "nntp/ncmd_bg.h"
#include "server/access.h"
#include "server/chan.h"
#include "server/chan_output.h"
#include "server/usage.h"
#include "store/empty.h"
#include "store/group_access.h"
#include "store/group_dir.h"
#include "store/group_maint.h"
#include "store/group_times.h"
#include "store/match_list.h"

namespace {

constexpr int SUBSCRIPTIONS_MAX = 3000;
constexpr int TIMES_LINE_MAX = 590;
constexpr int SUBSCRIPTION_LINE_MAX = 590;

long next_count = 0;

// Word n of the line, cut to max characters and lower-cased.
void lower_word(char* out, size_t size, const char* line, int n, int max) {
  std::snprintf(out, size, "%.*s", max, lib_word(line, n));
  lib_lower(out);
}

// Listings other than LIST ACTIVE show what the channel may read, and
// protected groups too with AUTH_SHOWPROT.
bool listing_shows(int ch, const char* name) {
  return config_bool(cfg::AUTH_SHOWPROT) || chan_can_read_group(ch, name);
}

// The starting number of NEXT and LAST: word 1, else the current article.
// -1 after the refusal was sent.
int move_start(int ch, const char* line, int* group) {
  *group = chan_group(ch);
  if (*group < 0) {
    chan_puts(ch, "412 no newsgroup has been selected\r\n");
    return -1;
  }
  const char* word = lib_word(line, 1);
  int start = *word ? lib_atoi(word) : chan_artnum(ch);
  if (start < 0) {
    chan_puts(ch, "420 no current article has been selected\r\n");
    return -1;
  }
  // The group may have become unreadable since it was selected (a new
  // login): what NEXT and LAST reveal is read like an article.
  if (!ncmd_can_read_group(ch, *group)) {
    ncmd_denied(ch);
    return -1;
  }
  return start;
}

// The article becomes the current one: "223" with its Message-ID. 0 when
// its head is missing.
int move_to(int ch, int group, int n) {
  string_object* head = item_head(group, n);
  if (!head) return 0;
  chan_set_artnum(ch, n);
  // Built whole: a long Message-ID must not cut off the line end.
  std::string reply = "223 " + std::to_string(n) + " " + item_header(head, "Message-ID:") +
                      " article retrieved - request text separately\r\n";
  chan_puts(ch, reply.c_str());
  return 1;
}

// LIST ACTIVE and LIST XACTIVE with an argument: a pattern list, or one
// group name.
int list_active_matching(int ch, const char* arg, bool counts) {
  char status[700];
  std::snprintf(status, sizeof status, "215 list active %s\r\n", arg);
  if (!std::strchr(arg, '*')) {
    int g = group_find(arg);
    if (g < 0) {
      chan_puts(ch, "503 newsgroup not found\r\n");
      return 0;
    }
    reply_buffer_put(ch, status);
    if (chan_can_read_group(ch, group_name(g)))
      reply_buffer_put(ch, counts ? group_list_line_count(g) : group_list_line(g));
  } else {
    reply_buffer_put(ch, status);
    int n = group_count();
    for (int g = 0; g < n; g++) {
      const char* name = group_name_lc(g);
      if (!*name || !match_list(arg, name) || !chan_can_read_group(ch, name)) continue;
      reply_buffer_put(ch, counts ? group_list_line_count(g) : group_list_line(g));
    }
  }
  reply_buffer_put(ch, ".\r\n");
  reply_buffer_flush(ch);
  return 1;
}

// Puts one line of a file into a listing: CR and LF dropped, a leading
// "." doubled so the line cannot end the listing early.
void put_listing_line(int ch, const char* line) {
  if (line[0] == '.') reply_buffer_put(ch, ".");
  reply_buffer_put(ch, line);
  reply_buffer_put(ch, "\r\n");
}

// The non-empty lines of the file, each cut at max characters, at most
// limit of them. 0 when the file cannot be opened or read whole: a listing
// of part of it would end like a complete one.
int read_lines(const char* path, int max, int limit, std::vector<std::string>* lines) {
  FILE* f = std::fopen(path, "r");
  if (!f) return 0;
  std::vector<char> buf(size_t(max) + 3);
  while (int(lines->size()) < limit && std::fgets(buf.data(), int(buf.size()), f)) {
    char* line = buf.data();
    size_t len = std::strlen(line);
    bool whole = len > 0 && line[len - 1] == '\n';
    line[std::min(std::strcspn(line, "\r\n"), size_t(max))] = 0;
    // The rest of an over-long line is not a line of its own.
    if (!whole) {
      int c;
      while ((c = std::fgetc(f)) != EOF && c != '\n') {
      }
    }
    if (line[0]) lines->emplace_back(line);
  }
  bool failed = std::ferror(f) != 0;
  std::fclose(f);
  return failed ? 0 : 1;
}

// LIST ACTIVE.TIMES: the work-area file as it stands, the lines of the
// groups the channel may see.
int list_active_times(int ch) {
  times_flush();
  const char* path = work_path("active.times");
  std::vector<std::string> lines;
  if (!read_lines(path, TIMES_LINE_MAX, INT_MAX, &lines)) {
    chan_puts(ch, "503 That list is not available at this site, sorry.\r\n");
    return 0;
  }
  reply_buffer_put(ch, "215 list of active.times follows\r\n");
  for (const std::string& line : lines) {
    std::string name = line.substr(0, line.find_first_of(" \t"));
    if (listing_shows(ch, name.c_str())) put_listing_line(ch, line.c_str());
  }
  reply_buffer_put(ch, ".\r\n");
  reply_buffer_flush(ch);
  return 1;
}

int list_subscriptions(int ch) {
  char path[600];
  std::snprintf(path, sizeof path, "%s", work_path("subscrip.dat"));
  std::vector<std::string> lines;
  if (!read_lines(path, SUBSCRIPTION_LINE_MAX, SUBSCRIPTIONS_MAX, &lines) || lines.empty()) {
    // Where the server keeps its files is the administrator's, not a reader's.
    imsg("list subscriptions: nothing in %s\n", path);
    chan_puts(ch, "503 That list is not available at this site, sorry.\r\n");
    return 0;
  }
  reply_buffer_put(ch, "215 list of default group subscriptions follow\r\n");
  for (const std::string& l : lines) put_listing_line(ch, l.c_str());
  reply_buffer_put(ch, ".\r\n");
  reply_buffer_flush(ch);
  return 1;
}

// A long listing: its status line, then its first step at once.
int list_in_background(int ch, const char* status, int state, void (*step)(int)) {
  chan_puts(ch, status);
  ncmd_set_background(ch, 0, 0, 0, 0, state);
  step(ch);
  return 1;
}

}  // namespace

void ncmd_cache_request(int g) {
  if (iscached(g)) return;
  if (is_slave()) {
    group_cache_on_slave(g);
  } else if (!inupdate(g)) {
    suck_queue_anyone(group_name(g), 0, __FILE_NAME__, __LINE__);
    setinupdate(g, 1);
  }
}

// ---- GROUP, LISTGROUP, NEXT, LAST ---------------------------------------------------

int ncmd_group(int ch, const char* line) {
  char name[100];
  lower_word(name, sizeof name, line, 1, 99);
  int g = group_find(name);
  usage_group(ch, g);
  imsg("cmd: News Group {%s} %d \n", name, g);
  if (g < 0 && config_bool(cfg::EMPTY_ONGROUP) && empty_hidden(name)) {
    empty_unhide_one(name);
    g = group_find(name);
  }
  if (g < 0) {
    chan_set_group(ch, -1);
    chan_puts(ch, "411 no such news group\r\n");
    imsg("group command failed %.40s, no such group locally\n", name);
    return 0;
  }
  if (isdeleted(g)) {
    chan_puts(ch, "411 group did exist but has been deleted\r\n");
    imsg("group command failed %.40s, group is deleted\n", name);
    return 0;
  }
  // Tested at every GROUP, before the selection changes: a refused group
  // must not become the current one.
  if (!ncmd_can_read_group(ch, g)) {
    ncmd_denied(ch);
    return 0;
  }
  int count = getrange_shown(g);
  int low = getstart(g);
  int high = getend(g);
  chan_set_group(ch, g);
  chan_set_artnum(ch, low);
  if (config_bool(cfg::CACHE_ONGROUP)) {
    ncmd_cache_request(g);
    group_use(ch, g, 1, 0);
  }
  if (ncmd_group_downloads(ch) < NCMD_GROUP_DOWNLOADS_MAX && count < 2 && !iscached(g) &&
      header_prefetch_n() > 0 && !group_fetch_started(g)) {
    ncmd_group_downloads_add(ch);
    // The wait starts before the request, which may end at once; a refused
    // request answers now rather than leave the reader waiting for nothing.
    ncmd_set_background(ch, g, 0, 0, 0, BG_GROUP_SUCK);
    if (!header_group_request(g, ch) && ncmd_bg_state(ch) == BG_GROUP_SUCK) ncmd_group_ready(ch);
    return 1;
  }
  char reply[300];
  std::snprintf(reply, sizeof reply, "211 %d %d %d %s selected\r\n", count, low, high,
                group_name(g));
  chan_puts(ch, reply);
  return 1;
}

int ncmd_listgroup(int ch, const char* line) {
  char name[300];
  lower_word(name, sizeof name, line, 1, 299);
  int g = group_find(name);
  if (g < 0) g = chan_group(ch);
  if (g < 0) {
    chan_puts(ch, "412 no such newsgroup\r\n");
    return 0;
  }
  if (!chan_can_read_group(ch, group_name(g))) {
    chan_set_group(ch, -1);
    chan_puts(ch, "411 no permission to read that group\r\n");
    return 0;
  }
  chan_set_group(ch, g);
  // Listed step by step like an overview: a big group's list would not fit
  // one reply, and a list cut short would end like a whole one.
  chan_puts(ch, "211 Article list follows\r\n");
  ncmd_set_background(ch, g, 0, getstart(g), getend(g), BG_LISTGROUP);
  ncmd_bg_listgroup(ch);
  return 1;
}

int ncmd_next(int ch, const char* line) {
  int group;
  int start = move_start(ch, line, &group);
  if (start < 0) return 0;
  next_count++;
  if (config_bool(cfg::NEXT_BUG) && next_count % 7 == 3) {
    chan_puts(ch, "423 no next article in this group\r\n");
    return 0;
  }
  int high = getend(group);
  if (start != high) {
    for (int n = db_item_after(group, start); n > 0 && n <= high; n = db_item_after(group, n))
      if (move_to(ch, group, n)) return 1;
  }
  chan_puts(ch, "421 no next article in this group\r\n");
  return 0;
}

int ncmd_last(int ch, const char* line) {
  int group;
  int start = move_start(ch, line, &group);
  if (start < 0) return 0;
  int low = getstart(group);
  if (start != low) {
    for (int n = db_item_before(group, start); n >= 0 && n >= low; n = db_item_before(group, n))
      if (move_to(ch, group, n)) return 1;
  }
  chan_puts(ch, "422 no previous article in this group\r\n");
  return 0;
}

// ---- LIST and XGTITLE -----------------------------------------------------------------

int ncmd_list(int ch, const char* line) {
  char option[600];
  char arg[600];
  lower_word(option, sizeof option, line, 1, 599);
  lower_word(arg, sizeof arg, line, 2, 599);
  bool active = std::strcmp(option, "active") == 0;
  bool xactive = std::strcmp(option, "xactive") == 0;
  if ((active || xactive) && arg[0]) return list_active_matching(ch, arg, xactive);
  if (active || !option[0])
    return list_in_background(ch, "215 list of newsgroups follows\r\n", BG_LIST, ncmd_bg_list);
  if (std::strcmp(option, "active.times") == 0) return list_active_times(ch);
  if (std::strcmp(option, "overview.fmt") == 0) {
    if (config_bool(cfg::XOVER_DISABLE)) {
      chan_puts(ch, "501 command syntax error (or un-implemented option)\r\n");
      return 0;
    }
    reply_buffer_put(ch, "215 information follows\r\n");
    reply_buffer_flush(ch);
    list_overview_fmt(ch);
    return 1;
  }
  if (std::strcmp(option, "subscriptions") == 0) return list_subscriptions(ch);
  if (std::strcmp(option, "newsgroups") == 0) {
    if (group_count() == 0) {
      chan_puts(ch, "503 That list is not available at this site, sorry.\r\n");
      return 0;
    }
    return list_in_background(ch, "215 list of newsgroup names follow\r\n", BG_LIST_NAMES,
                              ncmd_bg_names);
  }
  chan_puts(ch, "501 command syntax error (or un-implemented option)\r\n");
  return 0;
}

int ncmd_xgtitle(int ch, const char* line) {
  char pattern[301];
  std::snprintf(pattern, sizeof pattern, "%.300s", lib_word(line, 1));
  reply_buffer_put(ch, "282 list follows\r\n");
  int n = pattern[0] ? group_count() : 0;
  string_object* entry = str_new();
  for (int g = 0; g < n; g++) {
    if (isdeleted(g)) continue;
    const char* name = group_name(g);
    const char* description = group_description(g);
    if (!*name || !description || !*description || !pattern_match(pattern, name)) continue;
    if (!listing_shows(ch, name)) continue;
    str_set(entry, "");
    str_printf(entry, "%s\t%s\r\n", name, description);
    reply_buffer_put_str(ch, entry);
  }
  str_free(entry);
  reply_buffer_put(ch, ".\r\n");
  reply_buffer_flush(ch);
  return 1;
}
