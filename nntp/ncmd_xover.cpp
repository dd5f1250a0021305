#include "nntp/ncmd_xover.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/config.h"
#include "lib/hooks.h"
#include "lib/lib_text.h"
#include "lib/lib_time.h"
#include "lib/log.h"
#include "newsdb/hist.h"
#include "newsdb/item_access.h"
#include "nntp/ncmd.h"
#include "nntp/ncmd_article.h"
#include "nntp/ncmd_bg.h"
#include "nntp/ncmd_group.h"
#include "server/access.h"
#include "server/chan.h"
#include "server/master.h"
#include "store/group_access.h"
#include "store/group_maint.h"
#include "store/group_times.h"
#include "store/match_list.h"

namespace {

constexpr int RANGE_MAX = 299;
constexpr int NEWNEWS_GROUPS_MAX = 3000;
constexpr int NEWNEWS_PIECES_MAX = 199;

// Word n of the line, at most max characters.
std::string word_cut(const char* line, int n, int max) {
  std::string w = lib_word_long(line, n);
  if (int(w.size()) > max) w.resize(size_t(max));
  return w;
}

// The range of a range command and its read test. 1, or 0 after the
// refusal was sent.
int range_readable(int ch, const char* text, int* group, int* first, int* last) {
  if (!ncmd_range(ch, text, group, first, last)) return 0;
  if (!ncmd_can_read_group(ch, *group)) {
    ncmd_denied(ch);
    return 0;
  }
  // The history still names a deleted article: without a head it is absent.
  if (text[0] == '<' && !item_head(*group, *first)) {
    chan_puts(ch, "430 item not found\r\n");
    return 0;
  }
  return 1;
}

// Digits [pos, pos + n) of the text as a number; missing digits read as 0.
int field(const std::string& text, size_t pos, size_t n) {
  if (pos >= text.size()) return 0;
  return std::atoi(text.substr(pos, n).c_str());
}

bool all_digits(const std::string& text) {
  for (char c : text)
    if (!lib_isdigit(static_cast<unsigned char>(c))) return false;
  return !text.empty();
}

// The date and time words of NEWGROUPS and NEWNEWS as nntp_time reads them:
// six to eight digits of date, six of time. Anything else is refused rather
// than read as some other date that would list far too much.
bool date_words_valid(const std::string& date, const std::string& time) {
  return date.size() >= 6 && date.size() <= 8 && all_digits(date) && time.size() == 6 &&
         all_digits(time);
}

// The time of NEWGROUPS and NEWNEWS: the fields as GMT, or as local time
// without the GMT word. Logs the time read, or `invalid` when there is none.
time_t command_time(const std::string& date, bool gmt, const char* invalid) {
  time_t t = nntp_time(date.c_str());
  if (!gmt && t != -1) t = time_plus_zone(t);
  char text[32];
  struct tm tm {};
  if (t != -1 && localtime_r(&t, &tm) && asctime_r(&tm, text)) {
    imsg("Date: %.24s\n", text);
  } else {
    imsg("%s", invalid);
  }
  return t;
}

// The time of the date and time words (command_time), or -1 after the
// refusal was sent.
time_t date_argument(int ch, const std::string& date, const std::string& time, bool gmt,
                     const char* invalid) {
  time_t t = date_words_valid(date, time) ? command_time(date + time, gmt, invalid) : -1;
  if (t == -1) chan_puts(ch, "501 invalid date or time\r\n");
  return t;
}

// The listing of an XHDR or XPAT: status line, state, first step.
int xhdr_listing(int ch, const char* line, bool with_pattern) {
  if (config_bool(cfg::XHDR_DISABLE)) {
    chan_puts(ch, "500 command not recognized\r\n");
    return 0;
  }
  std::string header = word_cut(line, 1, RANGE_MAX);
  std::string range = word_cut(line, 2, RANGE_MAX);
  if (ncmd_slave_asks_master(ch, range.c_str(), with_pattern ? MASTER_XPAT : MASTER_XHDR, line)) return 1;
  int group, first, last;
  if (!range_readable(ch, range.c_str(), &group, &first, &last)) return 0;
  std::string status = "221 " + header + " fields follow\r\n";
  chan_puts(ch, status.c_str());
  ncmd_set_background(ch, group, 0, first, last, BG_XHDR);
  std::string pattern;
  if (with_pattern) {
    pattern = lib_rest(line, 3);
    if (pattern.size() > RANGE_MAX) pattern.resize(RANGE_MAX);
  }
  ncmd_bg_set_header(ch, header.c_str());
  ncmd_bg_set_pattern(ch, with_pattern ? pattern.c_str() : nullptr);
  ncmd_bg_xhdr(ch);
  return 1;
}

}  // namespace

int ncmd_range(int ch, const char* text, int* group, int* first, int* last) {
  if (text[0] == '<') {
    *group = -1;
    int number = 0;
    if (!ncmd_master_rerun_location(text, group, &number) && !item_find_id(text, group, &number)) {
      chan_puts(ch, "430 item not found\r\n");
      return 0;
    }
    *first = *last = number;
    return 1;
  }
  *group = chan_group(ch);
  if (*group < 0) {
    chan_puts(ch, "412 no newsgroup has been selected\r\n");
    return 0;
  }
  int low = getstart(*group);
  int high = getend(*group);
  if (!text[0]) {
    *first = *last = chan_artnum(ch);
  } else if (!std::strchr(text, '-')) {
    *first = *last = lib_atoi(text);
  } else {
    // Pieces between the dashes, empty ones skipped: "100-" and "-100"
    // both run from 100 to the high number.
    const char* pieces[2] = {nullptr, nullptr};
    int count = 0;
    for (const char* p = text; *p && count < 2;) {
      if (*p == '-') {
        p++;
        continue;
      }
      pieces[count++] = p;
      while (*p && *p != '-') p++;
    }
    *first = pieces[0] ? lib_atoi(pieces[0]) : low;
    *last = pieces[1] ? lib_atoi(pieces[1]) : high;
    if (*last > high) *last = high;
    if (*first < low) *first = low;
  }
  return 1;
}

time_t nntp_time(const char* text) {
  std::string t = text;
  int len = int(t.size());
  imsg("nntp_time (%s) len=%d\n", text, len);
  size_t ylen = len == 13 ? 3 : len == 14 ? 4 : 2;
  int year = field(t, 0, ylen);
  int mon = field(t, ylen, 2);
  int day = field(t, ylen + 2, 2);
  int hour = field(t, ylen + 4, 2);
  int min = field(t, ylen + 6, 2);
  int sec = field(t, ylen + 8, 2);
  if (year < 50) year += 100;
  if (year > 200) year -= 1900;
  imsg("Date day=%02d mon=%02d year=%02d\n", day, mon, year);
  // timegm would carry a month 13 or a day 32 into the next year or month.
  static constexpr int month_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int full_year = year + 1900;
  bool leap = (full_year % 4 == 0 && full_year % 100 != 0) || full_year % 400 == 0;
  if (len < 12 || len > 14 || !all_digits(t) || mon < 1 || mon > 12 || day < 1 ||
      day > month_days[mon - 1] + (mon == 2 && leap) || hour > 23 || min > 59 || sec > 60)
    return -1;
  struct tm tm {};
  tm.tm_year = year;
  tm.tm_mon = mon - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  // The fields are GMT whatever the local zone, daylight saving included.
  return timegm(&tm);
}

int ncmd_xover(int ch, const char* line) {
  if (config_bool(cfg::XOVER_DISABLE)) {
    chan_puts(ch, "500 command not recognized\r\n");
    return 0;
  }
  ncmd_bg_set_xtfind(ch, nullptr);
  std::string range = word_cut(line, 1, RANGE_MAX);
  if (ncmd_slave_asks_master(ch, range.c_str(), MASTER_XOVER, line)) return 1;
  int group, first, last;
  if (!range_readable(ch, range.c_str(), &group, &first, &last)) return 0;
  ncmd_set_background(ch, group, 0, first, last, BG_XOVER);
  chan_puts(ch, "224 data follows\r\n");
  ncmd_bg_xover(ch);
  if (config_bool(cfg::CACHE_ONXOVER)) {
    ncmd_cache_request(group);
    group_use(ch, group, first, 0);
  }
  return 1;
}

int ncmd_xhdr(int ch, const char* line) { return xhdr_listing(ch, line, false); }

int ncmd_xpat(int ch, const char* line) { return xhdr_listing(ch, line, true); }

int ncmd_newgroups(int ch, const char* line) {
  std::string third = lib_word(line, 3);
  bool gmt = third == "GMT" || third == "gmt";
  std::string distributions = word_cut(line, gmt ? 4 : 3, 500);
  time_t t = date_argument(ch, word_cut(line, 1, 100), lib_word(line, 2), gmt,
                           "Date: Invalid Time\n");
  if (t == -1) return 0;
  int entry = group_times(t);
  int count = group_times_count();
  if (entry >= count) {
    chan_puts(ch, "231 list of new newsgroups follows\r\n.\r\n");
    return 1;
  }
  ncmd_bg_set_query(ch, distributions.c_str());
  chan_puts(ch, "231 list of new newsgroups follows\r\n");
  ncmd_set_background(ch, 0, 0, entry, count, BG_NEWGROUPS);
  ncmd_bg_newgroups(ch);
  return 1;
}

int ncmd_newnews(int ch, const char* line) {
  if (config_bool(cfg::NO_NEWNEWS)) {
    chan_puts(ch, "230 newnews disabled by admin, empty list follows \r\n.\r\n");
    return 1;
  }
  char users[600];
  std::snprintf(users, sizeof users, "%.599s", config_str(cfg::NEWNEWS_USERS));
  if (users[0] && !match_list(users, chan_ipname(ch)) && !match_list(users, chan_ipnum(ch))) {
    std::string reply = std::string("230 newnews disabled by admin for (") + chan_ipname(ch) +
                        ") \r\n.\r\n";
    chan_puts(ch, reply.c_str());
    return 1;
  }
  std::string groups = word_cut(line, 1, NEWNEWS_GROUPS_MAX);
  std::string fourth = lib_word(line, 4);
  bool gmt = fourth == "GMT" || fourth == "gmt";
  time_t t = date_argument(ch, word_cut(line, 2, 100), word_cut(line, 3, 10), gmt,
                           "Date: Invalid date\n");
  if (t == -1) return 0;
  if (config_bool(cfg::CACHE_ONNEWNEWS) && groups.size() > 1) {
    std::string names = groups;
    lib_lower(names.data());
    char* pieces[NEWNEWS_PIECES_MAX + 5];
    int n = lib_tokenize(names.data(), pieces, ",*", NEWNEWS_PIECES_MAX + 5);
    for (int i = 0; i < n; i++) {
      int g = group_find(pieces[i]);
      // Caching makes the server fetch the group upstream: only a reader
      // who may read the group asks for that, as with GROUP and XOVER.
      if (g < 0 || !chan_can_read_group(ch, group_name(g))) continue;
      setcached(g, 1);
      setlife(g, 10);
    }
  }
  const char* first = hist_seek_time(t);
  if (!first) {
    chan_puts(ch, "230 list of new articles by message-id follows\r\n.\r\n");
    imsg("Newnews, date=%d\n", int(t));
    return 1;
  }
  chan_puts(ch, "230 list of new articles by message-id follows\r\n");
  imsg("Newnews, date=%d\n", int(t));
  ncmd_bg_set_query(ch, groups.c_str());
  ncmd_set_background(ch, 0, 0, long(hist_tell()), 0, BG_NEWNEWS);
  ncmd_bg_newnews(ch, first);
  return 1;
}
