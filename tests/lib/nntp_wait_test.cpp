// The select loop on real loopback connections: accepting, greetings and
// refusals, back-pressure, pieces, closing, limits and outgoing connections.
#include "lib/nntp_wait.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "lib/dns.h"
#include "lib/lib_time.h"
#include "lib/log.h"
#include "lib/nntp_sock.h"
#include "lib/pool.h"
#include "lib/str.h"
#include "tests/support/chan_hooks.h"
#include "tests/support/child.h"
#include "tests/support/log_capture.h"
#include "tests/support/tcp_client.h"
#include "tests/support/test_config.h"
#include "tests/support/tmpdir.h"

// Last: its TCP_NODELAY macro has the name of a configuration key.
#include <netinet/tcp.h>

namespace {

time_t fake_now = 1000000;
time_t fake_clock() { return fake_now; }

int reverse_asked = 0;
// localhost is 127.0.0.1; reader.test (what 127.0.0.1 claims to be) is not.
int test_forward(const char* name, in_addr* out, int max) {
  std::string n = name;
  if (max < 1 || (n != "localhost" && n != "reader.test")) return 0;
  inet_pton(AF_INET, n == "localhost" ? "127.0.0.1" : "10.0.0.1", out);
  return 1;
}
int test_reverse(in_addr, char* name, int size) {
  ++reverse_asked;
  std::snprintf(name, size_t(size), "reader.test");
  return 1;
}
constexpr dns_resolver test_resolver = {test_forward, test_reverse};

std::string pattern(size_t n) {
  std::string s(n, ' ');
  for (size_t i = 0; i < n; ++i) s[i] = char('a' + i % 26);
  return s;
}

class Loop : public ::testing::Test {
 protected:
  int port = 0;
  int listener = -1;
  std::vector<int> clients;

  void SetUp() override {
    test_hooks = chan_hook_state{};
    fake_now = 1000000;
    nntp_set_clock(fake_clock);
    dns_set_resolver(&test_resolver);
    dns_cache_clear();
    reverse_asked = 0;
    listener = tcp_listen_any(&port);
    ASSERT_GE(listener, 0);
    tcpnntpserver(listener);
    setsleep(0);
    nntp_set_welcome("");
    nntp_always_read(-1);
  }
  void TearDown() override {
    for (int c = nntp_high_water() - 1; c >= 0; --c)
      if (nntp_isopen(c)) chan_close_now(c);
    for (int fd : clients) close(fd);
    close(listener);
    dns_set_resolver(nullptr);
  }

  // Runs passes until the condition holds; false after about two seconds.
  bool pump(const std::function<bool()>& done) {
    for (int i = 0; i < 2000; ++i) {
      nntp_wait_pass();
      if (done()) return true;
      usleep(1000);
    }
    return false;
  }
  void passes(int n) {
    for (int i = 0; i < n; ++i) nntp_wait_pass();
  }
  int connect_client() {
    int fd = tcp_connect(port);
    clients.push_back(fd);
    return fd;
  }
  // The channel whose peer is this client socket, -1 when none.
  int chan_of(int client) {
    sockaddr_in me{};
    socklen_t len = sizeof me;
    getsockname(client, reinterpret_cast<sockaddr*>(&me), &len);
    for (int c = 0; c < nntp_high_water(); ++c)
      if (nntp_isopen(c) && nntp_slot(c)->peer.sin_port == me.sin_port) return c;
    return -1;
  }
  // A connected, greeted reader: its channel; the client socket in *client.
  int open_reader(int* client) {
    *client = connect_client();
    int c = -1;
    if (!pump([&] { return (c = chan_of(*client)) >= 0; })) return -1;
    tcp_read_line(*client, 1000);
    return c;
  }
};

TEST_F(Loop, GreetsAdmittedConnections) {
  struct Case {
    bool post;
    const char* welcome;
    const char* line;
  };
  for (const Case& c :
       {Case{true, "", "200 news.test TORVA Version 5.4c3, S0, posting OK \r\n"},
        Case{false, "", "201 news.test TORVA Version 5.4c3, S0, posting disabled \r\n"},
        Case{true, "Hello", "200 Hello, 5.4c3, S0\r\n"}}) {
    test_hooks.post = c.post;
    nntp_set_welcome(c.welcome);
    int client = connect_client();
    int chan = -1;
    ASSERT_TRUE(pump([&] { return (chan = chan_of(client)) >= 0; }));
    EXPECT_EQ(tcp_read_line(client, 1000), c.line);
    EXPECT_EQ(test_hooks.names[chan], "reader.test");
    EXPECT_EQ(test_hooks.numbers[chan], "127.0.0.1");
  }
  EXPECT_EQ(test_hooks.idents, 3);
  EXPECT_EQ(reverse_asked, 1);  // the same address is looked up once
}

TEST_F(Loop, RefusesConnectionsTheRulesDoNotAdmit) {
  struct Case {
    const char* reason;
    const char* line;
  };
  test_hooks.admit = false;
  int n = 0;
  for (const Case& c : {Case{"", "502 You have no permission to talk {reader.test}, Goodbye\r\n"},
                        Case{"Too many users", "502 Too many users {reader.test}, Goodbye\r\n"}}) {
    test_hooks.reason = c.reason;
    int client = connect_client();
    ASSERT_TRUE(pump([&] { return test_hooks.closed.size() == size_t(n + 1); }));
    ++n;
    EXPECT_EQ(tcp_read_line(client, 1000), c.line);
    EXPECT_TRUE(tcp_closed(client, 1000));
    EXPECT_EQ(test_hooks.access_loads, n);  // a refusal reads the rules again
    EXPECT_EQ(test_hooks.refused, n);
  }
}

TEST_F(Loop, FeedOnlyPeerGetsDiskFullWhenSpaceIsShort) {
  test_hooks.feed_only = true;
  test_hooks.disk_ok = false;
  int client = connect_client();
  ASSERT_TRUE(pump([&] { return !test_hooks.closed.empty(); }));
  EXPECT_EQ(tcp_read_line(client, 1000),
            "400 Sorry, disk full, cannot take ihave feed just now, Goodbye reader.test\r\n");
  EXPECT_TRUE(tcp_closed(client, 1000));
}

TEST_F(Loop, AcceptsEveryWaitingConnectionInOnePass) {
  int a = connect_client(), b = connect_client(), c = connect_client();
  nntp_wait_pass();
  for (int client : {a, b, c}) {
    EXPECT_GE(chan_of(client), 0);
    EXPECT_EQ(tcp_read_line(client, 1000).substr(0, 4), "200 ");
  }
}

// The reply to a command leaves in the pass that read it, status line and
// text in one send.
TEST_F(Loop, ReplyLeavesInOneSendInTheReadingPass) {
  std::string body = pattern(5000) + "\r\n.\r\n";
  test_hooks.on_input = [&](int c, const std::string&) {
    nntp_write_str(c, "220 1 <x@y> article\r\n");
    nntp_write_str(c, body.c_str());
  };
  int client = 0;
  int chan = open_reader(&client);
  ASSERT_GE(chan, 0);
  long before = nntp_slot(chan)->bytes_out;
  tcp_send(client, "ARTICLE 1\r\n");
  ASSERT_TRUE(pump([&] { return !test_hooks.input[chan].empty(); }));
  EXPECT_EQ(nntp_outsz(chan), 0);
  EXPECT_EQ(nntp_slot(chan)->bytes_out - before, long(21 + body.size()));
  EXPECT_TRUE(tcp_read(client, 21 + body.size(), 1000) == "220 1 <x@y> article\r\n" + body);
}

// A reply of one long text (an article made whole) also leaves in the
// pass that read its command: the socket took the last send whole, so it is
// written without another wait.
TEST_F(Loop, LongReplyLeavesInTheReadingPass) {
  std::string reply = "220 1 <x@y> article\r\n" + pattern(5000) + "\r\n.\r\n";
  test_hooks.on_input = [&](int c, const std::string&) { nntp_write_str(c, reply.c_str()); };
  int client = 0;
  int chan = open_reader(&client);
  ASSERT_GE(chan, 0);
  tcp_send(client, "ARTICLE 1\r\n");
  ASSERT_TRUE(pump([&] { return !test_hooks.input[chan].empty(); }));
  EXPECT_EQ(nntp_outsz(chan), 0);
  EXPECT_TRUE(tcp_read(client, reply.size(), 1000) == reply);
}

TEST_F(Loop, ChannelWithTwentyThousandBytesQueuedIsNotRead) {
  int client = 0;
  int chan = open_reader(&client);
  ASSERT_GE(chan, 0);
  nntp_set_backgnd(chan, 0);
  std::string big = pattern(25000);
  nntp_write_str(chan, big.c_str());
  tcp_send(client, "GROUP a\r\n");
  test_hooks.reads.clear();
  nntp_wait_pass();
  EXPECT_TRUE(test_hooks.reads.empty());
  EXPECT_EQ(nntp_outsz(chan), 25000 - 7999);
  ASSERT_TRUE(pump([&] { return !test_hooks.reads.empty(); }));
  EXPECT_EQ(test_hooks.input[chan], "GROUP a\r\n");
  ASSERT_TRUE(pump([&] { return nntp_outsz(chan) == 0; }));
  EXPECT_TRUE(tcp_read(client, 25000, 1000) == big);
}

TEST_F(Loop, BackgroundStepsRunEveryPassBelowTheQueueLimit) {
  int client = 0;
  int chan = open_reader(&client);
  ASSERT_GE(chan, 0);
  nntp_set_backgnd(chan, 1);
  test_hooks.steps.clear();
  passes(3);
  EXPECT_EQ(test_hooks.steps, std::vector<int>({chan, chan, chan}));
  std::string big = pattern(30000);
  nntp_write_str(chan, big.c_str());
  test_hooks.steps.clear();
  nntp_wait_pass();  // 30000 queued at the start: no step; one piece leaves
  EXPECT_TRUE(test_hooks.steps.empty());
  EXPECT_EQ(nntp_outsz(chan), 30000 - 7999);
  nntp_set_backgnd(chan, 0);
}

// A channel waiting for a time (the posting delay) costs nothing: it is not
// stepped and the loop sleeps its full wait instead of polling.
TEST_F(Loop, AWaitingBackgroundChannelRestsUntilItsSecond) {
  int client = 0;
  int chan = open_reader(&client);
  ASSERT_GE(chan, 0);
  setsleep(1);
  nntp_set_backgnd(chan, 1);
  nntp_set_wake(chan, fake_now + 2);
  test_hooks.steps.clear();
  EXPECT_EQ(nntp_poll(), 0);
  timeval before{}, after{};
  gettimeofday(&before, nullptr);
  passes(2);
  gettimeofday(&after, nullptr);
  long ms = (after.tv_sec - before.tv_sec) * 1000 + (after.tv_usec - before.tv_usec) / 1000;
  EXPECT_GE(ms, 1500);  // two passes that slept, not two polls
  EXPECT_TRUE(test_hooks.steps.empty());
  ++fake_now;
  nntp_wait_pass();
  EXPECT_TRUE(test_hooks.steps.empty());
  ++fake_now;
  nntp_wait_pass();
  EXPECT_EQ(test_hooks.steps, std::vector<int>({chan}));
  // A new background state starts without the old wait.
  nntp_set_wake(chan, fake_now + 100);
  nntp_set_backgnd(chan, 1);
  EXPECT_EQ(nntp_poll(), 1);
  nntp_set_backgnd(chan, 0);
  setsleep(0);
}

// A wait to the millisecond (the posting delay's end) is neither stepped
// before its moment nor held to the next whole second: the loop's wait ends
// at the moment and the channel is stepped in that pass.
TEST_F(Loop, AWaitToTheMillisecondEndsTheLoopsWaitAtItsMoment) {
  int client = 0;
  int chan = open_reader(&client);
  ASSERT_GE(chan, 0);
  setsleep(1);
  nntp_set_backgnd(chan, 1);
  nntp_set_wake_ms(chan, mono_ms() + 200);
  EXPECT_TRUE(nntp_waiting(chan));
  test_hooks.steps.clear();
  EXPECT_EQ(nntp_poll(), 0);
  EXPECT_TRUE(test_hooks.steps.empty());
  long start = mono_ms();
  nntp_wait_pass();
  long took = mono_ms() - start;
  EXPECT_GE(took, 150);
  EXPECT_LT(took, 800);
  EXPECT_FALSE(nntp_waiting(chan));
  EXPECT_EQ(test_hooks.steps, std::vector<int>({chan}));
  // A new background state starts without the old wait.
  nntp_set_wake_ms(chan, mono_ms() + 100000);
  nntp_set_backgnd(chan, 1);
  EXPECT_FALSE(nntp_waiting(chan));
  nntp_set_backgnd(chan, 0);
  setsleep(0);
}

// A lookup's own socket, taken as a channel, is served at its deadline
// with nothing to read, and the loop waits no longer than that.
TEST_F(Loop, AnAttachedSocketIsServedAtItsDeadline) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, sv), 0);
  int chan = nntp_attach(sv[0], nullptr);
  ASSERT_GE(chan, 0);
  EXPECT_EQ(test_hooks.numbers[chan], "0.0.0.0");
  setsleep(1);
  test_hooks.reads.clear();
  nntp_set_deadline(chan, mono_ms() + 200);
  long start = mono_ms();
  nntp_wait_pass();
  long took = mono_ms() - start;
  EXPECT_GE(took, 150);
  EXPECT_LT(took, 800);
  EXPECT_EQ(test_hooks.reads, std::vector<int>({chan}));
  // It fired once: the next pass sleeps its full wait.
  EXPECT_FALSE(nntp_deadline_due(chan, mono_ms() + 100000));
  test_hooks.reads.clear();
  start = mono_ms();
  nntp_wait_pass();
  EXPECT_GE(mono_ms() - start, 800);
  EXPECT_TRUE(test_hooks.reads.empty());
  setsleep(0);
  chan_close_now(chan);
  close(sv[1]);
}

// Work held for a moment (the slaves' notices) ends the next wait at its
// time, the earliest of several; the pass after sleeps its full wait.
TEST_F(Loop, AWakeTimeEndsTheNextWaitOnly) {
  setsleep(1);
  long start = mono_ms();
  nntp_wake_by(start + 600);
  nntp_wake_by(start + 200);
  nntp_wake_by(start + 700);
  nntp_wait_pass();
  long took = mono_ms() - start;
  EXPECT_GE(took, 150);
  EXPECT_LT(took, 550);
  start = mono_ms();
  nntp_wait_pass();
  EXPECT_GE(mono_ms() - start, 800);
  // A time already past: no wait at all.
  start = mono_ms();
  nntp_wake_by(start - 10);
  nntp_wait_pass();
  EXPECT_LT(mono_ms() - start, 500);
  setsleep(0);
}

// Commands that waited behind a held login are taken up in the next pass
// without a wait; while the channel is held they wait.
TEST_F(Loop, PendingCommandsOfAReleasedChannelGoOnAtOnce) {
  int client = 0;
  int chan = open_reader(&client);
  ASSERT_GE(chan, 0);
  setsleep(1);
  test_hooks.pending[chan] = true;
  nntp_set_noselect(chan, 1);
  test_hooks.steps.clear();
  long start = mono_ms();
  nntp_wait_pass();
  EXPECT_GE(mono_ms() - start, 800);
  nntp_set_noselect(chan, 0);
  start = mono_ms();
  nntp_wait_pass();
  EXPECT_LT(mono_ms() - start, 500);
  EXPECT_EQ(test_hooks.steps.back(), chan);
  test_hooks.pending[chan] = false;
  setsleep(0);
}

TEST_F(Loop, OutputLeavesInPiecesOfOutSizeLessOne) {
  int client = 0;
  int chan = open_reader(&client);
  ASSERT_GE(chan, 0);
  std::string big = pattern(30000);
  nntp_write_str(chan, big.c_str());
  for (int left : {22001, 14002, 6003, 0}) {
    nntp_wait_pass();
    EXPECT_EQ(nntp_outsz(chan), left);
  }
  EXPECT_TRUE(tcp_read(client, 30000, 1000) == big);
}

TEST_F(Loop, QueuedCloseWaitsForTheOutput) {
  int client = 0;
  int chan = open_reader(&client);
  ASSERT_GE(chan, 0);
  std::string big = pattern(30000);
  nntp_write_str(chan, big.c_str());
  chan_close_queue(chan);
  EXPECT_EQ(nntp_closing(chan), 1);
  ASSERT_TRUE(pump([&] { return !nntp_isopen(chan); }));
  EXPECT_TRUE(tcp_read(client, 30000, 1000) == big);
  EXPECT_TRUE(tcp_closed(client, 1000));
}

TEST_F(Loop, QueuedCloseIsForcedAfterTwentySeconds) {
  int client = 0;
  int chan = open_reader(&client);
  ASSERT_GE(chan, 0);
  test_hooks.speed_out = -1;  // over the limit: the output never drains
  nntp_write_str(chan, pattern(5000).c_str());
  chan_close_queue(chan);
  for (int after : {0, 10, 20}) {
    fake_now = 1000000 + after;
    nntp_wait_pass();
    EXPECT_TRUE(nntp_isopen(chan)) << after;
  }
  fake_now = 1000021;
  nntp_wait_pass();
  EXPECT_FALSE(nntp_isopen(chan));
  EXPECT_TRUE(tcp_closed(client, 1000));
}

TEST_F(Loop, InputOverTheSpeedLimitWaitsForTheNextSecond) {
  int client = 0;
  int chan = open_reader(&client);
  ASSERT_GE(chan, 0);
  test_hooks.speed_in = 10;
  tcp_send(client, "LIST ACTIVE news.*\r\n");  // 20 bytes: over 10 for this second
  ASSERT_TRUE(pump([&] { return test_hooks.input[chan].size() == 20; }));
  tcp_send(client, "DATE\r\n");
  passes(5);
  EXPECT_EQ(test_hooks.input[chan].size(), 20u);
  ++fake_now;
  ASSERT_TRUE(pump([&] { return test_hooks.input[chan].size() == 26; }));
}

TEST_F(Loop, OutputOverTheSpeedLimitWaitsForTheNextSecond) {
  int client = 0;
  int chan = open_reader(&client);
  ASSERT_GE(chan, 0);
  test_hooks.speed_out = 5000;
  nntp_write_str(chan, pattern(20000).c_str());
  nntp_wait_pass();
  EXPECT_EQ(nntp_outsz(chan), 20000 - 7999);
  passes(3);
  EXPECT_EQ(nntp_outsz(chan), 20000 - 7999);
  ++fake_now;
  nntp_wait_pass();
  EXPECT_EQ(nntp_outsz(chan), 20000 - 2 * 7999);
  tcp_read(client, 20000, 500);
}

TEST_F(Loop, ChannelTableHoldsSevenHundredNinetySeven) {
  std::vector<int> readers;
  for (int i = 0; i < NNTP_CHAN_LIMIT; ++i) readers.push_back(connect_client());
  ASSERT_TRUE(pump([&] { return nntp_high_water() == NNTP_CHAN_LIMIT; }));
  ASSERT_TRUE(pump([&] { return chan_of(readers.back()) >= 0; }));

  int late = connect_client();
  passes(3);
  EXPECT_EQ(chan_of(late), -1);
  // Told why, then closed.
  EXPECT_EQ(tcp_read_line(late, 1000), "400 Too many connections, try later\r\n");
  EXPECT_TRUE(tcp_closed(late, 1000));

  int freed = chan_of(readers[5]);
  ASSERT_GE(freed, 0);
  close(readers[5]);
  ASSERT_TRUE(pump([&] { return !nntp_isopen(freed); }));
  int next = connect_client();
  ASSERT_TRUE(pump([&] { return chan_of(next) >= 0; }));
  EXPECT_EQ(chan_of(next), freed);
  EXPECT_EQ(tcp_read_line(next, 1000).substr(0, 4), "200 ");
}

TEST_F(Loop, ResetConnectionIsClosed) {
  int client = 0;
  int chan = open_reader(&client);
  ASSERT_GE(chan, 0);
  tcp_reset(client);
  clients.pop_back();
  ASSERT_TRUE(pump([&] { return !nntp_isopen(chan); }));
  EXPECT_EQ(test_hooks.closed, std::vector<int>({chan}));
}

// A reader that resets or closes its end while a long reply waits for it
// (a web reader that took what it wanted) is closed as gone: the wait's
// error report of the socket is no error of the server's.
TEST_F(Loop, AReaderGoneMidReplyIsClosedWithoutAnError) {
  for (bool reset : {true, false}) {
    SCOPED_TRACE(reset ? "reset" : "closed with the reply unread");
    int client = 0;
    int chan = open_reader(&client);
    ASSERT_GE(chan, 0);
    log_capture log;
    ASSERT_EQ(nntp_write_str(chan, std::string(1000000, 'x').c_str()), 1);
    nntp_write_now(chan);
    usleep(20000);  // the client's buffers fill
    if (reset) {
      tcp_reset(client);
    } else {
      close(client);  // unread bytes make the close a reset
    }
    clients.pop_back();
    usleep(20000);  // the reset has arrived before the next wait
    ASSERT_TRUE(pump([&] { return !nntp_isopen(chan); }));
    std::string text = log.text();
    EXPECT_NE(text.find("nntp: "), std::string::npos) << text;
    EXPECT_EQ(text.find(":error:"), std::string::npos) << text;
  }
}

TEST_F(Loop, AlwaysReadChannelIsReadWhenNoSelect) {
  int client = 0;
  int chan = open_reader(&client);
  ASSERT_GE(chan, 0);
  nntp_set_noselect(chan, 1);
  tcp_send(client, "xtslave ok\r\n");
  passes(5);
  EXPECT_TRUE(test_hooks.input[chan].empty());
  nntp_always_read(chan);
  ASSERT_TRUE(pump([&] { return !test_hooks.input[chan].empty(); }));
  nntp_set_noselect(chan, 0);
}

TEST_F(Loop, InterruptedWaitStillRunsTheBackgroundPass) {
  struct sigaction act {};
  act.sa_handler = [](int) {};
  struct sigaction old {};
  sigaction(SIGALRM, &act, &old);  // no SA_RESTART: the wait ends with EINTR
  int client = 0;
  int chan = open_reader(&client);
  ASSERT_GE(chan, 0);
  setsleep(1);
  itimerval t{};
  t.it_value.tv_usec = 50000;
  setitimer(ITIMER_REAL, &t, nullptr);
  int before = test_hooks.passes;
  nntp_wait_pass();
  sigaction(SIGALRM, &old, nullptr);
  EXPECT_EQ(test_hooks.passes, before + 1);
  EXPECT_TRUE(nntp_isopen(chan));
}

TEST_F(Loop, EmptyOutputBuffersAreReleasedInSecondsEndingInTwo) {
  int client = 0;
  int chan = open_reader(&client);
  ASSERT_GE(chan, 0);
  ASSERT_GT(nntp_slot(chan)->output.capacity, 0);
  fake_now = 1000001;
  nntp_wait_pass();
  EXPECT_GT(nntp_slot(chan)->output.capacity, 0);
  fake_now = 1000002;
  nntp_wait_pass();
  EXPECT_EQ(nntp_slot(chan)->output.capacity, 0);
}

// Once connections have gone, what their replies used goes back: a closed
// channel keeps no output buffer, and string-pool blocks left empty are
// freed within a few seconds of the close.
TEST_F(Loop, MemoryOfClosedChannelsIsGivenBack) {
  int client = 0;
  int chan = open_reader(&client);
  ASSERT_GE(chan, 0);
  std::string big = pattern(300000);
  nntp_write_str(chan, big.c_str());
  EXPECT_GE(nntp_slot(chan)->output.capacity, 300000);
  // A string as large fills a block of the pool of its own (the first block,
  // never freed, is there before).
  string_object* small = str_new();
  str_set(small, "x");
  int64_t reserved = pool_reserved();
  string_object* s = str_new();
  str_set(s, big.c_str());
  ASSERT_GT(pool_reserved(), reserved);
  str_free(s);
  chan_close_now(chan);
  EXPECT_EQ(nntp_slot(chan)->output.capacity, 0);
  EXPECT_EQ(nntp_slot(chan)->output.data, nullptr);
  fake_now += 10;
  nntp_wait_pass();
  EXPECT_LE(pool_reserved(), reserved);
  str_free(small);
}

TEST_F(Loop, OutgoingConnectionReachesAServer) {
  std::string host = "LOCALHOST:" + std::to_string(port);
  int out = nntp_open(host.c_str());
  ASSERT_GE(out, 0);
  EXPECT_EQ(test_hooks.names[out], "localhost");
  EXPECT_EQ(test_hooks.numbers[out], "127.0.0.1");
  ASSERT_TRUE(pump([&] { return test_hooks.input[out].size() > 0; }));
  EXPECT_EQ(test_hooks.input[out], "200 news.test TORVA Version 5.4c3, S0, posting OK \r\n");
  EXPECT_EQ(nntp_open("nowhere.test:119"), -1);
}

TEST_F(Loop, AdoptedSocketTakesTheGivenAddresses) {
  int client = -1, server = -1;
  ASSERT_TRUE(tcp_pair(&client, &server));
  clients.push_back(client);
  int chan = nntp_adopt(server, "127.0.0.5", "10.1.1.1");
  ASSERT_GE(chan, 0);
  EXPECT_EQ(test_hooks.numbers[chan], "127.0.0.5");
  EXPECT_STREQ(nntp_local_addr(chan), "10.1.1.1");
  EXPECT_EQ(tcp_read_line(client, 1000), "200 news.test TORVA Version 5.4c3, S0, posting OK \r\n");
  EXPECT_STREQ(nntp_greeting(chan),
               "200 news.test TORVA Version 5.4c3, S0, posting OK 10.1.1.1\r\n");
}

// Only a connected stream socket that no channel holds becomes a channel:
// any other descriptor handed over by number is refused and left alone.
TEST_F(Loop, AdoptRefusesWhatIsNoConnectedStreamSocket) {
  int file = ::open("/dev/null", O_RDONLY);
  int udp = socket(AF_INET, SOCK_DGRAM, 0);
  int unconnected = socket(AF_INET, SOCK_STREAM, 0);
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  int client = -1;
  int held = open_reader(&client);
  ASSERT_GE(held, 0);
  int refused[] = {-1, 5000, file, udp, unconnected, pipe_fds[0], listener, nntp_socket(held)};
  for (int fd : refused) EXPECT_EQ(nntp_adopt(fd, "127.0.0.1", nullptr), -1) << fd;
  // The descriptors are untouched: still open, still this test's.
  for (int fd : {file, udp, unconnected, pipe_fds[0], pipe_fds[1]}) EXPECT_EQ(fcntl(fd, F_GETFD) >= 0, true) << fd;
  EXPECT_EQ(tcp_read(client, 100, 50), "");
  for (int fd : {file, udp, unconnected, pipe_fds[0], pipe_fds[1]}) close(fd);
}

// The wait has no descriptor-set limit: a channel on descriptor 1500 works.
TEST_F(Loop, DescriptorsAboveTheSelectLimitWork) {
  int client = -1, server = -1;
  ASSERT_TRUE(tcp_pair(&client, &server));
  clients.push_back(client);
  ASSERT_EQ(dup2(server, 1500), 1500);
  close(server);
  int chan = nntp_adopt(1500, "127.0.0.1", nullptr);
  ASSERT_GE(chan, 0);
  EXPECT_EQ(tcp_read_line(client, 1000).substr(0, 4), "200 ");
  tcp_send(client, "HELP\r\n");
  ASSERT_TRUE(pump([&] { return !test_hooks.input[chan].empty(); }));
  EXPECT_EQ(test_hooks.input[chan], "HELP\r\n");
}

// A closed channel whose connection lives on in a copy (handed to another
// process) and whose number goes to the next connection: the old
// connection's input is neither read for the new channel nor keeps the
// loop awake, and the new one is served.
TEST_F(Loop, ANumberReusedWhileTheOldConnectionLivesOn) {
  int old_client = 0;
  int old_chan = open_reader(&old_client);
  ASSERT_GE(old_chan, 0);
  int number = nntp_socket(old_chan);
  int copy = dup(number);
  ASSERT_GE(copy, 0);
  chan_close_now(old_chan);
  int client = -1, server = -1;
  ASSERT_TRUE(tcp_pair(&client, &server));
  clients.push_back(client);
  if (server != number) {
    ASSERT_EQ(dup2(server, number), number);
    close(server);
  }
  int chan = nntp_adopt(number, "127.0.0.1", nullptr);
  ASSERT_GE(chan, 0);
  EXPECT_EQ(tcp_read_line(client, 1000).substr(0, 4), "200 ");
  tcp_send(old_client, "GROUP old\r\n");
  // A pass of a second's wait: only the old connection's input is there,
  // so it waits (a stale wake would end it at once, pass after pass).
  setsleep(1);
  auto t0 = std::chrono::steady_clock::now();
  nntp_wait_pass();
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
  EXPECT_EQ(test_hooks.input[chan], "");
  tcp_send(client, "GROUP new\r\n");
  ASSERT_TRUE(pump([&] { return !test_hooks.input[chan].empty(); }));
  EXPECT_EQ(test_hooks.input[chan], "GROUP new\r\n");
  char left[64];
  EXPECT_EQ(recv(copy, left, sizeof left, MSG_DONTWAIT), 11);  // still unread, on the copy
  close(copy);
}

// TCP_NODELAY is on by default: replies are not held back by the system.
TEST_F(Loop, RepliesAreNotDelayed) {
  int client = 0;
  int chan = open_reader(&client);
  ASSERT_GE(chan, 0);
  int on = 0;
  socklen_t len = sizeof on;
  ASSERT_EQ(getsockopt(nntp_socket(chan), IPPROTO_TCP, TCP_NODELAY, &on, &len), 0);
  EXPECT_NE(on, 0);
}

TEST_F(Loop, RelayedConnectionIsCheckedWithItsRealAddress) {
  int client = 0;
  int chan = open_reader(&client);
  ASSERT_GE(chan, 0);
  nntp_realip(chan, "127.0.0.9");
  EXPECT_EQ(test_hooks.numbers[chan], "127.0.0.9");
  EXPECT_EQ(test_hooks.names[chan], "reader.test");
  EXPECT_TRUE(nntp_isopen(chan));
  EXPECT_EQ(nntp_closing(chan), 0);

  test_hooks.admit = false;
  nntp_realip(chan, "127.0.0.10");
  EXPECT_EQ(tcp_read_line(client, 1000),
            "502 You have no permission to talk {reader.test}, Goodbye\r\n");
  EXPECT_EQ(nntp_closing(chan), 1);
  EXPECT_EQ(test_hooks.access_loads, 1);
}

TEST_F(Loop, PollAndWaitForOneChannel) {
  int client = 0;
  int chan = open_reader(&client);
  ASSERT_GE(chan, 0);
  EXPECT_EQ(nntp_poll(), 0);
  EXPECT_EQ(nntp_wait_read(chan, 0), 0);
  tcp_send(client, "DATE\r\n");
  EXPECT_EQ(nntp_wait_read(chan, 1), 1);
  EXPECT_EQ(nntp_poll(), 1);
  ASSERT_TRUE(pump([&] { return !test_hooks.input[chan].empty(); }));
  EXPECT_EQ(nntp_poll(), 0);
  nntp_set_backgnd(chan, 1);
  EXPECT_EQ(nntp_poll(), 1);
  nntp_set_backgnd(chan, 0);
}

// ---- With settings of the test's own ----------------------------------------

class LoopConfig : public Loop {
 protected:
  temp_dir dir;
  // The log names its files once per process (under the first test's
  // settings): what this test wrote begins here.
  size_t log_start = 0;
  void SetUp() override {
    Loop::SetUp();
    log_start = log_capture::mark();
  }
  void use(const std::string& lines) {
    test_config(dir, lines);
    log_level_set_value(L_INFO);
  }
  // The main log since the test began.
  std::string log() {
    std::string all = log_capture::main_log();
    return all.size() > log_start ? all.substr(log_start) : "";
  }
  void TearDown() override {
    Loop::TearDown();
    emsg_flush();
    test_config(dir);
    log_level_set_value(L_ERROR);
  }
};

TEST_F(LoopConfig, RefusalTexts) {
  struct Case {
    const char* lines;
    const char* line;
    int lookups;
  };
  test_hooks.admit = false;
  for (const Case& c :
       {Case{"NNTP_LOGOFF Go away", "502 Go away {reader.test}, Goodbye\r\n", 1},
        Case{"NODNS true",
             "502 You have no permission to talk, (reverse dns disabled, see nodns in "
             "torva.conf) {127.0.0.1}, Goodbye\r\n",
             0},
        Case{"DNS_CHECK true",
             "502 You have no permission to talk {127.0.0.1},reader.test->10.0.0.1 Goodbye\r\n",
             1}}) {
    use(c.lines);
    dns_cache_clear();
    reverse_asked = 0;
    int client = connect_client();
    size_t closed = test_hooks.closed.size();
    ASSERT_TRUE(pump([&] { return test_hooks.closed.size() > closed; })) << c.lines;
    EXPECT_EQ(tcp_read_line(client, 1000), c.line);
    EXPECT_EQ(reverse_asked, c.lookups) << c.lines;
  }
  std::string text = log();
  EXPECT_NE(text.find("Refusing {127.0.0.1} (nodns true in torva.conf so name was not looked up)"),
            std::string::npos);
  EXPECT_NE(text.find("Refusing connection from {reader.test}, not in access.conf"),
            std::string::npos);
  EXPECT_NE(text.find("Refusing connection from {127.0.0.1}, dns_check true and ip number didn't "
                      "match (reader.test->10.0.0.1)"),
            std::string::npos);
}

TEST_F(LoopConfig, AccessByNumberSkipsTheLookup) {
  use("ACCESS_TWICE true");
  int client = connect_client();
  int chan = -1;
  ASSERT_TRUE(pump([&] { return (chan = chan_of(client)) >= 0; }));
  EXPECT_EQ(tcp_read_line(client, 1000).substr(0, 4), "200 ");
  EXPECT_EQ(test_hooks.names[chan], "127.0.0.1");
  EXPECT_EQ(reverse_asked, 0);
  EXPECT_NE(log().find("nntp: access by number worked for 127.0.0.1"), std::string::npos);
}

TEST_F(LoopConfig, FeedKeptOpenWhenAskedDespiteFullDisk) {
  use("IHAVE_NOCLOSE true");
  test_hooks.feed_only = true;
  test_hooks.disk_ok = false;
  int client = 0;
  int chan = open_reader(&client);
  ASSERT_GE(chan, 0);
  EXPECT_EQ(nntp_closing(chan), 0);
}

// With the total output limit hit at the start of a pass no channel is
// written; the next second writing goes on.
TEST_F(LoopConfig, TotalOutputLimit) {
  use("MAX_OUT_TOTAL 10000");
  int ca = 0, cb = 0;
  int a = open_reader(&ca), b = open_reader(&cb);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  ++fake_now;  // a new second: the limit is read again
  nntp_wait_pass();
  nntp_write_str(a, pattern(30000).c_str());
  nntp_write_str(b, pattern(30000).c_str());
  nntp_wait_pass();  // under the limit at the start: both write a piece
  EXPECT_EQ(nntp_outsz(a), 30000 - 7999);
  EXPECT_EQ(nntp_outsz(b), 30000 - 7999);
  passes(3);
  EXPECT_EQ(nntp_outsz(a), 30000 - 7999);
  EXPECT_EQ(nntp_outsz(b), 30000 - 7999);
  ++fake_now;
  nntp_wait_pass();
  EXPECT_EQ(nntp_outsz(a), 30000 - 2 * 7999);
  EXPECT_EQ(nntp_outsz(b), 30000 - 2 * 7999);
  EXPECT_NE(log().find("max_out_total Limiting speed [799] 15998 > 10000"), std::string::npos);
}

TEST_F(LoopConfig, LogLinesOfTheLoop) {
  use("");
  int a = connect_client(), b = connect_client(), c = connect_client();
  nntp_wait_pass();
  for (int client : {a, b, c}) EXPECT_GE(chan_of(client), 0);
  // Routine: at info, below the warnings an administrator is to act on.
  EXPECT_NE(log().find(":info: Processed 3 pending new channel requests"), std::string::npos) << log();
  EXPECT_NE(log().find(":info: nntp: connection ["), std::string::npos) << log();
  EXPECT_EQ(log().find(":warn: nntp: connection ["), std::string::npos) << log();

  int chan = chan_of(a);
  test_hooks.speed_out = -1;
  nntp_write_str(chan, pattern(5000).c_str());
  chan_close_queue(chan);
  fake_now += 21;
  nntp_wait_pass();
  EXPECT_FALSE(nntp_isopen(chan));
  EXPECT_NE(log().find("nntp: Closing channel with data still in buffer " + std::to_string(chan)),
            std::string::npos);
}

TEST_F(LoopConfig, FullTableLogsThePanicLine) {
  use("");
  for (int i = 0; i < NNTP_CHAN_LIMIT; ++i) connect_client();
  ASSERT_TRUE(pump([&] { return nntp_high_water() == NNTP_CHAN_LIMIT; }));
  int late = connect_client();
  passes(3);
  EXPECT_TRUE(tcp_closed(late, 1000));
  EXPECT_NE(log().find("Channels exhausted, panic 797"), std::string::npos);
}

// The listening socket of its own, on PORT (in a child: it stays open).
// A port another test took between the probe and the bind ends the child
// as a failed bind does (exit 1): another free port is tried then.
TEST_F(LoopConfig, ListensOnThePortOfTheSettings) {
  int rc = 1;
  for (int attempt = 0; attempt < 5 && rc == 1; attempt++) {
    // Outside the ephemeral range, where other tests' outgoing
    // connections cannot take it between the probe and the bind.
    int spare = tcp_free_port();
    rc = child_exit_code([&] {
      use("PORT " + std::to_string(spare));
      tcpnntpserver(-1);
      int client = tcp_connect(spare);
      if (client < 0 || nntp_listen_socket() < 0) return 5;
      int chan = -1;
      if (!pump([&] { return (chan = chan_of(client)) >= 0; })) return 2;
      if (tcp_read_line(client, 1000).substr(0, 4) != "200 ") return 3;
      return log().find("nntp: listening on port " + std::to_string(spare)) == std::string::npos ? 4 : 0;
    });
  }
  EXPECT_EQ(rc, 0);
}

}  // namespace

namespace {

// A descriptor of no channel (a child's pipe) ends the wait as soon as it
// can be read: twenty passes over one readable pipe do not sleep twenty
// seconds. The wait hears it no more once it is taken back.
TEST_F(Loop, AWakeDescriptorEndsTheWait) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  setsleep(1);
  nntp_wake_on(fds[0]);
  nntp_wake_on(fds[0]);  // held once
  auto start = std::chrono::steady_clock::now();
  passes(20);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::seconds(10));
  nntp_wake_off(fds[0]);
  nntp_wake_off(fds[0]);
  setsleep(0);
  close(fds[0]);
  close(fds[1]);
  // A closed descriptor no longer in the list costs the loop nothing.
  passes(2);
}

// A watched descriptor's owner is called with what the wait found; an
// owner that lets go of another descriptor ready in the same pass keeps
// that one from being called with a descriptor it may have closed.
std::vector<std::pair<int, short>> watch_calls;
int watch_pair[2] = {-1, -1};  // each lets go of the other when called

void watch_record(int fd, short revents) {
  watch_calls.emplace_back(fd, revents);
  if (fd == watch_pair[0]) nntp_unwatch(watch_pair[1]);
  if (fd == watch_pair[1]) nntp_unwatch(watch_pair[0]);
}

TEST_F(Loop, AWatchedDescriptorsOwnerIsCalledWithWhatTheWaitFound) {
  int a[2];
  int b[2];
  ASSERT_EQ(pipe(a), 0);
  ASSERT_EQ(pipe(b), 0);
  setsleep(1);
  watch_calls.clear();
  nntp_watch(a[0], POLLIN, watch_record);
  passes(1);  // nothing to read: no call
  EXPECT_TRUE(watch_calls.empty());
  ASSERT_EQ(write(a[1], "x", 1), 1);
  passes(1);
  ASSERT_EQ(watch_calls.size(), 1u);
  EXPECT_EQ(watch_calls[0], std::make_pair(a[0], short(POLLIN)));
  // The write end, watched for room: called with POLLOUT.
  watch_calls.clear();
  nntp_watch(b[1], POLLOUT, watch_record);
  nntp_unwatch(a[0]);
  passes(1);
  ASSERT_EQ(watch_calls.size(), 1u);
  EXPECT_EQ(watch_calls[0], std::make_pair(b[1], short(POLLOUT)));
  // Both ready; whichever is called first lets go of the other.
  watch_calls.clear();
  nntp_watch(a[0], POLLIN, watch_record);
  watch_pair[0] = a[0];
  watch_pair[1] = b[1];
  passes(1);
  EXPECT_EQ(watch_calls.size(), 1u);
  watch_pair[0] = watch_pair[1] = -1;
  nntp_unwatch(a[0]);
  nntp_unwatch(b[1]);
  setsleep(0);
  for (int fd : {a[0], a[1], b[0], b[1]}) close(fd);
}

}  // namespace
