// Fixture of the command handler tests: a configuration over a temporary
// directory, access.conf and active.dat as each test writes them, and one
// reader channel on a loopback socket pair. cmd() dispatches a line as the
// server would, runs the channel's background steps to their end and
// returns every byte the client received.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "feeds/feed.h"
#include "lib/config.h"
#include "lib/log.h"
#include "lib/nntp_sock.h"
#include "lib/nntp_wait.h"
#include "nntp/ncmd.h"
#include "server/access.h"
#include "server/chan.h"
#include "server/login_fail.h"
#include "store/group.h"
#include "tests/support/tcp_client.h"
#include "tests/support/test_config.h"
#include "tests/support/tmpdir.h"
#include "upstream/suck_queue.h"

struct ncmd_test : ::testing::Test {
  temp_dir dir;
  int ch = -1;
  int client = -1;

  // Settings, rules and groups (active.dat lines after the version line);
  // then a fresh channel from 127.0.0.1, which no earlier test's wrong
  // manager passwords hold up.
  void setup(const std::string& rules, const std::string& groups, const std::string& extra = "") {
    close_channel();
    login_lock_reset();
    // The log keeps the file it opened first: one log directory for the
    // whole program, so that log_capture reads what every test wrote.
    static temp_dir logs;
    test_config(dir, "NODNS true\nML_DISABLE true\nLOGDIR " + logs.path + "\n" + extra);
    suck_sites_load();  // the upstream sites of this configuration
    log_level_set_value(L_INFO);
    dir.write("t_CONFIG/access.conf", rules);
    dir.write("t_WORKAREA/active.dat", "TORVA V4.0\n" + groups);
    group_table_reset();
    access_load();
    dir.write("t_CONFIG/newsfeeds.conf", "site me\n  groups *\n");
    feed_load();
    open_channel();
  }

  void open_channel() {
    int server = -1;
    ASSERT_TRUE(tcp_pair(&client, &server));
    ch = nntp_adopt(server, "127.0.0.1", nullptr);
    ASSERT_GE(ch, 0);
    ASSERT_EQ(tcp_read_line(client, 2000).substr(0, 3), "200");
  }

  void close_channel() {
    if (ch >= 0) chan_close_now(ch);
    if (client >= 0) close(client);
    ch = client = -1;
  }

  ~ncmd_test() override { close_channel(); }

  // Dispatches the line; the whole reply, background steps included.
  std::string cmd(const std::string& line) {
    std::string copy = line;
    ncmd_dispatch(ch, copy.data());
    return drain();
  }

  // Everything the channel still sends: steps while in background, queued
  // output written, until nothing is left.
  std::string drain() {
    std::string out;
    for (int rounds = 0; rounds < 100000; rounds++) {
      bool busy = false;
      if (nntp_isopen(ch) && nntp_backgnd(ch) && nntp_outsz(ch) < NNTP_BACKPRESSURE) {
        ncmd_background(ch);
        busy = true;
      }
      if (nntp_isopen(ch) && nntp_pending(ch)) {
        nntp_write_now(ch);
        busy = true;
      }
      std::string got = tcp_read(client, 1 << 20, busy ? 1 : 20);
      out += got;
      if (!busy && got.empty()) break;
    }
    return out;
  }
};
