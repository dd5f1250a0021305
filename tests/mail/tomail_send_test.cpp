// The news-to-mail sender's link at unit level, on a loopback channel that
// stands for the mail server: a refused MAIL FROM closes with the hint, a
// batch whose articles are all gone is removed without a connection, the
// idle link is dropped after 300 s of a test clock, and show_tomail lists
// the rules on the manager's channel.
#include "mail/tomail_send.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "lib/lib_file.h"
#include "lib/nntp_wait.h"
#include "mail/tomail.h"
#include "tests/nntp/ncmd_fixture.h"
#include "tests/support/log_capture.h"

namespace {

time_t fake_now = 1800000000;
time_t fake_clock() { return fake_now; }

struct tomail_send_test : ncmd_test {
  void start(const std::string& tomail_conf = "") {
    setup("127.0.0.1:rp:::*\n", "misc.test 0000000000 0000000001 y\ncomp.lang.c 0000000000 0000000001 y\n",
          "TOMAIL true\nMYNAME gw.test\n");
    tomail_reset_all();
    if (!tomail_conf.empty()) dir.write("t_CONFIG/tomail.conf", tomail_conf);
    nntp_set_clock(fake_clock);
    tomail_init();
  }
  ~tomail_send_test() override {
    tomail_reset_all();
    nntp_set_clock(nullptr);
  }
  // The link on the fixture's channel, as after a greeting.
  tomail_link* linked(int state) {
    tomail_link* link = tomail_link_get();
    link->chan = ch;
    link->state = state;
    link->activity = fake_now;
    return link;
  }
  bool channel_closed() { return !nntp_isopen(ch) || nntp_closing(ch); }
};

TEST_F(tomail_send_test, a_refused_mail_from_closes_the_link_with_the_tomail_from_hint) {
  start();
  log_capture log;
  tomail_link* link = linked(4);
  tomail_reply(link, "550 5.7.1 sender not allowed");
  EXPECT_EQ(link->state, 0);
  EXPECT_EQ(link->chan, -1);
  EXPECT_TRUE(channel_closed());
  EXPECT_NE(log.text().find("tomail: try setting tomail_from in torva.conf (550 5.7.1 sender not allowed)"),
            std::string::npos)
      << log.text();
  EXPECT_EQ(drain().find("RCPT TO"), std::string::npos);
}

TEST_F(tomail_send_test, a_batch_of_only_gone_articles_is_removed_without_a_connection) {
  start();
  log_capture log;
  long t = long(fake_now);
  std::string lines;
  for (const char* location : {"misc.test:7:0:0:10:0:0", "no.such.group:1:0:0:10:0:0", "comp.lang.c:3:0:0:10:0:0"})
    lines += std::to_string(t) + "\t" + std::to_string(t) + "\t0\tx@a.test\tNULL\tNULL\t" + location +
             "\tNewly Qued\n";
  dir.write("t_WORKAREA/tomail.send", lines);
  dir.write("t_WORKAREA/tomail.upto", "0\n");
  tomail_start();
  EXPECT_FALSE(file_exists(work_path("tomail.send")));
  EXPECT_FALSE(file_exists(work_path("tomail.upto")));
  EXPECT_EQ(tomail_link_get()->state, 0);
  EXPECT_EQ(tomail_link_get()->chan, -1);
  EXPECT_EQ(log.text().find("tomail: Opening connection"), std::string::npos) << log.text();
}

// A mail refused for now waits before its next try: 300 seconds after the
// first refusal, twice as long after each further one, at most four hours.
// A mail still waiting goes back into tomail.add as it is (its article is
// not even read); one whose wait is over is taken (here its article is
// gone, so it is skipped).
TEST_F(tomail_send_test, a_mail_refused_for_now_waits_out_its_delay) {
  struct Case {
    int tries;
    long ago;  // seconds since its last try
    bool waits;
  };
  const Case cases[] = {
      {1, 299, true},   {1, 300, false},   {2, 599, true},    {2, 600, false},
      {7, 14399, true}, {8, 14400, false}, {9, 14399, true},  {0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.tries) + " tries, " + std::to_string(c.ago) + " s ago");
    start();
    long t = long(fake_now);
    std::string line = std::to_string(t - 90000) + "\t" + std::to_string(t - c.ago) + "\t" +
                       std::to_string(c.tries) + "\tx@a.test\tNULL\tNULL\tmisc.test:7:0:0:10:0:0\t451 later\n";
    dir.write("t_WORKAREA/tomail.send", line);
    std::remove(work_path("tomail.add"));
    tomail_start();
    EXPECT_FALSE(file_exists(work_path("tomail.send")));
    EXPECT_EQ(tomail_link_get()->state, 0);
    tomail_send_reset();
    EXPECT_EQ(read_file(work_path("tomail.add")), c.waits ? line : "");
  }
}

TEST_F(tomail_send_test, an_idle_link_is_dropped_after_300_seconds) {
  start();
  tomail_link* link = linked(3);
  fake_now += 300;
  tomail_check();
  EXPECT_EQ(link->state, 3);
  EXPECT_FALSE(channel_closed());
  // A reply renews the link's time.
  tomail_reply(link, "250 OK");
  EXPECT_EQ(link->state, 4);
  fake_now += 300;
  tomail_check();
  EXPECT_EQ(link->state, 4);
  fake_now += 1;
  tomail_check();
  EXPECT_EQ(link->state, 0);
  EXPECT_EQ(link->chan, -1);
  EXPECT_TRUE(channel_closed());
}

TEST_F(tomail_send_test, show_tomail_lists_each_rule_with_its_counts_for_the_day) {
  start("group = misc.test to = one@a.test\ngroup = comp.lang.* strip = comp. todash to = @dom\n");
  int groups[] = {group_find("misc.test")};
  ASSERT_EQ(tomail_match("Subject", "", groups, 1, "misc.test:1:0:0:10:0:0", 4200), 1);
  show_tomail(ch);
  std::string shown = drain();
  EXPECT_NE(shown.find("  nobody one@a.test misc.test 1 4k\r\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("  nobody lang-c@dom comp.lang.c 0 0k\r\n"), std::string::npos) << shown;
  tomail_reset_all();
  show_tomail(ch);
  EXPECT_EQ(drain(), "");
}

}  // namespace
