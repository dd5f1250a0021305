// Where the companions find the server of a torva.conf: the master of a
// group on loopback at SLAVE_PORTS, one torva where it listens (BIND_IN, or
// 127.0.0.1 when it listens on every address) at PORT; MYNAME is a name and
// never an address, unless it carries a port of its own.
#include "lib/server_addr.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "lib/unix_sock.h"
#include "tests/support/test_config.h"
#include "tests/support/tmpdir.h"

namespace {

TEST(server_addr, the_master_is_where_the_server_listens_whatever_myname_says) {
  struct Case {
    const char* conf;
    const char* master;
    const char* process2;
  };
  const Case cases[] = {
      {"", "127.0.0.1:119", "127.0.0.1:7502"},
      {"PORT 1190\n", "127.0.0.1:1190", "127.0.0.1:7502"},
      {"MYNAME news.example.org\nPORT 1190\n", "127.0.0.1:1190", "127.0.0.1:7502"},
      {"MYNAME news.example.org\nPORT 1190\nBIND_IN 127.0.0.9\n", "127.0.0.9:1190", "127.0.0.1:7502"},
      // A group: jorsil holds PORT and would hand the link to a reader slave.
      {"MYNAME news.example.org\nPORT 1190\nBIND_IN 127.0.0.9\nSLAVE_N 3\nSLAVE_PORTS 8000\n", "127.0.0.1:8000",
       "127.0.0.1:8002"},
      {"PORT 1190\nSLAVE_N 2\n", "127.0.0.1:7500", "127.0.0.1:7502"},
      {"PORT 1190\nSLAVE_N 1\nSLAVE_PORTS 8000\n", "127.0.0.1:1190", "127.0.0.1:8002"},
      // A port of MYNAME's own names a server elsewhere outright.
      {"MYNAME news.example.org:2119\nPORT 1190\n", "news.example.org:2119", "127.0.0.1:7502"},
  };
  for (const Case& c : cases) {
    temp_dir dir;
    test_config(dir, c.conf);
    EXPECT_EQ(server_addr_master(), c.master) << c.conf;
    EXPECT_EQ(server_addr_process(2), c.process2) << c.conf;
  }
}

// The server's own programs take the work area's socket of the process
// while one listens there, TCP otherwise; MYNAME with a port still names a
// server elsewhere.
TEST(server_addr, the_own_programs_take_the_socket_in_the_work_area_while_it_is_there) {
  temp_dir dir;
  test_config(dir, "PORT 1190\nSLAVE_N 3\nSLAVE_PORTS 8000\n");
  std::string master = dir.file("t_WORKAREA/torva_0.sock");
  EXPECT_EQ(server_addr_socket(0), master);
  EXPECT_EQ(server_addr_own_master(), "127.0.0.1:8000");
  EXPECT_EQ(server_addr_own_process(2), "127.0.0.1:8002");
  ino_t inode = 0;
  int s = unix_sock_listen(master, SOCK_STREAM, 4, &inode);
  ASSERT_GE(s, 0);
  EXPECT_EQ(server_addr_own_master(), master);
  EXPECT_EQ(server_addr_own_process(0), master);
  EXPECT_EQ(server_addr_own_process(2), "127.0.0.1:8002");
  test_config(dir, "MYNAME news.example.org:2119\n");
  EXPECT_EQ(server_addr_own_master(), "news.example.org:2119");
  close(s);
  unix_sock_remove(master, inode);

  // A work area whose path does not fit a socket address: TCP.
  test_config(dir, "PORT 1190\nWORKAREA /" + std::string(120, 'w') + "\n");
  EXPECT_EQ(server_addr_socket(0), "");
  EXPECT_EQ(server_addr_own_master(), "127.0.0.1:1190");
}

}  // namespace
