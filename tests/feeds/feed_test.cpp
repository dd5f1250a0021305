// Feed definitions: newsfeeds.conf parsing, the group masks, group files,
// the reload and the sendsys reply.
#include "feeds/feed.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/log.h"
#include "store/group.h"
#include "store/group_access.h"
#include "tests/feeds/feed_fixture.h"
#include "tests/support/log_capture.h"

namespace {

using Feeds = FeedTest;

TEST_F(Feeds, KeywordsAndSiteNamesAreCaseFreeButGroupsKeepTheirCase) {
  // Line breaks and indentation do not separate settings: one line may hold several keywords with
  // their values, and they belong to the site named last.
  ASSERT_EQ(load("# the local feed\nSITE ME\n  Groups Comp.*,misc.test\n"
                 "site Peer.Example.NET\n  TO news.example.net:120 exclude bad.*,worse\n"
                 "  distrib world,!local maxcross 3 maxsize 1000 ignorepath\n"
                 "  path_max 7 uucp_n 0 live_nchan 12 pending_max 500\n"
                 "  type builtin\n"),
            1);
  ASSERT_EQ(feed_count(), 2);
  EXPECT_EQ(feed(0).site, "me");
  EXPECT_EQ(feed(0).groups, "Comp.*,misc.test");
  const feed_record& p = feed(1);
  EXPECT_EQ(p.site, "peer.example.net");
  EXPECT_EQ(p.to, "news.example.net:120");
  EXPECT_EQ(p.exclude, "bad.*,worse");
  EXPECT_EQ(p.distrib, "world,!local");
  EXPECT_EQ(p.maxcross, 3);
  EXPECT_EQ(p.maxsize, 1000);
  EXPECT_EQ(p.ignorepath, 1);
  EXPECT_EQ(p.path_max, 7);
  EXPECT_EQ(p.uucp_n, 1);       // 0 is taken as 1
  EXPECT_EQ(p.live_nchan, 9);   // never above 9
  EXPECT_EQ(p.pending_max, 500);
  EXPECT_EQ(p.builtin, 1);
  // Site names are stored in lower case and feed_find does not fold its argument, so a caller must
  // pass the lower-case name to get the index.
  EXPECT_EQ(feed_find("peer.example.net"), 1);
  EXPECT_EQ(feed_find("Peer.Example.NET"), -1);  // exact
  // The host is the site's "to" value when it has one and otherwise the site name. A name that is
  // not in the table, such as mail.example:25, comes back as it was given.
  EXPECT_STREQ(feed_host("peer.example.net"), "news.example.net:120");
  EXPECT_STREQ(feed_host("me"), "me");
  EXPECT_STREQ(feed_host("mail.example:25"), "mail.example:25");
}

TEST_F(Feeds, DefaultsOfASiteWithoutSettings) {
  // The second site has no settings, so each value checked below is one the loader fills in. A
  // site other than me may lack a groups list without the load failing.
  ASSERT_EQ(load("site me\ngroups *\nsite bare\n"), 1);
  const feed_record& f = feed(1);
  EXPECT_EQ(f.maxsize, 5000000);
  EXPECT_EQ(f.maxcross, 100);
  EXPECT_EQ(f.uucp_size, 4000000);
  EXPECT_EQ(f.uucp_n, 500);
  EXPECT_EQ(f.pending_max, 10000000);
  EXPECT_EQ(f.wanted, 100);
  EXPECT_EQ(f.live_links[0], -1);
  EXPECT_TRUE(f.groups.empty());
  EXPECT_EQ(feed_have_posting(), 0);
  EXPECT_EQ(feed_any_live(), 0);
}

TEST_F(Feeds, AGroupsListEndingInABackslashContinuesOnTheNextLine) {
  // The parts are joined without the backslashes, line ends and leading blanks. Only the text on
  // the groups line itself keeps its case: Comp.lang.* stays as written, while MISC.TEST and
  // Local.* from the continuation lines come out in lower case.
  ASSERT_EQ(load("site me\n groups Comp.lang.*,\\\nMISC.TEST,\\\n  Local.*\n"), 1);
  EXPECT_EQ(feed(0).groups, "Comp.lang.*,misc.test,local.*");
}

TEST_F(Feeds, NumbersFlagsAndTypeWords) {
  struct Case {
    const char* line;
    // The last column is what feed_have_posting() must return, and it is kept apart from the
    // posting flag because the two can differ: "type posting" sets the flag but is not counted.
    int maxsize, ignorepath, builtin, posting, live, program, posting_count;
  };
  const Case cases[] = {
      {"maxsize 20 ignorepath", 20, 1, 0, 0, 0, 0, 0},      // a flag after a number
      {"posting type builtin", 5000000, 0, 1, 0, 0, 0, 1},  // type clears the flag
      {"type posting", 5000000, 0, 1, 1, 0, 0, 0},          // type sets builtin
      {"builtin type live", 5000000, 0, 0, 0, 1, 0, 0},    {"type single", 5000000, 0, 0, 0, 0, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Every row reloads the whole table, so no flag from the row before can leak into this one.
    ASSERT_EQ(load("site me\n groups *\nsite peer\n " + std::string(c.line) + "\n"), 1);
    const feed_record& f = feed(1);
    EXPECT_EQ(f.maxsize, c.maxsize);
    EXPECT_EQ(f.ignorepath, c.ignorepath);
    EXPECT_EQ(f.builtin, c.builtin);
    EXPECT_EQ(f.posting, c.posting);
    EXPECT_EQ(f.live, c.live);
    EXPECT_EQ(f.program, c.program);
    EXPECT_EQ(feed_have_posting(), c.posting_count);
    // The peer is the only site besides me, so the answer for the whole table equals that one
    // site's live flag.
    EXPECT_EQ(feed_any_live(), c.live);
  }
}

TEST_F(Feeds, AcceptAndRejectRules) {
  // A pattern is one word or one quoted phrase, and what follows it on the line is dropped. The
  // doubled backslash puts a backslash and an n into the file, which the loader turns into a real
  // line end.
  ASSERT_EQ(load("site me\n groups *\nsite peer\n"
                 " accept subject \"Make Money\" ignored words\n"
                 " reject body !Plain\\nText\n"
                 " reject default x\n"),
            1);
  const auto& rules = feed(1).rules;
  // The size must hold before the rules are indexed, hence ASSERT: a shorter vector would be read
  // past its end.
  ASSERT_EQ(rules.size(), 3u);
  EXPECT_EQ(rules[0].place, "subject");
  // Patterns are stored in lower case and without their quotes.
  EXPECT_EQ(rules[0].pattern, "make money");
  EXPECT_EQ(rules[0].reject, 0);
  EXPECT_EQ(rules[0].negated, 0);
  EXPECT_EQ(rules[1].place, "body");
  // The leading exclamation mark is taken off the pattern and kept as the negated flag.
  EXPECT_EQ(rules[1].pattern, "plain\ntext");
  EXPECT_EQ(rules[1].negated, 1);
  EXPECT_EQ(rules[1].reject, 1);
  EXPECT_EQ(rules[2].place, "default");
}

// Blanks next to a list's commas are layout: the list reads on over them.
TEST_F(Feeds, GroupListsReadOnOverBlanksNextToCommas) {
  // A blank with no comma on either side ends a list, which is how distrib after b.example is read
  // as the next keyword and not as another entry.
  ASSERT_EQ(load("site me\n groups comp.*, misc.* ,\t!comp.bad\n"
                 "site other exclude a.example , b.example distrib world, local\n"),
            1);
  EXPECT_EQ(feed(0).groups, "comp.*,misc.*,!comp.bad");
  EXPECT_EQ(feed(1).exclude, "a.example,b.example");
  EXPECT_EQ(feed(1).distrib, "world,local");
}

// A file the table cannot be built from as written (a word it does not
// know, a list cut by a blank, a number that is none, an unknown type, a
// first site other than me) is refused whole with its line and why: the
// feeds in force stay, and the refusal is there for the manager's reply.
TEST_F(Feeds, AFileItCannotReadIsRefusedWholeWithItsLine) {
  struct Case {
    std::string file;
    std::string reason;  // after "PATH line N: "
  } cases[] = {
      {"site me\n groups *\nsite peer maxsize 10 colour blue\n", "line 3: unknown word colour"},
      {"site me\n grups *\n", "line 2: unknown word grups"},
      {"site me\n groups *\nsite peer\n groups comp.* misc.*\n",
       "line 4: groups comp.*: misc.* is not part of the list (a list has no blanks)"},
      {"site me\n groups *\nsite peer\n maxsize abc\n", "line 4: maxsize abc: not a whole number"},
      {"site me\n groups *\nsite peer\n maxsize\n", "line 4: maxsize needs a value"},
      {"site me\n groups *\nsite peer\n type carrier-pigeon\n",
       "line 4: type carrier-pigeon: unknown feed type (smtp, builtin, posting, live, tfeed, uucp, program, "
       "single)"},
      {"site peer\n groups *\n", "line 1: site peer: the first site must be me (site me)"},
      {"# feeds\n groups *\nsite me\n", "line 2: groups before the first site line (site me)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // A good table is loaded first so that there is something to keep. Its maxsize of 77 differs
    // from the default of 5000000, so a table rebuilt from defaults would be noticed.
    ASSERT_EQ(load("site me\n groups *\nsite kept\n maxsize 77\n"), 1);
    // A successful load empties the refusal text left by the case before.
    EXPECT_STREQ(feed_refusal(), "");
    log_capture cap;
    // The bad file is written directly and read by feed_reload, because load() would also set up
    // the configuration and the group table again.
    dir.write("t_CONFIG/newsfeeds.conf", c.file);
    EXPECT_EQ(feed_reload(), 0);
    std::string want = dir.file("t_CONFIG/newsfeeds.conf") + " " + c.reason;
    // rfind with position 0 can match only at the start, so this is a prefix test: the refusal
    // must begin with the path, line and reason, and may go on after them.
    EXPECT_EQ(std::string(feed_refusal()).rfind(want, 0), 0u) << feed_refusal();
    EXPECT_NE(cap.text().find("feed: " + want), std::string::npos) << cap.text();
    ASSERT_EQ(feed_count(), 2);
    EXPECT_EQ(feed(1).site, "kept");
    EXPECT_EQ(feed(1).maxsize, 77);
  }
}

TEST_F(Feeds, FaultyLinesAreLoggedAndTheRestIsUsed) {
  log_capture cap;
  std::string many = "site me\n groups *\n";
  // With me this makes 211 sites, more than the table takes.
  for (int i = 0; i < 210; i++) many += "site s" + std::to_string(i) + "\n";
  // Unlike an unknown word, a hash pattern that is too short or an unknown site variable does not
  // refuse the file: the load still returns 1, and the site keeps the variable's text as its name.
  ASSERT_EQ(load("site me\n groups *\n"
                 "site peer maxsize 10 maxcross 4\n"
                 " reject hash ab\n"
                 " site $nntp_nothing\n"),
            1);
  EXPECT_EQ(feed(1).maxsize, 10);
  EXPECT_EQ(feed(1).maxcross, 4);
  EXPECT_EQ(feed(2).site, "$nntp_nothing");
  std::string log = cap.text();
  EXPECT_NE(log.find("hash rules must be more than 2 characters long (ab) "), std::string::npos);
  EXPECT_NE(log.find("feed: Unknown variable $nntp_nothing "), std::string::npos);

  ASSERT_EQ(load(many), 1);
  // The table stops at me and 197 of the 210 others. The surplus is dropped with a log line and
  // the load still succeeds.
  EXPECT_EQ(feed_count(), 198);
  EXPECT_NE(cap.text().find("fatal: Can't handle that many feeds "), std::string::npos);
}

TEST_F(Feeds, SiteVariablesNameTheUpstreamSites) {
  // The variables are filled from the settings passed as the second argument: NNTP_FEEDER gives
  // its host in lower case and without the port. NNTP_SUCK2 is not set, so that site gets a
  // placeholder name instead of failing the load.
  ASSERT_EQ(load("site me\n groups *\nsite $nntp_feeder\nsite $nntp_suck3\nsite $nntp_suck2\n",
                 "NNTP_FEEDER News.Up.Example 119\nNNTP_SUCK3 second.example\n"),
            1);
  EXPECT_EQ(feed(1).site, "news.up.example");
  EXPECT_EQ(feed(2).site, "second.example");
  EXPECT_EQ(feed(3).site, "nntp_suck2_not_defined_properly");
}

TEST_F(Feeds, AMeFeedWithoutGroupsTakesEveryGroup) {
  log_capture cap;
  // After an error line.
  ASSERT_EQ(load("site me\n"), 1);
  // The missing list is logged as fatal, yet the load returned 1 and me accepts a group that no
  // list names.
  EXPECT_EQ(feed_me_accepts("misc.test"), 1);
  EXPECT_NE(cap.text().find("fatal: groups must be defined for ME feed"), std::string::npos);
}

// Without the file every article would be refused: it is refused as a bad
// one is, and the feeds in force stay.
TEST_F(Feeds, AMissingFileIsRefusedAndTheFeedsInForceStay) {
  ASSERT_EQ(load("site me\n groups misc.*\n"), 1);
  log_capture cap;
  std::remove(dir.file("t_CONFIG/newsfeeds.conf").c_str());
  // feed_load is called directly because load() would write the file again. The reason has no line
  // number, since no line was read.
  EXPECT_EQ(feed_load(), 0);
  const std::string why = dir.file("t_CONFIG/newsfeeds.conf") + ": cannot be read (No such file or directory)";
  EXPECT_EQ(std::string(feed_refusal()), why);
  EXPECT_NE(cap.text().find("feed: " + why + "; newsfeeds.conf not loaded, the feeds in force stay"),
            std::string::npos)
      << cap.text();
  // The table still has its one site and the misc.* list from before the failed load.
  ASSERT_EQ(feed_count(), 1);
  EXPECT_EQ(feed_me_accepts("misc.test"), 1);
}

TEST_F(Feeds, GroupMasksFollowTheListsAndTheNewGroups) {
  // One feed for each kind of list: everything but one hierarchy, plain names of which one does
  // not exist, patterns with "!" and "@" exclusions, and a name followed by a pattern that
  // excludes it.
  ASSERT_EQ(load("site me\n groups *,!local.*\n"
                 "site names\n groups misc.test,local.general,no.such\n"
                 "site pat\n groups comp.*,!comp.bad,@alt.*\n"
                 "site late\n groups comp.lang.c,!comp.*\n"),
            1);
  struct Case {
    int feed;
    const char* group;
    // A "!" match only makes the group unwanted, while an "@" match also reports it as poisoned.
    // For feed 2, comp.bad gives 0 and 0, but alt.binaries.x gives 0 and 1.
    int wanted, poisoned;
  };
  const Case cases[] = {
      {0, "misc.test", 1, 0},      {0, "local.general", 0, 0},
      {1, "misc.test", 1, 0},      {1, "local.general", 1, 0},
      {1, "comp.lang.c", 0, 0},    {2, "comp.lang.go", 1, 0},
      {2, "comp.bad", 0, 0},       {2, "alt.binaries.x", 0, 1},
      {2, "misc.test", 0, 0},
      // A later "!" pattern excludes a name written before it.
      {3, "comp.lang.c", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.feed) + " " + c.group);
    // Starting at -1, which is never an expected value, shows whether feed_wants_group really
    // wrote its result, also when that result is 0.
    int poisoned = -1;
    EXPECT_EQ(feed_wants_group(c.feed, group_find(c.group), &poisoned), c.wanted);
    EXPECT_EQ(poisoned, c.poisoned);
    // The same question is asked by group number and by group name, and both ways must agree.
    EXPECT_EQ(feed_wants_group_nomask(c.feed, c.group, &poisoned), c.wanted);
    EXPECT_EQ(poisoned, c.poisoned);
  }
  // A group number below zero or past the end of the table is simply not wanted, and the poisoned
  // pointer may be null.
  EXPECT_EQ(feed_wants_group(2, -1, nullptr), 0);
  EXPECT_EQ(feed_wants_group(2, group_count() + 50, nullptr), 0);

  // Groups created after the masks were built, beyond their first size too.
  for (int i = 0; i < 120; i++) {
    std::string name = "comp.new" + std::to_string(i);
    int g = group_create(name.c_str(), "tester", "y", "");
    ASSERT_GE(g, 0);
    // Feed 2 takes the new group through its comp.* pattern. Feed 1 lists plain names only, so no
    // new group can join it.
    EXPECT_EQ(feed_wants_group(2, g, nullptr), 1) << name;
    EXPECT_EQ(feed_wants_group(1, g, nullptr), 0) << name;
  }
  int g = group_create("alt.new", "tester", "y", "");
  ASSERT_GE(g, 0);
  int poisoned = 0;
  // A group created later is also tested against the "@" patterns: alt.new matches @alt.* and sets
  // poisoned from 0 to 1.
  EXPECT_EQ(feed_wants_group(2, g, &poisoned), 0);
  EXPECT_EQ(poisoned, 1);
}

TEST_F(Feeds, AGroupFileIsReadByThePeriodicCheck) {
  std::string file = dir.write("groups.list", "misc.test\ncomp.*\n");
  // A path in place of a list is remembered as group_file. Loading does not read it, so until the
  // periodic check runs the feed wants nothing, whether asked by number or by name.
  ASSERT_EQ(load("site me\n groups *\nsite peer\n groups " + file + "\n"), 1);
  EXPECT_EQ(feed(1).group_file, file);
  EXPECT_EQ(feed_wants_group(1, group_find("misc.test"), nullptr), 0);
  EXPECT_EQ(feed_wants_group_nomask(1, "misc.test", nullptr), 0);
  feed_group_files_check();
  // The lines of the file become one list joined by commas, and the group answers follow it
  // without a reload.
  EXPECT_EQ(feed(1).groups, "misc.test,comp.*");
  EXPECT_EQ(feed_wants_group(1, group_find("misc.test"), nullptr), 1);
  EXPECT_EQ(feed_wants_group(1, group_find("comp.bad"), nullptr), 1);
  EXPECT_EQ(feed_wants_group(1, group_find("local.general"), nullptr), 0);
  EXPECT_EQ(feed_wants_group_nomask(1, "misc.test", nullptr), 1);
}

TEST_F(Feeds, AReloadKeepsTheCountersByPosition) {
  ASSERT_EQ(load("site me\n groups *\nsite a\nsite b\n"), 1);
  feed_get(1)->sent = 5;
  feed_get(2)->sent = 7;
  feed_get(2)->rejected = 2;
  feed_get(2)->spooled = 9;  // not one of the five kept
  // The inserted site moves a and b down by one, but counters stay with the index: the 7 sent and
  // 2 rejected counted for b now stand at a, and b at index 3 starts from 0.
  dir.write("t_CONFIG/newsfeeds.conf", "site me\n groups *\nsite new\nsite a\nsite b\n");
  ASSERT_EQ(feed_reload(), 1);
  ASSERT_EQ(feed_count(), 4);
  EXPECT_EQ(feed(1).sent, 5);  // site new, at a's old position
  EXPECT_EQ(feed(2).sent, 7);
  EXPECT_EQ(feed(2).rejected, 2);
  EXPECT_EQ(feed(2).spooled, 0);
  EXPECT_EQ(feed(3).sent, 0);
  feed_stats_clear();
  EXPECT_EQ(feed(1).sent, 0);
  EXPECT_EQ(feed(2).rejected, 0);
}

TEST_F(Feeds, LogfeedSetsTheFlagOfAKnownSite) {
  log_capture cap;
  ASSERT_EQ(load("site me\n groups *\nsite peer\n"), 1);
  EXPECT_EQ(logfeed("peer", 1), 1);
  EXPECT_EQ(feed(1).log, 1);
  EXPECT_EQ(logfeed("nobody", 1), 0);
  EXPECT_NE(cap.text().find("No such feed {nobody}"), std::string::npos) << cap.text();
}

TEST_F(Feeds, SendsysNamesTheMeFeedAndTheLiveAndUucpSites) {
  // quiet.example is neither live nor uucp, so it must be absent from the reply. MYNAME replaces
  // the name me in both the header and the first feed line.
  ASSERT_EQ(load("site me\n groups comp.*,misc.test\nsite live.example\n groups *\n type live\n"
                 "site batch.example\n groups alt.*,!alt.bad.*\n type uucp\n"
                 "site quiet.example\n groups *\n",
                 "MYNAME news.here.example\n"),
            1);
  std::string out = dir.file("sendsys.txt");
  ASSERT_EQ(sendsys_write(out.c_str()), 1);
  // A trailing ".*" is dropped from each pattern, so comp.* is written as comp and !alt.bad.* as
  // !alt.bad, while a lone "*" stays.
  EXPECT_EQ(read_file(out),
            "Responding-System: news.here.example\n"
            "news.here.example:comp,misc.test:F:None\n"
            "live.example:*:F:None\n"
            "batch.example:alt,!alt.bad:F:None\n");
}

TEST(Masks, BitsOfAByteArray) {
  uint8_t mask[4] = {};
  // Bit n lies in byte n / 8 with the value 1 << (n % 8): bit 9 is 0x02 in byte 1, and bit 31 is
  // 0x80 in byte 3.
  mask_set(mask, 0);
  mask_set(mask, 9);
  mask_put(mask, 31, 1);
  EXPECT_EQ(mask[0], 0x01);
  EXPECT_EQ(mask[1], 0x02);
  EXPECT_EQ(mask[3], 0x80);
  EXPECT_EQ(mask_test(mask, 9), 1);
  EXPECT_EQ(mask_test(mask, 8), 0);
  // mask_put with 0 clears the bit, where mask_set can only set one.
  mask_put(mask, 9, 0);
  EXPECT_EQ(mask_test(mask, 9), 0);
}

// Last: the child's shutdown closes the log files this process shares.
TEST_F(Feeds, AFileWithoutSitesIsRefused) {
  // A file holding only comments has no line to blame, so the refusal gives the path and the
  // reason without a line number.
  EXPECT_EQ(load("# nothing here\n"), 0);
  EXPECT_EQ(std::string(feed_refusal()),
            dir.file("t_CONFIG/newsfeeds.conf") + ": no site me (the first site must be me)");
}

}  // namespace
