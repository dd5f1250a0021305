// Group selection and listings: GROUP, LISTGROUP, NEXT and LAST without
// articles, the LIST variants and XGTITLE, with the read permission of
// access.conf.
#include "nntp/ncmd_group.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "nntp/ncmd_bg.h"
#include "store/group_access.h"
#include "store/group_maint.h"
#include "tests/nntp/ncmd_fixture.h"
#include "tests/support/log_capture.h"

namespace {

// comp.* and misc.* readable; secret.* not.
const std::string rules = "127.0.0.1:rp:::comp.*,misc.*\n";
// After the name come the highest and lowest article number; the third number before the last four
// fields that differ from zero aside, the eighth field is the article count. comp.lang.c holds 100
// to 120, thus 21, and GROUP reports those as "21 100 120". An empty group has its high one below
// its low, as misc.test with 2 and 3. The flag d marks a group as deleted.
const std::string groups =
    "comp.lang.c 120 100 y c 0 0 21 0 0 0 1 100 0\n"
    "comp.os.linux 5 3 y c 0 0 3 0 0 0 2 100 0\n"
    "misc.test 2 3 y c 0 0 0 0 0 0 3 100 0\n"
    "secret.plans 40 1 y c 0 0 0 0 0 0 4 100 0\n"
    "comp.gone 9 1 d c 0 0 0 0 0 0 5 100 0\n";

// Tests that need other settings call setup() again in mid-test. That closes the channel and
// resets the group table, so the selected group and the descriptions are gone afterwards.
// group_of() looks the number up at each call, since one kept from before need not hold.
struct group_cmd : ncmd_test {
  void SetUp() override { setup(rules, groups); }
  int group_of(const char* name) { return group_find(name); }
};

TEST_F(group_cmd, group_selects_by_name_in_any_case_and_sets_the_low_article) {
  EXPECT_EQ(cmd("GROUP COMP.LANG.C"), "211 21 100 120 comp.lang.c selected\r\n");
  EXPECT_EQ(chan_group(ch), group_of("comp.lang.c"));
  EXPECT_EQ(chan_artnum(ch), 100);
  // The reply gives count, low, high, so an empty group reads "0 3 2" and is still selected
  // without an error.
  EXPECT_EQ(cmd("group misc.test"), "211 0 3 2 misc.test selected\r\n");
}

TEST_F(group_cmd, group_refusals_and_what_they_leave_selected) {
  struct Case {
    const char* line;
    const char* reply;
    // True if the group selected before the refused command stays current; false if the refusal
    // leaves the channel with none (-1). An unknown or absent name drops the selection, a deleted
    // or forbidden group does not.
    bool keeps_group;
  } cases[] = {
      {"GROUP no.such", "411 no such news group\r\n", false},
      {"GROUP comp.gone", "411 group did exist but has been deleted\r\n", true},
      // A refused group never becomes the current one.
      {"GROUP secret.plans", "480 Permission denied\r\n", true},
      {"GROUP", "411 no such news group\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ASSERT_EQ(cmd("GROUP comp.os.linux").substr(0, 4), "211 ");
    // GROUP has just set the article to the low one, 3. Moving it to 4 lets the check below tell
    // an untouched article number from one set anew to the low end.
    chan_set_artnum(ch, 4);
    EXPECT_EQ(cmd(c.line), c.reply);
    EXPECT_EQ(chan_group(ch), c.keeps_group ? group_of("comp.os.linux") : -1);
    if (c.keeps_group) {
      EXPECT_EQ(chan_artnum(ch), 4);
    }
  }
}

// No upstream takes the download of an empty header-only group: the reader
// is answered at once instead of waiting for an end that never comes. (With
// no upstream the group shows no placeholder: it is empty.)
TEST_F(group_cmd, group_whose_download_is_refused_answers_at_once) {
  setup(rules, "comp.empty 0 1 y n 0 0 0 0 0 0 1 100 0\n", "HEADER_PREFETCH 5\n");
  for (int i = 0; i < 2; i++) {
    SCOPED_TRACE(i);
    // active.dat gives high 0 and low 1, yet the reply says low 2 and high 1. The range has moved
    // up by one and is still empty, and the current article follows the reported low.
    EXPECT_EQ(cmd("GROUP comp.empty"), "211 0 2 1 comp.empty selected\r\n");
    EXPECT_FALSE(nntp_backgnd(ch));
    EXPECT_EQ(ncmd_bg_state(ch), BG_NONE);
    EXPECT_EQ(chan_group(ch), group_of("comp.empty"));
    EXPECT_EQ(chan_artnum(ch), 2);
    // One download asked for; the second GROUP finds it started.
    EXPECT_EQ(ncmd_group_downloads(ch), 1);
  }
}

TEST_F(group_cmd, repeated_refusals_turn_into_502_from_the_sixth) {
  // The loop counts from 1, so i is the number of the refusal: the fifth still gets 480, the sixth
  // and seventh 502. All seven must go through the same channel without a setup() between them.
  for (int i = 1; i <= 7; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(cmd("GROUP secret.plans"),
              i <= 5 ? "480 Permission denied\r\n" : "502 Permission denied\r\n");
  }
}

TEST_F(group_cmd, next_and_last_need_a_group_an_article_and_the_right_to_read) {
  EXPECT_EQ(cmd("NEXT"), "412 no newsgroup has been selected\r\n");
  EXPECT_EQ(cmd("LAST"), "412 no newsgroup has been selected\r\n");
  cmd("GROUP comp.lang.c");
  // GROUP made article 100 current, so it has to be cleared to reach the 420 replies. It stays
  // cleared below, where each command names its own number.
  chan_set_artnum(ch, -1);
  EXPECT_EQ(cmd("NEXT"), "420 no current article has been selected\r\n");
  EXPECT_EQ(cmd("LAST"), "420 no current article has been selected\r\n");
  // At the ends of the group nothing is looked up.
  EXPECT_EQ(cmd("NEXT 120"), "421 no next article in this group\r\n");
  EXPECT_EQ(cmd("LAST 100"), "422 no previous article in this group\r\n");
  // An empty store has nothing on either side.
  EXPECT_EQ(cmd("NEXT 105"), "421 no next article in this group\r\n");
  EXPECT_EQ(cmd("LAST 105"), "422 no previous article in this group\r\n");
  // A group the channel may no longer read reveals nothing.
  chan_set_group(ch, group_of("secret.plans"));
  // The group was set directly because GROUP would have refused it. Number 5 lies inside its range
  // of 1 to 40, so the reply comes from the permission and not from an end of the group.
  EXPECT_EQ(cmd("NEXT 5"), "480 Permission denied\r\n");
  EXPECT_EQ(cmd("LAST 5"), "480 Permission denied\r\n");
}

TEST_F(group_cmd, next_bug_answers_423_on_every_seventh_command) {
  setup(rules, groups, "NEXT_BUG true\n");
  cmd("GROUP comp.lang.c");
  int fakes = 0;
  for (int i = 0; i < 14; i++)
    if (cmd("NEXT 120") == "423 no next article in this group\r\n") fakes++;
  // Any 14 commands in a row hold exactly two seventh ones, so the result does not depend on where
  // the count stood when the loop began. The other twelve get the usual 421 for the last article.
  EXPECT_EQ(fakes, 2);
}

TEST_F(group_cmd, listgroup_refusals_and_the_current_group) {
  // With neither a usable name nor a selected group there is nothing to fall back on, hence 412.
  EXPECT_EQ(cmd("LISTGROUP"), "412 no such newsgroup\r\n");
  EXPECT_EQ(cmd("LISTGROUP no.such"), "412 no such newsgroup\r\n");
  cmd("GROUP comp.lang.c");
  // An unknown name lists the selected group.
  EXPECT_EQ(cmd("LISTGROUP no.such"), "211 Article list follows\r\n.\r\n");
  EXPECT_EQ(chan_group(ch), group_of("comp.lang.c"));
  // active.dat counts articles for these groups, but the list is made from the store, which is
  // empty here: only the closing dot follows.
  EXPECT_EQ(cmd("LISTGROUP comp.os.linux"), "211 Article list follows\r\n.\r\n");
  EXPECT_EQ(chan_group(ch), group_of("comp.os.linux"));
  EXPECT_EQ(cmd("LISTGROUP secret.plans"), "411 no permission to read that group\r\n");
  // Unlike a refused GROUP, a refused LISTGROUP drops the selection: comp.os.linux was current
  // until now.
  EXPECT_EQ(chan_group(ch), -1);
}

TEST_F(group_cmd, list_active_with_a_pattern_or_a_name) {
  // The replies repeat the pattern in lower case, and XACTIVE adds the article count to each line.
  // A pattern without a visible match gives an empty list, while a plain name that does not exist
  // gives 503. The deleted comp.gone matches comp.* but does not appear.
  struct Case {
    const char* line;
    const char* reply;
  } cases[] = {
      {"LIST ACTIVE comp.*",
       "215 list active comp.*\r\ncomp.lang.c 120 100 y\r\ncomp.os.linux 5 3 y\r\n.\r\n"},
      {"list xactive COMP.*",
       "215 list active comp.*\r\ncomp.lang.c 120 100 y 21\r\ncomp.os.linux 5 3 y 3\r\n.\r\n"},
      {"LIST ACTIVE *.plans", "215 list active *.plans\r\n.\r\n"},
      {"LIST ACTIVE comp.*,!comp.os.*", "215 list active comp.*,!comp.os.*\r\n"
                                        "comp.lang.c 120 100 y\r\n.\r\n"},
      {"LIST ACTIVE misc.test", "215 list active misc.test\r\nmisc.test 2 3 y\r\n.\r\n"},
      {"LIST XACTIVE misc.test", "215 list active misc.test\r\nmisc.test 2 3 y 0\r\n.\r\n"},
      // A group the channel may not read is named but not shown.
      {"LIST ACTIVE secret.plans", "215 list active secret.plans\r\n.\r\n"},
      {"LIST ACTIVE no.such", "503 newsgroup not found\r\n"},
      {"LIST XACTIVE", "501 command syntax error (or un-implemented option)\r\n"},
      {"LIST FOO", "501 command syntax error (or un-implemented option)\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(cmd(c.line), c.reply);
  }
}

TEST_F(group_cmd, the_whole_active_list_and_the_descriptions_run_in_background) {
  std::string reply = cmd("LIST");
  // Searching backwards from position 0 can match only at the start, so this checks the prefix.
  // cmd() has already run the background steps, so the reply holds the list to its final dot.
  EXPECT_EQ(reply.rfind("215 list of newsgroups follows\r\n", 0), 0u) << reply;
  EXPECT_EQ(reply.substr(reply.size() - 3), ".\r\n");
  reply = cmd("LIST ACTIVE");
  EXPECT_EQ(reply.rfind("215 list of newsgroups follows\r\n", 0), 0u) << reply;
  reply = cmd("LIST NEWSGROUPS");
  EXPECT_EQ(reply.rfind("215 list of newsgroup names follow\r\n", 0), 0u) << reply;
  EXPECT_FALSE(nntp_backgnd(ch));

  // Without any group the list is refused with 503. The groups above had no description set by
  // this test and still got a 215 list.
  setup(rules, "");
  EXPECT_EQ(cmd("LIST NEWSGROUPS"), "503 That list is not available at this site, sorry.\r\n");
}

TEST_F(group_cmd, list_subscriptions_from_the_work_area) {
  // No path of the server's in the reply: the log names it.
  log_capture log;
  EXPECT_EQ(cmd("LIST SUBSCRIPTIONS"), "503 That list is not available at this site, sorry.\r\n");
  EXPECT_NE(log.text().find(dir.file("t_WORKAREA/subscrip.dat")), std::string::npos);
  // The lines end in CR LF, in LF and in nothing. Each must go out with CR LF, and the leading dot
  // of ".hidden" must be doubled so that the client does not take it for protocol.
  dir.write("t_WORKAREA/subscrip.dat", "comp.lang.c\r\nmisc.test\n.hidden\nlast");
  EXPECT_EQ(cmd("LIST SUBSCRIPTIONS"),
            "215 list of default group subscriptions follow\r\n"
            "comp.lang.c\r\nmisc.test\r\n..hidden\r\nlast\r\n.\r\n");
}

TEST_F(group_cmd, list_active_times_shows_the_lines_of_groups_the_channel_may_read) {
  EXPECT_EQ(cmd("LIST ACTIVE.TIMES"), "503 That list is not available at this site, sorry.\r\n");
  // The empty line is dropped, and the secret.plans line is left out because the channel may not
  // read that group.
  dir.write("t_WORKAREA/active.times",
            "comp.lang.c 883612800 news\r\n\nsecret.plans 883612801 news\n"
            "misc.test 883612802 usenet\n");
  EXPECT_EQ(cmd("LIST active.times"),
            "215 list of active.times follows\r\n"
            "comp.lang.c 883612800 news\r\nmisc.test 883612802 usenet\r\n.\r\n");
  // AUTH_SHOWPROT lets the lines of unreadable groups through, so the same secret.plans line that
  // was held back above is now listed.
  setup(rules, groups, "AUTH_SHOWPROT true\n");
  dir.write("t_WORKAREA/active.times", "secret.plans 883612801 news\n");
  EXPECT_EQ(cmd("LIST active.times"),
            "215 list of active.times follows\r\nsecret.plans 883612801 news\r\n.\r\n");
}

// A list file that cannot be read whole is refused, never sent in part as
// if complete (a directory opens but does not read).
TEST_F(group_cmd, list_files_that_cannot_be_read_are_refused) {
  // A missing file gets the same 503, so the test proves something only if the directory was
  // really made; hence the assertion.
  ASSERT_EQ(mkdir(dir.file("t_WORKAREA/active.times").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(dir.file("t_WORKAREA/subscrip.dat").c_str(), 0755), 0);
  EXPECT_EQ(cmd("LIST ACTIVE.TIMES"), "503 That list is not available at this site, sorry.\r\n");
  EXPECT_EQ(cmd("LIST SUBSCRIPTIONS"), "503 That list is not available at this site, sorry.\r\n");
}

TEST_F(group_cmd, list_file_lines_are_cut_dot_stuffed_and_never_split) {
  // The line is 720 characters, 20 before the x's and 700 of them. It is cut at 590, which keeps
  // 570 x's, and the other 130 must not turn up as a line of their own.
  std::string long_line = "misc.test 883612802 " + std::string(700, 'x');
  dir.write("t_WORKAREA/active.times", long_line + "\n.comp.lang.c 1 news\ncomp.lang.c 2 news\n");
  EXPECT_EQ(cmd("LIST ACTIVE.TIMES"),
            "215 list of active.times follows\r\n" + long_line.substr(0, 590) +
                "\r\ncomp.lang.c 2 news\r\n.\r\n");
  // setup() works in the same directory and writes only active.dat in the work area, so this file
  // is still there when the new channel asks. AUTH_SHOWPROT is needed because "." names no group
  // the channel may read.
  dir.write("t_WORKAREA/active.times", ".\n");
  setup(rules, groups, "AUTH_SHOWPROT true\n");
  // A line "." would end the list early.
  EXPECT_EQ(cmd("LIST ACTIVE.TIMES"), "215 list of active.times follows\r\n..\r\n.\r\n");
}

TEST_F(group_cmd, list_overview_fmt_unless_overview_is_off) {
  std::string reply = cmd("LIST OVERVIEW.FMT");
  EXPECT_EQ(reply.rfind("215 information follows\r\nSubject:\r\nFrom:\r\n", 0), 0u) << reply;
  EXPECT_EQ(reply.substr(reply.size() - 3), ".\r\n");
  // With overview off the variant is answered like an unknown one, with the same 501 that LIST FOO
  // gets.
  setup(rules, groups, "XOVER_DISABLE true\n");
  EXPECT_EQ(cmd("LIST OVERVIEW.FMT"), "501 command syntax error (or un-implemented option)\r\n");
}

TEST_F(group_cmd, xgtitle_lists_the_descriptions_of_readable_groups_by_wildcard) {
  group_set_description(group_of("comp.lang.c"), "The C language");
  group_set_description(group_of("comp.os.linux"), "Linux");
  group_set_description(group_of("secret.plans"), "Plans");
  // The deleted group has a description too, so its absence from the comp.* reply is due to its
  // deletion and not to a missing text.
  group_set_description(group_of("comp.gone"), "Gone");
  group_set_description(group_of("misc.test"), "");
  struct Case {
    const char* line;
    const char* reply;
  } cases[] = {
      {"XGTITLE comp.*", "282 list follows\r\ncomp.lang.c\tThe C language\r\n"
                         "comp.os.linux\tLinux\r\n.\r\n"},
      {"XGTITLE comp.l?ng.*", "282 list follows\r\ncomp.lang.c\tThe C language\r\n.\r\n"},
      {"XGTITLE", "282 list follows\r\n.\r\n"},
      {"XGTITLE secret.*", "282 list follows\r\n.\r\n"},
      // An empty description is none: the group is not listed.
      {"XGTITLE misc.*", "282 list follows\r\n.\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(cmd(c.line), c.reply);
  }
  setup(rules, groups, "AUTH_SHOWPROT true\n");
  // setup() has reset the group table, and the description with it, so it has to be set again
  // before the query.
  group_set_description(group_of("secret.plans"), "Plans");
  EXPECT_EQ(cmd("XGTITLE secret.*"), "282 list follows\r\nsecret.plans\tPlans\r\n.\r\n");
}

}  // namespace
