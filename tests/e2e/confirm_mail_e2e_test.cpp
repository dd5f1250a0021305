// End-to-end: the mails the server writes for people rather than for
// peers reach a real mail server (python3-aiosmtpd, run by the test on a
// loopback address of its own, port 25, named as D's smtp feed site).
// D posts its readers' articles on to a peer P through its posting feed;
// each answer P gives is mailed back to the poster when CONFIRM takes the
// poster: a post that came from here (a Path of at most three elements
// once D put its own name in front) is confirmed with P's status line, one
// that came from further away is not, and neither is a mail from D's own address (CONFIRM "*" takes
// everyone else). The group update mail lists D's cached groups for the
// group update service.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/e2e/manager_link.h"
#include "tests/e2e/smtp_capture.h"
#include "tests/e2e/torva_server.h"
#include "tests/e2e/upstream_servers.h"
#include "tests/support/tcp_client.h"
#include "tests/support/tmpdir.h"

namespace {

#define NEED_MAIL_SERVER(m)                                                     \
  if (!aiosmtpd_present()) GTEST_SKIP() << "python3-aiosmtpd is not installed"; \
  ASSERT_TRUE((m).start()) << read_file((m).dir.file("smtp.log"))

// The mail server's site lines: its address as an smtp feed that takes no
// articles, only the mail queued for it.
std::string smtp_site(const smtp_server& m) {
  return "site " + m.address + "\n  groups no.such.group\n  smtp\n";
}

// The mails the server took so far, in order.
std::vector<std::string> mails_of(const smtp_server& m) {
  std::vector<std::string> mails;
  for (int n = 1;; n++) {
    std::string mail = m.mail(n);
    if (mail.empty()) return mails;
    mails.push_back(mail);
  }
}

// The value of a header line of the mail ("" when missing).
std::string header_of(const std::string& mail, const std::string& name) {
  size_t at = mail.rfind(name + ": ", 0) == 0 ? 0 : mail.find("\r\n" + name + ": ");
  if (at == std::string::npos || at > mail.find("\r\n\r\n")) return "";
  if (at > 0) at += 2;
  at += name.size() + 2;
  return mail.substr(at, mail.find("\r\n", at) - at);
}

// P takes posts for g1 only; D carries g1 and g2, passes its readers'
// posts for both on to P and mails the results to the posters. A test's
// posts go over one connection in quick succession, so that one feed run
// takes them all and their confirmations leave in one mail run (a second
// mail run within five minutes of the first waits for the rest of them).
struct confirm_setup {
  smtp_server m;
  torva_server p, d;
  int reader = -1;

  void start(const std::string& settings) {
    p.configure(open_rules, "MYNAME peer.test\nCACHEDALL true\n" + prompt_log);
    p.dir.write("work/active.dat", active_of(downstream_groups({"g1"}), true));
    p.start();
    d.configure(open_rules, "MYNAME down.test\n" + prompt_log + settings);
    d.dir.write("work/active.dat", active_of(downstream_groups({"g1", "g2"}), true));
    d.dir.write("conf/newsfeeds.conf",
                "site me\n  groups *\nsite peer.test\n  groups g1,g2\n  builtin\n"
                "  posting\n  to 127.0.0.1:" +
                    std::to_string(p.port) + "\n" + smtp_site(m));
    d.start();
    reader = d.connect();
    ASSERT_GE(reader, 0);
    tcp_read_line(reader, 5000);
  }
  ~confirm_setup() {
    if (reader >= 0) close(reader);
  }

  std::string post(const std::string& id, const std::string& from, const std::string& path,
                   const std::string& group = "g1") {
    std::string reply = ask(reader, "POST\r\n");
    if (reply.rfind("340", 0) == 0)
      reply = ask(reader, "Path: " + path + "\r\nFrom: " + from + "\r\nNewsgroups: " + group +
                              "\r\nSubject: post " + id + "\r\nMessage-ID: " + id +
                              "\r\n\r\nthe posted body\r\n..a dotted line\r\n.\r\n");
    return reply;
  }
};

TEST(confirm_mail_e2e, posts_from_here_are_confirmed_and_others_are_not) {
  confirm_setup s;
  NEED_MAIL_SERVER(s.m);
  s.start("CONFIRM *\n");
  struct Post {
    std::string id, from, path;
    bool confirmed;
  } posts[] = {
      {"<three@poster.test>", "Poster <p@poster.test>", "relay.test!not-for-mail", true},
      {"<four@poster.test>", "Far <far@poster.test>", "far.test!relay.test!not-for-mail", false},
      {"<own@down.test>", "News <torva@down.test>", "down.test!not-for-mail", false},
      // The last one ends the story: the mails go out in order, so a mail
      // for one of the others would have come before its own.
      {"<last@poster.test>", "Last <last@poster.test>", "not-for-mail", true},
  };
  for (const Post& p : posts)
    ASSERT_EQ(s.post(p.id, p.from, p.path), "240 article posted ok\r\n") << p.id;
  for (const Post& p : posts)
    ASSERT_TRUE(wait_log(s.d, "ok: {" + p.id + "}", 60000, "torva.out")) << p.id << s.d.log();
  ASSERT_TRUE(wait_until([&] { return mails_of(s.m).size() >= 2; }, 90000))
      << s.d.log() << s.m.transcript();

  std::vector<std::string> mails = mails_of(s.m);
  ASSERT_EQ(mails.size(), 2u) << s.m.transcript();
  const std::string t = s.m.transcript();
  EXPECT_NE(t.find("MAIL FROM:torva@down.test\nRCPT TO:p@poster.test\nDATA"), std::string::npos)
      << t;
  EXPECT_NE(t.find("MAIL FROM:torva@down.test\nRCPT TO:last@poster.test\nDATA"), std::string::npos)
      << t;
  for (const char* never : {"far@poster.test", "RCPT TO:torva@down.test"})
    EXPECT_EQ(t.find(never), std::string::npos) << never << "\n" << t;

  const std::string& mail = mails[0];
  EXPECT_EQ(header_of(mail, "Subject"), "News Posting Succeeded {240 article posted ok Success!!!}")
      << mail;
  EXPECT_EQ(header_of(mail, "From"), "torva@down.test") << mail;
  EXPECT_EQ(header_of(mail, "To"), "p@poster.test") << mail;
  EXPECT_NE(header_of(mail, "Date"), "") << mail;
  const std::string text = mail.substr(mail.find("\r\n\r\n") + 4);
  const std::string opening =
      "Dear user, your recent usenet post has been successfully sent upstream\r\n"
      "The status returned from the upstream site was:\r\n"
      "    240 article posted ok Success!!!\r\n"
      "A copy of the headers of the posted message follows\r\n\r\n";
  ASSERT_EQ(text.substr(0, opening.size()), opening) << mail;
  // The copy is of the head as it went to the peer, without the body (no
  // CONFIRM_BODY).
  const std::string copy = text.substr(opening.size());
  EXPECT_NE(copy.find("Path: down.test!relay.test!not-for-mail\r\n"), std::string::npos) << copy;
  EXPECT_NE(copy.find("Message-ID: <three@poster.test>\r\n"), std::string::npos) << copy;
  EXPECT_EQ(copy.find("the posted body"), std::string::npos) << copy;
  EXPECT_EQ(header_of(mails[1], "To"), "last@poster.test") << mails[1];

  const std::string log = s.d.log();
  EXPECT_NE(log.find("Confirm not sent as path suggests the post is not local 4"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Don't confirm our own messages"), std::string::npos) << log;
}

// A post the peer refuses is confirmed as failed, with the text the
// administrator keeps in upstream.bad and, with CONFIRM_BODY, the post's
// body; a poster the CONFIRM pattern does not take gets no mail.
TEST(confirm_mail_e2e, a_refused_post_is_confirmed_as_failed_with_the_administrators_text) {
  confirm_setup s;
  NEED_MAIL_SERVER(s.m);
  s.d.dir.write("work/upstream.bad",
                "Your post was refused upstream.\nAsk the news administrator.\n");
  s.start("CONFIRM *@poster.test\nCONFIRM_BODY true\n");
  ASSERT_EQ(s.post("<refused@poster.test>", "p@poster.test", "not-for-mail", "g2"),
            "240 article posted ok\r\n");
  ASSERT_EQ(s.post("<elsewhere@poster.test>", "x@elsewhere.test", "not-for-mail"),
            "240 article posted ok\r\n");
  ASSERT_EQ(s.post("<last@poster.test>", "last@poster.test", "not-for-mail"),
            "240 article posted ok\r\n");
  ASSERT_TRUE(wait_log(s.d, "reject: {<refused@poster.test>}", 60000, "torva.out")) << s.d.log();
  ASSERT_TRUE(wait_until([&] { return mails_of(s.m).size() >= 2; }, 90000))
      << s.d.log() << s.m.transcript();

  std::vector<std::string> mails = mails_of(s.m);
  ASSERT_EQ(mails.size(), 2u) << s.m.transcript();
  EXPECT_EQ(s.m.transcript().find("elsewhere"), std::string::npos) << s.m.transcript();
  EXPECT_NE(s.d.log().find("suck: Confirmation not sent, wild didn't match {x@elsewhere.test}"),
            std::string::npos)
      << s.d.log();

  const std::string& mail = mails[0];
  EXPECT_EQ(header_of(mail, "To"), "p@poster.test") << mail;
  const std::string subject = header_of(mail, "Subject");
  EXPECT_EQ(subject.rfind("News Posting Failed {441 ", 0), 0u) << mail;
  const std::string status = subject.substr(21, subject.size() - 22);
  const std::string text = mail.substr(mail.find("\r\n\r\n") + 4);
  const std::string opening =
      "Your post was refused upstream.\r\nAsk the news administrator.\r\n    " + status + "\r\n";
  ASSERT_EQ(text.substr(0, opening.size()), opening) << mail;
  const std::string rest = text.substr(opening.size());
  EXPECT_NE(rest.find("Message-ID: <refused@poster.test>\r\n"), std::string::npos) << mail;
  // The head, an empty line, and the body as the poster wrote it.
  EXPECT_NE(rest.find("\r\n\r\nthe posted body\r\n.a dotted line\r\n"), std::string::npos) << mail;
  EXPECT_EQ(rest.find("Please contact your local news administrator"), std::string::npos) << mail;
  EXPECT_EQ(header_of(mails[1], "Subject"),
            "News Posting Succeeded {240 article posted ok Success!!!}")
      << mails[1];
}

// A server that stores nothing itself (POSTONLY) passes each post on as
// the reader sent it; the confirmation carries its head only.
TEST(confirm_mail_e2e, a_post_only_server_confirms_the_head_it_passed_on) {
  confirm_setup s;
  NEED_MAIL_SERVER(s.m);
  s.start("CONFIRM *\nPOSTONLY true\n");
  ASSERT_EQ(s.post("<upward@poster.test>", "Poster <p@poster.test>", "relay.test!not-for-mail"),
            "240 article posted ok\r\n");
  ASSERT_TRUE(wait_until([&] { return mails_of(s.m).size() >= 1; }, 90000))
      << s.d.log() << s.m.transcript();
  const std::string mail = s.m.mail(1);
  EXPECT_EQ(header_of(mail, "Subject"), "News Posting Succeeded {240 article posted ok Success!!!}")
      << mail;
  EXPECT_EQ(header_of(mail, "To"), "p@poster.test") << mail;
  EXPECT_NE(mail.find("\r\nPath: relay.test!not-for-mail\r\n"), std::string::npos) << mail;
  EXPECT_NE(mail.find("\r\nMessage-ID: <upward@poster.test>\r\n"), std::string::npos) << mail;
  EXPECT_EQ(mail.find("the posted body"), std::string::npos) << mail;
  EXPECT_EQ(stat_code(s.p, "<upward@poster.test>"), "223 ");
}

// The update service is told the groups this server carries: every cached
// group that GUP_MASK takes, and GUP_ADD, between "delete *" and "quit".
TEST(confirm_mail_e2e, the_group_update_mail_lists_the_cached_groups) {
  smtp_server m;
  NEED_MAIL_SERVER(m);
  torva_server d;
  d.configure(open_rules,
              "MYNAME down.test\nGUP_TO gup@service.test\nGUP_SITE down-site\n"
              "GUP_MASK comp.*,misc.*\nGUP_ADD local.extra\n" +
                  prompt_log);
  d.dir.write("work/active.dat",
              "TORVA V4.0\ncomp.lang.c 0 1 y c 0 30\nmisc.test 0 1 y c 0 30\n"
              "misc.uncached 0 1 y n 0 0\nalt.other 0 1 y c 0 30\n");
  d.dir.write("conf/newsfeeds.conf", "site me\n  groups *\n" + smtp_site(m));
  d.dir.write_private("work/kestrick.pass", manager_password + "\n");
  d.start();
  int fd = d.connect();
  ASSERT_GE(fd, 0);
  tcp_read_line(fd, 5000);
  EXPECT_EQ(manager_fcmd(fd, "test_gup"), manager_done);
  close(fd);
  ASSERT_TRUE(wait_until([&] { return mails_of(m).size() >= 1; }, 90000))
      << d.log() << m.transcript();

  EXPECT_NE(m.transcript().find("MAIL FROM:torva@down.test\nRCPT TO:gup@service.test\nDATA 1"),
            std::string::npos)
      << m.transcript();
  const std::string mail = m.mail(1);
  EXPECT_EQ(header_of(mail, "Subject"), "Group Update (gup) generated by torva") << mail;
  EXPECT_EQ(header_of(mail, "To"), "gup@service.test") << mail;
  EXPECT_NE(header_of(mail, "Message-ID"), "") << mail;
  const std::string text = mail.substr(mail.find("\r\n\r\n") + 4);
  EXPECT_EQ(text,
            "site down-site\r\ndelete *\r\ninclude comp.lang.c\r\ninclude misc.test\r\n"
            "include local.extra\r\nquit\r\n\r\n")
      << mail;
  EXPECT_NE(d.log().find("Generated gup file " + d.dir.file("work/gupsend.tmp") +
                         ", sending to gup@service.test"),
            std::string::npos)
      << d.log();
}

}  // namespace
