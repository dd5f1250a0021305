// Overview queries and new-item lists: the range argument, the date
// argument, and the refusals and status lines of XOVER, XHDR, XPAT,
// NEWGROUPS and NEWNEWS.
#include "nntp/ncmd_xover.h"

#include <gtest/gtest.h>

#include <string>

#include "newsdb/hist.h"
#include "tests/nntp/ncmd_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/zone_env.h"

namespace {

// Reads are granted by pattern: comp.lang.c and misc.test match this list and secret.plans matches
// neither entry, which is what the 480 replies below depend on.
const std::string rules = "127.0.0.1:rp:::comp.*,misc.*\n";
// comp.lang.c holds 80..300, secret.plans is not readable.
const std::string groups =
    "comp.lang.c 300 80 y c 0 0 221 0 0 0 1 100 0\n"
    "misc.test 9 3 y c 0 0 7 0 0 0 2 100 0\n"
    "secret.plans 40 1 y c 0 0 40 0 0 0 3 100 0\n";

struct xover_cmd : ncmd_test {
  void SetUp() override {
    setup(rules, groups);
    ASSERT_EQ(hist_load(), 1);
    ASSERT_EQ(hist_add("<a@example.com>", "", "", "comp.lang.c/123 "), 1);
    ASSERT_EQ(hist_add("<s@example.com>", "", "", "secret.plans/7 "), 1);
    ASSERT_EQ(hist_commit(), 1);
  }
  void TearDown() override {
    hist_flush();
    hist_close();
  }
  // Sets the channel's group and current article directly, without a command, so no reply is
  // queued and a test can even place the channel in secret.plans.
  void select(const char* name, int article) {
    chan_set_group(ch, group_find(name));
    chan_set_artnum(ch, article);
  }
};

// With 150 as the current article, the empty text means 150 alone. A dash after a single number
// opens the range up to the high mark: "200" gives 200..200 but "-200" gives 200..300. Empty
// pieces between dashes are skipped, so "--90--95-" still yields 90 and 95.
TEST_F(xover_cmd, ranges_by_number_dash_and_message_id) {
  select("comp.lang.c", 150);
  struct Case {
    const char* text;
    int first, last;
  } cases[] = {
      {"", 150, 150},
      {"200", 200, 200},
      {"100-120", 100, 120},
      {"100-", 100, 300},
      {"-200", 200, 300},   // the pieces between dashes: 200 to the end
      {"10-1000", 80, 300},  // kept within low and high
      {"100-50", 100, 50},   // lists nothing
      {"--90--95-", 90, 95},
      {"<a@example.com>", 123, 123},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The value -5 is no expected result, so an output that ncmd_range leaves unset shows up as a
    // mismatch.
    int group = -5, first = -5, last = -5;
    ASSERT_EQ(ncmd_range(ch, c.text, &group, &first, &last), 1);
    EXPECT_EQ(group, group_find("comp.lang.c"));
    EXPECT_EQ(first, c.first);
    EXPECT_EQ(last, c.last);
  }
  // An accepted range queues no text; only a refusal writes a reply of its own.
  EXPECT_EQ(drain(), "");
}

// No group is selected here, yet an unknown message-id gets 430 and not 412: the id form is
// settled through the history and does not look at the selected group.
TEST_F(xover_cmd, range_refusals) {
  int group, first, last;
  EXPECT_EQ(ncmd_range(ch, "<none@example.com>", &group, &first, &last), 0);
  EXPECT_EQ(drain(), "430 item not found\r\n");
  EXPECT_EQ(ncmd_range(ch, "1-5", &group, &first, &last), 0);
  EXPECT_EQ(drain(), "412 no newsgroup has been selected\r\n");
  // A message-id needs no selected group.
  EXPECT_EQ(ncmd_range(ch, "<a@example.com>", &group, &first, &last), 1);
}

// The number of digits picks the form of the year: 12 digits carry two for the year, 13 carry
// three and 14 carry four. So "1050101000000" is 105 years after 1900, which is 2005.
TEST(nntp_time, reads_the_fields_as_gmt_in_every_zone) {
  zone_env zone;
  struct Case {
    const char* text;
    time_t want;
  } cases[] = {
      {"980101000000", 883612800},     // 1998-01-01
      {"19980101000000", 883612800},   // four-digit year
      {"0980101000000", 883612800},    // years since 1900
      {"050101000000", 1104537600},    // 2005-01-01
      {"1050101000000", 1104537600},
      {"20050101000000", 1104537600},
      {"490630123456", 2508669296},    // below 50: 2049
      {"500630123456", -615554704},    // 50 and above: 1950
      {"980701123000", 899296200},     // summer: no daylight saving shift
  };
  // New York has daylight saving in July and the New Zealand rule has it in January, so a
  // conversion that slipped into local time would fail for winter and summer dates alike.
  for (const char* tz : {"UTC0", "EST5EDT,M3.2.0,M11.1.0", "NZST-12NZDT,M9.5.0,M4.1.0/3"}) {
    zone.use(tz);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(tz) + " " + c.text);
      EXPECT_EQ(nntp_time(c.text), c.want);
    }
  }
}

TEST(nntp_time, refuses_texts_that_make_no_date) {
  // The texts have 11 and 15 digits, a letter, and then each field just out of range: month 13 and
  // 0, day 32, 30 February, 29 February in a common year, hour 24, minute 60, second 61. The last
  // has the right length but starts with a sign.
  for (const char* text : {"", "98010100000", "980101000000000", "98o101000000", "981301000000",
                           "980001000000", "980132000000", "980230000000", "19990229000000",
                           "980101240000", "980101006000", "980101000061", "-80101000000"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(nntp_time(text), -1);
  }
  EXPECT_EQ(nntp_time("20000229000000"), 951782400);  // a leap day
  // Second 60 is accepted and carries over: the result is 883612800 + 86400, midnight at the start
  // of 2 January 1998.
  EXPECT_EQ(nntp_time("980101235960"), 883699200);    // a leap second
}

// Only the status line and the closing dot line are compared, not the listing between them. The
// header name comes back spelled as the client typed it, and the listing must leave the current
// article at 150.
TEST_F(xover_cmd, range_commands_answer_their_status_line_then_the_listing) {
  select("comp.lang.c", 150);
  struct Case {
    const char* line;
    const char* start;
  } cases[] = {
      {"XOVER 100-120", "224 data follows\r\n"},
      {"xover", "224 data follows\r\n"},
      {"XHDR Subject 1-10", "221 Subject fields follow\r\n"},
      {"XHDR subject", "221 subject fields follow\r\n"},
      {"XPAT Subject 1-10 *foo* *bar*", "221 Subject fields follow\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::string reply = cmd(c.line);
    // rfind with position 0 can match only at the very start, so this is a prefix test.
    EXPECT_EQ(reply.rfind(c.start, 0), 0u) << reply;
    EXPECT_EQ(reply.substr(reply.size() - 3), ".\r\n");
    EXPECT_FALSE(nntp_backgnd(ch));
    EXPECT_EQ(chan_artnum(ch), 150);
  }
}

TEST_F(xover_cmd, range_commands_refuse_what_the_channel_may_not_read) {
  struct Case {
    const char* extra;
    const char* line;
    const char* reply;
  } cases[] = {
      {"", "XOVER", "412 no newsgroup has been selected\r\n"},
      {"", "XHDR Subject 1-5", "412 no newsgroup has been selected\r\n"},
      {"", "XOVER <s@example.com>", "480 Permission denied\r\n"},
      {"", "XPAT Subject <s@example.com> *", "480 Permission denied\r\n"},
      {"", "XOVER <none@x>", "430 item not found\r\n"},
      {"", "XHDR Subject <a@example.com>", "430 item not found\r\n"},  // named, not stored
      {"XOVER_DISABLE true\n", "XOVER 1-5", "500 command not recognized\r\n"},
      {"XHDR_DISABLE true\n", "XHDR Subject 1-5", "500 command not recognized\r\n"},
      {"XHDR_DISABLE true\n", "XPAT Subject 1-5 *", "500 command not recognized\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Setting up anew for each case applies its extra setting and leaves no group selected. The
    // history entries outlast this, as the message-id cases still resolve. XHDR_DISABLE turns off
    // XPAT as well.
    setup(rules, groups, c.extra);
    EXPECT_EQ(cmd(c.line), c.reply);
  }
  setup(rules, groups);
  // Having a group selected gives no right to read it; the range command checks access again.
  select("secret.plans", 3);
  EXPECT_EQ(cmd("XOVER 1-5"), "480 Permission denied\r\n");
}

TEST_F(xover_cmd, newgroups_without_new_groups_is_one_empty_list) {
  EXPECT_EQ(cmd("NEWGROUPS 980101 000000"), "231 list of new newsgroups follows\r\n.\r\n");
  EXPECT_EQ(cmd("NEWGROUPS 19980101 000000 GMT <comp>"),
            "231 list of new newsgroups follows\r\n.\r\n");
}

// A date that does not parse must not become "since 1970": the whole list.
TEST_F(xover_cmd, newgroups_and_newnews_refuse_a_date_or_time_that_does_not_parse) {
  const char* refused = "501 invalid date or time\r\n";
  // Date and time must each have a proper length of their own. Joined, "980101 0000000" would make
  // 13 digits and read as year 980 after 1900, month 10, day 10. In "980101 GMT" the zone word
  // stands where the time belongs.
  for (const char* args : {"", "980101", "980101 GMT", "yesterday 000000", "98010 000000",
                           "980101000 000000", "980101 00000", "980101 0000000", "980101 12:00:00",
                           "981301 000000", "980132 000000 GMT", "980101 250000", "2024-01-01 000000"}) {
    SCOPED_TRACE(args);
    EXPECT_EQ(cmd(std::string("NEWGROUPS ") + args), refused);
    EXPECT_EQ(cmd(std::string("NEWNEWS * ") + args), refused);
    EXPECT_FALSE(nntp_backgnd(ch));
  }
  // The channel goes on answering.
  EXPECT_EQ(cmd("NEWGROUPS 19980101 000000 GMT"), "231 list of new newsgroups follows\r\n.\r\n");
}

TEST_F(xover_cmd, the_gmt_word_decides_how_the_date_is_read) {
  zone_env zone;
  zone.use("EST5EDT,M3.2.0,M11.1.0");
  struct Case {
    const char* line;
    const char* logged;
  } cases[] = {
      // Local time: the same fields come back in the local text.
      {"NEWGROUPS 980101 120000", "Date: Thu Jan  1 12:00:00 1998"},
      // GMT: noon GMT is 07:00 in New York.
      {"NEWGROUPS 980101 120000 GMT", "Date: Thu Jan  1 07:00:00 1998"},
      {"NEWGROUPS 19980101 120000 gmt", "Date: Thu Jan  1 07:00:00 1998"},
      {"NEWNEWS * 980101 120000 GMT", "Date: Thu Jan  1 07:00:00 1998"},
      {"NEWNEWS * 980101 120000", "Date: Thu Jan  1 12:00:00 1998"},
      // Local summer time is read with daylight saving in force.
      {"NEWGROUPS 980701 120000", "Date: Wed Jul  1 12:00:00 1998"},
      {"NEWGROUPS 980701 120000 GMT", "Date: Wed Jul  1 08:00:00 1998"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // A fresh capture for each case keeps the date logged by an earlier command from satisfying
    // this one. The log shows local time, so noon GMT appears as 07:00 in January and 08:00 in
    // July.
    log_capture log;
    cmd(c.line);
    EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
  }
}

TEST_F(xover_cmd, newnews_refused_by_the_administrator_is_an_empty_list) {
  struct Case {
    const char* extra;
    const char* reply;
  } cases[] = {
      {"NO_NEWNEWS true\n", "230 newnews disabled by admin, empty list follows \r\n.\r\n"},
      {"NEWNEWS_USERS *.example.org,10.*\n",
       "230 newnews disabled by admin for (127.0.0.1) \r\n.\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra);
    setup(rules, groups, c.extra);
    EXPECT_EQ(cmd("NEWNEWS * 000101 000000"), c.reply);
  }
  setup(rules, groups, "NEWNEWS_USERS 127.*\n");
  std::string reply = cmd("NEWNEWS * 000101 000000");
  EXPECT_EQ(reply.rfind("230 list of new articles by message-id follows\r\n", 0), 0u) << reply;
}

// The 2037 date lies after the arrival of both history entries, so the list is just its dot. For
// 1990 only the frame of the reply is checked.
TEST_F(xover_cmd, newnews_after_the_last_arrival_is_an_empty_list) {
  EXPECT_EQ(cmd("NEWNEWS * 20370101 000000 GMT"),
            "230 list of new articles by message-id follows\r\n.\r\n");
  std::string reply = cmd("NEWNEWS comp.* 19900101 000000 GMT");
  EXPECT_EQ(reply.rfind("230 list of new articles by message-id follows\r\n", 0), 0u) << reply;
  EXPECT_EQ(reply.substr(reply.size() - 3), ".\r\n");
}

TEST_F(xover_cmd, newnews_with_cache_onnewnews_caches_the_readable_groups_it_names_exactly) {
  setup(rules,
        "comp.lang.c 300 80 y n 0 0 221 0 0 0 1 100 0\n"
        "comp.os.linux 9 3 y n 0 0 7 0 0 0 2 100 0\n"
        "misc.test 9 3 y n 0 0 7 0 0 0 3 100 0\n"
        "secret.plans 9 3 y n 0 0 7 0 0 0 4 100 0\n",
        "CACHE_ONNEWNEWS true\n");
  // The 2037 date keeps the list empty, so caching cannot depend on finding a new article.
  // comp.os.linux is reached only through a pattern and stays uncached, while MISC.TEST names its
  // group in spite of the case.
  cmd("NEWNEWS comp.lang.c,comp.os.*,MISC.TEST,secret.plans 20370101 000000");
  EXPECT_TRUE(iscached(group_find("comp.lang.c")));
  EXPECT_FALSE(iscached(group_find("comp.os.linux")));
  EXPECT_TRUE(iscached(group_find("misc.test")));
  EXPECT_EQ(getlife(group_find("misc.test")), 10);
  // A group the reader may not read is not fetched on its behalf.
  EXPECT_FALSE(iscached(group_find("secret.plans")));
}

}  // namespace
