#include "nntp/ncmd_bg.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "feeds/live.h"
#include "lib/big.h"
#include "lib/config.h"
#include "lib/hooks.h"
#include "lib/lib_text.h"
#include "lib/lib_time.h"
#include "lib/log.h"
#include "lib/mem.h"
#include "lib/msgid.h"
#include "lib/nntp_sock.h"
#include "lib/nntp_wait.h"
#include "lib/str.h"
#include "lib/text_find.h"
#include "lib/trace.h"
#include "lib/wildmat.h"
#include "newsdb/hcache.h"
#include "newsdb/hist.h"
#include "newsdb/item_access.h"
#include "newsdb/item_header.h"
#include "newsdb/xover_file.h"
#include "newsdb/xover_rec.h"
#include "nntp/ncmd.h"
#include "nntp/ncmd_article.h"
#include "nntp/ncmd_recv.h"
#include "nntp/ncmd_text.h"
#include "server/access.h"
#include "server/chan.h"
#include "server/chan_input.h"
#include "server/chan_output.h"
#include "server/ml.h"
#include "server/pop.h"
#include "server/users.h"
#include "store/db_cancel.h"
#include "store/db_get.h"
#include "store/group_access.h"
#include "store/group_maint.h"
#include "store/group_times.h"
#include "store/match_list.h"

namespace {

// Bounds of one step.
constexpr int LIST_LINES = 500;
constexpr int LIST_LINE_COST = 30;  // bytes a LIST line counts against the speed
constexpr int XOVER_RECORDS = 2000;
constexpr int XTFIND_RECORDS = 20000;  // a filtered step looks at more: few of them are sent
constexpr int XOVER_CHECK_EVERY = 200;
constexpr int XHDR_LINES = 200;
constexpr int LISTGROUP_LINES = 5000;
constexpr int NEWNEWS_WORK = 6000;
constexpr int NEWNEWS_CHECK_EVERY = 500;
constexpr int XOVER_KEEP = 200000;  // the collected output is released above this
// Bytes a step collects at most (a record more at worst): well within what
// a channel queues (nntp_max_strlen), however big the records.
constexpr long XOVER_STEP_BYTES = 1000000;
// A search's step sends what it found sooner: the reader starts on the
// first records while the rest of the group is searched.
constexpr long XTFIND_STEP_BYTES = 65536;
constexpr int XTFIND_PATTERNS = 10;
constexpr int XTFIND_PATTERN_LEN = 80;
constexpr int XTFIND_SCAN = 590;  // characters of a record the patterns look at

// The NNTP layer's per-channel state of a long reply.
struct bg_channel {
  int state = BG_NONE;
  bg_args args{};
  char* header = nullptr;         // XHDR/XPAT header name (kind NCMD)
  int header_field = -1;          // its overview field, -1 when none
  char* pattern = nullptr;        // XPAT pattern
  char* xtfind = nullptr;         // xtfind line filtering XOVER
  string_object* query = nullptr; // NEWGROUPS distributions, NEWNEWS patterns
  int downloads = 0;              // group downloads GROUP started
  int fetch_by_msgid = 0;         // the fetched article was named by message-id
  int fetch_in_head = 0;          // a body fetch is still skipping the head
  unsigned fetch_generation = 0;  // of the body-cache slot when the fetch began
  int held_slot = -1;             // body-cache slot the reply holds (hcache_hold), -1 none
  char fetch_tail[4] = {};        // last bytes of the head skipped so far
};

bg_channel channels[CHAN_SLOTS];
string_object* xover_out = nullptr;
string_object* names_line = nullptr;  // one LIST NEWSGROUPS line
long fetch_calls = 0;

bg_channel* slot_of(int ch) { return ch >= 0 && ch < CHAN_SLOTS ? &channels[ch] : nullptr; }

void drop_text(char*& text) {
  if (text) mem_strfree(text, SK_NCMD);
  text = nullptr;
}

void keep_text(char*& text, const char* value) {
  drop_text(text);
  if (value) text = mem_strdup(value, SK_NCMD);
}

void drop_query(bg_channel& c) {
  if (c.query) str_free(c.query);
  c.query = nullptr;
}

int body_chunk() { return int(config_num(cfg::BODY_CHUNK)); }

// A reply that cannot be finished must not look finished: the client gets
// what went out so far and then the end of the connection.
void abandon_reply(int ch, const char* what) {
  emsg("ncmd: %s could not be read part way, closing channel %d\n", what, ch);
  ncmd_bg_end(ch);
  chan_close_clear(ch);
}

// Writes a piece of a body; after the last one the final dot and the end of
// the state.
void send_piece(int ch, string_object* piece, int next) {
  if (str_len(piece) > 0) chan_write(ch, piece);
  if (next < 0) {
    chan_puts(ch, ".\r\n");
    ncmd_bg_end(ch);
  }
}

// Ends a listing step: its lines are flushed and, when the listing is
// complete, the dot ends it. A flush that closed the channel (a listing over
// the output limit) ends the state without the dot. 1 when the state ended.
bool flush_listing(int ch, bool complete) {
  reply_buffer_flush(ch);
  if (chan_state(ch) == C_CLOSED) {
    ncmd_bg_end(ch);
    return true;
  }
  if (!complete) return false;
  chan_puts(ch, ".\r\n");
  ncmd_bg_end(ch);
  return true;
}

void charge(int ch, int kind, long bytes) {
  if (config_bool(cfg::ML_DISABLE)) return;
  char text[400];
  ml_read(ch, kind, bytes, text);  // listings are never cut short by the limit
}

// ---- Steps that take a second argument --------------------------------------

void step_newnews(int ch) { ncmd_bg_newnews(ch, nullptr); }
void step_fetch_body(int ch) { ncmd_bg_fetch(ch, 0); }
void step_fetch_article(int ch) { ncmd_bg_fetch(ch, 1); }
// A prefetch answers through ncmd_group_ready; until then the loop leaves
// the channel alone, looking in once a second in case no answer comes.
void step_group_wait(int ch) { nntp_set_wake(ch, nntp_clock() + 1); }

enum class timer_kind { none, begin, resume };

struct bg_step {
  const char* display;
  void (*step)(int ch);
  const char* timer;
  timer_kind kind;
};

// By state number, BG_XOVER first.
constexpr bg_step steps[] = {
    {"XOVER ", ncmd_bg_xover, "xover", timer_kind::resume},
    {"XHDR ", ncmd_bg_xhdr, "xhdr", timer_kind::resume},
    {"BODY ", ncmd_bg_body, "fbody", timer_kind::begin},
    {"LIST ", ncmd_bg_list, "flist", timer_kind::begin},
    {"LIST_NAMES", ncmd_bg_names, "fnames", timer_kind::begin},
    {"NEWGROUPS", ncmd_bg_newgroups, "fnewgroups", timer_kind::begin},
    {"NEWNEWS", step_newnews, "fnewnews", timer_kind::begin},
    {"FEED", live_send_chunk, "livesnd", timer_kind::begin},
    {"HDR_BODY", step_fetch_body, "", timer_kind::none},
    {"HDR_ARTICLE", step_fetch_article, "", timer_kind::none},
    {"DELAY", ncmd_bg_delay, "", timer_kind::none},
    {"GROUP_SUCK", step_group_wait, "", timer_kind::none},
    {"LISTGROUP", ncmd_bg_listgroup, "listgroup", timer_kind::resume},
    {"TEXT", ncmd_text_step, "", timer_kind::none},
};
static_assert(sizeof steps / sizeof steps[0] == BG_TEXT + 1);

const bg_step* step_of(int state) {
  return state >= 0 && state <= BG_TEXT ? &steps[state] : nullptr;
}

// The xtfind line's search words: the words after the command and the
// range, decoded, cut and lower-cased.
int xtfind_patterns(const char* line, char (&out)[XTFIND_PATTERNS][XTFIND_PATTERN_LEN + 1]) {
  char copy[600];
  strncpy0(copy, line, sizeof copy - 1);
  char* words[XTFIND_PATTERNS + 3];
  int n = lib_tokenize(copy, words, " \r\n\t", XTFIND_PATTERNS + 2);
  int count = 0;
  for (int i = 2; i < n && count < XTFIND_PATTERNS; i++) {
    strncpy0(out[count], plus_decode(words[i]), XTFIND_PATTERN_LEN);
    lib_lower(out[count]);
    count++;
  }
  return count;
}

// One of the words occurs in the record's first XTFIND_SCAN characters.
bool record_matches(const xover_text& record, const text_find_word* words, int count) {
  const char* text = record.data;
  size_t n = std::min<size_t>(size_t(record.length), XTFIND_SCAN);
  for (int i = 0; i < count; i++)
    if (text_find_in(text, n, words[i])) return true;
  return false;
}

// ---- Searching the mapped file ahead of the records ----

constexpr long AHEAD_STRETCH = 65536;  // bytes searched ahead at a time

// Where a word next starts in the mapped file: no start lies in [from, to)
// but `hit`, the first one there (-1: none).
struct word_ahead {
  text_find_word word;
  long from = -1;
  long to = -1;
  long hit = -1;
};

// The word starts somewhere in [first, last] of the mapped file. Searches
// on from what is known, a stretch at a time, never behind `first`.
bool starts_between(word_ahead& a, long first, long last) {
  if (a.from < 0 || first < a.from || (a.hit >= 0 && a.hit < first)) {
    a.from = a.to = first;
    a.hit = -1;
  }
  while (a.hit < 0 && a.to <= last) {
    std::string_view rest = xover_scan_ahead(a.to);
    if (rest.size() < a.word.length) {
      a.to = last + 1;
      break;
    }
    long starts = std::min(long(rest.size() - a.word.length + 1), std::max(AHEAD_STRETCH, last + 1 - a.to));
    long found = text_find_first(rest.data(), size_t(starts), a.word);
    if (found >= 0) a.hit = a.to + found;
    a.to += starts;
  }
  return a.hit >= first && a.hit <= last;
}

// record_matches for a line of the mapped file, by what is known of the
// words' next starts.
bool line_matches(const xover_text& line, word_ahead* ahead, int count) {
  long n = std::min<long>(line.length, XTFIND_SCAN);
  for (int i = 0; i < count; i++) {
    long length = long(ahead[i].word.length);
    if (length == 0 || length > n) continue;
    if (starts_between(ahead[i], line.at, line.at + n - length)) return true;
  }
  return false;
}

// After a line of the mapped file that held no word: lines starting before
// the offset returned hold none either, each word's next start lying at or
// past where it was searched to (the line's offset: nothing known).
long no_word_before(const word_ahead* ahead, int count, long line_at) {
  long before = LONG_MAX;
  for (int i = 0; i < count; i++) {
    const word_ahead& a = ahead[i];
    long length = long(a.word.length);
    if (length == 0) continue;
    if (a.from < 0 || a.from > line_at) return line_at;
    long next = a.hit >= 0 ? a.hit : a.to;
    if (next <= line_at) return line_at;
    // A line starting at s is searched for starts up to s + XTFIND_SCAN - length.
    before = std::min(before, next - XTFIND_SCAN + length);
  }
  return before;
}

// The numbers after `n` whose lines cannot hold a word are passed by
// unlooked at, as far as the step's last record (*i counts them); returns
// the first number to look at. Where the group's numbers and the file's
// lines run on one by one they are passed a run at a time.
int pass_lines_without_words(int g, int last, long before, int* i, int records) {
  int n = db_iter_next();
  while (n >= 0 && n <= last && *i + 1 < records) {
    int most = int(std::min<long>(records - 1 - *i, long(last) - n + 1));
    int end = xover_scan_run_end(g, n, before, most);
    int to = end > n ? db_iter_run_to(end) : -1;
    if (to > n) {
      xover_scan_pass_to(g, n, to);
      *i += to - n + 1;
    } else if (xover_scan_pass_by(g, n, before)) {
      ++*i;
    } else {
      break;
    }
    n = db_iter_next();
  }
  return n;
}

bool distribution_passes(const char* distributions, const char* name) {
  if (!*distributions) return true;
  char text[600];
  strncpy0(text, distributions, sizeof text - 1);
  if (char* gt = std::strchr(text, '>')) *gt = ',';
  char first[200];
  strncpy0(first, name, sizeof first - 2);
  if (char* dot = std::strchr(first, '.')) *dot = 0;
  std::strcat(first, ",");
  return std::strstr(text, first) != nullptr;
}

bool may_list(int ch, const char* name) {
  return config_bool(cfg::AUTH_SHOWPROT) || chan_can_read_group(ch, name);
}

// The reply reads its body-cache slot no more: trimming may take it.
void let_go_of_slot(bg_channel& c) {
  if (c.held_slot < 0) return;
  hcache_release(c.held_slot, c.fetch_generation);
  c.held_slot = -1;
}

}  // namespace

// ---- State ---------------------------------------------------------------------

void ncmd_set_background(int ch, int group, int number, long pos, int end, int state) {
  trace_mark(__FILE_NAME__, __LINE__);
  bg_channel* c = slot_of(ch);
  if (!c) return;
  let_go_of_slot(*c);
  nntp_set_backgnd(ch, 1);
  c->state = state;
  c->args = bg_args{group, number, pos, end};
  if (state == BG_HDR_BODY || state == BG_HDR_ARTICLE) {
    // A slot given to another article while the reader is in it must not go
    // on feeding this reply; while the reply lasts, trimming leaves it be.
    c->fetch_generation = hcache_generation(group);
    hcache_hold(group);
    c->held_slot = group;
  }
}

void ncmd_bg_end(int ch) {
  bg_channel* c = slot_of(ch);
  if (!c) return;
  let_go_of_slot(*c);
  nntp_set_backgnd(ch, 0);
  c->state = BG_NONE;
}

int ncmd_bg_state(int ch) {
  bg_channel* c = slot_of(ch);
  return c && nntp_backgnd(ch) ? c->state : BG_NONE;
}

bg_args* ncmd_bg_args(int ch) {
  bg_channel* c = slot_of(ch);
  return c ? &c->args : nullptr;
}

const char* ncmd_background_name(int ch) {
  const bg_step* s = step_of(ncmd_bg_state(ch));
  return s ? s->display : "";
}

void ncmd_background(int ch) {
  bg_channel* c = slot_of(ch);
  if (!c) return;
  if (nntp_backgnd(ch)) {
    const bg_step* s = step_of(c->state);
    if (!s) {
      ncmd_bg_end(ch);
    } else {
      debugmsg("ncmd: Background [%d] %d\n", ch, c->state);
      if (s->kind == timer_kind::begin) cmdstat_begin(s->timer);
      if (s->kind == timer_kind::resume) cmdstat_continue(s->timer);
      s->step(ch);
      if (s->kind != timer_kind::none) cmdstat_end(s->timer);
      debugmsg("ncmd: Background Done [%d] %d\n", ch, c->state);
    }
  }
  // Commands that came in while the reply was produced wait no longer.
  // A held channel (a login being checked) reads nothing more until released.
  if (!nntp_backgnd(ch) && !nntp_noselect(ch) && chan_isopen(ch) && chan_input_pending(ch))
    chan_split_lines(ch);
}

void ncmd_reset(int ch) {
  bg_channel* c = slot_of(ch);
  if (!c) return;
  big_clear(ch);
  pop_channel_closed(ch);
  user_login_forget(ch);
  ncmd_read_grant_reset(ch);
  ncmd_denied_reset(ch);
  c->downloads = 0;
  let_go_of_slot(*c);
  nntp_set_backgnd(ch, 0);
  c->state = BG_NONE;
  drop_text(c->header);
  c->header_field = -1;
  drop_text(c->pattern);
  drop_text(c->xtfind);
  drop_query(*c);
  c->fetch_by_msgid = 0;
  c->fetch_in_head = 0;
  ncmd_text_reset(ch);
}

void ncmd_fetch_wakeup(int slot) {
  for (int ch = 0; ch < CHAN_SLOTS; ch++) {
    int state = ncmd_bg_state(ch);
    if (state != BG_HDR_BODY && state != BG_HDR_ARTICLE) continue;
    if (slot >= 0 && channels[ch].args.group != slot) continue;
    ncmd_bg_fetch(ch, state == BG_HDR_ARTICLE);
  }
}

void ncmd_group_ready(int ch) {
  bg_channel* c = slot_of(ch);
  // The reader may have gone (and its channel been reused) meanwhile.
  if (!c || ncmd_bg_state(ch) != BG_GROUP_SUCK) return;
  ncmd_bg_end(ch);
  int g = c->args.group;
  int low = getstart(g);
  chan_set_group(ch, g);
  chan_set_artnum(ch, low);
  char reply[300];
  std::snprintf(reply, sizeof reply, "211 %d %d %d %s selected\r\n", getrange_shown(g), low, getend(g),
                group_name(g));
  chan_puts(ch, reply);
}

// ---- Texts ---------------------------------------------------------------------

void ncmd_bg_set_header(int ch, const char* name) {
  bg_channel* c = slot_of(ch);
  if (!c) return;
  keep_text(c->header, name);
  // Looked up once per listing: the field list is fixed at start.
  c->header_field = name ? xover_field_index(name) : -1;
}

void ncmd_bg_set_pattern(int ch, const char* pattern) {
  if (bg_channel* c = slot_of(ch)) keep_text(c->pattern, pattern);
}

void ncmd_bg_set_query(int ch, const char* text) {
  bg_channel* c = slot_of(ch);
  if (!c) return;
  if (!text) {
    drop_query(*c);
    return;
  }
  if (!c->query) c->query = str_new();
  str_set(c->query, text);
}

void ncmd_bg_set_xtfind(int ch, const char* line) {
  if (bg_channel* c = slot_of(ch)) keep_text(c->xtfind, line);
}

int ncmd_group_downloads(int ch) {
  bg_channel* c = slot_of(ch);
  return c ? c->downloads : 0;
}

void ncmd_group_downloads_add(int ch) {
  if (bg_channel* c = slot_of(ch)) c->downloads++;
}

void ncmd_bg_set_fetch_msgid(int ch, int on) {
  if (bg_channel* c = slot_of(ch)) c->fetch_by_msgid = on;
}

int ncmd_head_skip(char (&tail)[4], const char* data, int len) {
  int kept = int(std::strlen(tail));
  char joined[8];
  int probe = len < 3 ? len : 3;
  std::memcpy(joined, tail, size_t(kept));
  std::memcpy(joined + kept, data, size_t(probe));
  joined[kept + probe] = 0;
  const char* across = std::strstr(joined, "\r\n\r\n");
  if (across && across - joined < kept) return int(across - joined) + 4 - kept;
  if (const char* inside = std::strstr(data, "\r\n\r\n")) return int(inside - data) + 4;
  // All head: keep the last three bytes, which may begin the blank line.
  if (len >= 3) {
    std::memcpy(tail, data + len - 3, 3);
    tail[3] = 0;
  } else {
    int total = kept + len;
    int from = total > 3 ? total - 3 : 0;
    std::memmove(tail, joined + from, size_t(total - from));
    tail[total - from] = 0;
  }
  return -1;
}

// ---- Steps ---------------------------------------------------------------------

void ncmd_bg_body(int ch) {
  bg_channel& c = channels[ch];
  trace_mark(__FILE_NAME__, __LINE__);
  int next = -1;
  string_object* piece = item_body(c.args.group, c.args.number, int(c.args.pos), body_chunk(), &next);
  if (!piece) {
    char what[200];
    std::snprintf(what, sizeof what, "Body of %s:%d", group_name(c.args.group), c.args.number);
    abandon_reply(ch, what);
    return;
  }
  c.args.pos = next;
  // The rest of a long body counts against the volume limit too; the reader
  // is refused at its next article, never in the middle of this one.
  charge(ch, 1, str_len(piece));
  send_piece(ch, piece, next);
}

void ncmd_bg_list(int ch) {
  bg_channel& c = channels[ch];
  long limit = chan_speed_out(ch);
  int count = group_count();
  int g = int(c.args.pos);
  int listed = 0;
  long bytes = 0;
  while (g < count && listed < LIST_LINES) {
    const char* line = group_list_line(g);
    if (*line) {
      char copy[300];
      strncpy0(copy, line, sizeof copy - 1);
      if (may_list(ch, group_name(g))) {
        reply_buffer_put(ch, copy);
        listed++;
        bytes += LIST_LINE_COST;
      }
    }
    g++;
    if (bytes > limit) break;
  }
  c.args.pos = g;
  flush_listing(ch, g >= count);
  charge(ch, 0, bytes);
}

void ncmd_bg_names(int ch) {
  bg_channel& c = channels[ch];
  int count = group_count();
  int g = int(c.args.pos);
  int lines = 0;
  for (; g < count && lines < LIST_LINES; g++) {
    if (isdeleted(g)) continue;
    const char* description = group_description(g);
    if (!description || !*description) continue;
    const char* name = group_name(g);
    if (!may_list(ch, name)) continue;
    // A description from a newgroup message has any length: the line goes
    // out whole, with its line end.
    if (!names_line) names_line = str_new();
    str_set(names_line, "");
    str_printf(names_line, "%s\t%s\r\n", name, description);
    reply_buffer_put_str(ch, names_line);
    lines++;
  }
  c.args.pos = g;
  flush_listing(ch, g >= count);
}

void ncmd_bg_newgroups(int ch) {
  bg_channel& c = channels[ch];
  char distributions[600];
  strncpy0(distributions, c.query ? str_data(c.query) : "", sizeof distributions - 1);
  int entry = int(c.args.pos);
  int sent = 0;
  for (; entry < group_times_count() && sent < LIST_LINES; entry++) {
    int g = group_time_at(entry);
    if (g < 0 || g >= group_count()) continue;
    const char* line = group_list_line(g);
    if (!*line) continue;
    char copy[300];
    strncpy0(copy, line, sizeof copy - 1);
    const char* name = group_name(g);
    if (!*name || !distribution_passes(distributions, name)) continue;
    if (!may_list(ch, name)) continue;
    reply_buffer_put(ch, copy);
    sent++;
  }
  c.args.pos = entry;
  if (flush_listing(ch, entry >= group_times_count())) drop_query(c);
}

void ncmd_bg_newnews(int ch, const char* line) {
  bg_channel& c = channels[ch];
  char patterns[4001];
  strncpy0(patterns, c.query ? str_data(c.query) : "", sizeof patterns - 1);
  debugmsg("ncmd: newnews from (%d) \n", int(c.args.pos));
  if (!line) {
    line = hist_seek(c.args.pos);
    if (!line) {
      drop_query(c);
      abandon_reply(ch, "History line of NEWNEWS");
      return;
    }
  }
  time_t start = now();
  int work = 0;
  int lines = 0;
  long next_start = c.args.pos;
  while (line) {
    char id[MSGID_TEXT_MAX + 1];
    size_t len = std::strcspn(line, "\t");
    if (len > sizeof id - 1) len = sizeof id - 1;
    std::memcpy(id, line, len);
    id[len] = 0;
    int cost = 1;
    // Only groups the channel may read reveal their articles.
    for (const char* name = hist_groupfirst(line); name; name = hist_groupnext()) {
      if (match_list(patterns, name) && chan_can_read_group(ch, name)) {
        char reply[610];
        std::snprintf(reply, sizeof reply, "%s\r\n", id);
        reply_buffer_put(ch, reply);
        cost = 2;
        break;
      }
    }
    work += cost;
    lines++;
    next_start = long(hist_tell());
    line = hist_next();
    if (!line || work >= NEWNEWS_WORK) break;
    if (lines % NEWNEWS_CHECK_EVERY == 0 && now() - start > 1) break;
  }
  c.args.pos = next_start;
  if (!flush_listing(ch, line == nullptr)) return;
  drop_query(c);
  if (is_slave()) hist_close();
}

void ncmd_bg_xover(int ch) {
  bg_channel& c = channels[ch];
  int first = int(c.args.pos);
  int last = c.args.end;
  int g = c.args.group;
  long limit = chan_speed_out(ch);
  if (!xover_out) xover_out = str_new();
  string_object* out = xover_out;
  str_set(out, "");

  char patterns[XTFIND_PATTERNS][XTFIND_PATTERN_LEN + 1];
  int npatterns = c.xtfind ? xtfind_patterns(c.xtfind, patterns) : 0;
  text_find_word words[XTFIND_PATTERNS];
  word_ahead ahead[XTFIND_PATTERNS];
  for (int i = 0; i < npatterns; i++) ahead[i].word = words[i] = text_find_prepare(patterns[i]);

  time_t start = now();
  if (npatterns) xover_scan_begin(g);
  int n = db_iter_first(g);
  if (n >= 0 && n < first) n = db_iter_skip(first);
  const int records = npatterns ? XTFIND_RECORDS : XOVER_RECORDS;
  const long step_bytes = npatterns ? XTFIND_STEP_BYTES : XOVER_STEP_BYTES;
  // The time and the output are looked at every XOVER_CHECK_EVERY records,
  // those a search passes by counted too.
  int next_check = XOVER_CHECK_EVERY;
  for (int i = 0; i < records && n >= 0 && n <= last; i++) {
    if (i >= next_check) {
      next_check = i + XOVER_CHECK_EVERY;
      if (now() - start > 1 || str_len(out) > limit) break;
    }
    if (str_len(out) >= step_bytes) break;
    if (db_is_cancelled(g, n)) {
      n = db_iter_next();
      continue;
    }
    if (npatterns) {
      xover_text record = item_xover_view(g, n);
      bool match = record.data && (record.at >= 0 ? line_matches(record, ahead, npatterns)
                                                  : record_matches(record, words, npatterns));
      if (match) {
        str_append_bytes(out, record.data, record.length);
        str_append(out, record.ending);
      } else if (record.data && record.at >= 0) {
        n = pass_lines_without_words(g, last, no_word_before(ahead, npatterns, record.at), &i, records);
        continue;
      }
    } else if (string_object* record = item_xover_timed(g, n)) {
      str_append_str(out, record);
      usage_count(ch, 0, 1, str_len(record));
    }
    n = db_iter_next();
  }
  if (npatterns) xover_scan_end();
  bool complete = n < 0 || n > last;
  if (complete) {
    str_append(out, ".\r\n");
    ncmd_bg_end(ch);
    drop_text(c.xtfind);
  }
  long length = str_len(out);
  if (length > 0) chan_write(ch, out);
  charge(ch, 1, length);
  if (length > XOVER_KEEP) {
    str_free(xover_out);
    xover_out = nullptr;
  }
  c.args.pos = n;
  c.args.end = last;
}

void ncmd_bg_xhdr(int ch) {
  bg_channel& c = channels[ch];
  int first = int(c.args.pos);
  int last = c.args.end;
  int g = c.args.group;
  const char* header = c.header ? c.header : "";
  int field = c.header ? c.header_field : -1;

  std::string line;
  int n = db_iter_first(g);
  if (n >= 0 && n < first) n = db_iter_skip(first);
  for (int i = 0; i < XHDR_LINES && n >= 0 && n <= last; i++, n = db_iter_next()) {
    const char* value = field >= 0 ? xhdr_value(g, n, field) : item_header_of(g, n, header);
    if (!value) continue;
    // The whole value, as XOVER gives it; a pattern matches all of it.
    const char* shown = *value ? value : "(none)";
    if (c.pattern && !pattern_match(c.pattern, shown)) continue;
    line.assign(std::to_string(n)).append(" ").append(shown).append("\r\n");
    reply_buffer_put(ch, line.c_str());
  }
  c.args.pos = n;
  c.args.end = last;
  if (!flush_listing(ch, n < 0 || n > last)) return;
  drop_text(c.pattern);
  drop_text(c.header);
  c.header_field = -1;
}

namespace {

// Nothing new in the slot: the fetch wakes the channel (ncmd_fetch_wakeup);
// a second's timer makes sure a silent fetch's time-out is still seen.
void wait_for_fetch(int ch, bg_channel& c, long pos) {
  c.args.pos = pos;
  nntp_set_wake(ch, nntp_clock() + 1);
}

}  // namespace

void ncmd_bg_fetch(int ch, int whole) {
  bg_channel& c = channels[ch];
  // Woken or stepped: the next pass steps it again unless it waits anew.
  nntp_set_wake(ch, 0);
  long pos = c.args.pos;
  if (pos < 0) return;
  int slot = c.args.group;
  int next = int(pos);
  // A slot given to another article, or one nobody fetches any more, has
  // nothing more for this reply.
  int slot_state = hcache_state(slot);
  bool reused = hcache_generation(slot) != c.fetch_generation ||
                (slot_state != HC_REQUESTED && slot_state != HC_PRESENT && slot_state != HC_FAILED);
  string_object* piece = reused ? nullptr : hcache_read(slot, int(pos), body_chunk(), &next);
  c.args.pos = next;
  int number = hcache_number(slot);
  fetch_calls++;
  if (next < 0)
    imsg("Got END of item %d\n", number);
  else if (fetch_calls % 200 == 0)
    imsg("Still waiting for end of item %d\n", number);

  // The cache's text may carry the upstream's reply line with its line end;
  // a reply line ends only once.
  const char* error = reused ? "Body cache entry was reused" : lib_oneline(hcache_error(slot));
  // The end may come as an empty piece once everything was read: that ends
  // the reply instead of waiting for data that will never come.
  bool waiting = piece && str_len(piece) == 0 && next >= 0;
  bool empty_end = piece && str_len(piece) == 0 && next < 0;
  char reply[700];
  if (pos > 0) {
    if (!piece) {
      // Part of the article has left: a status line now would read as
      // article text. The reader sees the connection end without the dot.
      emsg("Header fetch failed part way %s\n", error);
      emsg("Closing channel %d as part way thru sending item when something went wrong\n", ch);
      ncmd_bg_end(ch);
      chan_close_clear(ch);
      return;
    }
    if (waiting) {
      wait_for_fetch(ch, c, pos);
      return;
    }
  } else {
    if (waiting) {
      wait_for_fetch(ch, c, pos);
      return;
    }
    if (!piece || empty_end) {
      // Nothing came, or an empty article: no reply has begun yet.
      if (reused || hcache_errcode(slot))
        std::snprintf(reply, sizeof reply, "503 Try later, %s\r\n", error);
      else
        std::snprintf(reply, sizeof reply, c.fetch_by_msgid ? "430 %s\r\n" : "423 %s\r\n", error);
      chan_puts(ch, reply);
      ncmd_bg_end(ch);
      return;
    }
    imsg("Read %d bytes\n", str_len(piece));
    // The stored head names the article (the fetch checked the header
    // host's reply against it); the first piece may end before its
    // Message-ID line.
    int group = group_from_gid(hcache_gid(slot));
    const string_object* head = group >= 0 ? item_head(group, number) : nullptr;
    std::snprintf(reply, sizeof reply,
                  whole ? "220 %d %s article retrieved - head and body follows\r\n"
                        : "222 %d %s article retrieved - body follows\r\n",
                  number, ncmd_head_msgid(head ? head : piece));
    chan_puts(ch, reply);
    c.fetch_in_head = !whole;
    c.fetch_tail[0] = 0;
  }

  // A body reply leaves out the head, however many pieces it spans.
  if (c.fetch_in_head) {
    int skip = ncmd_head_skip(c.fetch_tail, str_data(piece), str_len(piece));
    if (skip < 0) {
      str_set(piece, "");
    } else {
      str_drop_front(piece, skip);
      c.fetch_in_head = 0;
    }
  }
  send_piece(ch, piece, next);
}

void ncmd_bg_delay(int ch) {
  bg_channel& c = channels[ch];
  if (mono_ms() >= c.args.pos) {
    imsg("Posting delay (see spam_npost) finished for channel %d\n", ch);
    ncmd_bg_end(ch);
    ncmd_post_release(ch);
  } else {
    // The loop leaves the channel alone until the delay is over, and ends
    // its wait then.
    nntp_set_wake_ms(ch, c.args.pos);
  }
}

void ncmd_bg_listgroup(int ch) {
  bg_channel& c = channels[ch];
  int first = int(c.args.pos);
  int last = c.args.end;
  int g = c.args.group;
  int n = db_iter_first(g);
  if (n >= 0 && n < first) n = db_iter_skip(first);
  char number[24];
  for (int i = 0; i < LISTGROUP_LINES && n >= 0 && n <= last; i++, n = db_iter_next()) {
    std::snprintf(number, sizeof number, "%d\r\n", n);
    reply_buffer_put(ch, number);
  }
  bool complete = n < 0 || n > last;
  if (n > last) imsg("Not showing item outside range %d\n", n);
  c.args.pos = n;
  flush_listing(ch, complete);
}
