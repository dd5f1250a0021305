// POP3 login of readers: each reader's check runs on a connection of its
// own with a time-out of its own, against a mail server that never speaks.
#include "server/pop.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <string>

#include "lib/nntp_sock.h"
#include "lib/nntp_wait.h"
#include "server/access.h"
#include "server/chan.h"
#include "tests/e2e/client_net.h"
#include "tests/server/chan_fixture.h"

namespace {

time_t fake_now = 2000000;
time_t fake_clock() { return fake_now; }

// Moves the loop's clock on by seconds.
void later(int seconds) {
  fake_now += seconds;
  nntp_set_clock(fake_clock);
}

struct pop_test : chan_fixture {
  int silent = -1;
  int other_client = -1;
  int other = -1;
  // Two readers, and a mail server on its own address (each test has one,
  // so that they can run side by side) that takes connections and never
  // says a word.
  void begin(const std::string& address) {
    silent = listen_at(address, 110);
    ASSERT_GE(silent, 0);
    fake_now = 2000000;
    nntp_set_clock(fake_clock);
    open_chan("127.0.0.1:rp:$lookup$::*\n", "AUTH_POPHOST a=" + address + "\n");
    other = peer_chan(&other_client);
    ASSERT_GE(other, 0);
  }
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "port 110 needs root";
  }
  void TearDown() override {
    if (other >= 0 && nntp_isopen(other)) chan_close_now(other);
    if (other_client >= 0) close(other_client);
    chan_fixture::TearDown();
    for (int c = 0; c < nntp_high_water(); c++)
      if (nntp_isopen(c)) chan_close_now(c);
    pop_auth_step();  // drops what ended
    if (silent >= 0) close(silent);
    nntp_set_clock(nullptr);
  }
};

TEST_F(pop_test, each_check_ends_at_its_own_time_out) {
  begin("127.0.0.68");
  setuser(ch, "u1@a");
  ASSERT_EQ(pop_login(ch, "u1@a", "pw1"), 1);
  EXPECT_EQ(nntp_noselect(ch), 1);
  later(60);
  setuser(other, "u2@a");
  ASSERT_EQ(pop_login(other, "u2@a", "pw2"), 1);
  EXPECT_EQ(pop_queue_length(), 2);

  later(61);  // the first check has waited 121 seconds, the second 61
  pop_auth_step();
  // The rules refused the login: the refusal waits for its short delay.
  EXPECT_TRUE(answer_released(ch));
  EXPECT_EQ(line(), "481 Authentication error, Timeout waiting for pop response, try later\r\n");
  EXPECT_EQ(nntp_noselect(ch), 0);
  EXPECT_EQ(tcp_read_line(other_client, 100), "");
  EXPECT_EQ(nntp_noselect(other), 1);
  EXPECT_EQ(pop_queue_length(), 1);

  later(60);
  pop_auth_step();
  EXPECT_TRUE(answer_released(other));
  EXPECT_EQ(tcp_read_line(other_client, 2000),
            "481 Authentication error, Timeout waiting for pop response, try later\r\n");
  EXPECT_EQ(pop_queue_length(), 0);
}

// A held reader is not read, so its hang-up is asked for: its check ends
// and the other goes on.
TEST_F(pop_test, a_reader_that_hangs_up_ends_its_check_alone) {
  begin("127.0.0.69");
  setuser(ch, "u1@a");
  ASSERT_EQ(pop_login(ch, "u1@a", "pw1"), 1);
  setuser(other, "u2@a");
  ASSERT_EQ(pop_login(other, "u2@a", "pw2"), 1);
  close(client);
  client = -1;
  later(1);
  pop_auth_step();
  EXPECT_FALSE(nntp_isopen(ch));
  EXPECT_EQ(pop_queue_length(), 1);
  EXPECT_EQ(nntp_noselect(other), 1);
}

}  // namespace
