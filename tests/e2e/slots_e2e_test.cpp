// One host must not stop the service. The real server's channel table is
// stormed from loopback addresses: 900 connections from one address, from
// one /24, spread over a /16, 30 from the server's own host, and 400
// logins held by a mail server that never answers. Through each storm the
// feed peer still feeds, the manager's kestrick still gets its answer and
// (where the storm is one host's or one network's) another reader is still
// served. Silent connections from the server's own host past a small
// share of the slots make way for newer ones, oldest first. A command line
// that trickles in a byte at a time loses its slot after LINE_TIMEOUT,
// while a slow but finished line and a silent reader are left alone.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "lib/config.h"
#include "lib/nntp_wait.h"
#include "server/chan_admit.h"
#include "tests/e2e/client_net.h"
#include "tests/e2e/kestrick_run.h"
#include "tests/e2e/torva_server.h"
#include "tests/support/tcp_client.h"

namespace {

const char* kFeedPeer = "127.0.0.2";
const char* kSilentPop = "127.0.0.181";
const std::string PW = "Manag3rPass";

void begin(torva_server& s, const std::string& access, const std::string& extra = "") {
  s.configure(access, "MYNAME 127.0.0.1\n" + extra);
  s.dir.write("work/active.dat", "TORVA V4.0\nmisc.test 0 1 y\n");
  s.dir.write_private("work/kestrick.pass", PW + "\n");
  s.start();
  int fd = s.connect();
  ASSERT_GE(fd, 0);
  ASSERT_EQ(tcp_read_line(fd, reply_wait_ms).substr(0, 4), "200 ");
  close(fd);
}

std::string article(const std::string& id) {
  return "From: peer <p@example.org>\r\nNewsgroups: misc.test\r\nSubject: through the storm\r\n"
         "Message-ID: " + id + "\r\nDate: " + date_now() + "\r\nPath: peer!x\r\n\r\nbody\r\n";
}

// The feed peer is greeted and its article taken; the manager's kestrick
// is answered.
void expect_feed_and_manager(torva_server& s, const std::string& id) {
  int feed = connect_from(kFeedPeer, "127.0.0.1", s.port, 5000);
  ASSERT_GE(feed, 0);
  EXPECT_EQ(tcp_read_line(feed, reply_wait_ms).substr(0, 4), "200 ");
  EXPECT_EQ(ihave(feed, id, article(id)), "235 article transferred ok\r\n");
  close(feed);
  kestrick_result r = kestrick_run(s.dir, {"-c", s.conf_path(), "stats_in"});
  EXPECT_NE(r.out.find("281 Completed"), std::string::npos) << r.out;
}

// Another reader is greeted and answered.
void expect_reader_served(torva_server& s, const std::string& from) {
  int fd = connect_from(from, "127.0.0.1", s.port, 5000);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(tcp_read_line(fd, reply_wait_ms).substr(0, 4), "200 ");
  EXPECT_EQ(ask(fd, "DATE\r\n").substr(0, 4), "111 ");
  close(fd);
}

// The first line each connection says within ms ("" for those silent).
std::vector<std::string> replies_within(const std::vector<int>& fds, int ms) {
  std::vector<std::string> out(fds.size());
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    std::vector<pollfd> wait;
    std::vector<size_t> which;
    for (size_t i = 0; i < fds.size(); i++)
      if (out[i].empty()) {
        wait.push_back(pollfd{fds[i], POLLIN, 0});
        which.push_back(i);
      }
    long left = long(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
    if (wait.empty() || left <= 0 || poll(wait.data(), nfds_t(wait.size()), int(left)) <= 0) return out;
    for (size_t k = 0; k < wait.size(); k++)
      if (wait[k].revents) out[which[k]] = tcp_read_line(wait[k].fd, 5000);
  }
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

const std::string kAccess = "127.*:rp:::*\n127.0.0.2:rpi:::*\n";

TEST(slots_e2e, one_address_holds_its_cap_and_everyone_else_is_still_served) {
  torva_server s;
  begin(s, kAccess);
  connection_storm one;
  ASSERT_TRUE(one.open(s.port, std::vector<std::string>(900, "127.0.0.5")));
  // The cap when READERS_PER_IP is unset.
  const int cap = std::atoi(config_entry(cfg::READERS_PER_IP).deflt);
  EXPECT_EQ(one.count("200 "), cap) << one.shown();
  EXPECT_EQ(one.count("400 Too many connections from your address, try later\r\n"), 900 - cap) << one.shown();
  expect_feed_and_manager(s, "<one-host@slots>");
  expect_reader_served(s, "127.0.0.9");
  ASSERT_TRUE(s.stop());
  // The refusals are counted, not logged one by one.
  EXPECT_EQ(count_of(s.log(), "reader connections from its address, limit 20"), 1u);
}

// The server's own host is a reader host like any other: its readers are
// held to READERS_PER_IP, whether they speak or keep silent, while kestrick,
// which proves the manager key, is not.
TEST(slots_e2e, the_own_hosts_readers_are_capped_and_its_key_holders_are_not) {
  torva_server s;
  begin(s, kAccess);
  const int cap = std::atoi(config_entry(cfg::READERS_PER_IP).deflt);
  connection_storm own;
  ASSERT_TRUE(own.open(s.port, std::vector<std::string>(cap + 10, "127.0.0.1")));
  ASSERT_EQ(own.count("200 "), cap + 10) << own.shown();
  std::map<std::string, int> answers;
  for (int fd : own.fds) answers[ask(fd, "DATE\r\n").substr(0, 4) == "111 " ? "served" : "refused"]++;
  EXPECT_EQ(answers["served"], cap);
  EXPECT_EQ(answers["refused"], 10);
  expect_feed_and_manager(s, "<own-host@slots>");
  // Silent ones are refused once they had time to prove the key.
  connection_storm silent;
  ASSERT_TRUE(silent.open(s.port, std::vector<std::string>(3, "127.0.0.1")));
  ASSERT_EQ(silent.count("200 "), 3) << silent.shown();
  for (const std::string& line : replies_within(silent.fds, 30000))
    EXPECT_EQ(line, "400 Too many connections from your address, try later\r\n");
  for (int fd : silent.fds) EXPECT_TRUE(tcp_closed(fd, 10000));
}

// A con=N of the own host's rule, which the connection limits never hold
// the own host to, does not lift its cap; READERS_PER_IP 0 does.
TEST(slots_e2e, only_the_cap_setting_lifts_the_own_hosts_cap) {
  struct Case {
    const char* name;
    std::string access, extra;
    int served;
  };
  const int cap = std::atoi(config_entry(cfg::READERS_PER_IP).deflt);
  const Case cases[] = {
      {"a rule with con=N", "127.0.0.1:rp:::*:con=100\n" + kAccess, "", cap},
      {"READERS_PER_IP 0", kAccess, "READERS_PER_IP 0\n", cap + 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    torva_server s;
    begin(s, c.access, c.extra);
    if (HasFatalFailure()) return;
    connection_storm own;
    ASSERT_TRUE(own.open(s.port, std::vector<std::string>(cap + 10, "127.0.0.1")));
    ASSERT_EQ(own.count("200 "), cap + 10) << own.shown();
    int served = 0;
    for (int fd : own.fds) served += ask(fd, "DATE\r\n").substr(0, 4) == "111 ";
    EXPECT_EQ(served, c.served);
  }
}

// A host whose rule sets its own connection limit is held to that one.
TEST(slots_e2e, a_host_with_a_con_limit_of_its_own_is_held_to_it_instead) {
  torva_server s;
  begin(s, kAccess + "127.0.0.6:rp:::*:con=30\n");
  connection_storm gateway;
  ASSERT_TRUE(gateway.open(s.port, std::vector<std::string>(35, "127.0.0.6")));
  EXPECT_EQ(gateway.count("200 "), 30) << gateway.shown();
  EXPECT_EQ(gateway.count("502 Too many connections: 127.0.0.6 3"), 5) << gateway.shown();
}

TEST(slots_e2e, one_network_holds_its_cap_and_a_reader_elsewhere_is_still_served) {
  torva_server s;
  begin(s, kAccess, "READERS_PER_NET 60\n");
  connection_storm net;
  ASSERT_TRUE(net.open(s.port, loop_addresses("127.2.0.", 1, 90)));
  EXPECT_EQ(net.count("200 "), 60) << net.shown();
  EXPECT_EQ(net.count("400 Too many connections from your network, try later\r\n"), 30) << net.shown();
  expect_reader_served(s, "127.2.1.1");
  expect_feed_and_manager(s, "<one-net@slots>");
}

TEST(slots_e2e, a_storm_over_many_networks_leaves_the_reserve_to_the_feed_peer_and_the_manager) {
  torva_server s;
  begin(s, kAccess);
  std::vector<std::string> from;
  for (int net = 0; net < 18; net++)
    for (const std::string& a : loop_addresses("127.1." + std::to_string(net) + ".", 1, 50)) from.push_back(a);
  connection_storm wide;
  ASSERT_TRUE(wide.open(s.port, from));
  // The readers take what the reserve leaves (the connection of begin may
  // not have been seen to close yet).
  const int readers = NNTP_CHAN_LIMIT - CHAN_RESERVE;
  EXPECT_LE(wide.count("200 "), readers) << wide.shown();
  EXPECT_GE(wide.count("200 "), readers - 1) << wide.shown();
  EXPECT_EQ(wide.count("400 Too many connections, try later\r\n"), 900 - wide.count("200 ")) << wide.shown();
  expect_feed_and_manager(s, "<many-nets@slots>");
}

TEST(slots_e2e, logins_held_by_a_silent_pop_server_leave_the_reserve_to_the_feed_peer_and_the_manager) {
  if (geteuid() != 0) GTEST_SKIP() << "port 110 needs root";
  // It takes every connection (the kernel's backlog) and never says a word.
  int pop = listen_at(kSilentPop, 110);
  ASSERT_GE(pop, 0);
  ASSERT_EQ(listen(pop, 4096), 0);
  torva_server s;
  begin(s, "127.*:rp:$lookup$::*\n127.0.0.2:rpi:::*\n127.0.0.1:rp:::*\n",
        std::string("AUTH_POPHOST ") + kSilentPop + "\n");
  std::vector<std::string> from;
  for (int net = 0; net < 8; net++)
    for (const std::string& a : loop_addresses("127.3." + std::to_string(net) + ".", 1, 50)) from.push_back(a);
  connection_storm logins;
  ASSERT_TRUE(logins.open(s.port, from));
  ASSERT_EQ(logins.count("200 "), 400) << logins.shown();
  for (size_t i = 0; i < logins.fds.size(); i++)
    ASSERT_EQ(ask(logins.fds[i], "AUTHINFO USER u" + std::to_string(i) + "\r\n"), "381 PASS required\r\n");
  for (int fd : logins.fds) tcp_send(fd, "AUTHINFO PASS pw\r\n");
  // The checks that found no slot to spare are answered at once, and so
  // are the logins the bound of wrong passwords holds back unlooked at
  // (told that the server is busy, their addresses having no failures of
  // their own); the others wait for the mail server.
  std::vector<std::string> replies = replies_within(logins.fds, 3000);
  int answered = 0;
  for (const std::string& reply : replies) {
    if (reply.empty()) continue;
    EXPECT_TRUE(reply.substr(0, 4) == "481 " || reply.substr(0, 4) == "403 ") << reply;
    answered++;
  }
  const int checks = NNTP_CHAN_LIMIT - CHAN_RESERVE - 400;
  EXPECT_GE(answered, 400 - checks);
  EXPECT_LE(answered, 400 - checks + 1);
  expect_feed_and_manager(s, "<silent-pop@slots>");
  ASSERT_TRUE(s.stop());
  EXPECT_NE(s.log().find("No channel free for the pop server, try later"), std::string::npos);
  close(pop);
}

using steady = std::chrono::steady_clock;

// Silent connections from the server's own host hold a small share of the
// slots: past CHAN_PENDING_MAX waiting at once, the oldest silent one makes
// way for each new one, told so, while one that spoke at once settled and
// keeps its slot, and a reader from elsewhere is served.
TEST(slots_e2e, silent_connections_from_the_own_host_hold_a_small_share_of_the_slots) {
  torva_server s;
  begin(s, kAccess);
  int spoke = connect_from("127.0.0.1", "127.0.0.1", s.port, 5000);
  ASSERT_GE(spoke, 0);
  ASSERT_EQ(tcp_read_line(spoke, reply_wait_ms).substr(0, 4), "200 ");
  ASSERT_EQ(ask(spoke, "DATE\r\n").substr(0, 4), "111 ");
  const int past = 40;
  std::vector<int> silent;
  for (int i = 0; i < CHAN_PENDING_MAX + past; i++) {
    int fd = connect_from("127.0.0.1", "127.0.0.1", s.port, 5000);
    ASSERT_GE(fd, 0) << i;
    silent.push_back(fd);
  }
  // Well within the seconds after which a silent one settles as a reader.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  int told = 0, first_told = -1;
  for (size_t i = 0; i < silent.size(); i++) {
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = recv(silent[i], buf, sizeof buf, MSG_DONTWAIT)) > 0;) got.append(buf, size_t(n));
    if (got.find("\r\n400 Too many connections, try later\r\n") != std::string::npos) {
      told++;
      if (first_told < 0) first_told = int(i);
    }
    close(silent[i]);
  }
  EXPECT_EQ(told, past);
  EXPECT_EQ(first_told, 0);  // the oldest went first
  EXPECT_EQ(ask(spoke, "DATE\r\n").substr(0, 4), "111 ");
  close(spoke);
  expect_reader_served(s, "127.0.0.5");
}

TEST(slots_e2e, a_command_line_that_never_ends_loses_its_slot) {
  torva_server s;
  begin(s, kAccess, "LINE_TIMEOUT 2\n");
  int trickle = connect_from("127.0.0.21", "127.0.0.1", s.port);
  int slow = connect_from("127.0.0.22", "127.0.0.1", s.port);
  int silent = connect_from("127.0.0.23", "127.0.0.1", s.port);
  for (int fd : {trickle, slow, silent}) {
    ASSERT_GE(fd, 0);
    ASSERT_EQ(tcp_read_line(fd, reply_wait_ms).substr(0, 4), "200 ");
  }
  // One byte every 400 ms of a line that never ends.
  auto start = steady::now();
  std::string closing;
  const std::string endless = "GROUP misc.test misc.test misc.test misc.test misc.test";
  for (size_t i = 0; i < endless.size() && closing.empty(); i++) {
    tcp_send(trickle, endless.substr(i, 1));
    closing = tcp_read_line(trickle, 400);
    // A finished line may take its time within the bound.
    if (i == 2) tcp_send(slow, "DA");
    if (i == 4) tcp_send(slow, "TE\r\n");
  }
  long took = long(std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - start).count());
  EXPECT_EQ(closing, "400 Line not finished in 2 seconds, closing\r\n");
  EXPECT_TRUE(tcp_closed(trickle, 5000));
  EXPECT_GE(took, 2000);
  EXPECT_LT(took, 6000);
  EXPECT_EQ(tcp_read_line(slow, reply_wait_ms).substr(0, 4), "111 ");
  // Silence is the idle limit's business, not this one's.
  EXPECT_EQ(ask(silent, "DATE\r\n").substr(0, 4), "111 ");
  for (int fd : {trickle, slow, silent}) close(fd);
  ASSERT_TRUE(s.stop());
  EXPECT_NE(s.log().find("a line unfinished for"), std::string::npos);
}

}  // namespace
