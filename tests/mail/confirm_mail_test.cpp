// Posting confirmations and the group update mail: which posts are
// confirmed (local Path, the CONFIRM pattern, never our own sender), what
// the mail says, and that it is queued for the mail feed.
#include <gtest/gtest.h>

#include <string>

#include "lib/lib_file.h"
#include "lib/sary.h"
#include "lib/str.h"
#include "mail/confirm.h"
#include "tests/feeds/feed_fixture.h"

namespace {

// Holds the set-up that the confirmation and group update cases share: start() loads a
// configuration, tell() confirms one post, and queued() counts the mails that came of it.
class ConfirmMail : public FeedTest {
 protected:
  void start(const std::string& settings, const std::string& groups = test_groups) {
    ASSERT_EQ(load("site me\n groups *\nsite mail.example\n type smtp groups *\n",
                   "MYNAME news.test\n" + settings, groups),
              1);
  }
  // tell_user on a head with this Path and From; the log lines it wrote.
  std::string tell(const std::string& path, const std::string& from, const char* status) {
    // The capture starts before tell_user, and its text is taken before it ends with the function.
    log_capture cap;
    string_object* head = str_new();
    str_set(head, ("Path: " + path + "\r\nFrom: " + from + "\r\nSubject: hi\r\nMessage-ID: <c@x>\r\n").c_str());
    tell_user(head, nullptr, status);
    str_free(head);
    return cap.text();
  }
  // The queued mail files of the mail feed.
  int queued() {
    string_array* names = sary_new();
    read_dir_matching(names, dir.file("t_WORKAREA").c_str(), "local_*.itm");
    int n = sary_count(names);
    sary_free(names);
    return n;
  }
};

// Each case checks both the reason logged and the queue, so a mail sent despite a "not sent" line
// would fail.
TEST_F(ConfirmMail, which_posts_are_confirmed) {
  struct Case {
    const char* what;
    const char* confirm;
    const char* path;
    const char* from;
    const char* status;
    bool sent;
    const char* logged;
    const char* settings = "";
  };
  const Case cases[] = {
      {"three path parts", "*", "a!b!not-for-mail", "Joe <joe@home.test>", "240 article posted ok",
       true, "suck: Confirmation Successful post to {joe@home.test}"},
      {"four path parts", "*", "a!b!c!not-for-mail", "joe@home.test", "240 ok", false,
       "Confirm not sent as path suggests the post is not local 4"},
      {"a +OK status", "*", "a!b", "joe@home.test", "+OK sent", true,
       "suck: Confirmation Successful post to {joe@home.test}"},
      {"a refusal", "*", "a!b", "joe@home.test", "441 posting failed", true,
       "suck: Confirmation Failed post to {joe@home.test}"},
      {"our own sender", "*", "a!b", "torva@news.test", "240 ok", false,
       "Don't confirm our own messages"},
      // Our own mails (confirmations, reports) come back here once sent:
      // confirming them would never end.
      {"our own sender with a name", "*", "", "News <news@news.test>", "250 OK", false,
       "Don't confirm our own messages", "MAIL_FROM News <News@news.test>\n"},
      {"a pattern that does not match", "*@work.test", "a!b", "joe@home.test", "240 ok", false,
       "suck: Confirmation not sent, wild didn't match {joe@home.test}"},
      {"a pattern too short", "*@", "a!b", "joe@home.test", "240 ok", false,
       "Confirm setting must be at least 3 characters long {*@}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    temp_dir fresh;
    // The fixture works in a new directory for this case, so queued() can't count an earlier
    // case's mail. The second swap must come before fresh goes out of scope, so that each object
    // ends with its own path.
    std::swap(dir.path, fresh.path);
    start(std::string("CONFIRM ") + c.confirm + "\n" + c.settings);
    std::string log = tell(c.path, c.from, c.status);
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    EXPECT_EQ(queued(), c.sent ? 1 : 0);
    std::swap(dir.path, fresh.path);
  }
}

TEST_F(ConfirmMail, the_mail_names_the_result_and_carries_the_head) {
  start("CONFIRM *\n");
  tell("a!b!not-for-mail", "Joe <joe@home.test>", "240 article posted ok\r\n");
  std::string mail = read_work("confirm.tmp");
  // rfind with position 0 can match only at the start, so this is a prefix test. It stops after
  // "Date: " because the value changes from run to run. The status was passed with CR LF, which
  // must not get into the Subject line.
  EXPECT_EQ(mail.rfind("From: torva@news.test\r\nSubject: News Posting Succeeded {240 article posted ok}\r\n"
                       "To: joe@home.test\r\nDate: ",
                       0),
            0u)
      << mail;
  EXPECT_NE(mail.find("\r\n\r\nDear user, your recent usenet post has been successfully sent upstream\r\n"
                      "The status returned from the upstream site was:\r\n    240 article posted ok\r\n"
                      "A copy of the headers of the posted message follows\r\n\r\nPath: a!b!not-for-mail\r\n"),
            std::string::npos)
      << mail;
  // confirm.tmp shows only the text; that the mail was also handed to the feed shows here.
  ASSERT_EQ(queued(), 1);
}

// A post file or a mail comes as one text: the copy holds its head, and
// its body only with CONFIRM_BODY; a body given apart is taken instead.
TEST_F(ConfirmMail, a_whole_article_as_the_head_copies_its_body_only_when_asked) {
  // The head ends without its blank line; each article and each expected copy adds that "\r\n"
  // itself.
  const std::string head = "Path: a!not-for-mail\r\nFrom: joe@home.test\r\nSubject: hi\r\n";
  struct Case {
    const char* confirm_body;
    const char* apart;  // a body given apart, or null
    std::string copy;   // what follows the opening text
  } cases[] = {
      {"false", nullptr, head + "\r\n"},
      {"true", nullptr, head + "\r\nthe body\r\n..dotted\r\n"},
      {"true", "other body\r\n", head + "\r\nother body\r\n"},
      {"false", "other body\r\n", head + "\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.confirm_body) + (c.apart ? " apart" : ""));
    temp_dir fresh;
    std::swap(dir.path, fresh.path);
    start(std::string("CONFIRM *\nCONFIRM_BODY ") + c.confirm_body + "\n");
    string_object* article = str_new();
    str_set(article, (head + "\r\nthe body\r\n..dotted\r\n").c_str());
    // Stays null when the case has no separate body, which leaves tell_user to look for one in the
    // article.
    string_object* body = nullptr;
    if (c.apart) {
      body = str_new();
      str_set(body, c.apart);
    }
    tell_user(article, body, "240 ok");
    str_free(article);
    if (body) str_free(body);
    std::string mail = read_work("confirm.tmp");
    const std::string opening = "A copy of the headers of the posted message follows\r\n\r\n";
    size_t at = mail.find(opening);
    ASSERT_NE(at, std::string::npos) << mail;
    // Compared to the very end of the mail, so a body copied without being asked for would fail
    // here.
    EXPECT_EQ(mail.substr(at + opening.size()), c.copy);
    std::swap(dir.path, fresh.path);
  }
}

TEST_F(ConfirmMail, the_group_update_mail_lists_the_cached_groups) {
  // The group list is cut to one group so that the whole gup text can be compared.
  start("GUP_SITE news.test\nGUP_TO gup@service.test\nGUP_ADD local.extra\n",
        "comp.lang.c 0 1 y c 0 30\n");
  log_capture cap;
  gup_generate();
  std::string text = read_work("gupsend.tmp");
  // The old list is deleted first, then come the cached groups, and the GUP_ADD entry last.
  EXPECT_EQ(text, "site news.test\ndelete *\ninclude comp.lang.c\ninclude local.extra\nquit\n\n");
  EXPECT_NE(cap.text().find("Generated gup file "), std::string::npos);
  EXPECT_NE(cap.text().find(", sending to gup@service.test"), std::string::npos);
  EXPECT_EQ(queued(), 1);
}

}  // namespace
