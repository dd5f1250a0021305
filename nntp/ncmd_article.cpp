#include "nntp/ncmd_article.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "lib/config.h"
#include "lib/hooks.h"
#include "lib/lib_text.h"
#include "lib/log.h"
#include "lib/msgid.h"
#include "lib/str.h"
#include "lib/trace.h"
#include "newsdb/hdr_cache.h"
#include "newsdb/header_host.h"
#include "newsdb/item_access.h"
#include "newsdb/item_header.h"
#include "nntp/ncmd.h"
#include "nntp/ncmd_bg.h"
#include "server/access.h"
#include "server/chan.h"
#include "server/chan_output.h"
#include "server/ml.h"
#include "server/slave.h"
#include "store/db_cancel.h"
#include "store/db_get.h"
#include "store/db_start.h"
#include "store/group_access.h"
#include "store/group_maint.h"
#include "store/header_groups.h"

namespace {

constexpr const char* MISSING_BY_NUMBER = "423 no such article number in this group\r\n";
constexpr const char* MISSING_BY_ID = "430 no such article found\r\n";
constexpr const char* NO_MSGID = "<0>";  // shown for a head without one
constexpr int SPEC_MAX = 199;      // longest article argument read
constexpr int REPLY_KEEP = 65536;  // the reply string is released above this
constexpr int XREF_SCAN = 9000;     // characters of an Xref value read
constexpr int XREF_WORDS = 1000;
constexpr int STATUS_MAX = 700;   // a status line and its NUL

// The lookup state findart leaves for the command that called it.
const char* missing_reply = MISSING_BY_NUMBER;
int by_msgid = 0;
int by_group_number = 0;  // group:number reads are not counted as reads
int master_rerun = 0;
int test_gap = 0;
// The Message-ID the article looked up must carry ("" when it was named by
// number), and the one a slave's re-run asked for with where the master's
// answer put it (-1: not given).
char asked_id[MSGID_TEXT_MAX + 1];
char rerun_id[MSGID_TEXT_MAX + 1];
int rerun_group = -1;
int rerun_number = 0;

int granted[CHAN_SLOTS];
bool granted_ready = false;

string_object* reply = nullptr;

int* granted_of(int ch) {
  if (!granted_ready) {
    for (int& g : granted) g = -1;
    granted_ready = true;
  }
  return ch >= 0 && ch < CHAN_SLOTS ? &granted[ch] : nullptr;
}

int body_chunk() { return int(config_num(cfg::BODY_CHUNK)); }

// A slave's lookup by message-id the master answers; 1 when it went there.
bool handed_to_master(int ch, const char* line, int type) {
  return ncmd_slave_asks_master(ch, lib_word(line, 1), type, line) != 0;
}

// findart, and a cancelled article answered as missing: a cancelled
// article is gone for every way of reading it.
bool find_readable(int ch, const char* line, int* g, int* n) {
  if (!findart(ch, line, g, n)) return false;
  if (!db_is_cancelled(*g, *n)) return true;
  db_count_miss();
  debugmsg("item cancelled %s:%d\n", group_name(*g), *n);
  chan_puts(ch, missing_reply);
  return false;
}

// find_readable and the article's head; null after the missing reply.
string_object* readable_head(int ch, const char* line, int* g, int* n) {
  if (!find_readable(ch, line, g, n)) return nullptr;
  string_object* head = item_head(*g, *n);
  if (!head) chan_puts(ch, missing_reply);
  return head;
}

bool volume_allowed(int ch, long bytes) {
  if (config_bool(cfg::ML_DISABLE)) return true;
  char text[400];
  if (ml_read(ch, 1, bytes, text)) return true;
  ncmd_limit_refused(ch, text);
  return false;
}

// The rest of a body sent whole counts against the volume limit as the
// pieces of one sent in the background do: piece by piece, each only while
// the reader is under the limit (the reader is refused at its next article,
// never in the middle of this one).
void charge_rest(int ch, long rest, int chunk) {
  if (config_bool(cfg::ML_DISABLE)) return;
  char text[400];
  for (long left = rest; left > 0; left -= chunk) ml_read(ch, 1, std::min<long>(left, chunk), text);
}

// The article's Message-ID for a status line, its length checked.
const char* status_msgid(const string_object* head, int g, int n, bool check_length) {
  const char* mid = ncmd_head_msgid(head);
  if (check_length && std::strlen(mid) >= MSGID_SHOWN_MAX) emsg("Way too big message ID %d:%d\n", g, n);
  return mid;
}

// Whether the article read, whose head carries mid, is the one asked for
// by message-id (any, when it was named by number).
bool asked_article(const char* mid, int g, int n) {
  if (!asked_id[0] || std::strcmp(mid, asked_id) == 0) return true;
  db_report_other_article(g, n, asked_id, mid);
  return false;
}

// "<code> <number> <id> <text>" into out (cut to fit, as snprintf would):
// built by hand, since a status line goes with every article read.
void status_line(char (&out)[STATUS_MAX], const char* code, int n, const char* mid, std::string_view text) {
  char* p = out;
  char* end = out + STATUS_MAX - 1;
  auto put = [&](std::string_view piece) {
    size_t room = size_t(end - p);
    size_t take = piece.size() < room ? piece.size() : room;
    std::memcpy(p, piece.data(), take);
    p += take;
  };
  char number[16];
  char* number_end = std::to_chars(number, number + sizeof number, n).ptr;
  put(code);
  put(" ");
  put(std::string_view(number, size_t(number_end - number)));
  put(" ");
  put(mid);
  put(" ");
  put(text);
  *p = 0;
}

// The reply leaves as one text, so a status line and an article that fit
// the socket's send go out in one write. The body goes out whole, or its
// first body_len bytes when that is not negative.
void send_reply(int ch, const char* status, const string_object* head, const string_object* body,
                bool finished, long body_len = -1) {
  if (!reply) reply = str_new();
  str_set(reply, status);
  if (head) str_append_str(reply, head);
  if (head && body) str_append(reply, "\r\n");
  if (body) str_append_bytes(reply, str_data(body), body_len >= 0 ? body_len : str_len(body));
  if (finished) str_append(reply, ".\r\n");
  chan_write(ch, reply);
  if (str_len(reply) > REPLY_KEEP) {
    str_free(reply);
    reply = nullptr;
  }
}

enum class road { read, fetch };

// Header-only groups fetch their bodies from upstream, except the
// placeholder of a group being downloaded, which is read like any article.
road header_only_road(int g, int n, const char* note) {
  if (item_is_placeholder(g, n)) {
    imsg("%s", note);
    return road::read;
  }
  return road::fetch;
}

// A download marker is followed only to the article itself: the group and
// number read, or one its Xref names. A marker copied into another article
// is just its text.
// The first name:number of the head's Xref for which take(name, number) is
// true; false when none is.
template <typename Take>
bool xref_find(const string_object* head, Take take) {
  char xref[XREF_SCAN + 1];
  strncpy0(xref, item_header(head, "Xref:"), XREF_SCAN);
  char* words[XREF_WORDS];
  int count = lib_tokenize(xref, words, " \t", XREF_WORDS);
  for (int i = 0; i < count; i++) {
    char* colon = std::strrchr(words[i], ':');
    if (!colon) continue;
    *colon = 0;
    if (take(static_cast<const char*>(words[i]), std::atoi(colon + 1))) return true;
  }
  return false;
}

bool names_itself(const string_object* head, int g, int n, int mg, int mn) {
  if (mg == g && mn == n) return true;
  return xref_find(head, [&](const char* name, int xn) { return xn == mn && group_find(name) == mg; });
}

// ARTICLE and BODY: head and first body piece, with the header-only road.
// 1 sent (or the fetch started), 0 the missing reply was sent.
int article_or_body(int ch, int g, int n, bool whole) {
  const char* note = whole ? "Not fetching body of downloading message\n"
                           : "Not downloading body of downloading mesage \n";
  int chunk = body_chunk();
  bool marker_tested = false;
  bool fetch = header_groups_match(group_name(g)) && header_only_road(g, n, note) == road::fetch;
  string_object* head = nullptr;
  string_object* body = nullptr;
  int next = -1;
  while (!fetch) {
    cmdstat_mark(TIMER_ART_GET);
    // The body is read with the record the head's read found.
    db_get_reuse(1);
    head = item_head(g, n);
    body = item_body(g, n, 0, chunk, &next);
    db_get_reuse(0);
    cmdstat_done(TIMER_ART_GET);
    if (marker_tested || !head || !body) break;
    marker_tested = true;
    int mg = -1, mn = 0;
    if (!hdr_cache_parse(str_data(body), &mg, &mn) || !names_itself(head, g, n, mg, mn)) break;
    g = mg;
    n = mn;
    fetch = header_only_road(g, n, note) == road::fetch;
  }
  // An article without its stored head was deleted (a manager's kill, the
  // header host's range) or expired: it stays so though the header host may
  // still serve it.
  if (fetch && !marker_tested) {
    string_object* stored = item_head(g, n);
    if (!stored || !asked_article(ncmd_head_msgid(stored), g, n)) {
      chan_puts(ch, missing_reply);
      return 0;
    }
  }
  if (fetch) {
    if (!by_group_number) group_use(ch, g, n, 0);
    if (whole)
      ncmd_fetch_start(ch, g, n);
    else
      ncmd_fetch_body(ch, g, n);
    return 1;
  }
  trace_mark(__FILE_NAME__, __LINE__);
  if (body && !by_group_number) group_use(ch, g, n, str_len(body));
  if (!head) {
    chan_puts(ch, missing_reply);
    return 0;
  }
  if (!body) {
    if (whole) imsg("ncmd: Body of article missing, maybe expired {%s} %d \n", group_name(g), n);
    chan_puts(ch, missing_reply);
    return 0;
  }
  char status[STATUS_MAX];
  const char* mid = status_msgid(head, g, n, whole);
  if (!asked_article(mid, g, n)) {
    chan_puts(ch, missing_reply);
    return 0;
  }
  if (whole)
    status_line(status, "220", n, mid, "article retrieved - head and body follows\r\n");
  else
    status_line(status, "222", n, mid, "article retrieved - body follows\r\n");
  long size = str_len(body) + (whole ? str_len(head) : 0);
  // The rest of a long body goes from its bucket's mapping straight to the
  // socket, behind the first piece, when the store can lend it; else piece
  // by piece in the background.
  int rest_fd = -1;
  int64_t rest_at = 0;
  long rest_length = 0;
  void* lent = next >= 0 ? db_body_span(g, n, next, &rest_fd, &rest_at, &rest_length) : nullptr;
  if (!volume_allowed(ch, size)) {
    if (lent) db_span_release(lent);
    return 1;
  }
  if (whole && config_bool(cfg::AUTH_READART)) {
    char text[400] = "";
    if (!auth_readart(ch, group_name(g), n, size, text)) {
      if (lent) db_span_release(lent);
      ncmd_limit_refused(ch, text);
      return 1;
    }
  }
  cmdstat_mark(TIMER_ART_SEND);
  send_reply(ch, status, whole ? head : nullptr, body, next < 0);
  if (lent) {
    chan_write_file(ch, rest_fd, rest_at, rest_length, db_span_release, lent);
    chan_puts(ch, ".\r\n");
    charge_rest(ch, rest_length, chunk);
  } else if (next >= 0) {
    ncmd_set_background(ch, g, n, next, 0, BG_BODY);
  }
  cmdstat_done(TIMER_ART_SEND);
  return 1;
}

void fetch(int ch, int g, int n, int state) {
  int slot = header_request(group_gid(g), n);
  if (slot < 0) {
    // Every slot is being fetched for other readers: this one is told at
    // once rather than kept waiting.
    chan_puts(ch, "503 Try later, Body cache is full\r\n");
    return;
  }
  ncmd_bg_set_fetch_msgid(ch, by_msgid);
  ncmd_set_background(ch, slot, std::atoi(missing_reply), 0, 0, state);
  ncmd_bg_fetch(ch, state == BG_HDR_ARTICLE);
}

// Another group of the article's Xref that the reader may read and that
// still holds it: *group and *number move there.
bool readable_crosspost(int ch, int* group, int* number) {
  string_object* head = item_head(*group, *number);
  if (!head) return false;
  const int hidden = *group;
  return xref_find(head, [&](const char* name, int n) {
    int g = group_find(name);
    if (g < 0 || g == hidden || !ncmd_can_read_group(ch, g) || !item_stored(g, n)) return false;
    *group = g;
    *number = n;
    return true;
  });
}

}  // namespace

// ---- Lookup ----------------------------------------------------------------------

int findart(int ch, const char* line, int* group, int* number) {
  trace_mark(__FILE_NAME__, __LINE__);
  group_nouse(0);
  *group = chan_group(ch);
  by_msgid = 0;
  missing_reply = master_rerun ? MISSING_BY_ID : MISSING_BY_NUMBER;
  by_group_number = 0;
  strncpy0(asked_id, master_rerun ? rerun_id : "", MSGID_TEXT_MAX);

  char spec[SPEC_MAX + 1];
  strncpy0(spec, lib_word(line, 1), SPEC_MAX);
  if (!spec[0]) std::snprintf(spec, sizeof spec, "%d", chan_artnum(ch));

  if (spec[0] == '<') {
    by_msgid = 1;
    missing_reply = MISSING_BY_ID;
    strncpy0(asked_id, spec, MSGID_TEXT_MAX);
    int g = -1, n = 0;
    if (!item_find_id(spec, &g, &n)) {
      chan_puts(ch, MISSING_BY_ID);
      return 0;
    }
    debugmsg("ncmd: findart %d %d \n", g, n);
    *group = g;
    *number = n;
  } else if (char* colon = std::strchr(spec, ':')) {
    *colon = 0;
    by_group_number = 1;
    int g = group_find(spec);
    if (g < 0) {
      // A group the master's answer names that this slave does not know yet.
      chan_puts(ch, master_rerun ? MISSING_BY_ID : "411 no such group found\r\n");
      return 0;
    }
    *group = g;
    *number = std::atoi(colon + 1);
    // The master's answer may name an article newer than this slave's view.
    if (master_rerun) item_view_fresh(g, *number);
  } else {
    if (*group < 0) {
      chan_puts(ch, "412 no newsgroup has been selected\r\n");
      return 0;
    }
    int n = std::atoi(spec);
    chan_set_artnum(ch, n);
    if (n < 0) {
      chan_puts(ch, "420 no current article has been selected\r\n");
      return 0;
    }
    *number = n;
  }
  if (!ncmd_can_read_group(ch, *group)) {
    // Asked by id (a master's answer is one too), an article only in groups
    // this reader may not see must read as one that is not here: a
    // refusal would tell which hidden ids exist.
    if (by_msgid || master_rerun) {
      if (readable_crosspost(ch, group, number)) return 1;
      chan_puts(ch, MISSING_BY_ID);
      return 0;
    }
    ncmd_denied(ch);
    return 0;
  }
  return 1;
}

int ncmd_can_read_group(int ch, int group) {
  int* last = granted_of(ch);
  if (group < 0 || (last && *last == group)) return 1;
  if (!chan_can_read_group(ch, group_name(group))) return 0;
  if (last) *last = group;
  return 1;
}

void ncmd_read_grant_reset(int ch) {
  if (int* last = granted_of(ch)) *last = -1;
}

const char* ncmd_head_msgid(const string_object* head) {
  static char mid[MSGID_SHOWN_MAX + 1];
  const char* value = head ? item_header(head, "Message-ID:") : "";
  strncpy0(mid, *value ? value : NO_MSGID, MSGID_SHOWN_MAX);
  return mid;
}

const char* ncmd_missing_reply() { return missing_reply; }
int ncmd_by_msgid() { return by_msgid; }
void ncmd_master_rerun(int on) {
  master_rerun = on;
  if (on) return;
  rerun_id[0] = 0;
  rerun_group = -1;
}
void ncmd_master_rerun_id(const char* id) { strncpy0(rerun_id, id ? id : "", MSGID_TEXT_MAX); }
void ncmd_master_rerun_at(int group, int number) {
  rerun_group = group;
  rerun_number = number;
}
int ncmd_master_rerun_location(const char* id, int* group, int* number) {
  if (!master_rerun || rerun_group < 0 || std::strcmp(id, rerun_id) != 0) return 0;
  *group = rerun_group;
  *number = rerun_number;
  item_view_fresh(*group, *number);
  return 1;
}

int ncmd_slave_asks_master(int ch, const char* id, int type, const char* line) {
  // The master's answer is served here.
  if (!is_slave() || master_rerun || id[0] != '<') return 0;
  char copy[MSGID_TEXT_MAX + 1];
  strncpy0(copy, id, MSGID_TEXT_MAX);
  // What the slave's own history and spool hold it serves itself.
  int g = -1, n = 0;
  if (item_find_id(copy, &g, &n)) return 0;
  master_lookup(ch, copy, type, line);
  return 1;
}
void test_gap_set() { test_gap = 1; }

void ncmd_fetch_start(int ch, int group, int number) { fetch(ch, group, number, BG_HDR_ARTICLE); }
void ncmd_fetch_body(int ch, int group, int number) { fetch(ch, group, number, BG_HDR_BODY); }

// ---- Handlers --------------------------------------------------------------------

int ncmd_article(int ch, const char* line) {
  if (test_gap) {
    test_gap = 0;
    chan_puts(ch, "423 no such article found (FAKE GAP)\r\n");
    return 1;
  }
  if (handed_to_master(ch, line, MASTER_ARTICLE)) return 1;
  int g = -1, n = 0;
  if (!find_readable(ch, line, &g, &n)) return 0;
  if (!config_bool(cfg::ML_DISABLE)) {
    // The volume limit is checked before anything is read.
    char text[400];
    if (!ml_read(ch, 0, 0, text)) {
      ncmd_limit_refused(ch, text);
      return 1;
    }
  }
  return article_or_body(ch, g, n, true);
}

int ncmd_body(int ch, const char* line) {
  if (handed_to_master(ch, line, MASTER_BODY)) return 1;
  int g = -1, n = 0;
  if (!find_readable(ch, line, &g, &n)) return 0;
  return article_or_body(ch, g, n, false);
}

int ncmd_head(int ch, const char* line) {
  if (handed_to_master(ch, line, MASTER_HEAD)) return 1;
  int g = -1, n = 0;
  string_object* head = readable_head(ch, line, &g, &n);
  if (!head) return 0;
  const char* mid = status_msgid(head, g, n, false);
  if (!asked_article(mid, g, n)) {
    chan_puts(ch, missing_reply);
    return 0;
  }
  char status[STATUS_MAX];
  status_line(status, "221", n, mid, "article retrieved - head follows\r\n");
  send_reply(ch, status, head, nullptr, true);
  return 1;
}

int ncmd_stat(int ch, const char* line) {
  if (handed_to_master(ch, line, MASTER_STAT)) return 1;
  if (config_bool(cfg::STAT_BUG)) {
    imsg("resetting counter due to stat_bug\n");
    if (chan_group(ch) >= 0) chan_set_artnum(ch, getstart(chan_group(ch)));
  }
  int g = -1, n = 0;
  string_object* head = readable_head(ch, line, &g, &n);
  if (!head) return 0;
  if (config_bool(cfg::INN_BUG) && (n % 4 != 0 || (n >= 101 && n <= 199))) {
    // A test switch: imitates a server with gaps in its numbering.
    chan_puts(ch, MISSING_BY_ID);
    int low = getstart(g);
    chan_set_artnum(ch, low);
    emsg("Dummy gaps for testing %d, current now %d\n", n, low);
    return 0;
  }
  const char* mid = status_msgid(head, g, n, false);
  if (!asked_article(mid, g, n)) {
    chan_puts(ch, missing_reply);
    return 0;
  }
  char status[STATUS_MAX];
  status_line(status, "223", n, mid, "article retrieved - request text separately\r\n");
  chan_puts(ch, status);
  return 1;
}

int ncmd_xtarticle(int ch, const char* line) {
  int g = -1, n = 0;
  if (!find_readable(ch, line, &g, &n)) return 0;
  int next = -1;
  string_object* head = item_head(g, n);
  string_object* body = head ? item_body(g, n, 0, body_chunk(), &next) : nullptr;
  if (!head) {
    chan_puts(ch, missing_reply);
    return 0;
  }
  if (!body) {
    emsg("fatal: Body of article missing, very strange {%s} %d \n", group_name(g), n);
    chan_puts(ch, missing_reply);
    return 0;
  }
  const char* mid = status_msgid(head, g, n, true);
  if (!asked_article(mid, g, n)) {
    chan_puts(ch, missing_reply);
    return 0;
  }
  if (!by_group_number) group_use(ch, g, n, str_len(body));
  char status[STATUS_MAX];
  status_line(status, "220", n, mid, "article retrieved - head and body follows\r\n");
  // Only the first piece is ever sent: the index is built from it. A piece
  // that stops inside a line is cut back to its last whole line, so that a
  // broken-off line (a lone "." of a stuffed "..") never ends the reply early.
  long len = str_len(body);
  const char* text = str_data(body);
  if (next >= 0) {
    const void* lf = memrchr(text, '\n', size_t(len));
    if (lf) len = static_cast<const char*>(lf) - text + 1;
  }
  bool open_line = len > 0 && text[len - 1] != '\n';
  send_reply(ch, status, head, body, false, len);
  chan_puts(ch, open_line ? "\r\n.\r\n" : ".\r\n");
  return 1;
}
