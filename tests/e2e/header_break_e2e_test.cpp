// End-to-end: a line break hidden in a header value never becomes a header
// of its own. A poster or a peer that puts a bare CR or a bare LF inside a
// Subject ("inject", CR, "Bcc: x@y") is refused with the reason, by POST,
// IHAVE and TAKETHIS alike; nothing of it is stored, mailed to a moderator
// or handed to the news-to-mail gateway, whose mail server (python3-aiosmtpd
// on a loopback address of its own, port 25) sees only the clean article
// posted afterwards.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "tests/e2e/smtp_capture.h"
#include "tests/e2e/torva_server.h"
#include "tests/support/tcp_client.h"
#include "tests/support/tmpdir.h"

namespace {

std::string article(const std::string& group, const std::string& id, const std::string& subject) {
  return "From: Poster <p@poster.test>\r\nNewsgroups: " + group + "\r\nSubject: " + subject +
         "\r\nMessage-ID: " + id + "\r\nDate: " + date_now() + "\r\nPath: peer!not-for-mail\r\n\r\nthe body\r\n";
}

bool wait_for(const smtp_server& m, const std::string& what, int ms) {
  for (int waited = 0; waited < ms; waited += 100) {
    if (m.transcript().find(what) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

TEST(header_break_e2e, a_bare_cr_or_lf_in_a_header_is_refused_and_never_mailed) {
  smtp_server m;
  if (!aiosmtpd_present()) GTEST_SKIP() << "python3-aiosmtpd is not installed";
  ASSERT_TRUE(m.start()) << read_file(m.dir.file("smtp.log"));
  torva_server d;
  d.configure("127.0.0.1:rpi:::*\n", "MYNAME gw.test\nTOMAIL true\nCACHEDALL true\n");
  d.dir.write("work/active.dat", "TORVA V4.0\nmisc.test 0 1 y\nmod.test 0 1 m\n");
  d.dir.write("conf/moderators.conf", "mod.*:%s@moderators.test\n");
  d.dir.write("conf/newsfeeds.conf",
              "site me\n  groups *\nsite " + m.address + "\n  groups no.such.group\n  smtp\n");
  d.dir.write("conf/tomail.conf", "group = misc.test to = list@a.test\n");
  d.start();
  int fd = d.connect();
  ASSERT_GE(fd, 0);
  tcp_read_line(fd, 5000);
  ASSERT_EQ(ask(fd, "MODE STREAM\r\n"), "203 StreamOK\r\n");

  struct Case {
    const char* how;
    const char* group;
    const char* bare;
    std::string reply;
  } cases[] = {
      {"POST", "misc.test", "\r", "441 Header holds a bare CR or LF\r\n"},
      {"POST", "misc.test", "\n", "441 Header holds a bare CR or LF\r\n"},
      {"POST", "mod.test", "\r", "441 Header holds a bare CR or LF\r\n"},
      {"IHAVE", "misc.test", "\r",
       "437 article rejected - do not try again (Header holds a bare CR or LF)\r\n"},
      {"IHAVE", "misc.test", "\n",
       "437 article rejected - do not try again (Header holds a bare CR or LF)\r\n"},
      {"TAKETHIS", "misc.test", "\r", ""},
      {"TAKETHIS", "misc.test", "\n", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string id = "<bare" + std::to_string(n++) + "@poster.test>";
    SCOPED_TRACE(std::string(c.how) + " " + id);
    std::string reply = c.reply.empty()
                            ? "439 " + id +
                                  " transfer failed - do not try again later (Header holds a bare "
                                  "CR or LF)\r\n"
                            : c.reply;
    EXPECT_EQ(send_article(fd, c.how, id, article(c.group, id, std::string("inject") + c.bare + "Bcc: x@y")),
              reply);
    EXPECT_EQ(ask(fd, "STAT " + id + "\r\n").substr(0, 4), "430 ");
  }

  // A clean article goes out by mail; it is the only mail there is.
  ASSERT_EQ(send_article(fd, "POST", "<clean@poster.test>", article("misc.test", "<clean@poster.test>", "clean")),
            "240 article posted ok\r\n");
  close(fd);
  ASSERT_TRUE(wait_for(m, "DATA 1", 60000)) << m.transcript() << d.log();
  ASSERT_TRUE(d.stop());
  std::string t = m.transcript();
  EXPECT_EQ(t.find("DATA 2"), std::string::npos) << t;
  EXPECT_EQ(t.find("moderators.test"), std::string::npos) << t;
  std::string mail = m.mail(1);
  EXPECT_NE(mail.find("Subject: clean\r\n"), std::string::npos) << mail;
  EXPECT_EQ(mail.find("Bcc:"), std::string::npos) << mail;
  EXPECT_EQ(mail.find("inject"), std::string::npos) << mail;
  for (const auto& e : std::filesystem::directory_iterator(d.dir.file("work")))
    EXPECT_EQ(e.path().filename().string().rfind("local_", 0), std::string::npos) << e.path();
}

}  // namespace
