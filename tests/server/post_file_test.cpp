// Local post files: moderators.conf lookups, the numbering through
// local.cnt with its clean-up, the files and queue lines for the posting and
// SMTP feeds, the mail to a moderator and the manager's spam report.
#include "server/post_file.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "lib/hooks.h"
#include "lib/str.h"
#include "server/post_local.h"
#include "store/group_access.h"
#include "tests/feeds/feed_fixture.h"

namespace {

// Every post finds a taker here: up.example takes the posting entries and mail.example the SMTP
// ones. Their queues are read back as up_example.feed and mail_example.feed, with the dot of the
// site name turned into an underscore.
constexpr const char* BOTH_FEEDS =
    "site me\n groups *\nsite up.example\n type posting groups *\n"
    "site mail.example\n type smtp groups *\n";
constexpr const char* ARTICLE =
    "From: p <p@example.org>\r\nNewsgroups: comp.lang.c\r\nSubject: about c\r\n"
    "Message-ID: <a@x>\r\n\r\nthe body\r\n";

// Each test starts with both feeds loaded and the post modules reset, then checks the results
// through the work directory: the numbered files, local.cnt and the queue files.
class PostFile : public FeedTest {
 protected:
  string_object* article = str_new();

  void SetUp() override {
    ASSERT_EQ(load(BOTH_FEEDS, "MANAGER news@site.example\nSEND_LATER true\n"), 1);
    // The resets come before each test because part of the behaviour happens once per process,
    // such as the clearing of old files, and must not depend on which test ran earlier.
    post_file_reset();
    post_local_reset();
    str_set(article, ARTICLE);
  }
  void TearDown() override {
    FeedTest::TearDown();
    str_free(article);
  }
  void moderators(const std::string& text) { dir.write("t_CONFIG/moderators.conf", text); }
  // The flush comes first so that queue lines still held by the feed code are in the file when it
  // is read.
  std::string queue(const char* site) {
    feed_flush();
    return read_work(site);
  }
  bool local_file(int n) { return file_exists(post_file_path(n)) != 0; }
  std::string counter() { return read_work("local.cnt"); }
};

TEST_F(PostFile, ModeratorsConfFirstCountingLineDecides) {
  moderators(
      "# group:address\n"
      "#comp.*:commented@mod.example\n"
      "comp.lang.*\n"
      "comp.lang.* three@mod.example extra\n"
      "Comp.*,!comp.bad:Mod-%s@Mod.Example\n"
      "comp.lang.c:late@mod.example\n"
      "misc.*:100%x-%s-%s@mod.example\r\n"
      "*:all@mod.example\n");
  struct Case {
    const char* group;
    const char* tmpl;
    const char* recipient;
  } cases[] = {
      {"comp.lang.c", "mod-%s@mod.example", "mod-comp-lang-c@mod.example"},
      {"comp.bad", "all@mod.example", "all@mod.example"},
      // Only the first "%s" is the group; other '%' stay as they are.
      {"misc.test", "100%x-%s-%s@mod.example", "100%x-misc-test-%s@mod.example"},
      {"alt.binaries.x", "all@mod.example", "all@mod.example"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.group);
    // The address is the template as configured; the recipient is the same template with the group
    // filled in, its dots turned into dashes.
    EXPECT_STREQ(moderator_address(c.group), c.tmpl);
    EXPECT_STREQ(moderator_recipient(c.group), c.recipient);
  }
  // The rewritten file counts at the next lookup, with no reload call between. A group that no
  // line matches gets the MANAGER address, and so does every group once the file is gone.
  moderators("comp.*:%s@mod.example\n");
  EXPECT_STREQ(moderator_address("comp.lang.go"), "%s@mod.example");
  EXPECT_STREQ(moderator_address("misc.test"), "news@site.example");
  file_delete(dir.file("t_CONFIG/moderators.conf").c_str());
  EXPECT_STREQ(moderator_recipient("comp.lang.c"), "news@site.example");
}

TEST_F(PostFile, FilesAreNumberedThroughLocalCnt) {
  // A missing, unreadable or negative counter starts the numbering at 0. After each post the
  // counter holds the number used plus one.
  struct Case {
    const char* cnt;  // nullptr: no local.cnt
    int number;
  } cases[] = {{nullptr, 0}, {"7\n", 7}, {"garbage\n", 0}, {"-4\n", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    file_delete(work("local.cnt").c_str());
    if (c.cnt) write_work("local.cnt", c.cnt);
    // Three rows use number 0, so the file of an earlier row must go first, or its number would be
    // skipped.
    file_delete(post_file_path(c.number));
    ASSERT_EQ(post_to_file(article, nullptr, 0), 1);
    EXPECT_EQ(read_file(post_file_path(c.number)), ARTICLE);
    EXPECT_EQ(counter(), std::to_string(c.number + 1) + "\n");
  }
  // A number whose file is still there is never reused.
  write_work("local.cnt", "7\n");
  // local_7.itm remains from the second row, so the counter's 7 is passed over: the post becomes 8
  // and the counter 9.
  ASSERT_EQ(post_to_file(article, nullptr, 0), 1);
  EXPECT_TRUE(local_file(8));
  EXPECT_EQ(counter(), "9\n");
  // The queue gathers the lines of all five posts in the order they were made.
  EXPECT_EQ(queue("up_example.feed"),
            "<local> #local:0\n<local> #local:7\n<local> #local:0\n<local> #local:0\n"
            "<local> #local:8\n");
}

TEST_F(PostFile, MailFilesBeginWithTheRecipientAndGoToTheSmtpFeed) {
  write_work("local.cnt", "3\n");
  // The line break inside the recipient is dropped, so "Bcc:" stays part of the To line and
  // doesn't become a header of its own.
  ASSERT_EQ(post_to_file(article, "mod@x.example\r\nBcc: evil@x.example", 1), 1);
  EXPECT_EQ(read_file(post_file_path(3)),
            std::string("To: mod@x.exampleBcc: evil@x.example\r\n") + ARTICLE);
  EXPECT_EQ(queue("mail_example.feed"), "<local> #local:3\n");
  EXPECT_EQ(queue("up_example.feed"), "");
  string_object* loaded = post_file_load(3);
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(std::string(str_view(loaded)),
            std::string("To: mod@x.exampleBcc: evil@x.example\r\n") + ARTICLE);
  EXPECT_EQ(post_file_remove(3), 1);
  EXPECT_FALSE(local_file(3));
  // Removing a file that is already gone still counts as success.
  EXPECT_EQ(post_file_remove(3), 1);
  log_capture cap;
  EXPECT_EQ(post_file_load(3), nullptr);
  EXPECT_NE(cap.text().find("Can't read {" + work("local_3.itm") + "}"), std::string::npos);
}

TEST_F(PostFile, LoadEndsEveryLineInCrLf) {
  // The input has bare line feeds and a last line with no ending; the blank line between headers
  // and body must survive the conversion.
  write_work("local_4.itm", "To: a@b\nSubject: s\n\nbody");
  string_object* loaded = post_file_load(4);
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(std::string(str_view(loaded)), "To: a@b\r\nSubject: s\r\n\r\nbody\r\n");
}

TEST_F(PostFile, NoFeedTakingThePostFailsAndLeavesNoFile) {
  ASSERT_EQ(load("site me\n groups *\n", "SEND_LATER true\n"), 1);
  struct Case {
    int smtp;
    const char* error;
  } cases[] = {{1, "no mail feed to send it to"}, {0, "no posting feed to send it to"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.smtp);
    // The counter is put back for each case, so 5 is the number whose file must be absent both
    // times.
    write_work("local.cnt", "5\n");
    EXPECT_EQ(post_to_file(article, c.smtp ? "mod@x.example" : nullptr, c.smtp), 0);
    EXPECT_STREQ(post_error(), c.error);
    EXPECT_FALSE(local_file(5));
  }
}

TEST_F(PostFile, FirstHighNumberClearsUnqueuedFilesOnce) {
  for (int i = 0; i < 600; i++) write_work("local_" + std::to_string(i) + ".itm", "old\r\n");
  // Posts still queued keep their files.
  write_work("up_example.feed", "<local> #local:1\n<local> #local:42 f:2\n");
  // Queue lines are honoured in a .send file as well as in a .feed file, and for both feeds.
  write_work("mail_example.send", "<local> #local:7\n");
  write_work("local.cnt", "600\n");
  log_capture cap;
  ASSERT_EQ(post_to_file(article, nullptr, 0), 1);
  EXPECT_NE(cap.text().find("Clearing local*.itm files 600\n"), std::string::npos);
  EXPECT_NE(cap.text().find("Clearing local*.itm files 600 finished\n"), std::string::npos);
  for (int i : {1, 7, 42}) EXPECT_EQ(read_file(post_file_path(i)), "old\r\n") << i;
  for (int i : {0, 3, 599}) EXPECT_FALSE(local_file(i)) << i;
  // Number 1 is queued still: the post is number 2.
  EXPECT_EQ(read_file(post_file_path(2)), ARTICLE);
  EXPECT_EQ(counter(), "3\n");
  // local_3.itm went in the clearing, so number 3 is free and is used directly.
  ASSERT_EQ(post_to_file(article, nullptr, 0), 1);
  EXPECT_TRUE(local_file(3));
  // Later posts of the process never clear again.
  write_work("local.cnt", "700\n");
  // No queue names this file, so a second clearing would delete it.
  write_work("local_600.itm", "old\r\n");
  ASSERT_EQ(post_to_file(article, nullptr, 0), 1);
  EXPECT_TRUE(local_file(700));
  EXPECT_TRUE(local_file(600));
  EXPECT_EQ(counter(), "701\n");
}

TEST_F(PostFile, StartUpClearsOnlyOldFilesNoQueueNames) {
  // A file a queue names waits for its sender however old it is; an unnamed
  // one goes once it is a day old.
  write_work("up_example.feed", "<local> #local:1\n");
  write_work("mail_example.sending", "<local> #local:2 f:3\n");
  struct Case {
    const char* name;
    long age;  // seconds
    bool stays;
  } cases[] = {
      {"local_1.itm", 5 * 86400, true},   // queued on the posting feed
      {"local_2.itm", 5 * 86400, true},   // queued on the mail feed, being sent
      {"local_3.itm", 86400 + 60, false},  // named by no queue
      {"local_4.itm", 3600, true},         // not a day old: may be about to be queued
      {"local_x.itm", 5 * 86400, true},    // not a post file name
  };
  for (const Case& c : cases) {
    write_work(c.name, "old\r\n");
    // The modification time is set back to give each file its age; local_3.itm is just 60 seconds
    // past a day.
    std::filesystem::last_write_time(work(c.name), std::filesystem::file_time_type::clock::now() -
                                                       std::chrono::seconds(c.age));
  }
  log_capture cap;
  post_files_clean();
  for (const Case& c : cases) EXPECT_EQ(file_exists(work(c.name).c_str()) != 0, c.stays) << c.name;
  EXPECT_NE(cap.text().find("Remove old file " + work("local_3.itm")), std::string::npos);
}

TEST_F(PostFile, ModeratorMailGoesToTheTemplateAddress) {
  moderators("comp.*:%s@mod.example\n");
  // post_moderator_mail takes no group argument, so the group whose moderator is wanted must be
  // set before the call.
  post_group_set(group_find("comp.lang.c"));
  write_work("local.cnt", "9\n");
  log_capture cap;
  ASSERT_EQ(post_moderator_mail(article), 1);
  EXPECT_EQ(read_file(post_file_path(9)),
            std::string("To: comp-lang-c@mod.example\r\n") + ARTICLE);
  // The working copy holds the bare article; the To line appears only in the numbered file.
  EXPECT_EQ(read_work("postmod.tmp"), ARTICLE);
  EXPECT_EQ(queue("mail_example.feed"), "<local> #local:9\n");
  EXPECT_NE(cap.text().find("post: Mail file to {comp-lang-c@mod.example} subj {about c} \n"),
            std::string::npos);

  // Without an SMTP feed the mail cannot leave: refused, nothing left.
  ASSERT_EQ(load("site me\n groups *\n", "SEND_LATER true\n"), 1);
  post_group_set(group_find("comp.lang.c"));
  EXPECT_EQ(post_moderator_mail(article), 0);
  EXPECT_STREQ(post_error(), "moderated group, mail to its moderator failed: no mail feed to send it to");
  // The first mail used number 9, so 10 is the one a second mail would have taken.
  EXPECT_FALSE(local_file(10));
}

TEST_F(PostFile, SpamReportMailsTheManager) {
  write_work("local.cnt", "2\n");
  spam_report_mail(article);
  std::string mail = read_file(post_file_path(2));
  // Searching back from position 0 matches only at the very start. The comparison stops at "Date:
  // " because the value changes with each run. The first To line is the one put before every mail
  // file, the second belongs to the report itself.
  EXPECT_EQ(mail.rfind(
                "To: news@site.example\r\nFrom: TORVA\r\nTo: news@site.example\r\n"
                "Date: ",
                0),
            0u)
      << mail;
  for (const char* line :
       {"\r\nSubject: Local Spammers post blocked p <p@example.org>\r\n\r\n\r\n",
        "\r\nThe following LOCAL POST was blocked by the spam rules\r\n",
        "\r\nSet spam_noreport true in torva.conf to stop these emails\r\n\r\n", ARTICLE})
    EXPECT_NE(mail.find(line), std::string::npos) << line;
  EXPECT_EQ(queue("mail_example.feed"), "<local> #local:2\n");

  ASSERT_EQ(load(BOTH_FEEDS, "SPAM_NOREPORT true\n"), 1);
  // Deleted beforehand, so that finding it afterwards could only mean that another report was
  // written.
  file_delete(work("postmod.tmp").c_str());
  spam_report_mail(article);
  EXPECT_FALSE(file_exists(work("postmod.tmp").c_str()));
  EXPECT_FALSE(local_file(3));
}

}  // namespace
