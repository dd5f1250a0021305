// End-to-end: articles read back from the real torva binary. Posted and fed
// articles come back byte for byte by number, message-id and group:number
// from every article command (dot-stuffed lines included), a body larger
// than one background piece comes back whole with the commands pipelined
// behind it answered after it, XOVER ranges over thousands of streamed
// articles, and the refusals of the article commands.
//
// Articles come in by POST, IHAVE and TAKETHIS and groups are chosen by
// GROUP.
#include <gtest/gtest.h>

#include <cstdio>
#include <initializer_list>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "tests/e2e/torva_server.h"
#include "tests/support/tcp_client.h"
#include "tests/support/tmpdir.h"

namespace {

const std::string reader_rules = "127.0.0.1:rpi:::*\n";

// A head of an article to the group.
std::string head_of(const std::string& id, const std::string& group = "misc.test") {
  return "From: tester <t@example.org>\r\nNewsgroups: " + group + "\r\nSubject: test " + id +
         "\r\nMessage-ID: " + id + "\r\nDate: " + date_now() + "\r\n";
}

// A body of about n bytes in wire form: CR LF lines, some of them starting
// with a dot (stuffed: ".." on the wire), one a lone stuffed dot.
std::string wire_body(size_t n) {
  std::string body;
  for (int k = 0; body.size() < n; k++) {
    if (k % 40 == 5)
      body += "..\r\n";
    else if (k % 40 == 9)
      body += "..starts with a dot " + std::to_string(k) + "\r\n";
    else
      body += "line " + std::to_string(k) + " of the body\r\n";
  }
  return body;
}

// Starts the server with cached groups; the connection after its greeting.
int start(torva_server& s, const std::string& extra = "", const std::string& newsfeeds = "") {
  s.configure(reader_rules, extra);
  if (!newsfeeds.empty()) s.dir.write("conf/newsfeeds.conf", newsfeeds);
  s.dir.write("work/active.dat", "TORVA V4.0\nmisc.test 0 1 y c\nlocal.test 0 1 y c\n");
  s.start();
  int fd = s.connect();
  if (fd >= 0) tcp_read_line(fd, 5000);
  return fd;
}

// A long multi-line reply read in large pieces (read_reply takes a byte at a
// time): everything up to the line "." after the status line.
std::string ask_long(int fd, const std::string& line) {
  tcp_send(fd, line);
  std::string got;
  for (int i = 0; i < 500; i++) {
    got += tcp_read(fd, 1 << 20, 20);
    size_t status_end = got.find("\r\n");
    if (status_end == std::string::npos) continue;
    if (got.compare(0, 1, "2") != 0 || got.compare(0, 3, "223") == 0 || got.compare(0, 3, "211") == 0)
      return got;
    if (got.size() >= status_end + 5 && got.compare(got.size() - 3, 3, ".\r\n") == 0 &&
        (got.size() == status_end + 5 || got.compare(got.size() - 5, 5, "\r\n.\r\n") == 0))
      return got;
  }
  return got;
}

// The article's number from a 22x status line.
std::string number_of(const std::string& status) {
  size_t a = status.find(' ');
  size_t b = status.find(' ', a + 1);
  return status.substr(a + 1, b - a - 1);
}

TEST(retr_e2e, posted_and_fed_articles_come_back_byte_for_byte) {
  torva_server s;
  int fd = start(s);
  ASSERT_GE(fd, 0);
  std::string body = wire_body(3000);
  std::string posted = head_of("<posted@test>") + "\r\n" + body;
  EXPECT_EQ(ask(fd, "POST\r\n").substr(0, 4), "340 ");
  EXPECT_EQ(ask(fd, posted + ".\r\n").substr(0, 4), "240 ");
  std::string fed = head_of("<fed@test>", "local.test") + "Path: peer!not-for-mail\r\n\r\n" + body;
  EXPECT_EQ(ask(fd, "IHAVE <fed@test>\r\n").substr(0, 4), "335 ");
  EXPECT_EQ(ask(fd, fed + ".\r\n"), "235 article transferred ok\r\n");

  for (const char* id : {"<posted@test>", "<fed@test>"}) {
    SCOPED_TRACE(id);
    std::string article = ask_all(fd, std::string("ARTICLE ") + id + "\r\n");
    ASSERT_EQ(article.rfind("220 ", 0), 0u) << article;
    std::string status = article.substr(0, article.find("\r\n") + 2);
    EXPECT_NE(status.find(std::string(" ") + id + " article retrieved - head and body follows"),
              std::string::npos);
    std::string text = article.substr(status.size());
    size_t blank = text.find("\r\n\r\n");
    ASSERT_NE(blank, std::string::npos);
    std::string head = text.substr(0, blank + 2);
    EXPECT_EQ(text.substr(blank + 4), body + ".\r\n");  // still stuffed on the wire
    EXPECT_NE(head.find("Message-ID: " + std::string(id) + "\r\n"), std::string::npos);
    EXPECT_NE(head.find("Xref: "), std::string::npos);

    std::string n = number_of(status);
    std::string group = std::string(id) == "<fed@test>" ? "local.test" : "misc.test";
    EXPECT_EQ(ask_all(fd, "HEAD " + group + ":" + n + "\r\n"),
              "221 " + n + " " + id + " article retrieved - head follows\r\n" + head + ".\r\n");
    EXPECT_EQ(ask_all(fd, "BODY " + group + ":" + n + "\r\n"),
              "222 " + n + " " + id + " article retrieved - body follows\r\n" + body + ".\r\n");
    EXPECT_EQ(ask(fd, "GROUP " + group + "\r\n").substr(0, 4), "211 ");
    EXPECT_EQ(ask(fd, "STAT " + n + "\r\n"),
              "223 " + n + " " + id + " article retrieved - request text separately\r\n");
    EXPECT_EQ(ask_all(fd, "ARTICLE\r\n"), article);
  }
  close(fd);
}

// Starts the server and feeds it an article of this body by IHAVE; the
// connection, or -1 when the article was not taken.
int start_fed(torva_server& s, const std::string& extra, const std::string& id, const std::string& body,
              const std::string& newsfeeds = "") {
  int fd = start(s, extra, newsfeeds);
  if (fd < 0) return -1;
  if (ask(fd, "IHAVE " + id + "\r\n").substr(0, 4) == "335 " &&
      ask(fd, head_of(id) + "Path: peer!x\r\n\r\n" + body + ".\r\n") == "235 article transferred ok\r\n")
    return fd;
  close(fd);
  return -1;
}

TEST(retr_e2e, a_body_larger_than_one_piece_comes_back_whole_before_what_follows) {
  torva_server s;
  std::string body = wire_body(300000);
  int fd = start_fed(s, "BODY_CHUNK 5000\n", "<big@test>", body);
  ASSERT_GE(fd, 0);
  // Three commands in one write: the STAT and DATE wait for the body.
  tcp_send(fd, "BODY <big@test>\r\nSTAT <big@test>\r\nDATE\r\n");
  std::string reply = read_reply(fd);
  ASSERT_EQ(reply.rfind("222 ", 0), 0u);
  EXPECT_EQ(reply.substr(reply.find("\r\n") + 2), body + ".\r\n");
  EXPECT_EQ(tcp_read_line(fd, 5000).substr(0, 4), "223 ");
  EXPECT_EQ(tcp_read_line(fd, 5000).substr(0, 4), "111 ");
  close(fd);
}

// A reader that asks for a body of many megabytes and reads nothing fills
// its own queue only: another reader is answered meanwhile, and the body
// arrives whole once its reader reads.
TEST(retr_e2e, a_reader_that_does_not_read_holds_back_nobody_else) {
  torva_server s;
  std::string body = wire_body(6000000);
  // The local feed takes articles up to 5,000,000 bytes unless told more.
  int fd = start_fed(s, "ITEM_MAX 9000000\n", "<huge@test>", body,
                     "site me\n  maxsize 9000000\n  groups *\n");
  ASSERT_GE(fd, 0);
  tcp_send(fd, "BODY <huge@test>\r\n");

  int other = s.connect();
  ASSERT_GE(other, 0);
  tcp_read_line(other, 5000);
  for (int i = 0; i < 20; i++) {
    SCOPED_TRACE(i);
    ASSERT_EQ(ask(other, "STAT <huge@test>\r\n").substr(0, 4), "223 ");
  }
  EXPECT_EQ(ask(other, "DATE\r\n").substr(0, 4), "111 ");
  close(other);

  std::string got;
  for (int i = 0; i < 3000 && got.size() < body.size() + 3; i++) got += tcp_read(fd, 1 << 20, 50);
  ASSERT_EQ(got.rfind("222 ", 0), 0u);
  EXPECT_TRUE(got.substr(got.find("\r\n") + 2) == body + ".\r\n");
  close(fd);
}

TEST(retr_e2e, article_commands_refuse_by_how_the_article_was_named) {
  torva_server s;
  int fd = start(s);
  ASSERT_GE(fd, 0);
  struct Case {
    const char* line;
    const char* reply;
  } cases[] = {
      {"ARTICLE 5\r\n", "412 no newsgroup has been selected\r\n"},
      {"HEAD <nope@x>\r\n", "430 no such article found\r\n"},
      {"BODY nosuch.group:3\r\n", "411 no such group found\r\n"},
      {"GROUP misc.test\r\n", nullptr},
      {"ARTICLE 999999\r\n", "423 no such article number in this group\r\n"},
      {"STAT -1\r\n", "420 no current article has been selected\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::string got = ask(fd, c.line);
    if (c.reply) {
      EXPECT_EQ(got, c.reply);
    }
  }
  close(fd);
}

TEST(retr_e2e, xover_ranges_over_thousands_of_streamed_articles) {
  torva_server s;
  int fd = start(s);
  ASSERT_GE(fd, 0);
  const int total = 3000;
  EXPECT_EQ(ask(fd, "MODE STREAM\r\n"), "203 StreamOK\r\n");
  // Pipelined in batches, each answered before the next goes.
  for (int batch = 0; batch < total; batch += 100) {
    std::string stream;
    for (int i = batch; i < batch + 100; i++) {
      std::string id = "<x" + std::to_string(i) + "@test>";
      stream += "TAKETHIS " + id + "\r\n" + head_of(id) + "Path: peer!x\r\n\r\nbody " + id + "\r\n.\r\n";
    }
    tcp_send(fd, stream);
    for (int i = batch; i < batch + 100; i++) ASSERT_EQ(tcp_read_line(fd, 10000).substr(0, 4), "239 ") << i;
  }
  std::string group = ask(fd, "GROUP misc.test\r\n");
  ASSERT_EQ(group.rfind("211 ", 0), 0u) << group;
  int count = 0, low = 0, high = 0;
  ASSERT_EQ(std::sscanf(group.c_str(), "211 %d %d %d", &count, &low, &high), 3);
  EXPECT_EQ(high - low + 1, total);
  struct Case {
    std::string range;
    int first, last;
  } cases[] = {
      {"", low, low},  // the current article
      {std::to_string(low) + "-", low, high},
      {std::to_string(low + 100) + "-" + std::to_string(low + 2599), low + 100, low + 2599},
      {"-" + std::to_string(low + 9), low + 9, high},  // a lone number after "-" is the first
      {std::to_string(high - 5) + "-" + std::to_string(high + 500), high - 5, high},
      {std::to_string(high + 1) + "-" + std::to_string(high + 10), 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    std::string reply = ask_long(fd, "XOVER " + c.range + "\r\n");
    ASSERT_EQ(reply.rfind("224 ", 0), 0u) << reply.substr(0, 80);
    std::string text = reply.substr(reply.find("\r\n") + 2);
    int n = c.first;
    size_t at = 0;
    for (; n <= c.last; n++) {
      size_t end = text.find("\r\n", at);
      ASSERT_NE(end, std::string::npos);
      std::string line = text.substr(at, end - at);
      std::string id = "<x" + std::to_string(n - low) + "@test>";
      ASSERT_EQ(line.substr(0, line.find('\t')), std::to_string(n));
      ASSERT_NE(line.find("\ttest " + id + "\t"), std::string::npos) << line;
      at = end + 2;
    }
    EXPECT_EQ(text.substr(at), ".\r\n");
  }
  close(fd);
}

}  // namespace
