/*
 * Runs the manager's commands that read a whole group, repeat a search, re-read the configuration
 * or probe the access rules. The two group readers find the group, then pass walk_group a callback
 * that judges each article and adds to counts they own. The walk sees those same counts by
 * reference, so a loss the callback records changes how the next number is found. The store's
 * iterator takes no handle and its position is shared, so a callback must not start another walk.
 * A summary line built from the counts ends both.
 */
#include "nntp/ncmd_manager.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "feeds/feed.h"
#include "lib/config.h"
#include "lib/date_parse.h"
#include "lib/hooks.h"
#include "lib/lib_text.h"
#include "lib/lib_time.h"
#include "lib/log.h"
#include "lib/str.h"
#include "lib/trace.h"
#include "newsdb/item_access.h"
#include "newsdb/item_header.h"
#include "nntp/ncmd.h"
#include "nntp/ncmd_text.h"
#include "server/access.h"
#include "store/db_bucket.h"
#include "store/db_get.h"
#include "store/group_access.h"
#include "store/group_dir.h"
#include "store/index_switch.h"
#include "store/match_list.h"
#include "store/pile_rule.h"
#include "upstream/suck_queue.h"

namespace {

constexpr int BODY_PIECE = 20000;
constexpr long SHOWGROUP_SECONDS = 160;
constexpr long READ_TEST_SECONDS = 10;

// Counts of one walk over a group.
struct walk_counts {
  int items = 0;
  double bytes = 0;
  int lost = 0;
};

// The group named by the manager (any case); -1 with the refusal.
int group_or_refuse(int ch, const char* name) {
  char lower[600];
  strncpy0(lower, name, sizeof lower - 1);
  lib_lower(lower);
  int g = group_find(lower);
  if (g < 0) ncmd_text_put(ch, "412 no such newsgroup\r\n");
  return g;
}

// The number after n in the walk. A lost article may make the store drop
// its index entry, which resets the iterator: the walk then picks up again
// after n.
int walk_next(int g, int n, bool reset_possible) {
  int next = db_iter_next();
  // -1 is also the ordinary end of the group, so it is doubted only once the walk has lost an
  // article.
  if (next >= 0 || !reset_possible) return next;
  db_iter_first(g);
  next = db_iter_skip(n + 1);
  // A number at or below n would send the walk over the same articles again. After n = 41, for
  // example, only 42 or higher continues it.
  return next > n ? next : -1;
}

// Walks the group's articles between its low and high numbers, at most
// MAX_ITEMS of them, and stops once the seconds have passed (looked at on
// every number ending in 3). visit(n, head, first body piece) gets each
// article; what cannot be read is null.
template <typename F>
void walk_group(int g, time_t start, long seconds, const walk_counts& c, F visit) {
  int low = getstart(g);
  int high = getend(g);
  int limit = db_max_items();
  int walked = 0;
  // Numbers outside low to high also use up the limit, because walked rises before the range test.
  for (int n = db_iter_first(g); n >= 0 && walked < limit; n = walk_next(g, n, c.lost > 0)) {
    walked++;
    // Looked at on 3, 13, 23 and so on, before the range test, so skipped numbers can end the walk
    // too.
    if (n % 10 == 3 && now() - start > seconds) break;
    if (n < low || n > high) continue;
    int next = 0;
    string_object* head = item_head(g, n);
    // One piece is asked for and next is not followed, so the byte totals of long articles cover
    // only their beginning.
    string_object* body = item_body(g, n, 0, BODY_PIECE, &next);
    visit(n, head, body);
  }
}

// The value of a header, cut to at most max characters.
std::string header_cut(const string_object* head, const char* name, size_t max) {
  std::string value = item_header(head, name);
  if (value.size() > max) value.resize(max);
  return value;
}

void send_summary(int ch, const walk_counts& c, time_t start) {
  long seconds = long(now() - start);
  // A walk that ends within the same second would otherwise divide by zero in the rates.
  if (seconds <= 0) seconds = 1;
  ncmd_text_printf(ch, "Read %d items %dk bytes, %.2f items/sec %.2f k/sec, lost %d\r\n", c.items,
                   int(c.bytes / 1000), double(c.items) / double(seconds),
                   c.bytes / 1000 / double(seconds), c.lost);
}

void send_missing(int ch, int g, int n) {
  char text[DB_ENTRY_TEXT];
  db_index_entry_text(text, g, n);
  // The entry text may bring its own line end; it is stripped because the reply format adds one.
  size_t len = std::strlen(text);
  while (len > 0 && (text[len - 1] == '\n' || text[len - 1] == '\r')) text[--len] = 0;
  ncmd_text_printf(ch, "%d Missing, %s\r\n", n, text);
}

}  // namespace

time_t showgroup_date(const char* text) {
  char copy[100];
  // A null date becomes empty text, which yields fewer than three fields and so -1.
  strncpy0(copy, text ? text : "", sizeof copy - 1);
  char* pieces[20];
  if (lib_tokenize(copy, pieces, "-:/\\,", 20) < 3) return -1;
  struct tm tm {};
  int year = lib_atoi(pieces[0]);
  // tm_year counts from 1900: 2024 becomes 124, while a value of 200 or less is taken as that
  // count already.
  tm.tm_year = year > 200 ? year - 1900 : year;
  tm.tm_mon = lib_atoi(pieces[1]) - 1;
  tm.tm_mday = lib_atoi(pieces[2]);
  tm.tm_isdst = -1;
  // mktime reads the fields as local time, so the zone is taken out afterwards to reach GMT.
  return time_minus_zone(std::mktime(&tm));
}

int showgroup_list(int ch, const char* group, const char* from_text, const char* to_text) {
  time_t from = showgroup_date(from_text);
  time_t to = showgroup_date(to_text);
  time_t start = now();
  int g = group_or_refuse(ch, group);
  if (g < 0) return 0;
  walk_counts c;
  walk_group(g, start, SHOWGROUP_SECONDS, c, [&](int n, string_object* head, string_object* body) {
    // With either part unreadable the article counts as one loss, and it is reported whatever the
    // window, since the date is not examined.
    if (!head || !body) {
      c.lost++;
      send_missing(ch, g, n);
      return;
    }
    std::string id = header_cut(head, "Message-ID", 100);
    std::string subject = header_cut(head, "Subject", 60);
    std::string sender = header_cut(head, "From", 60);
    std::string date = header_cut(head, "Date", 60);
    time_t when = nntp_date_parse(date.c_str());
    // A missing date is -1: as the start it excludes no time from 1970 on, and as the end it fails
    // the to > 0 test and sets no limit.
    if (when < from || (to > 0 && when > to)) return;
    ncmd_text_printf(ch, "%d %s %s %s\r\n", n, subject.c_str(), sender.c_str(), id.c_str());
    c.items++;
    c.bytes += str_len(head) + str_len(body);
  });
  send_summary(ch, c, start);
  return 1;
}

int group_read_test(int ch, const char* group) {
  time_t start = now();
  int g = group_or_refuse(ch, group);
  if (g < 0) return 0;
  walk_counts c;
  walk_group(g, start, READ_TEST_SECONDS, c, [&](int n, string_object* head, string_object* body) {
    // Head and body are counted apart, so an article with neither adds 2 to lost, unlike in
    // showgroup_list.
    if (!head) c.lost++;
    if (!body) c.lost++;
    if (!head || !body) return;
    long bytes = str_len(head) + str_len(body);
    debugmsg("db: Read %s:%d %d bytes\n", group_name(g), n, int(bytes));
    c.items++;
    c.bytes += double(bytes);
  });
  send_summary(ch, c, start);
  return 1;
}

int fts_search_test(int ch, const char* words, int count) {
  if (count < 1) count = 1;
  char line[600];
  std::snprintf(line, sizeof line, "xtsearch 0-100 %s", words ? words : "");
  for (int i = 0; i < count; i++) ncmd_xtsearch(ch, line);
  return 1;
}

void config_reload() {
  trace_mark(__FILE_NAME__, __LINE__);
  // Announcements are flushed before the work they name, so the last one in the log shows how far
  // a reload got.
  imsg_flush("Reload torva.conf\n");
  config_read();
  imsg_flush("Reload newsfeeds.conf\n");
  db_init();
  feed_reload();
  imsg_flush("Reload access.conf\n");
  access_load();
  imsg_flush("Reinit debug mode\n");
  log_level_init();
  suck_sites_load();
  disk_space_recheck();
  imsg_flush("Reload expire.conf\n");
  pile_rules_load();
  imsg_flush("Reload Done\n");
}

void access_world_warning(int ch) {
  access_grant grant;
  // The made-up host name and empty login stand for a stranger, so only rules general enough to
  // match anyone should grant something here.
  access_check("dummyname", "dummyname", "", "", &grant);
  if (!grant.authenticated || !(grant.can_read || grant.can_post)) return;
  // The read list must also match a made-up group name; a grant limited to particular groups gives
  // no warning, even if it allows posting.
  if (!match_list(grant.read_list.c_str(), "anygroup")) return;
  emsg("WARNING: your access.conf appears to allow anyone to read and post to your server\n");
  emsg("If this is ok set in torva.conf  allow_world true\n");
  emsg("Otherwise examine ACCESS.CONF and remove lines like '*:read,post:::*\n");
  ncmd_text_put(ch, "\r\nWARNING: your access.conf appears to allow \r\nanyone to read and post to "
                    "your server\r\n");
  ncmd_text_put(ch, "If this is ok set in torva.conf    allow_world true\r\n");
  ncmd_text_put(ch, "Otherwise examine ACCESS.CONF and remove lines like '*:read,post:::*'\r\n");
}
