// getmail.conf: which lines make rules, the errors the others log, and
// the status line. The POP3 dialogue itself runs in
// getmail_e2e_test against a real mail server.
#include "mail/getmail.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/feeds/feed_fixture.h"

namespace {

class GetmailTest : public FeedTest {};

TEST_F(GetmailTest, rule_lines_and_their_errors) {
  struct Case {
    const char* line;
    // Null: the line is passed over, as a remark is. Other text: the line makes no rule and this
    // is logged.
    const char* error;  // "" : the line makes a rule
  };
  const Case cases[] = {
      {"get pop = h user = u pass = p group = misc.test", ""},
      {"get pop = h user = u pass = p header = To prepend = local. todot", ""},
      {"# get pop = h user = u pass = p group = g", nullptr},
      {"fetch pop = h user = u pass = p group = g", "First word on getmail.conf line must be 'get'"},
      {"get pop = h user = u pass = p", "You must define a group for each getmail.conf rule"},
      {"get user = u pass = p group = g", "You must define a pop host for each getmail.conf rule"},
      {"get pop = h user = u group = g", "You must define a password for each getmail.conf rule"},
      {"get pop = h pass = p group = g", "You must define a user for each getmail.conf rule"},
      {"get pop = h user = u pass = p group", "Parameters missing in getmail.conf group"},
  };
  for (const Case& c : cases) {
    load("site me\n  groups *\n");
    dir.write("t_CONFIG/getmail.conf", std::string(c.line) + "\n");
    // Started after load, so that only what getmail_init logs is searched.
    log_capture log;
    getmail_init();
    // Null has to be ruled out before *c.error is read.
    if (!c.error) {
      EXPECT_EQ(getmail_rule_count(), 0) << c.line;
    } else if (!*c.error) {
      // The count is 1 for the second case too: each getmail_init replaces the rules of the one
      // before and does not add to them.
      EXPECT_EQ(getmail_rule_count(), 1) << c.line;
    } else {
      EXPECT_EQ(getmail_rule_count(), 0) << c.line;
      EXPECT_NE(log.text().find(c.error), std::string::npos) << c.line << "\n" << log.text();
    }
  }
}

TEST_F(GetmailTest, status_line_counts_the_rules) {
  load("site me\n  groups *\n");
  dir.write("t_CONFIG/getmail.conf", "");
  getmail_init();
  // With no rules there is no status line at all, not a line of zeros.
  EXPECT_STREQ(getmail_status(), "");
  dir.write("t_CONFIG/getmail.conf",
            "get pop = first user = a pass = p group = misc.test\n"
            "get pop = second user = b pass = p group = misc.test\n");
  // The file is read anew, so the count goes from 0 to 2 in the same process.
  getmail_init();
  EXPECT_STREQ(getmail_status(), "Getmail: 2 rules, 0 updates, 0 stored ok, 0 rejected\r\n");
}

}  // namespace
