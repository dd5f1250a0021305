#include "newsdb/item_store.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>

#include "lib/config.h"
#include "lib/date_parse.h"
#include "lib/hooks.h"
#include "lib/lib_file.h"
#include "lib/lib_text.h"
#include "lib/lib_time.h"
#include "lib/log.h"
#include "lib/mem.h"
#include "lib/msg.h"
#include "lib/msgid.h"
#include "lib/str.h"
#include "lib/trace.h"
#include "newsdb/article_check.h"
#include "newsdb/head_rewrite.h"
#include "newsdb/hist.h"
#include "newsdb/item_access.h"
#include "newsdb/item_header.h"
#include "newsdb/part.h"
#include "newsdb/too_old.h"
#include "newsdb/xover_cache.h"
#include "newsdb/xover_file.h"
#include "newsdb/xover_rec.h"
#include "store/db_add.h"
#include "store/db_bucket.h"
#include "store/db_cancel.h"
#include "store/db_index.h"
#include "store/diskuse.h"
#include "store/empty.h"
#include "store/gage.h"
#include "store/group.h"
#include "store/header_groups.h"
#include "store/match_list.h"
#include "store/replic.h"

namespace {

// The tokenizer keeps 5 entries short of its vector: at most 492 names.
constexpr int TOKEN_VECTOR = 497;
constexpr const char* GROUP_SEPARATORS = ", \t\r\n";
constexpr int STORE_MAX = 480;            // group/number pairs of one article
constexpr size_t AUTO_CREATE_BELOW = 90;  // NEWGROUP_AUTO name length limit
constexpr int LARGE_ITEM = 1000000;       // noted in the log
// The date of ids remembered without an article: old enough to expire soon.
constexpr const char* OLD_DATE = "1-Jan-95 1:01:01 GMT";
// A pair in the history text: name, "/", up to 10 digits, a blank.
constexpr size_t PAIR_OVERHEAD = 12;
// The groups of a history line must leave it short enough for the history
// to read it back: room for the id, the three times and the TABs.
constexpr size_t HIST_GROUPS_ROOM = size_t(HIST_LINE_LONG - HIST_ID_MAX - 100);

// ---- Standing origin, results, modes and counters -----------------------------------------------

// What the one-argument item_store stores with.
item_origin standing;

struct item_results {
  int duplicate = 0;
  int save_failed = 0;
  int refused_unapproved = 0;
};
item_results res;

int fileonly_mode = 0;
int speed_mode = 0;

struct post_counters {
  long posts = 0;
  long cross = 0;
  time_t started = 0;  // 0: never started
};
post_counters counters;

int debug_copy_number = 0;

struct inpaths_state {
  FILE* file = nullptr;
  int day = 0;  // day of the month the open file belongs to; 0 unknown
};
inpaths_state inpaths;

// ---- Working texts of one article ----------------------------------------------------------

struct store_pair {
  int group;
  int number;
};

// A list of group names with their group numbers (-1 unknown).
struct group_list {
  char** names;
  int* numbers;
  int count;
};

// Everything the pipeline keeps about the article it is accepting. One per
// level of nesting, made at the first article of that level and reused.
struct item_work {
  char msgid[MSGID_TEXT_MAX + 1];
  char date[101];
  char references[201];
  char subject[600];
  char supersedes[600];
  char approved[600];
  char control[600];
  char newsgroups[10000];  // lower-cased, news.answers first
  char distribution[600];
  char path[10000];
  char xref[10000];
  char control_group[600];
  char feed_newsgroups[600];  // Newsgroups of a control article, for the feeds

  char token_text[10000];  // newsgroups split in place
  char* tokens[TOKEN_VECTOR];
  int numbers[TOKEN_VECTOR];
  int ntokens;

  char* control_tokens[2];  // the control group alone
  int control_numbers[1];

  char feed_text[600];  // feed_newsgroups split in place
  char* feed_tokens[TOKEN_VECTOR];
  int feed_numbers[TOKEN_VECTOR];

  item_origin origin;  // the road it came by
  store_pair pairs[STORE_MAX];
  int npairs;
  int not_local;  // the local feed rules refused it but ME_CONTINUE lets it pass
  char number_refused[300];  // why a number from the upstream list was refused, "" none
  char used_up[200];         // a group that has given its last number, "" none

  string_object* path_line;
  string_object* xref_line;
  string_object* hist_groups;
  string_object* debug_text;
  char location[1200];
};

constexpr int WORK_LEVELS = 4;
item_work* works[WORK_LEVELS];
int depth = 0;

item_work* work_at(int level) {
  if (!works[level]) {
    void* p = MEM_ALLOC(sizeof(item_work), MK_ITEM);
    if (!p) return nullptr;
    item_work* w = new (p) item_work;
    w->path_line = str_new();
    w->xref_line = str_new();
    w->hist_groups = str_new();
    w->debug_text = str_new();
    works[level] = w;
  }
  item_work* w = works[level];
  str_reset(w->path_line);
  str_reset(w->xref_line);
  str_reset(w->hist_groups);
  str_reset(w->debug_text);
  w->ntokens = 0;
  w->npairs = 0;
  w->not_local = 0;
  w->number_refused[0] = 0;
  w->used_up[0] = 0;
  w->control_group[0] = 0;
  w->feed_newsgroups[0] = 0;
  w->xref[0] = 0;
  w->location[0] = 0;
  return w;
}

// One level deeper while an article is accepted.
struct depth_guard {
  depth_guard() { depth++; }
  ~depth_guard() { depth--; }
  depth_guard(const depth_guard&) = delete;
  depth_guard& operator=(const depth_guard&) = delete;
};

// The channel of the article whose acceptance this level's store was made
// from, -1 at the outermost level.
int outer_channel() { return depth >= 2 ? works[depth - 2]->origin.channel : -1; }

void name_spam_host(int channel) { spam_set_host(channel < 0 ? "local" : chan_ipname(channel)); }

// The spam filter judges an article by the host it came from. Afterwards
// the host is the outer article's again, "local" outside the pipeline,
// where the tests of local posts run.
struct spam_host_scope {
  int channel;
  int outer;
  spam_host_scope(int c, int o) : channel(c), outer(o) { name_spam_host(channel); }
  ~spam_host_scope() {
    if (channel != outer) name_spam_host(outer);
  }
  spam_host_scope(const spam_host_scope&) = delete;
  spam_host_scope& operator=(const spam_host_scope&) = delete;
};

// The origin of a store made from inside an article's acceptance: the
// multi-part collector stores a completed series as coming by the road of
// the part that completed it, as the process-wide switches once made it.
// The caller's line count is that part's alone.
item_origin inherited(const item_origin& outer) {
  item_origin o = outer;
  o.body_lines = -1;
  return o;
}

// ---- Helpers -------------------------------------------------------------------------------------

void copy_value(char* dst, size_t size, const char* value) { strncpy0(dst, value, long(size) - 1); }

template <size_t N>
void copy_header(char (&dst)[N], const string_object* item, const char* name) {
  copy_value(dst, N, item_header(item, name));
}

int refuse(const char* logged, const char* reason) {
  msg_reject("%s", logged);
  msg_set_reason(reason);
  return 0;
}

int refuse(const char* text) { return refuse(text, text); }

bool is_cancel(const char* control) {
  return std::strstr(control, "cancel") || std::strstr(control, "Cancel") ||
         std::strstr(control, "CANCEL");
}

void mark(int line) { trace_mark(__FILE_NAME__, line); }

// Hands back the counts that getnext gave the pairs; the numbers
// themselves stay used.
void unnumber(const item_work& w) {
  for (int k = 0; k < w.npairs; k++) addrange(w.pairs[k].group, -1);
}

// The history group list of the pairs: "name/number " each.
void list_pairs(item_work& w) {
  str_reset(w.hist_groups);
  for (int k = 0; k < w.npairs; k++)
    str_printf(w.hist_groups, "%s/%d ", group_name(w.pairs[k].group), w.pairs[k].number);
}

// Adds the article's history line with the group list and hands it to the
// system: 1 written, 0 added but still held, -1 refused by the history. The
// line of an article just stored may wait a little (hist_commit_soon): a
// start after a kill gives it back from the store.
int add_history(item_work& w, string_object* item, bool just_stored) {
  char date[101], expires[101];
  copy_header(date, item, "Date:");
  copy_header(expires, item, "Expires:");
  str_lock(w.hist_groups);
  int added = hist_add(w.msgid, date, expires, str_data(w.hist_groups));
  str_unlock(w.hist_groups);
  if (!added) return -1;
  return (just_stored ? hist_commit_soon() : hist_commit()) ? 1 : 0;
}

// Takes the article out of the store after a failure, pair by pair from the
// first up to `last`. A record the store cannot take back stays listed in
// the history, so that the index and the history agree and the article is
// refused when it is offered again; the pairs taken back leave room for it
// to be stored once. `w.npairs` then counts the kept pairs.
void unstore(item_work& w, int last, string_object* item) {
  int kept = 0;
  for (int k = 0; k < w.npairs; k++) {
    const store_pair p = w.pairs[k];
    // The failing pair's record may or may not have reached the index.
    if (k > last || db_remove_item(p.group, p.number) || k == last) {
      addrange(p.group, -1);
      continue;
    }
    w.pairs[kept++] = p;
  }
  w.npairs = kept;
  if (kept == 0) return;
  list_pairs(w);
  add_history(w, item, false);
  emsg("item: %d of the groups of %s keep the article\n", kept, w.msgid);
}

// ---- Pieces of the pipeline --------------------------------------------------------------------

// The group numbers of the names, creating a lone unknown group with
// NEWGROUP_AUTO when its name is valid.
void lookup_groups(item_work& w) {
  for (int i = 0; i < w.ntokens; i++) w.numbers[i] = group_find(w.tokens[i]);
  if (w.ntokens == 1 && w.numbers[0] < 0 && config_bool(cfg::NEWGROUP_AUTO) &&
      std::strlen(w.tokens[0]) < AUTO_CREATE_BELOW && group_name_valid(w.tokens[0])) {
    wmsg("Auto creating news group (%s)\n", w.tokens[0]);
    group_create(w.tokens[0], "NEWGROUP_AUTO", "y", "");
    w.numbers[0] = group_find(w.tokens[0]);
  }
}

// A control article is filed under control.<command> when that
// group exists, else under control.
void choose_control_group(item_work& w) {
  std::snprintf(w.control_group, sizeof w.control_group, "control.%s", lib_word(w.control, 0));
  if (group_find(w.control_group) < 0) std::strcpy(w.control_group, "control");
  copy_value(w.feed_newsgroups, sizeof w.feed_newsgroups, w.newsgroups);
}

group_list article_groups(item_work& w) { return {w.tokens, w.numbers, w.ntokens}; }

group_list control_groups(item_work& w) {
  w.control_tokens[0] = w.control_group;
  w.control_tokens[1] = nullptr;
  w.control_numbers[0] = group_find(w.control_group);
  return {w.control_tokens, w.control_numbers, 1};
}

// The groups the feeds and the mail gateway see for a control
// article: its Newsgroups as posted.
group_list feed_groups(item_work& w) {
  copy_value(w.feed_text, sizeof w.feed_text, w.feed_newsgroups);
  int n = lib_tokenize(w.feed_text, w.feed_tokens, GROUP_SEPARATORS, TOKEN_VECTOR);
  for (int i = 0; i < n; i++) w.feed_numbers[i] = group_find(w.feed_tokens[i]);
  return {w.feed_tokens, w.feed_numbers, n};
}

// Whether the local feed rules see a control article, and whether
// they skip the spam filter for it.
bool control_sees_rules(const item_work& w) {
  char lower[101];
  copy_value(lower, sizeof lower, w.control);
  lib_lower(lower);
  if (!config_bool(cfg::CANCEL_ME) && std::strstr(lower, "cancel")) {
    feed_set_nospam(1);
    return true;
  }
  if (config_bool(cfg::CONTROL_ME)) return true;
  if (config_bool(cfg::CONTROL_RULES_ONLY)) {
    feed_set_nospam(1);
    return true;
  }
  return false;
}

// "Path: " our host, then "!" and the incoming path (only the "!"
// with STRIP_ALLPATHS).
void build_path_line(item_work& w) {
  str_append(w.path_line, "Path: ");
  str_append(w.path_line, path_host());
  if (*w.path) {
    str_append(w.path_line, "!");
    if (!config_bool(cfg::STRIP_ALLPATHS)) str_append(w.path_line, w.path);
  }
  str_append(w.path_line, "\r\n");
}

bool pair_listed(const item_work& w, int group) {
  for (int k = 0; k < w.npairs; k++)
    if (w.pairs[k].group == group) return true;
  return false;
}

// The group's number in the upstream list (0 when it has none).
int upstream_number(int g) {
  int n = 0;
  replic_find(group_name_lc(g), &n);
  return n;
}

// The groups the article is filed in, in order, with their new
// article numbers. A number from the upstream list that is out of range or
// in use stops the list with the reason in number_refused.
void build_store_list(item_work& w, group_list& groups) {
  const bool cachedonly = config_bool(cfg::CACHEDONLY);
  const bool uucp_uncached = w.origin.uucp && config_bool(cfg::UUCP_UNCACHED);
  const bool header_groups = *config_str(cfg::HEADER_GROUPS) != 0;
  size_t hist_length = 0;
  for (int i = 0; i < groups.count; i++) {
    const char* name = groups.names[i];
    int g = groups.numbers[i];
    if (g < 0 && empty_hidden(name)) {
      empty_unhide_one(name);
      g = groups.numbers[i] = group_find(name);
    }
    if (g < 0) {
      debugmsg("item: No such group here {%s}\n", name);
      continue;
    }
    if (isdeleted(g)) {
      imsg("item: ignore message to deleted group %s\n", name);
      continue;
    }
    if (cachedonly && !group_cached_or_updating(g) && !uucp_uncached) continue;
    if (header_groups && !w.origin.from_upstream && !rebuild_regid_active() &&
        header_groups_match(name)) {
      imsg("Skipping cross post to header cached groups from ihave feed %s\n", name);
      continue;
    }
    if (pair_listed(w, g)) continue;
    // Checked before numbering, so a group left out gets no number; the
    // history line must name every pair and stay readable.
    size_t pair_length = std::strlen(group_name(g)) + PAIR_OVERHEAD;
    if (w.npairs >= STORE_MAX || hist_length + pair_length > HIST_GROUPS_ROOM) {
      emsg("Item cross posted to too many groups %s \n", w.msgid);
      continue;
    }
    int number = getnext(g);
    if (number == GETNEXT_USED_UP) {
      // The other groups may still take it; alone, the peer is told why.
      std::snprintf(w.used_up, sizeof w.used_up, "Group %.150s has used every article number", group_name(g));
      continue;
    }
    if (number == GETNEXT_BAD_NUMBER || number == GETNEXT_NUMBER_USED) {
      std::snprintf(w.number_refused, sizeof w.number_refused, "%s %.150s:%d",
                    number == GETNEXT_BAD_NUMBER ? "Article number out of range"
                                                 : "Duplicate article number",
                    group_name(g), upstream_number(g));
      return;
    }
    if (number < 0) continue;
    w.pairs[w.npairs++] = {g, number};
    hist_length += pair_length;
  }
}

// The Xref line, the history group list and the start of the
// location; the sort pile of the article.
void build_xref(item_work& w) {
  if (w.npairs == 0) return;
  if (config_bool(cfg::XREF_ALWAYS) || w.npairs >= 2) {
    str_append(w.xref_line, "Xref: ");
    str_append(w.xref_line, xref_host());
    for (int k = 0; k < w.npairs; k++)
      str_printf(w.xref_line, " %s:%d", group_name(w.pairs[k].group), w.pairs[k].number);
    str_append(w.xref_line, "\r\n");
  }
  list_pairs(w);
  std::snprintf(w.location, sizeof w.location, "%s:%d", group_name(w.pairs[0].group),
                w.pairs[0].number);
  int groups[STORE_MAX];
  for (int k = 0; k < w.npairs; k++) groups[k] = w.pairs[k].group;
  gage_choose(groups, w.npairs);
}

// One copy of the article, one index record per group. On a failure
// the records already written are taken back (unstore).
int store_article(item_work& w, string_object* item) {
  cmdstat_mark(TIMER_DBADD);
  str_reset(w.debug_text);
  str_printf(w.debug_text, "%s:%d", group_name(w.pairs[0].group), w.pairs[0].number);
  for (int k = 0; k < w.npairs; k++) {
    const store_pair& p = w.pairs[k];
    counters.cross++;
    debugmsg("itemxx: Saving to group:%d {%s} \n", k, str_data(w.debug_text));
    int ok = k == 0 ? db_add(p.group, p.number, item) : db_add_link(p.group, p.number);
    if (!ok) {
      unstore(w, k, item);
      cmdstat_done(TIMER_DBADD);
      res.save_failed = 1;
      return refuse("Item save failed, possible disk problem", "Save failed");
    }
    // The store describes only the record it wrote last.
    if (k == 0) strncpy0(w.location + std::strlen(w.location), db_location(), 1100);
    debugmsg("item: Item added {%s} {%s} %d \n", group_name(p.group), w.msgid, p.number);
  }
  cmdstat_done(TIMER_DBADD);
  return 1;
}

// The history line, handed to the system before the article is
// reported stored. A line the history refuses takes the article back out
// of the store; a line it holds but cannot write yet stays held (the article
// stays stored and is refused as a duplicate when offered again).
int write_history(item_work& w, string_object* item) {
  cmdstat_mark(TIMER_WRITEHIST);
  int written;
  // While the index is held its new records wait in idx.bf, where the
  // start after a crash does not look for lines it lost: written at once.
  if (!w.not_local)
    written = add_history(w, item, !idx_held());
  else
    written = hist_exists(w.msgid) ? hist_commit() : add_history(w, item, false);
  cmdstat_done(TIMER_WRITEHIST);
  if (written < 0) {
    for (int k = 0; k < w.npairs; k++) db_remove_item(w.pairs[k].group, w.pairs[k].number);
    unnumber(w);
  }
  if (written <= 0) {
    res.save_failed = 1;
    return refuse("Item save failed, possible disk problem", "Save failed");
  }
  return 1;
}

// An overview record for every group that keeps overview. Bytes is
// the article's own length as stored; Lines, when the article's own header
// gives no count, the body's line count: taken from the caller when it
// counted the lines while reading them, else counted here, once for all the
// article's groups.
void queue_overview(item_work& w, string_object* item) {
  if (config_bool(cfg::XOVER_ONDEMAND)) return;
  cmdstat_mark(TIMER_WRITEXOV);
  const int lines = w.origin.body_lines;
  bool lines_known = false;
  for (int k = 0; k < w.npairs; k++) {
    const store_pair& p = w.pairs[k];
    if (!isxover(p.group)) continue;
    if (!lines_known) {
      lines_known = true;
      if (xover_lines_value(item_header(item, "Lines:")) < 0)
        xover_body_lines_set(lines >= 0 ? lines : post_count_lines(item));
    }
    item_size_set(str_len(item));
    string_object* record = xover_line(item, p.number);
    xover_queue(p.group, p.number, record, 1);
    // Held back from the file, the record would be built again from the
    // head for a reader meanwhile, without the body's line count.
    if (xover_write_behind_on()) xover_cache_put(p.group, p.number, record);
  }
  xover_body_lines_set(-1);
  cmdstat_done(TIMER_WRITEXOV);
}

// The outgoing feeds and the mail gateway. An article not stored
// here has no location.
void feed_out(item_work& w, string_object* item, group_list& groups) {
  if (w.origin.from_upstream || w.origin.nofeed) return;
  cmdstat_mark(TIMER_DBFEED);
  const char* location = w.not_local ? nullptr : w.location;
  long size = str_len(item);
  feed_article(w.msgid, w.distribution, groups.names, groups.numbers, w.path, size, location, item);
  if (!*item_header(item, "X-Gateway-From:"))
    tomail_match(w.subject, str_data(w.xref_line), groups.numbers, groups.count, location, size);
  cmdstat_done(TIMER_DBFEED);
}

// A Supersedes acts as a cancel from the article's sender, so only
// where the control rules allow that sender to cancel.
void supersede(const item_work& w, string_object* item) {
  if (!*w.supersedes || config_bool(cfg::SUPER_IGNORE)) return;
  char text[620];
  std::snprintf(text, sizeof text, "cancel %s", w.supersedes);
  control_message(text, item);
}

// An article from another server: a peer channel, the UUCP importer, an
// upstream fetch. Copies and imports of stored articles are not.
bool from_peer(const item_origin& o) {
  return !o.nocheck && (o.channel >= 0 || o.uucp || o.from_upstream || o.from_peer);
}

// Why peers would refuse the date header `name`: it does not parse, or it
// lies further ahead than they take (FUTURE_LIMIT seconds, no limit with
// FUTURE_OK or a limit of 0). Null when it is fine. Static text.
const char* date_fault(const char* name, const char* date) {
  static char fault[200];
  time_t t = nntp_date_parse(date);
  if (t == 0) {
    std::snprintf(fault, sizeof fault, "Unparseable %s header {%.100s}", name, date);
    return fault;
  }
  long limit = config_num(cfg::FUTURE_LIMIT);
  if (limit <= 0 || config_bool(cfg::FUTURE_OK)) return nullptr;
  time_t clock = now_last();
  if (clock == 0) clock = now();
  if (t <= clock + limit) return nullptr;
  std::snprintf(fault, sizeof fault, "%s too far in the future {%.100s}", name, date);
  return fault;
}

// ---- The acceptance pipeline --------------------------------------------------------------------
//
// suck runs the phases below in this order. Each answers GO_ON to let the
// article pass to the next, or the pipeline's answer: 1 stored (or held),
// 0 refused with the reason set. The cheap refusals come first, so that an
// article peers refuse costs no history, group or store work; nothing is
// numbered before the local rules have passed it, and nothing is written
// before every refusal has had its say.

constexpr int GO_ON = -1;

// Clears what the last article left: its results, reason and spam mark. A
// file-only server keeps a copy and stops here.
int begin_article(string_object* item) {
  res.refused_unapproved = 0;
  spam_flag_set(0);
  msg_set_reason("No reason");
  if (fileonly_mode) {
    item_debug_copy(item);
    return 1;
  }
  if (*config_str(cfg::DEBUG_STORE)) item_debug_copy(item);
  res.save_failed = 0;
  debugmsg("item: Item suck starts\n");
  return GO_ON;
}

// Guards the head and the id: an empty article, a head peers refuse, a
// missing or faulty Message-ID.
int check_head_and_id(item_work& w, string_object* item) {
  if (!item || str_len(item) == 0)
    return refuse("Item is completely empty, not even a header", "NULL Item");
  if (str_len(item) > LARGE_ITEM) imsg("item: item_suck large item %d bytes\n", str_len(item));

  copy_header(w.msgid, item, "Message-ID:");
  msg_set_msgid(w.msgid);
  debugmsg("item: Item suck mid (%.80s)\n", w.msgid);
  // What peers refuse is refused before anything is taken from the head;
  // an article stored here before (re-added, copied) is only held to a
  // head that splits where it did.
  if (const char* fault = article_fault(item, w.origin.nofeed)) return refuse(fault);
  if (!*w.msgid) return refuse("No message id in headers", "No msgid in headers");
  // What this server may pass on must carry an id every peer takes, the
  // same test as an offer's; articles already stored here (re-added,
  // copied) keep the history's own.
  const char* fault = nullptr;
  if (w.origin.nofeed ? !mid_check(w.msgid) : !msgid_check(w.msgid, &fault)) {
    wmsg("Rejecting faulty message id (%.100s)\n", w.msgid);
    return refuse("Faulty message ID format");
  }
  return GO_ON;
}

// Guards against storing an id twice: the history has the last word.
int check_duplicate(item_work& w, string_object* item) {
  res.duplicate = 0;
  if (!hist_seen(w.msgid)) return GO_ON;
  imsg("item: already got it {%s} {%s} already exists, ignoring it.\n", w.msgid,
       item_header(item, "Subject:"));
  res.duplicate = 1;
  return refuse("Already got message entire item", "Already in history file");
}

// Guards against an empty body and against replies to the placeholder
// article of a group download.
int check_body_and_reply(item_work& w, string_object* item) {
  if (!item_body_ok(item, w.origin)) return refuse("Item body is empty");
  copy_header(w.date, item, "Date:");
  copy_header(w.references, item, "References:");
  const char* placeholder = config_str(cfg::PLACEHOLDER_ID);
  if (*placeholder && std::strstr(w.references, placeholder)) {
    wmsg("Reject reply to Group download message\n");
    return refuse("Sorry replies not permitted to this message, post a new message.");
  }
  return GO_ON;
}

// Guards the dates and the headers a peer's article must carry: a date that
// does not parse, lies ahead or is too old; a missing From, Subject or Path.
int check_dates_and_headers(item_work& w, string_object* item) {
  const item_origin& o = w.origin;
  const bool peer = from_peer(o);
  const bool age_test = !o.nocheck && !o.noage;
  if ((peer || age_test) && !*w.date) return refuse("Missing Date header");
  if ((peer || age_test) && !o.nofeed) {
    if (const char* fault = date_fault("Date", w.date)) return refuse(fault);
    char injected[101];
    copy_header(injected, item, "Injection-Date:");
    if (*injected)
      if (const char* fault = date_fault("Injection-Date", injected)) return refuse(fault);
  }
  if (age_test && too_old_check(w.date)) {
    wmsg("item: Invalid date or too old={%s} %s\n", w.date, w.msgid);
    return refuse("Message is too old");
  }
  if (peer && !*item_header(item, "From:")) return refuse("Missing From header");
  if (peer && !*item_header(item, "Subject:")) return refuse("Missing Subject header");
  if (peer && !*item_header(item, "Path:")) return refuse("Missing Path header");
  return GO_ON;
}

// Takes the headers the rest of the pipeline works from, news.answers
// first among the groups; a control article gets its control group, a
// replicated one its Xref read.
void read_headers(item_work& w, string_object* item) {
  copy_header(w.subject, item, "Subject:");
  copy_header(w.supersedes, item, "Supersedes:");
  copy_header(w.approved, item, "Approved:");
  copy_header(w.newsgroups, item, "Newsgroups:");
  lib_lower(w.newsgroups);
  newsgroups_reorder(w.newsgroups);
  copy_header(w.control, item, "Control:");
  if (!*w.control && std::strncmp(w.subject, "cmsg ", 5) == 0)
    copy_value(w.control, sizeof w.control, w.subject + 5);
  if (*w.control) choose_control_group(w);

  copy_header(w.distribution, item, "Distribution:");
  copy_header(w.path, item, "Path:");
  const bool header_groups = *config_str(cfg::HEADER_GROUPS) != 0;
  if (config_bool(cfg::REPLICATE) || w.origin.replic || header_groups) {
    copy_header(w.xref, item, "Xref:");
    replic_parse(w.xref);
  }
}

// Splits the Newsgroups into names; guards against a name too long to carry.
int split_groups(item_work& w) {
  copy_value(w.token_text, sizeof w.token_text, w.newsgroups);
  w.ntokens = lib_tokenize(w.token_text, w.tokens, GROUP_SEPARATORS, TOKEN_VECTOR);
  for (int i = 0; i < w.ntokens; i++)
    if (std::strlen(w.tokens[i]) > size_t(GROUP_NAME_CARRIED_MAX)) return refuse("Group name too long");
  return GO_ON;
}

// Hands the article to NoCem (a notice is stored as any article), then
// guards the groups a peer may send to (access.conf) and a uucp batch may
// carry (SUCK_UUCP_GROUPS).
int check_group_access(item_work& w, string_object* item) {
  if (!w.origin.nocheck && config_bool(cfg::NOCEM)) {
    debugmsg("nocem: NoCem process message now\n");
    nocem_process(item, w.tokens, w.ntokens);
  }
  mark(__LINE__);
  char text[700];
  const int channel = w.origin.channel;
  if (channel >= 0 && config_bool(cfg::IHAVE_ACCESS)) {
    for (int i = 0; i < w.ntokens; i++) {
      if (chan_can_post_group(channel, w.tokens[i])) continue;
      std::snprintf(text, sizeof text, "access.conf rejected group %.80s", w.tokens[i]);
      return refuse(text);
    }
  }
  mark(__LINE__);
  const char* uucp_groups = config_str(cfg::SUCK_UUCP_GROUPS);
  if (w.origin.uucp && *uucp_groups) {
    for (int i = 0; i < w.ntokens; i++) {
      if (match_list(uucp_groups, w.tokens[i])) continue;
      std::snprintf(text, sizeof text, "suck_uucp_groups rejected group %.80s from uucp feed",
                    w.tokens[i]);
      return refuse(text);
    }
  }
  return GO_ON;
}

// Guards by the local feed rules (the me feed): a refused article is
// remembered so it is not offered again, and passes unstored only with
// ME_CONTINUE when it is no spam. Then the parts buffer may hold one part
// of a series until the whole is in.
int check_local_rules(item_work& w, string_object* item, const group_list& groups) {
  if (*w.control && !control_sees_rules(w)) return GO_ON;
  mark(__LINE__);
  long size = str_len(item);
  if (!feed_test_me(w.msgid, w.distribution, groups.names, groups.numbers, w.path, size, item)) {
    feed_set_nospam(0);
    hist_add_rejected(w.msgid);
    mark(__LINE__);
    const bool spam = feed_spam_tested();
    if (spam) spam_flag_set(1);
    if (!config_bool(cfg::ME_CONTINUE) || spam) {
      msg_reject("Feedrule: %s", msg_reason());
      return 0;
    }
    w.not_local = 1;
  }
  feed_set_nospam(0);

  cmdstat_mark(TIMER_PART);
  str_lock(item);
  int held = part_incoming(w.subject, w.msgid, str_data(item), str_len(item), inherited(w.origin));
  str_unlock(item);
  cmdstat_done(TIMER_PART);
  if (!held) return GO_ON;
  msg_set_msgid(w.msgid);  // a completed series was stored meanwhile
  debugmsg("part: Stored part: %.80s\n", w.subject);
  msg_ok("Item stored in parts buffer");
  return 1;
}

// Obeys a control message (a cancel also while rebuilding). A cancel the
// rules refuse is not stored, but its id is remembered so it stays refused.
int run_control(item_work& w, string_object* item) {
  mark(__LINE__);
  const bool cancel = is_cancel(w.control);
  if ((config_bool(cfg::REBUILD_CANCEL) && cancel) || (!w.origin.nocontrol && *w.control)) {
    mark(__LINE__);
    if (!control_message(w.control, item)) {
      msg_reject("Control item rejected {%s}", w.control);
      msg_set_reason("Unwanted control item");
      if (cancel) {
        if (!hist_exists(w.msgid)) hist_add(w.msgid, OLD_DATE, "", "");
        return 0;
      }
    }
  }
  mark(__LINE__);
  return GO_ON;
}

// Builds our Path line (logged to inpaths when asked); guards against an
// article with no Newsgroups at all.
int build_path(item_work& w) {
  build_path_line(w);
  mark(__LINE__);
  mark(__LINE__);
  if (config_bool(cfg::INPATHS)) inpaths_log(str_data(w.path_line));
  if (*w.newsgroups) return GO_ON;
  msg_set_reason("No newsgroups header");
  emsg("item: No Newsgroups in header \n");
  return 0;
}

// Guards moderated groups: an article without Approved is refused, and the
// group is noted for the poster's mail to its moderator.
int check_moderation(item_work& w, const group_list& groups) {
  msg_set_group(groups.count > 0 ? groups.names[0] : "");
  const bool nocheck_mod = config_bool(cfg::MODERATED_NOCHECK);
  for (int i = 0; i < groups.count; i++) {
    int g = groups.numbers[i];
    if (g < 0 || !ismod(g) || nocheck_mod || *w.approved) continue;
    res.refused_unapproved = 1;
    refuse("Not approved by moderator");
    group_refused_add(g);
    return 0;
  }
  return GO_ON;
}

// Numbers the article in its groups and builds its Xref. Guards against a
// refused upstream number (the id stays free), a group out of numbers and
// an article in no group here (its id is remembered as refused).
int place_article(item_work& w, group_list& groups) {
  if (w.not_local) return GO_ON;
  build_store_list(w, groups);
  if (w.number_refused[0]) {
    // The placement is refused, not the article: its id stays free.
    unnumber(w);
    return refuse(w.number_refused);
  }
  build_xref(w);
  mark(__LINE__);
  if (w.npairs > 0) return GO_ON;
  if (w.used_up[0]) return refuse(w.used_up);
  char text[700];
  if (groups.count > 0)
    std::snprintf(text, sizeof text, "No newsgroups in active.dat matched {%.80s}",
                  groups.names[0]);
  else
    std::snprintf(text, sizeof text, "No newsgroups match");
  if (group_count() < 10) emsg("item: YOU MAY NEED TO GET ACTIVE.DAT FROM YOUR FEED SITE\n");
  refuse(text);
  hist_add_rejected(w.msgid);
  return 0;
}

// Puts our Path and Xref into the head, and guards the groups: a group made
// since active.dat was last written (by this article, the manager, a group
// list) is on disk before an article in it is acknowledged, as a crash
// would lose the group and hide the article. A failure hands the numbers
// back.
int rewrite_head(item_work& w, string_object* item) {
  string_object* head = item_head_rewrite(item, str_data(w.xref_line), str_data(w.path_line));
  if (!head_replace(item, head)) {
    unnumber(w);
    return refuse("Head replace failed", "Header bad or no body");
  }
  if (!w.not_local && !group_save_new()) {
    unnumber(w);
    res.save_failed = 1;
    return refuse("Item save failed, active.dat could not be written", "Save failed");
  }
  return GO_ON;
}

// Writes the article, then its history line, then its overview records, so
// that a failure leaves neither history nor overview behind; then feeds it
// on and acts on its Supersedes.
int commit_article(item_work& w, string_object* item, group_list& groups) {
  if (!w.not_local && !store_article(w, item)) return 0;
  if (!write_history(w, item)) return 0;
  queue_overview(w, item);
  feed_out(w, item, groups);
  supersede(w, item);
  debugmsg("item: ------ ITEM added successfully\n");
  mark(__LINE__);
  msg_set_msgid(w.msgid);
  msg_ok("Item stored on local system");
  return 1;
}

int suck(item_work& w, string_object* item) {
  int r = begin_article(item);
  if (r == GO_ON) r = check_head_and_id(w, item);
  if (r == GO_ON) r = check_duplicate(w, item);
  if (r == GO_ON) r = check_body_and_reply(w, item);
  if (r == GO_ON) r = check_dates_and_headers(w, item);
  if (r != GO_ON) return r;
  // Header-only groups number from the upstream list, for this article.
  replic_use_scope header_numbering(*config_str(cfg::HEADER_GROUPS) != 0);
  read_headers(w, item);
  r = split_groups(w);
  if (r == GO_ON) r = check_group_access(w, item);
  if (r != GO_ON) return r;
  lookup_groups(w);
  mark(__LINE__);
  group_list groups = *w.control ? control_groups(w) : article_groups(w);
  r = check_local_rules(w, item, groups);
  if (r == GO_ON) r = run_control(w, item);
  if (r == GO_ON) r = build_path(w);
  if (r == GO_ON) r = check_moderation(w, groups);
  if (r == GO_ON) r = place_article(w, groups);
  if (r != GO_ON) return r;
  // The feeds and the mail gateway see a control article's own groups.
  if (*w.control) groups = feed_groups(w);
  r = rewrite_head(w, item);
  return r == GO_ON ? commit_article(w, item, groups) : r;
}

void close_inpaths() {
  if (inpaths.file) std::fclose(inpaths.file);
  inpaths.file = nullptr;
}

int day_of_month(time_t t) {
  struct tm tm {};
  localtime_r(&t, &tm);
  return tm.tm_mday;
}

}  // namespace

// ---- The door ----------------------------------------------------------------------------------

int item_store(string_object* item, const item_origin& origin) {
  long start_ms = msec_clock();
  long start_clock = cmdstat_clock();
  if (!counters.started) post_stats_reset();
  counters.posts++;

  // ITEM_ADD: the text of item.add follows every article; the caller's
  // article is not changed.
  string_object* extended = nullptr;
  if (item && config_bool(cfg::ITEM_ADD)) {
    string_object* add = str_new();
    if (str_load_file(add, config_path("item.add"))) {
      extended = str_new();
      str_copy(extended, item);
      str_append_str(extended, add);
    }
    str_free(add);
  }
  item_origin o = origin;
  // The caller's line count does not know the added lines.
  if (extended) o.body_lines = -1;
  int result = speed_mode ? 1 : item_suck(extended ? extended : item, o);
  cmdstat_add("store", start_ms, start_clock);
  str_free(extended);
  return result;
}

int item_suck(string_object* item, const item_origin& origin) {
  if (depth >= WORK_LEVELS) {
    emsg("item: acceptance entered %d deep, refused\n", depth);
    return refuse("Save failed");
  }
  depth_guard level;
  item_work* w = work_at(depth - 1);
  if (!w) {
    emsg("item: mem fail\n");
    return refuse("Save failed");
  }
  w->origin = origin;
  spam_host_scope host(origin.channel, outer_channel());
  replic_use_scope numbering(origin.replic);
  return suck(*w, item);
}

// ---- The standing origin and the results ------------------------------------------------------

int item_store(string_object* item) {
  item_origin origin = standing;
  standing.body_lines = -1;  // the next article's only
  return item_store(item, origin);
}

void item_set_channel(int channel) { standing.channel = channel; }
void item_set_uucp(int on) { standing.uucp = on; }
void item_set_from_upstream(int on, const char* name) {
  if (name) standing.from_upstream = on;
}
void item_set_from_peer(int on) { standing.from_peer = on; }
void item_set_nofeed(int on) { standing.nofeed = on; }
void item_set_replic(int on) { standing.replic = on; }
void item_set_nocheck(int on) { standing.nocheck = on; }
void item_set_noage(int on) { standing.noage = on; }
void item_set_nocontrol(int on) { standing.nocontrol = on; }
void item_set_body_lines(int lines) { standing.body_lines = lines < 0 ? -1 : lines; }

int item_was_duplicate() { return res.duplicate; }
int item_save_failed() { return res.save_failed; }
int item_refused_unapproved() { return res.refused_unapproved; }

// ---- Modes and counters ---------------------------------------------------------------------

const char* post_stats() {
  static char text[200];
  if (!counters.started) post_stats_reset();
  long seconds = long(now() - counters.started);
  double per = seconds > 0 ? double(seconds) : 1.0;
  std::snprintf(text, sizeof text, "Posts %d, Cross %d, Time %d,   Speed %g  %g /second \n",
                int(counters.posts), int(counters.cross), int(seconds), double(counters.posts) / per,
                double(counters.cross) / per);
  return text;
}

void post_stats_reset() {
  counters.started = now();
  counters.posts = 0;
  counters.cross = 0;
}

void speed_test(int on) {
  speed_mode = on;
  if (on) post_stats_reset();
}

void fileonly() {
  fileonly_mode = !fileonly_mode;
  emsg(fileonly_mode ? "Now only filing incoming articles\n"
                     : "Now storing incoming articles properly again\n");
}

// ---- Steps of the pipeline ----------------------------------------------------------------------

int item_body_ok(string_object* item, const item_origin& origin) {
  if (!item || str_len(item) == 0) return 0;
  std::string_view text = str_view(item);
  size_t blank = text.find("\r\n\r\n");
  if (blank == std::string_view::npos) return 0;
  if (origin.from_upstream || blank + 4 < text.size()) return 1;
  if (config_bool(cfg::REJECT_EMPTY)) return 0;
  str_append_bytes(item, "\r\n", 2);
  return 1;
}

void hist_add_rejected(const char* msgid) {
  if (config_bool(cfg::REJECT_ADDHIST) && !hist_exists(msgid)) hist_add(msgid, OLD_DATE, "", "");
}

void inpaths_log(const char* path_line) {
  const char* name = work_path("inpaths.new");
  char path[600];
  strncpy0(path, name, sizeof path - 1);
  int today = day_of_month(now());
  // A file left by an earlier run belongs to the day it was last written:
  // a restart on the same day goes on appending to it.
  if (!inpaths.day) {
    time_t written = file_exists(path) ? file_mtime(path) : 0;
    inpaths.day = written > 0 ? day_of_month(written) : today;
  }
  if (inpaths.day != today) {
    close_inpaths();
    char done[600];
    strncpy0(done, work_path("inpaths.dat"), sizeof done - 1);
    std::rename(path, done);
    inpaths.day = today;
  }
  if (!inpaths.file) {
    inpaths.file = std::fopen(path, "ae");
    if (!inpaths.file) return;
    std::setvbuf(inpaths.file, nullptr, _IOLBF, 0);
  }
  // One line per path: the Path line's own CR LF is not repeated.
  size_t n = std::strcspn(path_line, "\r\n");
  std::fprintf(inpaths.file, "%.*s\n", int(n), path_line);
}

void item_debug_copy(string_object* item) {
  debug_copy_number++;
  long limit = config_num(cfg::DEBUG_STORE);
  if (!fileonly_mode && debug_copy_number >= limit) debug_copy_number = 1;
  debugmsg("debug: store item %d \n", debug_copy_number);
  char path[700];
  std::snprintf(path, sizeof path, "%sstore_%d.itm", config_dir(cfg::SPOOL), debug_copy_number);
  FILE* f = std::fopen(path, "wbe");
  bool ok = f != nullptr;
  if (f && item && str_len(item) > 0)
    ok = std::fwrite(str_data(item), 1, size_t(str_len(item)), f) == size_t(str_len(item));
  if (f && std::fclose(f) != 0) ok = false;
  if (!ok) emsg("store: Unable to write debug article file %s \n", path);
}

int item_lines(string_object* item) {
  if (!item) return 0;
  std::string_view text = str_view(item);
  int n = 0;
  for (size_t at = text.find('\n'); at != std::string_view::npos; at = text.find('\n', at + 1)) n++;
  return n;
}

void item_flush() {
  xover_close();
  diskuse_sync();
}

void item_write_behind() { hist_commit(); }

void newsgroups_reorder(char* list) {
  constexpr const char* element = ",news.answers";
  constexpr size_t element_length = 13;
  char* hit = nullptr;
  for (char* p = std::strstr(list, element); p; p = std::strstr(p + 1, element)) {
    char after = p[element_length];
    if (after == 0 || std::strchr(GROUP_SEPARATORS, after)) {
      hit = p;
      break;
    }
  }
  if (!hit) return;
  size_t length = std::strlen(list);
  auto* copy = static_cast<char*>(MEM_ALLOC(length + 25, MK_ITEM));
  if (!copy) {
    emsg("item: mem fail\n");
    return;
  }
  std::snprintf(copy, length + 25, "news.answers,%.*s%s", int(hit - list), list,
                hit + element_length);
  std::memcpy(list, copy, length + 1);
  MEM_FREE(copy, MK_ITEM);
}

void item_store_reset() {
  standing = item_origin{};
  res = item_results{};
  fileonly_mode = 0;
  speed_mode = 0;
  counters = post_counters{};
  debug_copy_number = 0;
  close_inpaths();
  inpaths.day = 0;
}
