// Upstream article fetching, the STAT/NEXT walk: the range of a selected
// group, the handlers of its answers and of the article text, the end of a
// group, and the expiry of a header-only group's heads.
//
// The walk asks "stat" for the first number (searching a hole at the start
// with further STATs), then for every NEXT answer the article (or head);
// while an article's text arrives the NEXT for the following one is already
// on its way. The site's upto mark follows every stored article, so an
// interrupted group resumes after the last one received.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/big.h"
#include "lib/config.h"
#include "lib/hooks.h"
#include "lib/lib_text.h"
#include "lib/log.h"
#include "lib/msg.h"
#include "lib/nntp_wait.h"
#include "lib/str.h"
#include "newsdb/hdr_cache.h"
#include "newsdb/hist.h"
#include "newsdb/item_store.h"
#include "server/chan.h"
#include "server/stats_feed.h"
#include "store/db_pile.h"
#include "store/group.h"
#include "store/group_access.h"
#include "store/header_groups.h"
#include "store/replic.h"
#include "upstream/suck_client.h"
#include "upstream/suck_do.h"

namespace {

constexpr int MAXOLD_DEFAULT = 2000;  // newest articles of a group the walk fetches
constexpr int GAP_TRIES = 3000;       // STATs of a hole at the start of the range
constexpr int MISSING_TRIES = 2000;   // missing articles in a row
constexpr int FLUSH_EVERY = 890;      // articles between history flushes

int word_number(const char* line, int n) { return lib_atoi(lib_word(line, n)); }

void send_number(const char* word, int n) {
  char line[40];
  std::snprintf(line, sizeof line, "%s %d\r\n", word, n);
  suck_write(sc.chan, line);
}

// Leaves the group: the client ends it in the next state step.
int give_up() {
  sc.state = F_GROUPNEXT;
  if (sc.chan >= 0) chan_set_state(sc.chan, C_WAIT);
  return 0;
}

void catch_up() {
  if (sc.group_number >= 0) usecatchup(sc.group_number, sc.site);
}

// Whether this group has given enough for one turn.
bool enough() {
  return sc.group_count > suck_batchn() || sc.group_bytes > double(suck_batchsize()) ||
         sc.stop_now;
}

// The walk's end of a turn: the rest is queued again or left.
void walk_enough(int n) {
  int g = sc.group_number;
  if (config_bool(cfg::SUCK_REQUEUE) && *sc.current && !sc.stop_now) {
    suck_que(sc.current, SUCK_UPDATE, sc.site);
    int mark = g >= 0 ? feedend(g, sc.site) : 0;
    imsg("Requeuing the rest of {%s}  %d items, %g bytes %d %d\n", sc.current, sc.group_count,
         sc.group_bytes, n, mark);
    suckmsg("Requeuing the rest of {%s}  %d items, %g bytes %d %d\n", sc.current, sc.group_count,
            sc.group_bytes, n, mark);
    if (g >= 0) setcatchup(g, sc.site, mark);
  } else {
    imsg("Thats enough from one group %d items, %g bytes\n", sc.group_count, sc.group_bytes);
    suckmsg("Thats enough from one group %d items, %g bytes\n", sc.group_count, sc.group_bytes);
  }
  sc.stop_now = 0;
  give_up();
}

// What became of an article received whole.
enum class fetched { stored, refused, retry };

// Stores the article in the channel's big buffer as one from the upstream.
// retry: it could not be written for want of disk space and must be fetched
// again; any other failure is for good, or an article that can never be
// stored would hold its group for ever.
fetched store_fetched() {
  string_object* article = big_get(sc.chan);
  if (!article) {
    msg_reject("Item could not be read back from the buffer");
    return disk_space_check() ? fetched::refused : fetched::retry;
  }
  const item_origin origin{.from_upstream = sc.header_only != 0,
                           .from_peer = true,
                           .noage = !config_bool(cfg::SUCK_CHECK_AGE)};
  replic_use_scope numbered(*config_str(cfg::HEADER_GROUPS) != 0);
  int stored = item_store(article, origin);
  if (stored) return fetched::stored;
  return item_save_failed() && !disk_space_check() ? fetched::retry : fetched::refused;
}

}  // namespace

// ---- Shared with the streaming fetch ---------------------------------------------------------

void suck_group_begin() {
  sc.group_start = nntp_clock();
  sc.stats_since = sc.group_start;
  sc.group_count = 0;
  sc.group_bytes = 0;
  sc.group_number = group_find(sc.current);
  sc.stop_now = 0;
  sc.missing_tries = 0;
  sc.gap_tries = 0;
  sc.stat_position = -1;
  sc.too_big = 0;
  sc.want_list.clear();
  sc.want_count = 0;
  sc.items_answered = 0;
  sc.gap_search = 0;
  sc.dup_high = 0;
}

void suck_stats_report() {
  if (!sc.stats_stored && !sc.stats_refused && !sc.stats_held && sc.stats_bytes == 0) return;
  long seconds = long(nntp_clock() - sc.stats_since);
  stats_feed(sc.connected_host, seconds > 0 ? seconds : 1, sc.stats_refused, sc.stats_stored, sc.stats_held,
             sc.stats_bytes, 0);
  sc.stats_stored = sc.stats_refused = sc.stats_held = 0;
  sc.stats_bytes = 0;
  sc.stats_since = nntp_clock();
}

void upto_raise(const char* line) {
  int n = word_number(line, 1);
  if (sc.group_number >= 0 && n > 0) setfeedend_max(sc.group_number, sc.site, n);
}

int suck_percent_cut(int high, int shown) {
  const char* value = config_str(cfg::SUCK_PERCENT);
  double x = 100.0 - (*value ? std::strtod(value, nullptr) : 0.0);
  if (x >= 100.0) return high;
  int cut = int(high - double(shown) * x / 100.0);
  imsg("suck_percent, only sucking up to %d of %d (%d items in group).\n", cut, high, shown);
  return cut;
}

void suck_item_begin(const char* line) {
  sc.last_number = word_number(line, 1);
  sc.first_number = sc.last_number;
  replic_clear();
  if (sc.group_number >= 0) replic_set_one(sc.group_number, sc.last_number);
  chan_set_state(sc.chan, C_GETITEM);
  // The text is joined into records up to its "." line.
  chan_set_multiline(sc.chan, 1);
  big_clear(sc.chan);
  big_start(sc.chan);
  sc.too_big = 0;
}

// ---- F_GET: the range of the selected group ----------------------------------------------------

bool suck_state_get() {
  sc.missing_tries = 0;
  sc.next_article = word_number(sc.reply_line, 2);
  sc.high = sc.group_high = word_number(sc.reply_line, 3);
  const int low = sc.next_article;
  int g = group_find(sc.current);
  sc.group_number = g;
  if (g < 0) {
    emsg("suck: skipping nonexistent group %s\n", sc.current);
    sc.state = F_GROUPNEXT;
    return true;
  }
  sc.high = suck_percent_cut(sc.high, getrange_shown(g));
  setcatchup(g, sc.site, sc.high);
  sc.upto = feedend(g, sc.site);
  long maxold = config_num(cfg::SUCK_MAXOLD);
  if (maxold == 0) maxold = MAXOLD_DEFAULT;
  if (maxold > 0 && sc.high - sc.upto > maxold) {
    sc.upto = sc.high - int(maxold);
    imsg("Limiting number of old items to fetch to %d (suck_maxold)\n", int(maxold));
  }
  debugmsg("suck: suck group %d %d, fend %d\n", low, sc.high, sc.upto);
  if (sc.high < sc.upto) {
    // The upstream renumbered downward: the next run starts from its high.
    setfeedend(g, sc.site, sc.high);
    imsg("Adjusting upto counter for {%s} from %d to %d\n", sc.current, sc.upto, sc.high);
    setcatchup(g, sc.site, sc.high);
  }
  if (sc.next_article <= sc.upto) sc.next_article = sc.upto + 1;
  if (sc.next_article > sc.high) {
    sc.state = F_GROUPNEXT;
    usecatchup(g, sc.site);
    imsg("suck: Skipping group %s (no new items) \n", sc.current);
    return true;
  }
  wmsg("suck: Fetching group %s %d new from %d to %d\n", sc.current,
       sc.high - sc.next_article + 1, sc.next_article, sc.high);
  suckmsg("suck: Fetching group %s %d new from %d to %d\n", sc.current,
          sc.high - sc.next_article + 1, sc.next_article, sc.high);
  sc.first_item = 1;
  sc.header_only = header_groups_match(sc.current);
  if (sc.header_only) imsg("suck: Only fetching headers for (%s)\n", sc.current);
  sc.stat_position = sc.next_article;
  sc.gap_tries = 0;
  send_number("stat", sc.next_article);
  chan_set_state(sc.chan, C_GETITEM_NEXT);
  sc.state = F_WAIT;
  return false;
}

// ---- Handlers of the walk ------------------------------------------------------------------------

int suck_next(char* record, int length) {
  if (config_bool(cfg::SUCK_STREAM)) return stream_item(record, length);
  strncpy0(sc.reply_line, record, SUCK_REPLY - 1);
  sc.reply_line[std::strcspn(sc.reply_line, "\r\n")] = 0;
  debugmsg("suck: next -- %s\n", sc.reply_line);
  const int n = word_number(sc.reply_line, 1);
  const int code = lib_atoi(sc.reply_line);
  if (enough()) {
    walk_enough(n);
    return 1;
  }
  if (code == 223) {
    sc.stat_position = -1;
    sc.gap_tries = 0;
    const char* id = lib_word(sc.reply_line, 2);
    if (hist_seen(id)) {
      imsg("suck: Already got %s\n", id);
      sc.stats_held++;
      suck_write(sc.chan, "next\r\n");
      upto_raise(sc.reply_line);
      return 1;
    }
    debugmsg("suck: we want it {%s} \n", id);
    suck_write(sc.chan, sc.header_only ? "head\r\n" : "article\r\n");
    chan_set_state(sc.chan, C_GETITEM_STATUS);
    return 1;
  }
  if ((code == 423 || code == 430) && sc.stat_position >= 0) {
    if (sc.gap_tries >= GAP_TRIES || sc.stat_position > sc.group_high) {
      emsg("Big gap in group, catching up %s\n", sc.current);
      catch_up();
      return give_up();
    }
    if (sc.next_article > sc.high) {
      catch_up();
      return give_up();
    }
    sc.first_item = 0;
    sc.stat_position++;
    debugmsg("suck: status!=220, but ok here %s\n", sc.reply_line);
    send_number("stat", sc.stat_position);
    sc.gap_tries++;
    return 1;
  }
  if (code == 423) {
    imsg("Found gap from faulty news server\n");
    if (sc.missing_tries <= MISSING_TRIES) {
      sc.missing_tries++;
      suck_write(sc.chan, "next\r\n");
      return 1;
    }
    emsg("Missing item loop, could not suck from faulty upstream server\n");
    return give_up();
  }
  if (code == 420) catch_up();
  debugmsg("suck: status!=223, doing next group %s \n", sc.current);
  return give_up();
}

int item_status(char* record, int length) {
  strncpy0(sc.reply_line, record, SUCK_REPLY - 1);
  sc.reply_line[std::strcspn(sc.reply_line, "\r\n")] = 0;
  debugmsg("suck: item_status -- %s\n", sc.reply_line);
  if (sc.first_item) sc.missing_tries = 0;
  const int code = lib_atoi(sc.reply_line);
  if (code == 223) return suck_next(record, length);
  if (code >= 100 && code <= 299) {
    sc.first_item = 0;
    if (!disk_space_check()) return give_up();
    // The next article is asked for while this one arrives.
    suck_write(sc.chan, "next\r\n");
    suck_item_begin(sc.reply_line);
    return 1;
  }
  if (code == 423 && sc.first_item) {
    debugmsg("suck: status!=220, but ok here %s\n", sc.reply_line);
    sc.first_item = 0;
    suck_write(sc.chan, "next\r\n");
    return 1;
  }
  if (code == 423) {
    if (sc.missing_tries <= MISSING_TRIES) {
      sc.missing_tries++;
      imsg("Missing item on upstream site - continuing %s\n", sc.reply_line);
      suck_write(sc.chan, "next\r\n");
      return 1;
    }
    emsg("Missing item loop, could not suck from faulty upstream server\n");
  }
  debugmsg("suck: status!=220, doing next group %s\n", sc.current);
  return give_up();
}

int suck_get_item(char* record, int length) {
  if (!sc.open || sc.chan < 0) return 0;
  const int ch = sc.chan;
  if (length != 3 || std::memcmp(record, ".\r\n", 3) != 0) {
    big_collect(ch, record, length, &sc.too_big);
    return 1;
  }
  debugmsg("suck: Got end of item\n");
  chan_set_multiline(ch, 0);
  if (sc.header_only && !sc.too_big) {
    const char* marker = hdr_cache_marker(sc.connected_host, sc.current, sc.first_number);
    big_add(ch, marker, long(std::strlen(marker)));
  }
  chan_set_state(ch, C_GETITEM_NEXT);
  sc.group_count++;
  sc.group_bytes += double(big_length(ch));
  sc.stats_bytes += double(big_length(ch));
  msg_set_peer(sc.connected_host);
  fetched result = fetched::refused;
  if (sc.too_big)
    msg_reject("Item far too big, ignoring it");
  else
    result = store_fetched();
  if (result == fetched::stored)
    sc.stats_stored++;
  else
    sc.stats_refused++;
  big_clear(ch);
  sc.too_big = 0;
  const bool streaming = config_bool(cfg::SUCK_STREAM);
  if (result == fetched::retry) {
    // The mark stays before it; the requests already sent are answered to
    // nobody, so the connection goes and the group ends.
    emsg("suck: Store failed, closing connection (%s) {%s}\n", msg_reason(), sc.connected_host);
    suck_close();
    sc.state = streaming ? F_STREAM_NEXT : F_GROUPNEXT;
    if (streaming) suck_do();
    return 1;
  }
  // Stored or refused for good: the next run starts after it.
  upto_raise(sc.reply_line);
  if (streaming && sc.items_answered >= sc.want_count) stream_batch(0);
  return 1;
}

int suck_get_item_piece(const char* bytes, int length) {
  if (!sc.open || sc.chan < 0) return 0;
  big_collect(sc.chan, bytes, length, &sc.too_big);
  return 1;
}

// ---- End of a group ------------------------------------------------------------------------------

namespace {

void group_done(bool streamed) {
  sc.missing_tries = 0;
  sc.gap_tries = 0;
  if (*sc.current) {
    std::snprintf(sc.status_text, sizeof sc.status_text,
                  "      Group %s    completed, got %d items\r\n", sc.current, sc.group_count);
    if (streamed) {
      wmsg("suck_stream: Articles fetched %s %d \n", sc.current, sc.group_count);
    } else {
      if (sc.group_count > 0) imsg("suck: Articles fetched %s %d \n", sc.current, sc.group_count);
      suckmsg("suck: Articles fetched %s %d \n", sc.current, sc.group_count);
    }
  }
  long elapsed = long(nntp_clock() - sc.group_start);
  if (elapsed <= 0) elapsed = 1;
  if (sc.group_count > 0) imsg("suck: Articles / Second %g \n", double(sc.group_count) / double(elapsed));
  suck_stats_report();
  if (*sc.current) {
    int g = group_find(sc.current);
    if (g >= 0) setinupdate(g, 0);
  }
  sc.running_total += sc.group_count;
  if (sc.running_total > FLUSH_EVERY) {
    hist_flush();
    group_write();
    sc.running_total = 0;
  }
}

}  // namespace

bool suck_state_groupnext() {
  const int fetched = sc.group_count;
  group_done(false);
  if (config_bool(cfg::SUCK_CLOSE) && fetched > 1) suck_close();
  sc.state = F_IDLE;
  return true;
}

bool suck_state_stream_next() {
  group_done(true);
  sc.state = F_IDLE;
  return true;
}

// ---- Header-only group expiry ------------------------------------------------------------------

bool suck_state_header_expire() {
  if (!*sc.current) {
    sc.state = sc.after_header_expire;
    return false;
  }
  if (!header_groups_match(sc.current)) {
    sc.state = sc.after_header_expire;
    return true;
  }
  sc.await_first_line = 1;
  sc.await_group_reply = 0;
  imsg("Expiring items in header group %s\n", sc.current);
  char line[SUCK_CURRENT + 20];
  if (config_bool(cfg::HEADER_NO_LISTGROUP)) {
    std::snprintf(line, sizeof line, "GROUP %s\r\n", sc.current);
    suck_write(sc.chan, line);
    suck_write(sc.chan, "XHDR Lines 1-\r\n");
    sc.await_group_reply = 1;
  } else {
    std::snprintf(line, sizeof line, "LISTGROUP %s\r\n", sc.current);
    suck_write(sc.chan, line);
  }
  chan_set_state(sc.chan, C_LISTGROUP);
  sc.state = F_WAIT;
  return false;
}

int suck_listgroup(char* record, int length) {
  (void)length;
  char line[SUCK_REPLY];
  strncpy0(line, record, sizeof line - 1);
  line[std::strcspn(line, "\r\n")] = 0;
  const int code = lib_atoi(line);
  auto bad = [&]() {
    emsg("suck: listgroup bad response {%s} {%s} {%s}\n", sc.current, line, sc.connected_host);
    sc.state = sc.after_header_expire;
    return 1;
  };
  if (sc.await_group_reply) {
    sc.await_group_reply = 0;
    if (code >= 300) return bad();
    sc.expire_count = 0;
    return 1;
  }
  if (sc.await_first_line) {
    if (code >= 300) return bad();
    sc.await_first_line = 0;
    if (sc.expire_numbers.empty()) sc.expire_numbers.resize(EXPIRE_LIST_MAX + 5);
    sc.expire_count = 0;
    sc.expire_cut = 0;
    return 1;
  }
  if (std::strcmp(line, ".") != 0) {
    if (sc.expire_count < EXPIRE_LIST_MAX)
      sc.expire_numbers[size_t(sc.expire_count++)] = code;
    else
      sc.expire_cut = 1;
    return 1;
  }
  // A cut list says nothing of the numbers past its last one.
  int upto = -1;
  if (sc.expire_cut && sc.expire_count > 0)
    upto = *std::max_element(sc.expire_numbers.begin(), sc.expire_numbers.begin() + sc.expire_count);
  db_header_expire(sc.current, sc.expire_numbers.data(), sc.expire_count, upto);
  sc.state = sc.after_header_expire;
  if (sc.chan >= 0) chan_set_state(sc.chan, C_WAIT);
  return 1;
}
