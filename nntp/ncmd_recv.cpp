#include "nntp/ncmd_recv.h"

#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "feeds/feed.h"
#include "lib/big.h"
#include "lib/config.h"
#include "lib/hooks.h"
#include "lib/lib_text.h"
#include "lib/lib_time.h"
#include "lib/log.h"
#include "lib/mem.h"
#include "lib/msg.h"
#include "lib/msgid.h"
#include "lib/nntp_sock.h"
#include "lib/str.h"
#include "lib/trace.h"
#include "newsdb/hist.h"
#include "newsdb/item_header.h"
#include "newsdb/item_store.h"
#include "nntp/ncmd_bg.h"
#include "server/chan.h"
#include "server/incoming.h"
#include "server/ml.h"
#include "server/spam_post.h"
#include "store/match_list.h"
#include "store/replic.h"
#include "upstream/suck.h"

namespace {

constexpr int PLACEMENT_SIZE = 16000;
constexpr int PLACEMENT_MAX = 15990;

constexpr const char* SEND_IT = "335 send article to be transferred.  End with <CR-LF>.<CR-LF>\r\n";
// A post the posting delay would hold past SPAM_HELD_MB.
constexpr const char* HELD_FULL = "441 sorry too many posts held back - try again later\r\n";

// One channel's receiving state.
struct recv_chan {
  char* pending_id;  // TAKETHIS message-id (SK_NCMD); marks a streamed article
  char* ihave_id;    // IHAVE message-id (SK_NCMD) the article must carry
  int slave_post;    // reader channel on the slave of an xttakethis post, -1 none
  int too_big;       // IHAVE, TAKETHIS or XREPLIC data passed ITEM_MAX
  int post_too_big;  // POST data passed ITEM_MAX
  int drop_post;     // a refused xttakethis: its lines are read and dropped
  long hold_until;   // POST: the posting delay ends at this moment of mono_ms, 0 none
  bool held;         // the post, read whole, waits in the DELAY state for that moment
  char* placement;   // XREPLIC group:number text (MK_NCMD, PLACEMENT_SIZE)
  // The lines of the article being read:
  long head_end;     // bytes of head lines before the empty line, -1 while in the head
  int body_lines;    // lines after the empty line
  bool crlf_seen;    // some line ended in CR LF
  bool head_bare;    // some head line ended in a bare LF or a lone CR
};

// A slot as no article has touched it.
constexpr recv_chan fresh_channel() {
  recv_chan r{};
  r.slave_post = -1;
  r.head_end = -1;
  return r;
}

constexpr std::array<recv_chan, CHAN_SLOTS> fresh_channels() {
  std::array<recv_chan, CHAN_SLOTS> table{};
  for (recv_chan& r : table) r = fresh_channel();
  return table;
}

std::array<recv_chan, CHAN_SLOTS> channels = fresh_channels();

// Process-wide.
bool last_ihave_wanted = false;
bool check_second_toggle = false;
bool warned_ihave_posting = false;
bool warned_takethis_posting = false;

recv_chan* state_of(int ch) {
  return ch >= 0 && ch < CHAN_SLOTS ? &channels[size_t(ch)] : nullptr;
}

void reply(int ch, const char* format, ...) LOG_PRINTF(2, 3);
void reply(int ch, const char* format, ...) {
  char line[1800];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  chan_puts(ch, line);
}

// Trouble that will pass, met by a streamed article: the generic 400 with
// the reason, and the connection closed. TAKETHIS has no answer of its own
// for it (431 belongs to CHECK, 439 drops the article at the peer for
// good); the peer offers again everything it has had no answer for.
void takethis_later(int ch, const char* why) {
  reply(ch, "400 %s\r\n", why);
  chan_close_clear(ch);
}

void set_owned(char** slot, const char* id) {
  mem_strfree(*slot, SK_NCMD);
  *slot = id ? mem_strdup(id, SK_NCMD) : nullptr;
}

void set_pending(recv_chan& r, const char* id) { set_owned(&r.pending_id, id); }

void placement_clear(recv_chan& r) {
  if (r.placement) r.placement[0] = 0;
}

// A new command starts the channel's receiving state afresh: nothing of an
// article the slot's previous connection left unfinished carries over.
void begin_article(int ch, recv_chan& r) {
  ncmd_reset(ch);
  big_start(ch);
  set_pending(r, nullptr);
  set_owned(&r.ihave_id, nullptr);
  placement_clear(r);
  r.too_big = 0;
  r.post_too_big = 0;
  r.drop_post = 0;
  r.hold_until = 0;
  r.held = false;
  r.slave_post = -1;
  r.head_end = -1;
  r.body_lines = 0;
  r.crlf_seen = r.head_bare = false;
}

// Refusal 2: the peer has no feed right in access.conf.
void log_feed_refusal(int ch) {
  emsg("Transfer permission denied for {%s} \n", chan_ipname(ch));
  conn_reject_note("Refused feed, add (%s:ihave:::*) to access.conf to fix", chan_ipname(ch));
}

// The two refusals of a transfer, answered: 1 the process only reads (the
// writer takes articles), 2 the peer has no feed right; 0 none.
int transfer_refused(int ch) {
  if (is_reader()) {
    emsg("slave: Transfer permission denied for {%s} \n", chan_ipname(ch));
    reply(ch, "480 transfer permission denied (%s) slave\r\n", chan_ipname(ch));
    return 1;
  }
  if (!chan_can_ihave(ch)) {
    log_feed_refusal(ch);
    reply(ch, "480 transfer permission denied (%s)\r\n", chan_ipname(ch));
    return 2;
  }
  return 0;
}

// The refusals of an IHAVE or XREPLIC offer, answered: a transfer refusal,
// the pause that applies, no disk room. True when refused.
bool offer_refused(int ch, bool paused) {
  if (transfer_refused(ch)) return true;
  if (paused) {
    reply(ch, "436 Sorry Paused (%s) \r\n", incoming_pause_reason());
    return true;
  }
  if (!disk_space_check()) {
    chan_puts(ch, "436 sorry disk full - try again later\r\n");
    return true;
  }
  return false;
}

// Word n of the line (words separated by blanks and tabs), at most max
// characters, into out (max + 1 bytes). The library's word buffers are
// shorter than an XREPLIC placement may be.
void copy_word(const char* line, int n, char* out, size_t max) {
  const char* p = line;
  for (int w = 0;; w++) {
    p += std::strspn(p, " \t");
    size_t length = std::strcspn(p, " \t");
    if (w == n || !*p) {  // at the end of the line length is 0
      size_t k = length < max ? length : max;
      std::memcpy(out, p, k);
      out[k] = 0;
      return;
    }
    p += length;
  }
}

// The "." line that ends an article; an old client ends it with LF alone.
bool article_end(const char* record, int length) {
  return (length == 3 && std::memcmp(record, ".\r\n", 3) == 0) ||
         (length == 2 && (std::memcmp(record, ".\n", 2) == 0 || std::memcmp(record, ".\r", 2) == 0));
}

// How the text ends: 2 in CR LF, 1 in a bare LF or a lone CR, 0 in neither
// (a piece inside a long line).
int end_kind(const char* bytes, size_t length) {
  if (length >= 2 && bytes[length - 2] == '\r' && bytes[length - 1] == '\n') return 2;
  return length >= 1 && (bytes[length - 1] == '\n' || bytes[length - 1] == '\r') ? 1 : 0;
}

void take_body(int ch, recv_chan& r, const char* bytes, size_t length, int* too_big);

// Head lines of a record (in state C_IHAVE several lines may come joined in
// one) or a piece of a long one. A head line keeps a bare LF or lone CR end
// as it came: the acceptance refuses a head that holds one, since whatever
// splits the head there makes a header of the rest of the value. At the
// empty line the body begins.
void take_head(int ch, recv_chan& r, const char* bytes, size_t length, bool piece, int* too_big) {
  if (piece) {
    int kind = end_kind(bytes, length);
    if (kind == 2) r.crlf_seen = true;
    if (kind == 1) r.head_bare = true;
    big_collect(ch, bytes, int(length), too_big);
    return;
  }
  for (size_t at = 0; at < length;) {
    const void* lf = std::memchr(bytes + at, '\n', length - at);
    size_t next = lf ? size_t(static_cast<const char*>(lf) - bytes) + 1 : length;
    int kind = end_kind(bytes + at, next - at);
    if (kind == 2) r.crlf_seen = true;
    if (kind == 1) r.head_bare = true;
    if (kind > 0 && next - at == size_t(kind)) {  // the empty line
      if (at > 0) big_collect(ch, bytes, int(at), too_big);
      r.head_end = long(big_length(ch));
      big_collect(ch, "\r\n", 2, too_big);
      take_body(ch, r, bytes + next, length - next, too_big);
      return;
    }
    at = next;
  }
  big_collect(ch, bytes, int(length), too_big);
}

// Body lines: counted as they pass (a record may hold several), and one
// that ends in a bare LF or a lone CR (only a record's last line can) is
// written with CR LF, as every line the server keeps.
void take_body(int ch, recv_chan& r, const char* bytes, size_t length, int* too_big) {
  if (length == 0) return;
  for (const char* p = bytes; (p = static_cast<const char*>(std::memchr(p, '\n', size_t(bytes + length - p))));
       p++)
    r.body_lines++;
  int kind = end_kind(bytes, length);
  if (kind == 2) r.crlf_seen = true;
  if (kind != 1) {
    big_collect(ch, bytes, int(length), too_big);
    return;
  }
  if (bytes[length - 1] == '\r') r.body_lines++;
  if (length > 1) big_collect(ch, bytes, int(length - 1), too_big);
  big_collect(ch, "\r\n", 2, too_big);
}

// One record of the article, or one piece of a long line.
void take_line(int ch, recv_chan& r, const char* bytes, int length, bool piece, int* too_big) {
  if (r.head_end < 0)
    take_head(ch, r, bytes, size_t(length), piece, too_big);
  else
    take_body(ch, r, bytes, size_t(length), too_big);
}

// The article of the channel, null when the buffer cannot give it back.
// From a client that ends every line with LF alone (no line came with CR
// LF), the head lines get their CR as the body lines already have; a lone
// CR stays for the acceptance to refuse.
string_object* article_of(int ch, const recv_chan& r) {
  string_object* article = big_get(ch);
  if (!article || !r.head_bare || r.crlf_seen) return article;
  std::string_view text = str_view(article);
  size_t head = r.head_end < 0 ? text.size() : size_t(r.head_end);
  string_object* fixed = str_new_size(long(text.size() + 1000));
  size_t from = 0;
  for (size_t lf = text.find('\n'); lf < head; lf = text.find('\n', lf + 1)) {
    if (lf > 0 && text[lf - 1] == '\r') continue;
    str_append_bytes(fixed, text.data() + from, long(lf - from));
    str_append_bytes(fixed, "\r\n", 2);
    from = lf + 1;
  }
  str_append_bytes(fixed, text.data() + from, long(text.size() - from));
  str_copy(article, fixed);
  str_free(fixed);
  return article;
}

void warn_posting_feed(bool* warned, const char* text) {
  if (*warned || !feed_have_posting()) return;
  *warned = true;
  imsg("%s", text);
}

// Stores the article through the acceptance pipeline for the channel's peer,
// with the body lines counted as they came.
int store_article(int ch, const recv_chan& r, string_object* article) {
  const item_origin origin{.channel = ch, .body_lines = r.head_end < 0 ? -1 : r.body_lines};
  trace_mark(__FILE_NAME__, __LINE__);
  return item_store(article, origin);
}

// The article's own Message-ID is not the one it was offered under: storing
// it would acknowledge one id and file another. An article without one is
// left to the acceptance, which refuses it.
bool id_mismatch(string_object* article, const char* offered) {
  const char* own = item_header(article, "Message-ID");
  if (!*own || std::strcmp(own, offered) == 0) return false;
  msg_reject("Message-ID mismatch {%.100s}", own);
  msg_set_reason("Message-ID mismatch");
  return true;
}

enum class outcome { stored, refused, retry };

// Stores an article that came as offered: under the offered id (null: none
// was given) and, for XREPLIC, at the numbers of the placement text.
// retry: the store failed for lack of space, so the peer should offer it
// again later.
outcome take_article(int ch, const recv_chan& r, string_object* article, const char* offered,
                     const char* placement) {
  if (offered && id_mismatch(article, offered)) return outcome::refused;
  int stored = 0;
  {
    replic_placement_scope numbered(placement);
    stored = store_article(ch, r, article);
  }
  if (stored) return outcome::stored;
  return item_save_failed() ? outcome::retry : outcome::refused;
}

// The rejection reason of an article that was not stored.
const char* refusal_reason() {
  if (spam_flag_take()) msg_set_reason("Spam rejection");
  return msg_reason();
}

// End of an IHAVE or XREPLIC article.
void ihave_end(int ch, recv_chan& r) {
  if (r.ihave_id) hist_offer_end(r.ihave_id, ch);
  if (chan_forced_end()) {
    placement_clear(r);
    r.too_big = 0;
    reply(ch, "%d article rejected - do not try again, (timeout)\r\n", 437);
    big_clear(ch);
    msg_reject("Channel timedout no . receieved ");
    chan_set_state(ch, C_CMD);
    return;
  }
  if (r.too_big) {
    placement_clear(r);
    r.too_big = 0;
    reply(ch, "%ld article rejected - do not try again, too BIG\r\n", config_num(cfg::NNTP_BIGREJECT));
    big_clear(ch);
    msg_reject("Article exceeded ITEM_MAX size");
    chan_set_state(ch, C_CMD);
    return;
  }
  cmdstat_mark(TIMER_IHAVEDO);
  string_object* article = article_of(ch, r);
  if (!article) {
    placement_clear(r);
    chan_count_article(ch, 0, 0);
    last_ihave_wanted = false;
    chan_puts(ch, "437 article rejected by big logic\r\n");
  } else {
    long length = str_len(article);
    outcome result = take_article(ch, r, article, r.ihave_id, r.placement);
    if (result == outcome::stored) {
      last_ihave_wanted = true;
      chan_count_article(ch, 1, length);
      chan_puts(ch, "235 article transferred ok\r\n");
    } else {
      chan_count_article(ch, 0, length);
      last_ihave_wanted = false;
      const char* reason = refusal_reason();
      if (result == outcome::retry)
        chan_puts(ch, "436 transfer failed - try again later\r\n");
      else
        reply(ch, "437 article rejected - do not try again (%s)\r\n", reason);
    }
  }
  cmdstat_done(TIMER_IHAVEDO);
  chan_set_state(ch, C_CMD);
  big_clear(ch);
  placement_clear(r);
}

}  // namespace

// ---- Message-ids ------------------------------------------------------------------

bool ncmd_msgid_check(const char* id, const char** reason) { return msgid_check(id, reason); }

// ---- Process-wide state ------------------------------------------------------------------

void ncmd_recv_reset_all() {
  for (int ch = 0; ch < CHAN_SLOTS; ch++) {
    recv_chan& r = channels[size_t(ch)];
    set_pending(r, nullptr);
    set_owned(&r.ihave_id, nullptr);
    if (r.placement) MEM_FREE(r.placement, MK_NCMD);
    r = fresh_channel();
  }
  incoming_reset();
  last_ihave_wanted = check_second_toggle = false;
  warned_ihave_posting = warned_takethis_posting = false;
}

// ---- Offers ---------------------------------------------------------------------------

int ncmd_ihave(int ch, const char* line) {
  trace_mark(__FILE_NAME__, __LINE__);
  recv_chan* r = state_of(ch);
  if (!r) return 1;
  begin_article(ch, *r);
  chan_mark_feed(ch, 1);
  warn_posting_feed(&warned_ihave_posting,
                    "ncmd: incoming ihave with a POSTING outward feed is a really bad idea\n");
  if (offer_refused(ch, incoming_offers_paused())) return 1;
  char mid[MSGID_TEXT_MAX + 1];
  copy_word(line, 1, mid, MSGID_TEXT_MAX);
  msg_set_peer(chan_ipname(ch));
  msg_set_msgid(mid);
  // Even a guessed offer needs an id the article can be held to.
  const char* reason = nullptr;
  if (!ncmd_msgid_check(mid, &reason)) {
    reply(ch, "435 article not wanted - %s\r\n", reason);
    msg_reject("%s", reason);
    chan_count_offer(ch);
    last_ihave_wanted = false;
    return 1;
  }
  set_owned(&r->ihave_id, mid);
  if (config_bool(cfg::IHAVE_GUESS) && last_ihave_wanted) {
    r->slave_post = -1;
    chan_set_state(ch, C_IHAVE);
    chan_puts(ch, SEND_IT);
    hist_seen(mid);
    return 1;
  }
  int offered = hist_offer(mid, ch);
  if (offered == HIST_OFFER_ELSEWHERE) {
    chan_puts(ch, "436 article being offered on another connection - try again later\r\n");
    last_ihave_wanted = false;
    return 1;
  }
  if (offered == HIST_OFFER_SEEN) {
    chan_puts(ch, "435 article not wanted - do not send it\r\n");
    msg_reject("Article in history file or not valid");
    chan_count_offer(ch);
    last_ihave_wanted = false;
    return 1;
  }
  last_ihave_wanted = true;
  r->slave_post = -1;
  chan_set_state(ch, C_IHAVE);
  chan_puts(ch, SEND_IT);
  return 1;
}

int ncmd_check(int ch, const char* line) {
  trace_mark(__FILE_NAME__, __LINE__);
  char mid[MSGID_TEXT_MAX + 1];
  copy_word(line, 1, mid, MSGID_TEXT_MAX);
  msg_set_peer(chan_ipname(ch));
  msg_set_msgid(mid);
  if (!chan_can_ihave(ch)) {
    log_feed_refusal(ch);
    reply(ch, "480 transfer permission denied (%s) \r\n", chan_ipname(ch));
    return 1;
  }
  if (is_reader()) {
    emsg("slave: Transfer permission denied for {%s}, slave_feed incorrect \n", chan_ipname(ch));
    conn_reject_note("Refused feed, add to slave_feed ...,%s to fix", chan_ipname(ch));
    reply(ch, "480 transfer permission denied (%s) slave_feed incorrect\r\n", chan_ipname(ch));
    return 1;
  }
  if (incoming_offers_paused()) {
    reply(ch, "431 %s Sorry Paused (%s) \r\n", mid, incoming_pause_reason());
    return 1;
  }
  if (!disk_space_check()) {
    reply(ch, "431 %s try again later (disk full) \r\n", mid);
    return 1;
  }
  const char* reason = nullptr;
  if (!ncmd_msgid_check(mid, &reason)) {
    reply(ch, "438 %s article not wanted - %s\r\n", mid, reason);
    msg_reject("%s", reason);
    chan_count_offer(ch);
    return 1;
  }
  if (config_bool(cfg::CHECK_SECOND)) {
    check_second_toggle = !check_second_toggle;
    if (check_second_toggle) {
      reply(ch, "438 %s already have it\r\n", mid);
      return 1;
    }
  }
  int offered = hist_offer(mid, ch);
  if (offered == HIST_OFFER_ELSEWHERE) {
    reply(ch, "431 %s try again later (being offered on another connection)\r\n", mid);
    return 1;
  }
  if (offered == HIST_OFFER_SEEN) {
    reply(ch, "438 %s already have it\r\n", mid);
    msg_reject("Article in history file");
    chan_count_offer(ch);
    return 1;
  }
  reply(ch, "238 %s not here, please send it to me\r\n", mid);
  return 1;
}

int ncmd_takethis(int ch, const char* line) {
  recv_chan* r = state_of(ch);
  if (!r) return 1;
  if (config_bool(cfg::TAKETHIS_FAIL)) {
    chan_puts(ch, "502 Takethis Fail Enabled\r\n");
    return 1;
  }
  chan_mark_feed(ch, 1);
  begin_article(ch, *r);
  char mid[MSGID_TEXT_MAX + 1];
  copy_word(line, 1, mid, MSGID_TEXT_MAX);
  set_pending(*r, mid);
  chan_set_state(ch, C_IHAVE);
  return 1;
}

int ncmd_xreplic(int ch, const char* line) {
  trace_mark(__FILE_NAME__, __LINE__);
  recv_chan* r = state_of(ch);
  if (!r) return 1;
  begin_article(ch, *r);
  if (offer_refused(ch, incoming_paused())) return 1;
  if (!r->placement) {
    r->placement = static_cast<char*>(MEM_ALLOC(PLACEMENT_SIZE, MK_NCMD));
    r->placement[0] = 0;
  }
  copy_word(line, 1, r->placement, PLACEMENT_MAX);
  msg_set_peer(chan_ipname(ch));
  msg_set_msgid("xreplic");
  r->slave_post = -1;
  chan_set_state(ch, C_IHAVE);
  chan_puts(ch, SEND_IT);
  return 1;
}

int ncmd_xttakethis(int ch, const char* line) {
  recv_chan* r = state_of(ch);
  if (!r) return 1;
  begin_article(ch, *r);
  r->slave_post = std::atoi(lib_word(line, 1));
  if (incoming_paused()) {
    reply(ch, "xtpost %d 441 Sorry Paused, try later (%s) \r\n", r->slave_post, incoming_pause_reason());
    r->slave_post = -1;
    // The slave sends the article regardless: its lines are read and
    // dropped up to its "." rather than taken as commands.
    r->drop_post = 1;
    big_clear(ch);
  }
  chan_set_state(ch, C_POST);
  return 1;
}

int ncmd_post(int ch, const char* line) {
  (void)line;
  recv_chan* r = state_of(ch);
  if (!r) return 1;
  begin_article(ch, *r);
  if (incoming_paused()) {
    reply(ch, "441 Sorry Paused, try later (%s) \r\n", incoming_pause_reason());
    return 1;
  }
  if (!chan_can_post(ch)) {
    chan_puts(ch, "440 posting not allowed\r\n");
    return 1;
  }
  chan_set_state(ch, C_POST);
  reply(ch, "340 Ok, recommended ID %s\r\n", make_message_id());
  const char* allowed = config_str(cfg::SPAM_ALLOWHOSTS);
  if (*allowed && (match_list(allowed, chan_ipnum(ch)) || match_list(allowed, chan_ipname(ch)))) {
    imsg("User matched spam_allowhosts so spam_npost doesn't apply\n");
    return 1;
  }
  // The delay runs while the article comes; what is left of it holds the
  // article, read whole, before it is stored (ncmd_post_data).
  int seconds = spam_post_delay(chan_ipnum(ch));
  if (seconds > 0) r->hold_until = spam_post_release(mono_ms(), seconds);
  return 1;
}

// ---- Records ----------------------------------------------------------------------------

int ncmd_article_data(int ch, char* record, int length) {
  recv_chan* r = state_of(ch);
  if (!r) return 0;
  if (!article_end(record, length)) {
    cmdstat_mark(TIMER_NNTPDATA);
    take_line(ch, *r, record, length, false, &r->too_big);
    if (config_bool(cfg::FEED_BUG) && big_length(ch) > 10000) {
      emsg("Closing channel like fake bug\n");
      chan_close_clear(ch);
    }
    cmdstat_done(TIMER_NNTPDATA);
    return 1;
  }
  msg_set_peer(chan_ipname(ch));
  if (config_bool(cfg::IHAVE_BUG)) {
    emsg("Ignoring end of item due to IHAVE_BUG\n");
    return 1;
  }
  if (r->pending_id) {
    cmdstat_mark(TIMER_IHAVEDO);
    ncmd_takethis_end(ch, article_of(ch, *r), r->too_big);
    cmdstat_done(TIMER_IHAVEDO);
    r->too_big = 0;
    big_clear(ch);
    return 1;
  }
  ihave_end(ch, *r);
  return 1;
}

int ncmd_article_piece(int ch, const char* bytes, int length) {
  recv_chan* r = state_of(ch);
  if (!r) return 0;
  cmdstat_mark(TIMER_NNTPDATA);
  take_line(ch, *r, bytes, length, true, &r->too_big);
  cmdstat_done(TIMER_NNTPDATA);
  return 1;
}

void ncmd_takethis_end(int ch, string_object* article, int too_big) {
  recv_chan* r = state_of(ch);
  if (!r) return;
  char mid[MSGID_TEXT_MAX + 1];
  strncpy0(mid, r->pending_id ? r->pending_id : "", MSGID_TEXT_MAX);
  set_pending(*r, nullptr);
  hist_offer_end(mid, ch);
  msg_set_peer(chan_ipname(ch));
  msg_set_msgid(mid);
  chan_set_state(ch, C_CMD);
  warn_posting_feed(&warned_takethis_posting,
                    "ncmd: incoming IHAVE with a POSTING outward is not recommended\n");
  // Every answer to a streamed article carries its message-id, so a
  // pipelining peer can pair it with its article: 239 taken, 439 refused
  // for good. Trouble that passes gets 400 and the connection closed.
  if (int refused = transfer_refused(ch)) {
    if (refused == 2) msg_reject("Transfer permission denied");
    return;
  }
  if (too_big) {
    reply(ch, "%ld %s transfer failed - do not try again later\r\n", config_num(cfg::NNTP_BIGREJECT2), mid);
    msg_reject("Article exceeded ITEM_MAX size");
    return;
  }
  const char* bad_id = nullptr;
  if (!ncmd_msgid_check(mid, &bad_id)) {
    chan_count_article(ch, 0, 0);
    reply(ch, "439 %s transfer failed - do not try again later (%s)\r\n", mid, bad_id);
    msg_reject("%s", bad_id);
    return;
  }
  if (!disk_space_check()) {
    takethis_later(ch, "sorry disk full - try again later");
    return;
  }
  if (incoming_offers_paused()) {
    chan_count_article(ch, 0, 0);
    char why[INCOMING_REASON_MAX + 40];
    std::snprintf(why, sizeof why, "Sorry Paused (%s), try again later", incoming_pause_reason());
    takethis_later(ch, why);
    return;
  }
  if (!article) {
    chan_count_article(ch, 0, 0);
    takethis_later(ch, "transfer failed - try again later (Disk error writing temp file)");
    return;
  }
  if (chan_forced_end()) {
    emsg("Dropping connection to channel %d as we have lost sync\n", ch);
    takethis_later(ch, "transfer failed - try again later (timeout)");
    return;
  }
  long length = str_len(article);
  outcome result = take_article(ch, *r, article, mid, nullptr);
  if (result == outcome::stored) {
    chan_count_article(ch, 1, length);
    reply(ch, "239 %s article transferred ok\r\n", mid);
    return;
  }
  chan_count_article(ch, 0, length);
  const char* reason = refusal_reason();
  if (result == outcome::retry) {
    char why[700];
    std::snprintf(why, sizeof why, "transfer failed - try again later (%.600s)", reason);
    takethis_later(ch, why);
  } else {
    reply(ch, "439 %s transfer failed - do not try again later (%s)\r\n", mid, reason);
  }
}

int ncmd_post_piece(int ch, const char* bytes, int length) {
  recv_chan* r = state_of(ch);
  if (!r) return 0;
  if (!r->drop_post) take_line(ch, *r, bytes, length, true, &r->post_too_big);
  return 1;
}

namespace {

// The post whose "." came: refused at once, or judged and sent on by
// post_local, which answers it.
void post_end(int ch, recv_chan& r) {
  r.hold_until = 0;
  char prefix[40] = "";
  if (r.slave_post >= 0) {
    std::snprintf(prefix, sizeof prefix, "xtpost %d ", r.slave_post);
    imsg("post: Got post from slave\n");
    r.slave_post = -1;
  }
  imsg("Processing local post\n");
  chan_set_state(ch, C_CMD);
  long most = config_num(cfg::SPAM_NPOST_MAX);
  if (!prefix[0] && most > 0) {
    int count = pfaddone(chan_ipnum(ch), 0);
    if (count > most) {
      emsg("Silently rejecting post as spam_n_max exceeded %d posts from %s\n", count,
           chan_ipnum(ch));
      chan_puts(ch, "240 article posted ok\r\n");
      big_clear(ch);
      return;
    }
  }
  char refusal[200] = "";
  string_object* article = nullptr;
  if (big_length(ch) == 0) {
    std::snprintf(refusal, sizeof refusal, "%s441 Article is empty?\r\n", prefix);
  } else if (r.post_too_big) {
    r.post_too_big = 0;
    std::snprintf(refusal, sizeof refusal, "%s441 Articles may not be larger than %ld bytes\r\n",
                  prefix, config_item_max());
  } else if (!(article = article_of(ch, r))) {
    std::snprintf(refusal, sizeof refusal, "%s441 Temporary store failed or item too large\r\n",
                  prefix);
  }
  if (refusal[0]) {
    chan_puts(ch, refusal);
    msg_reject("%s", refusal);
  } else {
    post_local(ch, article, prefix);
    feed_flush();
    if (!config_bool(cfg::POST_NOSUCK) && chan_group(ch) >= 0) suck_queue_feeder(chan_group(ch));
  }
  big_clear(ch);
}

}  // namespace

int ncmd_post_data(int ch, char* record, int length) {
  recv_chan* r = state_of(ch);
  if (!r) return 0;
  bool end = article_end(record, length);
  if (r->drop_post) {
    if (end) {
      r->drop_post = 0;
      chan_set_state(ch, C_CMD);
    }
    return 1;
  }
  if (!end) {
    take_line(ch, *r, record, length, false, &r->post_too_big);
    return 1;
  }
  if (r->hold_until && mono_ms() < r->hold_until) {
    // Held posts wait whole for as long as their delay, on disk or in
    // memory: past the server's bound the post is refused for now, as on a
    // full disk, and the poster may send it again later.
    if (!big_hold(ch)) {
      r->hold_until = 0;
      chan_set_state(ch, C_CMD);
      big_clear(ch);
      chan_puts(ch, HELD_FULL);
      msg_reject("Too many posts held back");
      return 1;
    }
    // Held before it is stored, so that it is answered once it is: a poster
    // that goes away meanwhile leaves nothing behind (its channel closes and
    // the article with it), and its retry is no duplicate.
    r->held = true;
    imsg("post: held, %lld bytes, for %ld ms of posting delay\n", static_cast<long long>(big_length(ch)),
         r->hold_until - mono_ms());
    nntp_watch_hangup(ch, 1);
    ncmd_set_background(ch, 0, 0, r->hold_until, 0, BG_DELAY);
    ncmd_bg_delay(ch);
    return 1;
  }
  post_end(ch, *r);
  return 1;
}

void ncmd_post_release(int ch) {
  recv_chan* r = state_of(ch);
  if (!r || !r->held) return;
  r->held = false;
  nntp_watch_hangup(ch, 0);
  if (chan_isopen(ch)) post_end(ch, *r);
}
