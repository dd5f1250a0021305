// End-to-end: a server whose spool minimum is above the disk's free space
// refuses offered articles with the try-later codes and logs the pause.
#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/torva_server.h"
#include "tests/support/tcp_client.h"

namespace {

TEST(diskspace_e2e, a_short_spool_refuses_offers_with_try_later) {
  torva_server s;
  // A petabyte: more than any test machine has free.
  s.configure("127.0.0.1:rpi:::*\n", "SPOOL_MIN 1000000000\n");
  s.dir.write("work/active.dat", "TORVA V4.0\nmisc.test 0 1 y\n");
  s.start();
  int fd = s.connect();
  ASSERT_GE(fd, 0);
  tcp_read_line(fd, 5000);
  EXPECT_EQ(ask(fd, "IHAVE <one@peer>\r\n"), "436 sorry disk full - try again later\r\n");
  EXPECT_EQ(ask(fd, "CHECK <two@peer>\r\n"), "431 <two@peer> try again later (disk full) \r\n");
  ask(fd, "QUIT\r\n");
  std::string log = s.log();
  EXPECT_NE(log.find("lib: Not enough space, stopping feeds Used "), std::string::npos) << log;
  EXPECT_NE(log.find("** Spool area full\r\n"), std::string::npos) << log;
}

TEST(diskspace_e2e, a_spool_with_room_takes_the_offer) {
  torva_server s;
  s.configure("127.0.0.1:rpi:::*\n", "SPOOL_MIN 0\n");
  s.dir.write("work/active.dat", "TORVA V4.0\nmisc.test 0 1 y\n");
  s.start();
  int fd = s.connect();
  ASSERT_GE(fd, 0);
  tcp_read_line(fd, 5000);
  EXPECT_EQ(ask(fd, "IHAVE <one@peer>\r\n"),
            "335 send article to be transferred.  End with <CR-LF>.<CR-LF>\r\n");
}

}  // namespace
