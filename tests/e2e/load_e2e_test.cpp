// End-to-end: the real torva under load. A post held by the posting-rate
// delay costs the server no CPU while it waits; a burst of 200 connections
// is greeted in full; a connection past the channel table (readers leave
// its last slots to feed peers) is told "400" before it is closed; and the
// memory 200 readers used is given back once they have left.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "lib/nntp_wait.h"
#include "server/chan_admit.h"
#include "tests/e2e/torva_server.h"
#include "tests/support/tcp_client.h"

// Its /proc readers (CPU time, memory figures); last, for its TCP_NODELAY.
#include "bench/bench_server.h"

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point t) {
  return std::chrono::duration<double>(clock_type::now() - t).count();
}

// The CPU seconds (user and system) the process has used.
double cpu_seconds(pid_t pid) { return double(bench_cpu_us(pid)) / 1e6; }

// Raises this process's descriptor limit (the server inherits it) to at
// least n; false when the system does not allow that many.
bool allow_descriptors(rlim_t n) {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) != 0) return false;
  if (r.rlim_cur >= n) return true;
  if (r.rlim_max != RLIM_INFINITY && r.rlim_max < n) return false;
  r.rlim_cur = n;
  return setrlimit(RLIMIT_NOFILE, &r) == 0;
}

// Connects n clients at once (non-blocking connects, none waiting for
// another) to the port, from the given loopback address.
std::vector<int> connect_burst(int port, int n, const char* from = "127.0.0.1") {
  std::vector<int> fds;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, from, &local.sin_addr);
  for (int i = 0; i < n; i++) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      close(fd);
      break;
    }
    connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);  // in progress
    fds.push_back(fd);
  }
  return fds;
}

// Waits up to seconds for a first line on every connection; the lines, ""
// for a connection that got none.
std::vector<std::string> first_lines(const std::vector<int>& fds, double seconds) {
  std::vector<std::string> got(fds.size());
  std::vector<bool> done(fds.size(), false);
  size_t left = fds.size();
  auto start = clock_type::now();
  while (left > 0 && seconds_since(start) < seconds) {
    std::vector<pollfd> p;
    std::vector<size_t> which;
    for (size_t i = 0; i < fds.size(); i++) {
      if (done[i]) continue;
      p.push_back(pollfd{fds[i], POLLIN, 0});
      which.push_back(i);
    }
    if (poll(p.data(), nfds_t(p.size()), 200) <= 0) continue;
    for (size_t k = 0; k < p.size(); k++) {
      if (!(p[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      size_t i = which[k];
      char buf[512];
      ssize_t n = recv(fds[i], buf, sizeof buf, 0);
      if (n > 0) got[i].append(buf, size_t(n));
      if (n <= 0 || got[i].find('\n') != std::string::npos) {
        done[i] = true;
        left--;
      }
    }
  }
  return got;
}

// Connects n clients at once; how many were greeted within seconds.
int greeted_burst(int port, int n, double seconds, std::vector<int>* fds, const char* from = "127.0.0.1") {
  *fds = connect_burst(port, n, from);
  int greeted = 0;
  for (const std::string& l : first_lines(*fds, seconds)) greeted += l.rfind("200 ", 0) == 0;
  return greeted;
}

// Starts a server whose readers (127.0.0.1 and 127.0.0.3) are not capped
// per address or network, with a feed peer at 127.0.0.2, and waits for its
// first greeting; the connection that got it.
int start_reader_server(torva_server& s) {
  s.configure("127.0.0.1:rp:::*\n127.0.0.2:rpi:::*\n127.0.0.3:rp:::*\n", "READERS_PER_IP 0\nREADERS_PER_NET 0\n");
  s.start();
  int probe = s.connect();
  if (probe >= 0 && tcp_read_line(probe, 5000).rfind("200 ", 0) != 0) {
    close(probe);
    return -1;
  }
  return probe;
}

void close_all(std::vector<int>& fds) {
  for (int fd : fds) close(fd);
  fds.clear();
}

std::string article(int k) {
  std::string text = "From: poster <p@example.org>\r\nNewsgroups: misc.test\r\nSubject: load " +
                     std::to_string(k) + "\r\nMessage-ID: <load" + std::to_string(k) +
                     "@x>\r\nDate: " + date_now() + "\r\nPath: peer!not-for-mail\r\n\r\n";
  for (int line = 0; line < 30; line++)
    text += "body line " + std::to_string(line) + " of article " + std::to_string(k) +
            ", some words to fill the line up\r\n";
  return text;
}

TEST(load_e2e, a_post_held_by_the_posting_delay_costs_no_cpu_while_it_waits) {
  torva_server s;
  int fd = start_posting_delay_server(s);
  ASSERT_GE(fd, 0) << s.log();
  // One post over SPAM_NPOST waits 1 second, the next 4. The counts fade
  // once soon after the start: when that comes between the posts, the 4
  // seconds fall to the fourth post.
  for (int k = 1; k <= 2; k++) {
    ASSERT_EQ(ask(fd, "POST\r\n").substr(0, 4), "340 ");
    ASSERT_EQ(ask(fd, article(k) + ".\r\n").substr(0, 4), "240 ") << k;
  }
  double wall = 0, cpu = 0;
  for (int k = 3; k <= 4 && wall < 2.0; k++) {
    ASSERT_EQ(ask(fd, "POST\r\n").substr(0, 4), "340 ");
    double cpu_before = cpu_seconds(s.pid);
    auto start = clock_type::now();
    tcp_send(fd, article(k) + ".\r\n");
    std::string reply = tcp_read_line(fd, 30000);
    wall = seconds_since(start);
    cpu = cpu_seconds(s.pid) - cpu_before;
    EXPECT_EQ(reply.substr(0, 4), "240 ") << k;
  }
  EXPECT_GE(wall, 2.0);  // the delay still holds the post back
  // A spinning wait would use about the whole wait; a timer almost nothing.
  EXPECT_LT(cpu, 0.25 * wall) << "CPU " << cpu << " s in " << wall << " s";
  close(fd);
  ASSERT_TRUE(s.stop());
  EXPECT_NE(s.log().find("using delay of 4 seconds"), std::string::npos);
}

TEST(load_e2e, two_hundred_connections_at_once_are_all_greeted) {
  ASSERT_TRUE(allow_descriptors(1024));
  torva_server s;
  int probe = start_reader_server(s);
  ASSERT_GE(probe, 0);
  std::vector<int> fds;
  EXPECT_EQ(greeted_burst(s.port, 200, 20, &fds), 200);
  close_all(fds);
  close(probe);
}

TEST(load_e2e, a_connection_past_the_channel_table_is_told_400_and_closed) {
  if (!allow_descriptors(2048)) GTEST_SKIP() << "the system allows too few descriptors";
  torva_server s;
  int probe = start_reader_server(s);
  ASSERT_GE(probe, 0);
  // Readers take the table but for the slots kept back (the probe holds
  // the first channel), and feed peers take those to the table's end.
  std::vector<int> fds;
  const int readers = NNTP_CHAN_LIMIT - CHAN_RESERVE - 1;
  ASSERT_EQ(greeted_burst(s.port, readers, 60, &fds, "127.0.0.3"), readers);
  std::vector<int> feeds;
  ASSERT_EQ(greeted_burst(s.port, CHAN_RESERVE, 60, &feeds, "127.0.0.2"), CHAN_RESERVE);

  std::vector<int> late = connect_burst(s.port, 1, "127.0.0.2");
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(first_lines(late, 10)[0], "400 Too many connections, try later\r\n");
  EXPECT_TRUE(tcp_closed(late[0], 10000));
  close_all(late);
  // A channel given back is a channel for the next one.
  close(feeds.back());
  feeds.pop_back();
  std::string greeting;
  for (int i = 0; i < 100 && greeting.rfind("200 ", 0) != 0; i++) {
    std::vector<int> next = connect_burst(s.port, 1, "127.0.0.2");
    ASSERT_EQ(next.size(), 1u);
    greeting = first_lines(next, 10)[0];
    close_all(next);
    if (greeting.rfind("200 ", 0) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(greeting.substr(0, 4), "200 ");
  close_all(feeds);
  close_all(fds);
  close(probe);
  ASSERT_TRUE(s.stop());
  EXPECT_NE(s.log().find("Channels exhausted, panic 797"), std::string::npos);
}

// The readers' session: a group, its whole overview, the group list and
// some articles, written at once and read back.
const std::string& reader_session(int articles) {
  static std::string text;
  if (text.empty()) {
    text = "GROUP misc.test\r\nXOVER 1-" + std::to_string(articles) + "\r\nLIST\r\n";
    for (int n = 1; n <= articles; n += articles / 50) text += "ARTICLE " + std::to_string(n) + "\r\n";
    text += "QUIT\r\n";
  }
  return text;
}

TEST(load_e2e, memory_two_hundred_readers_used_is_given_back_when_they_leave) {
  ASSERT_TRUE(allow_descriptors(1024));
  constexpr int ARTICLES = 1000;
  torva_server s;
  s.configure("127.0.0.1:rpi:::*\n");
  s.dir.write("work/active.dat", "TORVA V4.0\nmisc.test 0 1 y\n");
  s.start();
  int feed = s.connect();
  ASSERT_GE(feed, 0);
  tcp_read_line(feed, 5000);
  for (int k = 1; k <= ARTICLES; k++) {
    std::string id = "<load" + std::to_string(k) + "@x>";
    ASSERT_EQ(ihave(feed, id, article(k)), "235 article transferred ok\r\n");
  }
  close(feed);

  // One reader first, so that what any reader leaves behind (caches) is in
  // the figure before.
  std::vector<int> one = connect_burst(s.port, 1);
  first_lines(one, 10);
  tcp_send(one[0], reader_session(ARTICLES));
  ASSERT_TRUE(tcp_closed(one[0], 30000));
  close_all(one);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  long before = bench_status_kb(s.pid, "VmRSS:");
  ASSERT_GT(before, 0);

  std::vector<int> fds = connect_burst(s.port, 200);
  std::vector<std::string> lines = first_lines(fds, 30);
  for (size_t i = 0; i < fds.size(); i++) ASSERT_EQ(lines[i].substr(0, 4), "200 ") << i;
  // All sessions are asked before any reply is read, so every channel holds
  // its queued output at the same time.
  for (int fd : fds) tcp_send(fd, reader_session(ARTICLES));
  for (int fd : fds) EXPECT_TRUE(tcp_closed(fd, 60000));
  close_all(fds);
  long peak = bench_status_kb(s.pid, "VmHWM:");

#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer keeps freed memory in quarantine: the figure proves nothing.
  (void)before;
  (void)peak;
  GTEST_SKIP() << "resident memory is not measured under AddressSanitizer";
#else
  // The server notices the closes within its passes; the memory is back
  // within a few seconds. It is watched for a while (or until it is back
  // right where it was), then held to a generous bound.
  long after = bench_status_kb(s.pid, "VmRSS:");
  auto start = clock_type::now();
  while (seconds_since(start) < 20 && after > before + 1024) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    after = bench_status_kb(s.pid, "VmRSS:");
  }
  std::printf("resident KB: before %ld, peak %ld, after %ld\n", before, peak, after);
  EXPECT_LE(after, before + 8 * 1024);
#endif
}

}  // namespace
