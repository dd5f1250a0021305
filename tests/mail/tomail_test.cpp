// The news-to-mail gateway's rules: tomail.conf lines, the XTOMAIL journal
// and its compaction, matching with the daily limits (moved by a test
// clock), and the reader command's answers. Queued mails are read back from
// tomail.add.
#include "mail/tomail.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <string>

#include "lib/nntp_wait.h"
#include "lib/str.h"
#include "mail/smtp_send.h"
#include "newsdb/group.h"
#include "tests/feeds/feed_fixture.h"

namespace {

time_t fake_now = 1800000000;
time_t fake_clock() { return fake_now; }

class TomailTest : public FeedTest {
 protected:
  void SetUp() override { nntp_set_clock(fake_clock); }
  void TearDown() override {
    tomail_reset_all();
    nntp_set_clock(nullptr);
    FeedTest::TearDown();
  }
  // Settings, groups and tomail.conf, then a fresh start of the gateway.
  void start(const std::string& conf, const std::string& settings = "TOMAIL true\n") {
    tomail_reset_all();
    load("site me\n  groups *\n", settings);
    if (!conf.empty()) dir.write("t_CONFIG/tomail.conf", conf);
    tomail_init();
    tomail_journal_read();
  }
  // As a restart of the process on the same files.
  void restart() {
    tomail_reset_all();
    tomail_init();
    tomail_journal_read();
  }
  // An article of the groups; the mails it queued.
  int offer(const std::vector<std::string>& groups, const char* subject = "Subject",
            long size = 1000) {
    std::vector<int> numbers;
    for (auto& g : groups) numbers.push_back(group_find(g.c_str()));
    int before = queued();
    tomail_match(subject, "xref host comp.lang.c:1", numbers.data(),
                 static_cast<int>(numbers.size()), "comp.lang.c:1:0:0:10:0:0", size);
    return queued() - before;
  }
  int queued() {
    std::string text = read_work("tomail.add");
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }
  std::string command(const std::string& line, const char* user = "joe") {
    string_object* reply = str_new();
    tomail_command(line.c_str(), user, reply);
    std::string out = str_data(reply);
    str_free(reply);
    return out;
  }
  std::string shown() {
    string_object* reply = str_new();
    tomail_show("", "", reply);
    std::string out = str_data(reply);
    str_free(reply);
    return out;
  }
};

TEST_F(TomailTest, a_pattern_line_makes_one_rule_per_group_with_the_address_built) {
  start("group = comp.lang.* strip = comp. todash to = @dom\n");
  EXPECT_EQ(tomail_rule_count(), 2);
  EXPECT_EQ(offer({"comp.lang.c"}), 1);
  std::string add = read_work("tomail.add");
  EXPECT_NE(add.find("\tlang-c@dom\tNULL\tNULL\tcomp.lang.c:1:0:0:10:0:0\tNewly Qued\n"),
            std::string::npos)
      << add;
  EXPECT_EQ(offer({"misc.test"}), 0);
}

TEST_F(TomailTest, conf_lines_without_a_value_or_recipient_make_no_rule) {
  struct Case {
    const char* line;
    const char* logged;  // "" : nothing at error level
  };
  const Case cases[] = {
      {"group", "Parameters missing in tomail.conf group"},
      {"group = misc.test", ""},
      {"group = misc.test colour = red to = a@b", "Unknown setting in tomail.conf (colour)"},
  };
  for (const Case& c : cases) {
    log_capture log;
    start(std::string(c.line) + "\n");
    if (*c.logged) EXPECT_NE(log.text().find(c.logged), std::string::npos) << c.line;
    else EXPECT_EQ(log.text().find(":error:", 40), std::string::npos) << log.text();
  }
  EXPECT_EQ(tomail_rule_count(), 1);  // the last line still has its to
}

TEST_F(TomailTest, subject_patterns_match_in_any_case_and_one_mail_goes_per_recipient) {
  start("group = misc.test to = x@y subject = HELLO\n"
        "group = comp.bad to = X@Y\n"
        "group = comp.lang.go to = z@y subject = nomatch\n"
        "group = comp.lang.c to = z@y\n");
  EXPECT_EQ(offer({"misc.test"}, "well hello there"), 1);
  EXPECT_EQ(offer({"misc.test"}, "goodbye"), 0);
  // Cross-posted, both groups with rules for one recipient (in two cases).
  EXPECT_EQ(offer({"misc.test", "comp.bad"}, "Hello"), 1);
  // The first rule reached for a recipient decides for the article.
  EXPECT_EQ(offer({"comp.lang.go", "comp.lang.c"}, "x"), 0);
  EXPECT_EQ(offer({"comp.lang.c", "comp.lang.go"}, "x"), 1);
}

TEST_F(TomailTest, daily_item_limit_holds_after_the_301st_mail_and_ages_with_the_link_closed) {
  start("group = misc.test to = x@y\n");
  tomail_check();  // the first check ages at once
  int sent = 0;
  for (int i = 0; i < 301; i++) sent += offer({"misc.test"});
  EXPECT_EQ(sent, 301);
  {
    log_capture log;
    EXPECT_EQ(offer({"misc.test"}), 0);
    EXPECT_NE(log.text().find("Not sending item to (x@y) daily tomail_user_items exceeded (301)"),
              std::string::npos);
  }
  // Nothing waits to be mailed, so no link opens.
  std::filesystem::remove(work("tomail.add"));
  fake_now += 86000;
  tomail_check();
  EXPECT_EQ(offer({"misc.test"}), 0);
  std::filesystem::remove(work("tomail.add"));
  fake_now += 401;
  tomail_check();
  ASSERT_EQ(tomail_link_get()->state, 0);
  EXPECT_EQ(offer({"misc.test"}), 1);
}

TEST_F(TomailTest, byte_limit_and_max_size) {
  start("group = misc.test to = x@y\n", "TOMAIL_USER_BYTES 2500\nTOMAIL_MAX_SIZE 5000\n");
  std::vector<int> g{group_find("misc.test")};
  EXPECT_EQ(tomail_match("s", "", g.data(), 1, "misc.test:1", 5001), 0);
  EXPECT_EQ(queued(), 0);
  EXPECT_EQ(tomail_match("s", "", g.data(), 1, "misc.test:1", 5000), 1);
  EXPECT_EQ(offer({"misc.test"}), 0);  // 5000 bytes today > 2500
}

TEST_F(TomailTest, xtomail_answers) {
  struct Case {
    const char* settings;
    const char* line;
    const char* user;
    const char* reply;
  };
  const Case cases[] = {
      {"", "xtomail add group = misc.test to = a@b", "joe",
       "500 you must set tomail true in torva.conf\r\n"},
      {"TOMAIL true\n", "xtomail add group = misc.test to = a@b", "",
       "500 User must be logged in to use this command\r\n"},
      {"TOMAIL true\n", "xtomail add to = a@b group", "joe", "500 Parameters missing for group\r\n"},
      {"TOMAIL true\n", "xtomail add colour = red", "joe", "500 Invalid parameter (colour)\r\n"},
      {"TOMAIL true\n", "xtomail show", "", ".\r\n"},
      {"TOMAIL true\n", "xtomail add group = misc.test to = \"a\tb@c\"", "joe",
       "500 Invalid parameter (a\tb@c)\r\n"},
      {"TOMAIL true\n", "xtomail add group = misc.test to = \"a@b, c@d\"", "joe",
       "500 Invalid parameter (a@b, c@d)\r\n"},
      {"TOMAIL true\n", "xtomail add group = misc.* to = a@b", "joe",
       "500 Invalid parameter (misc.*)\r\n"},
      {"TOMAIL true\n", "xtomail add group = misc.test to = a@b subject = \"x\ny\"", "joe",
       "500 Invalid parameter (x\ny)\r\n"},
      {"TOMAIL true\n", "xtomail del group = misc.test to = a@b", "joe",
       "500 No rule of yours for that group and address\r\n"},
  };
  for (const Case& c : cases) {
    start("", c.settings);
    EXPECT_EQ(command(c.line, c.user), c.reply) << c.line;
    EXPECT_FALSE(file_exists(work("tomail.dat").c_str())) << c.line;
  }
  // A journal line that would be read in two pieces.
  start("");
  EXPECT_EQ(command("xtomail add group = misc.test to = a@b subject = " + std::string(590, 's'))
                .substr(0, 24),
            "500 Invalid parameter (s");
  EXPECT_FALSE(file_exists(work("tomail.dat").c_str()));
}

TEST_F(TomailTest, xtomail_add_writes_the_journal_and_the_rule_works_within_a_check) {
  start("");
  EXPECT_EQ(command("XTOMAIL add group = misc.test to = a@b subject = Foo"), "200 Rule added\r\n");
  EXPECT_EQ(read_work("tomail.dat"),
            "add\t" + std::to_string(fake_now) + "\tjoe\tmisc.test\ta@b\tFoo\t\t\n");
  tomail_check();
  EXPECT_EQ(offer({"misc.test"}, "about foo"), 1);
  EXPECT_EQ(shown(), "\t" + std::to_string(fake_now) + "\tjoe\tmisc.test\ta@b\tFoo\t\t\n.\r\n");
  EXPECT_NE(tomail_status(), std::string(""));
  EXPECT_EQ(std::string(tomail_status()).rfind("Tomail: 1 rules, 1 que'd, 0 tried, 0 sentok", 0), 0u);
}

TEST_F(TomailTest, add_then_del_leaves_nothing_after_a_restart) {
  start("");
  command("xtomail add group = misc.test to = a@b");
  EXPECT_EQ(command("xtomail del group = misc.test to = a@b", "eve"),
            "500 No rule of yours for that group and address\r\n");
  EXPECT_EQ(command("xtomail del group = misc.test to = A@B"), "200 Rule deleted\r\n");
  tomail_check();
  EXPECT_EQ(tomail_rule_count(), 0);
  restart();
  EXPECT_EQ(read_work("tomail.dat"), "");
  EXPECT_EQ(tomail_rule_count(), 0);
  EXPECT_EQ(shown(), ".\r\n");
}

TEST_F(TomailTest, compaction_drops_duplicates_and_keeps_other_rules) {
  start("");
  command("xtomail add group = misc.test to = a@b subject = x");
  command("xtomail add group = misc.test to = a@b subject = x");
  command("xtomail add group = comp.bad to = c@d");
  tomail_check();
  EXPECT_EQ(tomail_rule_count(), 2);
  log_capture log;
  restart();
  EXPECT_NE(log.text().find("addlist: removing duplicate misc.test a@b"), std::string::npos);
  std::string dat = read_work("tomail.dat");
  EXPECT_EQ(std::count(dat.begin(), dat.end(), '\n'), 2) << dat;
  EXPECT_EQ(tomail_rule_count(), 2);
}

TEST_F(TomailTest, a_rule_for_a_group_made_after_start_works_at_once) {
  start("group = misc.test to = a@b\n");
  ASSERT_GE(group_create("new.group", "me", "y", "made later"), 0);
  command("xtomail add group = new.group to = c@d");
  tomail_check();
  EXPECT_EQ(offer({"new.group"}), 1);
}

TEST_F(TomailTest, dots_and_dashes) {
  char a[] = "comp.lang.c";
  EXPECT_STREQ(dots_to_dashes(a), "comp-lang-c");
  EXPECT_STREQ(dashes_to_dots(a), "comp.lang.c");
}

}  // namespace
