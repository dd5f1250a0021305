// Feed selection per article: the feed test (feedtst) of one feed, the me
// test before an article is stored and feed_article, which hands a stored
// article to every other feed that wants it.
//
// An article is described by its message-id, Distribution value (may be
// empty), a null-terminated list of group names (Newsgroups order), an
// optional matching list of group numbers, its Path value, its size, its
// location text ("group:number:fid:offset:length:area:pile", or
// "#local:%d") and the article itself (null: header-level tests only).
//
// The test runs the Path, cross-post, size, group, distribution, rule-set,
// spam and accept/reject tests in that order; a refusal sets its reason with
// msg_set_reason. Path and Distribution are split once per article, not
// once per feed. The flags below are process-wide: set by the callers
// around their calls. Not re-entrant; single-threaded.
#pragma once

#include "lib/hooks.h"

// Declared in lib/hooks.h, as the news database calls them:
//   feed_test_me -> 1 accept, 0 refuse (reason in msg_reason());
//   feed_article: routes a stored article to feeds 1 .. count - 1;
//   feed_test_timed: the test of one feed, timed as "feedtst" (flags unused);
//   feed_set_nospam, feed_set_norules, feed_spam_tested.

void feed_set_local(int flag);
int feed_is_local();
// The feed test takes what it meets within the scope as a local post, and
// the flag is what it was before however the scope is left.
struct feed_local_scope {
  int before;
  feed_local_scope() : before(feed_is_local()) { feed_set_local(1); }
  ~feed_local_scope() { feed_set_local(before); }
  feed_local_scope(const feed_local_scope&) = delete;
  feed_local_scope& operator=(const feed_local_scope&) = delete;
};
// Skip flags of the last rule-set run, for the spam filter.
int feed_skip_filter();
int feed_skip_from();
int feed_skip_dup();

// 1 when a posting feed takes one of the first count groups; the feed is
// remembered for feed_posting_chosen and feed_posting_selected.
int feed_find_posting(char** groups, int count);
// The chosen posting feed, -1 none.
int feed_posting_chosen();
// The chosen feed's posting flag; 0 when none.
int feed_posting_selected();

// 2 the list excludes d ("!d"), 1 names it, 0 does not name it. Entries are
// whole comma-separated items.
int distrib_match(const char* list, const char* d);
