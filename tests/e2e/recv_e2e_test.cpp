// End-to-end: articles arriving at the real torva binary by IHAVE and by
// pipelined CHECK/TAKETHIS streams, refused offers, and reader logins.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "tests/e2e/torva_server.h"
#include "tests/support/tcp_client.h"
#include "tests/support/tmpdir.h"

namespace {

const std::string feed_rules = "127.0.0.1:rpi:::*\n";
const std::vector<std::string> test_groups = {"misc.test", "local.test"};

// An article of about n bytes in wire form (CR LF lines), dated now so that
// it passes the age test.
std::string article(const std::string& id, size_t n = 600, const std::string& group = "misc.test") {
  char date[64];
  time_t t = time(nullptr);
  struct tm g {};
  gmtime_r(&t, &g);
  strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &g);
  std::string text = "From: tester <t@example.org>\r\nNewsgroups: " + group +
                     "\r\nSubject: test " + id + "\r\nMessage-ID: " + id + "\r\nDate: " + date +
                     "\r\nPath: peer!not-for-mail\r\n\r\n";
  int k = 0;
  while (text.size() < n) text += "line " + std::to_string(k++) + " of the body of " + id + "\r\n";
  return text;
}

// work/active.dat with these groups, empty and open to posts.
void write_groups(torva_server& s, const std::vector<std::string>& names) {
  std::string text = "TORVA V4.0\n";
  for (const std::string& n : names) text += n + " 0 1 y\n";
  s.dir.write("work/active.dat", text);
}

// A configured server with the test groups, started; the connection after
// its greeting, or -1.
int start_with_groups(torva_server& s, const std::string& rules, const std::string& extra = "") {
  s.configure(rules, extra);
  write_groups(s, test_groups);
  s.start();
  int fd = s.connect();
  if (fd >= 0) tcp_read_line(fd, 5000);
  return fd;
}

TEST(recv_e2e, ihave_offers_take_refuse_and_answer_the_ihave_codes) {
  torva_server s;
  int fd = start_with_groups(s, feed_rules);
  ASSERT_GE(fd, 0);
  const char* send_it = "335 send article to be transferred.  End with <CR-LF>.<CR-LF>\r\n";
  EXPECT_EQ(ask(fd, "IHAVE <one@peer>\r\n"), send_it);
  EXPECT_EQ(ask(fd, article("<one@peer>") + ".\r\n"), "235 article transferred ok\r\n");
  EXPECT_EQ(ask(fd, "IHAVE <one@peer>\r\n"), "435 article not wanted - do not send it\r\n");
  EXPECT_EQ(ask(fd, "IHAVE one@peer\r\n"),
            "435 article not wanted - Missing opening angle bracket\r\n");
  // An article the acceptance refuses for good: no group of it is here.
  EXPECT_EQ(ask(fd, "IHAVE <two@peer>\r\n"), send_it);
  std::string refused = ask(fd, article("<two@peer>", 600, "no.such.group") + ".\r\n");
  EXPECT_EQ(refused.rfind("437 article rejected - do not try again (", 0), 0u) << refused;
  EXPECT_EQ(refused.substr(refused.size() - 3), ")\r\n");
  close(fd);
}

TEST(recv_e2e, pipelined_check_and_takethis_streams_are_answered_in_order) {
  torva_server s;
  int fd = start_with_groups(s, feed_rules);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(ask(fd, "MODE STREAM\r\n"), "203 StreamOK\r\n");
  const int n = 200;
  auto id = [](int i) { return "<s" + std::to_string(i) + "@peer>"; };

  // The first half arrives streamed without a CHECK; all in one write.
  std::string batch;
  for (int i = 0; i < n / 2; i++) batch += "TAKETHIS " + id(i) + "\r\n" + article(id(i)) + ".\r\n";
  tcp_send(fd, batch);
  for (int i = 0; i < n / 2; i++)
    ASSERT_EQ(tcp_read_line(fd, 10000), "239 " + id(i) + " article transferred ok\r\n") << i;

  // CHECK the whole range at once: the stored half is had, the rest wanted.
  batch.clear();
  for (int i = 0; i < n; i++) batch += "CHECK " + id(i) + "\r\n";
  batch += "CHECK bad-id\r\n";
  tcp_send(fd, batch);
  for (int i = 0; i < n; i++) {
    std::string want = i < n / 2 ? "438 " + id(i) + " already have it\r\n"
                                 : "238 " + id(i) + " not here, please send it to me\r\n";
    ASSERT_EQ(tcp_read_line(fd, 10000), want) << i;
  }
  EXPECT_EQ(tcp_read_line(fd, 5000),
            "438 bad-id article not wanted - Missing opening angle bracket\r\n");

  // The wanted half, a duplicate and an article for a group not here.
  batch.clear();
  for (int i = n / 2; i < n; i++)
    batch += "TAKETHIS " + id(i) + "\r\n" + article(id(i)) + ".\r\n";
  batch += "TAKETHIS " + id(0) + "\r\n" + article(id(0)) + ".\r\n";
  batch += "TAKETHIS <nogroup@peer>\r\n" + article("<nogroup@peer>", 600, "no.such") + ".\r\n";
  tcp_send(fd, batch);
  for (int i = n / 2; i < n; i++)
    ASSERT_EQ(tcp_read_line(fd, 10000), "239 " + id(i) + " article transferred ok\r\n") << i;
  std::string dup = tcp_read_line(fd, 5000);
  EXPECT_EQ(dup.rfind("439 " + id(0) + " transfer failed - do not try again later (", 0), 0u)
      << dup;
  std::string nogroup = tcp_read_line(fd, 5000);
  EXPECT_EQ(nogroup.rfind("439 <nogroup@peer> transfer failed - do not try again later (", 0), 0u)
      << nogroup;
  close(fd);
}

TEST(recv_e2e, a_streamed_article_over_item_max_is_refused_and_the_stream_goes_on) {
  torva_server s;
  int fd = start_with_groups(s, feed_rules, "ITEM_MAX 20000\n");
  ASSERT_GE(fd, 0);
  tcp_send(fd, "TAKETHIS <big@peer>\r\n" + article("<big@peer>", 60000) +
                   ".\r\nTAKETHIS <small@peer>\r\n" + article("<small@peer>") + ".\r\n");
  EXPECT_EQ(tcp_read_line(fd, 5000), "439 <big@peer> transfer failed - do not try again later\r\n");
  EXPECT_EQ(tcp_read_line(fd, 5000), "239 <small@peer> article transferred ok\r\n");
  close(fd);
}

TEST(recv_e2e, offers_from_a_host_without_feed_right_are_refused) {
  torva_server s;
  int fd = start_with_groups(s, "127.0.0.1:rp:::*\n");
  ASSERT_GE(fd, 0);
  EXPECT_EQ(ask(fd, "IHAVE <x@peer>\r\n"), "480 transfer permission denied (127.0.0.1)\r\n");
  EXPECT_EQ(ask(fd, "CHECK <x@peer>\r\n"), "480 transfer permission denied (127.0.0.1) \r\n");
  close(fd);
  ASSERT_TRUE(s.stop());
  EXPECT_NE(s.log().find("Transfer permission denied for {127.0.0.1} "), std::string::npos);
}

TEST(recv_e2e, authinfo_logs_in_by_users_dat_and_refuses_a_bad_password) {
  torva_server s;
  s.configure("127.0.0.1:rp:$lookup$::*\n");
  write_groups(s, test_groups);
  // "secret" under salt 1234, as the control client writes it.
  s.dir.write("conf/users.dat", "bob:$11234.677341:none::Bob:readers\n");
  s.start();
  struct Case {
    const char* password;
    const char* reply;
    const char* then;  // the answer to DATE afterwards
  } cases[] = {
      {"Secret", "502 Authentication error \r\n", "480 "},
      {"secret", "281 Ok\r\n", "111 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password);
    int fd = s.connect();
    ASSERT_GE(fd, 0);
    tcp_read_line(fd, 5000);
    EXPECT_EQ(ask(fd, "AUTHINFO PASS x\r\n"), "482 USER required\r\n");
    EXPECT_EQ(ask(fd, "AUTHINFO USER bob\r\n"), "381 PASS required\r\n");
    EXPECT_EQ(ask(fd, std::string("AUTHINFO PASS ") + c.password + "\r\n"), c.reply);
    EXPECT_EQ(ask(fd, "DATE\r\n").substr(0, 4), c.then);
    close(fd);
  }
  ASSERT_TRUE(s.stop());
  std::string log = s.log();
  EXPECT_EQ(log.find("secret"), std::string::npos);
  EXPECT_EQ(log.find("Secret"), std::string::npos);
}

}  // namespace
