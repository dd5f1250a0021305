// Live feeds: the links of live feeds, their offers, replies and the
// transmission of article texts.
#include "feeds/live.h"

#include <cstdio>
#include <cstring>
#include <list>
#include <string>
#include <unordered_map>
#include <vector>

#include "feeds/feed.h"
#include "feeds/feed_queue.h"
#include "feeds/live_journal.h"
#include "feeds/live_pool.h"
#include "lib/big.h"
#include "lib/config.h"
#include "lib/hooks.h"
#include "lib/lib_text.h"
#include "lib/log.h"
#include "lib/nntp_sock.h"
#include "lib/nntp_wait.h"
#include "lib/str.h"
#include "newsdb/item_access.h"
#include "newsdb/item_header.h"
#include "nntp/ncmd_bg.h"
#include "server/chan.h"
#include "server/chan_output.h"
#include "store/group_access.h"

namespace {

constexpr double START_RATIO = 0.89;  // a new link sends CHECK first
constexpr double STREAM_RATIO = 0.9;  // above it offers go straight out by TAKETHIS
constexpr int SPOOL_OUTPUT_MAX = 50000;  // no spooled offer with more output queued
constexpr int SPOOLED_MORE = 6;          // extra spooled offers per second on a streaming link
constexpr int XREF_MAX = 7899;
constexpr int LOGGED_LINE = 200;  // replies as long as this are not logged
constexpr int SCORE_MAX = 100;    // the feed's wanted score
constexpr int SCORE_STEP = 10;    // an article offered live, or an answer that freed a slot
constexpr int SCORE_PASS = 30;    // per link, every 100-second pass
constexpr int SCORE_BUSY = 50;    // lost per article the links had no room for
constexpr int SCORE_SPOOL = 50;   // spooled offers need more than this
// Kept copies of queued articles: enough for the backlog of a feed that
// falls a few seconds behind, small beside the server's other memory.
constexpr long KEPT_BYTES_MAX = 20L << 20;
constexpr long KEPT_OVERHEAD = 96;  // per copy: its records and index entry

// One live link, by channel number. The ring stays with the channel number
// once made.
struct live_link {
  int feed = 0;    // 0: no feed
  int state = 1;   // 1 opened, 2 MODE STREAM sent, 3 offer out, 4 streaming, 5 ready
  int streaming = 0;
  std::vector<live_slot> ring;
  int used = 0;           // slots in use
  int next_free = 0;      // where the search for a free slot starts
  int match_from = 0;     // where the search for a reply's slot starts
  int offer_slot = -1;    // the slot of the IHAVE or XREPLIC offer out
  time_t last_activity = 0;
  int sending_slot = -1;  // the slot whose text is on its way
  double wanted = START_RATIO;
  int64_t sent_pos = 0;   // bytes of the text written
  int64_t text_len = 0;
  char lastbit[3] = "";   // last two bytes of the last long piece
  long last_piece = 0;    // bytes of the last piece
  int gone = 0;           // the channel closed under the link
};

struct live_state {
  time_t last_second = 0;  // of the last live check
  time_t last_pass = 0;    // of the last 100-second pass; 0 runs it at once
  long started = 0;        // transmissions started
  long store_reads = 0;    // of them, texts read from the store
  int ring_size = 0;       // RING_SIZE, read once
};

live_link links[CHAN_SLOTS];
live_state ls;

// Copies of articles queued because no ring slot was free, by the queue
// item (site, message-id, location), oldest first. A spooled offer takes
// its copy, so its text goes out from memory instead of the store. Only
// memory: the queue line on disk is what counts, and a crash loses only
// the copies. Held outside the string pool, whose blocks are meant for
// short-lived strings.
struct kept_copy {
  std::string key;
  std::string text;
};
struct kept_cache {
  std::list<kept_copy> order;  // oldest first
  std::unordered_map<std::string, std::list<kept_copy>::iterator> index;
  long bytes = 0;
  long max = KEPT_BYTES_MAX;
};
kept_cache kept;

std::string kept_key(const feed_record& f, const char* msgid, const char* location) {
  std::string key = f.site;
  key += ' ';
  key += msgid;
  key += ' ';
  key += location;
  return key;
}

long kept_size(const kept_copy& k) { return long(k.text.size() + k.key.size()) + KEPT_OVERHEAD; }

void kept_drop(std::list<kept_copy>::iterator it) {
  kept.bytes -= kept_size(*it);
  kept.index.erase(it->key);
  kept.order.erase(it);
}

// Keeps a copy of a queued article, the oldest going when the bound is hit.
void kept_add(const feed_record& f, const char* msgid, const char* location,
              const string_object* item) {
  if (!item || str_len(item) >= big_size()) return;
  std::string key = kept_key(f, msgid, location);
  if (kept.index.count(key)) return;
  const long size = str_len(item) + long(key.size()) + KEPT_OVERHEAD;
  if (size > kept.max) return;
  while (!kept.order.empty() && kept.bytes + size > kept.max) kept_drop(kept.order.begin());
  kept.order.push_back(kept_copy{std::move(key), std::string(str_view(item))});
  auto it = std::prev(kept.order.end());
  kept.index.emplace(it->key, it);
  kept.bytes += size;
}

// The copy of a queue item, taken out of the cache; null when none.
string_object* kept_take(const feed_record& f, const std::string& msgid,
                         const std::string& location) {
  if (kept.order.empty()) return nullptr;
  auto found = kept.index.find(kept_key(f, msgid.c_str(), location.c_str()));
  if (found == kept.index.end()) return nullptr;
  const std::string& text = found->second->text;
  string_object* copy = str_new_size(long(text.size()) + 1);
  str_set_bytes(copy, text.data(), long(text.size()));
  kept_drop(found->second);
  return copy;
}

void kept_clear() {
  while (!kept.order.empty()) kept_drop(kept.order.begin());
}

time_t clock_now() { return nntp_clock(); }

int ring_size() {
  if (ls.ring_size == 0) ls.ring_size = int(config_num(cfg::RING_SIZE));
  return ls.ring_size;
}

live_link* link_of(int ch) { return ch >= 0 && ch < CHAN_SLOTS ? &links[ch] : nullptr; }

feed_record* feed_of(const live_link& lk) { return lk.feed > 0 ? feed_get(lk.feed) : nullptr; }

int nchan(const feed_record& f) { return f.live_nchan < 1 ? 2 : f.live_nchan; }

// The link is this feed's and its channel is open in state C_LIVE.
bool link_alive(int ch, int feed) {
  const live_link* lk = link_of(ch);
  return lk && lk->feed == feed && feed > 0 && !lk->gone && chan_isopen(ch) &&
         chan_state(ch) == C_LIVE;
}

void score_up(feed_record& f, int step) {
  f.wanted = f.wanted + step > SCORE_MAX ? SCORE_MAX : f.wanted + step;
}

// A reply line without its line end, for the log.
const char* bare_line(const char* line) {
  static char text[LOGGED_LINE + 1];
  strncpy0(text, line, LOGGED_LINE);
  text[std::strcspn(text, "\r\n")] = 0;
  return text;
}

// Timing of one step under its name.
struct step_timer {
  const char* name;
  long ms = msec_clock();
  long clock = cmdstat_clock();
  explicit step_timer(const char* n) : name(n) {}
  ~step_timer() { cmdstat_add(name, ms, clock); }
};

void link_puts(int ch, const char* text) {
  chan_puts(ch, text);
  links[ch].last_activity = clock_now();
}

void link_printf(int ch, const char* format, const char* value) {
  char line[1200];
  std::snprintf(line, sizeof line, format, value);
  link_puts(ch, line);
}

// The channel closed (peer, idle sweep, failed write): only marked here,
// as the close may come from inside the link's own work.
void link_closed(int ch, const char*, int length) {
  if (length < 0) {
    if (live_link* lk = link_of(ch)) lk->gone = 1;
  }
}

// ---- The ring -----------------------------------------------------------------------

int free_slot(live_link& lk) {
  if (lk.ring.empty()) lk.ring.resize(size_t(ring_size()));
  const int n = int(lk.ring.size());
  if (lk.used >= n) return -1;
  for (int k = 0; k < n; k++) {
    int i = (lk.next_free + k) % n;
    if (lk.ring[size_t(i)].msgid.empty()) return i;
  }
  return -1;
}

// The slot keeps a copy of a small item, or adopts the kept copy given.
int ring_add(int ch, const char* msgid, const char* location, string_object* item, int tries,
             string_object* kept_text) {
  live_link& lk = links[ch];
  int i = free_slot(lk);
  if (i < 0) {
    str_free(kept_text);
    return -1;
  }
  live_slot& s = lk.ring[size_t(i)];
  s.msgid = std::string(msgid).substr(0, 99);
  s.location = location;
  s.tries = tries;
  s.text_started = 0;
  s.phase = slot_phase::free;
  if (s.copy) str_free(s.copy);
  s.copy = kept_text;
  if (!s.copy && item && str_len(item) < big_size()) {
    s.copy = str_new();
    str_copy(s.copy, item);
  }
  lk.used++;
  lk.next_free = (i + 1) % int(lk.ring.size());
  debugmsg("live: live_ring_add: chan [%d] ring[%d] %s %s\n", ch, i, msgid, location);
  // On disk before the answers to whoever sent the article leave.
  live_journal_add(lk.feed, s.msgid.c_str(), location, tries);
  return i;
}

enum class outcome { sent, duplicate, rejected, requeued };

void ring_release(int ch, int i, outcome how) {
  live_link& lk = links[ch];
  live_slot& s = lk.ring[size_t(i)];
  if (s.msgid.empty()) return;
  if (lk.sending_slot == i) {
    if (nntp_backgnd(ch) && ncmd_bg_state(ch) == BG_FEED) ncmd_bg_end(ch);
    big_clear(ch);
    lk.sending_slot = -1;
  }
  if (lk.offer_slot == i) lk.offer_slot = -1;
  s.msgid.clear();
  s.location.clear();
  s.text_started = 0;
  s.phase = slot_phase::free;
  if (s.copy) str_free(s.copy);
  s.copy = nullptr;
  lk.used--;
  debugmsg("live: ring_free: chan[%d] ring [%d] \n", ch, i);
  feed_record* f = feed_of(lk);
  if (!f) return;
  switch (how) {
    case outcome::sent:
      f->sent++;
      f->try_later = 0;
      f->retry_pause = 0;
      break;
    case outcome::duplicate: f->duplicates++; break;
    case outcome::rejected: f->rejected++; break;
    case outcome::requeued: f->requeued++; break;
  }
}

// Back to the queue, whether or not its text went out: the peer never said
// it took the article. With one try more, unless the peer only asked for a
// later try before it saw the text.
void live_ring_requeue(int ch, int i, bool count_try = true) {
  feed_reque(ch, i, count_try);
  ring_release(ch, i, outcome::requeued);
}

// ---- Offers --------------------------------------------------------------------------

void live_send_start(int ch, int i);

// TAKETHIS and the text, or, while another text is on its way, the slot
// waits for it to end.
void takethis(int ch, int i) {
  live_link& lk = links[ch];
  live_slot& s = lk.ring[size_t(i)];
  if (lk.sending_slot >= 0) {
    s.phase = slot_phase::ready;
    return;
  }
  s.phase = slot_phase::sent;
  link_printf(ch, "TAKETHIS %s\r\n", s.msgid.c_str());
  live_send_start(ch, i);
}

// The first ready slot goes once a text has ended.
void start_ready(int ch) {
  live_link& lk = links[ch];
  if (lk.sending_slot >= 0 || lk.gone) return;
  for (size_t i = 0; i < lk.ring.size(); i++) {
    if (lk.ring[i].phase != slot_phase::ready) continue;
    takethis(ch, int(i));
    return;
  }
}

// Group number and article number of a location; false when it has no
// colon or names no group here.
bool location_article(const std::string& location, int* group, int* number) {
  size_t colon = location.find(':');
  if (colon == std::string::npos) return false;
  *group = group_find(location.substr(0, colon).c_str());
  *number = lib_atoi(location.c_str() + colon + 1);
  return *group >= 0;
}

// The XREPLIC line of an offer: the Xref pairs as one comma list, or the
// group and number of the location. False when it cannot be made.
bool xreplic_line(const live_slot& s, string_object* item, std::string* line) {
  const char* xref = nullptr;
  int group = -1, number = 0;
  if (item) {
    xref = item_header(item, "Xref:");
  } else {
    if (!location_article(s.location, &group, &number)) return false;
    string_object* head = item_head_loc(group, number, s.location.c_str());
    if (!head) return false;
    xref = item_header(head, "Xref:");
  }
  if (xref && *xref) {
    std::string value = std::string(xref).substr(0, XREF_MAX);
    size_t blank = value.find(' ');
    if (blank == std::string::npos) {
      emsg("fatal feed failure\n");
      return false;
    }
    std::string pairs = value.substr(blank + 1);
    while (!pairs.empty() && pairs.back() == ' ') pairs.pop_back();
    for (char& c : pairs)
      if (c == ' ') c = ',';
    *line = "XREPLIC " + pairs + "\r\n";
    return true;
  }
  if (group < 0 && !location_article(s.location, &group, &number)) return false;
  *line = "XREPLIC " + std::string(group_name(group)) + ":" + std::to_string(number) + "\r\n";
  return true;
}

// kept_text: a kept copy of the article, which the ring slot takes over.
void live_offer(int ch, const char* msgid, const char* location, string_object* item, int tries,
                string_object* kept_text = nullptr) {
  live_link& lk = links[ch];
  feed_record* f = feed_of(lk);
  if (!f) {
    str_free(kept_text);
    return;
  }
  if (lk.wanted < 0.000001) lk.wanted = 0;
  int i = ring_add(ch, msgid, location, item, tries, kept_text);
  if (i < 0) {
    emsg("%s Live ring add failed, fatal error\n", live_chan_name(ch));
    return;
  }
  live_slot& s = lk.ring[size_t(i)];
  if (lk.streaming) {
    lk.state = 4;
    chan_set_wanted_ratio(ch, lk.wanted);
    if (lk.wanted > STREAM_RATIO || f->live_nocheck) {
      takethis(ch, i);
    } else {
      s.phase = slot_phase::checked;
      link_printf(ch, "CHECK %s\r\n", s.msgid.c_str());
    }
    return;
  }
  std::string line;
  if (f->xreplic) {
    if (!xreplic_line(s, item ? item : s.copy, &line)) {
      ring_release(ch, i, outcome::rejected);
      lk.state = 5;
      return;
    }
  } else {
    line = "IHAVE " + s.msgid + "\r\n";
  }
  s.phase = slot_phase::sent;
  lk.offer_slot = i;
  lk.state = 3;
  link_puts(ch, line.c_str());
}

// The next spooled article of the link's feed; 0 when the pool has none.
int live_send_spooled(int ch) {
  live_link& lk = links[ch];
  feed_record* f = feed_of(lk);
  if (!f) return 0;
  int n = feed_pool_next(lk.feed);
  // The call that refills the window hands out nothing; the slot would
  // stay empty until the next second.
  if (n < 0 && pool_position(lk.feed) == 0 && pool_count(lk.feed) > 0)
    n = feed_pool_next(lk.feed);
  if (n < 0) return 0;
  std::string msgid, location;
  int tries = 0;
  feed_pool_get(lk.feed, &msgid, &location, &tries);
  if (msgid.empty()) return 0;
  f->spooled++;
  debugmsg("live: Send Spooled [%d] {%s} {%s} pool=%d \n", ch, msgid.c_str(), location.c_str(), n);
  live_offer(ch, msgid.c_str(), location.c_str(), nullptr, tries, kept_take(*f, msgid, location));
  return 1;
}

// A slot was freed by an answer: the next spooled article may take it.
// The peer keeps up, so the score the busy links took away comes back.
void live_next(int ch) {
  live_link& lk = links[ch];
  feed_record* f = feed_of(lk);
  if (!f) return;
  score_up(*f, SCORE_STEP);
  if (!link_alive(ch, lk.feed) || nntp_outsz(ch) > SPOOL_OUTPUT_MAX) return;
  if (nntp_backgnd(ch) || lk.state == 3 || free_slot(lk) < 0) return;
  if (f->delay || f->wanted >= SCORE_SPOOL) live_send_spooled(ch);
}

// The pause of a feed whose peer keeps asking for later tries: short at
// first, as most such peers are back within a minute, and doubled by each
// pause until an article is taken, up to LIVE_DELAY.
long next_pause(feed_record& f) {
  const long longest = config_num(cfg::LIVE_DELAY);
  long pause = f.retry_pause > 0 ? f.retry_pause : LIVE_RETRY_FIRST;
  if (pause > longest) pause = longest;
  f.retry_pause = int(pause * 2 < longest ? pause * 2 : longest);
  return pause;
}

void live_try_later(int ch) {
  feed_record* f = feed_of(links[ch]);
  if (!f) return;
  f->try_later++;
  if (f->try_later <= LIVE_TRY_LATER_MAX) return;
  // Another link of a feed that rests already: it rests too, and the pause
  // stays as it is.
  if (f->sleep_until > clock_now()) {
    live_lost(ch);
    return;
  }
  long pause = next_pause(*f);
  imsg("Got more than 20 try later messages so wont retry for %d seconds (live_delay)\n",
       int(pause));
  live_lost(ch);
  f->sleep_until = clock_now() + pause;
}

// ---- Transmission -------------------------------------------------------------------------

// The missing article goes out empty; the peer refuses it.
void send_missing(int ch, live_slot& s, const char* group_text, int number) {
  imsg("Feed article missing %s:%d\n", group_text, number);
  s.text_started = 1;
  link_puts(ch, ".\r\n");
}

void live_send_start(int ch, int i) {
  live_link& lk = links[ch];
  live_slot& s = lk.ring[size_t(i)];
  feed_record* f = feed_of(lk);
  debugmsg("live: start send [%d] ring %d \n", ch, i);
  lk.sent_pos = 0;
  lk.last_piece = 0;
  lk.lastbit[0] = 0;
  lk.last_activity = clock_now();
  ls.started++;
  s.text_started = 1;
  int group = -1, number = 0;
  int64_t expected = 0;
  if (s.copy) {
    step_timer t("l_start2");
    big_start(ch);
    big_add(ch, str_data(s.copy), str_len(s.copy));
    expected = str_len(s.copy);
  } else {
    step_timer t("l_start1");
    ls.store_reads++;
    size_t colon = s.location.find(':');
    if (colon == std::string::npos) {
      emsg("%s Live getring colon missing %d %d {%s} \n", live_chan_name(ch), ch, i,
           s.location.c_str());
      send_missing(ch, s, s.location.c_str(), 0);
      return;
    }
    std::string name = s.location.substr(0, colon);
    group = group_find(name.c_str());
    number = lib_atoi(s.location.c_str() + colon + 1);
    string_object* head = group >= 0 ? item_head_loc(group, number, s.location.c_str()) : nullptr;
    if (head) {
      big_start(ch);
      big_add(ch, str_data(head), str_len(head));
      big_add(ch, "\r\n", 2);
      expected = int64_t(str_len(head)) + 2;
    }
    string_object* body = head ? item_body_loc(group, number, s.location.c_str()) : nullptr;
    if (!body) {
      big_clear(ch);
      send_missing(ch, s, name.c_str(), number);
      return;
    }
    debugmsg("live: Item read from file %d:%d\n", group, number);
    big_add(ch, str_data(body), str_len(body));
    expected += str_len(body);
  }
  step_timer t("l_start3");
  if (s.copy) str_free(s.copy);
  s.copy = nullptr;
  lk.sending_slot = i;
  lk.text_len = expected;
  if (f) f->volume += int(lk.text_len / 100);
  debugmsg("live: live_send_chunk_started len=%d\n", int(lk.text_len));
  ncmd_set_background(ch, group, number, 0, int(lk.text_len), BG_FEED);
  live_send_chunk(ch);
}

// Header lines of the first piece without ": " are logged.
void check_head(const char* data, long length) {
  const char* end = data + length;
  for (const char* p = data; p < end;) {
    const char* eol = static_cast<const char*>(std::memchr(p, '\n', size_t(end - p)));
    const char* stop = eol ? eol : end;
    long len = long(stop - p);
    if (len > 0 && p[len - 1] == '\r') len--;
    if (len == 0) return;  // the empty line ends the head
    std::string line(p, size_t(len < LOGGED_LINE ? len : LOGGED_LINE));
    if (line[0] != ' ' && line[0] != '\t' && line.find(": ") == std::string::npos)
      emsg("check_head, header missing colon space (%s)\n", line.c_str());
    if (!eol) return;
    p = eol + 1;
  }
}

// The text has gone: the final dot, and the slot waits for its answer.
void text_finished(int ch) {
  live_link& lk = links[ch];
  debugmsg("live: send chunk finished \n");
  if (lk.last_piece > 3 && std::strcmp(lk.lastbit, "\r\n") != 0) {
    imsg("lastbit (%s) len %d \n", lk.lastbit, int(lk.last_piece));
    imsg("%s Live link added crlf [%d] feed [%d] \n", live_chan_name(ch), ch, lk.feed);
    big_dump(ch);
    link_puts(ch, "\r\n.\r\n");
  } else {
    link_puts(ch, ".\r\n");
  }
  ncmd_bg_end(ch);
  big_clear(ch);
  lk.sending_slot = -1;
  start_ready(ch);
}

// ---- Replies ----------------------------------------------------------------------------

// Closes the link after a reply that fits no offer; its ring is requeued.
void resync(int ch, const char* line) {
  emsg("%s Takethis status unknown %s\n", live_chan_name(ch), bare_line(line));
  imsg("Closing connection to resync\n");
  chan_trace_save(ch);
  live_lost(ch);
}

void live_mode_reply(int ch, const char* line, int code, int length) {
  live_link& lk = links[ch];
  int streaming = code == 203 && config_bool(cfg::LIVE_STREAM);
  if (feed_record* f = feed_of(lk)) {
    f->streaming = f->xreplic ? 0 : streaming;
    lk.streaming = f->streaming;
  } else {
    imsg("No feed for chan %d\n", ch);
  }
  if (length < LOGGED_LINE)
    imsg(lk.streaming ? "live: (%s) streaming %s\n" : "live: (%s) using basic ihave %s\n",
         live_chan_name(ch), bare_line(line));
  lk.state = 5;
}

void live_ihave_reply(int ch, const char* line, int code, int length) {
  step_timer t("l_ihave");
  live_link& lk = links[ch];
  int i = lk.offer_slot;
  live_slot* s = i >= 0 ? &lk.ring[size_t(i)] : nullptr;
  bool started = s && s->text_started;
  // Each answer belongs before or after the text.
  bool fits = s && ((code == 335 && !started) || (code == 235 && started) ||
                    (code == 435 && !started) || (code == 437 && started) || code == 431 ||
                    code == 436);
  if (!fits) {
    if (length < LOGGED_LINE)
      emsg("%s Unknown status returned %s, assuming the message was rejected\n",
           live_chan_name(ch), bare_line(line));
    wmsg("Closing channel to resync link %d\n", ch);
    live_lost(ch);
    return;
  }
  switch (code) {
    case 335: live_send_start(ch, i); return;
    case 235:
      debugmsg("live: ok %s\n", bare_line(line));
      lk.state = 5;
      ring_release(ch, i, outcome::sent);
      live_next(ch);
      return;
    case 435:
      debugmsg("live: duplicate %s\n", bare_line(line));
      ring_release(ch, i, outcome::duplicate);
      lk.state = 5;
      live_next(ch);
      return;
    case 437:
      debugmsg("live: reject %s\n", bare_line(line));
      ring_release(ch, i, outcome::rejected);
      lk.state = 5;
      return;
    default:  // 431, 436: the peer asks for a later try
      debugmsg("live: retry %s\n", bare_line(line));
      live_ring_requeue(ch, i, started);
      lk.state = 5;
      live_try_later(ch);
      return;
  }
}

// The slot whose message-id the reply names, exactly or else in another
// case; -1 when none. Only slots with a command out can be answered.
int reply_slot(live_link& lk, const char* id) {
  const int n = int(lk.ring.size());
  for (int pass = 0; pass < 2; pass++) {
    for (int k = 0; k < n; k++) {
      int i = (lk.match_from + k) % n;
      const live_slot& s = lk.ring[size_t(i)];
      if (s.phase != slot_phase::checked && s.phase != slot_phase::sent) continue;
      bool same = pass == 0 ? s.msgid == id : lib_strcasecmp(s.msgid.c_str(), id) == 0;
      if (!same) continue;
      if (pass == 1) imsg("live: remote end returned message id in lower case {%s} \n", id);
      lk.match_from = (i + 1) % n;
      return i;
    }
  }
  return -1;
}

void live_takethis_reply(int ch, const char* line, int code) {
  live_link& lk = links[ch];
  char id[200];
  strncpy0(id, lib_word(line, 1), sizeof id - 1);
  if (char* gt = std::strchr(id, '>')) gt[1] = 0;
  int i = reply_slot(lk, id);
  const bool try_later = code == 431 || code == 436;
  if (i < 0) {
    step_timer t("l_err");
    emsg("%s Couldn't find ring message %s\n", live_chan_name(ch), id);
    if (try_later) {
      if (feed_record* f = feed_of(lk)) f->try_later = 100;
      live_try_later(ch);
    } else {
      emsg("%s Got status for unknown message, closing channel %s\n", live_chan_name(ch),
           bare_line(line));
      chan_trace_save(ch);
      live_lost(ch);
    }
    return;
  }
  live_slot& s = lk.ring[size_t(i)];
  const bool asked = s.phase == slot_phase::checked;
  const bool taken = s.phase == slot_phase::sent && s.text_started;
  if (code == 238 && asked) {
    step_timer t("l_sendit");
    lk.wanted = lk.wanted * 0.99 + 0.01;
    takethis(ch, i);
  } else if (code == 239 && taken) {
    step_timer t("l_ok");
    debugmsg("live: ok %s\n", bare_line(line));
    lk.wanted = lk.wanted * 0.99 + 0.01;
    ring_release(ch, i, outcome::sent);
    live_next(ch);
  } else if (try_later) {
    step_timer t("l_tryagain");
    debugmsg("live: later %s\n", bare_line(line));
    live_ring_requeue(ch, i, s.text_started != 0);
    live_try_later(ch);
  } else if (code == 438) {
    step_timer t("l_dup");
    debugmsg("live: duplicate %s\n", bare_line(line));
    lk.wanted *= 0.99;
    ring_release(ch, i, outcome::duplicate);
    live_next(ch);
  } else if (code == 439 && taken) {
    step_timer t("l_rej");
    debugmsg("live: reject %s\n", bare_line(line));
    lk.wanted *= 0.99;
    ring_release(ch, i, outcome::rejected);
  } else {
    step_timer t("l_err");
    resync(ch, line);
  }
}

// ---- The live check ----------------------------------------------------------------------

void link_open(int feed, int index) {
  feed_record& f = *feed_get(feed);
  debugmsg("live: Do we need to open feed [%d] chan [%d] %d \n", feed, index, f.live_links[index]);
  const char* host = f.to.empty() ? f.site.c_str() : f.to.c_str();
  int ch = chan_open_bind(host, f.bind.c_str());
  if (ch < 0) return;
  live_link& lk = links[ch];
  // A ring left from an earlier link on this channel goes back first.
  for (size_t i = 0; i < lk.ring.size(); i++)
    if (!lk.ring[i].msgid.empty()) live_ring_requeue(ch, int(i));
  // The handler only hears of the close: the state picks live_read.
  chan_set_handler(ch, link_closed);
  chan_set_state(ch, C_LIVE);
  nntp_set_nodelay(ch);
  lk.feed = feed;
  lk.state = 1;
  lk.streaming = 0;
  lk.gone = 0;
  lk.offer_slot = -1;
  lk.sending_slot = -1;
  lk.wanted = START_RATIO;
  lk.last_activity = clock_now();
  chan_set_wanted_ratio(ch, lk.wanted);
  if (lk.ring.empty()) lk.ring.resize(size_t(ring_size()));
  f.live_links[index] = ch;
  f.wanted = SCORE_MAX;
  if (f.log) chan_set_trace(ch, 1);
}

// Every 100 seconds: pools filled, try-later counts cleared, quiet links
// closed and missing links opened.
void pass_100() {
  const time_t t = clock_now();
  for (int feed = 1; feed < feed_count(); feed++) {
    feed_record* f = feed_get(feed);
    if (!f->live) continue;
    pool_fill(feed);
    f->try_later = 0;
  }
  long timeout = config_num(cfg::LIVE_TIMEOUT);
  for (int feed = 1; feed < feed_count(); feed++) {
    feed_record* f = feed_get(feed);
    if (!f->live) continue;
    if (f->live_nchan < 1) f->live_nchan = 2;
    if (t < f->sleep_until) {
      imsg("Feed %s sleeping for %d more seconds\n", f->site.c_str(), int(f->sleep_until - t));
      continue;
    }
    for (int i = 0; i < f->live_nchan && i < FEED_LIVE_LINKS; i++) {
      score_up(*f, SCORE_PASS);
      int ch = f->live_links[i];
      if (ch < 0) {
        link_open(feed, i);
        continue;
      }
      const live_link& lk = links[ch];
      long silent = long(t - lk.last_activity);
      if (lk.state != 3 && lk.state != 4) continue;
      if (silent > timeout) {
        wmsg("%s Live no response for %d seconds, closing %d \n", live_chan_name(ch), int(silent),
             ch);
        live_lost(ch);
      } else {
        debugmsg("live: %s Live idle for %d seconds %d \n", live_chan_name(ch), int(silent), ch);
      }
    }
  }
}

// A feed whose pause has ended opens its missing links at once, not at the
// next 100-second pass.
void wake_after_pause(int feed, feed_record& f, time_t t) {
  if (f.sleep_until == 0 || t < f.sleep_until) return;
  f.sleep_until = 0;
  f.try_later = 0;
  for (int i = 0; i < nchan(f) && i < FEED_LIVE_LINKS; i++)
    if (f.live_links[i] < 0) link_open(feed, i);
}

// Links whose channel went are lost.
void lose_dead_links(int feed, feed_record& f) {
  for (int& ch : f.live_links)
    if (ch >= 0 && !link_alive(ch, feed)) live_lost(ch);
}

// Every second: spooled articles for the links that have room. A low
// score holds the spool back while new articles keep the links busy; a
// link with nothing in flight is not busy.
void offer_spooled(int feed, feed_record& f) {
  int links_for_spool = nchan(f) - 1 < 1 ? 1 : nchan(f) - 1;
  for (int i = 0; i < links_for_spool && i < FEED_LIVE_LINKS; i++) {
    int ch = f.live_links[i];
    if (ch < 0 || !link_alive(ch, feed)) continue;
    live_link& lk = links[ch];
    if (lk.state != 4 && lk.state != 5) continue;
    if (f.wanted <= SCORE_SPOOL && lk.used > 0) continue;
    int next = free_slot(lk);
    debugmsg("live: feed[%d] chan[%d] state %d, outsz %d, getbusy %d, ring_next %d \n", feed, ch,
             lk.state, nntp_outsz(ch), nntp_backgnd(ch), next);
    if (nntp_outsz(ch) > SPOOL_OUTPUT_MAX) {
      debugmsg("live: Channel outsz too big [%d]\n", nntp_outsz(ch));
      continue;
    }
    if (nntp_backgnd(ch)) {
      debugmsg("live: Channel busy %d\n", ch);
      continue;
    }
    if (next < 0) {
      debugmsg("live: Ring buffer full [%d]\n", ch);
      continue;
    }
    if (!live_send_spooled(ch)) continue;
    if (!f.streaming || config_bool(cfg::LIVE_SPOOL_SLOW)) continue;
    for (int k = 0; k < SPOOLED_MORE; k++) {
      if (!link_alive(ch, feed) || nntp_backgnd(ch) || free_slot(lk) < 0) break;
      if (!live_send_spooled(ch)) break;
    }
  }
}

void live_check() {
  const time_t t = clock_now();
  if (t == ls.last_second) return;
  for (int feed = 1; feed < feed_count(); feed++) {
    feed_record* f = feed_get(feed);
    if (f->live) lose_dead_links(feed, *f);
  }
  if (t - ls.last_pass > LIVE_PASS_SECONDS) {
    ls.last_pass = t;
    pass_100();
  }
  for (int feed = 1; feed < feed_count(); feed++) {
    feed_record* f = feed_get(feed);
    if (!f->live) continue;
    lose_dead_links(feed, *f);
    wake_after_pause(feed, *f, t);
    offer_spooled(feed, *f);
  }
  feed_queue_commit();
  ls.last_second = t;
}

}  // namespace

// ---- Entries ------------------------------------------------------------------------------

void live_send(int feed, const char* msgid, const char* location, string_object* item) {
  feed_record* f = feed_get(feed);
  if (!f) return;
  if (f->delay <= 0) {
    for (int i = 0; i < FEED_LIVE_LINKS; i++) {
      int ch = f->live_links[i];
      if (ch < 0) continue;
      if (!link_alive(ch, feed)) {
        live_lost(ch);
        continue;
      }
      live_link& lk = links[ch];
      int next = free_slot(lk);
      debugmsg("live: [%d] state %d, outsz %d, getbusy %d, ring_next %d \n", ch, lk.state,
               nntp_outsz(ch), nntp_backgnd(ch), next);
      if ((lk.state != 4 && lk.state != 5) || nntp_outsz(ch) > nntp_max_strlen() ||
          nntp_backgnd(ch) || next < 0)
        continue;
      debugmsg("live: Live_send from live_feed {%s} \n", msgid);
      live_offer(ch, msgid, location, item, 0);
      score_up(*f, SCORE_STEP);
      return;
    }
  }
  f->queued++;
  f->wanted = f->delay > 0 ? SCORE_MAX : f->wanted - SCORE_BUSY < 0 ? 0 : f->wanted - SCORE_BUSY;
  if (f->live_only || !location || !*location) return;
  debugmsg("live: Link busy, so queuing item to feed file %s %s\n", msgid, location);
  feed_queue(feed, msgid, location, 0);
  // A feed with a delay holds every article back on purpose: no copy.
  if (f->delay <= 0) kept_add(*f, msgid, location, item);
  pool_wake(feed);
}

void live_bkgnd() {
  step_timer t("live_bkgnd");
  live_check();
}

int live_read(int ch, char* record, int length) {
  live_link* lk = link_of(ch);
  if (!lk || lk->feed <= 0 || lk->gone) return 0;
  const int code = lib_atoi(record);
  // A 400 is the peer going away (paused, shutting down), not an answer
  // to an offer: what is in flight goes back to the queue.
  if (code == 400 && lk->state >= 2) {
    imsg("%s Peer closed the link: %s\n", live_chan_name(ch), bare_line(record));
    live_lost(ch);
    return 1;
  }
  switch (lk->state) {
    case 1: {
      step_timer t("l_status");
      if (code >= 400) {
        wmsg("Live (%s) Open failed %s", live_chan_name(ch), record);
        live_lost(ch);
      } else {
        link_puts(ch, "MODE STREAM\r\n");
        lk->state = 2;
      }
      break;
    }
    case 2: live_mode_reply(ch, record, code, length); break;
    case 3: live_ihave_reply(ch, record, code, length); break;
    case 4: live_takethis_reply(ch, record, code); break;
    default: break;
  }
  return 1;
}

void live_send_chunk(int ch) {
  live_link* lk = link_of(ch);
  if (!lk || lk->sending_slot < 0 || lk->gone || !chan_isopen(ch)) {
    ncmd_bg_end(ch);
    return;
  }
  const long piece = big_size();
  lk->last_activity = clock_now();
  debugmsg("live: send chunk called from %d \n", int(lk->sent_pos));
  if (lk->sent_pos < lk->text_len) {
    int64_t got = 0;
    const char* data;
    {
      step_timer t("l_chunk1");
      data = big_get_chunk(ch, lk->sent_pos, piece, &got);
    }
    if (!data || got <= 0) {
      // A text cut short must not end with its dot: the link goes, and the
      // peer drops what it has of the article.
      wmsg("%s Live link failed to send item [%d] feed [%d] \n", live_chan_name(ch), ch, lk->feed);
      ncmd_bg_end(ch);
      lk->sending_slot = -1;
      live_lost(ch);
      return;
    }
    step_timer t("l_chunk2");
    if (lk->sent_pos == 0) check_head(data, long(got));
    chan_write_bytes(ch, data, long(got));
    if (got > 3) {
      lk->lastbit[0] = data[got - 2];
      lk->lastbit[1] = data[got - 1];
      lk->lastbit[2] = 0;
    }
    lk->last_piece = long(got);
    lk->sent_pos += got;
    if (lk->gone || !chan_isopen(ch)) {
      ncmd_bg_end(ch);
      return;
    }
  }
  if (lk->sent_pos >= lk->text_len) text_finished(ch);
}

void live_lost(int ch) {
  live_link* lk = link_of(ch);
  if (!lk) return;
  const bool ours = lk->feed > 0 && !lk->gone && chan_isopen(ch) && chan_state(ch) == C_LIVE;
  feed_record* f = feed_of(*lk);
  if (ours) {
    if (nntp_backgnd(ch)) ncmd_bg_end(ch);
    chan_close_clear(ch);
  } else if (!chan_isopen(ch)) {
    // Closed under the link: the slot may serve other connections now.
    chan_set_opened_outward(ch, 0);
  }
  debugmsg("Live: Lost connection to [%d] {%s}\n", ch, f ? f->site.c_str() : "");
  if (f) {
    bool found = false;
    for (int& link : f->live_links) {
      if (link != ch) continue;
      link = -1;
      found = true;
    }
    if (!found) debugmsg("live: feed chan not found, feed %d, chan %d\n", lk->feed, ch);
  }
  lk->state = 1;
  if (lk->feed > 0) {
    for (size_t i = 0; i < lk->ring.size(); i++)
      if (!lk->ring[i].msgid.empty()) live_ring_requeue(ch, int(i));
  }
  if (ours || !chan_isopen(ch)) big_clear(ch);
  lk->sending_slot = -1;
  lk->offer_slot = -1;
  lk->feed = 0;
  feed_queue_commit();
}

const char* live_chan_name(int ch) {
  static char name[300];
  if (ch < 0 || ch >= CHAN_SLOTS) return "bad channel number";
  int feed = links[ch].feed;
  if (feed < 0 || feed > FEED_SLOTS) return "bad channel feed number";
  const feed_record* f = feed_get(feed);
  if (!f) return "site name is null";
  std::snprintf(name, sizeof name, "c=%d %s", ch, f->site.c_str());
  return name;
}

void live_check_reset() { ls.last_pass = 0; }

void live_close_all() {
  kept_clear();
  for (int feed = 1; feed < feed_count(); feed++) {
    feed_record* f = feed_get(feed);
    for (int ch : f->live_links)
      if (ch >= 0) live_lost(ch);
  }
  // The rings are in the queue files now: their logs may go.
  feed_queue_commit();
  for (int feed = 1; feed < feed_count(); feed++)
    if (feed_get(feed)->live) live_journal_close(feed);
}

const live_slot* live_ring_slot(int link, int slot) {
  const live_link* lk = link_of(link);
  if (!lk || slot < 0 || size_t(slot) >= lk->ring.size()) return nullptr;
  return &lk->ring[size_t(slot)];
}

int live_link_feed(int link) {
  const live_link* lk = link_of(link);
  return lk ? lk->feed : 0;
}

int live_link_state(int link) {
  const live_link* lk = link_of(link);
  return lk ? lk->state : 0;
}

long live_transmissions() { return ls.started; }
long live_store_reads() { return ls.store_reads; }
long live_kept_count() { return long(kept.order.size()); }
long live_kept_bytes() { return kept.bytes; }
void live_set_kept_max(long bytes) { kept.max = bytes; }

void live_reset_all() {
  for (live_link& lk : links) {
    for (live_slot& s : lk.ring)
      if (s.copy) str_free(s.copy);
    lk = live_link{};
  }
  ls = live_state{};
  kept_clear();
  kept.max = KEPT_BYTES_MAX;
  live_journal_reset();
}
