// End-to-end: what a master tells its slaves while articles pour in. A
// torva takes a slave's link of the test's own, then a feed of many
// articles in two groups at once: each group's range reaches the link in a
// few notices, not one per article, and the last holds every article.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/torva_server.h"
#include "tests/support/tcp_client.h"
#include "tests/support/tmpdir.h"

namespace {

const std::string key = "9e107d9d372bb6826bd81d3542a419d69e107d9d372bb6826bd81d3542a419d6";

using steady = std::chrono::steady_clock;

// A group's range as the link heard it.
struct heard {
  int notices = 0;  // xactive lines after the catch-up
  long high = 0;
  long count = 0;
};

TEST(slave_notices_e2e, a_burst_of_articles_reaches_a_slave_in_a_few_range_notices_per_group) {
  torva_server s;
  s.configure("127.0.0.1:rpi:::*\n", "MYNAME 127.0.0.1\n");
  s.dir.write("work/active.dat", "TORVA V4.0\nt.n0 0 1 y\nt.n1 0 1 y\n");
  s.dir.write_private("work/manager.key", key);
  s.start();
  int link = s.connect();
  ASSERT_GE(link, 0);
  ASSERT_EQ(tcp_read_line(link, reply_wait_ms).substr(0, 3), "200");
  tcp_send(link, "xtslave " + key + " setslave 1\r\n");
  // The catch-up: every group's range, then "xsync 0".
  std::map<int, long> first_high;  // by gid (the server has groups of its own too)
  for (std::string l = tcp_read_line(link, reply_wait_ms); l.find(" xsync 0") == std::string::npos;
       l = tcp_read_line(link, reply_wait_ms)) {
    ASSERT_FALSE(l.empty()) << "no catch-up end";
    int gid = 0;
    long low = 0, high = 0;
    if (std::sscanf(l.c_str(), "xactive %d %ld %ld", &gid, &low, &high) == 3) first_high[gid] = high;
  }

  std::mutex lock;
  std::map<int, heard> groups;  // by gid
  int buckets = 0;
  steady::time_point last_notice;
  bool link_open = true;
  std::thread listener([&] {
    std::string pending;
    for (;;) {
      std::string chunk = tcp_read(link, 65536, 20);
      std::lock_guard<std::mutex> hold(lock);
      if (!link_open) return;
      pending += chunk;
      for (size_t end; (end = pending.find("\r\n")) != std::string::npos; pending.erase(0, end + 2)) {
        std::string l = pending.substr(0, end);
        int gid = 0;
        long low = 0, high = 0, count = 0;
        if (std::sscanf(l.c_str(), "xactive %d %ld %ld %ld", &gid, &low, &high, &count) == 4) {
          heard& h = groups[gid];
          h.notices++;
          h.high = high;
          h.count = count;
          last_notice = steady::now();
        } else if (l.find(" xbucket ") != std::string::npos) {
          buckets++;
        }
      }
    }
  });

  const int per_group = 1000;
  int feed = s.connect();
  ASSERT_GE(feed, 0);
  tcp_read_line(feed, reply_wait_ms);
  ASSERT_EQ(ask(feed, "MODE STREAM\r\n").substr(0, 3), "203");
  std::string body;
  for (int k = 0; k < 12; k++) body += "line " + std::to_string(k) + " of a body long enough to be a real one\r\n";
  std::string offers;
  for (int i = 0; i < 2 * per_group; i++) {
    std::string id = "<burst" + std::to_string(i) + "@notices.test>";
    offers += "TAKETHIS " + id + "\r\nPath: peer!not-for-mail\r\nFrom: a@b.example\r\nNewsgroups: t.n" +
              std::to_string(i % 2) + "\r\nSubject: burst " + std::to_string(i) + "\r\nMessage-ID: " + id +
              "\r\nDate: " + date_now() + "\r\n\r\n" + body + (i % 3 ? "last line" : "") + "\r\n.\r\n";
  }
  auto began = steady::now();
  std::thread sender([&] { tcp_send(feed, offers); });
  int stored = 0;
  for (int i = 0; i < 2 * per_group; i++) stored += tcp_read_line(feed, reply_wait_ms).rfind("239 ", 0) == 0;
  sender.join();
  EXPECT_EQ(stored, 2 * per_group);

  // Every article is in the last range each group's notices give.
  auto all_heard = [&] {
    std::lock_guard<std::mutex> hold(lock);
    if (groups.size() != 2) return false;
    for (const auto& [gid, h] : groups)
      if (h.high != first_high[gid] + per_group) return false;
    return true;
  };
  for (int waited = 0; waited < 10000 && !all_heard(); waited += 20)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  {
    std::lock_guard<std::mutex> hold(lock);
    link_open = false;
  }
  listener.join();
  close(feed);
  close(link);
  ASSERT_EQ(groups.size(), 2u);
  // The notices go out a few times a second (and once a second and when a
  // new bucket's line fills the batch), however many articles come.
  double seconds = std::chrono::duration<double>(last_notice - began).count();
  int bound = 3 + int(seconds * 21) + buckets;
  for (const auto& [gid, h] : groups) {
    EXPECT_EQ(h.high, first_high[gid] + per_group) << "gid " << gid;
    EXPECT_EQ(h.count, per_group) << "gid " << gid;
    EXPECT_GE(h.notices, 1) << "gid " << gid;
    EXPECT_LE(h.notices, bound) << "gid " << gid << ": " << h.notices << " notices in " << seconds << " s";
  }
}

}  // namespace
