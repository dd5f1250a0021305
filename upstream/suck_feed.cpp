// The builtin feeder's NNTP runs: a site's queued articles offered one at a
// time with IHAVE (335, then 235), or with POST for a posting feed (340,
// then 240), with the login and the header removal a posting feed needs.
// The queue lines come from the run the queue unit started (feed_start);
// a refused offer is requeued with its try count, an accepted or rejected
// local post loses its file.
#include <cstdio>
#include <cstring>

#include "feeds/feed.h"
#include "feeds/feed_queue.h"
#include "lib/config.h"
#include "lib/hooks.h"
#include "lib/lib_text.h"
#include "lib/log.h"
#include "lib/str.h"
#include "mail/confirm.h"
#include "newsdb/item_access.h"
#include "newsdb/item_header.h"
#include "server/chan.h"
#include "server/post_file.h"
#include "upstream/suck_client.h"
#include "upstream/suck_do.h"

namespace {

// Longest part of the HDR_REMOVE setting that is used; text past it is cut off.
constexpr int HDR_REMOVE_MAX = 590;

// The headers a peer must not see: Path (PATH_REMOVE) and the posting
// host's traces for a posting feed, and every HDR_REMOVE name.
void strip_headers(int posting) {
  if (posting) {
    if (config_bool(cfg::PATH_REMOVE)) header_remove(sc.head, "Path:");
    header_remove(sc.head, "NNTP-Posting-Host:");
    header_remove(sc.head, "X-Trace:");
    header_remove(sc.head, "Xref:");
  }
  char names[HDR_REMOVE_MAX + 1];
  strncpy0(names, config_str(cfg::HDR_REMOVE), HDR_REMOVE_MAX);
  char* words[100];
  // The colon is a separator, so "X-Foo:, X-Bar" and "X-Foo X-Bar" give the same two words. The
  // loop puts one colon back on each, and this is why its buffer has two bytes beyond the limit,
  // for the colon and the ending zero.
  int n = lib_tokenize(names, words, " \t:,", 100);
  for (int i = 0; i < n; i++) {
    char name[HDR_REMOVE_MAX + 2];
    std::snprintf(name, sizeof name, "%s:", words[i]);
    header_remove(sc.head, name);
    imsg("suck: removed header (%s)\n", name);
  }
}

void confirm(string_object* body) { tell_user(sc.head, body, sc.reply_line); }

// Message-ID, From and Subject of the article in hand, for the out log.
void keep_names() {
  strncpy0(sc.sent_id, item_header(sc.head, "Message-ID:"), sizeof sc.sent_id - 1);
  strncpy0(sc.sent_from, item_header(sc.head, "From:"), sizeof sc.sent_from - 1);
  strncpy0(sc.sent_subject, item_header(sc.head, "Subject:"), sizeof sc.sent_subject - 1);
}

// The end of the login: a peer with a full disk is left alone; a posting
// feed reads as a reader.
bool mode_ending() {
  if (sc.peer_disk_full) {
    imsg("Closing connection as their disk is full\n");
    suck_close();
    // Cleared once acted on, or the next connection would be closed for the same report.
    sc.peer_disk_full = 0;
    sc.state = F_IDLE;
    return false;
  }
  if (feed_current_posting()) {
    suck_write(sc.chan, "mode reader\r\n");
    // Both outcomes lead to the same state, so a peer that refuses "mode reader" is still offered
    // the articles.
    suck_expect(sc.after_open, C_WAIT, sc.after_open);
    return false;
  }
  // Nothing was sent, so there is no reply to wait for and the next state can run at once.
  sc.state = sc.after_open;
  chan_set_state(sc.chan, C_WAIT);
  return true;
}

}  // namespace

bool suck_state_feed_open() {
  suck_close();
  if (sc.head) str_reset(sc.head);
  if (sc.body) str_reset(sc.body);
  char site[SUCK_CURRENT];
  strncpy0(site, sc.current, sizeof site - 1);
  int ch = chan_open(feed_host(site));
  strncpy0(sc.connected_host, site, SUCK_TEXT - 1);
  suck_site_login(site);
  if (ch < 0) {
    outmsg("suck: Could not connect to %s \n", site);
    sc.state = F_IDLE;
    return false;
  }
  suck_take_channel(ch);
  // Set before the login starts, because mode_ending reads it to find where to go, whichever login
  // step calls it.
  sc.after_open = F_FEED_NEXT;
  suck_expect(F_FEED_AUTHUSER, C_WAIT, F_IDLE);
  return false;
}

bool suck_state_feed_authuser() {
  if (sc.last_failed) outmsg("suck: Auth open failed %s \n", sc.reply_line);
  // Without a user name the login is skipped, and the next state is the one stored in after_open.
  if (!*sc.user) return mode_ending();
  suck_send_login("user", sc.user);
  suck_expect(F_FEED_AUTHPASS, C_WAIT, F_FEED_AUTHPASS);
  return false;
}

bool suck_state_feed_authpass() {
  if (sc.reply_code != 381) outmsg("suck: Auth user failed %s \n", sc.reply_line);
  suck_send_login("pass", sc.password);
  suck_expect(F_FEED_MODE, C_WAIT, F_FEED_MODE);
  return false;
}

bool suck_state_feed_mode() {
  // A failed login is only logged. If the peer then answers the first offer with, say, 480,
  // suck_state_feed_send requeues that article and closes the connection.
  if (sc.reply_code != 281) outmsg("suck: Auth pass failed %s \n", sc.reply_line);
  return mode_ending();
}

// Head of the sending loop: each pass takes one queue entry, and the two send states come back
// here after a final answer or a requeue in the second one.
bool suck_state_feed_next() {
  int g = 0, n = 0;
  if (!feed_next(&g, &n)) {
    sc.state = F_FEED_CLOSE;
    return true;
  }
  sc.send_group = g;
  sc.send_number = n;
  // A local post is loaded as one text, headers and body together, into sc.head; sc.body then
  // stays empty.
  sc.local_file = config_bool(cfg::POSTONLY) || g == -2;
  imsg("suck: feed_out item %d %d \n", g, n);
  string_object* source = sc.local_file ? post_file_load(n) : item_head(g, n);
  if (!source) {
    outmsg("suck: Item doesn't exist %d:%d \n", g, n);
    // The state is still F_FEED_NEXT, so returning true goes on to the following entry. The
    // missing article is not requeued.
    return true;
  }
  if (!sc.head) sc.head = str_new();
  if (!sc.body) sc.body = str_new();
  // The headers are removed from this copy, not from the text that was loaded.
  str_copy(sc.head, source);
  const int posting = feed_current_posting();
  strip_headers(posting);
  // A refused offer leaves its body behind; without this reset, a local post would be confirmed
  // with the previous article's body.
  str_reset(sc.body);
  if (!sc.local_file) {
    string_object* body = item_body_all(g, n);
    if (!body) {
      outmsg("suck: Item body doesn't exist %d:%d (may need to delete *.feed,*.send* and fix "
             "newsfeeds.conf)\n",
             g, n);
      return true;
    }
    str_copy(sc.body, body);
  }
  // POST names no article, while IHAVE gives the Message-ID so the peer can decline a duplicate
  // before any text is sent.
  if (posting) {
    suck_write(sc.chan, "post\r\n");
  } else {
    char line[300];
    std::snprintf(line, sizeof line, "ihave %s\r\n", item_header(sc.head, "Message-ID:"));
    suck_write(sc.chan, line);
  }
  chan_set_state(sc.chan, C_CHECK);
  sc.state = F_WAIT;
  // Success and failure share a target because suck_state_feed_send judges the reply code itself.
  sc.on_success = sc.on_failure = F_FEED_SEND;
  return false;
}

bool suck_state_feed_send() {
  const int go_ahead = feed_current_posting() ? 340 : 335;
  const bool confirm_all = !config_bool(cfg::CONFIRM_SUCCESS);
  // 435 and 437 are final answers about this one article: it is not requeued, and the connection
  // stays in use for the next.
  if (sc.reply_code == 435) {
    feed_count_dup();
    outmsg("suck: Message rejected, duplicate? check your EXCLUDE setting {%s}\n", sc.reply_line);
    if (confirm_all) confirm(sc.body);
    sc.state = F_FEED_NEXT;
    return true;
  }
  if (sc.reply_code == 437) {
    feed_count_result(0);
    outmsg("suck: Message rejected, upstream site didn't want it {%s}\n", sc.reply_line);
    if (confirm_all) confirm(sc.body);
    sc.state = F_FEED_NEXT;
    return true;
  }
  // Any other code, such as 436 or 440, is taken as trouble with the peer rather than the article,
  // so the article is requeued and the run closes.
  if (sc.reply_code != go_ahead) {
    feed_count_result(0);
    outmsg("suck: feedee not accepting posts {%s} (%s)\n", sc.reply_line, sc.connected_host);
    // Asked before the requeue, and used so that the poster hears of the first failure but not of
    // each retry.
    const bool first = feed_first_try();
    feed_requeue_current(0);
    if (confirm_all && first) confirm(sc.body);
    sc.state = F_FEED_CLOSE;
    return true;
  }
  chan_write(sc.chan, sc.head);
  // A local post already holds its blank line and body; a stored article needs the blank line sent
  // between its two parts.
  if (!sc.local_file) {
    chan_puts(sc.chan, "\r\n");
    chan_write(sc.chan, sc.body);
  }
  // The lone dot ends the text, and the peer gives its second answer after it.
  chan_puts(sc.chan, ".\r\n");
  chan_set_state(sc.chan, C_CHECK);
  sc.state = F_WAIT;
  sc.on_success = sc.on_failure = F_FEED_SEND2;
  return false;
}

bool suck_state_feed_send2() {
  keep_names();
  const int accept = feed_current_posting() ? 240 : 235;
  const bool confirm_all = !config_bool(cfg::CONFIRM_SUCCESS);
  // 436 asks for a later try, so it is requeued whatever the settings; 441 is requeued if
  // RETRY_441 is set. For an IHAVE feed, 235 counts as sent, 436 is requeued and 437 is a final
  // rejection.
  bool requeue = sc.reply_code == 436;
  if (sc.reply_code == 441) {
    if (config_bool(cfg::RETRY_441)) {
      emsg("Because retry_441 true is set will retry (%s)\n", sc.reply_line);
      requeue = true;
    } else {
      emsg("Because retry_441 true is NOT set will not retry this post (%s)\n", sc.reply_line);
    }
  }
  if (requeue) {
    const bool first = feed_first_try();
    feed_requeue_current(1);
    outmsg("reque: {%s} {%s} {%s} remote err: %s\n", sc.sent_id, sc.sent_from, sc.sent_subject,
           sc.reply_line);
    if (confirm_all && first) confirm(sc.body);
    feed_count_result(0);
  } else {
    if (sc.reply_code == accept) {
      feed_count_result(1);
      outmsg("ok: {%s} {%s} {%s} \n", sc.sent_id, sc.sent_from, sc.sent_subject);
      size_t used = std::strlen(sc.reply_line);
      // Appended before confirm below, which passes the reply line on. The room left is what the
      // reply has not used, less the ending zero, so a long reply cuts the suffix short.
      strncpy0(sc.reply_line + used, " Success!!!", long(SUCK_REPLY - 1 - used));
    } else {
      feed_count_result(0);
      outmsg("reject: {%s} {%s} {%s} remote err: %s\n", sc.sent_id, sc.sent_from,
             sc.sent_subject, sc.reply_line);
    }
    confirm(sc.body);
    // Skipped for a requeued article, since suck_state_feed_next has to load its text again for
    // the next try.
    feed_sent_local();
  }
  str_reset(sc.body);
  sc.state = F_FEED_NEXT;
  return true;
}

// Reached when the queue has no more entries or when suck_state_feed_send gives up on the peer.
bool suck_state_feed_close() {
  imsg("suck: Feed Close \n");
  feed_end();
  suck_close();
  sc.state = F_IDLE;
  return true;
}
