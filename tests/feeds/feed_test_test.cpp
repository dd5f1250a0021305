// Feed selection per article: the order and reasons of the feed test, the
// distribution and rule tests, and the routing of stored articles.
#include "feeds/feed_test.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "feeds/feed.h"
#include "lib/msg.h"
#include "lib/str.h"
#include "server/incoming.h"
#include "tests/feeds/feed_fixture.h"

namespace {

// An article with these groups, Path, Subject and body.
struct test_article {
  std::string msgid = "<a1@example.org>";
  std::vector<std::string> group_names = {"comp.lang.c"};
  std::string path = "origin.example!poster";
  // Handed to the feed calls as a separate argument; text() writes no Distribution header, so a
  // stored item never shows it.
  std::string distribution;
  std::string subject = "hello";
  std::string body = "just text\r\n";
  // Goes into the head just before the blank line, so whatever is put here must end with its own
  // CR LF, or the head would not be closed.
  std::string extra_head;

  // The pointers lead into the strings of group_names, and a null ends the list. They hold only
  // while this article lives and its group_names is unchanged; with no groups the list is just the
  // null.
  std::vector<char*> groups() {
    std::vector<char*> v;
    for (std::string& g : group_names) v.push_back(g.data());
    v.push_back(nullptr);
    return v;
  }
  // Builds the article as it would be stored. Groups are joined by a comma without a space:
  // "comp.lang.c" and "misc.test" give "Newsgroups: comp.lang.c,misc.test".
  std::string text() const {
    std::string list;
    for (const std::string& g : group_names) list += (list.empty() ? "" : ",") + g;
    return "Path: " + path + "\r\nNewsgroups: " + list + "\r\nSubject: " + subject +
           "\r\nMessage-ID: " + msgid + "\r\n" + extra_head + "\r\n" + body;
  }
};

class Selection : public FeedTest {
 protected:
  // Owned by the fixture: make() replaces it and TearDown() frees the last one. It stays null in
  // tests that use header-level checks only.
  string_object* item = nullptr;

  void TearDown() override {
    if (item) str_free(item);
    // The local flag outlives a test, and some tests end with it set or could stop early at a
    // failed ASSERT. Clearing it here keeps the next test's articles from counting as local posts.
    feed_set_local(0);
    FeedTest::TearDown();
  }

  // Frees the previous item first, so a pointer from an earlier call is dead after the next one.
  // The length is passed explicitly, taken from the built text.
  string_object* make(const test_article& a) {
    if (item) str_free(item);
    item = str_new();
    std::string t = a.text();
    str_set_bytes(item, t.data(), long(t.size()));
    return item;
  }

  // The test of one feed; with_item = false: header-level tests only.
  int test(int feed, test_article a, bool with_item = false, long size = 0) {
    // The pointers refer to the by-value copy of the article, which lives until this call returns.
    auto groups = a.groups();
    string_object* it = with_item ? make(a) : nullptr;
    // Zero stands for the real length of the text. Any other value is only claimed to the feed
    // test, so a size limit can be tried without building a large article.
    if (size == 0) size = long(a.text().size());
    // An accepted article leaves the reason alone, so "No reason" afterwards means that nothing
    // refused it. Without this reset the reason of an earlier case could be mistaken for this
    // one's.
    msg_set_reason("No reason");
    return feed_test_timed(feed, a.msgid.c_str(), a.path.c_str(), groups.data(), 0,
                           a.distribution.c_str(), size, it);
  }

  // Takes an article through the routing of all loaded feeds instead of testing one feed. The
  // location is the text expected after the message-id in a queue line.
  void route(test_article a, const char* location = "comp.lang.c:5:1:2:3:0:0") {
    auto groups = a.groups();
    make(a);
    feed_article(a.msgid.c_str(), a.distribution.c_str(), groups.data(), nullptr, a.path.c_str(),
                 long(a.text().size()), location, item);
  }
};

TEST_F(Selection, PathCrossPostSizeAndGroups) {
  // Feeds are numbered in the order of their site lines: 0 is me, 1 peer.example, 2 short and 3
  // blind. The cases below use these numbers.
  ASSERT_EQ(load("site me\n groups *,@alt.*\n"
                 "site peer.example\n exclude bad.*,worse.example groups comp.*,@alt.*\n"
                 "   maxcross 2 maxsize 500\n"
                 "site short\n path_max 3 groups *\n"
                 "site blind\n ignorepath groups comp.*\n"),
            1);
  struct Case {
    int feed;
    const char* path;
    std::vector<std::string> groups;
    long size;
    int result;
    const char* reason;
  };
  // The limits are crossed by one: three groups against maxcross 2 (two pass further down), 501
  // bytes against maxsize 500, and four path entries against path_max 3, where "a!b!c" with three
  // still passes. "Bad.Host" shows that excludes ignore case, and "me!me" that feed 0 is not
  // refused for its own name in the path.
  const std::vector<Case> cases = {
      {1, "a.example!poster", {"comp.lang.c"}, 100, 1, "No reason"},
      {1, "a.example!peer.example!poster", {"comp.lang.c"}, 100, 0, "Site already in path"},
      {1, "a.example,peer.example", {"comp.lang.c"}, 100, 0, "Site already in path"},
      {1, "Bad.Host!poster", {"comp.lang.c"}, 100, 0, "Site already in path"},
      {1, "worse.example!poster", {"comp.lang.c"}, 100, 0, "Site already in path"},
      {0, "me!me!poster", {"comp.lang.c"}, 100, 1, "No reason"},
      {1, "a!b", {"comp.lang.c", "comp.lang.go", "misc.test"}, 100, 0,
       "Cross posted to too many groups"},
      {1, "a!b", {"comp.lang.c"}, 501, 0, "Item too big"},
      {1, "a!b", {"misc.test"}, 100, 0, "No newsgroups matched {misc.test}"},
      {1, "a!b", {}, 100, 0, "No newsgroups match"},
      {1, "a!b", {"misc.test", "comp.lang.c"}, 100, 1, "No reason"},
      // A group refused by "@" refuses the article, even after a wanted one.
      {1, "a!b", {"comp.lang.c", "alt.binaries.x"}, 100, 0, "No newsgroups matched {comp.lang.c}"},
      {0, "a!b", {"alt.binaries.x"}, 100, 0, "No newsgroups matched {alt.binaries.x}"},
      {2, "a!b!c", {"misc.test"}, 100, 1, "No reason"},
      {2, "a!b!c!d", {"misc.test"}, 100, 0, "Path too long [2] npath 4 > path_max 3"},
      {3, "blind!peer!x", {"comp.bad"}, 100, 1, "No reason"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.feed) + " " + c.path);
    test_article a;
    a.path = c.path;
    a.group_names = c.groups;
    EXPECT_EQ(test(c.feed, a, false, c.size), c.result);
    EXPECT_STREQ(msg_reason(), c.reason);
  }
}

TEST_F(Selection, MeContinueRefusesAPoisonedArticleWhateverFollows) {
  ASSERT_EQ(load("site me\n groups *,@alt.*\n", "ME_CONTINUE true\n"), 1);
  test_article a;
  // The refused group comes first here, so a wanted group after it must not rescue the article.
  // The last check sends misc.test alone, which proves that the refusal came from the alt group.
  a.group_names = {"alt.binaries.x", "misc.test"};
  EXPECT_EQ(test(0, a), 0);
  EXPECT_EQ(test(0, a, true), 0);
  a.group_names = {"misc.test"};
  EXPECT_EQ(test(0, a, true), 1);
}

TEST_F(Selection, Distributions) {
  struct Case {
    const char* list;
    const char* distribution;
    int result;
    const char* reason;
  };
  // In "fr, uk" the second name matches although a space precedes it. One listed name is enough,
  // so the unlisted "fr" does no harm there.
  const Case cases[] = {
      {"world,uk", "uk", 1, "No reason"},
      {"world,uk", "fr, uk", 1, "No reason"},
      {"world,uk", "fr", 0, "Distribution default"},
      {"world,!local", "local", 0, "Distribution Rule"},
      {"world,!local", "fr", 1, "No reason"},  // a list with "!" passes the unnamed
      {"world", "", 1, "No reason"},            // no Distribution header
      {"fuk,world", "uk", 0, "Distribution default"},  // whole entries only
      {"world,UK", "Uk", 1, "No reason"},  // both sides are lower-cased
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.list) + " / " + c.distribution);
    // Each case loads a fresh configuration, and the feed under test is again number 1.
    ASSERT_EQ(load("site me\n groups *\nsite peer\n distrib " + std::string(c.list) +
                   " groups *\n"),
              1);
    test_article a;
    a.distribution = c.distribution;
    EXPECT_EQ(test(1, a), c.result);
    EXPECT_STREQ(msg_reason(), c.reason);
  }
}

TEST(DistribMatch, WholeEntries) {
  struct Case {
    const char* list;
    const char* d;
    int result;
  };
  // The result is 1 for a plain entry, 2 for one with "!", and 0 when the name is not listed. In
  // "uk,!uk" both forms are present and the "!" entry decides. The trailing comma in "world,uk,"
  // does not hide the entry before it.
  const Case cases[] = {
      {"world,uk", "uk", 1}, {"world,!uk", "uk", 2}, {"uk,!uk", "uk", 2}, {"fuk", "uk", 0},
      {"!fuk", "uk", 0},     {"", "uk", 0},          {"world,uk,", "uk", 1},
  };
  for (const Case& c : cases) EXPECT_EQ(distrib_match(c.list, c.d), c.result) << c.list;
}

TEST_F(Selection, AcceptAndRejectRules) {
  struct Case {
    const char* rules;
    const char* subject;
    const char* body;
    long size;
    int result;
    const char* reason;
  };
  // The first two cases hold the same rules in opposite order. With the reject first it decides at
  // once and is named in the reason; after a default rule the last match decides, so the reason
  // names no pattern. A size of 0 means the real length, while 200000 is only claimed for a short
  // body.
  const Case cases[] = {
      {" reject subject money\n accept default x\n", "MONEY now", "text\r\n", 0, 0,
       "Reject rule (money)"},
      {" accept default x\n reject subject money\n", "MONEY now", "text\r\n", 0, 0,
       "Last matched rule was a reject"},
      {" accept default x\n reject subject money\n", "hello", "text\r\n", 0, 1, "No reason"},
      {" reject subject money\n reject body viagra\n", "hello", "text\r\n", 0, 1, "No reason"},
      {" reject subject money\n reject body viagra\n", "hello", "buy VIAGRA\r\n", 0, 0,
       "Reject rule (viagra)"},
      {" reject header viagra\n", "viagra", "text\r\n", 0, 0, "Reject rule (viagra)"},
      {" reject header viagra\n", "hello", "viagra\r\n", 0, 1, "No reason"},
      {" accept subject hello\n", "other", "text\r\n", 0, 0, "No accept rule matched"},
      {" accept subject hello\n reject body text\n", "Hello", "text\r\n", 0, 1, "No reason"},
      {" accept subject !spam\n", "hello", "text\r\n", 0, 1, "No reason"},
      {" accept subject !spam\n", "spam offer", "text\r\n", 0, 0, "No accept rule matched"},
      {" accept article \"two words\"\n", "x", "has two words\r\n", 0, 1, "No reason"},
      // A size rule decides only after a default rule.
      {" reject > 100000\n", "x", "text\r\n", 200000, 1, "No reason"},
      {" reject default x\n reject > 100000\n", "x", "text\r\n", 200000, 0,
       "Last matched rule was a reject"},
      {" reject default x\n reject > 100000\n accept default y\n", "x", "text\r\n", 200000, 1,
       "No reason"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.rules) + c.subject);
    // The rules are appended to the block of the last site, so they belong to feed 1 and leave me
    // without any.
    ASSERT_EQ(load("site me\n groups *\nsite peer\n groups *\n" + std::string(c.rules)), 1);
    test_article a;
    a.subject = c.subject;
    a.body = c.body;
    EXPECT_EQ(test(1, a, true, c.size), c.result);
    EXPECT_STREQ(msg_reason(), c.reason);
    // Without the article only the header-level tests run.
    EXPECT_EQ(test(1, a, false, c.size), 1);
  }
}

TEST_F(Selection, OnlypostsAndSmtpFeedsTakeNoPeerArticles) {
  ASSERT_EQ(load("site me\n groups *\nsite posts\n onlyposts groups *\nsite mail\n groups *\n"
                 " type smtp\n"),
            1);
  test_article a;
  EXPECT_EQ(test(1, a), 0);
  EXPECT_STREQ(msg_reason(), "onlyposts is set, and it's not a local post");
  feed_set_local(1);
  EXPECT_EQ(test(1, a), 1);
  // Being local is enough for the onlyposts feed but not for the smtp feed, which still refuses.
  EXPECT_EQ(test(2, a), 0);
  EXPECT_STREQ(msg_reason(), "Me feed might be missing");
  // The flag must be off before the scopes are tried, or it would hide whether a scope makes the
  // post local by itself.
  feed_set_local(0);
  // A local scope makes the post local within it only, and an inner one
  // leaves the outer local however it ends.
  {
    feed_local_scope local;
    EXPECT_EQ(test(1, a), 1);
    // The inner scope ends when the lambda returns, after its test has run. The check after the
    // call then sees whether the outer scope is still in force.
    auto inner = [&] {
      feed_local_scope again;
      return test(1, a);
    };
    EXPECT_EQ(inner(), 1);
    EXPECT_TRUE(feed_is_local());
  }
  EXPECT_FALSE(feed_is_local());
  EXPECT_EQ(test(1, a), 0);
}

TEST_F(Selection, StoredArticlesAreQueuedForTheSitesThatWantThem) {
  ASSERT_EQ(load("site me\n groups *\n"
                 "site peer.example\n groups comp.*\n"
                 "site misc.example\n groups misc.*\n"
                 "site postfeed\n posting groups *\n",
                 "PLACEHOLDER_ID <placeholder@here>\n"),
            1);
  test_article a;
  route(a);
  // This article and the next two must leave no line in any queue: one has the peer in its path,
  // one carries the placeholder id within its message-id, and one has a null location because it
  // was not stored.
  a.msgid = "<looped@x>";
  a.path = "peer.example!x";
  route(a);
  a.msgid = "<fake-<placeholder@here>>";
  a.path = "x";
  route(a);
  a.msgid = "<notstored@x>";
  auto groups = a.groups();
  make(a);
  feed_article(a.msgid.c_str(), "", groups.data(), nullptr, "x", 10, nullptr, item);
  // From here on the article counts as a local post, which is what lets the posting feed take it
  // as well.
  feed_set_local(1);
  a.msgid = "<local@x>";
  route(a, "comp.lang.c:6:1:2:3:0:0");
  // Queued lines may still be held in memory, so they are flushed before the files are read.
  feed_flush();
  // The whole file is compared, so a line too many fails as well as a missing one. The dot of the
  // site name becomes an underscore in the file name.
  EXPECT_EQ(read_work("peer_example.feed"),
            "<a1@example.org> comp.lang.c:5:1:2:3:0:0\n<local@x> comp.lang.c:6:1:2:3:0:0\n");
  EXPECT_FALSE(file_present(work("misc_example.feed")));
  // A posting feed takes local posts only.
  EXPECT_EQ(read_work("postfeed.feed"), "<local@x> comp.lang.c:6:1:2:3:0:0\n");
}

TEST_F(Selection, PostRouteSendsPeerArticlesToPostingFeeds) {
  ASSERT_EQ(load("site me\n groups *\nsite postfeed\n posting groups *\n", "POST_ROUTE true\n"), 1);
  // The local flag is not set here, so only POST_ROUTE can account for the line in the posting
  // feed's queue.
  route(test_article{});
  feed_flush();
  EXPECT_EQ(read_work("postfeed.feed"), "<a1@example.org> comp.lang.c:5:1:2:3:0:0\n");
}

TEST_F(Selection, LiveFeedsAreRefusedArticlesOfHeaderOnlyGroups) {
  ASSERT_EQ(load("site me\n groups *\nsite live\n groups *\n type live\n",
                 "HEADER_GROUPS alt.*\n"),
            1);
  test_article a;
  // The feed's pattern "*" takes both groups; alt.binaries.x alone matches HEADER_GROUPS, and that
  // one match refuses the whole article.
  a.group_names = {"misc.test", "alt.binaries.x"};
  EXPECT_EQ(test(1, a, true), 0);
  EXPECT_STREQ(msg_reason(), "Can't feed item if it is cross posted to header groups");
  EXPECT_EQ(feed_spam_tested(), 1);
  // With nospam set the same article passes and feed_spam_tested() goes back to 0. The fixture
  // does not reset this switch, so the test clears it at its end.
  feed_set_nospam(1);
  EXPECT_EQ(test(1, a, true), 1);
  EXPECT_EQ(feed_spam_tested(), 0);
  feed_set_nospam(0);
}

TEST_F(Selection, FindPostingChoosesTheFirstPostingFeedThatTakesAGroup) {
  ASSERT_EQ(load("site me\n groups *\nsite plain\n groups *\n"
                 "site p1\n posting groups comp.*\nsite p2\n posting groups misc.*\n"),
            1);
  struct Case {
    std::vector<std::string> groups;
    int result, chosen, selected;
  };
  // Feed 1 wants every group but is not a posting feed, so it is passed over: misc.test gives feed
  // 3. For local.general and comp.lang.c the first group suits no posting feed and the second
  // gives feed 2. When nothing fits, the chosen feed is -1.
  const std::vector<Case> cases = {
      {{"misc.test"}, 1, 3, 1},
      {{"local.general", "comp.lang.c"}, 1, 2, 1},
      {{"local.general"}, 0, -1, 0},
  };
  for (const Case& c : cases) {
    test_article a;
    a.group_names = c.groups;
    auto groups = a.groups();
    // The count leaves out the null that ends the list.
    EXPECT_EQ(feed_find_posting(groups.data(), int(c.groups.size())), c.result);
    EXPECT_EQ(feed_posting_chosen(), c.chosen);
    EXPECT_EQ(feed_posting_selected(), c.selected);
  }
  ASSERT_EQ(load("site me\n groups *\nsite p\n type posting groups *\n"), 1);
  test_article a;
  auto groups = a.groups();
  EXPECT_EQ(feed_find_posting(groups.data(), 1), 0);  // only the flag word counts
}

TEST_F(Selection, AnAcceptedArticleLeavesNoSpamMark) {
  // The early accept of SPAM_LOCALONLY for a peer's article, and the accept
  // after every stage: a later refusal of the article is no spam refusal.
  struct Case {
    const char* settings;
  };
  const Case cases[] = {{"SPAM_LOCALONLY true\n"}, {""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    ASSERT_EQ(load("site me\n groups *\n", c.settings), 1);
    // Discards a mark left by earlier work, so the check below speaks only of the article tested
    // in between.
    spam_flag_take();
    // The item is passed along so that the stages which read the article run too, not just the
    // header-level tests.
    EXPECT_EQ(test(0, test_article{}, true), 1);
    EXPECT_EQ(spam_flag_take(), 0);
  }
}

}  // namespace
