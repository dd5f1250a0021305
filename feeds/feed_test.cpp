// Feed selection per article: the feed test and the routing of a stored
// article to the feeds that want it.
#include "feeds/feed_test.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "feeds/feed.h"
#include "feeds/live.h"
#include "feeds/uucp.h"
#include "filters/rules.h"
#include "filters/spam.h"
#include "lib/config.h"
#include "lib/hooks.h"
#include "lib/lib_text.h"
#include "lib/log.h"
#include "lib/msg.h"
#include "lib/str.h"
#include "newsdb/item_header.h"
#include "store/group_access.h"
#include "store/header_groups.h"
#include "store/match_list.h"

namespace {

// Decides which feeds take an article and passes it on to them. An entry point loads the article
// into the shared record art with article_begin, then feedtst runs one feed's tests on it, header
// tests first and those that read the article text last, and stops at the first refusal. The tests
// take their input from art and from the process-wide flags in tf, so article_begin must come
// before a test. feed_test_me tries feed 0; feed_article then loops over the other feeds and picks
// the uucp, live or queue path. A spam verdict on a local post travels from the one to the other
// in tf.bounce.
constexpr const char* SPLIT = " \t,;:!@";
constexpr int SPLIT_TEXT = 4000;  // Path and Distribution: first 3,999 characters
constexpr int SPLIT_VECTOR = 999;  // at most 994 entries
constexpr int GROUPS_MAX = 1000;

// The article under test, split once however many feeds test it.
struct article {
  // The text pointers and the group list are borrowed from the caller and must stay valid until
  // its feed call returns; only the lower-cased splits and looked-up numbers are kept here.
  const char* msgid;
  const char* distribution;
  char** groups;
  const int* gnums;
  int ngroups;
  const char* path;
  long size;
  string_object* item;
  // Zero until path_split has filled path_text and path_entries for this article; dist_done does
  // the same for the Distribution value.
  int path_done;
  int npath;
  char path_text[SPLIT_TEXT];
  char* path_entries[SPLIT_VECTOR + 1];
  int dist_done;
  int ndist;
  char dist_text[SPLIT_TEXT];
  char* dist_parts[SPLIT_VECTOR + 1];
  int numbers[GROUPS_MAX];  // looked up when the caller gave none
};

article art;

// Flags that outlive one article. local, nospam and norules are inputs set through the feed_set_
// methods; the others are results left by the last test or search, with bounce waiting for the
// next feed_article.
struct test_flags {
  int local = 0;
  int nospam = 0;
  int norules = 0;
  int spam_tested = 0;
  int bounce = 0;
  int skip_filter = 0;
  int skip_from = 0;
  int skip_dup = 0;
  // A feed index, not a count: 0 is a valid feed, so -1 stands for none.
  int posting_chosen = -1;
};

test_flags tf;

// Points art at a new article. Null texts become empty strings so that the tests can read them
// unchecked, and clearing the two done marks keeps the splits of the previous article from being
// used again. A null group list gives ngroups 0; groups past GROUPS_MAX are ignored.
void article_begin(const char* msgid, const char* distribution, char** groups, const int* gnums,
                   const char* path, long size, string_object* item) {
  art.msgid = msgid ? msgid : "";
  art.distribution = distribution ? distribution : "";
  art.groups = groups;
  art.path = path ? path : "";
  art.size = size;
  art.item = item;
  art.path_done = art.dist_done = 0;
  art.ngroups = 0;
  if (groups)
    while (groups[art.ngroups] && art.ngroups < GROUPS_MAX) art.ngroups++;
  art.gnums = gnums;
  // The numbers must run parallel to groups, as groups_ok uses one index for both.
  if (!gnums && art.ngroups > 0) {
    for (int i = 0; i < art.ngroups; i++) art.numbers[i] = group_find(groups[i]);
    art.gnums = art.numbers;
  }
}

// Works on a copy because lower-casing would otherwise change the caller's header text. Returns
// the number of entries.
int split_lower(const char* text, char* buffer, char** vector) {
  strncpy0(buffer, text, SPLIT_TEXT - 1);
  lib_lower(buffer);
  return lib_tokenize(buffer, vector, SPLIT, SPLIT_VECTOR);
}

void path_split() {
  if (art.path_done) return;
  art.npath = split_lower(art.path, art.path_text, art.path_entries);
  art.path_done = 1;
}

void dist_split() {
  if (art.dist_done) return;
  art.ndist = split_lower(art.distribution, art.dist_text, art.dist_parts);
  art.dist_done = 1;
}

// Always returns 0, so a test can record its reason and refuse in one statement.
int refuse(const char* reason) {
  msg_set_reason(reason);
  return 0;
}

// Mails a report only for a local post refused by the me feed; a refusal by another feed, or a
// test without the article, sends nothing.
void report_local(int feed) {
  if (feed == 0 && tf.local && art.item) spam_report_mail(art.item);
}

// Path entries against the site, its exclude list and path_max: no loops back.
int path_ok(int feed, const feed_record& f) {
  path_split();
  for (int i = 0; i < art.npath; i++) {
    const char* entry = art.path_entries[i];
    // An entry "me" is exempt from the site comparison only; the exclude list below can still
    // refuse it.
    if (std::strcmp(entry, "me") && f.site == entry) {
      debugmsg("feedtst: Rejected, it's in the path\n");
      return refuse("Site already in path");
    }
    if (!f.exclude.empty() && match_list(f.exclude.c_str(), entry)) {
      debugmsg("feedtst: Rejected, it's in the excludepath\n");
      return refuse("Site already in path");
    }
  }
  if (f.path_max > 0 && art.npath > f.path_max) {
    char reason[200];
    std::snprintf(reason, sizeof reason, "Path too long [%d] npath %d > path_max %d", feed,
                  art.npath, f.path_max);
    debugmsg("feedtst: %s\n", reason);
    return refuse(reason);
  }
  return 1;
}

// The crosspost count, the size and the feed's group patterns. *poison: the
// me feed met an "@" group with ME_CONTINUE.
int groups_ok(int feed, const feed_record& f, int* poison) {
  if (art.ngroups > f.maxcross) {
    debugmsg("feedtst: Rejected, cross posted too much %d\n", art.ngroups);
    return refuse("Cross posted to too many groups");
  }
  if (art.size > f.maxsize) {
    if (std::strlen(art.msgid) < 100)
      imsg("feed: [%d] Rejecting large item %d bytes  %s \n", feed, int(art.size), art.msgid);
    return refuse("Item too big");
  }
  const bool nomask = config_bool(cfg::FEED_NOMASK);
  bool matched = false;
  for (int i = 0; i < art.ngroups; i++) {
    int poisoned = 0;
    // One variant matches by group name, the other by group number, which is why article_begin
    // fills in numbers the caller left out.
    int wanted = nomask ? feed_wants_group_nomask(feed, art.groups[i], &poisoned)
                        : feed_wants_group(feed, art.gnums[i], &poisoned);
    if (wanted) {
      matched = true;
      continue;
    }
    if (!poisoned) continue;
    // With ME_CONTINUE the me feed does not refuse here: feedtst runs the remaining tests and then
    // returns 0 because of the poison mark.
    if (feed == 0 && config_bool(cfg::ME_CONTINUE)) {
      *poison = 1;
      return 1;
    }
    debugmsg("feedtst: Reject: Due to @ match (%.80s) \n", art.groups[i]);
    // An "@" match overrides groups already accepted: if the first group was wanted and the second
    // is poisoned, the article is refused.
    matched = false;
    break;
  }
  if (matched) return 1;
  debugmsg("feedtst: Rejected, no groups matched\n");
  if (art.ngroups == 0) return refuse("No newsgroups match");
  char reason[200];
  std::snprintf(reason, sizeof reason, "No newsgroups matched {%.80s}", art.groups[0]);
  return refuse(reason);
}

// The Distribution header against the feed's distribution list.
int distribution_ok(const feed_record& f) {
  if (f.distrib.empty()) {
    debugmsg("feedtst: Accepted, no distribution restriction\n");
    return 1;
  }
  if (!*art.distribution) {
    debugmsg("feedtst: Accepted, no distribution in item \n");
    return 1;
  }
  dist_split();
  for (int i = 0; i < art.ndist; i++) {
    int r = distrib_match(f.distrib.c_str(), art.dist_parts[i]);
    if (r == 2) {
      debugmsg("feedtst: Distribution matched (not) %d {%s} {%s} \n", i, f.distrib.c_str(),
               art.dist_parts[i]);
      return refuse("Distribution Rule");
    }
    if (r == 1) return 1;
  }
  // No part was named. A list holding an exclusion accepts what it does not exclude, so "!local"
  // lets "usa" through; a list of plain names accepts only those names, so "world" refuses "usa".
  if (f.distrib.find('!') != std::string::npos) return 1;
  debugmsg("feedtst: No distribution match so rejecting {%s} \n", art.msgid);
  return refuse("Distribution default");
}

// The feed's compiled rules file.
int rule_set_ok(int feed, const feed_record& f) {
  if (!f.rules_set) return 1;
  long start_ms = msec_clock();
  long start_clock = cmdstat_clock();
  char reason[600] = "";
  // The lock is held for as long as rules_run reads the article's data through a raw pointer.
  str_lock(art.item);
  int ok = rules_run(f.rules_set, str_data(art.item), str_len(art.item), reason, sizeof reason);
  str_unlock(art.item);
  cmdstat_add("rules", start_ms, start_clock);
  if (!ok) {
    imsg("rules: reject %s\n", reason);
    msg_set_reason(reason);
    rules_reject_save(art.item);
    report_local(feed);
    return 0;
  }
  if (config_bool(cfg::LOG_ACCEPT)) imsg("rules: accept %s\n", reason);
  // Reached only on acceptance; after a refusal the flags keep the zeros that feedtst gave them.
  tf.skip_filter = rules_skip_filter(f.rules_set);
  tf.skip_from = rules_skip_from(f.rules_set);
  tf.skip_dup = rules_skip_dup(f.rules_set);
  return 1;
}

// Header groups kept off live feeds, and the spam test of the me feed.
int spam_ok(int feed, const feed_record& f) {
  if (tf.nospam) return 1;
  // Means that nospam did not skip this step; it is set even when a setting below ends the step
  // before spam_test is called.
  tf.spam_tested = 1;
  if (feed != 0 && f.live && *config_str(cfg::HEADER_GROUPS)) {
    for (int i = 0; i < art.ngroups; i++) {
      if (!header_groups_match(art.groups[i])) continue;
      imsg("Can't feed item if it is cross posted to header groups\n");
      return refuse("Can't feed item if it is cross posted to header groups");
    }
  }
  if (feed != 0 || !config_bool(cfg::SPAM_STOP)) return 1;
  char allow[600];
  strncpy0(allow, config_str(cfg::SPAM_ALLOWGROUPS), 599);
  // The whole test is skipped only if every group is on the allow list; one group outside it is
  // enough to have the article tested. Without the ngroups check, an article with no groups would
  // count as fully allowed.
  if (*allow && art.ngroups > 0) {
    bool all = true;
    for (int i = 0; i < art.ngroups && all; i++) all = match_list(allow, art.groups[i]);
    if (all) return 1;
  }
  char reason[600] = "";
  if (!spam_test(art.item, f.groups.empty() ? 0 : art.ngroups, reason, sizeof reason)) return 1;
  // With SPAM_TEST set, a positive result is ignored and the article accepted.
  if (config_bool(cfg::SPAM_TEST)) return 1;
  if (tf.local && config_bool(cfg::SPAM_POST_LOCAL_OK)) {
    imsg("Allowing locally posted spam to be stored, but not allowing it to feed out\n");
    // The article is accepted for storing; feed_article sees this mark, clears it and sends the
    // article to no feed.
    tf.bounce = 1;
    return 1;
  }
  msg_set_reason(reason);
  report_local(feed);
  return 0;
}

// The text a rule looks into; null when the rule loop must stop.
const char* rule_text(const feed_rule& r, char* value, int room) {
  const char* data = str_data(art.item);
  const char* place = r.place.c_str();
  if (!std::strcmp(place, "article")) return data;
  if (!std::strcmp(place, "body")) return std::strstr(data, "\r\n\r\n");
  if (!std::strcmp(place, "header") || !std::strcmp(place, "head")) {
    const char* end = std::strstr(data, "\r\n\r\n");
    if (!end) return nullptr;
    long n = end - data;
    strncpy0(value, data, n < room - 1 ? n : room - 1);
    return value;
  }
  // Other places are header names; at most 599 characters of the value are looked at.
  strncpy0(value, item_header(art.item, place), 599);
  return lib_lower(value);
}

// The accept and reject rules of newsfeeds.conf.
int rules_ok(int feed, const feed_record& f) {
  if (f.rules.empty() || !art.item || !str_data(art.item)) return 1;
  static char value[10001];
  bool default_mode = false;
  bool has_accept = false;
  int last = -1;
  char reason[700];
  str_lock(art.item);
  // -1 undecided, 0 refused, 1 accepted; the loop runs only while it is -1.
  int result = -1;
  for (size_t i = 0; i < f.rules.size() && result < 0; i++) {
    const feed_rule& r = f.rules[i];
    debugmsg("feed: Testing Rule [%d] (%s) (%s) state=%d\n", int(i), r.place.c_str(),
             r.pattern.c_str(), default_mode);
    if (!r.reject) has_accept = true;
    const char* place = r.place.c_str();
    if (!std::strcmp(place, "default")) {
      default_mode = true;
      last = r.reject;
    } else if (!std::strcmp(place, ">") || !std::strcmp(place, "<")) {
      long limit = lib_atoi(r.pattern.c_str());
      bool above = *place == '>';
      // Both limits are strict: a size equal to the limit satisfies neither ">" nor "<".
      if (above ? art.size > limit : art.size < limit) {
        last = r.reject;
        if (r.reject) {
          std::snprintf(reason, sizeof reason,
                        above ? "Reject rule (%s) < %d" : "Reject rule (%s) > %d",
                        r.pattern.c_str(), int(art.size));
          imsg("me: %s \n", reason);
        }
      }
    }
    const char* text = rule_text(r, value, sizeof value);
    if (!text) {
      result = 1;
      break;
    }
    bool found = lib_strcasestr(text, r.pattern.c_str()) != nullptr;
    // A plain rule matches when the pattern is found, a negated one when it is absent.
    if (found == bool(r.negated)) {
      debugmsg("feed: Rule didn't match (%s)\n", r.pattern.c_str());
      continue;
    }
    last = r.reject;
    if (default_mode) {
      debugmsg("feed: rule matched (%s)\n", r.pattern.c_str());
      continue;
    }
    if (!r.reject) {
      result = 1;
      break;
    }
    std::snprintf(reason, sizeof reason, "Reject rule (%s)", r.pattern.c_str());
    result = 0;
  }
  str_unlock(art.item);
  if (result == 1) return 1;
  if (result == 0) {
    msg_set_reason(reason);
  } else if (default_mode ? last == 1 : has_accept) {
    msg_set_reason(default_mode ? "Last matched rule was a reject" : "No accept rule matched");
  } else {
    return 1;
  }
  report_local(feed);
  return 0;
}

// The test of one feed on the article in art.
int feedtst(int feed) {
  const feed_record* f = feed_get(feed);
  // Cleared for each feed, so that the getters never report flags from another feed's rules.
  // Callers need to read them before the next test.
  tf.skip_filter = tf.skip_from = tf.skip_dup = 0;
  tf.spam_tested = 0;
  if (!f) return refuse("Me feed might be missing");
  if (f->onlyposts && !tf.local) {
    debugmsg("feedtst: [%d] onlyposts set and not a local post\n", feed);
    return refuse("onlyposts is set, and it's not a local post");
  }
  if (f->smtp) return refuse("Me feed might be missing");
  if (!f->ignorepath && !path_ok(feed, *f)) return 0;
  int poison = 0;
  if (!f->groups.empty() && !groups_ok(feed, *f, &poison)) return 0;
  if (!distribution_ok(*f)) return 0;
  const int result = poison ? 0 : 1;
  // Without the article only the header-level tests can run, and their result stands.
  if (!art.item) return result;

  if (!config_bool(cfg::SPAM_DEBUG)) spam_flag_set(1);
  // A mark left behind an accepted article would make a later refusal of
  // the same article look like spam.
  if ((config_bool(cfg::SPAM_LOCALONLY) && !tf.local) || tf.norules) {
    spam_flag_set(0);
    return result;
  }
  if (!rule_set_ok(feed, *f) || !spam_ok(feed, *f)) return 0;
  // Cleared before rules_ok, so that a refusal by a plain accept/reject rule is not marked as
  // spam.
  spam_flag_set(0);
  if (!rules_ok(feed, *f)) return 0;
  return result;
}

int feedtst_timed(int feed) {
  long start_ms = msec_clock();
  long start_clock = cmdstat_clock();
  int result = feedtst(feed);
  cmdstat_add("feedtst", start_ms, start_clock);
  return result;
}

}  // namespace

int feed_test_me(const char* msgid, const char* distribution, char** groups, const int* gnums,
                 const char* path, long size, string_object* item) {
  article_begin(msgid, distribution, groups, gnums, path, size, item);
  return feedtst_timed(0);
}

// Passes no group numbers, so article_begin looks them up.
int feed_test_timed(int feed, const char* msgid, const char* path, char** groups, int,
                    const char* distribution, long size, string_object* item) {
  article_begin(msgid, distribution, groups, nullptr, path, size, item);
  return feedtst_timed(feed);
}

// Returns 1 in every case, including when no feed took the article; the result says nothing about
// delivery.
int feed_article(const char* msgid, const char* distribution, char** groups, const int* gnums,
                 const char* path, long size, const char* location, string_object* item) {
  if (!item || !str_data(item)) return 1;
  const char* placeholder = config_str(cfg::PLACEHOLDER_ID);
  if (*placeholder && msgid && std::strstr(msgid, placeholder)) {
    imsg("Not feeding fake message out to other sites\n");
    return 1;
  }
  if (tf.bounce) {
    imsg("Bouncing local spam post from feeds\n");
    // Cleared at once, so that it holds back this article and not the next one.
    tf.bounce = 0;
    return 1;
  }
  const int count = feed_count();
  if (count < 2) return 1;
  // Loaded once before the loop, so that the feeds share the splits and group numbers.
  article_begin(msgid, distribution, groups, gnums, path, size, item);
  const char* where = location ? location : "";
  // Starts at 1 because feed 0 is the me feed, which feed_test_me handles.
  for (int feed = 1; feed < count; feed++) {
    const feed_record* f = feed_get(feed);
    if (f->posting && !tf.local && !config_bool(cfg::POST_ROUTE)) {
      debugmsg("feedtst: Don't route to a posting feed\n");
      continue;
    }
    if (!feedtst_timed(feed)) {
      debugmsg("feedtst: To (%s) rule rejected %s %s \n", f->site.c_str(), where, art.msgid);
      continue;
    }
    if (f->uucp) {
      uucp_add(feed, item);
    } else if (f->live) {
      live_send(feed, art.msgid, where, item);
    } else if (f->program) {
      emsg("program feeds not available on this system {%s} \n", f->site.c_str());
    } else if (!location) {
      // Not stored here: a queue line could not name it to the sender.
      debugmsg("feed: Not queued, not stored here %s %s\n", f->site.c_str(), art.msgid);
    } else {
      feed_queue(feed, art.msgid, location, 0);
    }
  }
  return 1;
}

void feed_set_local(int flag) { tf.local = flag; }
int feed_is_local() { return tf.local; }
void feed_set_nospam(int flag) { tf.nospam = flag; }
// Returns the previous value so that the caller can put it back afterwards.
int feed_set_norules(int flag) {
  int before = tf.norules;
  tf.norules = flag;
  return before;
}
int feed_spam_tested() { return tf.spam_tested; }
int feed_skip_filter() { return tf.skip_filter; }
int feed_skip_from() { return tf.skip_from; }
int feed_skip_dup() { return tf.skip_dup; }

// The first posting feed in feed order with a matching group wins, not the feed matching the first
// group.
int feed_find_posting(char** groups, int count) {
  tf.posting_chosen = -1;
  if (!feed_have_posting()) return 0;
  for (int feed = 0; feed < feed_count(); feed++) {
    const feed_record* f = feed_get(feed);
    if (!f->posting) continue;
    for (int i = 0; i < count && groups && groups[i]; i++) {
      tf.posting_chosen = feed;
      if (match_list(f->groups.c_str(), groups[i])) return 1;
    }
  }
  // The loop leaves the last feed it tried here, so a failed search must reset it.
  tf.posting_chosen = -1;
  return 0;
}

int feed_posting_chosen() { return tf.posting_chosen; }

int feed_posting_selected() {
  const feed_record* f = feed_get(tf.posting_chosen);
  return f ? f->posting : 0;
}

// The comparison is exact and case-sensitive; distribution_ok passes lower-cased parts. An
// exclusion wins wherever it stands, as a plain match is only remembered until the list ends:
// "local,!local" gives 2 for "local".
int distrib_match(const char* list, const char* d) {
  std::string_view want(d);
  if (want.size() > 90) want = want.substr(0, 90);
  int found = 0;
  for (std::string_view rest(list); !rest.empty();) {
    size_t comma = rest.find(',');
    std::string_view entry = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (entry.size() == want.size() + 1 && entry[0] == '!' && entry.substr(1) == want) return 2;
    if (entry == want) found = 1;
  }
  return found;
}
