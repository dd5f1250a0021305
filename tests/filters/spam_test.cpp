// The spam filter: duplicate bodies, phrases, senders and subjects, aging,
// the allow lists, the kept copies and the sender table's limits.
#include "filters/spam.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "feeds/feed.h"
#include "lib/msg.h"
#include "lib/str.h"
#include "tests/feeds/feed_fixture.h"

namespace {

// An article with usable defaults. Tests change just the fields they are about, so that the other
// counters of the filter stay out of play.
struct post {
  std::string from = "Poster <poster@example.org>";
  std::string subject = "hello";
  std::string body = "a body of some length, long enough to count as one\r\nlast line\r\n";
  // Further head lines. Each must end with its own CRLF, because the empty line that closes the
  // head follows directly.
  std::string extra;

  std::string text() const {
    return "Path: a!b\r\nFrom: " + from + "\r\nNewsgroups: misc.test\r\nSubject: " + subject +
           "\r\nMessage-ID: <x@y>\r\n" + extra + "\r\n" + body;
  }
};

// Owns the string object that holds the article under test. After a call, item still contains the
// last article and reason the last refusal, and some tests read both.
struct SpamTest : FeedTest {
  string_object* item = str_new();
  char reason[600] = "";

  ~SpamTest() override { str_free(item); }

  // Can be called several times in one test, since it loads the configuration again and resets the
  // filter's counts. Anything a test sets itself, such as the host or the block limits, has to be
  // set after this call, which overwrites it.
  void setup(const std::string& settings, const std::string& feeds = "site me\n groups *\n") {
    ASSERT_EQ(load(feeds, "SPAM_STOP true\n" + settings), 1);
    // Block limits are state of the filter, not of the fixture. Without this line the small ones
    // set by the sender table test would carry over to later tests.
    spam_set_blocks(0, 0);
    spam_reset();
    spam_set_host("peer.example");
  }
  // Returns what spam_test returns, 1 for spam and 0 for none. groups is the number of groups the
  // article counts as posted to.
  int test(const post& p, int groups = 1) {
    std::string t = p.text();
    str_set_bytes(item, t.data(), long(t.size()));
    // Emptied first, so that an accepted article does not show the reason of the one before.
    reason[0] = 0;
    return spam_test(item, groups, reason, sizeof reason);
  }
  // The me-feed test of the whole feed test, with its reason.
  int feed_me(const post& p) {
    std::string t = p.text();
    str_set_bytes(item, t.data(), long(t.size()));
    // The list takes pointers to writable characters, so the name needs an array of its own. The
    // null pointer after it ends the list.
    char group[] = "misc.test";
    char* groups[] = {group, nullptr};
    // Puts a known text in place, so a reason left by an earlier call cannot pass for the result
    // of this one.
    msg_set_reason("No reason");
    return feed_test_me("<x@y>", "", groups, nullptr, "a!b", long(t.size()), item);
  }
};

// A different sender for each number keeps the limit per sender from being reached while another
// limit is tested.
std::string numbered_from(int i) { return "user" + std::to_string(i) + "@example.org"; }

// The first copy starts the entry with no hits, and each further one adds a hit. The seventh thus
// arrives at 6 hits, which already meets SPAM_DUP_HITS 6. SPAM_KEEPN -1 leaves no names for kept
// copies, by the rule of one name more than the setting.
TEST_F(SpamTest, the_seventh_copy_of_a_body_within_the_hour_is_spam) {
  setup("SPAM_DUP_HITS 6\nSPAM_KEEPN -1\n");
  log_capture log;
  for (int i = 0; i < 6; i++) {
    post p;
    p.from = numbered_from(i);
    p.subject = "subject " + std::to_string(i);
    EXPECT_EQ(test(p), 0) << i << " " << reason;
  }
  post p;
  p.from = numbered_from(7);
  EXPECT_EQ(test(p), 1);
  // Only the beginning is compared. What follows the bracket is left open.
  EXPECT_EQ(std::string(reason).rfind("spam_dup_hits, hits=6 cross=6 (", 0), 0u) << reason;
  EXPECT_NE(log.text().find("reject spam (spam_dup_hits, hits=6"), std::string::npos);
  EXPECT_EQ(spam_counts().dup, 1);
  // All seven articles count as tested, but just the refused one as a duplicate.
  EXPECT_EQ(spam_counts().tested, 7);
}

// The last line is left out of the comparison, so a changing signature does not hide a copy, and a
// final dot line does not count as that last line. Of a large body the first 32,000 bytes decide.
// The row with p and q shows that a common beginning of 5 bytes is not enough.
TEST_F(SpamTest, which_bodies_count_as_one) {
  // Longer than the 32,000 bytes that are compared, so the endings "one" and "two" lie behind
  // them.
  const std::string start(40000, 'k');
  struct Case {
    const char* what;
    std::string first, second;
    bool same;
  };
  const Case cases[] = {
      {"differing in the last line only",
       "the same text for both articles, more than fifty bytes\r\nsig one\r\n",
       "the same text for both articles, more than fifty bytes\r\nsig two\r\n", true},
      {"differing in the last line, with a final dot line",
       "the same text for both articles, more than fifty bytes\r\nsig one\r\n.\r\n",
       "the same text for both articles, more than fifty bytes\r\nsig two\r\n", true},
      {"differing before the last line",
       "the same text for both articles, more than fifty bytes X\r\nsig\r\n",
       "the same text for both articles, more than fifty bytes Y\r\nsig\r\n", false},
      {"large bodies that begin alike only for 5 bytes",
       "ABCDE" + std::string(32000, 'p'), "ABCDE" + std::string(32000, 'q'), false},
      {"large bodies alike in their first 32,000 bytes", start + "one", start + "two", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The reset inside setup makes each row start without known bodies. With a limit of 1 the
    // second copy is spam at once.
    setup("SPAM_DUP_HITS 1\nSPAM_KEEPN -1\n");
    post a, b;
    a.body = c.first;
    b.body = c.second;
    // Sender and subject differ from the first article, so a refusal can only come from the body.
    b.from = "other@example.org";
    b.subject = "other";
    EXPECT_EQ(test(a), 0);
    EXPECT_EQ(test(b), c.same ? 1 : 0) << reason;
  }
}

// A count that ran over would fall below the limit and let copies pass. The sum of refusals would
// then be smaller than n - 6.
TEST_F(SpamTest, counts_stop_at_their_maximum) {
  setup("SPAM_DUP_HITS 6\nSPAM_KEEPN -1\n");
  int n = 33000;
#ifdef __SANITIZE_ADDRESS__
  // Fewer rounds under the address sanitizer, which makes each one slower. Both numbers are above
  // 32,767, where a signed 16-bit count ends.
  n = 32800;
#endif
  post p;
  int spam = 0;
  for (int i = 0; i < n; i++) spam += test(p);
  // Every copy from the seventh on, however many come.
  EXPECT_EQ(spam, n - 6);
}

// The groups of the first copy are not counted. The second brings 8, still below 10, and the third
// makes 8 + 3 = 11, which is why the reason says hits=2 cross=11.
TEST_F(SpamTest, the_cross_post_total_of_a_body) {
  setup("SPAM_DUP_CROSS 10\nSPAM_KEEPN -1\n");
  post p;
  EXPECT_EQ(test(p, 8), 0);
  EXPECT_EQ(test(p, 8), 0);
  EXPECT_EQ(test(p, 3), 1);
  EXPECT_EQ(std::string(reason).rfind("spam_dup_cross, hits=2 cross=11 (", 0), 0u) << reason;
}

// The files are written before setup because loading the configuration reads them.
TEST_F(SpamTest, phrases_from_filter_dat_and_hash_rules) {
  write_work("filter.dat", "ab\nbuy now /* sales */\nMake Money\n");
  write_work("filter.net", "third phrase\n");
  log_capture log;
  setup("SPAM_KEEPN -1\n", "site me\n groups *\n reject hash \"cheap pills\"\n");
  std::string text = log.text();
  EXPECT_NE(text.find("spam: spam reject rules must be more than 2 chars (ab) \n"), std::string::npos)
      << text;
  // Two phrases come from filter.dat, where ab is too short, one from filter.net and one from the
  // reject hash line of the feed.
  EXPECT_EQ(spam_counts().phrases, 4);
  struct Case {
    std::string body, subject;
    const char* reason;
  };
  // The phrase "buy now " keeps the blank that stood before its comment, so "buy now," does not
  // match. Phrases are found in the subject as well as in the body, in any case, and each has its
  // own hit count: the second make money reports 2 hits.
  const Case cases[] = {
      {"buy now, later\r\n", "s1", ""},
      {"please buy now before\r\n", "s2", "spam_reject keyword (buy now ) 1 hits"},
      {"MAKE MONEY fast\r\n", "s3", "spam_reject keyword (make money) 1 hits"},
      {"plain\r\n", "a third phrase here", "spam_reject keyword (third phrase) 1 hits"},
      {"cheap pills\r\n", "s5", "spam_reject keyword (cheap pills) 1 hits"},
      {"make money again\r\n", "s6", "spam_reject keyword (make money) 2 hits"},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    post p;
    p.body = c.body;
    p.subject = c.subject;
    // A new sender per row keeps the other limits away, so the reason must name the phrase.
    p.from = numbered_from(i++);
    EXPECT_EQ(test(p), *c.reason ? 1 : 0);
    EXPECT_STREQ(reason, c.reason);
  }
  EXPECT_EQ(spam_counts().phrase, 5);
}

// Calls load directly, because setup would put SPAM_STOP true in front of the settings.
TEST_F(SpamTest, phrases_are_loaded_only_with_spam_stop) {
  write_work("filter.dat", "make money\n");
  ASSERT_EQ(load("site me\n groups *\n"), 1);
  EXPECT_EQ(spam_counts().phrases, 0);
}

// No sender limit is set here, so the one without a setting applies. Hits must be above it, unlike
// the body count, which refuses as soon as the limit is reached.
TEST_F(SpamTest, a_sender_past_the_limit_posts_again_after_aging) {
  setup("SPAM_KEEPN -1\n");
  int spam = 0;
  for (int i = 0; i < 71; i++) {
    post p;
    // Body and subject are new in each round, which leaves the sender as the one thing that
    // repeats.
    p.body = "body number " + std::to_string(i) + " which is different from every other one\r\n";
    p.subject = "subject " + std::to_string(i);
    spam += test(p);
  }
  // The 62nd to the 71st article: hits 61 to 70 are above 60.
  EXPECT_EQ(spam, 10);
  EXPECT_EQ(std::string(reason), "spam_from_hits 70 hits 70 cross posts (poster@example.org)");
  // Aging lowers the sender's hits far enough for the next article to pass. The statistics are not
  // touched: the total of refusals by sender is still 10 at the end.
  spam_age();
  post p;
  p.body = "one more body that nobody has seen before, really\r\n";
  p.subject = "one more";
  EXPECT_EQ(test(p), 0) << reason;
  EXPECT_EQ(spam_counts().from, 10);
}

// Subjects that begin with Re:, in any mix of case, are not counted. The others count up to the
// first bracket, so the parts (1/3), (2/3) and [3/3] are one subject, and the third part arrives
// with 2 hits.
TEST_F(SpamTest, subjects_count_per_sender_unless_they_answer) {
  setup("SPAM_SUBJECT_HITS 2\nSPAM_KEEPN -1\n");
  struct Case {
    const char* subject;
    int spam;
  };
  const Case cases[] = {
      {"Re: the same", 0}, {"Re: the same", 0}, {"RE: the same", 0}, {"re: the same", 0},
      {"Big files here (1/3)", 0}, {"Big files here (2/3)", 0}, {"Big files here [3/3]", 1},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subject);
    post p;
    p.subject = c.subject;
    p.body = "distinct body " + std::to_string(i++) + " long enough to be hashed alone\r\n";
    EXPECT_EQ(test(p), c.spam) << reason;
  }
  // The text in brackets is the key: sender and lower-case subject joined without a separator, the
  // subject cut at its bracket but with the blank before it.
  EXPECT_EQ(std::string(reason), "spam_subject_hits 2 hits (poster@example.orgbig files here )");
}

// Either the posting host, from one of two header names, or the peer that sends the article can
// exempt it. The last part is the check that another host is still counted.
TEST_F(SpamTest, allowed_hosts_and_peers_are_never_spam) {
  struct Case {
    const char* settings;
    std::string extra;
    const char* peer;
  };
  const Case cases[] = {
      {"SPAM_ALLOWHOSTS *.trusted.example\n", "NNTP-Posting-Host: news.trusted.example\r\n", "x"},
      {"SPAM_ALLOWHOSTS *.trusted.example\n", "X-NNTP-Posting-Host: a.trusted.example\r\n", "x"},
      {"SPAM_ALLOWIHAVE peer*.example\n", "", "peer1.example"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    setup(std::string(c.settings) + "SPAM_KEEPN -1\n");
    // Must come after setup, which puts peer.example in place.
    spam_set_host(c.peer);
    post p;
    p.extra = c.extra;
    // A hundred equal articles would pass the limits for body and sender alike if the exemption
    // failed.
    for (int i = 0; i < 100; i++) ASSERT_EQ(test(p), 0) << i;
  }
  setup("SPAM_ALLOWHOSTS *.trusted.example\nSPAM_KEEPN -1\n");
  post p;
  p.extra = "NNTP-Posting-Host: other.example\r\n";
  int spam = 0;
  for (int i = 0; i < 10; i++) spam += test(p);
  // Ten equal articles less the six that pass before the body limit gives 4. The limit is not set
  // here, so it is the same as SPAM_DUP_HITS 6.
  EXPECT_EQ(spam, 4);
}

TEST_F(SpamTest, the_sender_can_be_the_posting_host) {
  // SPAM_HOST makes the posting host the sender key, and SPAM_NOHOST_REJECT refuses an article
  // that has none.
  setup("SPAM_HOST true\nSPAM_NOHOST_REJECT true\nSPAM_FROM_HITS 1\nSPAM_KEEPN -1\n");
  post p;
  EXPECT_EQ(test(p), 1);
  EXPECT_STREQ(reason, "No NNTP-Posting-Host defined");
  p.extra = "NNTP-Posting-Host: Host.Example (with a comment)\r\n";
  EXPECT_EQ(test(p), 0);
  p.body = "another body altogether, not the same as the first\r\n";
  // A new From does not start a new count, because the host stays the same.
  p.from = "someone@else.example";
  p.subject = "x1";
  EXPECT_EQ(test(p), 0);
  p.body = "a third body altogether, not the same as the others\r\n";
  p.subject = "x2";
  EXPECT_EQ(test(p), 1);
  // The three articles with a host have 0, 1 and 2 hits, and 2 is the first above the limit of 1.
  // The key is in lower case and without the comment in brackets.
  EXPECT_STREQ(reason, "spam_from_hits 2 hits 2 cross posts (host.example)");
}

// SPAM_KEEPN 2 gives the names 1 to 3, so the fourth refused copy goes back to spam_1.tmp and
// replaces copy 1. The very first article is accepted and uses up no name.
TEST_F(SpamTest, kept_copies_go_round_spam_keepn_plus_one_names) {
  setup("SPAM_DUP_HITS 1\nSPAM_KEEPN 2\n");
  log_capture log;
  post p;
  test(p);
  for (int i = 1; i <= 4; i++) {
    p.subject = "copy " + std::to_string(i);
    ASSERT_EQ(test(p), 1);
  }
  // The copies are held in memory up to here. The files can be read only after the flush.
  spam_copies_flush();
  EXPECT_NE(read_work("spam_1.tmp").find("Subject: copy 4\r\n"), std::string::npos);
  EXPECT_NE(read_work("spam_2.tmp").find("Subject: copy 2\r\n"), std::string::npos);
  EXPECT_NE(read_work("spam_3.tmp").find("Subject: copy 3\r\n"), std::string::npos);
  EXPECT_FALSE(file_present(work("spam_4.tmp")));
  EXPECT_NE(log.text().find(") (copy 1) stored as " + work("spam_1.tmp") + "\n"), std::string::npos);

  // Articles refused by a rule have names and a counter of their own, starting at 1. item still
  // holds the article with the subject copy 4.
  rules_reject_save(item);
  spam_copies_flush();
  EXPECT_EQ(read_work("rules_1.tmp"), str_view(item));
  EXPECT_NE(log.text().find("Rule rejected message stored as (" + work("rules_1.tmp") + ")\n"),
            std::string::npos);
}

// A flood of one body: the loop writes no file per refused article. The
// copies wait in memory, the newest under each name, until the flush.
TEST_F(SpamTest, a_flood_writes_no_copy_until_the_flush_and_then_the_newest_under_each_name) {
  setup("SPAM_DUP_HITS 1\nSPAM_KEEPN 2\n");
  log_capture log;
  post p;
  test(p);
  for (int i = 1; i <= 3000; i++) {
    p.subject = "copy " + std::to_string(i);
    ASSERT_EQ(test(p), 1);
    // Six saves, at 500, 1000 and so on up to 3000. They go round three names, so those of 2000,
    // 2500 and 3000 remain.
    if (i % 500 == 0) rules_reject_save(item);
  }
  for (const char* name : {"spam_1.tmp", "spam_2.tmp", "spam_3.tmp", "rules_1.tmp", "rules_2.tmp"})
    EXPECT_FALSE(file_present(work(name))) << name;
  // The log names the file at the time of the refusal, although nothing is written before the
  // flush.
  EXPECT_NE(log.text().find(") (copy 2999) stored as " + work("spam_2.tmp") + "\n"), std::string::npos);

  spam_copies_flush();
  struct Case {
    const char* name;
    const char* subject;
  };
  // Copy n goes to name (n - 1) % 3 + 1: 2997 is divisible by 3, so copy 2998 has name 1, and 2999
  // and 3000 have names 2 and 3.
  for (const Case& c : {Case{"spam_1.tmp", "copy 2998"}, Case{"spam_2.tmp", "copy 2999"},
                        Case{"spam_3.tmp", "copy 3000"}, Case{"rules_1.tmp", "copy 2000"},
                        Case{"rules_2.tmp", "copy 2500"}, Case{"rules_3.tmp", "copy 3000"}}) {
    std::string text = read_work(c.name);
    EXPECT_NE(text.find("Subject: " + std::string(c.subject) + "\r\n"), std::string::npos) << c.name;
    // Comparing the end as well shows that the copy was written in full.
    EXPECT_EQ(text.substr(text.size() - p.body.size()), p.body) << c.name;
  }
  EXPECT_FALSE(file_present(work("spam_4.tmp")));
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(work("")))
    files += entry.path().filename().string().find(".tmp") != std::string::npos;
  EXPECT_EQ(6, files);  // no temporary file is left beside them

  // Nothing is held after a flush: a second one writes nothing again.
  std::filesystem::remove(work("spam_1.tmp"));
  spam_copies_flush();
  EXPECT_FALSE(file_present(work("spam_1.tmp")));
}

// Large refused articles are not piled up in memory until the next second:
// past a megabyte held they are written at once.
TEST_F(SpamTest, large_copies_are_written_before_a_megabyte_is_held) {
  // Twenty-one names for ten copies, so no name is used twice and each file can be checked against
  // its own article.
  setup("SPAM_DUP_HITS 1\nSPAM_KEEPN 20\n");
  post p;
  p.body.clear();
  while (p.body.size() < 300000) p.body += "a line of the same large body repeated over and over again\r\n";
  // The first article is accepted and makes the body known. The ten that follow are refused and
  // kept.
  test(p);
  for (int i = 1; i <= 10; i++) {
    p.subject = "copy " + std::to_string(i);
    ASSERT_EQ(test(p), 1);
  }
  // Three copies fill the megabyte: the fourth, seventh and tenth wrote
  // out the three before them.
  for (int n = 1; n <= 9; n++) EXPECT_TRUE(file_present(work("spam_" + std::to_string(n) + ".tmp"))) << n;
  // The tenth copy pushed out the three before it and is itself still waiting in memory.
  EXPECT_FALSE(file_present(work("spam_10.tmp")));
  spam_copies_flush();
  for (int n = 1; n <= 10; n++) {
    p.subject = "copy " + std::to_string(n);
    // The whole article is compared. The subject differs per copy, so a text stored under a wrong
    // name would be noticed.
    EXPECT_EQ(read_work("spam_" + std::to_string(n) + ".tmp"), p.text()) << n;
  }
}

// Filling the table must not get an innocent sender refused: it is emptied and counting starts
// again, whichever limit is met first.
TEST_F(SpamTest, the_sender_table_is_emptied_when_full) {
  struct Case {
    const char* what;
    std::string settings;
    int block_size, blocks;
    const char* line;
  };
  const Case cases[] = {
      {"by its entry limit", "SPAM_FROM_TOTAL 10\n", 0, 0, ""},
      {"when its text blocks are used up", "", 100, 3,
       "spam: sender table text blocks used up (3), table emptied\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    setup(c.settings + "SPAM_FROM_HITS 1\nSPAM_SUBJECT_HITS 1000\nSPAM_KEEPN -1\n");
    // After setup, which sets the block limits to 0. Three blocks of 100 bytes are soon used up by
    // the 40 addresses below.
    spam_set_blocks(c.block_size, c.blocks);
    log_capture log;
    post p;
    p.from = "first@example.org";
    EXPECT_EQ(test(p), 0);
    p.body = "second body, a different one from the first of them\r\n";
    EXPECT_EQ(test(p), 0);
    for (int i = 0; i < 40; i++) {
      post other;
      other.from = numbered_from(i);
      other.body = "body " + std::to_string(i) + " different from the rest of them all\r\n";
      // Each of these senders posts once, so none reaches the limit. Their number is what fills
      // the table.
      EXPECT_EQ(test(other), 0) << i;
    }
    // The sender's count started again.
    p.body = "third body, not the same as the first or the second\r\n";
    EXPECT_EQ(test(p), 0) << reason;
    EXPECT_NE(log.text().find(c.line), std::string::npos);
  }
}

// feed_me answers the other way round from test: 1 means the article is taken, 0 that it is
// refused.
TEST_F(SpamTest, the_me_feed_test_runs_the_filter_and_its_rules_can_skip_it) {
  write_work("filter.dat", "make money\n");
  // The first rule raises the flag skip_filter for subjects that contain trusted. The print has no
  // condition, and its text in the log shows that the rules ran.
  std::string rules = dir.write("skip.rules", "if (isin(subject, \"trusted\")) setflag(skip_filter)\n"
                                              "print \"checked\"\n");
  setup("SPAM_KEEPN -1\n", "site me\n groups *\n rules " + rules + "\n");
  log_capture log;
  post p;
  p.body = "make money fast\r\n";
  EXPECT_EQ(feed_me(p), 0);
  EXPECT_STREQ(msg_reason(), "spam_reject keyword (make money) 1 hits");
  EXPECT_EQ(feed_spam_tested(), 1);
  p.subject = "trusted sender";
  // The body still contains the phrase that was refused above, so the article passes because of
  // the flag alone.
  EXPECT_EQ(feed_me(p), 1) << msg_reason();
  EXPECT_NE(log.text().find("PRINT line 2:checked\n"), std::string::npos);

  // With SPAM_TEST the filter reports but does not refuse. The feed has no rules here, so the
  // article is taken although the phrase matches.
  setup("SPAM_KEEPN -1\nSPAM_TEST true\n");
  p.subject = "hello";
  EXPECT_EQ(feed_me(p), 1);
  EXPECT_NE(log.text().find("reject spam (spam_reject keyword (make money) 1 hits) (hello)\n"),
            std::string::npos);
}

}  // namespace
