// Where the companions find the server of a torva.conf: the master of a
// group on loopback at SLAVE_PORTS, one torva where it listens (BIND_IN, or
// 127.0.0.1 when it listens on every address) at PORT; MYNAME is a name and
// never an address, unless it carries a port of its own.
#include "lib/server_addr.h"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
