// One server channel over a real loopback connection, for tests of command
// handlers: a small configuration with access.conf, a channel whose peer is
// 127.0.0.1 ("localhost"), and the client end to send from and read replies.
// Header-only.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "lib/config.h"
#include "lib/nntp_sock.h"
#include "lib/nntp_wait.h"
#include "server/access.h"
#include "server/chan.h"
#include "server/users.h"
#include "tests/support/tcp_client.h"
#include "tests/support/test_config.h"
#include "tests/support/tmpdir.h"

struct chan_fixture : ::testing::Test {
  temp_dir dir;
  int client = -1;
  int ch = -1;

  // Configuration (NODNS and the extra lines), access.conf, and a fresh
  // channel of the peer 127.0.0.1 checked against the rules.
  void open_chan(const std::string& access, const std::string& extra = "") {
    test_config(dir, "NODNS true\n" + extra);
    dir.write("t_CONFIG/access.conf", access);
    access_load();
    ch = peer_chan(&client);
    ASSERT_GE(ch, 0);
  }
  // A new channel of the peer 127.0.0.1 checked against the rules, -1;
  // the client end goes to *peer_end.
  static int peer_chan(int* peer_end) {
    int server = -1;
    if (!tcp_pair(peer_end, &server)) return -1;
    int c = nntp_alloc_chan();
    if (c < 0) return -1;
    nntp_slot(c)->socket = server;
    setblock(c);
    chan_set_ipnum(c, "127.0.0.1");
    setipname(c, "localhost");
    return c;
  }
  void TearDown() override {
    if (ch >= 0 && nntp_isopen(ch)) chan_close_now(ch);
    if (client >= 0) close(client);
    ch = client = -1;
  }
  // The next reply line ("" when none came).
  std::string line(int ms = 2000) { return tcp_read_line(client, ms); }
  // Everything that arrives within ms.
  std::string rest(int ms = 200) { return tcp_read(client, 1 << 20, ms); }
  // Sends bytes as the peer and lets the server read and dispatch them.
  void peer(const std::string& bytes) {
    tcp_send(client, bytes);
    pump();
  }
  // Serves the channel's input as the loop does at its deadline until the
  // answer it holds back has gone out; false when none was held or none
  // went within 5 s.
  static bool answer_released(int chan) {
    for (int waited = 0; waited < 5000; waited += 10) {
      if (!user_answer_held(chan)) return false;
      if (!nntp_noselect(chan)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Reads the channel until nothing more arrives for a moment.
  void pump() {
    for (;;) {
      pollfd p{nntp_socket(ch), POLLIN, 0};
      if (nntp_socket(ch) < 0 || poll(&p, 1, 100) <= 0) return;
      chan_read_input(ch);
    }
  }
};
