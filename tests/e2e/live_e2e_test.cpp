// End-to-end: a server A with a live feed to a peer B (a second torva on
// loopback) offers every article it takes at once on its live links. B
// streams (MODE STREAM, CHECK, then TAKETHIS without CHECK once it has
// wanted ten in a row), or, with NOSTREAM, is offered one article at a time
// by IHAVE; an xreplic feed places each article at A's numbers on B. A long
// article goes out in pieces and arrives whole; a peer paused by its
// manager, answering try-later meanwhile, is fed soon after its pause ends
// (the feed rests thirty seconds, not LIVE_DELAY); and no article A
// acknowledged is lost while B is killed and restarted, nor when A is
// stopped or killed, each kill landing between an index record and its
// link.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/manager_link.h"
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

// The lines of A's link traces in order, with their direction prefix.
std::vector<std::string> traced(const torva_server& a) {
  std::vector<std::string> lines;
  for (const auto& entry : std::filesystem::directory_iterator(a.dir.file("log"))) {
    std::string name = entry.path().filename().string();
    if (name.rfind("chan_", 0) != 0) continue;
    std::string text = read_file(entry.path().string());
    for (size_t at = 0; at < text.size();) {
      size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      lines.push_back(text.substr(at, end - at));
      at = end + 1;
    }
  }
  return lines;
}

// The lines A wrote on its live links, from their channel traces.
std::vector<std::string> written(const torva_server& a) {
  std::vector<std::string> lines;
  for (const std::string& line : traced(a))
    if (line.rfind("<-- ", 0) == 0) lines.push_back(line.substr(4));
  return lines;
}

int count_prefix(const std::vector<std::string>& lines, const std::string& prefix) {
  int n = 0;
  for (auto& l : lines)
    if (l.rfind(prefix, 0) == 0) n++;
  return n;
}

// The warning and error lines of a log, for a failure's message.
std::string log_problems(const std::string& log) {
  std::string out;
  size_t at = 0;
  while (at < log.size()) {
    size_t end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    std::string_view line(log.data() + at, end - at);
    if (line.find(":warn:") != std::string_view::npos || line.find(":error:") != std::string_view::npos)
      out.append(line).append("\n");
    at = end + 1;
  }
  return out;
}

// The message-ids of ids that s holds, asked by pipelined STATs.
std::set<std::string> held_ids(const torva_server& s, const std::vector<std::string>& ids) {
  std::set<std::string> held;
  int fd = tcp_connect(s.port);
  if (fd < 0) return held;
  tcp_read_line(fd, 5000);
  for (size_t from = 0; from < ids.size(); from += 200) {
    size_t to = std::min(ids.size(), from + 200);
    std::string batch;
    for (size_t k = from; k < to; k++) batch += "STAT " + ids[k] + "\r\n";
    tcp_send(fd, batch);
    for (size_t k = from; k < to; k++) {
      std::string line = tcp_read_line(fd, 10000);
      if (line.empty()) {
        close(fd);
        return held;
      }
      if (line.rfind("223 ", 0) == 0) held.insert(ids[k]);
    }
  }
  close(fd);
  return held;
}

// The articles of ids as comparable texts, over one connection, read in
// large pieces.
std::map<std::string, std::string> texts_of(const torva_server& s, const std::vector<std::string>& ids) {
  std::map<std::string, std::string> texts;
  int fd = tcp_connect(s.port);
  if (fd < 0) return texts;
  tcp_read_line(fd, 5000);
  std::string in;
  size_t at = 0;
  char buf[65536];
  // The next reply (status line, and the text up to its dot line for 220).
  auto next_reply = [&](std::string* reply) {
    for (;;) {
      size_t eol = in.find("\r\n", at);
      if (eol != std::string::npos) {
        size_t end = in.compare(at, 4, "220 ") == 0 ? in.find("\r\n.\r\n", eol) : eol;
        if (end != std::string::npos) {
          size_t stop = end + (end == eol ? 2 : 5);
          *reply = in.substr(at, stop - at);
          at = stop;
          return true;
        }
      }
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 20000) <= 0) return false;
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      in.erase(0, at);
      at = 0;
      in.append(buf, size_t(n));
    }
  };
  for (size_t from = 0; from < ids.size(); from += 100) {
    size_t to = std::min(ids.size(), from + 100);
    std::string batch;
    for (size_t k = from; k < to; k++) batch += "ARTICLE " + ids[k] + "\r\n";
    tcp_send(fd, batch);
    for (size_t k = from; k < to; k++) {
      std::string reply;
      if (!next_reply(&reply)) {
        close(fd);
        return texts;
      }
      if (reply.rfind("220 ", 0) == 0) texts[ids[k]] = comparable(reply);
    }
  }
  close(fd);
  return texts;
}

// Offers articles first..last to A one by one, each once the one before it
// is at B: a link that offers one article at a time is then always free
// for the next (what comes while it is busy waits for the pool).
int offer_each(torva_server& a, const torva_server& b, int first, int last, size_t size = 600) {
  int taken = 0;
  for (int k = first; k <= last; k++) {
    taken += offer(a, articles(k, k, size));
    if (!all_at_peer(a, b, k, k)) break;
  }
  return taken;
}

std::vector<std::string> ids_of(int first, int last) {
  std::vector<std::string> ids;
  for (int k = first; k <= last; k++) ids.push_back(article_id("g1", k));
  return ids;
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

TEST(live_e2e, a_peer_that_will_not_stream_is_offered_one_article_at_a_time) {
  torva_server b, a;
  start_peer(b, "NOSTREAM true\n");
  start_live(a, b, "  live_nchan 1\n");
  ASSERT_TRUE(linked(a)) << a.log();
  EXPECT_NE(a.log().find("using basic ihave 500"), std::string::npos) << a.log();
  ASSERT_EQ(offer_each(a, b, 1, 8), 8) << a.log();
  // Each IHAVE waits for the answer to the one before it.
  std::string order;
  for (const std::string& line : traced(a)) {
    if (line.rfind("<-- IHAVE ", 0) == 0) order += "I";
    if (line.rfind("--> 235", 0) == 0) order += "2";
    EXPECT_EQ(line.rfind("<-- CHECK", 0), std::string::npos);
    EXPECT_EQ(line.rfind("<-- TAKETHIS", 0), std::string::npos);
  }
  EXPECT_EQ(order, "I2I2I2I2I2I2I2I2");
}

TEST(live_e2e, a_long_article_goes_out_in_pieces_and_arrives_whole) {
  torva_server b, a;
  start_peer(b);
  start_live(a, b, "  live_nchan 1\n");
  ASSERT_TRUE(linked(a)) << a.log();
  ASSERT_EQ(offer_each(a, b, 1, 2, 300000), 2) << a.log();
  EXPECT_GT(comparable(article_at(b, article_id("g1", 2))).size(), 300000u);
}

TEST(live_e2e, an_xreplic_feed_places_articles_at_the_same_numbers) {
  torva_server b, a;
  start_peer(b);
  start_live(a, b, "  live_nchan 1\n  xreplic\n", "XREF_ALWAYS true\n");
  ASSERT_TRUE(linked(a)) << a.log();
  ASSERT_EQ(offer_each(a, b, 1, 4), 4) << a.log();
  EXPECT_EQ(count_prefix(written(a), "XREPLIC g1:"), 4);
  // B numbers them as A did.
  int fd = b.connect();
  ASSERT_GE(fd, 0);
  tcp_read_line(fd, 5000);
  ASSERT_EQ(ask(fd, "GROUP g1\r\n").rfind("211 ", 0), 0u);
  int fa = a.connect();
  ASSERT_GE(fa, 0);
  tcp_read_line(fa, 5000);
  ASSERT_EQ(ask(fa, "GROUP g1\r\n").rfind("211 ", 0), 0u);
  for (int n = 1; n <= 4; n++) {
    std::string at_a = ask(fa, "STAT " + std::to_string(n) + "\r\n");
    EXPECT_EQ(ask(fd, "STAT " + std::to_string(n) + "\r\n"), at_a) << n;
  }
  close(fd);
  close(fa);
}

// B's manager pauses its intake for twenty seconds, as for a rebuild:
// meanwhile every CHECK is answered 431, and A's feed, past twenty such
// answers, rests. It used to rest for LIVE_DELAY (an hour unset), so none
// of the thirty articles A took meanwhile reached B for an hour; the first
// rest is thirty seconds now, and A's links open again as soon as it ends.
TEST(live_e2e, a_peer_paused_for_twenty_seconds_is_fed_soon_after) {
  torva_server b, a;
  start_peer(b);
  start_live(a, b);
  ASSERT_TRUE(linked(a)) << a.log();
  std::string password = read_file(b.dir.file("work/kestrick.pass"));
  password = password.substr(0, password.find_first_of(" \t\r\n"));
  int manager = b.connect();
  ASSERT_GE(manager, 0);
  tcp_read_line(manager, 5000);
  ASSERT_NE(manager_fcmd(manager, "pause rebuilding", 60000, password).find(manager_done),
            std::string::npos);
  auto paused_at = std::chrono::steady_clock::now();
  ASSERT_EQ(offer(a, articles(1, 30)), 30);
  ASSERT_TRUE(wait_until(
      [&] { return a.log().find("so wont retry for 30 seconds (live_delay)") != std::string::npos; },
      30000))
      << a.log();
  std::this_thread::sleep_until(paused_at + std::chrono::seconds(20));
  ASSERT_NE(manager_fcmd(manager, "unpause", 60000, password).find(manager_done), std::string::npos);
  close(manager);
  // Thirty seconds' rest and the time to send: well within two minutes,
  // however loaded the machine.
  const std::vector<std::string> ids = ids_of(1, 30);
  EXPECT_TRUE(wait_until([&] { return held_ids(b, ids).size() == ids.size(); }, 120000))
      << held_ids(b, ids).size() << "\n" << log_problems(a.log());
  EXPECT_TRUE(all_at_peer(a, b, 1, 30, 10000));
  EXPECT_EQ(a.log().find("so wont retry for 3600 seconds"), std::string::npos);
}

// Offers a run of articles to A and checks every one was taken.
void feed_run(torva_server& a, int first, int last) {
  ASSERT_EQ(stream_in(a, articles(first, last)), last - first + 1) << a.log();
}

// What a kill between an article's index record and the link to it leaves
// (the two writes reach the file apart): the newest record is in dbi.idx,
// its group's record before it still ends the group's chain. A kill at that
// moment is rare; every kill here is made to land there.
void cut_newest_link(const torva_server& s) {
  std::string path = s.dir.file("work/dbi.idx");
  std::string idx = read_file(path);
  auto gid_at = [&](size_t at) {
    auto byte = [&](size_t k) { return unsigned(static_cast<unsigned char>(idx[at + k])); };
    return (byte(2) | byte(3) << 8) | (byte(15) >> 4) << 16;
  };
  size_t records = idx.size() / 20;
  if (records < 2) return;
  size_t newest = (records - 1) * 20;
  for (size_t at = newest; at >= 20;) {
    at -= 20;
    if (gid_at(at) != gid_at(newest)) continue;
    idx.replace(at + 16, 4, 4, '\xff');
    s.dir.write("work/dbi.idx", idx);
    return;
  }
}

void restart(torva_server& s, bool kill_it) {
  if (kill_it) {
    kill(s.pid, SIGKILL);
    ASSERT_TRUE(s.wait_exit(10000));
    cut_newest_link(s);
  } else {
    ASSERT_TRUE(s.stop());
  }
  s.start();
  int fd = s.connect();
  ASSERT_GE(fd, 0);
  close(fd);
}

TEST(live_e2e, no_acknowledged_article_is_lost_while_the_peer_and_the_server_restart) {
  torva_server b, a;
  start_peer(b);
  start_live(a, b, "  live_nchan 2\n", "RING_SIZE 5\n");
  ASSERT_TRUE(linked(a)) << a.log();
  // The peer dies twice while articles come; each time A is stopped in
  // order afterwards, so its links open again at its start.
  feed_run(a, 1, 2000);
  restart(b, true);
  feed_run(a, 2001, 4000);
  restart(a, false);
  feed_run(a, 4001, 6000);
  restart(b, true);
  restart(a, false);
  feed_run(a, 6001, 7500);
  // Articles queued while the links were busy go at the next pass that
  // raises the feed's wanted score; a start runs that pass at once.
  restart(a, false);
  const std::vector<std::string> before_kill = ids_of(1, 7500);
  ASSERT_TRUE(wait_until([&] { return held_ids(b, before_kill).size() == before_kill.size(); },
                         180000))
      << held_ids(b, before_kill).size() << "\n" << a.log() << "\n--- peer ---\n" << log_problems(b.log());
  // A is killed while it feeds: what was in flight on its links is in
  // its log of offers, and goes out after the start.
  feed_run(a, 7501, 10000);
  restart(a, true);
  const std::vector<std::string> all = ids_of(1, 10000);
  size_t held = 0;
  wait_until(
      [&] {
        held = held_ids(b, all).size();
        return held == all.size();
      },
      60000);
  EXPECT_EQ(held, all.size()) << a.log();
  // What B holds is what A holds, byte for byte.
  std::map<std::string, std::string> at_a = texts_of(a, all), at_b = texts_of(b, all);
  EXPECT_EQ(at_a.size(), all.size());
  EXPECT_EQ(at_b.size(), held);
  for (auto& [id, text] : at_b) EXPECT_EQ(text, at_a[id]) << id;
}

}  // namespace
