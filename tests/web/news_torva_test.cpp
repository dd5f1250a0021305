// The reader's dialogue against a real torva: greeting, GROUP, XOVER and
// ARTICLE replies come back whole, and a body line that begins with a dot
// reads as it was posted.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lib/nntp_sock.h"
#include "lib/nntp_wait.h"
#include "tests/e2e/torva_server.h"
#include "tests/web/web_fixture.h"
#include "web/news.h"

namespace {

using news_torva_test = web_fixture;

// Adds only the headers and the blank line. The body goes in as it travels on the wire, so the
// caller stuffs leading dots and appends the closing dot line.
std::string article(const std::string& id, const std::string& body) {
  return "From: tester <t@example.org>\r\nNewsgroups: misc.test\r\nSubject: dots " + id +
         "\r\nMessage-ID: " + id + "\r\nDate: " + date_now() + "\r\nPath: peer!not-for-mail\r\n\r\n" +
         body;
}

TEST_F(news_torva_test, a_line_beginning_with_a_dot_reads_as_posted) {
  torva_server s;
  s.configure("127.0.0.1:rpi:::*\n");
  s.dir.write("work/active.dat", "TORVA V4.0\nmisc.test 0 1 y\n");
  s.start();
  int fd = s.connect();
  ASSERT_GE(fd, 0);
  // Takes the greeting off the connection, so that the next line read is the reply to IHAVE.
  tcp_read_line(fd, 5000);
  // On the wire the lines ".foo" and "." are stuffed.
  ASSERT_EQ(ask(fd, "IHAVE <dots@peer>\r\n").substr(0, 4), "335 ");
  ASSERT_EQ(ask(fd, article("<dots@peer>", "before\r\n..foo\r\n..\r\nafter\r\n") + ".\r\n"),
            "235 article transferred ok\r\n");
  close(fd);

  nntp_sockinit();
  nntp_force_blocking();
  int chan = nntp_open(("127.0.0.1:" + std::to_string(s.port)).c_str());
  ASSERT_GE(chan, 0);
  nntp_set_blocking(chan, 1);
  // The news calls below that take no channel argument depend on this one being set first.
  web_req().news_chan = chan;
  ASSERT_TRUE(news_greeting()) << status_text();

  news_cmd(chan, "group %s", "misc.test");
  ASSERT_TRUE(news_status()) << status_text();
  int count = 0, first = 0, last = 0;
  ASSERT_EQ(std::sscanf(status_text(), "211 %d %d %d", &count, &first, &last), 3) << status_text();

  news_cmd(chan, "xover %d-%d", first, last);
  ASSERT_TRUE(news_status()) << status_text();
  read_xover(NEWS_ITEM_LINES);
  // The group holds the article alone.
  ASSERT_EQ(count, 1) << status_text();
  ASSERT_EQ(first, last) << status_text();
  int number = 0, lines = 0;
  while (const char* l = news_line_whole()) {
    lines++;
    // Overview fields are separated by tabs and the article number comes first, so atoi stops at
    // the first tab. Without a match number stays 0.
    if (std::string(l).find("\tdots <dots@peer>\t") != std::string::npos) number = std::atoi(l);
  }
  ASSERT_EQ(number, first);
  EXPECT_EQ(lines, 1);

  news_cmd(chan, "article %d", number);
  ASSERT_TRUE(news_status()) << status_text();
  read_xover();
  std::vector<std::string> body;
  bool in_body = false;
  while (const char* l = news_line()) {
    if (in_body) body.push_back(l);
    // Tested after the push, so the blank line between headers and body is not collected itself.
    // Lines keep their "\r", hence the comparison with "\r".
    if (std::string(l) == "\r") in_body = true;
  }
  // "..foo" was sent and ".foo" is read. The line ".." reads as "." and must not end the article
  // before "after".
  EXPECT_EQ(body, (std::vector<std::string>{"before\r", ".foo\r", ".\r", "after\r"}));

  news_cmd(chan, "quit");
  EXPECT_TRUE(news_status());
  EXPECT_EQ(std::string(status_text()).substr(0, 3), "205");
  chan_close_now(chan);
}

}  // namespace
