// End-to-end: a reader over its daily volume is refused by the real torva
// binary. With "mb=1" on its rule, articles are sent until the reader has
// read more than a megabyte; the next ARTICLE gets the limit reply and the
// connection closes, and the next connection from the host is refused at
// once. The work-area files of the limits are in their documented shape.
// An output speed limit holds for the bodies sent from the spool files too.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/e2e/torva_server.h"
#include "tests/support/tcp_client.h"
#include "tests/support/tmpdir.h"

namespace {

std::string body_of(size_t n) {
  std::string body;
  for (int k = 0; body.size() < n; k++) body += "line " + std::to_string(k) + " of a long body\r\n";
  return body;
}

// Everything up to the end of a multi-line reply, or what arrived in time.
std::string read_article(int fd) {
  std::string got;
  for (int i = 0; i < 400; i++) {
    got += tcp_read(fd, 1 << 20, 25);
    if (got.compare(0, 4, "220 ") != 0 && got.find("\r\n") != std::string::npos) return got;
    if (got.size() > 5 && got.compare(got.size() - 5, 5, "\r\n.\r\n") == 0) return got;
  }
  return got;
}

}  // namespace

TEST(limits_e2e, a_reader_over_its_volume_limit_is_refused_and_disconnected) {
  torva_server s;
  s.configure("127.0.0.1:rpi:::*:mb=1\n");
  s.dir.write("work/active.dat", "TORVA V4.0\nmisc.test 0 1 y c\n");
  s.start();
  int fd = s.connect();
  ASSERT_GE(fd, 0);
  ASSERT_EQ(tcp_read_line(fd, 5000).substr(0, 4), "200 ");

  std::string id = "<volume@test>";
  std::string article = "From: t <t@example.org>\r\nNewsgroups: misc.test\r\nSubject: big\r\n"
                        "Message-ID: " + id + "\r\nDate: " + date_now() + "\r\nPath: peer!x\r\n\r\n" +
                        body_of(300000);
  ASSERT_EQ(ihave(fd, id, article), "235 article transferred ok\r\n");

  // 4 x 300 KB, every piece of the body counted: the test comes before the
  // charge, so the fourth still goes, and a read refused is not charged.
  for (int i = 0; i < 4; i++) {
    SCOPED_TRACE(i);
    tcp_send(fd, "ARTICLE " + id + "\r\n");
    ASSERT_EQ(read_article(fd).substr(0, 4), "220 ");
  }
  EXPECT_EQ(ask(fd, "ARTICLE " + id + "\r\n"),
            "502 Limit exceeded Too many connections: 127.0.0.1 1000k, limit is 1000k\r\n");
  EXPECT_TRUE(tcp_closed(fd, 5000));
  close(fd);

  // The day's volume stays with the host: a new connection is turned away.
  int again = s.connect();
  ASSERT_GE(again, 0);
  std::string greeting = tcp_read_line(again, 5000);
  EXPECT_EQ(greeting, "502 Too many connections: 127.0.0.1 1000k, limit is 1000k {127.0.0.1}, "
                      "Goodbye\r\n");
  close(again);

  EXPECT_EQ(read_file(s.dir.file("work/postip.dat")), std::string(28000, '\0'));
  std::string limits = read_file(s.dir.file("work/ml_limits.dat"));
  ASSERT_GE(limits.size(), 142u);
  EXPECT_EQ(limits.size() % 142, 0u);
  EXPECT_EQ(limits[0], 2);
  EXPECT_EQ(std::string(limits.c_str() + 8), "Version 2");
}

// A reader's output speed limit holds for every byte: the big bodies the
// server sends straight from the spool files with sendfile as well as the
// copied replies. Two articles of 640 KB under 400 KB a second, by MAX_OUT,
// by access.conf's max_out= and by MAX_OUT_TOTAL, take more than two
// seconds (the allowance of four seconds); unset, nothing holds them.
TEST(limits_e2e, an_output_speed_limit_holds_for_bodies_sent_from_the_spool) {
  struct Case {
    const char* what;
    std::string options;   // of the access.conf rule
    std::string settings;  // torva.conf
    bool limited;
  } cases[] = {
      {"no limit", "", "", false},
      {"MAX_OUT", "", "MAX_OUT 400000\n", true},
      {"max_out=", ":max_out=400000", "", true},
      {"MAX_OUT_TOTAL", "", "MAX_OUT_TOTAL 400000\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    torva_server s;
    s.configure("127.0.0.1:rpi:::*" + c.options + "\n", c.settings);
    s.dir.write("work/active.dat", "TORVA V4.0\nmisc.test 0 1 y c\n");
    s.start();
    int fd = s.connect();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(tcp_read_line(fd, 5000).substr(0, 4), "200 ");
    std::string asks;
    size_t expected = 0;
    for (int i = 0; i < 2; i++) {
      std::string id = "<speed" + std::to_string(i) + "@test>";
      std::string article = "From: t <t@example.org>\r\nNewsgroups: misc.test\r\nSubject: big\r\n"
                            "Message-ID: " + id + "\r\nDate: " + date_now() + "\r\nPath: peer!x\r\n\r\n" +
                            body_of(640000);
      ASSERT_EQ(ihave(fd, id, article), "235 article transferred ok\r\n");
      asks += "ARTICLE " + id + "\r\n";
      expected += article.size();
    }
    auto start = std::chrono::steady_clock::now();
    tcp_send(fd, asks);
    std::string got;
    int ends = 0;
    while (ends < 2 && std::chrono::steady_clock::now() - start < std::chrono::seconds(60)) {
      std::string piece = tcp_read(fd, 1 << 20, 100);
      got += piece;
      ends = 0;
      for (size_t at = got.find("\r\n.\r\n"); at != std::string::npos; at = got.find("\r\n.\r\n", at + 1)) ends++;
    }
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_EQ(ends, 2) << got.size() << " bytes came";
    EXPECT_GT(got.size(), expected);
    if (c.limited)
      EXPECT_GT(took, 2.0) << got.size() << " bytes";
    else
      EXPECT_LT(took, 2.0) << got.size() << " bytes";
    ask(fd, "QUIT\r\n");
    close(fd);
  }
}
