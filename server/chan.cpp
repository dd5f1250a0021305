/*
 * Keeps one record per connection slot in a fixed table indexed by channel number, and lets the
 * rest of the server read and change it through small accessors. chan_reset puts a slot back to a
 * starting state; login, input and feed code then fill in the fields. The sweeps at the end
 * compare the stored times with nntp_loop_time and end channels, articles or lines that have
 * stalled. The table and the forced-end flag are process-wide and used without locks, so
 * everything here belongs on one thread.
 */
#include "server/chan.h"


#include <cstdio>
#include <cstdlib>

#include "lib/config.h"
#include "lib/lib_text.h"
#include "lib/lib_proc.h"
#include "lib/log.h"
#include "lib/mem.h"
#include "lib/nntp_sock.h"
#include "lib/nntp_wait.h"
#include "server/chan_input.h"
#include "server/access.h"
#include "server/chan_output.h"
#include "server/pidentd.h"
#include "server/slave.h"
#include "server/usage.h"

namespace {

chan_rec table[CHAN_SLOTS];
int forced_end = 0;

// Indexed by state number, so the order must follow the C_ constants. An extra name fails to
// compile, but a forgotten one leaves a null pointer that chan_state_name would hand out.
constexpr const char* state_names[C_STATE_COUNT] = {
    "C_CMD",         "C_POST",           "C_GETITEM",       "C_CHECK",       "C_GETLIST",
    "C_WAIT",        "C_IHAVE",          "C_GETITEM_STATUS", "C_GETITEM_NEXT", "C_STREAM_NEXT",
    "C_STREAM_ITEM", "C_STREAM_GROUP",   "C_LIVE",          "C_ID",          "C_CLOSED",
    "C_POP_READ",    "C_FN",             "C_LISTGROUP",     "C_RADIUS"};

// The record owns its copy. The old text is freed before the new one is copied, so text must not
// point into the field being replaced. Null just clears the field.
void replace_text(char** field, const char* text) {
  mem_strfree(*field, SK_CHAN);
  *field = text ? mem_strdup(text, SK_CHAN) : nullptr;
}

// Other units tell one connection of a slot from the next by it (ident
// answers, password failures), so it comes from the system's random source.
int random_hash_code() {
  unsigned int r = 0;
  if (!lib_random(&r, sizeof r)) {
    emsg("chan: no random bytes for the channel hash code\n");
    torva_exit("No random source", __FILE_NAME__, __LINE__);
  }
  // The remainder is taken while the value is unsigned, so the result is always 0 to 9999999 and
  // never negative: 4294967295 gives 4967295.
  return int(r % 10000000u);
}

// TIMEOUT is in minutes and idle_limit in seconds: 10 becomes 600.
int idle_limit_default() { return int(config_num(cfg::TIMEOUT) * 60); }

}  // namespace

// The lenient way in: a number outside the table gives null, and accessors built on it ignore the
// call or return a fallback. Those built on CHAN_CHECK treat the same number as fatal.
chan_rec* chan_get(int ch) { return ch >= 0 && ch < CHAN_SLOTS ? &table[ch] : nullptr; }

chan_rec& chan_checked(int ch, const char* file, int line) {
  if (ch < 0 || ch >= CHAN_SLOTS) {
    emsg("chan: bad channel, PANIC %d\n", ch);
    torva_exit("Bad Channel", file, line);
    // Keeps the table from being indexed with a bad number should torva_exit ever return.
    std::exit(1);
  }
  return table[ch];
}

const char* chan_state_name(int state) {
  return state >= 0 && state < C_STATE_COUNT ? state_names[state] : "C_UNKNOWN";
}

// Frees the login texts, the saved rules peer and the input buffer. No assignment here touches the
// address, host name, ident text, access rights or authenticated flag, so don't count on these
// lines to clear them.
void chan_reset(int ch) {
  chan_rec& c = CHAN_CHECK(ch);
  replace_text(&c.user, nullptr);
  replace_text(&c.password, nullptr);
  replace_text(&c.rules_ipnum, nullptr);
  replace_text(&c.rules_ipname, nullptr);
  // Only the pointer is dropped; the record does not free the domain entry.
  c.domain = nullptr;
  c.trusted = 0;
  c.own_host = 0;
  c.speed_in = 0;
  c.speed_out = 0;
  c.state = C_CMD;
  c.handler = nullptr;
  c.pieces = nullptr;
  c.multiline = 0;
  c.group = -1;
  c.artnum = -1;
  c.feed = 0;
  c.rcvbuf_grown = 0;
  // A fresh code for each reset is what lets a late answer for the slot's previous connection be
  // recognised.
  c.hash_code = random_hash_code();
  c.challenge[0] = 0;
  c.idle_limit = idle_limit_default();
  time_t t = nntp_loop_time();
  c.last_input = t;
  // Zero means no line is being timed; chan_line_timeout skips such a channel.
  c.line_start = 0;
  if (c.input) MEM_FREE(c.input, MK_CHAN);
  c.input = nullptr;
  c.input_size = 0;
  c.input_len = 0;
  c.trace = 0;
  c.articles = 0;
  c.failed = 0;
  c.offers = 0;
  c.article_bytes = 0;
  c.stats_start = t;
  c.usage_start = t;
  io_reset(ch);
  ncmd_reset(ch);
}

// ---- Slots ----------------------------------------------------------------------

int chan_isopen(int ch) { return nntp_socket(ch) >= 0; }
int chan_is_unused(int ch) {
  const chan_rec* c = chan_get(ch);
  return !c || !c->opened_outward;
}
int chan_slot_count() { return nntp_high_water(); }
int chan_state(int ch) {
  const chan_rec* c = chan_get(ch);
  return c ? c->state : C_CLOSED;
}
void chan_set_state(int ch, int state) {
  if (chan_rec* c = chan_get(ch)) c->state = state;
}
// Also moves the channel to C_FN, so a chan_set_state call meant to choose another state has to
// come after this one.
void chan_set_handler(int ch, chan_handler handler) {
  if (chan_rec* c = chan_get(ch)) {
    c->handler = handler;
    c->state = C_FN;
  }
}
void chan_set_pieces(int ch, chan_handler handler) {
  if (chan_rec* c = chan_get(ch)) c->pieces = handler;
}
// An article arriving in C_IHAVE counts as multi-line even when the flag was not set.
int chan_multiline(int ch) {
  const chan_rec* c = chan_get(ch);
  return c && (c->multiline || c->state == C_IHAVE);
}
void chan_set_multiline(int ch, int on) {
  if (chan_rec* c = chan_get(ch)) c->multiline = on;
}
void chan_set_idle_limit(int ch, int seconds) { CHAN_CHECK(ch).idle_limit = seconds; }
int chan_group(int ch) { return CHAN_CHECK(ch).group; }
void chan_set_group(int ch, int group) { CHAN_CHECK(ch).group = group; }
int chan_artnum(int ch) { return CHAN_CHECK(ch).artnum; }
void chan_set_artnum(int ch, int n) { CHAN_CHECK(ch).artnum = n; }

// ---- Peer, login, rights ----------------------------------------------------------

const char* chan_ipnum(int ch) {
  const chan_rec* c = chan_get(ch);
  return c && c->ipnum ? c->ipnum : "panicipnum";
}
void chan_set_ipnum(int ch, const char* text) { replace_text(&CHAN_CHECK(ch).ipnum, text); }
const char* chan_ipname(int ch) {
  const chan_rec& c = CHAN_CHECK(ch);
  return c.ipname ? c.ipname : "NULL_ipname";
}
// Saves the address and host name the access rules go by. Only the first call after a reset has
// effect, so a later chan_set_ipnum changes what chan_ipnum returns but not what chan_rules_ipnum
// does.
void chan_keep_rules_peer(int ch) {
  chan_rec& c = CHAN_CHECK(ch);
  if (c.rules_ipnum) return;
  replace_text(&c.rules_ipnum, chan_ipnum(ch));
  replace_text(&c.rules_ipname, chan_ipname(ch));
}
const char* chan_rules_ipnum(int ch) {
  const chan_rec* c = chan_get(ch);
  return c && c->rules_ipnum ? c->rules_ipnum : chan_ipnum(ch);
}
const char* chan_rules_ipname(int ch) {
  const chan_rec* c = chan_get(ch);
  return c && c->rules_ipname ? c->rules_ipname : chan_ipname(ch);
}
const char* chan_user(int ch) {
  const chan_rec* c = chan_get(ch);
  return c && c->user ? c->user : "";
}
// Stores the login name, lower-cased unless AUTH_CASE is on, because access.conf's user field is
// folded the same way: "Bob" is kept as "bob". Null logs the user out of the record; a failed copy
// is logged and also leaves no name.
void setuser(int ch, const char* name) {
  chan_rec& c = CHAN_CHECK(ch);
  replace_text(&c.user, name);
  if (!c.user) {
    if (name) emsg("fatal: setuser, memory exceeded \n");
    return;
  }
  if (!config_bool(cfg::AUTH_CASE)) lib_lower(c.user);
}
const char* chan_password(int ch) {
  const chan_rec* c = chan_get(ch);
  return c && c->password ? c->password : "";
}
// Kept exactly as given, unlike the user name: passwords are compared with their case.
void chan_set_password(int ch, const char* text) { replace_text(&CHAN_CHECK(ch).password, text); }
const char* chan_ident(int ch) {
  const chan_rec* c = chan_get(ch);
  return c && c->ident ? c->ident : "Unknown";
}
void chan_set_ident(int ch, const char* text) { replace_text(&CHAN_CHECK(ch).ident, text); }

int chan_can_read(int ch) { return CHAN_CHECK(ch).can_read; }
int chan_can_post(int ch) { return CHAN_CHECK(ch).can_post; }
int chan_can_ihave(int ch) { return CHAN_CHECK(ch).can_feed; }
// Not a plain query. With AUTH_SPAWN_IP on, a channel that has some right is also put through
// chan_login as user "(NULL)", which replaces the stored user name.
int chan_has_access(int ch) {
  const chan_rec& c = CHAN_CHECK(ch);
  if (!c.can_read && !c.can_post && !c.can_feed) return 0;
  if (!config_bool(cfg::AUTH_SPAWN_IP)) return 1;
  setuser(ch, "(NULL)");
  return chan_login(ch, "(NULL)");
}
int chan_is_feed_only(int ch) {
  const chan_rec& c = CHAN_CHECK(ch);
  return c.can_feed && !c.can_read && !c.can_post;
}
// A bad channel number counts as not logged in.
int chan_needs_auth(int ch) {
  const chan_rec* c = chan_get(ch);
  return !c || !c->authenticated;
}
void chan_set_auth(int ch, int on) {
  if (chan_rec* c = chan_get(ch)) c->authenticated = on;
}
int chan_is_trusted(int ch) {
  const chan_rec* c = chan_get(ch);
  return c && c->trusted;
}
void chan_set_trusted(int ch, int on) {
  if (chan_rec* c = chan_get(ch)) c->trusted = on;
}
int chan_is_ihave(int ch) {
  const chan_rec* c = chan_get(ch);
  return c ? c->feed : 0;
}
void chan_mark_feed(int ch, int on) {
  chan_rec* c = chan_get(ch);
  if (!c) return;
  // The flag limits the receive buffer change to once per connection; chan_reset clears it.
  if (!c->rcvbuf_grown) {
    nntp_set_rcvbuf(ch, int(config_num(cfg::TCP_RCVBF)));
    c->rcvbuf_grown = 1;
  }
  if (!c->feed && on) {
    // Already in seconds, unlike TIMEOUT. Zero or less keeps the current idle limit.
    long limit = config_num(cfg::IHAVE_CHAN_TIMEOUT);
    if (limit > 0) c->idle_limit = int(limit);
  }
  c->feed = 1;
}
int chan_hash_code(int ch) {
  const chan_rec* c = chan_get(ch);
  return c ? c->hash_code : 0;
}
void chan_set_challenge(int ch, const char* text) {
  if (chan_rec* c = chan_get(ch)) strncpy0(c->challenge, text, sizeof c->challenge - 1);
}
const char* chan_challenge(int ch) {
  const chan_rec* c = chan_get(ch);
  return c ? c->challenge : "";
}
// Copies the challenge before wiping it, so it can be used once: a second call returns an empty
// string.
std::string chan_take_challenge(int ch) {
  chan_rec* c = chan_get(ch);
  if (!c) return "";
  std::string text = c->challenge;
  c->challenge[0] = 0;
  return text;
}
int chan_opened_outward(int ch) {
  const chan_rec* c = chan_get(ch);
  return c ? c->opened_outward : 0;
}
void chan_set_opened_outward(int ch, int on) {
  if (chan_rec* c = chan_get(ch)) c->opened_outward = on;
}
int chan_input_pending(int ch) {
  const chan_rec* c = chan_get(ch);
  return c ? c->input_pending : 0;
}
void chan_ident_start(int ch) {
  if (!config_bool(cfg::PIDENT)) return;
  if (config_num(cfg::SLAVE_N) > 0) return;  // the lookup starts at xtrealip
  if (nntp_unix_socket(ch)) return;           // the work area's socket: no ports to ask about
  pidentd_enqueue(ch);
}
void chan_set_wanted_ratio(int ch, double ratio) {
  if (chan_rec* c = chan_get(ch)) c->wanted_ratio = ratio;
}
void chan_set_speed_in(int ch, long n) {
  if (chan_rec* c = chan_get(ch)) c->speed_in = n;
}
void chan_set_domain(int ch, domain_entry* d) {
  if (chan_rec* c = chan_get(ch)) c->domain = d;
}
domain_entry* chan_domain(int ch) {
  const chan_rec* c = chan_get(ch);
  return c ? c->domain : nullptr;
}
// Goes through the whole table, open slots or not, so no record keeps a pointer to a domain entry.
void chan_domains_clear() {
  for (chan_rec& c : table) c.domain = nullptr;
}

// ---- Statistics --------------------------------------------------------------------

void chan_count_offer(int ch) {
  if (chan_rec* c = chan_get(ch)) c->offers++;
}
// A refused article counts in both articles and failed, and its bytes are added too.
void chan_count_article(int ch, int accepted, long bytes) {
  chan_rec& c = CHAN_CHECK(ch);
  c.articles++;
  if (!accepted) c.failed++;
  c.article_bytes += double(bytes);
}
int chan_forced_end() { return forced_end; }
void chan_set_forced_end(int on) { forced_end = on; }

// ---- Sweeps ------------------------------------------------------------------------

void slave_requests_timeout() {
  for (int ch = 0; ch < chan_slot_count(); ch++)
    if (chan_isopen(ch) && nntp_noselect(ch)) slave_request_timeout(ch);
}

void chan_idle_check() {
  time_t t = nntp_loop_time();
  // Covers the whole table rather than stopping at chan_slot_count, so closed slots above that
  // mark give back their buffers as well.
  for (int ch = 0; ch < CHAN_SLOTS; ch++) {
    if (!chan_isopen(ch)) {
      // A closed connection's input buffer goes back here, outside any
      // handler that may still look at its last record.
      chan_rec& c = table[ch];
      if (c.input) {
        MEM_FREE(c.input, MK_CHAN);
        c.input = nullptr;
        c.input_size = c.input_len = 0;
        c.input_pending = 0;
      }
      continue;
    }
    if (ch >= chan_slot_count()) continue;
    if (nntp_noselect(ch)) slave_request_timeout(ch);
    // Tested again because slave_request_timeout may have closed the channel.
    if (!chan_isopen(ch)) continue;
    chan_stats_add(ch);
    const chan_rec& c = table[ch];
    long idle = long(t - c.last_input);
    // Two stages, the harsher tested first since it also meets the milder condition. With a limit
    // of 600, a channel idle for 601 to 610 seconds gets chan_close_clear, and from 611 on
    // chan_close_now.
    if (idle > c.idle_limit + 10) {
      wmsg("chan: Forcing closed idle channel %d, idle for %ld seconds, limit=%d\n", ch, idle,
           c.idle_limit);
      chan_close_now(ch);
    } else if (idle > c.idle_limit) {
      wmsg("chan: Closing idle channel %d, idle for %ld seconds limit %d\n", ch, idle,
           c.idle_limit);
      chan_close_clear(ch);
    }
  }
}

// Deals with channels in C_IHAVE that have been silent for more than IHAVE_TIMEOUT seconds by
// feeding chan_read the dot line that ends an NNTP article, as if the peer had sent it.
void chan_ihave_timeout() {
  long limit = config_num(cfg::IHAVE_TIMEOUT);
  time_t t = nntp_loop_time();
  for (int ch = 0; ch < chan_slot_count(); ch++) {
    chan_rec& c = table[ch];
    if (!chan_isopen(ch) || c.state != C_IHAVE || t - c.last_input <= limit) continue;
    emsg("Channel in ihave state but no data arrived for %ld seconds %d: you can set "
         "IHAVE_TIMEOUT higher if needed\n",
         long(t - c.last_input), ch);
    if (c.input && c.input_len > 0) emsg("Data pending on channel (%.100s) \n", c.input);
    char end[] = ".\r\n";
    // Raised only around this one call, so code run by chan_read can tell through chan_forced_end
    // that the ending is not the peer's, and other channels' articles are unaffected.
    forced_end = 1;
    chan_read(ch, end, 3);
    forced_end = 0;
    // Leftover bytes are dropped so they cannot run into whatever arrives next.
    c.input_len = 0;
  }
}

namespace {

// A client's lines: a command, or an article it offers.
bool reads_client_lines(const chan_rec& c, int ch) {
  // Trusted peers and connections this server opened itself are exempt from the line time limit.
  if (c.trusted || c.opened_outward || nntp_slot(ch)->outgoing) return false;
  return c.state == C_CMD || c.state == C_FN || c.state == C_POST || c.state == C_IHAVE;
}

// Not read now: its output waits, a long reply or a held login runs, or
// its speed limit holds it.
bool held_back(int ch) {
  return nntp_backgnd(ch) || nntp_outsz(ch) >= NNTP_BACKPRESSURE || nntp_noselect(ch) ||
         nntp_in_limited(ch) || nntp_closing(ch);
}

}  // namespace

// Closes clients that leave a line unfinished for more than LINE_TIMEOUT seconds, however steadily
// bytes trickle in: the clock is line_start, not last_input.
void chan_line_timeout() {
  long limit = config_num(cfg::LINE_TIMEOUT);
  time_t t = nntp_loop_time();
  for (int ch = 0; ch < chan_slot_count(); ch++) {
    chan_rec& c = table[ch];
    if (!c.line_start || !chan_isopen(ch) || !reads_client_lines(c, ch)) continue;
    if (held_back(ch)) {
      // Time during which the server itself is not reading must not count against the client, so
      // the clock restarts. With a limit of 60, a line begun at 1000 and last held back at 1050 is
      // cut off only after 1110.
      c.line_start = t;
      continue;
    }
    long took = long(t - c.line_start);
    if (took <= limit) continue;
    wmsg("chan: Closing channel %d, a line unfinished for %ld seconds, limit %ld\n", ch, took,
         limit);
    char line[100];
    std::snprintf(line, sizeof line, "400 Line not finished in %ld seconds, closing\r\n", limit);
    chan_puts(ch, line);
    // Stops the timer, so a later sweep does not send the 400 reply again if the channel is still
    // open while closing.
    c.line_start = 0;
    chan_close(ch);
  }
}

int chan_idle_hook() { return 0; }
