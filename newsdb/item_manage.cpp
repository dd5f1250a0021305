/*
 * Removes stored articles and makes up the head of a group's placeholder article. Range and
 * cross-post deletion both come down to item_delete, which clears an article from the caches and
 * the store and keeps the group's count in step. Cancelling deletes nothing here: it builds a
 * control article from the original's headers and hands it to local posting. Header values arrive
 * in one buffer shared by all lookups, so they are copied out before the next lookup.
 */
#include "newsdb/item_manage.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/config.h"
#include "lib/hooks.h"
#include "lib/lib_text.h"
#include "lib/lib_time.h"
#include "lib/log.h"
#include "lib/str.h"
#include "newsdb/hcache.h"
#include "newsdb/head_cache.h"
#include "newsdb/item_access.h"
#include "newsdb/item_header.h"
#include "newsdb/xover_cache.h"
#include "newsdb/xover_rec.h"
#include "store/db_cancel.h"
#include "store/group_access.h"
#include "store/store_hooks.h"

namespace {

// 60 days of 86400 seconds, 5184000 in all; item_placeholder passes it negated to get a past date.
constexpr long PLACEHOLDER_AGE = 60L * 24 * 3600;  // the Date lies this far back
constexpr int XREF_MAX = 9000;    // characters of an Xref value read
constexpr int CANCEL_VALUE = 590; // characters of a header a cancel copies

// The name must bring its own colon and blank, as nothing is put between name and value.
void add_header(string_object* head, const char* name, const char* value) {
  str_append(head, name);
  str_append(head, value);
  str_append(head, "\r\n");
}

// A header value copied out of the shared result buffer.
void copy_header(char (&out)[CANCEL_VALUE + 1], const string_object* head, const char* name) {
  strncpy0(out, item_header(head, name), CANCEL_VALUE);
}

void reply(int ch, const char* format, const char* value) {
  // Room for a full copied header value plus up to 99 characters of the format's own text.
  char line[CANCEL_VALUE + 100];
  std::snprintf(line, sizeof line, format, value);
  chan_puts(ch, line);
}

}  // namespace

int item_delete(int group, int number) {
  xover_cache_drop(group, number);
  // A body kept for a header-only group would still be served.
  hcache_forget(group_gid(group), number);
  // The count goes down by the article, once: a count left to be
  // recounted would read as the whole span of an uncached group, gaps and
  // all.
  bool held = item_stored(group, number);
  // held was read before the cancel, because afterwards the store no longer shows the article. A
  // second delete of the same number finds it false and leaves the count alone, and a count of 0
  // never goes negative.
  if (db_cancel_item(group, number) && held && getrange(group) > 0) addrange(group, -1);
  head_cache_clear();
  return 1;
}

// Trimming to the group's own numbers keeps a very wide request from trying a delete for each
// number outside them.
int item_delete_range(int, int group, int first, int last) {
  if (first > last) return 0;
  int low = getstart(group);
  if (first < low) {
    imsg("item_delete_range : trimmed from %d->%d\n", first, low);
    first = low;
  }
  int high = getend(group);
  if (last > high) {
    imsg("item_delete_range : trimmed to %d->%d\n", last, high);
    last = high;
  }
  int tried = 0;
  for (long n = first; n <= last; n++, tried++) item_delete(group, int(n));
  // Trimming can leave nothing: 5..8 in a group whose low is 10 becomes 10..8, the loop does not
  // run and the result is 0.
  return tried > 0;
}

int delete_all(int ch, int group, int number) {
  imsg("delete_all %d %s:%d\n", group, group_name(group), number);
  string_object* head = item_head(group, number);
  if (!head) return 0;
  char xref[XREF_MAX + 1];
  // Copied before any deletion, since item_delete empties the head cache that may own this head;
  // the words below point into this copy.
  strncpy0(xref, item_header(head, "Xref:"), XREF_MAX);
  char* words[1000];
  int count = lib_tokenize(xref, words, " \t", 1000);
  for (int i = 0; i < count; i++) {
    // "misc.test:12" is cut at its last colon into the group name and the number 12.
    char* colon = std::strrchr(words[i], ':');
    if (!colon) continue;  // the host name
    *colon = 0;
    int g = group_find(words[i]);
    if (g < 0) continue;
    int n = std::atoi(colon + 1);
    char line[700];
    std::snprintf(line, sizeof line, "Kill cross post %s:%d\r\n", group_name(g), n);
    if (ch >= 0)
      chan_puts(ch, line);
    else
      imsg("%s", line);
    item_delete(g, n);
  }
  // Covers an article without an Xref; one already deleted through its Xref is not counted down
  // twice.
  item_delete(group, number);
  return 1;
}

int item_cancel(int ch, int group, int number) {
  bool moderated = ismod(group);
  string_object* head = item_head(group, number);
  if (!head) return 0;
  char id[CANCEL_VALUE + 1], from[CANCEL_VALUE + 1], sender[CANCEL_VALUE + 1];
  char subject[CANCEL_VALUE + 1], groups[CANCEL_VALUE + 1];
  // Spelled this way, the name still matches in any case but skips the cut to angle brackets that
  // item_header makes for "Message-ID".
  copy_header(id, head, "Message-id");
  copy_header(from, head, "From");
  copy_header(sender, head, "Sender");
  copy_header(subject, head, "Subject");
  copy_header(groups, head, "Newsgroups");
  reply(ch, "\t\tFrom: %s\r\n", from);
  reply(ch, "\t\tSubject: %s\r\n", subject);
  reply(ch, "\t\tNewsgroups: %s\r\n", groups);
  reply(ch, "\t\tMessage-ID: %s\r\n", id);

  string_object* article = str_new();
  str_printf(article, "From: %s\r\n", from);
  if (*sender) str_printf(article, "Sender: %s\r\n", sender);
  str_printf(article, "Subject: Re: %s\r\n", subject);
  str_printf(article, "Newsgroups: %s\r\n", groups);
  str_printf(article, "Control: cancel %s\r\n", id);
  if (moderated) str_printf(article, "Approved: %s\r\n", from);
  // The empty line ends the head, and the line after it gives the cancel a body, which
  // item_body_ok demands under REJECT_EMPTY.
  str_append(article, "\r\n");
  str_printf(article, "Cancelling message %s\r\n", id);
  int posted = post_local(ch, article, "");
  str_free(article);
  reply(ch, posted ? "\tArticle %s cancelled\r\n" : "Unable to cancel article %s\r\n", id);
  return posted;
}

int item_init() {
  xover_fields_init();
  head_cache_clear();
  return 1;
}

void item_placeholder(string_object* head, int g) {
  str_set(head, "");
  add_header(head, "From: ", config_str(cfg::FROM));
  const char* subject = config_str(cfg::NOCACHED_SUBJECT);
  add_header(head, "Subject: ", *subject ? subject : "Group download in progress...");
  add_header(head, "Date: ", date_text_at(-PLACEHOLDER_AGE));
  const char* path = config_str(cfg::PLACEHOLDER_PATH);
  if (*path) add_header(head, "Path: ", path);
  add_header(head, "Expires: ", date_text());
  // check_body_and_reply looks for this same id in References to refuse replies to the
  // placeholder; with no id set, that test is off too.
  const char* id = config_str(cfg::PLACEHOLDER_ID);
  if (*id) add_header(head, "Message-ID: ", id);
  str_append(head, "Distribution: local\r\nFollowup-To: local.news\r\n");
  if (g >= 0) add_header(head, "Newsgroups: ", group_name(g));
}
