// End-to-end: POST through the real torva binary: the refusals of the
// posting chain byte for byte with nothing stored, and a good post read back
// with the head the server gave it and its post.rec record.
#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/torva_server.h"
#include "tests/support/tcp_client.h"

namespace {

// A logged-in reader (bob) who may post anywhere but secret.*; feeds, when
// given, replace newsfeeds.conf.
int start_logged_in(torva_server& s, const std::string& feeds = "") {
  // The refusal cases lean on these settings: !secret.* makes secret.test unpostable, POST_CANCEL
  // false goes with the refusal expected for the cancel post, and POST_LOG true with the post.log
  // read at the end of that test.
  s.configure("127.0.0.1:rp:$lookup$::*,!secret.*\n", "POST_CANCEL false\nPOST_LOG true\n");
  if (!feeds.empty()) s.dir.write("conf/newsfeeds.conf", feeds);
  // The last field sets a group's posting mode: m makes mod.test moderated, y leaves the others
  // open. A group not listed here, such as no.such, does not exist for the server.
  s.dir.write("work/active.dat",
              "TORVA V4.0\nmisc.test 0 1 y\nlocal.test 0 1 y\nmod.test 0 1 m\nsecret.test 0 1 y\n");
  s.dir.write("conf/users.dat", "bob:$11234.677341:none::Bob:readers\n");
  s.start();
  int fd = s.connect();
  if (fd < 0) return fd;
  tcp_read_line(fd, 5000);
  ask(fd, "AUTHINFO USER bob\r\n");
  // A failed login gives -1 just as a failed connect gives a negative fd, so the callers'
  // ASSERT_GE(fd, 0) stops the test in both cases.
  if (ask(fd, "AUTHINFO PASS secret\r\n") != "281 Ok\r\n") return -1;
  return fd;
}

// The reply to a POST of the text.
std::string post(int fd, const std::string& text) {
  std::string first = ask(fd, "POST\r\n");
  // A refusal at this stage is returned as it is and the text is not sent, since the server would
  // read its lines as commands.
  if (first.rfind("340 ", 0) != 0) return first;
  // The text must end in CRLF, or the closing dot would not stand on a line of its own. Dots at
  // the start of a line must already be doubled by the caller.
  return ask(fd, text + ".\r\n");
}

// extra is whole header lines, each with its CRLF; it lands before the blank line that ends the
// head. The subject repeats the id, so a log line can be traced to its post.
std::string article(const std::string& groups, const std::string& id,
                    const std::string& extra = "") {
  return "From: poster <p@example.org>\r\nNewsgroups: " + groups + "\r\nSubject: about " + id +
         "\r\nMessage-ID: " + id + "\r\n" + extra + "\r\nthe body\r\n";
}

TEST(post_e2e, refusals_are_answered_once_and_nothing_is_stored) {
  torva_server s;
  int fd = start_logged_in(s);
  ASSERT_GE(fd, 0);
  std::string hundred_one = "misc.test";
  // One group plus 100 more makes 101, one over the limit; the repeats of one name count too.
  for (int i = 0; i < 100; i++) hundred_one += ",misc.test";
  struct Case {
    std::string text;
    std::string reply;
  } cases[] = {
      {article(hundred_one, "<r1@x>"), "441 limit of 100 news groups in one article\r\n"},
      {"Bad Header: x\r\n" + article("misc.test", "<r2@x>"), "441 Space in first header\r\n"},
      {article("misc.test,no.such", "<r3@x>"),
       "441 cannot crosspost to nonexistent group (no.such)\r\n"},
      {"From: p@example.org\r\nNewsgroups: misc.test\r\nSubject: cmsg cancel <a@b>\r\n"
       "Message-ID: <r4@x>\r\n\r\nx\r\n",
       "441 sorry control (cancel) not enabled, ask news manager to enable\r\n"},
      {article("misc.test,secret.test", "<r5@x>"),
       "480 you do not have posting access to {secret.test}\r\n"},
      {"From: p@example.org\r\nNewsgroups: misc.test\r\nMessage-ID: <r6@x>\r\n\r\nx\r\n",
       "441 Required header missing {Subject:}\r\n"},
      {article("misc.test", "<r7@x>", "Posted: yesterday\r\n"),
       "441 cannot post, obsolete headers found\r\n"},
      {article("misc.test", "<r8@x>", "subject: twice\r\n"),
       "441 cannot post, duplicate header\r\n"},
      {article("mod.test", "<r9@x>"),
       "441 moderated group, mail to its moderator failed: no mail feed to send it to\r\n"},
  };
  // All cases share one connection, so a second answer to any post would be read as the reply to
  // the next one and fail there.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    EXPECT_EQ(post(fd, c.text), c.reply);
  }
  // The bound and the ids follow the table: nine cases, <r1@x> to <r9@x>. A new case needs both
  // extended.
  for (int i = 1; i <= 9; i++) {
    std::string id = "<r" + std::to_string(i) + "@x>";
    EXPECT_EQ(ask(fd, "STAT " + id + "\r\n").substr(0, 4), "430 ") << id;
  }
  // The reader is still in step: the next command is answered.
  EXPECT_EQ(ask(fd, "MODE READER\r\n").substr(0, 3), "200");
  // Only the post that passed every check before its road is recorded.
  std::string rec = read_file(s.dir.file("log/post.rec"));
  // The first newline being the last character means there is no second record.
  EXPECT_EQ(rec.find("\n"), rec.size() - 1) << rec;
  // This also rules out an empty file, for which both sides of the check above equal npos.
  EXPECT_NE(rec.find("\t<r9@x>\t"), std::string::npos) << rec;
  EXPECT_NE(read_file(s.dir.file("log/post.log")).find("Subject: about <r1@x>"), std::string::npos);
  close(fd);
}

TEST(post_e2e, a_good_post_reads_back_with_the_servers_head) {
  torva_server s;
  int fd = start_logged_in(s);
  ASSERT_GE(fd, 0);
  // The body is written as it goes over the wire, with the leading dot doubled. ARTICLE doubles it
  // again when sending, so the reply can be compared with the same string.
  const std::string body = "first line\r\n..dot line\r\n> quoted\r\n";
  const std::string text =
      "From: poster <p@example.org>\r\nNewsgroups: misc.test,local.test\r\n"
      "Subject: good one\r\nMessage-ID: <good@x>\r\n"
      "X-Authenticated-User: mallory\r\nNNTP-Posting-Host: forged.example\r\n"
      "\r\n" +
      body;
  EXPECT_EQ(post(fd, text), "240 article posted ok\r\n");
  std::string reply = ask_all(fd, "ARTICLE <good@x>\r\n");
  ASSERT_EQ(reply.rfind("220 ", 0), 0u) << reply;
  size_t blank = reply.find("\r\n\r\n");
  ASSERT_NE(blank, std::string::npos);
  EXPECT_EQ(reply.substr(blank + 4), body + ".\r\n");
  // Keeping the CRLF of the last header, and the 220 line in front, lets a search for "\r\nName:
  // value\r\n" match a header in any position.
  std::string head = reply.substr(0, blank + 2);
  for (const char* line : {"\r\nSubject: good one\r\n", "\r\nNNTP-Posting-Host: 127.0.0.1\r\n",
                           "\r\nX-Authenticated-User: bob\r\n", "\r\nLines: 3\r\n",
                           "\r\nDate: ", "\r\nPath: ", "\r\nX-Trace: "})
    EXPECT_NE(head.find(line), std::string::npos) << line << head;
  for (const char* text_gone : {"mallory", "forged.example"})
    EXPECT_EQ(head.find(text_gone), std::string::npos) << text_gone << head;
  EXPECT_EQ(ask(fd, "GROUP local.test\r\n").substr(0, 4), "211 ");
  EXPECT_EQ(ask(fd, "STAT <good@x>\r\n").substr(0, 4), "223 ");
  std::string rec = read_file(s.dir.file("log/post.rec"));
  EXPECT_NE(rec.find("\t<good@x>\tbob:"), std::string::npos) << rec;
  // The fields are tab-separated: sender, subject, groups as posted, and an empty last one before
  // the newline.
  EXPECT_NE(rec.find("\tposter <p@example.org>\tgood one\tmisc.test,local.test\t\n"),
            std::string::npos)
      << rec;
  close(fd);
}

TEST(post_e2e, a_moderated_post_is_mailed_to_its_moderator) {
  torva_server s;
  s.dir.write("conf/moderators.conf", "# moderated groups\nmod.*:%s@moderators.example\n");
  // The smtp site is what lets this post through; without a mail feed the same kind of post gets
  // the 441 expected for <r9@x>.
  int fd = start_logged_in(s, "site me\n groups *\nsite mail.example\n type smtp groups *\n");
  ASSERT_GE(fd, 0);
  EXPECT_EQ(post(fd, article("mod.test", "<mod1@x>")), "240 article posted ok\r\n");
  // Not stored here: it waits as mail on the SMTP feed.
  EXPECT_EQ(ask(fd, "STAT <mod1@x>\r\n").substr(0, 4), "430 ");
  std::string mail = read_file(s.dir.file("work/local_0.itm"));
  EXPECT_EQ(mail.rfind("To: mod-test@moderators.example\r\n", 0), 0u) << mail;
  EXPECT_NE(mail.find("\r\nMessage-ID: <mod1@x>\r\n"), std::string::npos) << mail;
  EXPECT_NE(mail.find("\r\n\r\nthe body\r\n"), std::string::npos) << mail;
  EXPECT_EQ(read_file(s.dir.file("work/local.cnt")), "1\n");
  close(fd);
  ASSERT_TRUE(s.stop());
  EXPECT_NE(s.log().find("post: Mail file to {mod-test@moderators.example} subj {about <mod1@x>}"),
            std::string::npos)
      << s.log();
}

}  // namespace
