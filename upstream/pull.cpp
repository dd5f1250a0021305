// Parallel pull links: the site table, the links' state machine, the
// article receiver, the upto marks and the 10-second step. See pull.h.
#include "upstream/pull.h"

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

#include "lib/big.h"
#include "lib/config.h"
#include "lib/hooks.h"
#include "lib/lib_file.h"
#include "lib/lib_text.h"
#include "lib/lib_time.h"
#include "lib/log.h"
#include "lib/msg.h"
#include "newsdb/expire.h"
#include "newsdb/group_access.h"
#include "newsdb/hist.h"
#include "newsdb/item_store.h"
#include "server/chan.h"
#include "server/stats_feed.h"
#include "upstream/suck.h"

namespace {

constexpr int LINK_SILENCE = 120;    // seconds a link may stay silent
constexpr int GREETING_GRACE = 300;  // extra seconds for the first line
constexpr int MAXOLD_DEFAULT = 2000;
constexpr int STATUS_MAX = 1900;

pull_site sites[PULL_SITES];
// The links in creation order; a link lives until the process ends.
std::vector<std::unique_ptr<pull_link>> link_store;
std::vector<pull_link*> link_list;
pull_link* by_channel[CHAN_SLOTS];
int next_id = 0;
time_t aged_at = 0;          // the last zeroing of the daily byte counts
bool closing = false;        // a close of ours is running: its notice is ours
int upto_fd[PULL_SITES];     // open upto_%d.dat, -1 when not open
bool upto_fd_ready = false;

void upto_fds_init() {
  if (upto_fd_ready) return;
  for (int& fd : upto_fd) fd = -1;
  upto_fd_ready = true;
}

void upto_fds_close() {
  upto_fds_init();
  for (int& fd : upto_fd)
    if (fd >= 0) {
      xclose(fd);
      fd = -1;
    }
}

// The descriptor of the site's mark file; with create the file is made.
int upto_open(int site, bool create) {
  upto_fds_init();
  if (upto_fd[site] >= 0) return upto_fd[site];
  char name[40];
  std::snprintf(name, sizeof name, "upto_%d.dat", site);
  upto_fd[site] = xopen(work_path(name), O_RDWR | (create ? O_CREAT : 0), 0644);
  return upto_fd[site];
}

void level_msg(int level, const char* text) {
  switch (level) {
    case L_ERROR: emsg("%s", text); break;
    case L_WARN: wmsg("%s", text); break;
    case L_INFO: imsg("%s", text); break;
    default: debugmsg("%s", text); break;
  }
}

// "pull: [id] site group:position text"; an error also becomes the site's
// last error.
void link_msg(int level, const pull_link& l, const char* format, ...) LOG_PRINTF(3, 4);
void link_msg(int level, const pull_link& l, const char* format, ...) {
  if (level == L_DEBUG && !debug_on()) return;
  char text[801];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  char line[1200];
  std::snprintf(line, sizeof line, "pull: [%d] %.80s %.80s:%d %.180s", l.id, sites[l.site].name,
                l.group_name, l.position, text);
  level_msg(level, line);
  if (level == L_ERROR) {
    pull_site& s = sites[l.site];
    strncpy0(s.last_error, text, sizeof s.last_error - 1);
    if (char* end = std::strpbrk(s.last_error, "\r\n")) *end = 0;
  }
}

int word_int(const char* line, int n) { return lib_atoi(lib_word(line, n)); }

// A piece of an article line too long for one record: never the end.
void text_piece(int channel, const char* data, int length) {
  pull_link* l = channel >= 0 && channel < CHAN_SLOTS ? by_channel[channel] : nullptr;
  if (!l || l->state != PL_TEXT) return;
  l->last_activity = now();
  sites[l->site].bytes += length;
  big_collect(channel, data, length, &l->too_big);
}

bool link_busy(const pull_link& l) { return l.state != PL_CLOSED && l.state != PL_IDLE; }

// The link leaves its group; a group left before its end may be queued
// again by a reader.
void group_leave(pull_link& l) {
  if (l.group_number >= 0) setinupdate(l.group_number, 0);
  l.group_number = -1;
}

// A group left before its end stays wanted: its mark has not moved, and a
// link takes it again after the others.
void want_again(const pull_link& l) {
  pull_site& s = sites[l.site];
  const int g = l.group_number;
  if (g < 0 || size_t(g >> 3) >= s.mask.size()) return;
  uint8_t& byte = s.mask[size_t(g >> 3)];
  const uint8_t bit = uint8_t(1u << (g & 7));
  if (byte & bit) return;
  byte |= bit;
  s.queued++;
}

void link_close(pull_link& l) {
  if (l.channel >= 0) {
    int ch = l.channel;
    by_channel[ch] = nullptr;
    l.channel = -1;
    if (chan_multiline(ch)) chan_set_multiline(ch, 0);
    chan_set_pieces(ch, nullptr);
    big_clear(ch);
    closing = true;
    if (chan_isopen(ch) && chan_state(ch) != C_CLOSED) chan_close_clear(ch);
    closing = false;
  }
  l.state = PL_CLOSED;
  want_again(l);
  group_leave(l);
}

// Ends the group with the mark at its high end.
void group_finish(pull_link& l) {
  pull_upto_set(l.site, l.group_number, l.high);
  group_leave(l);
  l.state = PL_IDLE;
}

void link_open(pull_link& l) {
  pull_site& s = sites[l.site];
  if (l.channel >= 0) {
    link_msg(L_ERROR, l, "Channel not cleared!!!\n");
    return;
  }
  int ch = chan_open(s.name);
  if (ch < 0) {
    link_msg(L_ERROR, l, "Open (%s) failed\n", s.name);
    return;
  }
  link_msg(L_DEBUG, l, "Opening channel %d %s\n", ch, s.name);
  if (s.speed > 0) {
    chan_set_speed_in(ch, s.speed);
    link_msg(L_INFO, l, "Limiting incoming speed to %d bytes per second\n", s.speed);
  }
  l.channel = ch;
  by_channel[ch] = &l;
  l.state = PL_GREETING;
  l.last_activity = now() + GREETING_GRACE;
  chan_set_handler(ch, [](int c, const char* text, int length) { pull_read_link(c, text, length); });
}

// The next wanted group after last, wrapping once; clears its bit. -1: none.
int next_wanted(pull_site& s) {
  const int bits = int(s.mask.size()) * 8;
  const int start = s.last + 1 > 0 && s.last + 1 < bits ? s.last + 1 : 0;
  for (int pass = 0; pass < 2; pass++) {
    const int from = pass == 0 ? start : 0;
    const int to = pass == 0 ? bits : start;
    for (int g = from; g < to;) {
      if (!s.mask[size_t(g >> 3)]) {
        g = (g | 7) + 1;  // a zero byte holds no wanted group
        continue;
      }
      if (s.mask[size_t(g >> 3)] & (1u << (g & 7))) {
        s.mask[size_t(g >> 3)] &= uint8_t(~(1u << (g & 7)));
        s.queued--;
        s.last = g;
        debugmsg("pull: Found group %d\n", g);
        return g;
      }
      g++;
    }
  }
  debugmsg("pull: No MORE groups wanted\n");
  s.queued = 0;
  return -1;
}

// State 5: the link takes the site's next wanted group or closes.
void take_group(pull_link& l) {
  pull_site& s = sites[l.site];
  int g = -1;
  while (s.queued > 0 && !pull_limits(l.site)) {
    g = next_wanted(s);
    if (g < 0 || *group_name(g)) break;
    g = -1;  // removed since it was wanted
  }
  if (g < 0) {
    link_msg(L_DEBUG, l, "No groups queued to suck\n");
    link_close(l);
    std::strcpy(l.group_name, "none");
    return;
  }
  l.group_number = g;
  strncpy0(l.group_name, group_name(g), sizeof l.group_name - 1);
  l.position = 0;
  link_msg(L_DEBUG, l, "Found new group (%d)\n", g);
  pull_write(&l, "GROUP %s\r\n", l.group_name);
  s.done++;
  l.state = PL_GROUP_WAIT;
}

// A line without a code and too short to be a status line.
bool blank_line(const pull_link& l, const char* line, const char* text) {
  if (lib_isdigit(static_cast<unsigned char>(*line)) || std::strlen(line) >= 3) return false;
  link_msg(L_ERROR, l, "%s", text);
  return true;
}

// The GROUP answer: the range to walk.
bool on_group(pull_link& l, const char* line, int code) {
  if (blank_line(l, line, "Got blank line from weird news server\n")) return false;
  if (code == 411) {
    link_msg(L_ERROR, l, "GROUP response %s\n", line);
    group_leave(l);
    l.state = PL_IDLE;
    return true;
  }
  if (code != 211) {
    // Not an answer about the group: a busy or refusing upstream, or one
    // that wants something first. The group waits for a later link.
    link_msg(L_ERROR, l, "GROUP response %s\n", line);
    link_close(l);
    return false;
  }
  const pull_site& s = sites[l.site];
  l.count = word_int(line, 1);
  l.low = word_int(line, 2);
  l.high = word_int(line, 3);
  l.upto = pull_upto_get(l.site, l.group_number, l.high);
  link_msg(L_DEBUG, l, "pull: nitems = %d min=%d max=%d upto=%d\n", l.count, l.low, l.high,
           l.upto);
  if (l.upto < l.low) l.upto = l.low - 1;
  const int p = s.percent ? s.percent : 100;
  const int ignored = int(double(100 - p) / 100.0 * double(l.count));
  if (ignored) {
    link_msg(L_INFO, l, "Limiting to %d%% of items, ignoring %d items, sucking to %d of %d\n", p,
             ignored, l.high - ignored, l.count);
    l.high -= ignored;
    if (l.high < l.low) {
      link_msg(L_ERROR, l, "Limiting percent went below min %d-%d %d\n", l.low, l.high, ignored);
      l.high = l.low;
    }
  }
  if (l.high < l.upto) {
    link_msg(L_INFO, l, "Correcting upto from %d to %d\n", l.upto, l.high);
    l.upto = l.high;
    pull_upto_set(l.site, l.group_number, l.upto);
  }
  long m = s.maxitems;
  if (m <= 0) m = config_num(cfg::SUCK_MAXOLD);
  if (m <= 0) m = MAXOLD_DEFAULT;
  if (l.upto < l.high - m) {
    link_msg(L_INFO, l, "Correcting upto to limit maxold from %d to %d\n", l.upto,
             int(l.high - m));
    l.upto = int(l.high - m);
    pull_upto_set(l.site, l.group_number, l.upto);
  }
  if (l.upto < l.high) {
    l.position = l.upto + 1;
    link_msg(L_WARN, l, "Pulling from %d to %d (up to %d new)\n", l.position, l.high,
             l.high - l.upto);
    pull_write(&l, "STAT %d\r\n", l.position);
    l.state = PL_GAP;
    return false;
  }
  link_msg(L_INFO, l, "Nothing new\n");
  l.high = l.upto;
  group_finish(l);
  return true;
}

// A STAT answer while searching the first article of the range.
bool on_gap(pull_link& l, const char* line, int code) {
  if (blank_line(l, line, "Got blank line from weird news server2 \n")) return false;
  if (code < 400) {
    if (code != 223) link_msg(L_ERROR, l, "pull: bad code (%s)\n", line);
    if (code == 211) {
      link_msg(L_ERROR, l, "Lost sync, will close connection\n");
      link_close(l);
      return false;
    }
    l.state = PL_STAT_WAIT;
    return true;
  }
  // Only "no such article" goes on searching; any other refusal (a busy or
  // failing upstream) leaves the mark for a later walk.
  if (code != 423 && code != 430) {
    link_msg(L_ERROR, l, "Bad response to stat, closing link (%s)\n", line);
    link_close(l);
    return false;
  }
  if (l.position < l.high) {
    l.position++;
    pull_write(&l, "STAT %d\r\n", l.position);
    return false;
  }
  link_msg(L_INFO, l, "Got to end of group while searching for end of gap\r\n");
  group_finish(l);
  return true;
}

// A STAT or NEXT answer: the article to fetch next, or the end.
bool on_stat(pull_link& l, const char* line, int code) {
  const int n = word_int(line, 1);
  if (n == 0 && blank_line(l, line, "Got blank line from weird news server\n")) return false;
  strncpy0(l.message_id, lib_word(line, 2), sizeof l.message_id - 1);
  if (code >= 400 && code != 421) {
    // Not the end of the group: the mark stays for a later walk.
    link_msg(L_ERROR, l, "Bad line when asked for stat %d/%d %s\n", l.position, l.high, line);
    link_close(l);
    return false;
  }
  if (n < l.position) {
    if (code != 421)
      link_msg(L_ERROR, l, "Bad line when asked for stat %d/%d %s\n", l.position, l.high, line);
    group_finish(l);
    return true;
  }
  if (n != l.position) {
    link_msg(L_INFO, l, "Correcting uptoi was %d now %d\n", l.position, n);
    l.position = n;
  }
  if (l.position > l.high) {
    link_msg(L_INFO, l, "Thats all we want from that group\r\n");
    group_finish(l);
    return true;
  }
  if (hist_offer(l.message_id, l.channel)) {
    sites[l.site].dup++;
    link_msg(L_DEBUG, l, "Already got %s\n", l.message_id);
    l.state = PL_NEXT;
    return true;
  }
  l.state = PL_ASK;
  return true;
}

bool on_article(pull_link& l, const char* line, int code) {
  if (code == 423 || code == 430) {
    link_msg(L_INFO, l, "Missing article %.80s %.80s %.80s\n", l.message_id, l.group_name, line);
    l.state = PL_NEXT;
    return true;
  }
  if (code < 200 || code > 299) {
    // The article is there but not given now: passing it over would lose it.
    link_msg(L_ERROR, l, "ARTICLE response %s\n", line);
    link_close(l);
    return false;
  }
  l.state = PL_TEXT;
  big_clear(l.channel);
  big_start(l.channel);
  l.too_big = 0;
  // The text is joined into records up to its "." line; lines too long for
  // one record come in pieces.
  chan_set_multiline(l.channel, 1);
  chan_set_pieces(l.channel, text_piece);
  return false;
}

// One step of the state machine; true to run the new state with the same
// line.
bool step(pull_link& l, const char* line, int code) {
  pull_site& s = sites[l.site];
  switch (l.state) {
    case PL_GREETING:
      if (code < 200 || code > 299) link_msg(L_ERROR, l, "Open responded (%s)\n", line);
      if (suck_feed_reader()) {
        pull_write(&l, "MODE READER\r\n");
        l.state = PL_MODE_WAIT;
        return false;
      }
      l.state = *s.user ? PL_USER : PL_IDLE;
      return true;
    case PL_MODE_WAIT:
      if (code < 200 || code > 299) link_msg(L_ERROR, l, "MODE READER response %s\n", line);
      l.state = *s.user ? PL_USER : PL_IDLE;
      return true;
    case PL_USER:
      pull_write(&l, "AUTHINFO USER %s\r\n", s.user);
      l.state = PL_USER_WAIT;
      return false;
    case PL_USER_WAIT:
      if (code != 381) {
        link_msg(L_ERROR, l, "pull: Fatal bad response to authinfo user (%s)\n", line);
        link_close(l);
        return false;
      }
      pull_write(&l, "AUTHINFO PASS %s\r\n", s.password);
      l.state = PL_PASS_WAIT;
      return false;
    case PL_PASS_WAIT:
      if (code != 281) {
        link_msg(L_ERROR, l, "Fatal bad response to authinfo pass (%s)\n", line);
        link_close(l);
        return false;
      }
      l.state = PL_IDLE;
      return true;
    case PL_IDLE: take_group(l); return false;
    case PL_GROUP_WAIT: return on_group(l, line, code);
    case PL_GAP: return on_gap(l, line, code);
    case PL_STAT_WAIT: return on_stat(l, line, code);
    case PL_ASK:
      pull_write(&l, "ARTICLE\r\n");
      l.state = PL_ARTICLE_WAIT;
      return false;
    case PL_ARTICLE_WAIT: return on_article(l, line, code);
    case PL_NEXT:
      l.position++;
      pull_write(&l, "NEXT\r\n");
      l.state = PL_STAT_WAIT;
      return false;
    default: return false;
  }
}

// Stores the received article and asks for the next one.
void article_end(pull_link& l) {
  pull_site& s = sites[l.site];
  const int ch = l.channel;
  link_msg(L_DEBUG, l, "<--[%d] ...End of data\n", l.id);
  chan_set_multiline(ch, 0);
  chan_set_pieces(ch, nullptr);
  msg_set_peer(s.name);
  bool stop = false;
  if (l.too_big || big_length(ch) >= config_item_max()) {
    msg_reject("Item far too big, ignoring it");
    s.rej++;
  } else if (string_object* article = big_get(ch)) {
    too_old_once(s.maxage);
    item_set_from_peer(1);
    int stored = item_store(article);
    item_set_from_peer(0);
    if (stored) {
      link_msg(L_DEBUG, l, "Stored item ok %s\n", l.message_id);
      s.ok++;
      if (now() % 60 == 30) s.last_error[0] = 0;
    } else {
      link_msg(L_DEBUG, l, "Rejected (%s) %s\n", l.message_id, msg_reason());
      strncpy0(s.last_error, msg_reason(), sizeof s.last_error - 1);
      s.rej++;
      // Short of disk space the rest of the group waits for a later walk
      // from the old mark rather than being passed over; any other refusal
      // is for good (an article that can never be stored must not hold its
      // group for ever).
      stop = item_save_failed() && !disk_space_check();
    }
  } else {
    msg_reject("Item could not be read back from the buffer");
    s.rej++;
    stop = !disk_space_check();
  }
  big_clear(ch);
  if (stop) {
    link_msg(L_ERROR, l, "Store failed, closing link\n");
    link_close(l);
    return;
  }
  l.state = PL_NEXT;
  pull_read(&l, "200 Internal, Get next item");
}

// A record of the article text: its lines, or the end.
void article_record(pull_link& l, const char* data, int length) {
  sites[l.site].bytes += length;
  if (length == 3 && std::memcmp(data, ".\r\n", 3) == 0) {
    article_end(l);
    return;
  }
  big_collect(l.channel, data, length, &l.too_big);
}

// The site's counts since the last report go to the incoming statistics,
// while its links work or when anything changed.
void report_counts(int site, time_t t) {
  pull_site& s = sites[site];
  bool busy = false;
  for (pull_link* l : link_list)
    if (l->site == site && link_busy(*l)) busy = true;
  bool changed = s.ok != s.rep_ok || s.dup != s.rep_dup || s.rej != s.rep_rej || s.bytes != s.rep_bytes;
  if (busy || changed) {
    long seconds = long(t - s.rep_time);
    stats_feed(s.name, seconds > 0 ? seconds : 1, s.rej - s.rep_rej, s.ok - s.rep_ok, s.dup - s.rep_dup,
               s.bytes - s.rep_bytes, 0);
  }
  s.rep_ok = s.ok;
  s.rep_dup = s.dup;
  s.rep_rej = s.rej;
  s.rep_bytes = s.bytes;
  s.rep_time = t;
}

pull_link* link_new(int site) {
  link_store.push_back(std::make_unique<pull_link>());
  pull_link* l = link_store.back().get();
  l->site = site;
  l->id = ++next_id;
  link_list.push_back(l);
  sites[site].links++;
  return l;
}

void site_reset(pull_site& s) {
  s.name[0] = s.groups[0] = s.user[0] = s.password[0] = s.disable[0] = 0;
  s.con = 1;
  s.percent = s.maxitems = s.maxage = s.speed = s.mb = 0;
  s.enabled = 0;
  s.limited = 0;
  s.rep_ok = s.ok;
  s.rep_dup = s.dup;
  s.rep_rej = s.rej;
  s.rep_bytes = s.bytes;
  s.rep_time = now();
}

// A numeric PULLn word: its field, the values it takes and what a refusal
// says.
struct option {
  const char* prefix;
  int pull_site::*field;
  int least, most;
  const char* takes;
};
constexpr option options[] = {
    {"con=", &pull_site::con, 1, INT_MAX, "con= takes a whole number of 1 or more"},
    {"percent=", &pull_site::percent, 0, 100, "percent= takes a whole number from 0 to 100"},
    {"maxitems=", &pull_site::maxitems, 0, INT_MAX, "maxitems= takes a whole number of 0 or more"},
    {"maxage=", &pull_site::maxage, 0, INT_MAX, "maxage= takes a whole number of 0 or more"},
    {"speed=", &pull_site::speed, 0, INT_MAX, "speed= takes a whole number of 0 or more"},
    {"mb=", &pull_site::mb, 0, INT_MAX, "mb= takes a whole number of 0 or more"},
};

// One word of the setting key. A value the word cannot take is refused,
// where it is written, and the site keeps its default (con=x would give no
// link at all, and the site's groups would silently never come).
void option_set(pull_site& s, const char* word, cfg key) {
  for (const option& o : options) {
    size_t n = std::strlen(o.prefix);
    if (!std::strncmp(word, o.prefix, n)) {
      int value = 0;
      if (lib_whole_number(word + n, &value) && value >= o.least && value <= o.most)
        s.*o.field = value;
      else
        emsg("Refused pull setting (%s) at %s line %d: %s\n", word, config_file_name(), config_line(key),
             o.takes);
      return;
    }
  }
  if (!std::strncmp(word, "disable=", 8)) {
    strncpy0(s.disable, word + 8, sizeof s.disable - 1);
    return;
  }
  emsg("Invalid pull setting (%s)\n", word);
}

cfg numbered_key(const char* format, int number) {
  char name[32];
  std::snprintf(name, sizeof name, format, number);
  return static_cast<cfg>(config_key(name));
}

// The "%d/%d" texts of the status table, padded to 7 characters.
const char* padded(char* buf, size_t size, const char* format, double a, int b, int c = -1) {
  if (c < 0)
    std::snprintf(buf, size, format, a, b);
  else
    std::snprintf(buf, size, format, int(a), b, c);
  size_t n = std::strlen(buf);
  while (n < 7 && n + 1 < size) buf[n++] = ' ';
  buf[n] = 0;
  return buf;
}

}  // namespace

// ---- Sites --------------------------------------------------------------------------

void pull_site_load(int n) {
  if (n < 0 || n >= PULL_SITES) return;
  pull_site& s = sites[n];
  site_reset(s);
  if (n >= PULL_LOADED) return;
  cfg key = n == 0 ? cfg::NNTP_FEEDER : numbered_key("NNTP_SUCK%d", n + 1);
  const char* value = static_cast<int>(key) >= 0 ? config_str(key) : "";
  strncpy0(s.name, lib_word_ws(value, 0), sizeof s.name - 1);
  strncpy0(s.groups, lib_word_ws(value, 1), sizeof s.groups - 1);
  strncpy0(s.user, lib_word_ws(value, 2), sizeof s.user - 1);
  strncpy0(s.password, lib_word_ws(value, 3), sizeof s.password - 1);
  if (*s.name) imsg("pull: initialized %s %.80s\n", s.name, s.groups);
  cfg pull = numbered_key("PULL%d", n + 1);
  const char* options_text = static_cast<int>(pull) >= 0 ? config_str(pull) : "";
  if (!*options_text) return;
  s.enabled = 1;
  char text[600];
  strncpy0(text, options_text, sizeof text - 1);
  lib_lower(text);
  for (int w = 0; w < 20; w++) {
    const char* word = lib_word_ws(text, w);
    if (!*word) break;
    option_set(s, word, pull);
  }
}

void pull_init() {
  for (pull_link* l : link_list)
    if (l->channel >= 0) link_close(*l);
  upto_fds_close();
  for (int n = 0; n < PULL_LOADED; n++) pull_site_load(n);
  if (!aged_at) aged_at = now();
}

int pull_active(int site) {
  if (site < 0 || site >= PULL_SITES) return 0;
  if (site > 0 && sites[site].enabled) return 1;
  if (!config_bool(cfg::PULL)) return 0;
  if (*config_str(cfg::HEADER_GROUPS)) {
    emsg("Cannot use pull module with header sucking\n");
    return 0;
  }
  return 1;
}

int pull_take_group(int site, int group, int flag) {
  if (is_reader() || !pull_active(site)) return 0;
  pull_suck_group(site, group, flag);
  return 1;
}

int pull_suck_group(int site, int group, int flag) {
  if (site < 0 || site >= PULL_SITES || group < 0) return 1;
  debugmsg("pull: suck group %s from suck%d\n", group_name(group), site);
  pull_site& s = sites[site];
  if (s.mask.empty()) {
    long max = config_num(cfg::MAX_GROUPS);
    s.mask.assign(size_t(max / 8 + 10), 0);
    debugmsg("pull: Created mask\n");
  }
  if (size_t(group >> 3) >= s.mask.size()) s.mask.resize(size_t(group >> 3) + 10, 0);
  uint8_t& byte = s.mask[size_t(group >> 3)];
  const uint8_t bit = uint8_t(1u << (group & 7));
  if (byte & bit) {
    debugmsg("pull: Already in sucking que\n");
    return 1;
  }
  s.queued++;
  if (flag) s.last = group - 1;
  byte |= bit;
  pull_start_link(site);
  return 1;
}

void pull_start_link(int site) {
  pull_site& s = sites[site];
  debugmsg("pull: Start link %d (%s)\n", site, s.name);
  int count = 0;
  for (pull_link* l : link_list) {
    if (l->site != site) continue;
    count++;
    if (l->state == PL_IDLE && l->channel >= 0) {
      debugmsg("pull: Existing link found %p\n", static_cast<void*>(l));
      debugmsg("Start the link %d %d \n", l->id, l->state);
      take_group(*l);
      return;
    }
  }
  for (pull_link* l : link_list) {
    if (l->site == site && l->state == PL_CLOSED) {
      link_msg(L_DEBUG, *l, "Found closed link to reopen\n");
      link_open(*l);
      return;
    }
  }
  if (count < s.con) {
    pull_link* l = link_new(site);
    link_msg(L_DEBUG, *l, "Creating new link structure\n");
    link_open(*l);
    return;
  }
  debugmsg("pull: All links busy %d %d\n", count, s.con);
}

int pull_limits(int site) {
  pull_site& s = sites[site];
  bool has_link = false;
  for (pull_link* l : link_list)
    if (l->site == site) has_link = true;
  if (s.mb > 0 && s.bytes / 1000000.0 > double(s.mb)) {
    if (!s.limited && has_link)
      emsg("Daily limit exceeded  %4.2gMB > %dMB\n", s.bytes / 1000000.0, s.mb);
    s.limited = 1;
    return 1;
  }
  if (*s.disable) {
    char spec[40];
    std::snprintf(spec, sizeof spec, "* %s", s.disable);
    if (schedule_match(spec)) {
      if (!s.limited) emsg("Disable time %s\n", s.disable);
      s.limited = 1;
      return 1;
    }
  }
  if (disk_space_check()) {
    s.limited = 0;
    return 0;
  }
  if (!s.limited) emsg("Disk full\n");
  s.limited = 1;
  return 1;
}

// ---- The links -------------------------------------------------------------------------

int pull_write(pull_link* link, const char* format, ...) {
  char buf[901];
  va_list ap;
  va_start(ap, format);
  int n = std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  if (n > 400) emsg("Wrote too much data to pull_write %.80s\n", buf);
  if (!link || link->channel < 0) return -1;
  if (debug_on()) {
    char shown[901];
    if (!lib_strncasecmp(buf, "AUTHINFO PASS", 13))
      std::strcpy(shown, "AUTHINFO PASS XXXXX");
    else
      strncpy0(shown, buf, sizeof shown - 1);
    if (char* cr = std::strchr(shown, '\r')) *cr = 0;
    link_msg(L_DEBUG, *link, "-> %s\n", shown);
  }
  chan_puts(link->channel, buf);
  return 0;
}

void pull_read(pull_link* link, const char* line) {
  pull_link& l = *link;
  const int code = lib_atoi(line);
  sites[l.site].bytes += double(std::strlen(line));
  l.last_activity = now();
  link_msg(L_DEBUG, l, "<--[%d] %s\n", l.id, line);
  while (l.state != PL_CLOSED && step(l, line, code)) {
  }
}

int pull_read_link(int channel, const char* data, int length) {
  pull_link* l = channel >= 0 && channel < CHAN_SLOTS ? by_channel[channel] : nullptr;
  if (!l) {
    debugmsg("pull: Unkown channel-link %d\n", channel);
    return 1;
  }
  if (length < 0) {
    if (closing) return 1;
    link_msg(L_ERROR, *l, "Channel closed s=%d\n", l->state);
    // The channel layer is closing it already.
    by_channel[channel] = nullptr;
    l->channel = -1;
    if (chan_multiline(channel)) chan_set_multiline(channel, 0);
    chan_set_pieces(channel, nullptr);
    big_clear(channel);
    link_close(*l);
    return 1;
  }
  l->last_activity = now();
  if (l->state == PL_TEXT) {
    article_record(*l, data, length);
    return 1;
  }
  char line[201];
  int n = length < 200 ? length : 200;
  std::memcpy(line, data, size_t(n));
  line[n] = 0;
  while (n > 0 && (line[n - 1] == '\r' || line[n - 1] == '\n')) line[--n] = 0;
  pull_read(l, line);
  return 1;
}

// ---- The 10-second step, the manager's words, the status --------------------------------

void pull_timers() {
  if (is_reader()) return;
  const time_t t = now();
  for (pull_link* l : link_list) {
    if (l->channel < 0) continue;
    if (!chan_isopen(l->channel) || chan_state(l->channel) != C_FN) {
      link_msg(L_DEBUG, *l, "Closing\n");
      link_close(*l);
    } else if (t - l->last_activity > LINK_SILENCE) {
      link_msg(L_INFO, *l, "Timeout link after %d seconds\n", int(t - l->last_activity));
      link_close(*l);
    }
  }
  for (int site = 0; site < PULL_SITES; site++) {
    pull_site& s = sites[site];
    // The links go on after the last wanted group was taken: what they did
    // is reported whether or not groups are still wanted.
    report_counts(site, t);
    if (s.queued <= 0) continue;
    if (pull_limits(site)) {
      for (pull_link* l : link_list)
        if (l->site == site && l->channel >= 0) {
          link_msg(L_INFO, *l, "Closing link to enforce limit\n");
          link_close(*l);
        }
      continue;
    }
    int busy = 0;
    for (pull_link* l : link_list)
      if (l->site == site && link_busy(*l)) busy++;
    if (busy < s.con) pull_start_link(site);
  }
  if (!aged_at) aged_at = t;
  if (t - aged_at > 86400) {
    imsg("pull: Aging pull mb data as one day has passed\n");
    for (pull_site& s : sites) {
      s.bytes = 0;
      s.rep_bytes = 0;
    }
    aged_at = t;
  }
}

void pull_clear() {
  for (pull_link* l : link_list)
    if (l->channel >= 0) {
      link_msg(L_INFO, *l, "Closing link pull_clear()\n");
      link_close(*l);
    }
  for (pull_site& s : sites) {
    if (!*s.name) continue;
    for (uint8_t& byte : s.mask) {
      s.queued -= __builtin_popcount(byte);
      byte = 0;
    }
    if (s.queued < 0) s.queued = 0;
  }
}

const char* pull_status() {
  static std::string text;
  text.clear();
  bool any = false;
  for (int n = 1; n < PULL_SITES; n++)
    if (sites[n].enabled) any = true;
  if (!any && !pull_active(0)) return "";
  text = "    Ok    Dup    Rej Qued/Busy/Done MB/MAX  Site\r\n";
  for (int n = 0; n < PULL_SITES && text.size() <= STATUS_MAX; n++) {
    const pull_site& s = sites[n];
    if (!*s.name) continue;
    int busy = 0;
    for (pull_link* l : link_list)
      if (l->site == n && link_busy(*l)) busy++;
    char mb[40], counts[60], line[600];
    padded(mb, sizeof mb, "%3.2f/%d", s.bytes / 1000000.0, s.mb);
    padded(counts, sizeof counts, "%d/%d/%d", s.queued, busy, s.done);
    std::snprintf(line, sizeof line, "%6d %6d %6d     %s    %s %.18s %.34s\r\n        %s\r\n", s.ok,
                  s.dup, s.rej, counts, mb, s.name, s.groups, s.last_error);
    text += line;
  }
  return text.c_str();
}

// ---- Marks ------------------------------------------------------------------------------

int pull_upto_get(int site, int group, int fallback) {
  if (site < 0 || site >= PULL_SITES || group < 0) return 0;
  const int gid = group_gid(group);
  if (gid < 0) {
    emsg("pull_upto_get seek failed %d\n", gid);
    return fallback;
  }
  int fd = upto_open(site, false);
  if (fd < 0) return 0;
  uint8_t b[4];
  ssize_t got = pread(fd, b, 4, off_t(gid) * 4);
  if (got < 0) {
    emsg("pull_upto_get read failed %d\n", gid);
    return 0;
  }
  if (got < 4) return 0;
  return int(uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24);
}

void pull_upto_set(int site, int group, int value) {
  if (site < 0 || site >= PULL_SITES || group < 0) return;
  const int gid = group_gid(group);
  int fd = gid >= 0 ? upto_open(site, true) : -1;
  if (fd < 0) {
    emsg("pull_upto_set seek failed %d\n", gid);
    return;
  }
  const uint32_t v = uint32_t(value);
  const uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
  if (pwrite(fd, b, 4, off_t(gid) * 4) != 4) emsg("pull_upto_set write %d %d\n", gid, value);
}

// ---- Tests --------------------------------------------------------------------------------

pull_site& pull_site_at(int n) { return sites[n]; }
const std::vector<pull_link*>& pull_links() { return link_list; }

void pull_reset() {
  for (pull_link* l : link_list)
    if (l->channel >= 0) link_close(*l);
  link_list.clear();
  link_store.clear();
  for (pull_link*& l : by_channel) l = nullptr;
  upto_fds_close();
  for (pull_site& s : sites) {
    s.mask.clear();
    s.queued = s.last = s.links = s.ok = s.dup = s.rej = s.done = 0;
    s.bytes = 0;
    s.last_error[0] = 0;
    site_reset(s);
  }
  next_id = 0;
  aged_at = 0;
}
