// End-to-end: articles of chosen groups are mailed. Rules come from
// tomail.conf and from readers through XTOMAIL; the gateway sends over one
// SMTP connection to the mail server (python3-aiosmtpd on a loopback
// address of its own, port 25, named as the server's smtp feed site). A
// refused recipient costs only its mail; the mail's head is rewritten for
// mail; a mail server that goes away in the middle of a batch gets, after
// it is back, the rest of the batch and nothing twice.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "tests/e2e/client_net.h"
#include "tests/e2e/smtp_capture.h"
#include "tests/e2e/torva_server.h"
#include "tests/support/tcp_client.h"
#include "tests/support/tmpdir.h"

namespace {

#define NEED_MAIL_SERVER(m)                                                     \
  if (!aiosmtpd_present()) GTEST_SKIP() << "python3-aiosmtpd is not installed"; \
  ASSERT_TRUE((m).start()) << read_file((m).dir.file("smtp.log"))

// bob's password is "secret".
void start_gateway(torva_server& d, const smtp_server& m, const std::string& tomail_conf,
                   const std::string& more_rules = "") {
  d.configure("127.0.0.1:rp:$lookup$::*\n" + more_rules, "MYNAME gw.test\nTOMAIL true\nCACHEDALL true\n");
  d.dir.write("work/active.dat", "TORVA V4.0\nmisc.test 0 1 y\nmisc.other 0 1 y\n");
  d.dir.write("conf/users.dat", "bob:$11234.677341:none::Bob:readers\n");
  d.dir.write("conf/newsfeeds.conf",
              "site me\n  groups *\nsite " + m.address + "\n  groups no.such.group\n  smtp\n");
  if (!tomail_conf.empty()) d.dir.write("conf/tomail.conf", tomail_conf);
  d.start();
}

int reader(torva_server& d) {
  int fd = d.connect();
  if (fd < 0) return -1;
  tcp_read_line(fd, 5000);
  ask(fd, "AUTHINFO USER bob\r\n");
  if (ask(fd, "AUTHINFO PASS secret\r\n").rfind("281", 0) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

std::string post(int fd, const std::string& group, const std::string& id,
                 const std::string& extra = "") {
  std::string reply = ask(fd, "POST\r\n");
  if (reply.rfind("340", 0) != 0) return reply;
  return ask(fd, "From: Poster <p@poster.test>\r\nNewsgroups: " + group + "\r\nSubject: about " +
                     id + "\r\nMessage-ID: " + id + "\r\n" + extra + "\r\nthe body\r\n.\r\n");
}

// Waits up to ms for the text to hold n occurrences of what.
template <typename Read>
bool wait_count(Read read, const std::string& what, size_t n, int ms) {
  for (int waited = 0; waited < ms; waited += 100) {
    std::string text = read();
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) count++;
    if (count >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) count++;
  return count;
}

TEST(tomail_e2e, rules_mail_an_article_with_its_head_rewritten_and_a_refused_rcpt_is_skipped) {
  smtp_server m;
  NEED_MAIL_SERVER(m);
  torva_server d;
  start_gateway(d,
                m, "group = misc.test to = one@a.test from = list@gw.test sender = owner@gw.test\n"
                   "group = misc.test to = reject@a.test\n"
                   "group = misc.test to = two@a.test\n");
  int fd = reader(d);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(post(fd, "misc.test", "<m1@poster.test>",
                 "Reply-To: elsewhere@poster.test\r\nTo: someone@poster.test\r\n"
                 "Sender: helper@poster.test\r\n")
                .substr(0, 3),
            "240");
  close(fd);
  auto transcript = [&] { return m.transcript(); };
  ASSERT_TRUE(wait_count(transcript, "DATA ", 2, 60000)) << m.transcript() << d.log();
  ASSERT_TRUE(wait_count(transcript, "RSET", 3, 20000)) << m.transcript();
  std::string t = m.transcript();
  EXPECT_EQ(count_of(t, "HELO gw.test\n"), 1u) << t;  // the 220- greeting answered once
  EXPECT_NE(t.find("RCPT TO:reject@a.test\nRSET\nMAIL FROM:"), std::string::npos) << t;
  EXPECT_NE(t.find("MAIL FROM:torva-gateway@gw.test\nRCPT TO:two@a.test"), std::string::npos) << t;
  EXPECT_NE(t.find("MAIL FROM:list@gw.test\nRCPT TO:one@a.test"), std::string::npos) << t;

  // Mails come in rule order, newest rule first: two@, then one@.
  std::string plain = m.mail(1), listed = m.mail(2);
  for (const std::string& mail : {plain, listed}) {
    EXPECT_EQ(mail.find("\r\nReply-To:"), std::string::npos) << mail;
    EXPECT_EQ(mail.find("\r\nPath:"), std::string::npos) << mail;
    EXPECT_EQ(mail.find("\r\nXref:"), std::string::npos) << mail;
    EXPECT_NE(mail.find("X-Originally-To: someone@poster.test\r\n"), std::string::npos) << mail;
    EXPECT_NE(mail.find("Reply-to: Poster <p@poster.test>\r\n"), std::string::npos) << mail;
    EXPECT_NE(mail.find("X-Gateway-From: gw.test\r\n"), std::string::npos) << mail;
    EXPECT_NE(mail.find("\r\n\r\nthe body\r\n"), std::string::npos) << mail;
  }
  EXPECT_NE(plain.find("To: two@a.test\r\n"), std::string::npos) << plain;
  EXPECT_NE(plain.find("From: Poster <p@poster.test>\r\n"), std::string::npos) << plain;
  EXPECT_NE(listed.find("To: one@a.test\r\n"), std::string::npos) << listed;
  EXPECT_NE(listed.find("X-Originally-From: Poster <p@poster.test>\r\n"), std::string::npos);
  EXPECT_NE(listed.find("X-Originally-Sender: helper@poster.test\r\n"), std::string::npos);
  EXPECT_NE(listed.find("\r\nFrom: list@gw.test\r\n"), std::string::npos) << listed;
  EXPECT_NE(listed.find("\r\nSender: owner@gw.test\r\n"), std::string::npos) << listed;
  EXPECT_NE(d.log().find("tomail: to address failed (550"), std::string::npos);
  ASSERT_TRUE(d.stop());
}

TEST(tomail_e2e, xtomail_rules_added_by_a_reader_mail_and_a_lost_link_sends_nothing_twice) {
  smtp_server m;
  NEED_MAIL_SERVER(m);
  m.dir.write("exit_after", "5");
  torva_server d;
  // The ten addresses said yes to bob before (for another group), so his
  // new rules for them need no confirmation.
  std::string confirmed;
  for (int i = 0; i < 10; i++)
    confirmed += "add\t1\tbob\tmisc.other\tr" + std::to_string(i) + "@a.test\t\t\t\n";
  d.dir.write("work/tomail.dat", confirmed);
  start_gateway(d, m, "");
  int fd = reader(d);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(ask(fd, "XTOMAIL add group = misc.test to = \"a\tb@c\"\r\n"),
            "500 Invalid parameter (a\tb@c)\r\n");
  for (int i = 0; i < 10; i++)
    EXPECT_EQ(ask(fd, "XTOMAIL add group = misc.test to = r" + std::to_string(i) + "@a.test\r\n"),
              "200 Rule added\r\n");
  // The listing has no status line: rule lines, then ".".
  tcp_send(fd, "XTOMAIL show group = misc.*\r\n");
  std::string shown;
  for (std::string line; (line = tcp_read_line(fd, 10000)) != ".\r\n" && !line.empty();) shown += line;
  EXPECT_EQ(count_of(shown, "\tbob\tmisc.test\tr"), 10u) << shown;
  // The rules are live within a second or two.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(post(fd, "misc.test", "<x1@poster.test>").substr(0, 3), "240");
  close(fd);

  // The mail server goes away after its fifth mail.
  auto transcript = [&] { return m.transcript(); };
  ASSERT_TRUE(wait_count(transcript, "DATA 5", 1, 60000)) << m.transcript() << d.log();
  ASSERT_TRUE(wait_count([&] { return d.log(); }, "tomail: Channel closed", 1, 20000)) << d.log();
  m.stop();
  EXPECT_FALSE(std::filesystem::exists(m.dir.file("mail_6.txt")));
  ASSERT_TRUE(m.start(true)) << read_file(m.dir.file("smtp.log"));
  ASSERT_TRUE(wait_count(transcript, "DATA 10", 1, 90000)) << m.transcript() << d.log();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  std::string mails;
  for (int n = 1; n <= 11; n++) mails += m.mail(n);
  for (int i = 0; i < 10; i++)
    EXPECT_EQ(count_of(mails, "\r\nTo: r" + std::to_string(i) + "@a.test\r\n"), 1u)
        << i << "\n" << m.transcript();
  EXPECT_FALSE(std::filesystem::exists(m.dir.file("mail_11.txt")));
  ASSERT_TRUE(d.stop());
}

// A reader's first rule for an address mails the address a code and mails
// it nothing else until the reader sends the code back.
TEST(tomail_e2e, a_new_address_is_asked_first_and_gets_articles_only_once_it_confirmed) {
  smtp_server m;
  NEED_MAIL_SERVER(m);
  torva_server d;
  start_gateway(d, m, "");
  int fd = reader(d);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(ask(fd, "XTOMAIL add group = misc.test to = new@a.test\r\n"),
            "200 Rule waits for confirmation mailed to new@a.test\r\n");
  auto transcript = [&] { return m.transcript(); };
  ASSERT_TRUE(wait_count(transcript, "DATA 1", 1, 60000)) << m.transcript() << d.log();
  std::string ask_mail = m.mail(1);
  EXPECT_NE(ask_mail.find("To: new@a.test\r\n"), std::string::npos) << ask_mail;
  size_t at = ask_mail.find("XTOMAIL confirm = ");
  ASSERT_NE(at, std::string::npos) << ask_mail;
  // Posted while the rule waits: never mailed.
  EXPECT_EQ(post(fd, "misc.test", "<early@poster.test>").substr(0, 3), "240");
  EXPECT_EQ(ask(fd, ask_mail.substr(at, 18 + 32) + "\r\n"), "200 Rule added\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(post(fd, "misc.test", "<late@poster.test>").substr(0, 3), "240");
  close(fd);
  ASSERT_TRUE(wait_count(transcript, "DATA 2", 1, 60000)) << m.transcript() << d.log();
  EXPECT_NE(m.mail(2).find("<late@poster.test>"), std::string::npos) << m.mail(2);
  ASSERT_TRUE(d.stop());
  EXPECT_FALSE(std::filesystem::exists(m.dir.file("mail_3.txt")));
}

// A reader lists only its own rules and cannot see who else is subscribed
// where; without a login nothing at all.
TEST(tomail_e2e, xtomail_show_lists_only_the_callers_rules_and_needs_a_login) {
  smtp_server m;
  NEED_MAIL_SERVER(m);
  torva_server d;
  d.dir.write("work/tomail.dat", "add\t1\tann\tmisc.test\tann@a.test\t\t\t\n");
  start_gateway(d, m, "group = misc.test to = list@a.test\n", "127.0.0.2:rp:::*\n");
  int anonymous = connect_from("127.0.0.2", "127.0.0.1", d.port);
  ASSERT_GE(anonymous, 0);
  tcp_read_line(anonymous, 5000);
  EXPECT_EQ(ask(anonymous, "XTOMAIL show\r\n"), "500 User must be logged in to use this command\r\n");
  close(anonymous);
  int fd = reader(d);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(ask(fd, "XTOMAIL show\r\n"), ".\r\n");
  close(fd);
  ASSERT_TRUE(d.stop());
}

// A mail host that answers 4xx (greylisting, a full disk) refuses only for
// now: the mail stays queued with its try count and the reply, the batch
// goes on, and once its wait is over the mail is tried again and sent. A
// mail refused for now at its tenth try is dropped with a log line.
TEST(tomail_e2e, a_mail_refused_for_now_is_tried_again_later_and_dropped_at_its_limit) {
  smtp_server m;
  NEED_MAIL_SERVER(m);
  torva_server d;
  start_gateway(d, m,
                "group = misc.test to = fine@a.test\n"
                "group = misc.test to = later@a.test\n"
                "group = misc.test to = grey@a.test\n");
  int fd = reader(d);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(post(fd, "misc.test", "<g1@poster.test>").substr(0, 3), "240");
  close(fd);
  ASSERT_TRUE(wait_count([&] { return m.transcript(); }, "DATA ", 1, 60000)) << m.transcript() << d.log();
  ASSERT_TRUE(wait_count([&] { return d.log(); }, "tomail: Mail to ", 2, 20000)) << d.log();
  std::string log = d.log();
  EXPECT_NE(log.find("tomail: Mail to grey@a.test of misc.test:"), std::string::npos) << log;
  EXPECT_NE(log.find(" deferred (451 4.7.1 greylisted, try again later), next try in 300 seconds\n"),
            std::string::npos)
      << log;
  EXPECT_NE(m.mail(1).find("To: fine@a.test\r\n"), std::string::npos);
  ASSERT_TRUE(d.stop());

  // Both wait in the queue with one try, the reply as their status.
  std::string queued = read_file(d.dir.file("work/tomail.add"));
  ASSERT_EQ(count_of(queued, "\n"), 2u) << queued;
  EXPECT_NE(queued.find("\t1\tgrey@a.test\tNULL\tNULL\tmisc.test:"), std::string::npos) << queued;
  EXPECT_NE(queued.find("\t451 4.7.1 greylisted, try again later\n"), std::string::npos) << queued;
  // Their waits are over; later@ has been refused nine times already.
  std::string aged;
  for (size_t at = 0; at < queued.size();) {
    size_t eol = queued.find('\n', at);
    std::string line = queued.substr(at, eol - at);
    at = eol + 1;
    size_t t1 = line.find('\t'), t2 = line.find('\t', t1 + 1), t3 = line.find('\t', t2 + 1);
    std::string tries = line.find("later@") != std::string::npos ? "9" : line.substr(t2 + 1, t3 - t2 - 1);
    aged += line.substr(0, t1) + "\t" + std::to_string(time(nullptr) - 100000) + "\t" + tries +
            line.substr(t3) + "\n";
  }
  d.dir.write("work/tomail.add", aged);
  d.start();
  ASSERT_TRUE(wait_count([&] { return m.transcript(); }, "DATA ", 2, 60000)) << m.transcript() << d.log();
  EXPECT_NE(m.mail(2).find("To: grey@a.test\r\n"), std::string::npos) << m.mail(2);
  EXPECT_TRUE(wait_count([&] { return d.log(); }, " dropped after 10 tries (451 4.3.0 try again later)\n",
                         1, 30000))
      << d.log();
  EXPECT_NE(d.log().find("tomail: Mail to later@a.test of misc.test:"), std::string::npos);
  ASSERT_TRUE(d.stop());
  EXPECT_EQ(read_file(d.dir.file("work/tomail.add")), "");
}

}  // namespace
