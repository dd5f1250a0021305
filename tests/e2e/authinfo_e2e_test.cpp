// End-to-end: a reader who keeps guessing AUTHINFO passwords on one
// connection is cut off after the fifth wrong one, while a reader who gets
// it right within the first tries logs in and reads; a new connection starts
// counting afresh.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "server/login_fail.h"
#include "tests/e2e/torva_server.h"
#include "tests/support/tcp_client.h"

namespace {

// A server whose only rule asks for a users.dat login; bob's password is
// "secret" (salt 1234, as the control client writes it).
void start_server(torva_server& s) {
  s.configure("127.0.0.1:rp:$lookup$::*\n");
  s.dir.write("work/active.dat", "TORVA V4.0\nmisc.test 0 1 y\n");
  s.dir.write("conf/users.dat", "bob:$11234.677341:none::Bob:readers\n");
  s.start();
}

int connect_reader(torva_server& s) {
  int fd = s.connect();
  if (fd >= 0) tcp_read_line(fd, 5000);
  return fd;
}

std::string try_password(int fd, const std::string& password) {
  ask(fd, "AUTHINFO USER bob\r\n");
  return ask(fd, "AUTHINFO PASS " + password + "\r\n");
}

TEST(authinfo_e2e, a_connection_is_closed_after_five_wrong_passwords) {
  torva_server s;
  start_server(s);
  int fd = connect_reader(s);
  ASSERT_GE(fd, 0);
  for (int i = 1; i < LOGIN_FAILURES_MAX; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(try_password(fd, "guess" + std::to_string(i)), "502 Authentication error \r\n");
    EXPECT_EQ(ask(fd, "DATE\r\n").substr(0, 4), "480 ");
  }
  // The last wrong guess still gets its answer, then the connection ends.
  EXPECT_EQ(try_password(fd, "guess"), "502 Authentication error \r\n");
  EXPECT_TRUE(tcp_closed(fd, 10000));
  close(fd);

  // The next connection starts counting from nothing.
  fd = connect_reader(s);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(try_password(fd, "wrong"), "502 Authentication error \r\n");
  EXPECT_EQ(try_password(fd, "secret"), "281 Ok\r\n");
  EXPECT_EQ(ask(fd, "GROUP misc.test\r\n").substr(0, 4), "211 ");
  close(fd);
  ASSERT_TRUE(s.stop());
  std::string log = s.log();
  EXPECT_NE(log.find("authinfo failures from 127.0.0.1, closing"), std::string::npos) << log;
  EXPECT_EQ(log.find("guess"), std::string::npos);
}

TEST(authinfo_e2e, a_good_login_after_wrong_tries_keeps_the_connection) {
  torva_server s;
  start_server(s);
  int fd = connect_reader(s);
  ASSERT_GE(fd, 0);
  for (int i = 1; i < LOGIN_FAILURES_MAX; i++)
    EXPECT_EQ(try_password(fd, "wrong"), "502 Authentication error \r\n");
  EXPECT_EQ(try_password(fd, "secret"), "281 Ok\r\n");
  EXPECT_EQ(ask(fd, "GROUP misc.test\r\n").substr(0, 4), "211 ");
  EXPECT_EQ(ask(fd, "DATE\r\n").substr(0, 4), "111 ");
  close(fd);
}

}  // namespace
