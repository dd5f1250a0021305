// Upstream article fetching by streaming (SUCK_STREAM): the GROUP answer,
// the STAT search of a hole at the start, batches of pipelined NEXT
// requests and then pipelined ARTICLE (or HEAD) requests for the articles
// not held yet.
//
// A batch is 10 NEXTs sent back to back (fewer at the end of the range; the
// first batch one fewer, as the answer to its closing STAT counts as its
// first answer). When its answers are in, every wanted article is asked for
// at once; when their texts are in, the next batch starts. The handlers call
// suck_do after moving the client on, so the next job starts in the same
// pass.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/config.h"
#include "lib/hooks.h"
#include "lib/lib_text.h"
#include "lib/log.h"
#include "newsdb/hist.h"
#include "server/chan.h"
#include "store/group_access.h"
#include "store/header_groups.h"
#include "upstream/suck_client.h"
#include "upstream/suck_do.h"

namespace {

constexpr int BATCH = 10;           // NEXT requests in a batch
constexpr int STAT_TRIES = 5000;    // STATs of a hole at the start
constexpr int MISSES_END = 4;       // missing answers in a batch that end the group

int word_number(const char* line, int n) { return lib_atoi(lib_word(line, n)); }

// The number after the first blank of an answer.
int answer_number(const char* line) {
  const char* blank = std::strchr(line, ' ');
  return blank ? lib_atoi(blank + 1) : 0;
}

void keep_reply(const char* record) {
  strncpy0(sc.reply_line, record, SUCK_REPLY - 1);
  sc.reply_line[std::strcspn(sc.reply_line, "\r\n")] = 0;
  sc.reply_code = lib_atoi(sc.reply_line);
}

void send_number(const char* word, int n) {
  char line[40];
  std::snprintf(line, sizeof line, "%s %d\r\n", word, n);
  suck_write(sc.chan, line);
}

int mark() { return sc.group_number >= 0 ? feedend(sc.group_number, sc.site) : 0; }

// The group is done: the client ends it and moves on at once.
void finish() {
  sc.state = F_STREAM_NEXT;
  if (sc.chan >= 0) chan_set_state(sc.chan, C_WAIT);
  suck_do();
}

}  // namespace

int stream_group(char* record, int length) {
  (void)length;
  keep_reply(record);
  debugmsg("suck: stream_group -- %s\n", sc.reply_line);
  if (sc.reply_code >= 400) {
    emsg("suck: Group command failed use matchgroups {%s} {%s} {%s}, \n",
         *sc.current ? sc.current : "unknown", sc.reply_line, sc.connected_host);
    suck_status_set(sc.info_text, "info: (%s) {%s} Missing group? use matchfeed {%s}\r\n",
                    suck_clock_text(), sc.connected_host, sc.reply_line);
    finish();
    return 1;
  }
  sc.next_article = word_number(sc.reply_line, 2);
  sc.high = sc.group_high = word_number(sc.reply_line, 3);
  const int g = group_find(sc.current);
  sc.group_number = g;
  if (g < 0) {
    emsg("suck: skipping nonexistent group %s\n", sc.current);
    sc.state = F_STREAM_NEXT;
    chan_set_state(sc.chan, C_WAIT);
    return 1;
  }
  sc.upto = feedend(g, sc.site);
  setcatchup(g, sc.site, sc.high);
  long maxold = config_num(cfg::SUCK_MAXOLD);
  if (maxold > 0 && sc.high - sc.upto > maxold) {
    sc.upto = sc.high - int(maxold);
    imsg("Limiting number of old items to fetch to %d\n", int(maxold));
  }
  debugmsg("suck: Stream from %d to %d fend %d\n", sc.next_article, sc.high, sc.upto);
  const char* value = config_str(cfg::SUCK_PERCENT);
  int x = int(100 - (*value ? std::strtod(value, nullptr) : 0.0));
  if (x < 100) {
    int shown = getrange_shown(g);
    int cut = int(sc.high - shown * (x / 100.0));
    imsg("suck_percent, only sucking up to %d of %d (%d items in group).\n", cut, sc.high, shown);
    sc.high = cut;
  }
  if (sc.high < sc.upto) {
    setfeedend(g, sc.site, sc.high);
    imsg("Adjusting stream upto counter for {%s} from %d to %d\n", sc.current, sc.upto, sc.high);
    setcatchup(g, sc.site, sc.high);
  }
  if (sc.upto >= sc.next_article) sc.next_article = sc.upto + 1;
  if (sc.high < sc.next_article) {
    if (feedend(g, sc.site) < sc.next_article) setfeedend(g, sc.site, sc.high);
    imsg("suck: Skipping group %s (no new items) \n", sc.current);
    suckmsg("suck: Skipping group %s (no new items) \n", sc.current);
    finish();
    return 1;
  }
  wmsg("suck: Fetching group %s %d new from %d to %d\n", sc.current,
       sc.high - sc.next_article + 1, sc.next_article, sc.high);
  suckmsg("suck: Fetching group %s %d new from %d to %d\n", sc.current,
          sc.high - sc.next_article + 1, sc.next_article, sc.high);
  send_number("stat", sc.next_article);
  sc.header_only = header_groups_match(sc.current);
  if (sc.header_only) imsg("suck: Only fetching headers for (%s)\n", sc.current);
  chan_set_state(sc.chan, C_STREAM_NEXT);
  sc.gap_search = 1;
  sc.stat_tries = 0;
  return 1;
}

void stream_stat(const char* line) {
  sc.stat_tries++;
  const int code = lib_atoi(line);
  if (sc.stat_tries <= STAT_TRIES && sc.high >= sc.next_article) {
    if (code < 300) {
      // The closing STAT sets the upstream's current article; its answer
      // counts as the first of the batch.
      int n = word_number(line, 1);
      if (n > 0)
        send_number("stat", n);
      else
        suck_write(sc.chan, "stat\r\n");
      sc.gap_search = 0;
      stream_batch(1);
      return;
    }
    if (code == 420 || code == 423 || code == 430) {
      imsg("suck: stream gap hit, searching %s:%d (%s)\n", sc.current, sc.next_article + 1,
           sc.reply_line);
      sc.next_article++;
      send_number("stat", sc.next_article);
      return;
    }
  }
  sc.gap_search = 0;
  if (sc.group_number >= 0 && mark() < sc.next_article)
    setfeedend_max(sc.group_number, sc.site, sc.high);
  imsg("suck: Skipping group %s, status %.60s \n", sc.current, sc.reply_line);
  finish();
}

void stream_batch(int first) {
  // The batch's wanted articles are answered: its held ones count now.
  if (sc.dup_high > 0 && sc.group_number >= 0) setfeedend_max(sc.group_number, sc.site, sc.dup_high);
  sc.dup_high = 0;
  sc.batch_misses = 0;
  sc.batch_size = BATCH;
  sc.want_count = 0;
  sc.want_list.clear();
  const bool limits = sc.group_count > suck_batchn() ||
                      sc.group_bytes > double(suck_batchsize()) || sc.stop_now;
  const bool enough = (sc.group_count > 0 || sc.stop_now) && ((first && !sc.stop_now) || limits);
  if (enough) {
    if (config_bool(cfg::SUCK_REQUEUE) && *sc.current && !sc.stop_now) {
      suck_que(sc.current, SUCK_UPDATE, sc.site);
      if (sc.next_article + 10 < mark()) {
        wmsg("Reque: skipping gaps in the rest of {%s}  %d %d\n", sc.current, sc.next_article,
             mark());
        suckmsg("Reque: skipping gaps in the rest of {%s}  %d %d\n", sc.current,
                sc.next_article, mark());
        if (sc.group_number >= 0) usecatchup(sc.group_number, sc.site);
      } else {
        if (sc.group_number >= 0) setcatchup(sc.group_number, sc.site, mark());
        imsg("Requeuing the rest of {%s}  %d items, %g bytes\n", sc.current, sc.group_count,
             sc.group_bytes);
        suckmsg("Requeuing the rest of {%s}  %d items, %g bytes\n", sc.current, sc.group_count,
                sc.group_bytes);
      }
    } else {
      imsg("That's enough from one group %d items, %g bytes\n", sc.group_count, sc.group_bytes);
      suckmsg("That's enough from one group %s %d items, %g bytes\n", sc.current,
              sc.group_count, sc.group_bytes);
    }
    sc.stop_now = 0;
    finish();
    return;
  }
  const int left = sc.high - sc.next_article + 1;
  if (left < BATCH) sc.batch_size = left;
  if (first) sc.batch_size--;
  debugmsg("suck: stream_batch %d \n", sc.batch_size);
  if (sc.batch_size <= 0 && !first) {
    finish();
    return;
  }
  sc.batch_replies = 0;
  for (int i = 0; i < sc.batch_size; i++) suck_write(sc.chan, "next\r\n");
  if (first) sc.batch_size++;
  chan_set_state(sc.chan, C_STREAM_NEXT);
}

int stream_next(char* record, int length) {
  (void)length;
  if (sc.gap_search) {
    keep_reply(record);
    stream_stat(sc.reply_line);
    return 1;
  }
  keep_reply(record);
  debugmsg("suck: stream_next -- %s\n", sc.reply_line);
  sc.batch_replies++;
  debugmsg("suck: batch %d of %d \n", sc.batch_replies, sc.batch_size);
  const int code = sc.reply_code;
  if (sc.batch_misses > MISSES_END || sc.batch_misses >= sc.batch_size ||
      (code > 300 && sc.batch_misses + 1 >= sc.batch_size)) {
    if (code != 421) imsg("End of group probably %s \n", sc.reply_line);
    sc.next_article = sc.high + 1;
  } else if (code > 300) {
    debugmsg("suck: no article {%s}\n", sc.reply_line);
    sc.batch_misses++;
  } else {
    sc.last_number = answer_number(sc.reply_line);
    sc.next_article = sc.last_number + 1;
    const char* id = lib_word(sc.reply_line, 2);
    if (hist_seen(id)) {
      imsg("suck: cross post duplicate item %d\n", sc.last_number);
      sc.stats_held++;
      if (sc.group_number >= 0) {
        // Not past a wanted article of this batch that is not stored yet:
        // the batch's end raises it then.
        if (sc.want_count == 0)
          setfeedend_max(sc.group_number, sc.site, sc.last_number);
        else if (sc.last_number > sc.dup_high)
          sc.dup_high = sc.last_number;
        if (sc.last_number + 10 < mark()) {
          usecatchup(sc.group_number, sc.site);
          sc.next_article = mark();
          sc.stop_now = 1;
          imsg("stopnow set to skip group\n");
        }
      }
    } else {
      sc.want_list.push_back(sc.last_number);
      sc.want_count++;
      debugmsg("suck: stream ask for item %d (%s)\n", sc.last_number, id);
    }
  }
  if (sc.batch_replies >= sc.batch_size) stream_get();
  return 1;
}

void stream_get() {
  sc.items_answered = 0;
  debugmsg("suck: stream_get %d \n", sc.want_count);
  if (!disk_space_check()) {
    sc.state = F_STREAM_NEXT;
    chan_set_state(sc.chan, C_WAIT);
    return;
  }
  if (sc.want_count == 0) {
    stream_batch(0);
    return;
  }
  const char* word = sc.header_only ? "head" : "article";
  for (int n : sc.want_list) {
    send_number(word, n);
    debugmsg("suck: stream asking for item %d\n", n);
  }
  chan_set_state(sc.chan, C_STREAM_ITEM);
}

int stream_item(char* record, int length) {
  (void)length;
  keep_reply(record);
  debugmsg("suck: stream_item -- %s\n", sc.reply_line);
  sc.items_answered++;
  if (sc.reply_code == 220 || sc.reply_code == 221) {
    debugmsg("suck: stream getting item %s\n", sc.reply_line);
    sc.next_article = answer_number(sc.reply_line) + 1;
    // The mark follows once the text is stored (suck_get_item).
    suck_item_begin(sc.reply_line);
    return 1;
  }
  if (sc.reply_code == 423)
    imsg("Found gap from faulty news server\n");
  else
    emsg("suck: Item not available {%s} {%s}\n", sc.reply_line, sc.connected_host);
  if (sc.items_answered >= sc.want_count) stream_batch(0);
  return 1;
}
