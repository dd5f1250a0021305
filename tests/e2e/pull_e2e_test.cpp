// End-to-end: a downstream server D whose upstream is pulled over several
// links at once. With a second torva U as the upstream: every article of
// every group arrives once over four links and reads back as U has it; a
// login's password never reaches D's log; a new group starts with its 2000
// newest articles and percent= keeps the oldest share. Against an upstream
// that answers as INN does, the links ask for reading first. With a
// scripted upstream for the faults: a refused STAT or NEXT closes the link
// and keeps the mark, 423/430 go on searching and 421 ends the group, a
// failure answer to GROUP or ARTICLE keeps the group wanted, and a silent
// link is closed after 120 seconds and another opens while groups are
// wanted.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/torva_server.h"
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
  EXPECT_NE(log.find("-> STAT 502\n"), std::string::npos);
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

// ---- A scripted upstream --------------------------------------------------------------

// Accepts connections one after another on a loopback port, greets them,
// answers MODE READER and every later line through the script; remembers
// those lines and when each connection came.
struct scripted_upstream {
  int listener = -1;
  int port = 0;
  std::atomic<bool> done{false};
  std::mutex m;
  std::vector<std::string> received;
  std::vector<std::chrono::steady_clock::time_point> accepted;
  std::function<std::string(const std::string&)> script;
  std::thread worker;

  explicit scripted_upstream(std::function<std::string(const std::string&)> s)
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
      {
        std::lock_guard<std::mutex> lock(m);
        accepted.push_back(std::chrono::steady_clock::now());
      }
      tcp_send(fd, "200 scripted upstream\r\n");
      serve(fd);
      close(fd);
    }
  }

  void serve(int fd) {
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
        }
        std::string reply = script(line);
        if (!reply.empty()) tcp_send(fd, reply);
      }
    }
  }
};

std::string article_reply(int n) {
  return "220 " + std::to_string(n) + " " + article_id("g1", n) + "\r\n" + make_article("g1", n) +
         ".\r\n";
}

// g1 holds 10 .. 12 (10 missing) in every script; what follows article 11
// differs.
struct fault_case {
  const char* name;
  const char* stat10;      // the answer to STAT 10
  const char* after_11;    // the answer to the NEXT after article 11
  int stored;              // articles D ends with
  bool closes;             // the link is closed without writing the mark
};

TEST(pull_e2e, only_423_or_430_go_on_searching_and_only_421_ends_the_group) {
  const fault_case cases[] = {
      {"gap then end", "430 no such article\r\n", "421 no next article\r\n", 1, false},
      {"gap 423 then end", "423 no such article\r\n", "421 no next article\r\n", 1, false},
      {"busy on stat", "503 timeout\r\n", "", 0, true},
      {"busy on next", "430 no such article\r\n", "503 program fault\r\n", 1, true},
      {"refused next", "430 no such article\r\n", "480 login first\r\n", 1, true},
  };
  for (const fault_case& c : cases) {
    SCOPED_TRACE(c.name);
    int position = 0;
    scripted_upstream peer([&](const std::string& line) -> std::string {
      if (line == "GROUP g1") return "211 3 10 12 g1\r\n";
      if (line == "STAT 10") return c.stat10;
      if (line == "STAT 11") {
        position = 11;
        return "223 11 " + article_id("g1", 11) + "\r\n";
      }
      if (line == "ARTICLE") return article_reply(position);
      if (line == "NEXT") return c.after_11;
      return "500 what\r\n";
    });
    ASSERT_GT(peer.port, 0);
    torva_server d;
    start_downstream(d, peer.port, {"g1"}, "con=1");
    open_groups(d, {"g1"});
    if (c.closes) {
      ASSERT_TRUE(wait_until(
          [&] {
            std::string log = d.log();
            return log.find("Bad response to stat, closing link") != std::string::npos ||
                   log.find("Bad line when asked for stat") != std::string::npos;
          },
          30000))
          << d.log();
    } else {
      ASSERT_TRUE(wait_until([&] { return count_of(marks(d, 0), 12) == 1; }, 30000)) << d.log();
    }
    EXPECT_TRUE(wait_until([&] { return held(d, "g1") == c.stored; }, 10000)) << d.log();
    if (c.closes) {
      EXPECT_EQ(count_of(marks(d, 0), 12), 0) << d.log();
    }
    EXPECT_TRUE(d.stop());
  }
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
    scripted_upstream peer([&](const std::string& line) -> std::string {
      if (line == "GROUP g1" && *c.group1) return c.group1;
      if (line.rfind("GROUP ", 0) == 0) return "211 3 10 12 " + line.substr(6) + "\r\n";
      if (line == "STAT 10") return "223 10 " + article_id("g1", 10) + " status\r\n";
      if (line == "ARTICLE" && *c.article) return c.article;
      if (line == "NEXT") return "421 no next article\r\n";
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
  scripted_upstream peer([](const std::string& line) -> std::string {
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
  EXPECT_EQ(lines[1], "STAT 10");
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
