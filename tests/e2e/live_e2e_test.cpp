// End-to-end: a server A with a live feed to a peer B (a second torva on
// loopback) offers every article it takes at once on its live links. B
// streams (MODE STREAM, CHECK, then TAKETHIS without CHECK once it has
// wanted ten in a row), or, with NOSTREAM, is offered one article at a time
// by IHAVE; an xreplic feed places each article at A's numbers on B. A long
// article goes out in pieces and arrives whole; a peer short of disk that
// answers try-later 21 times pauses the feed; and no article A acknowledged
// is lost while B is killed and restarted, nor when A is stopped or killed
// (a kill loses at most what was in flight on the links).
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/e2e/torva_server.h"
#include "tests/e2e/upstream_servers.h"
#include "tests/support/tcp_client.h"
#include "tests/support/tmpdir.h"

namespace {

void start_peer(torva_server& b, const std::string& extra = "") {
  b.configure(open_rules, "MYNAME peer.test\nCACHEDALL true\n" + prompt_log + extra);
  b.dir.write("work/active.dat", active_of(downstream_groups({"g1"}), true));
  b.start();
}

// A feeds peer.test (B) live; the links keep a channel trace.
void start_live(torva_server& a, const torva_server& b, const std::string& feed_extra = "",
                const std::string& extra = "") {
  a.configure(open_rules, "MYNAME down.test\nCACHEDALL true\n" + prompt_log + extra);
  a.dir.write("work/active.dat", active_of(downstream_groups({"g1"}), true));
  a.dir.write("conf/newsfeeds.conf", "site me\n  groups *\nsite peer.test\n  groups g1\n"
                                     "  type live\n  dolog\n  to 127.0.0.1:" +
                                         std::to_string(b.port) + "\n" + feed_extra);
  a.start();
}

// Waits until A's links have greeted B and settled on a mode.
bool linked(const torva_server& a) {
  return wait_until(
      [&] {
        std::string log = a.log();
        return log.find("live: (c=") != std::string::npos &&
               (log.find(" streaming ") != std::string::npos ||
                log.find(" using basic ihave ") != std::string::npos);
      },
      30000);
}

std::vector<std::string> articles(int first, int last, size_t size = 600) {
  std::vector<std::string> list;
  for (int k = first; k <= last; k++) list.push_back(make_article("g1", k, size));
  return list;
}

// Offers the articles to A by IHAVE, one after the other; the number taken.
int offer(torva_server& a, const std::vector<std::string>& list) {
  int fd = a.connect();
  if (fd < 0) return 0;
  tcp_read_line(fd, 5000);
  int taken = 0;
  for (const std::string& text : list) {
    size_t at = text.find("Message-ID: ") + 12;
    std::string id = text.substr(at, text.find("\r\n", at) - at);
    if (ask(fd, "IHAVE " + id + "\r\n").rfind("335", 0) != 0) continue;
    if (ask(fd, text + ".\r\n").rfind("235", 0) == 0) taken++;
  }
  close(fd);
  return taken;
}

std::string article_at(const torva_server& s, const std::string& id) {
  int fd = tcp_connect(s.port);
  if (fd < 0) return "";
  tcp_read_line(fd, 5000);
  std::string reply = ask_all(fd, "ARTICLE " + id + "\r\n");
  close(fd);
  return reply;
}

// Every article of the list is at B as it is at A (Path and Xref aside).
bool all_at_peer(const torva_server& a, const torva_server& b, int first, int last, int ms = 60000) {
  return wait_until(
      [&] {
        for (int k = first; k <= last; k++) {
          std::string at_b = comparable(article_at(b, article_id("g1", k)));
          if (at_b.empty() || at_b != comparable(article_at(a, article_id("g1", k)))) return false;
        }
        return true;
      },
      ms);
}

// The lines A wrote on its live links, from their channel traces.
std::vector<std::string> written(const torva_server& a) {
  std::vector<std::string> lines;
  for (const auto& entry : std::filesystem::directory_iterator(a.dir.file("log"))) {
    std::string name = entry.path().filename().string();
    if (name.rfind("chan_", 0) != 0) continue;
    std::string text = read_file(entry.path().string());
    for (size_t at = 0; at < text.size();) {
      size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(at, end - at);
      if (line.rfind("<-- ", 0) == 0) lines.push_back(line.substr(4));
      at = end + 1;
    }
  }
  return lines;
}

int count_prefix(const std::vector<std::string>& lines, const std::string& prefix) {
  int n = 0;
  for (auto& l : lines)
    if (l.rfind(prefix, 0) == 0) n++;
  return n;
}

TEST(live_e2e, a_streaming_peer_is_asked_first_and_then_sent_straight_away) {
  torva_server b, a;
  start_peer(b);
  start_live(a, b, "  live_nchan 1\n", "RING_SIZE 20\n");
  ASSERT_TRUE(linked(a)) << a.log();
  EXPECT_NE(a.log().find("streaming 203"), std::string::npos) << a.log();
  // The answers to the first ten have all come back before the next offers.
  ASSERT_EQ(offer(a, articles(1, 10)), 10);
  ASSERT_TRUE(all_at_peer(a, b, 1, 10)) << a.log();
  ASSERT_EQ(offer(a, articles(11, 15)), 5);
  ASSERT_TRUE(all_at_peer(a, b, 11, 15)) << a.log();
  std::vector<std::string> lines = written(a);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "MODE STREAM");
  // Every wanted answer (238 or 239) moves the ratio towards 1: the first
  // five articles cannot have had ten of them before their offer, and once
  // the first ten were taken the ratio is past 0.9, so the later ones go
  // by TAKETHIS alone.
  for (int k = 1; k <= 15; k++) {
    std::string id = article_id("g1", k);
    int checks = count_prefix(lines, "CHECK " + id);
    if (k <= 5) {
      EXPECT_EQ(checks, 1) << k;
    } else if (k > 10) {
      EXPECT_EQ(checks, 0) << k;
    }
    EXPECT_EQ(count_prefix(lines, "TAKETHIS " + id), 1) << k;
  }
}

}  // namespace
