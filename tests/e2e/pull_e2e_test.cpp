// End-to-end: a downstream server D whose upstream is pulled over several
// links at once. With a second torva U as the upstream: every article of
// every group arrives once over four links and reads back as U has it; a
// login's password never reaches D's log; a new group starts with its 2000
// newest articles and percent= keeps the oldest share. Against an upstream
// that answers as INN does: the links ask for reading first, keep several
// ARTICLE requests in flight, share a big group's numbers so that each
// article is asked for once, list a sparse group in growing steps, and a
// daily limit stops a big group with the mark before what was not fetched.
// With a scripted upstream for the faults: gaps and missing articles are
// passed over, a failure answer or a cut mid-window closes the link with the
// mark before the first article not settled and the next link goes on from
// there, an upstream without XOVER is listed by STAT, a GROUP range wider
// than what exists is listed in few steps, a failure answer to GROUP or
// ARTICLE keeps the group wanted, and a silent link is closed after 120
// seconds and another opens while groups are wanted.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/manager_link.h"
#include "tests/e2e/torva_server.h"
#include "upstream/pull.h"
#include "tests/e2e/upstream_servers.h"
#include "tests/support/inn_peer.h"
#include "tests/support/tcp_client.h"
#include "tests/support/tmpdir.h"

namespace {

// Every line reaches the log at once, with the pull links' debug lines.
const std::string pull_log =
    "LOGLVL flush\nDEBUG pull:\nDEBUG_ROTATE 100000000\nDEBUG_ROTATE_IN 100000000\n"
    "DEBUG_ROTATE_OUT 100000000\n";

void start_upstream(torva_server& u, const std::vector<std::string>& groups) {
  u.configure(open_rules, "MYNAME upstream.test\nCACHEDALL true\n");
  u.dir.write("work/active.dat", active_of(groups, true));
  u.start();
}

// D pulling from the host over the links the PULL1 words give.
void start_downstream(torva_server& d, int port, const std::vector<std::string>& groups,
                      const std::string& pull1, const std::string& login = "") {
  d.configure(open_rules, "MYNAME down.test\nCACHE_ONGROUP true\n" + pull_log +
                              "NNTP_FEEDER 127.0.0.1:" + std::to_string(port) + login +
                              "\nPULL true\nPULL1 " + pull1 + "\n");
  d.dir.write("work/active.dat", active_of(downstream_groups(groups), false));
  d.start();
}

// Opens the groups as a reader: the requests that queue them.
void open_groups(torva_server& d, const std::vector<std::string>& groups) {
  int fd = d.connect();
  ASSERT_GE(fd, 0);
  tcp_read_line(fd, 5000);
  for (auto& g : groups) EXPECT_EQ(ask(fd, "GROUP " + g + "\r\n").substr(0, 4), "211 ") << g;
  close(fd);
}

// The marks of upto_%d.dat as integers.
std::vector<uint32_t> marks(const torva_server& d, int site) {
  std::string file = read_file(d.dir.file("work/upto_" + std::to_string(site) + ".dat"));
  std::vector<uint32_t> out;
  for (size_t at = 0; at + 4 <= file.size(); at += 4) {
    auto b = [&](size_t i) { return uint32_t(static_cast<unsigned char>(file[at + i])); };
    out.push_back(b(0) | b(1) << 8 | b(2) << 16 | b(3) << 24);
  }
  return out;
}

int count_of(const std::vector<uint32_t>& values, uint32_t v) {
  return int(std::count(values.begin(), values.end(), v));
}

TEST(pull_e2e, four_links_store_every_article_of_the_upstream_once) {
  torva_server u, d;
  const std::vector<std::string> groups = {"g1", "g2", "g3", "g4", "g5", "g6", "g7", "g8"};
  start_upstream(u, groups);
  std::vector<std::string> all;
  for (auto& g : groups)
    for (auto& a : articles_of(g, 1, 60)) all.push_back(a);
  ASSERT_EQ(stream_in(u, all), int(all.size()));
  start_downstream(d, u.port, groups, "con=4");
  open_groups(d, groups);
  for (auto& g : groups)
    ASSERT_TRUE(wait_until([&] { return held(d, g) == 60; }, 60000)) << g << "\n" << d.log();

  // Four links, never a fifth; each group walked by one of them.
  const std::string log = d.log();
  EXPECT_NE(log.find("pull: [4] "), std::string::npos);
  EXPECT_EQ(log.find("pull: [5] "), std::string::npos);
  for (auto& g : groups) EXPECT_NE(log.find("-> GROUP " + g + "\n"), std::string::npos) << g;
  // Each group's mark is U's high (numbers 2 .. 61).
  EXPECT_TRUE(wait_until([&] { return count_of(marks(d, 0), 61) == 8; }, 10000));

  int fu = u.connect(), fd = d.connect();
  ASSERT_GE(fu, 0);
  ASSERT_GE(fd, 0);
  tcp_read_line(fu, 5000);
  tcp_read_line(fd, 5000);
  for (auto& g : groups) {
    ask(fd, "GROUP " + g + "\r\n");
    std::string xover = ask_all(fd, "XOVER 1-1000\r\n");
    for (int k = 1; k <= 60; k++) EXPECT_EQ(occurrences(xover, article_id(g, k)), 1) << g << k;
    for (int k : {1, 30, 60}) {
      std::string at_u = comparable(ask_all(fu, "ARTICLE " + article_id(g, k) + "\r\n"));
      ASSERT_FALSE(at_u.empty());
      EXPECT_EQ(comparable(ask_all(fd, "ARTICLE " + article_id(g, k) + "\r\n")), at_u) << g << k;
    }
  }
  close(fu);
  close(fd);
}

// Lines far longer than D's input buffer arrive whole over the links; an
// article over D's size limit because of one long line is refused as a
// whole, and the articles after it still come.
TEST(pull_e2e, long_lines_arrive_whole_and_an_article_over_the_limit_is_refused_whole) {
  torva_server u, d;
  start_upstream(u, {"g1", "g2"});
  std::vector<std::string> articles;
  for (const std::string g : {"g1", "g2"}) {
    articles.push_back(make_article(g, 1));
    articles.push_back(long_line_article(g, 2));
    articles.push_back(make_article(g, 3, 400) + std::string(300000, 'z') + "\r\n");
    articles.push_back(long_line_article(g, 4));
    articles.push_back(make_article(g, 5));
  }
  ASSERT_EQ(stream_in(u, articles), 10);
  d.configure(open_rules, "MYNAME down.test\nCACHE_ONGROUP true\nITEM_MAX 250000\n" + pull_log +
                              "NNTP_FEEDER 127.0.0.1:" + std::to_string(u.port) +
                              "\nPULL true\nPULL1 con=2\n");
  d.dir.write("work/active.dat", active_of(downstream_groups({"g1", "g2"}), false));
  d.start();
  open_groups(d, {"g1", "g2"});
  ASSERT_TRUE(wait_until([&] { return count_of(marks(d, 0), 6) == 2; }, 60000)) << d.log();
  int fu = u.connect(), fd = d.connect();
  ASSERT_GE(fu, 0);
  ASSERT_GE(fd, 0);
  tcp_read_line(fu, 5000);
  tcp_read_line(fd, 5000);
  for (const std::string g : {"g1", "g2"}) {
    EXPECT_EQ(held(d, g), 4) << g;
    EXPECT_EQ(ask(fd, "STAT " + article_id(g, 3) + "\r\n").substr(0, 4), "430 ") << g;
    for (int k : {1, 2, 4, 5}) {
      std::string at_u = comparable(ask_all(fu, "ARTICLE " + article_id(g, k) + "\r\n"));
      ASSERT_FALSE(at_u.empty()) << g << k;
      std::string at_d = comparable(ask_all(fd, "ARTICLE " + article_id(g, k) + "\r\n"));
      EXPECT_TRUE(at_d == at_u) << g << k << ": " << at_d.size() << " against " << at_u.size();
    }
  }
  close(fu);
  close(fd);
}

// U asks for a users.dat login; D's site line carries it.
TEST(pull_e2e, the_login_password_never_reaches_the_log) {
  torva_server u, d;
  start_upstream(u, {"g1"});
  ASSERT_EQ(stream_in(u, articles_of("g1", 1, 5)), 5);
  ASSERT_TRUE(restart_with_login(u));
  start_downstream(d, u.port, {"g1"}, "con=1", " * bob secret");
  open_groups(d, {"g1"});
  ASSERT_TRUE(wait_until([&] { return held(d, "g1") == 5; }, 60000)) << d.log();
  ASSERT_TRUE(d.stop());
  const std::string log = d.log();
  EXPECT_NE(log.find("-> AUTHINFO USER bob"), std::string::npos) << log;
  EXPECT_NE(log.find("-> AUTHINFO PASS XXXXX"), std::string::npos) << log;
  EXPECT_EQ(log.find("secret"), std::string::npos) << log;
}

TEST(pull_e2e, a_new_group_starts_with_its_newest_2000_and_percent_keeps_the_oldest_share) {
  torva_server u, all, part;
  start_upstream(u, {"g1"});
  ASSERT_EQ(stream_in(u, articles_of("g1", 1, 2500, 300)), 2500);
  // U numbers them 2 .. 2501.
  start_downstream(all, u.port, {"g1"}, "con=1");
  start_downstream(part, u.port, {"g1"}, "percent=20");
  open_groups(all, {"g1"});
  open_groups(part, {"g1"});
  ASSERT_TRUE(wait_until([&] { return held(all, "g1") == 2000; }, 120000)) << all.log();
  ASSERT_TRUE(wait_until([&] { return held(part, "g1") == 500; }, 120000)) << part.log();
  std::string log = all.log();
  EXPECT_NE(log.find("Correcting upto to limit maxold from 1 to 501"), std::string::npos) << log;
  EXPECT_NE(log.find("Pulling from 502 to 2501 (up to 2000 new)"), std::string::npos);
  EXPECT_NE(log.find("-> XOVER 502-1001\n"), std::string::npos);
  log = part.log();
  EXPECT_NE(log.find("Limiting to 20% of items, ignoring 2000 items, sucking to 501 of 2500"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Pulling from 2 to 501 (up to 500 new)"), std::string::npos);
  // The 500 oldest: article 1 is there and article 501 is not.
  int fd = part.connect();
  ASSERT_GE(fd, 0);
  tcp_read_line(fd, 5000);
  EXPECT_EQ(ask(fd, "STAT " + article_id("g1", 1) + "\r\n").substr(0, 4), "223 ");
  EXPECT_EQ(ask(fd, "STAT " + article_id("g1", 500) + "\r\n").substr(0, 4), "223 ");
  EXPECT_EQ(ask(fd, "STAT " + article_id("g1", 501) + "\r\n").substr(0, 4), "430 ");
  close(fd);
  EXPECT_EQ(count_of(marks(part, 0), 501), 1);
}

// The highest mark of the site's file, 0 when none is written.
uint32_t top_mark(const torva_server& d) {
  std::vector<uint32_t> m = marks(d, 0);
  return m.empty() ? 0 : *std::max_element(m.begin(), m.end());
}

// ---- Against an INN-like upstream ------------------------------------------------------

// What the links asked of the INN-like upstream: per article number how
// often ARTICLE named it and how often an XOVER range held it, and the
// connections that sent ARTICLE requests.
struct asks {
  std::map<int, int> article, listed;
  std::set<int> fetching;
  int xovers = 0;
};

asks asks_of(inn_peer& inn) {
  asks a;
  const std::vector<std::string> lines = inn.lines();
  const std::vector<int> on = inn.line_connections();
  for (size_t i = 0; i < lines.size(); i++) {
    const std::string& line = lines[i];
    if (line.rfind("ARTICLE ", 0) == 0) {
      a.article[std::atoi(line.c_str() + 8)]++;
      a.fetching.insert(on[i]);
    } else if (line.rfind("XOVER ", 0) == 0) {
      a.xovers++;
      long from = std::atol(line.c_str() + 6);
      size_t dash = line.find('-');
      long to = dash == std::string::npos ? from : std::atol(line.c_str() + dash + 1);
      for (long n = from; n <= to && n <= 200000; n++)
        if (inn.groups[0].articles.count(int(n))) a.listed[int(n)]++;
    }
  }
  return a;
}

// The INN-like upstream holding g1's articles of the given number ranges,
// of about size bytes, started; D pulling g1 from it with the PULL1 words,
// asked for by a reader.
void pull_from_inn(inn_peer& inn, torva_server& d, const std::vector<std::pair<int, int>>& ranges, size_t size,
                   const std::string& pull1) {
  inn.groups = {{"g1", {}}};
  for (auto [first, last] : ranges)
    for (int k = first; k <= last; k++) inn.groups[0].articles[k] = make_article("g1", k, size);
  ASSERT_TRUE(inn.start());
  start_downstream(d, inn.port, {"g1"}, pull1);
  open_groups(d, {"g1"});
}

// Every article of g1 from first to last, each step-th, is on D.
void expect_held(torva_server& d, int first, int last, int step) {
  int fd = d.connect();
  ASSERT_GE(fd, 0);
  tcp_read_line(fd, 5000);
  for (int k = first; k <= last; k += step)
    EXPECT_EQ(ask(fd, "STAT " + article_id("g1", k) + "\r\n").substr(0, 4), "223 ") << k;
  close(fd);
}

// The upstream holds its first ARTICLE answer until eight ARTICLE
// requests have come: a link that waited for each answer would never have
// more than one waiting.
TEST(pull_e2e, a_link_keeps_article_requests_in_flight_and_asks_for_each_once) {
  inn_peer inn;
  inn.hold_articles = 8;
  torva_server d;
  pull_from_inn(inn, d, {{1, 40}}, 600, "con=1");
  ASSERT_TRUE(wait_until([&] { return held(d, "g1") == 40; }, 30000)) << d.log();
  EXPECT_GE(inn.most_waiting.load(), 8);
  EXPECT_EQ(inn.count("XOVER 1-40"), 1);
  EXPECT_EQ(inn.count("NEXT"), 0);
  const asks a = asks_of(inn);
  for (int k = 1; k <= 40; k++) EXPECT_EQ(a.article.count(k) ? a.article.at(k) : 0, 1) << k;
  EXPECT_TRUE(wait_until([&] { return count_of(marks(d, 0), 40) == 1; }, 10000));
}

// A feed peer has offered one of the group's articles (CHECK, 238) and
// sends nothing more: the link fetches it all the same, since that other
// transfer may never come, and the mark passes it only once it is stored.
TEST(pull_e2e, an_article_a_feed_peer_is_offering_is_fetched_all_the_same) {
  inn_peer inn;
  inn.groups = {{"g1", {}}};
  for (int k = 1; k <= 10; k++) inn.groups[0].articles[k] = make_article("g1", k, 600);
  ASSERT_TRUE(inn.start());
  torva_server d;
  start_downstream(d, inn.port, {"g1"}, "con=1");
  int peer = d.connect();
  ASSERT_GE(peer, 0);
  tcp_read_line(peer, 5000);
  ASSERT_EQ(ask(peer, "MODE STREAM\r\n").substr(0, 4), "203 ");
  ASSERT_EQ(ask(peer, "CHECK " + article_id("g1", 5) + "\r\n").substr(0, 4), "238 ");
  open_groups(d, {"g1"});
  EXPECT_TRUE(wait_until([&] { return count_of(marks(d, 0), 10) == 1; }, 30000)) << d.log();
  EXPECT_EQ(held(d, "g1"), 10);
  expect_held(d, 1, 10, 1);
  close(peer);
}

// One group of 1200 articles and three links: the first link selects it
// and the two others it opens take shares of what it has not listed yet.
// Every number is listed once and every article asked for once, each
// link fetches, and the mark ends at the high end. The upstream answers
// after 2 ms a turn, so that the first link cannot finish alone before the
// others are there.
TEST(pull_e2e, a_big_group_is_shared_over_the_links_and_each_article_asked_for_once) {
  inn_peer inn;
  inn.turn_us = 2000;
  const int n = 1200;
  torva_server d;
  pull_from_inn(inn, d, {{1, n}}, 300, "con=3 maxitems=100000");
  ASSERT_TRUE(wait_until([&] { return held(d, "g1") == n; }, 60000)) << d.log();
  EXPECT_TRUE(wait_until([&] { return count_of(marks(d, 0), n) == 1; }, 10000));
  const asks a = asks_of(inn);
  for (int k = 1; k <= n; k++) {
    EXPECT_EQ(a.article.count(k) ? a.article.at(k) : 0, 1) << k;
    EXPECT_EQ(a.listed.count(k) ? a.listed.at(k) : 0, 1) << k;
  }
  EXPECT_EQ(a.fetching.size(), 3u);
  EXPECT_EQ(inn.connections(), 3);
  EXPECT_NE(d.log().find("Taking "), std::string::npos);
}

// Five articles, then none for 100,000 numbers, then 3000: the empty
// stretch is listed in growing steps, and the step that meets the full
// stretch brings more lines than a link takes at once: it takes 2000 and
// lists the rest again. Every article comes once.
TEST(pull_e2e, a_sparse_group_is_listed_in_growing_steps_and_a_full_answer_in_parts) {
  inn_peer inn;
  torva_server d;
  pull_from_inn(inn, d, {{1, 5}, {100001, 103000}}, 300, "con=1 maxitems=1000000");
  ASSERT_TRUE(wait_until([&] { return held(d, "g1") == 3005; }, 60000)) << d.log();
  EXPECT_TRUE(wait_until([&] { return count_of(marks(d, 0), 103000) == 1; }, 10000));
  const asks a = asks_of(inn);
  EXPECT_EQ(a.article.size(), 3005u);
  for (auto& [k, times] : a.article) EXPECT_EQ(times, 1) << k;
  EXPECT_LE(a.xovers, 15) << a.xovers;
}

// mb=1 on a group of 2000 articles of 3 KB: the link stops at the first
// listing after about a megabyte, with the mark on the last article
// stored and every article below it stored.
TEST(pull_e2e, a_daily_limit_stops_a_big_group_with_the_mark_before_what_was_not_fetched) {
  inn_peer inn;
  torva_server d;
  pull_from_inn(inn, d, {{1, 2000}}, 3000, "con=1 mb=1 maxitems=100000");
  ASSERT_TRUE(wait_log(d, "Daily limit exceeded", 30000)) << d.log();
  ASSERT_TRUE(wait_log(d, "Closing link to enforce limit", 30000)) << d.log();
  const int got = held(d, "g1");
  EXPECT_GT(got, 300);
  EXPECT_LT(got, 1000);
  EXPECT_EQ(top_mark(d), uint32_t(got));
  expect_held(d, 1, got, 1);
  EXPECT_TRUE(d.stop());
}

// D is killed with SIGKILL half-way through a big group and started
// again. The mark it left is below the first article it had not stored,
// the walk after the restart starts above it, and only what was in flight
// at the kill is asked for twice (what was stored after the last mark the
// history passes over); in the end every article is there.
TEST(pull_e2e, a_kill_mid_group_loses_nothing_and_asks_again_only_what_was_in_flight) {
  inn_peer inn;
  inn.turn_us = 5000;
  const int n = 10000;
  torva_server d;
  pull_from_inn(inn, d, {{1, n}}, 300, "con=1 maxitems=100000");
  // The mark moves once a second: the kill comes after it moved.
  ASSERT_TRUE(wait_until([&] { return top_mark(d) >= 600; }, 60000)) << d.log();
  kill(d.pid, SIGKILL);
  ASSERT_TRUE(d.wait_exit(10000));
  const uint32_t mark = top_mark(d);
  ASSERT_LT(mark, uint32_t(n)) << "the group ended before the kill";
  const size_t before = inn.lines().size();

  d.start();
  open_groups(d, {"g1"});
  ASSERT_TRUE(wait_until([&] { return held(d, "g1") == n; }, 60000)) << d.log();
  EXPECT_TRUE(wait_until([&] { return top_mark(d) == uint32_t(n); }, 10000));
  const std::vector<std::string> lines = inn.lines();
  std::map<int, int> asked;
  bool first_xover = true;
  for (size_t i = 0; i < lines.size(); i++) {
    const std::string& line = lines[i];
    if (line.rfind("ARTICLE ", 0) == 0) {
      int k = std::atoi(line.c_str() + 8);
      asked[k]++;
      if (i >= before) {
        EXPECT_GT(k, int(mark)) << line;
      }
    } else if (i >= before && line.rfind("XOVER ", 0) == 0 && first_xover) {
      EXPECT_EQ(std::atoi(line.c_str() + 6), int(mark) + 1) << line;
      first_xover = false;
    }
  }
  EXPECT_EQ(asked.size(), size_t(n));
  int twice = 0;
  for (auto& [k, times] : asked) {
    EXPECT_LE(times, 2) << k;
    if (times == 2) twice++;
  }
  EXPECT_LE(twice, PULL_WINDOW) << "asked again past what was in flight";
  expect_held(d, 1, n, 97);
  EXPECT_TRUE(d.stop());
}

// ---- A scripted upstream --------------------------------------------------------------

// Accepts connections one after another on a loopback port, greets them,
// answers MODE READER and every later line through the script, which is
// told the connection's number (1, 2, ...). A reply ending in "<close>"
// ends the connection after what comes before it: no more is answered,
// and what the link sends on is taken down unanswered until it closes
// (closing with unread requests would reset the connection, and the link
// might lose answers already sent). Remembers those lines, the connection
// of each and when each connection came.
struct scripted_upstream {
  int listener = -1;
  int port = 0;
  std::atomic<bool> done{false};
  std::mutex m;
  std::vector<std::string> received;
  std::vector<int> received_on;
  std::vector<std::chrono::steady_clock::time_point> accepted;
  std::function<std::string(const std::string&, int)> script;
  std::thread worker;

  explicit scripted_upstream(std::function<std::string(const std::string&, int)> s)
      : script(std::move(s)) {
    listener = tcp_listen_any(&port);
    worker = std::thread([this] { run(); });
  }
  ~scripted_upstream() {
    done = true;
    worker.join();
    if (listener >= 0) close(listener);
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(m);
    return received;
  }
  // The lines that came on the connection.
  std::vector<std::string> lines_on(int connection) {
    std::lock_guard<std::mutex> lock(m);
    std::vector<std::string> out;
    for (size_t i = 0; i < received.size(); i++)
      if (received_on[i] == connection) out.push_back(received[i]);
    return out;
  }
  size_t connections() {
    std::lock_guard<std::mutex> lock(m);
    return accepted.size();
  }

  void run() {
    while (!done) {
      pollfd p{listener, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      int fd = accept(listener, nullptr, nullptr);
      if (fd < 0) continue;
      int number;
      {
        std::lock_guard<std::mutex> lock(m);
        accepted.push_back(std::chrono::steady_clock::now());
        number = int(accepted.size());
      }
      tcp_send(fd, "200 scripted upstream\r\n");
      serve(fd, number);
      close(fd);
    }
  }

  // Takes down the complete lines of the buffer, unanswered.
  void note(std::string& buffer, int number) {
    std::lock_guard<std::mutex> lock(m);
    for (size_t end = buffer.find("\r\n"); end != std::string::npos; end = buffer.find("\r\n")) {
      received.push_back(buffer.substr(0, end));
      received_on.push_back(number);
      buffer.erase(0, end + 2);
    }
  }

  void drain(int fd, std::string& buffer, int number) {
    shutdown(fd, SHUT_WR);
    char chunk[4096];
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done && std::chrono::steady_clock::now() < until) {
      note(buffer, number);
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      ssize_t n = recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return;
      buffer.append(chunk, size_t(n));
    }
  }

  void serve(int fd, int number) {
    std::string buffer;
    char chunk[4096];
    while (!done) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      ssize_t n = recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return;
      buffer.append(chunk, size_t(n));
      for (size_t end = buffer.find("\r\n"); end != std::string::npos; end = buffer.find("\r\n")) {
        std::string line = buffer.substr(0, end);
        buffer.erase(0, end + 2);
        // Every link asks for reading first; the script sees what follows.
        if (line == "MODE READER") {
          tcp_send(fd, "200 reader\r\n");
          continue;
        }
        {
          std::lock_guard<std::mutex> lock(m);
          received.push_back(line);
          received_on.push_back(number);
        }
        std::string reply = script(line, number);
        const std::string cut = "<close>";
        if (reply.size() >= cut.size() && reply.compare(reply.size() - cut.size(), cut.size(), cut) == 0) {
          if (reply.size() > cut.size()) tcp_send(fd, reply.substr(0, reply.size() - cut.size()));
          drain(fd, buffer, number);
          return;
        }
        if (!reply.empty()) tcp_send(fd, reply);
      }
    }
  }
};

std::string article_reply(int n) {
  return "220 " + std::to_string(n) + " " + article_id("g1", n) + "\r\n" + make_article("g1", n) +
         ".\r\n";
}

// The overview line of article n of g1.
std::string overview_line(int n, const std::string& references = "") {
  return std::to_string(n) + "\tarticle " + std::to_string(n) + "\tp@origin.test\t" + date_now() + "\t" +
         article_id("g1", n) + "\t" + references + "\t600\t10\r\n";
}

const std::string xover_ok = "224 Overview information follows\r\n";

// The XOVER answer for "XOVER a-b" over the numbers g1 holds, in their
// order.
std::string xover_reply(const std::string& line, const std::vector<int>& numbers) {
  long from = std::atol(line.c_str() + 6);
  long to = std::atol(line.c_str() + line.find('-') + 1);
  std::string text;
  for (int n : numbers)
    if (n >= from && n <= to) text += overview_line(n);
  if (text.empty()) return "423 No articles in " + line.substr(6) + "\r\n";
  return xover_ok + text + ".\r\n";
}

// The answer of an upstream whose answer to GROUP g1 is group_line and
// which holds the numbers of g1: XOVER, STAT and ARTICLE by number.
std::string g1_answer(const std::string& line, const std::string& group_line, const std::vector<int>& numbers) {
  if (line == "GROUP g1") return group_line;
  if (line.rfind("XOVER ", 0) == 0) return xover_reply(line, numbers);
  if (line.rfind("STAT ", 0) == 0) {
    int n = std::atoi(line.c_str() + 5);
    if (std::count(numbers.begin(), numbers.end(), n)) return "223 " + std::to_string(n) + " " + article_id("g1", n) + " status\r\n";
    return "423 No such article number " + std::to_string(n) + "\r\n";
  }
  if (line.rfind("ARTICLE ", 0) == 0) return article_reply(std::atoi(line.c_str() + 8));
  return "500 what\r\n";
}

// D pulling g1 from the scripted upstream with the PULL1 words, asked for
// by a reader.
void pull_from(torva_server& d, const scripted_upstream& peer, const std::string& pull1) {
  ASSERT_GT(peer.port, 0);
  start_downstream(d, peer.port, {"g1"}, pull1);
  open_groups(d, {"g1"});
}

// g1 holds 10 .. 14. Each case changes some answers: gaps and articles
// missing upstream are passed over; an XOVER answer in any order, with a
// number twice or out of the range, or a line longer than a record, lists
// each article once; a failure answer, a lost sync or a cut (also in the
// middle of an XOVER answer) closes the link, and the mark stays before the
// first article not settled; an upstream without XOVER is listed by STAT.
TEST(pull_e2e, faulty_answers_keep_the_mark_before_the_first_article_not_settled) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string&)> special;  // "" for the usual answer
    std::vector<int> stored;  // articles D ends with
    uint32_t mark;            // 0: none written
    const char* logged;       // the link's closing line, or a line it writes
    bool closes;
  };
  const std::vector<int> all = {10, 11, 12, 13, 14};
  const Case cases[] = {
      {"gaps and a missing article",
       [](const std::string& line) -> std::string {
         if (line.rfind("XOVER ", 0) == 0) return xover_reply(line, {10, 12, 14});
         if (line == "ARTICLE 12") return "423 No such article number 12\r\n";
         return "";
       },
       {10, 14}, 14, "Missing article", false},
      {"busy on XOVER",
       [](const std::string& line) -> std::string {
         return line.rfind("XOVER ", 0) == 0 ? "503 timeout\r\n" : "";
       },
       {}, 0, "XOVER response 503 timeout", true},
      {"busy on an article in the window",
       [](const std::string& line) -> std::string {
         return line == "ARTICLE 12" ? "503 program fault\r\n" : "";
       },
       {10, 11}, 11, "ARTICLE response 503 program fault", true},
      {"lost sync",
       [](const std::string& line) -> std::string {
         return line == "ARTICLE 11" ? "211 5 10 14 g1\r\n" : "";
       },
       {10}, 10, "Lost sync, will close connection", true},
      {"listed out of order, twice and out of the range",
       [](const std::string& line) -> std::string {
         if (line.rfind("XOVER ", 0) != 0) return "";
         return xover_ok + overview_line(14) + overview_line(10) + overview_line(12) + overview_line(12) +
                overview_line(99) + overview_line(11) + overview_line(13) + ".\r\n";
       },
       {10, 11, 12, 13, 14}, 14, "Thats all we want from that group", false},
      {"an overview line longer than a record",
       [](const std::string& line) -> std::string {
         if (line.rfind("XOVER ", 0) != 0) return "";
         return xover_ok + overview_line(10) + overview_line(11) +
                overview_line(12, "<" + std::string(40000, 'r') + "@refs.test>") + overview_line(13) +
                overview_line(14) + ".\r\n";
       },
       {10, 11, 12, 13, 14}, 14, "Thats all we want from that group", false},
      {"cut in an XOVER answer given out of order",
       [](const std::string& line) -> std::string {
         if (line.rfind("XOVER ", 0) != 0) return "";
         return xover_ok + overview_line(14) + overview_line(13) + "<close>";
       },
       {}, 0, "Channel closed", true},
      {"no XOVER, gaps by STAT",
       [](const std::string& line) -> std::string {
         if (line.rfind("XOVER ", 0) == 0) return "500 What?\r\n";
         if (line == "STAT 11") return "423 No such article number 11\r\n";
         if (line == "STAT 12") return "430 No such article\r\n";
         return "";
       },
       {10, 13, 14}, 14, "XOVER not understood (500 What?), listing by STAT", false},
      {"no XOVER, busy on STAT",
       [](const std::string& line) -> std::string {
         if (line.rfind("XOVER ", 0) == 0) return "500 What?\r\n";
         if (line == "STAT 11") return "503 busy\r\n";
         return "";
       },
       {}, 0, "Bad response to stat, closing link (503 busy)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scripted_upstream peer([&](const std::string& line, int) -> std::string {
      std::string special = c.special(line);
      return special.empty() ? g1_answer(line, "211 5 10 14 g1\r\n", all) : special;
    });
    torva_server d;
    pull_from(d, peer, "con=1");
    ASSERT_TRUE(wait_log(d, c.logged, 30000)) << d.log();
    // A link closes in the step that logs why; a link that goes on ends
    // the group with the mark at its high end.
    if (!c.closes) {
      ASSERT_TRUE(wait_until([&] { return top_mark(d) == c.mark; }, 30000)) << d.log();
    }
    EXPECT_TRUE(wait_until([&] { return held(d, "g1") == int(c.stored.size()); }, 10000)) << d.log();
    for (int k : all) {
      bool kept = std::count(c.stored.begin(), c.stored.end(), k) > 0;
      EXPECT_EQ(stat_code(d, article_id("g1", k)), kept ? "223 " : "430 ") << k;
    }
    EXPECT_EQ(top_mark(d), c.mark) << d.log();
    // A long overview line is taken in pieces, not thrown away.
    EXPECT_EQ(d.log().find("Record too big"), std::string::npos);
    EXPECT_TRUE(d.stop());
  }
}

// The first connection is cut when article 12 is asked for, with the
// requests after it in flight. The mark stays at 11; the link the 10-second
// step opens again lists from 12 on, asks for none of 1 .. 11 again, and
// brings the rest.
TEST(pull_e2e, a_cut_mid_window_keeps_the_mark_before_what_was_in_flight) {
  std::vector<int> all;
  for (int k = 1; k <= 30; k++) all.push_back(k);
  scripted_upstream peer([&](const std::string& line, int connection) -> std::string {
    if (line == "ARTICLE 12" && connection == 1) return "<close>";
    return g1_answer(line, "211 30 1 30 g1\r\n", all);
  });
  torva_server d;
  pull_from(d, peer, "con=1");
  ASSERT_TRUE(wait_log(d, "Channel closed", 30000)) << d.log();
  EXPECT_TRUE(wait_until([&] { return top_mark(d) == 11; }, 5000)) << top_mark(d);
  EXPECT_EQ(held(d, "g1"), 11);
  // Articles past 12 were asked for before the answer to 12.
  std::vector<std::string> first = peer.lines_on(1);
  EXPECT_NE(std::find(first.begin(), first.end(), "ARTICLE 16"), first.end());

  ASSERT_TRUE(wait_until([&] { return held(d, "g1") == 30; }, 30000)) << d.log();
  EXPECT_TRUE(wait_until([&] { return top_mark(d) == 30; }, 5000)) << top_mark(d);
  std::vector<std::string> second = peer.lines_on(2);
  ASSERT_GE(second.size(), 2u);
  EXPECT_EQ(second[0], "GROUP g1");
  EXPECT_EQ(second[1], "XOVER 12-30");
  for (const std::string& line : second)
    if (line.rfind("ARTICLE ", 0) == 0) {
      EXPECT_GE(std::atoi(line.c_str() + 8), 12) << line;
    }
  EXPECT_TRUE(d.stop());
}

// The upstream holds 1 .. 20 and D takes them all. Then it numbers the
// group anew: 1 .. 8, where 1 .. 5 are five of the articles D holds and 6
// .. 8 are new. At the next update D sees the numbers end below its mark,
// lists the group again from the start and asks for the three new articles
// only.
TEST(pull_e2e, a_group_numbered_anew_is_listed_again_and_only_new_articles_come) {
  std::atomic<bool> renumbered{false};
  // Article k of g1 at number n: itself before, then 1 .. 5 as they were
  // and the new 101 .. 103 at 6 .. 8.
  auto at = [&](int n) { return !renumbered || n <= 5 ? n : 95 + n; };
  scripted_upstream peer([&](const std::string& line, int) -> std::string {
    const int high = renumbered ? 8 : 20;
    if (line == "GROUP g1") return "211 " + std::to_string(high) + " 1 " + std::to_string(high) + " g1\r\n";
    if (line.rfind("XOVER ", 0) == 0) {
      long from = std::atol(line.c_str() + 6), to = std::atol(line.c_str() + line.find('-') + 1);
      std::string text;
      for (long n = from; n <= to && n <= high; n++) {
        std::string entry = overview_line(int(n));
        entry.replace(entry.find(article_id("g1", int(n))), article_id("g1", int(n)).size(), article_id("g1", at(int(n))));
        text += entry;
      }
      return text.empty() ? "423 No articles\r\n" : xover_ok + text + ".\r\n";
    }
    if (line.rfind("ARTICLE ", 0) == 0) {
      int n = std::atoi(line.c_str() + 8);
      return "220 " + std::to_string(n) + " " + article_id("g1", at(n)) + "\r\n" + make_article("g1", at(n)) + ".\r\n";
    }
    return "500 what\r\n";
  });
  torva_server d;
  pull_from(d, peer, "con=1");
  ASSERT_TRUE(wait_until([&] { return top_mark(d) == 20; }, 30000)) << d.log();
  EXPECT_EQ(held(d, "g1"), 20);
  const size_t before = peer.lines().size();
  renumbered = true;
  // The manager's update: every cached group is fetched again.
  d.dir.write_private("work/kestrick.pass", manager_password + "\n");
  int fd = d.connect();
  ASSERT_GE(fd, 0);
  tcp_read_line(fd, 5000);
  EXPECT_EQ(manager_fcmd(fd, "update"), manager_done);
  close(fd);
  ASSERT_TRUE(wait_until([&] { return held(d, "g1") == 23; }, 30000)) << d.log();
  EXPECT_TRUE(wait_until([&] { return top_mark(d) == 8; }, 10000)) << top_mark(d);
  EXPECT_TRUE(wait_log(d, "Correcting upto from 20 to 0"));
  std::vector<std::string> lines = peer.lines();
  std::vector<std::string> asked;
  for (size_t i = before; i < lines.size(); i++)
    if (lines[i].rfind("ARTICLE ", 0) == 0) asked.push_back(lines[i]);
  EXPECT_EQ(asked, (std::vector<std::string>{"ARTICLE 6", "ARTICLE 7", "ARTICLE 8"}));
  for (int k : {101, 102, 103}) EXPECT_EQ(stat_code(d, article_id("g1", k)), "223 ") << k;
  EXPECT_TRUE(d.stop());
}

// GROUP says the group runs to 2,000,000,000 while it holds 1 .. 3: the
// empty numbers are listed in growing steps, a few dozen XOVER requests
// for the whole range, and the mark reaches the high end.
TEST(pull_e2e, a_group_range_wider_than_what_exists_is_listed_in_few_steps) {
  scripted_upstream peer([](const std::string& line, int) -> std::string {
    return g1_answer(line, "211 3 1 2000000000 g1\r\n", {1, 2, 3});
  });
  torva_server d;
  pull_from(d, peer, "con=1 maxitems=2000000000");
  ASSERT_TRUE(wait_until([&] { return top_mark(d) == 2000000000u; }, 30000)) << d.log();
  EXPECT_EQ(held(d, "g1"), 3);
  std::vector<std::string> lines = peer.lines();
  long xovers = std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("XOVER ", 0) == 0; });
  EXPECT_LE(xovers, 30);
  EXPECT_TRUE(d.stop());
}

// An upstream that answers as INN does: every reading command gets "401
// MODE-READER" until MODE READER, every reply comes in three writes. Each
// link switches it to reading after the greeting, and every article
// arrives.
TEST(pull_e2e, links_switch_an_inn_like_upstream_to_reading) {
  inn_peer inn;
  inn.groups = {{"g1", {}}, {"g2", {}}};
  for (auto& g : inn.groups)
    for (int k = 1; k <= 15; k++) g.articles[k] = make_article(g.name, k);
  ASSERT_TRUE(inn.start());
  torva_server d;
  start_downstream(d, inn.port, {"g1", "g2"}, "con=2");
  open_groups(d, {"g1", "g2"});
  for (const std::string g : {"g1", "g2"})
    ASSERT_TRUE(wait_until([&] { return held(d, g) == 15; }, 60000)) << g << "\n" << d.log();
  EXPECT_GE(inn.count("MODE READER"), 1);
  EXPECT_EQ(inn.count("MODE READER"), inn.connections());
  EXPECT_EQ(d.log().find("401 MODE-READER"), std::string::npos);
  inn.stop();
  for (const std::string& line : inn.lines()) EXPECT_EQ(line.find("AUTHINFO"), std::string::npos) << line;
}

// A failure answer to GROUP or ARTICLE (other than no such group or
// article) is logged with the site and the answer; the link closes, the mark
// stays and the group stays wanted, so a new link asks for it again. "No
// such group" passes the group over.
TEST(pull_e2e, a_group_that_fails_stays_wanted_and_no_such_group_is_passed_over) {
  struct Case {
    const char* name;
    const char* group1;   // the answer to GROUP g1
    const char* article;  // the answer to ARTICLE
    const char* logged;
    bool retried;
  };
  const Case cases[] = {
      {"busy", "503 Server busy\r\n", "", "GROUP response 503 Server busy", true},
      {"login wanted", "480 Authentication required\r\n", "", "GROUP response 480 Authentication required", true},
      {"article refused", "", "502 Permission denied\r\n", "ARTICLE response 502 Permission denied", true},
      {"no such group", "411 No such group g1\r\n", "", "GROUP response 411 No such group g1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scripted_upstream peer([&](const std::string& line, int) -> std::string {
      if (line == "GROUP g1" && *c.group1) return c.group1;
      if (line.rfind("GROUP ", 0) == 0) return "211 3 10 12 " + line.substr(6) + "\r\n";
      if (line.rfind("XOVER ", 0) == 0) return xover_reply(line, {10});
      if (line == "ARTICLE 10" && *c.article) return c.article;
      return "500 what\r\n";
    });
    ASSERT_GT(peer.port, 0);
    torva_server d;
    start_downstream(d, peer.port, {"g1"}, "con=1");
    open_groups(d, {"g1"});
    const std::string site = "127.0.0.1:" + std::to_string(peer.port);
    ASSERT_TRUE(wait_until(
        [&] {
          std::string log = d.log();
          size_t at = log.find(c.logged);
          return at != std::string::npos && log.rfind(site + " g1:", at) != std::string::npos;
        },
        30000))
        << d.log();
    auto asked = [&] {
      std::vector<std::string> lines = peer.lines();
      return std::count(lines.begin(), lines.end(), "GROUP g1");
    };
    if (c.retried) {
      EXPECT_TRUE(wait_until([&] { return asked() >= 2; }, 30000)) << d.log();
      EXPECT_EQ(count_of(marks(d, 0), 12), 0);
    } else {
      // The link, with nothing left wanted, closes instead of asking again.
      EXPECT_TRUE(wait_log(d, "No groups queued to suck", 30000)) << d.log();
      EXPECT_EQ(asked(), 1);
    }
    EXPECT_EQ(held(d, "g1"), 0);
    EXPECT_TRUE(d.stop());
  }
}

// The upstream answers GROUP, then goes silent. With two groups wanted and
// one link, the silent link is closed after 120 seconds and the next one
// opens in the same step for the other group.
TEST(pull_e2e, a_silent_link_is_closed_and_another_opens_while_groups_are_wanted) {
  scripted_upstream peer([](const std::string& line, int) -> std::string {
    if (line.rfind("GROUP ", 0) == 0) return "211 3 10 12 " + line.substr(6) + "\r\n";
    return "";
  });
  ASSERT_GT(peer.port, 0);
  torva_server d;
  start_downstream(d, peer.port, {"g1", "g2"}, "con=1");
  open_groups(d, {"g1", "g2"});
  ASSERT_TRUE(wait_until([&] { return peer.lines().size() >= 2; }, 20000));
  const auto first = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_log(d, "Timeout link after", 200000)) << d.log();
  ASSERT_TRUE(wait_until([&] { return peer.connections() >= 2; }, 15000)) << d.log();
  // The new link's first command follows its greeting.
  ASSERT_TRUE(wait_until([&] { return peer.lines().size() >= 3; }, 15000)) << d.log();
  std::vector<std::string> lines = peer.lines();
  EXPECT_EQ(lines[0].substr(0, 6), "GROUP ");
  EXPECT_EQ(lines[1], "XOVER 10-12");
  EXPECT_EQ(lines[2].substr(0, 6), "GROUP ");
  EXPECT_NE(lines[2], lines[0]);
  // Not before 120 s of silence.
  std::chrono::steady_clock::time_point second;
  {
    std::lock_guard<std::mutex> lock(peer.m);
    second = peer.accepted[1];
  }
  EXPECT_GE(second - first, std::chrono::seconds(115));
  EXPECT_TRUE(d.stop());
}

}  // namespace
