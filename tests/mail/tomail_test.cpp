// The news-to-mail gateway's rules: tomail.conf lines, the XTOMAIL journal
// and its compaction, matching with the daily limits (moved by a test
// clock), and the reader command's answers. Queued mails are read back from
// tomail.add.
#include "mail/tomail.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "lib/nntp_wait.h"
#include "lib/str.h"
#include "mail/tomail_send.h"
#include "store/group.h"
#include "tests/feeds/feed_fixture.h"

namespace {

// Tests only move this forward and none sets it back, so a later test in the same process starts
// at a later time. Expected times must be built from fake_now, not from the number here.
time_t fake_now = 1800000000;
time_t fake_clock() { return fake_now; }

// Drives the gateway through its public calls and reads the results from its files: one line in
// tomail.add for each queued mail, tomail.dat for the journal, and local_N.itm for the
// confirmation mails.
class TomailTest : public FeedTest {
 protected:
  void SetUp() override { nntp_set_clock(fake_clock); }
  void TearDown() override {
    // Rules and clock belong to the process, not to the fixture; left in place they would reach
    // the next test.
    tomail_reset_all();
    nntp_set_clock(nullptr);
    FeedTest::TearDown();
  }
  // Settings, groups and tomail.conf, then a fresh start of the gateway.
  void start(const std::string& conf, const std::string& settings = "TOMAIL true\n") {
    // The order counts: rules of an earlier start go first, then settings and groups are loaded,
    // and tomail.conf must be written before tomail_init reads it. The journal comes last.
    tomail_reset_all();
    load("site me\n  groups *\nsite mail.example\n  type smtp groups *\n", settings);
    if (!conf.empty()) dir.write("t_CONFIG/tomail.conf", conf);
    tomail_init();
    tomail_journal_read();
  }
  // As a restart of the process on the same files.
  void restart() {
    // Nothing is loaded or written here, so what the gateway knows afterwards comes from the files
    // it left itself.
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
  // A null user lists the rules of all users; a name lists that user's own.
  std::string shown(const char* user = nullptr) {
    string_object* reply = str_new();
    tomail_show("", "", user, reply);
    std::string out = str_data(reply);
    str_free(reply);
    return out;
  }
  // The mails the server queued for its mail feed, in order.
  std::vector<std::string> mails() {
    std::vector<std::string> out;
    // The files are numbered from 0, and the first missing number ends the list. This holds as
    // long as no feed takes mails away during the test.
    for (int n = 0; std::filesystem::exists(work("local_" + std::to_string(n) + ".itm")); n++)
      out.push_back(read_work("local_" + std::to_string(n) + ".itm"));
    return out;
  }
  // The code of the last confirmation mail, "" when none.
  std::string last_code() {
    std::vector<std::string> all = mails();
    if (all.empty()) return "";
    size_t at = all.back().find("XTOMAIL confirm = ");
    // 18 is the length of "XTOMAIL confirm = ", and the code after it has 32 characters.
    return at == std::string::npos ? "" : all.back().substr(at + 18, 32);
  }
  // An add that the address confirms at once.
  std::string add_confirmed(const std::string& line, const char* user = "joe") {
    std::string reply = command(line, user);
    // An address that has already said yes to this user is answered with "200 Rule added", and
    // errors come back as they are. Only a waiting rule needs the code, which is taken from the
    // newest mail.
    if (reply.rfind("200 Rule waits for confirmation", 0) != 0) return reply;
    return command("xtomail confirm = " + last_code(), user);
  }
};

TEST_F(TomailTest, a_pattern_line_makes_one_rule_per_group_with_the_address_built) {
  // For comp.lang.c, strip takes off "comp.", todash turns "lang.c" into "lang-c", and "@dom" is
  // added: lang-c@dom.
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
  // A group without a recipient is dropped without an error. An unknown setting is logged, but the
  // rest of its line still counts, which the rule count after the loop shows.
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
  // Two pairs of rules. The first pair has one recipient written in two cases. In the second pair
  // both rules mail to z@y, but only the one for comp.lang.go asks for a subject.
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
  // The same two groups in the other order: now comp.lang.c is reached first, its rule has no
  // subject pattern, and the mail goes.
  EXPECT_EQ(offer({"comp.lang.c", "comp.lang.go"}, "x"), 1);
}

TEST_F(TomailTest, daily_item_limit_holds_after_the_301st_mail_and_ages_with_the_link_closed) {
  start("group = misc.test to = x@y\n");
  // Without this call the check after 86000 seconds would be the first one, and would clear the
  // counts before the day is over.
  tomail_check();  // the first check ages at once
  int sent = 0;
  for (int i = 0; i < 301; i++) sent += offer({"misc.test"});
  // No limit is set, so the default holds. It is tested against the mails already counted: the
  // 301st still goes, and the 302nd finds 301 and is refused.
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
  // 86000 + 401 = 86401 seconds, just past one day; at 86000 the counts had to hold.
  fake_now += 401;
  tomail_check();
  ASSERT_EQ(tomail_link_get()->state, 0);
  EXPECT_EQ(offer({"misc.test"}), 1);
}

TEST_F(TomailTest, byte_limit_and_max_size) {
  // These settings replace the default ones, so TOMAIL is not set here; matching works without it,
  // and only the reader command asks for it.
  start("group = misc.test to = x@y\n", "TOMAIL_USER_BYTES 2500\nTOMAIL_MAX_SIZE 5000\n");
  std::vector<int> g{group_find("misc.test")};
  EXPECT_EQ(tomail_match("s", "", g.data(), 1, "misc.test:1", 5001), 0);
  EXPECT_EQ(queued(), 0);
  // The size limit lets exactly 5000 pass. The byte limit looks at what was sent before this mail,
  // which is 0, so one mail may go far beyond 2500; the next one is stopped.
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
  // A reader's rule is held to more than a tomail.conf line: one existing group and no pattern,
  // and one address. Tabs and line ends are refused because the journal has one rule to a line,
  // with tabs between its fields.
  const Case cases[] = {
      {"", "xtomail add group = misc.test to = a@b", "joe",
       "500 you must set tomail true in torva.conf\r\n"},
      {"TOMAIL true\n", "xtomail add group = misc.test to = a@b", "",
       "500 User must be logged in to use this command\r\n"},
      {"TOMAIL true\n", "xtomail add to = a@b group", "joe", "500 Parameters missing for group\r\n"},
      {"TOMAIL true\n", "xtomail add colour = red", "joe", "500 Invalid parameter (colour)\r\n"},
      {"TOMAIL true\n", "xtomail show", "", "500 User must be logged in to use this command\r\n"},
      {"TOMAIL true\n", "xtomail confirm = 00", "", "500 User must be logged in to use this command\r\n"},
      {"TOMAIL true\n", "xtomail confirm = 00", "joe", "500 No rule waits for that code\r\n"},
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
    // A refused command must leave no trace: even an empty journal file would fail here.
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
  EXPECT_EQ(add_confirmed("XTOMAIL add group = misc.test to = a@b subject = Foo"), "200 Rule added\r\n");
  // The fields are action, time, user, group, address and subject, then two left empty. The line
  // is written on confirmation, not when the rule is first asked for.
  EXPECT_EQ(read_work("tomail.dat"),
            "add\t" + std::to_string(fake_now) + "\tjoe\tmisc.test\ta@b\tFoo\t\t\n");
  // The journal line becomes a working rule only with this check.
  tomail_check();
  EXPECT_EQ(offer({"misc.test"}, "about foo"), 1);
  EXPECT_EQ(shown(), "\t" + std::to_string(fake_now) + "\tjoe\tmisc.test\ta@b\tFoo\t\t\n.\r\n");
  EXPECT_NE(tomail_status(), std::string(""));
  EXPECT_EQ(std::string(tomail_status()).rfind("Tomail: 1 rules, 1 que'd, 0 tried, 0 sentok", 0), 0u);
}

TEST_F(TomailTest, add_then_del_leaves_nothing_after_a_restart) {
  start("");
  add_confirmed("xtomail add group = misc.test to = a@b");
  // Rules belong to their user: eve gets the same answer as for a rule that does not exist, so she
  // learns nothing about it.
  EXPECT_EQ(command("xtomail del group = misc.test to = a@b", "eve"),
            "500 No rule of yours for that group and address\r\n");
  // The address is compared without regard to case, so A@B deletes the rule for a@b.
  EXPECT_EQ(command("xtomail del group = misc.test to = A@B"), "200 Rule deleted\r\n");
  tomail_check();
  EXPECT_EQ(tomail_rule_count(), 0);
  restart();
  // On a restart the add and its del cancel out, and both lines leave the journal.
  EXPECT_EQ(read_work("tomail.dat"), "");
  EXPECT_EQ(tomail_rule_count(), 0);
  EXPECT_EQ(shown(), ".\r\n");
}

TEST_F(TomailTest, compaction_drops_duplicates_and_keeps_other_rules) {
  start("");
  add_confirmed("xtomail add group = misc.test to = a@b subject = x");
  // The address is confirmed by now, so this goes straight into the journal as a second, equal
  // line. The running gateway still makes one rule of the pair; the line itself goes only at the
  // restart.
  command("xtomail add group = misc.test to = a@b subject = x");
  add_confirmed("xtomail add group = comp.bad to = c@d");
  tomail_check();
  EXPECT_EQ(tomail_rule_count(), 2);
  log_capture log;
  restart();
  EXPECT_NE(log.text().find("addlist: removing duplicate misc.test a@b"), std::string::npos);
  std::string dat = read_work("tomail.dat");
  // Three lines were written, and two are left: one for misc.test and one for comp.bad.
  EXPECT_EQ(std::count(dat.begin(), dat.end(), '\n'), 2) << dat;
  EXPECT_EQ(tomail_rule_count(), 2);
}

TEST_F(TomailTest, a_rule_for_a_group_made_after_start_works_at_once) {
  start("group = misc.test to = a@b\n");
  // The group did not exist when the gateway started, so its rules cannot depend on a group list
  // taken at that time.
  ASSERT_GE(group_create("new.group", "me", "y", "made later"), 0);
  add_confirmed("xtomail add group = new.group to = c@d");
  tomail_check();
  EXPECT_EQ(offer({"new.group"}), 1);
}

// A reader's first rule for an address waits until the address confirms:
// it is mailed a code, and only the same user's "confirm" with that code
// makes the rule. One mail per waiting address; later rules for an address
// that said yes go in at once.
TEST_F(TomailTest, a_new_address_is_mailed_a_code_and_gets_nothing_before_it_confirms) {
  start("");
  EXPECT_EQ(command("xtomail add group = misc.test to = victim@x.example"),
            "200 Rule waits for confirmation mailed to victim@x.example\r\n");
  // The same address in other letters joins the one already waiting, so no second mail goes out.
  // The reply repeats the address as typed.
  EXPECT_EQ(command("xtomail add group = comp.bad to = Victim@X.example"),
            "200 Rule waits for confirmation mailed to Victim@X.example\r\n");
  ASSERT_EQ(mails().size(), 1u);
  std::string mail = mails()[0];
  EXPECT_NE(mail.find("\r\nTo: victim@x.example\r\n"), std::string::npos) << mail;
  EXPECT_NE(mail.find("The user joe of the news server"), std::string::npos) << mail;
  std::string code = last_code();
  ASSERT_EQ(code.size(), 32u) << mail;
  tomail_check();
  // A check must not turn a waiting rule into a working one; it is not listed for its own user
  // either.
  EXPECT_EQ(tomail_rule_count(), 0);
  EXPECT_EQ(offer({"misc.test"}), 0);
  EXPECT_EQ(shown("joe"), ".\r\n");
  // Another user cannot confirm it, a wrong code does nothing.
  EXPECT_EQ(command("xtomail confirm = " + code, "eve"), "500 No rule waits for that code\r\n");
  EXPECT_EQ(command("xtomail confirm = " + std::string(32, '0')), "500 No rule waits for that code\r\n");
  // The failed tries above have not used up the code. It works once, and the same command right
  // after is refused.
  EXPECT_EQ(command("xtomail confirm = " + code), "200 Rule added\r\n");
  EXPECT_EQ(command("xtomail confirm = " + code), "500 No rule waits for that code\r\n");
  tomail_check();
  // One code confirms the address, so both rules that waited for it are made: misc.test and
  // comp.bad.
  EXPECT_EQ(tomail_rule_count(), 2);
  EXPECT_EQ(offer({"misc.test"}), 1);
  // The address said yes to joe: his next rule needs no new mail.
  EXPECT_EQ(command("xtomail add group = comp.lang.c to = victim@x.example"), "200 Rule added\r\n");
  EXPECT_EQ(mails().size(), 1u);
  // Not to eve.
  EXPECT_EQ(command("xtomail add group = comp.lang.c to = victim@x.example", "eve"),
            "200 Rule waits for confirmation mailed to victim@x.example\r\n");
  EXPECT_EQ(mails().size(), 2u);
}

TEST_F(TomailTest, a_waiting_rule_lapses_after_a_week_and_del_drops_it) {
  start("");
  command("xtomail add group = misc.test to = a@b");
  std::string old_code = last_code();
  // A waiting rule can be deleted like a made one, and its code dies with it. The next add for the
  // address mails a different code.
  EXPECT_EQ(command("xtomail del group = misc.test to = a@b"), "200 Rule deleted\r\n");
  EXPECT_EQ(command("xtomail confirm = " + old_code), "500 No rule waits for that code\r\n");
  command("xtomail add group = misc.test to = a@b");
  std::string code = last_code();
  EXPECT_NE(code, old_code);
  // Eight days, one more than the week a rule may wait.
  fake_now += 8 * 86400;
  EXPECT_EQ(command("xtomail confirm = " + code), "500 No rule waits for that code\r\n");
  EXPECT_FALSE(file_exists(work("tomail.dat").c_str()));
}

TEST_F(TomailTest, one_user_has_at_most_ten_addresses_waiting) {
  start("");
  for (int i = 0; i < 10; i++)
    EXPECT_EQ(command("xtomail add group = misc.test to = r" + std::to_string(i) + "@x.example").substr(0, 33),
              "200 Rule waits for confirmation m");
  // The eleventh address is refused before a mail is made, so the count below stays at ten.
  EXPECT_EQ(command("xtomail add group = misc.test to = r10@x.example"),
            "500 Too many addresses wait for confirmation\r\n");
  EXPECT_EQ(mails().size(), 10u);
}

// Rules name users and their addresses: a reader lists only its own.
TEST_F(TomailTest, show_lists_the_callers_own_rules_only) {
  start("");
  add_confirmed("xtomail add group = misc.test to = joe@x.example");
  add_confirmed("xtomail add group = misc.test to = ann@x.example", "ann");
  std::string joe = command("xtomail show");
  EXPECT_NE(joe.find("\tjoe\tmisc.test\tjoe@x.example\t"), std::string::npos) << joe;
  EXPECT_EQ(joe.find("ann"), std::string::npos) << joe;
  // A user without rules gets just the closing dot, not an error.
  EXPECT_EQ(command("xtomail show", "eve"), ".\r\n");
  std::string all = shown();
  EXPECT_NE(all.find("ann@x.example"), std::string::npos);
  EXPECT_NE(all.find("joe@x.example"), std::string::npos);
}

TEST_F(TomailTest, dots_and_dashes) {
  char a[] = "comp.lang.c";
  EXPECT_STREQ(dots_to_dashes(a), "comp-lang-c");
  // Works on what the first call left, so the name has to come back as it was.
  EXPECT_STREQ(dashes_to_dots(a), "comp.lang.c");
}

}  // namespace
