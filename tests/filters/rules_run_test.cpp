// Rule sets in the feed test and the manager word rules_reload: a feed's
// rules decide what it gets, a refusal keeps a copy, the skip flags come
// from the set that ran, and a reload installs changed files but keeps a
// feed's rules when its file no longer compiles.
#include <gtest/gtest.h>

#include <string>

#include "feeds/feed.h"
#include "filters/rules.h"
#include "filters/spam.h"
#include "lib/manager_password.h"
#include "lib/msg.h"
#include "lib/str.h"
#include "tests/nntp/ncmd_fixture.h"
#include "tests/support/log_capture.h"

namespace {

// Runs rule sets the way the feeds use them. A test writes rules files, names them in
// newsfeeds.conf through feeds(), and feed_load() compiles them into the feed records; test() then
// offers an article to one feed and returns 1 for accepted or 0 for refused, with the cause in
// msg_reason(). The article stays in item, from where feed_article() can queue it. Flag values
// belong to the set that ran last, so the order of the test() calls matters wherever skip flags
// are read.
struct rules_run_test : ncmd_test {
  string_object* item = str_new();

  void SetUp() override {
    setup("127.0.0.1:rp:::*\n", "comp.lang.c 0 1 y\nmisc.test 0 1 y\nalt.test 0 1 y\n",
          "SPAM_KEEPN 1\n");
    // The reload test sends its command through fcmd, which takes the manager password.
    ASSERT_EQ(manager_password_set("Pa55word"), 1);
  }
  ~rules_run_test() override { str_free(item); }
  // A table without rules files, so that no compiled set outlives the test.
  void TearDown() override { feeds("site me\n  groups *\n"); }

  void feeds(const std::string& text) {
    dir.write("t_CONFIG/newsfeeds.conf", text);
    ASSERT_EQ(feed_load(), 1);
  }
  // Returns the path of the file, ready for the rules line of a site.
  std::string rules(const std::string& name, const std::string& text) {
    return dir.write("t_CONFIG/" + name, text);
  }
  // The test of one feed on an article of this group and subject.
  int test(int feed, const char* group, const std::string& subject = "hello") {
    std::string t = "Path: a!b\r\nFrom: p@example.org\r\nNewsgroups: " + std::string(group) +
                    "\r\nSubject: " + subject + "\r\nMessage-ID: <r@x>\r\n\r\nbody\r\n";
    str_set_bytes(item, t.data(), long(t.size()));
    // The group list is an array of writable char pointers ended by null, so the name is copied
    // into a local string that lives until the call returns.
    std::string g = group;
    char* groups[] = {g.data(), nullptr};
    // Set before each run so that a reason left by an earlier refusal cannot pass for a new one.
    msg_set_reason("No reason");
    return feed_test_timed(feed, "<r@x>", "a!b", groups, 0, "", long(t.size()), item);
  }
};

TEST_F(rules_run_test, a_feed_gets_only_what_its_rules_accept) {
  std::string peer = rules("peer.rules", "if (match(newsgroups, \"alt.*\")) reject \"no alt\"\n");
  std::string me = rules("me.rules", "if (isin(subject, \"forbidden\")) reject \"bad subject\"\n");
  feeds("site me\n groups *\n rules " + me + "\nsite peer\n groups *\n rules " + peer + "\n");
  log_capture log;
  EXPECT_EQ(test(1, "comp.lang.c"), 1);
  EXPECT_EQ(test(1, "alt.test"), 0);
  EXPECT_STREQ(msg_reason(), "line 1: no alt");
  // The article just refused for peer passes here: each feed is judged by its own rules only.
  EXPECT_EQ(test(0, "alt.test"), 1);
  EXPECT_EQ(test(0, "comp.lang.c", "a forbidden word"), 0);
  EXPECT_STREQ(msg_reason(), "line 1: bad subject");
  std::string text = log.text();
  EXPECT_NE(text.find("rules: reject line 1: no alt\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Rule rejected message stored as (" + std::string(work_path("rules_1.tmp")) + ")"),
            std::string::npos);
  // SPAM_KEEPN 1: two names in turn, written at the flush.
  spam_copies_flush();
  // The copy of the first refusal went to rules_1.tmp, so this second one is under the other name.
  EXPECT_NE(read_file(work_path("rules_2.tmp")).find("Subject: a forbidden word\r\n"),
            std::string::npos);

  // A stored article goes to the peer's queue unless its rules refuse it.
  for (const char* g : {"comp.lang.c", "alt.test"}) {
    // Called only to fill item, so the result is ignored.
    test(0, g);  // the article of this group in item
    std::string gr = g;
    char* groups[] = {gr.data(), nullptr};
    feed_article("<r@x>", "", groups, nullptr, "a!b", str_len(item),
                 (gr + ":5:1:2:3:0:0").c_str(), item);
  }
  // Queue entries are buffered and reach the file only with the flush.
  feed_flush();
  // One line for two articles: feed_article() ran the peer's rules itself and left out alt.test.
  EXPECT_EQ(read_file(work_path("peer.feed")), "<r@x> comp.lang.c:5:1:2:3:0:0\n");
}

TEST_F(rules_run_test, skip_flags_come_from_the_set_that_ran) {
  // The two flags in front push the skip flags of this set to higher indexes, while skip_filter is
  // 0 in the other. Looking up a flag with the index of the wrong set would therefore read some
  // other flag, which the checks below would notice.
  std::string a = rules("a.rules", "setflag(other)\nsetflag(x)\nsetflag(skip_dup)\n");
  std::string b = rules("b.rules", "setflag(skip_filter)\n");
  feeds("site me\n groups *\n rules " + a + "\nsite peer\n groups *\n rules " + b + "\n");
  const rule_set* sa = feed_get(0)->rules_set;
  const rule_set* sb = feed_get(1)->rules_set;
  ASSERT_NE(sa, nullptr);
  ASSERT_NE(sb, nullptr);
  EXPECT_NE(sa->skip_filter, sb->skip_filter);
  EXPECT_EQ(test(1, "comp.lang.c"), 1);
  EXPECT_EQ(feed_skip_filter(), 1);
  EXPECT_EQ(feed_skip_dup(), 0);
  // Set a does set skip_dup, but the current flag values come from b, so a question about a is
  // answered with 0.
  EXPECT_EQ(rules_skip_dup(sa), 0);  // a did not run last
  EXPECT_EQ(test(0, "comp.lang.c"), 1);
  EXPECT_EQ(feed_skip_filter(), 0);
  EXPECT_EQ(feed_skip_dup(), 1);
  EXPECT_EQ(feed_skip_from(), 0);
}

TEST_F(rules_run_test, a_reload_installs_changed_files_and_keeps_a_broken_ones_rules) {
  std::string me = rules("me.rules", "reject \"old rules\"\n");
  std::string peer = rules("peer.rules", "reject \"peer old\"\n");
  feeds("site me\n groups *\n rules " + me + "\nsite peer\n groups *\n rules " + peer + "\n");
  EXPECT_EQ(test(0, "comp.lang.c"), 0);
  EXPECT_STREQ(msg_reason(), "line 1: old rules");

  rules("me.rules", "# new\nreject \"new rules\"\n");
  rules("peer.rules", "if (nosuch()) reject \"broken\"\n");
  // Written before the command because the reload reads the score words as well; score_count()
  // confirms it at the end.
  dir.write("t_WORKAREA/filter.scr", "5:hello\n");
  std::string reply = cmd("fcmd Pa55word rules_reload");
  // During the reload the compiler's messages go to the client with CRLF ends, and tracing is on,
  // so even the comment line is reported.
  EXPECT_NE(reply.find("Compiling " + me + "\r\ntfilter: Compile # new\r\n"
                       "tfilter: Compile reject \"new rules\"\r\n"),
            std::string::npos)
      << reply;
  EXPECT_NE(reply.find("No such function (nosuch) on line 1\r\n"), std::string::npos);
  EXPECT_NE(reply.find("tfilter: " + peer + " did not compile, peer keeps its previous rules\r\n"),
            std::string::npos);
  // One file that does not compile changes neither the final answer nor the update of the other
  // feed.
  EXPECT_EQ(reply.substr(reply.size() - 15), "281 Completed\r\n");

  EXPECT_EQ(test(0, "comp.lang.c"), 0);
  EXPECT_STREQ(msg_reason(), "line 2: new rules");
  // The broken file is still on disk, yet the set compiled from the earlier text goes on refusing.
  EXPECT_EQ(test(1, "comp.lang.c"), 0);
  EXPECT_STREQ(msg_reason(), "line 1: peer old");
  EXPECT_EQ(score_count(), 1);
  // Messages go to the log again.
  EXPECT_EQ(rules_tracing(), 0);
  // A reload that left its own print function installed would send later rule messages to a client
  // that may be gone.
  EXPECT_NE(rules_get_output(), rules_trace_print);
}

TEST_F(rules_run_test, score_words_count_in_rules) {
  dir.write("t_WORKAREA/filter.scr", "10:casino\n4:winner\n");
  std::string r = rules("score.rules",
                        "score_all(total)\nscore_one(first)\n"
                        "if (get(total) > 17) reject \"score\"\n"
                        "if (get(first) = 4) reject \"first\"\n");
  feeds("site me\n groups *\n rules " + r + "\n");
  EXPECT_EQ(test(0, "comp.lang.c", "casino casino"), 0);
  EXPECT_STREQ(msg_reason(), "line 3: score");
  EXPECT_EQ(test(0, "comp.lang.c", "winner at the casino"), 0);
  EXPECT_STREQ(msg_reason(), "line 4: first");
  EXPECT_EQ(test(0, "comp.lang.c", "nothing"), 1);
}

TEST_F(rules_run_test, a_run_without_a_set_or_text) {
  char reason[100];
  // No set means accept, and the reason buffer is filled all the same.
  EXPECT_EQ(rules_run(nullptr, "x", 1, reason, sizeof reason), 1);
  EXPECT_STREQ(reason, "No Rule Applied");
  log_capture log;
  scoreall(3);
  EXPECT_NE(log.text().find("score: scoreall - the item pointer was null\n"), std::string::npos);
  // Both numbers lie outside the 291 flags a set can have. The calls must change nothing, and
  // reading such a flag gives 0.
  rules_act_add(300, 1);
  rules_act_set(-1, 1);
  EXPECT_EQ(rules_flag_value(300), 0);
}

}  // namespace
