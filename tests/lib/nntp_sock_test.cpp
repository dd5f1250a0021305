// The socket layer on real loopback connections: output queue and pieces,
// reads, counters and speeds, addresses.
#include "lib/nntp_sock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "lib/nntp_wait.h"
#include "lib/str.h"
#include "lib/log.h"
#include "tests/support/chan_hooks.h"
#include "tests/support/child.h"
#include "tests/support/log_capture.h"
#include "tests/support/tcp_client.h"
#include "tests/support/test_config.h"
#include "tests/support/tmpdir.h"

// After the project's headers: the option's macro has the name of a
// configuration key.
#include <netinet/tcp.h>

namespace {

time_t fake_now = 1000000;
time_t fake_clock() { return fake_now; }

std::string pattern(size_t n, size_t from = 0) {
  std::string s(n, ' ');
  for (size_t i = 0; i < n; ++i) s[i] = char('a' + (from + i) % 26);
  return s;
}

// One channel over a real connection; the client end is a blocking socket.
class Sock : public ::testing::Test {
 protected:
  int client = -1;
  int chan = -1;

  void SetUp() override {
    test_hooks = chan_hook_state{};
    fake_now = 1000000;
    nntp_set_clock(fake_clock);
    int server = -1;
    ASSERT_TRUE(tcp_pair(&client, &server));
    chan = nntp_alloc_chan();
    ASSERT_GE(chan, 0);
    nntp_slot(chan)->socket = server;
    setblock(chan);
  }
  void TearDown() override {
    if (nntp_isopen(chan)) chan_close_now(chan);
    close(client);
  }
  long out_count(int c) { return nntp_slot(c)->bytes_out; }
};

// The same with settings of the test's own.
class SockConfig : public Sock {
 protected:
  temp_dir dir;
  void use(const std::string& lines) { test_config(dir, lines); }
  void TearDown() override {
    test_config(dir);
    Sock::TearDown();
  }
};

TEST(SockText, IsIpnum) {
  struct Case {
    const char* text;
    int expect;
  };
  for (const Case& c : {Case{"127.0.0.1", 1}, Case{"10.1.2.3 trailing words", 1},
                        Case{"10.1.2.3\r\n", 1}, Case{"10.1.2", 0}, Case{"1.2.3.4.5", 0},
                        Case{"news.example.org", 0}, Case{"", 0}, Case{"1a.2.3.4", 0}})
    EXPECT_EQ(nntp_is_ipnum(c.text), c.expect) << c.text;
}

TEST(SockText, DefaultLimits) {
  EXPECT_EQ(nntp_max_strlen(), 3000000);
  EXPECT_EQ(nntp_out_size(), 8000);
}

TEST_F(Sock, ShortReplyLeavesAtOnce) {
  EXPECT_EQ(nntp_write_str(chan, "200 ok\r\n"), 1);
  EXPECT_EQ(nntp_pending(chan), 0);
  EXPECT_EQ(tcp_read_line(client, 1000), "200 ok\r\n");
}

TEST_F(Sock, LongReplyWaitsAndLeavesInPieces) {
  std::string text = pattern(30000);
  EXPECT_EQ(nntp_write_str(chan, text.c_str()), 1);
  EXPECT_EQ(nntp_pending(chan), 1);
  EXPECT_EQ(nntp_outsz(chan), 30000);
  for (int left : {22001, 14002, 6003, 0}) {
    int before = nntp_outsz(chan);
    EXPECT_EQ(nntp_write_now(chan), before - left);
    EXPECT_EQ(nntp_outsz(chan), left);
  }
  EXPECT_EQ(nntp_pending(chan), 0);
  EXPECT_EQ(nntp_write_now(chan), 0);
  EXPECT_TRUE(tcp_read(client, 30000, 1000) == text);
}

// Appends while the front is half sent: the bytes still arrive whole and in
// order.
TEST_F(Sock, QueueKeepsOrderWhileSendingFromTheFront) {
  std::string sent;
  size_t made = 0;
  for (int round = 0; round < 40; ++round) {
    std::string part = pattern(2500 + size_t(round) * 97, made);
    made += part.size();
    sent += part;
    nntp_write_str(chan, part.c_str());
    if (round % 3 != 2) {
      EXPECT_LE(nntp_write_now(chan), 7999);
    }
  }
  while (nntp_pending(chan)) ASSERT_GT(nntp_write_now(chan), 0);
  EXPECT_TRUE(tcp_read(client, sent.size(), 2000) == sent);
}

// Output that would pass the limit closes the channel instead of silently
// dropping what was queued.
TEST_F(Sock, OutputPastTheLimitClosesTheChannel) {
  std::string big(2999000, 'x');
  ASSERT_EQ(nntp_write_str(chan, big.c_str()), 1);
  EXPECT_EQ(nntp_outsz(chan), 2999000);
  std::string more(2000, 'y');
  EXPECT_EQ(nntp_write_str(chan, more.c_str()), 0);
  EXPECT_FALSE(nntp_isopen(chan));
  ASSERT_EQ(test_hooks.closed.size(), 1u);
  EXPECT_EQ(test_hooks.closed[0], chan);
  EXPECT_TRUE(tcp_closed(client, 2000));
}

// A client that resets or closes its end while a long reply is still
// queued (a reader that took what it wanted) has gone as clients do: the
// channel closes, and the log says so without an error line.
TEST_F(Sock, AClientGoneMidReplyClosesTheChannelWithoutAnError) {
  for (bool reset : {true, false}) {
    log_capture log;
    ASSERT_EQ(nntp_write_str(chan, pattern(1000000).c_str()), 1);
    ASSERT_EQ(nntp_pending(chan), 1);
    if (reset) {
      tcp_reset(client);
    } else {
      close(client);
    }
    client = -1;
    for (int i = 0; i < 2000 && nntp_isopen(chan); i++) {
      nntp_write_now(chan);
      usleep(1000);
    }
    EXPECT_FALSE(nntp_isopen(chan)) << reset;
    EXPECT_EQ(test_hooks.closed.size(), 1u) << reset;
    std::string text = log.text();
    EXPECT_NE(text.find("socket_write error: "), std::string::npos) << text;
    EXPECT_NE(text.find("nntp: closing chan["), std::string::npos) << text;
    EXPECT_EQ(text.find(":error:"), std::string::npos) << text;
    TearDown();
    SetUp();
  }
}

TEST_F(Sock, RawDataCountsEachByteOnce) {
  long chan_before = out_count(chan);
  long total_before = out_count(NNTP_TOTAL_SLOT);
  std::string data = pattern(5000);
  EXPECT_EQ(nntp_write_data(chan, data.data(), long(data.size())), 5000);
  EXPECT_EQ(nntp_pending(chan), 0);
  EXPECT_EQ(out_count(chan) - chan_before, 5000);
  EXPECT_EQ(out_count(NNTP_TOTAL_SLOT) - total_before, 5000);
  EXPECT_TRUE(tcp_read(client, 5000, 1000) == data);
}

TEST_F(Sock, RawDataQueuesBehindWaitingOutput) {
  std::string text = pattern(3000);
  nntp_write_str(chan, text.c_str());
  EXPECT_EQ(nntp_write_data(chan, ".\r\n", 3), 3);
  EXPECT_EQ(nntp_outsz(chan), 3003);
  while (nntp_pending(chan)) nntp_write_now(chan);
  EXPECT_TRUE(tcp_read(client, 3003, 1000) == text + ".\r\n");
}

// While the loop serves the channel, a short status line waits for the end
// of the turn and leaves in one send together with the text behind it.
TEST_F(Sock, TurnSendsStatusAndTextTogether) {
  std::string body = pattern(3000) + "\r\n.\r\n";
  nntp_turn_begin(chan);
  nntp_write_str(chan, "220 1 <a@b> article\r\n");
  nntp_write_str(chan, body.c_str());
  EXPECT_TRUE(tcp_read(client, 100, 50) == "");
  EXPECT_EQ(nntp_outsz(chan), int(21 + body.size()));
  long before = out_count(chan);
  nntp_turn_end(chan);
  EXPECT_EQ(nntp_outsz(chan), 0);
  EXPECT_EQ(out_count(chan) - before, long(21 + body.size()));
  EXPECT_TRUE(tcp_read(client, 21 + body.size(), 1000) == "220 1 <a@b> article\r\n" + body);
}

// What a turn writes to another channel (a slave handing a post to its
// master: the command, the article, the dot) waits for the turn's end too
// and leaves in one piece, or before the turn waits; outside a turn a
// short line goes at once.
TEST_F(Sock, TurnHoldsShortWritesToAnotherChannelUntilItsEnd) {
  int other_client = -1, other_server = -1;
  ASSERT_TRUE(tcp_pair(&other_client, &other_server));
  int other = nntp_alloc_chan();
  ASSERT_GE(other, 0);
  nntp_slot(other)->socket = other_server;
  setblock(other);
  std::string post = "xttakethis 7 <p@x>\r\n" + pattern(3000) + "\r\n.\r\n";
  nntp_turn_begin(chan);
  nntp_write_str(other, "xttakethis 7 <p@x>\r\n");
  nntp_write_str(other, (pattern(3000) + "\r\n").c_str());
  nntp_write_str(other, ".\r\n");
  nntp_write_str(chan, "211 1 1 1 g\r\n");
  EXPECT_EQ(tcp_read(other_client, 100, 50), "");
  EXPECT_EQ(nntp_outsz(other), int(post.size()));
  nntp_turn_end(chan);
  EXPECT_EQ(nntp_outsz(other), 0);
  EXPECT_EQ(tcp_read(other_client, post.size(), 1000), post);
  EXPECT_EQ(tcp_read_line(client, 1000), "211 1 1 1 g\r\n");
  nntp_write_str(other, "xhlookup 7 <q@x>\r\n");
  EXPECT_EQ(tcp_read_line(other_client, 1000), "xhlookup 7 <q@x>\r\n");
  // A turn that waits on its own channel lets the others' writes go first.
  nntp_turn_begin(chan);
  nntp_write_str(other, "xtpost 7 240 article posted ok\r\n");
  EXPECT_EQ(nntp_wait_read(chan, 0), 0);
  EXPECT_EQ(tcp_read_line(other_client, 1000), "xtpost 7 240 article posted ok\r\n");
  nntp_turn_end(chan);
  chan_close_now(other);
  close(other_client);
}

TEST_F(Sock, CloseDuringTurnStillSendsTheHeldReply) {
  nntp_turn_begin(chan);
  nntp_write_str(chan, "205 bye\r\n");
  chan_close_now(chan);
  nntp_turn_end(chan);
  EXPECT_EQ(tcp_read_line(client, 1000), "205 bye\r\n");
  EXPECT_TRUE(tcp_closed(client, 1000));
}

TEST_F(Sock, ReadRemovesNulBytes) {
  struct Case {
    std::string sent;
    std::string got;
  };
  for (const Case& c : {Case{"plain\r\n", "plain\r\n"}, Case{std::string("ab\0\0cd", 6), "abcd"},
                        Case{std::string("\0\0\0", 3), " "}}) {
    tcp_send(client, c.sent);
    char buf[100];
    ASSERT_TRUE(nntp_wait_read(chan, 1));
    int n = nntp_read(chan, buf, 99);
    EXPECT_EQ(std::string(buf, size_t(n > 0 ? n : 0)), c.got);
    EXPECT_EQ(buf[n > 0 ? n : 0], 0);
  }
}

TEST_F(Sock, ReadAtEndOfDataClosesTheChannel) {
  shutdown(client, SHUT_WR);
  char buf[100];
  ASSERT_TRUE(nntp_wait_read(chan, 1));
  EXPECT_EQ(nntp_read(chan, buf, 99), -1);
  EXPECT_FALSE(nntp_isopen(chan));
  EXPECT_EQ(test_hooks.closed.size(), 1u);
}

TEST_F(Sock, WouldBlockReadRestsUntilTheNextSecond) {
  char buf[100];
  EXPECT_EQ(nntp_read(chan, buf, 99), 0);
  EXPECT_TRUE(nntp_isopen(chan));
  EXPECT_TRUE(nntp_in_limited(chan));
  ++fake_now;
  nntp_set_clock(fake_clock);
  EXPECT_FALSE(nntp_in_limited(chan));
}

TEST_F(Sock, SpeedIsAMovingAverageOfSeconds) {
  struct Step {
    long advance;  // seconds before the count
    long bytes;
    long speed;    // average after the count
  };
  // Weight 0.05 per second passed, at most 1 (20 s and more): two long
  // gaps first forget whatever the slot counted before.
  const Step steps[] = {{20, 0, -1}, {20, 0, 0},    {1, 1000, 0},
                        {1, 0, 50},  {1, 2000, 47}, {25, 0, 2000}};
  for (const Step& s : steps) {
    fake_now += s.advance;
    nntp_set_clock(fake_clock);
    nntp_count_out(chan, s.bytes);
    if (s.speed >= 0) {
      EXPECT_EQ(nntp_speed_out(chan), s.speed) << s.advance;
    }
  }
}

TEST_F(Sock, OutputLimitCountsThisSecond) {
  test_hooks.speed_out = 100;
  nntp_count_out(chan, 100);
  EXPECT_FALSE(nntp_out_limited(chan));
  nntp_count_out(chan, 1);
  EXPECT_TRUE(nntp_out_limited(chan));
  ++fake_now;
  nntp_set_clock(fake_clock);
  EXPECT_FALSE(nntp_out_limited(chan));
}

// A lent file range goes out within the second's allowance, the copied
// status line in front of it counted with it: one byte past the limit rests
// the channel, and each new second sends the next share until the range is
// sent and given back.
TEST_F(Sock, LentRangesKeepToTheSpeedLimit) {
  temp_dir dir;
  const std::string text = pattern(300000);
  int fd = open(dir.write("bucket", text).c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  test_hooks.speed_out = 100000;
  ++fake_now;
  nntp_set_clock(fake_clock);
  const std::string status = "220 1 <a@b> article\r\n";
  nntp_write_str(chan, status.c_str());
  EXPECT_EQ(out_count(chan), long(status.size()));
  int released = 0;
  ASSERT_EQ(nntp_write_file(chan, fd, 0, long(text.size()), [](void* t) { ++*static_cast<int*>(t); }, &released), 1);
  const long whole = long(status.size() + text.size());
  long sent = 0;
  for (int second = 0; second < 4; second++) {
    SCOPED_TRACE(second);
    nntp_write_now(chan);
    nntp_write_now(chan);  // nothing more this second
    long share = std::min(100001L, whole - sent);
    EXPECT_EQ(out_count(chan), share);
    sent += share;
    EXPECT_EQ(nntp_out_limited(chan) != 0, sent < whole);
    EXPECT_EQ(released, sent < whole ? 0 : 1);
    ++fake_now;
    nntp_set_clock(fake_clock);
  }
  EXPECT_EQ(nntp_pending(chan), 0);
  EXPECT_TRUE(tcp_read(client, size_t(whole), 2000) == status + text);
  close(fd);
}

// A channel without a speed limit still rests after a read that would
// block.
TEST_F(Sock, WouldBlockReadRestsAnUnlimitedChannel) {
  test_hooks.speed_in = NNTP_NO_LIMIT;
  char buf[100];
  EXPECT_EQ(nntp_read(chan, buf, 99), 0);
  EXPECT_TRUE(nntp_in_limited(chan));
  ++fake_now;
  nntp_set_clock(fake_clock);
  EXPECT_FALSE(nntp_in_limited(chan));
}

// MAX_OUT_TOTAL unset (or 0) puts no cap on the server's output; a value
// caps it. It is read again at every new second.
TEST_F(SockConfig, TotalOutputIsUnlimitedUnlessSet) {
  struct Case {
    const char* setting;
    long bytes;
    bool limited;
  } cases[] = {
      {"", 4000000000L, false},
      {"MAX_OUT_TOTAL 0", 4000000000L, false},
      {"MAX_OUT_TOTAL 10000", 10000, false},
      {"MAX_OUT_TOTAL 10000", 10001, true},
      {"MAX_OUT_TOTAL 200000000", 150000000, false},
      {"MAX_OUT_TOTAL 200000000", 250000000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.setting) + " " + std::to_string(c.bytes));
    use(c.setting);
    ++fake_now;
    nntp_set_clock(fake_clock);
    nntp_count_out(NNTP_TOTAL_SLOT, 0);  // the new second reads the setting
    nntp_count_out(NNTP_TOTAL_SLOT, c.bytes);
    EXPECT_EQ(nntp_total_limited() != 0, c.limited);
  }
}

TEST_F(Sock, Addresses) {
  EXPECT_STREQ(nntp_local_addr(chan), "127.0.0.1");
  int local = 0, remote = 0;
  ASSERT_EQ(getports(chan, &local, &remote), 1);
  EXPECT_GT(local, 0);
  EXPECT_GT(remote, 0);
  EXPECT_NE(local, remote);

  nntp_set_local(chan, "10.9.8.7");
  EXPECT_STREQ(nntp_local_addr(chan), "10.9.8.7");
  nntp_set_ports(chan, 119, 4000);
  int l2 = 0, r2 = 0;
  ASSERT_EQ(getports(chan, &l2, &r2), 1);
  EXPECT_EQ(l2, 119);
  EXPECT_EQ(r2, 4000);
  ASSERT_EQ(getports(chan, &l2, &r2), 1);  // the relayed pair is used once
  EXPECT_EQ(l2, local);
  EXPECT_EQ(r2, remote);

  // A later connection in the slot does not inherit the relayed text.
  chan_close_now(chan);
  int server = -1;
  close(client);
  ASSERT_TRUE(tcp_pair(&client, &server));
  nntp_slot(chan)->socket = server;
  setblock(chan);
  EXPECT_STREQ(nntp_local_addr(chan), "127.0.0.1");
}

TEST_F(Sock, ChannelChecks) {
  for (int bad : {-1, NNTP_SLOTS, 5000}) {
    EXPECT_EQ(nntp_chan_ok(bad, "test"), 0);
    EXPECT_EQ(nntp_outsz(bad), 0);
    EXPECT_EQ(nntp_pending(bad), 0);
    EXPECT_EQ(nntp_write_str(bad, "x"), 1);
    char buf[10];
    EXPECT_EQ(nntp_read(bad, buf, 9), -1);
  }
  EXPECT_EQ(nntp_chan_ok(chan, "test"), 1);
  EXPECT_EQ(nntp_write_str(chan, ""), 1);
  EXPECT_EQ(nntp_outsz(chan), 0);
}

// OUT_SIZE is read once per process: each value is tried in a child.
TEST_F(SockConfig, PiecesFollowOutSize) {
  struct Case {
    const char* lines;
    int piece;
  };
  for (const Case& c : {Case{"", 7999}, Case{"OUT_SIZE 1000", 1000}, Case{"OUT_SIZE 4500", 4499},
                        Case{"OUT_SIZE 200000", 99999}}) {
    int rc = child_exit_code([&] {
      use(c.lines);
      nntp_write_str(chan, pattern(250000).c_str());
      return nntp_write_now(chan) == c.piece ? 0 : 1;
    });
    EXPECT_EQ(rc, 0) << c.lines;
  }
}

TEST_F(SockConfig, MaxStrlenFollowsItemMax) {
  struct Case {
    const char* lines;
    long limit;
  };
  for (const Case& c : {Case{"", 3000000}, Case{"ITEM_MAX 2000000", 4000000},
                        Case{"ITEM_MAX 3000000", 3100000}, Case{"ITEM_MAX 8000000", 8100000}}) {
    int rc = child_exit_code([&] {
      use(c.lines);
      return nntp_max_strlen() == c.limit ? 0 : 1;
    });
    EXPECT_EQ(rc, 0) << c.lines;
  }
}

TEST_F(SockConfig, WrapEndsPiecesAfterALineEnd) {
  use("TCP_WRAPLF true");
  std::string text(7898, 'x');
  text += "\n" + pattern(12101);  // last LF of the first 7999 bytes: 100 before its end
  nntp_write_str(chan, text.c_str());
  EXPECT_EQ(nntp_write_now(chan), 7899);
  EXPECT_EQ(nntp_write_now(chan), 7999);  // no LF in the last 900 bytes of this one
}

// A connection this end opens to a peer sends its small commands at once
// whatever TCP_NODELAY says, and acknowledges what it reads at once even
// after it has answered quickly (when the system would start delaying its
// acknowledgements): a peer that writes a reply in several pieces is never
// held by the delayed-acknowledgement timer.
TEST_F(SockConfig, AConnectionToAPeerNeitherDelaysCommandsNorAcknowledgements) {
  use("TCP_NODELAY false\nNODNS true\n");
  int port = 0;
  int listener = tcp_listen_any(&port);
  ASSERT_GE(listener, 0);
  int out = nntp_open(("127.0.0.1:" + std::to_string(port)).c_str());
  ASSERT_GE(out, 0);
  int peer = accept(listener, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  const int fd = nntp_socket(out);
  auto option = [fd](int name) {
    int value = -1;
    socklen_t length = sizeof value;
    getsockopt(fd, IPPROTO_TCP, name, &value, &length);
    return value;
  };
  EXPECT_EQ(option(TCP_NODELAY), 1);
  char buf[100];
  tcp_send(peer, "200 ready\r\n");
  ASSERT_TRUE(nntp_wait_read(out, 5));
  ASSERT_GT(nntp_read(out, buf, 99), 0);
  // A command right after the read: a quick answer, as a reader gives.
  nntp_write_str(out, "group g1\r\n");
  nntp_flush(out);
  ASSERT_EQ(tcp_read_line(peer, 5000), "group g1\r\n");
  tcp_send(peer, "211 ");
  ASSERT_TRUE(nntp_wait_read(out, 5));
  ASSERT_GT(nntp_read(out, buf, 99), 0);
  EXPECT_EQ(option(TCP_QUICKACK), 1);
  chan_close_now(out);
  close(peer);
  close(listener);
}

TEST_F(SockConfig, NulBytesKeptWhenAsked) {
  use("NULL_NOSTRIP true");
  tcp_send(client, std::string("ab\0cd", 5));
  char buf[100];
  ASSERT_TRUE(nntp_wait_read(chan, 1));
  EXPECT_EQ(nntp_read(chan, buf, 99), 5);
  EXPECT_EQ(std::string(buf, 5), std::string("ab\0cd", 5));
}

TEST(SockHost, HostnameIsTheSystems) {
  char buf[256] = "";
  ASSERT_EQ(gethostname(buf, sizeof buf), 0);
  EXPECT_EQ(std::string(nntp_hostname()), std::string(buf).substr(0, 190));
}

TEST(SockWait, SecondTotalStartsAtOne) {
  long since = 0;
  EXPECT_EQ(nntp_wait_total2(&since), 1);
  EXPECT_EQ(since, 1);
  nntp_wait_add(250);
  EXPECT_EQ(nntp_wait_total2(&since), 250);
  EXPECT_EQ(nntp_wait_total(&since), 250);
  EXPECT_EQ(nntp_wait_total(&since), 0);
}

TEST(SockWait, MaxSocketsCountsWhatTheSystemAllows) { EXPECT_GT(nntp_max_sockets(), 0); }

}  // namespace
