// End-to-end: the builtin feeder's SMTP runs deliver local mail files to a
// real mail server. A post to a moderated group of D becomes mail for its
// moderators and reaches the SMTP server (python3-aiosmtpd, run by the test
// on a loopback address of its own, port 25): MAIL FROM, one RCPT per To:
// address, the text. A refused recipient (550) rejects the mail and removes
// its file, and RSET starts the next mail afresh; a 451 keeps the mail in
// the queue with a try count; a line that is only "." stays in the text;
// the server's multi-line greeting is read to its last line.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/e2e/smtp_capture.h"
#include "tests/e2e/torva_server.h"
#include "tests/e2e/upstream_servers.h"
#include "tests/support/tcp_client.h"
#include "tests/support/tmpdir.h"

namespace {

// D with moderated groups whose moderators the mail server knows, and the
// mail server as its SMTP feed site.
void start_mailer(torva_server& d, const smtp_server& m, const std::string& settings = "") {
  d.configure(open_rules, "MYNAME down.test\nCACHEDALL true\n" + prompt_log + settings);
  std::string active = active_of(downstream_groups({"g1"}), true);
  for (const char* g : {"mod.ok", "mod.bad", "mod.later"}) active += std::string(g) + " 0 1 m c 0 30\n";
  d.dir.write("work/active.dat", active);
  d.dir.write("conf/moderators.conf",
              "mod.ok:%s@a.test,second@b.test\nmod.bad:reject@a.test\nmod.later:later@a.test\n");
  d.dir.write("conf/newsfeeds.conf",
              "site me\n  groups *\nsite " + m.address + "\n  groups no.such.group\n  smtp\n");
  d.start();
}

std::string post_moderated(torva_server& d, const std::string& group, const std::string& id) {
  int fd = d.connect();
  if (fd < 0) return "";
  tcp_read_line(fd, 5000);
  std::string reply = ask(fd, "POST\r\n");
  if (reply.rfind("340", 0) == 0)
    reply = ask(fd, "From: Poster <p@poster.test>\r\nNewsgroups: " + group + "\r\nSubject: for " +
                        group + "\r\nMessage-ID: " + id + "\r\n\r\nthe moderated body\r\n.\r\n");
  close(fd);
  return reply;
}

#define NEED_MAIL_SERVER(m)                                                          \
  if (!aiosmtpd_present()) GTEST_SKIP() << "python3-aiosmtpd is not installed";      \
  ASSERT_TRUE((m).start()) << read_file((m).dir.file("smtp.log"))

TEST(smtp_feed_e2e, a_moderated_post_is_mailed_and_a_refused_mail_is_dropped_after_rset) {
  smtp_server m;
  NEED_MAIL_SERVER(m);
  torva_server d;
  start_mailer(d, m);
  ASSERT_EQ(post_moderated(d, "mod.bad", "<bad@poster.test>"), "240 article posted ok\r\n");
  ASSERT_TRUE(wait_until([&] { return m.transcript().find("RSET") != std::string::npos; }, 60000))
      << d.log();
  ASSERT_EQ(post_moderated(d, "mod.ok", "<ok@poster.test>"), "240 article posted ok\r\n");
  ASSERT_TRUE(wait_until(
      [&] { return log_of(d, "torva.out").find("Email sent ok to {") != std::string::npos; }, 60000))
      << d.log() << m.transcript();
  const std::string t = m.transcript();
  size_t refused = t.find("RCPT TO:reject@a.test");
  size_t rset = t.find("RSET");
  size_t next = t.find("MAIL FROM:p@poster.test", refused);
  ASSERT_NE(refused, std::string::npos) << t;
  EXPECT_LT(refused, rset) << t;
  EXPECT_LT(rset, next) << t;
  EXPECT_NE(t.find("RCPT TO:mod-ok@a.test\nRCPT TO:second@b.test\nDATA 1"), std::string::npos) << t;
  EXPECT_EQ(occurrences(t, "DATA "), 1) << t;
  std::string mail = m.mail(1);
  EXPECT_NE(mail.find("To: mod-ok@a.test,second@b.test\r\n"), std::string::npos) << mail;
  EXPECT_NE(mail.find("Message-ID: <ok@poster.test>\r\n"), std::string::npos) << mail;
  EXPECT_NE(mail.find("\r\n\r\nthe moderated body\r\n"), std::string::npos) << mail;
  std::string out = log_of(d, "torva.out");
  EXPECT_NE(out.find("reject: {<bad@poster.test>}"), std::string::npos) << out;
  EXPECT_NE(out.find("Email sent ok to {mod-ok@a.test,second@b.test} "), std::string::npos) << out;
  EXPECT_NE(d.log().find("Ignoring comment from mail server 220-mail.test"), std::string::npos);
  // Both mails are settled: neither file is left.
  ASSERT_TRUE(wait_until([&] {
    for (auto& e : std::filesystem::directory_iterator(d.dir.file("work")))
      if (e.path().filename().string().rfind("local_", 0) == 0) return false;
    return true;
  }, 20000));
}

// A mail server on another port than 25 is reached at SMTP_PORT.
TEST(smtp_feed_e2e, the_mail_server_is_reached_at_smtp_port) {
  smtp_server m;
  m.port = tcp_free_port();
  NEED_MAIL_SERVER(m);
  torva_server d;
  start_mailer(d, m, "SMTP_PORT " + std::to_string(m.port) + "\n");
  ASSERT_EQ(post_moderated(d, "mod.ok", "<port@poster.test>"), "240 article posted ok\r\n");
  ASSERT_TRUE(wait_until([&] { return m.mail(1).find("Message-ID: <port@poster.test>\r\n") != std::string::npos; },
                         60000))
      << d.log() << m.transcript();
}

TEST(smtp_feed_e2e, a_mail_refused_for_now_stays_queued_with_its_try_count) {
  smtp_server m;
  NEED_MAIL_SERVER(m);
  torva_server d;
  start_mailer(d, m);
  ASSERT_EQ(post_moderated(d, "mod.later", "<later@poster.test>"), "240 article posted ok\r\n");
  ASSERT_TRUE(wait_until(
      [&] { return log_of(d, "torva.out").find("reque: {<later@poster.test>}") != std::string::npos; },
      60000))
      << d.log() << m.transcript();
  ASSERT_TRUE(d.stop());
  std::string stem = m.address;
  for (char& c : stem)
    if (c == '.') c = '_';
  std::string queue = read_file(d.dir.file("work/" + stem + ".feed"));
  EXPECT_NE(queue.find("<local> #local:0 f:1\n"), std::string::npos) << queue;
  EXPECT_TRUE(std::filesystem::exists(d.dir.file("work/local_0.itm")));
}

TEST(smtp_feed_e2e, a_line_that_is_only_a_dot_stays_in_the_mail) {
  smtp_server m;
  NEED_MAIL_SERVER(m);
  torva_server d;
  std::string stem = m.address;
  for (char& c : stem)
    if (c == '.') c = '_';
  start_mailer(d, m);
  // The greeting comes once the start is over (and with it the clearing of
  // old local files).
  int fd = d.connect();
  ASSERT_GE(fd, 0);
  ASSERT_EQ(tcp_read_line(fd, 10000).substr(0, 4), "200 ");
  close(fd);
  // A mail file as the server's own mail writers leave it: not dot-stuffed.
  d.dir.write("work/local_50.itm",
              "To: mod-ok@a.test\r\nFrom: news@down.test\r\nSubject: report\r\n\r\nbefore\r\n.\r\n"
              "after\r\n");
  d.dir.write("work/" + stem + ".feed", "<local> #local:50\n");
  ASSERT_EQ(post_moderated(d, "mod.ok", "<kick@poster.test>"), "240 article posted ok\r\n");
  ASSERT_TRUE(wait_until([&] { return occurrences(m.transcript(), "DATA ") == 2; }, 60000))
      << d.log() << m.transcript();
  std::string report = m.mail(1).find("Subject: report") != std::string::npos ? m.mail(1) : m.mail(2);
  EXPECT_NE(report.find("\r\n\r\nbefore\r\n.\r\nafter\r\n"), std::string::npos) << report;
}

// A control message with no control.conf is mailed to the manager; the
// mail leaves as a local post file and reaches the mail server whole, with
// the command to paste made safe.
TEST(smtp_feed_e2e, a_control_message_reaches_the_manager_by_mail) {
  smtp_server m;
  NEED_MAIL_SERVER(m);
  torva_server d;
  d.configure(open_rules, "MYNAME down.test\nMANAGER boss@a.test\n" + prompt_log);
  d.dir.write("work/active.dat", active_of(downstream_groups({"g1"}), true));
  d.dir.write("conf/newsfeeds.conf",
              "site me\n  groups *\nsite " + m.address + "\n  groups no.such.group\n  smtp\n");
  d.start();
  int fd = d.connect();
  ASSERT_GE(fd, 0);
  ASSERT_EQ(tcp_read_line(fd, 10000).substr(0, 4), "200 ");
  const std::string id = "<ng@peer.test>";
  ASSERT_EQ(ask(fd, "IHAVE " + id + "\r\n").substr(0, 4), "335 ");
  EXPECT_EQ(ask(fd, "Path: peer.test!relay.test!far.test!not-for-mail\r\nFrom: Admin <admin@peer.test>\r\n"
                    "Newsgroups: news.announce.newgroups\r\nSubject: cmsg newgroup a.b\r\n"
                    "Control: newgroup a.b\r\nApproved: admin@peer.test\r\nMessage-ID: " + id +
                    "\r\nDate: " + date_now() + "\r\n\r\nFor your newsgroups file:\r\n"
                    "a.b\tTalk; $(id)\r\n.\r\n"),
            "235 article transferred ok\r\n");
  close(fd);
  ASSERT_TRUE(wait_until([&] { return occurrences(m.transcript(), "DATA ") == 1; }, 60000))
      << d.log() << m.transcript();
  EXPECT_NE(m.transcript().find("RCPT TO:boss@a.test\nDATA 1"), std::string::npos) << m.transcript();
  std::string mail = m.mail(1);
  EXPECT_NE(mail.find("Subject: Logged only: newgroup a.b\r\n"), std::string::npos) << mail;
  EXPECT_NE(mail.find("Message-ID: " + id + "\r\n"), std::string::npos) << mail;
  EXPECT_NE(mail.find("If you choose to action this message use this command:\r\n"
                      "kestrick newgroup a.b y admin@peer.test \"Talk; _(id)\" \r\n"),
            std::string::npos)
      << mail;
}

}  // namespace
