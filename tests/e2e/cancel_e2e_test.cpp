// End-to-end: a cancel noted in cancel2.dat by an earlier run is read back
// at start and hides the article from every way of reading it, while its
// neighbour stays readable. (The file is written between two runs as a
// cancel control message would have left it, so that what is proved here is
// the reading at start, apart from the control path.)
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/torva_server.h"
#include "tests/support/tcp_client.h"
#include "tests/support/tmpdir.h"

namespace {

std::string article(const std::string& id) {
  return "From: tester <t@example.org>\r\nNewsgroups: misc.test\r\nSubject: test " + id + "\r\nMessage-ID: " + id +
         "\r\nDate: " + date_now() + "\r\nPath: peer!not-for-mail\r\n\r\nbody of " + id + "\r\n";
}

// The gid active.dat gives the group (word 12 of its line), -1 none.
int gid_of(const std::string& active, const std::string& name) {
  std::istringstream lines(active);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string x; words >> x;) w.push_back(x);
    if (w.size() > 11 && w[0] == name) return std::stoi(w[11]);
  }
  return -1;
}

TEST(cancel_e2e, a_noted_cancel_hides_the_article_after_a_restart) {
  torva_server s;
  s.configure("127.0.0.1:rpi:::*\n");
  s.dir.write("work/active.dat", "TORVA V4.0\nmisc.test 0 1 y\n");
  s.start();
  int fd = s.connect();
  ASSERT_GE(fd, 0);
  tcp_read_line(fd, 5000);
  for (const char* id : {"<keep@peer>", "<gone@peer>"}) {
    ASSERT_EQ(ask(fd, std::string("IHAVE ") + id + "\r\n").substr(0, 4), "335 ");
    ASSERT_EQ(ask(fd, article(id) + ".\r\n"), "235 article transferred ok\r\n");
  }
  std::string stat = ask(fd, "STAT <gone@peer>\r\n");
  ASSERT_EQ(stat.substr(0, 4), "223 ");
  std::string number = stat.substr(4, stat.find(' ', 4) - 4);
  close(fd);
  ASSERT_TRUE(s.stop());

  int gid = gid_of(read_file(s.dir.file("work/active.dat")), "misc.test");
  ASSERT_GE(gid, 0);
  s.dir.write("work/cancel2.dat", std::to_string(gid) + " " + number + " 0 tester@example.org\n");
  s.start();
  fd = s.connect();
  ASSERT_GE(fd, 0);
  tcp_read_line(fd, 5000);
  EXPECT_EQ(ask(fd, "STAT <keep@peer>\r\n").substr(0, 4), "223 ");
  EXPECT_EQ(ask(fd, "GROUP misc.test\r\n").substr(0, 4), "211 ");
  for (const std::string cmd : {"STAT", "HEAD", "BODY", "ARTICLE"}) {
    EXPECT_EQ(ask(fd, cmd + " <gone@peer>\r\n").substr(0, 4), "430 ") << cmd;
    EXPECT_EQ(ask(fd, cmd + " " + number + "\r\n").substr(0, 4), "423 ") << cmd;
  }
  close(fd);
  ASSERT_TRUE(s.stop());
  EXPECT_NE(s.log().find("Read 1 lines from cancel.dat"), std::string::npos);
}

}  // namespace
