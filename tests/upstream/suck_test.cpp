// The upstream client's state machine against a scripted peer: the test
// listens on loopback and answers every line the client writes, while the
// server's own select loop runs pass by pass in this process. Used for what
// a real upstream cannot be made to do on cue: a header group's number list
// longer than the client keeps, a group list past 6 MB, the disks filling
// while an article is on its way, and a mail server refusing HELO.
#include "upstream/suck.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "feeds/feed.h"
#include "lib/lib_file.h"
#include "lib/nntp_sock.h"
#include "lib/nntp_wait.h"
#include "lib/str.h"
#include "maint/expire.h"
#include "maint/expire_maint.h"
#include "newsdb/hist.h"
#include "newsdb/item_store.h"
#include "server/disk_space.h"
#include "server/stats_feed.h"
#include "server/torva_start.h"
#include "store/db_pile.h"
#include "store/group_access.h"
#include "tests/support/log_capture.h"
#include "tests/support/news_start.h"
#include "tests/support/tcp_client.h"
#include "tests/support/test_config.h"
#include "tests/support/tmpdir.h"
#include "upstream/suck_client.h"
#include "upstream/suck_do.h"

namespace {

// What the client handed to the header expiry and the list processing.
struct recorded {
  int expire_calls = 0;
  int expire_count = 0;
  int expire_upto = 0;
  int expire_last = 0;
};
recorded seen;

}  // namespace

void db_header_expire(const char*, const int* numbers, int count, int upto) {
  seen.expire_calls++;
  seen.expire_count = count;
  seen.expire_upto = upto;
  seen.expire_last = count > 0 ? numbers[count - 1] : 0;
}

namespace {

// The scripted peer: one connection, lines in, answers out (sent without
// blocking, as the client reads in this same thread).
struct fake_peer {
  int listener = -1;
  int port = 0;
  int fd = -1;
  std::string in, out;
  std::vector<std::string> lines;  // every line the client wrote
  std::function<void(const std::string&)> answer;
  std::string greeting = "200 fake.test ready\r\n";
  bool hang_up = false;  // answer nothing more; close once what is queued has gone

  fake_peer() {
    listener = tcp_listen_any(&port);
    fcntl(listener, F_SETFL, fcntl(listener, F_GETFL) | O_NONBLOCK);
  }
  ~fake_peer() {
    if (fd >= 0) close(fd);
    if (listener >= 0) close(listener);
  }
  void send(const std::string& text) { out += text; }
  void step() {
    if (fd < 0) {
      fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK);
      if (fd < 0) return;
      send(greeting);
    }
    while (!out.empty()) {
      ssize_t n = ::send(fd, out.data(), out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n <= 0) break;
      out.erase(0, size_t(n));
    }
    if (hang_up && out.empty()) {
      close(fd);
      fd = -1;
      hang_up = false;
      in.clear();
      return;
    }
    char buf[65536];
    for (;;) {
      ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0) {
        // The client closed: the next connection is a new one.
        close(fd);
        fd = -1;
        in.clear();
        out.clear();
        break;
      }
      if (n < 0) break;
      in.append(buf, size_t(n));
    }
    for (size_t end; !hang_up && (end = in.find("\r\n")) != std::string::npos;) {
      std::string line = in.substr(0, end);
      in.erase(0, end + 2);
      lines.push_back(line);
      if (answer) answer(line);
    }
  }
};

class SuckClientTest : public ::testing::Test {
 public:
  temp_dir dir;
  fake_peer peer;

  static temp_dir& logs() {
    static temp_dir d;
    return d;
  }

  void start(const std::string& settings, const std::string& feeds = "site me\n  groups *\n") {
    // The log is never rotated under a test that reads it.
    test_config(dir, "NODNS true\nDEBUG_ROTATE 100000000\nLOGDIR " + logs().path +
                         "\nMYNAME down.test\nNNTP_FEEDER 127.0.0.1:" +
                         std::to_string(peer.port) + "\n" + settings);
    dir.write("t_WORKAREA/active.dat", "TORVA V4.0\ng1 0 1 y c 0 30\nlocal.a 0 1 y c 0 30\n");
    news_db_start();
    dir.write("t_CONFIG/newsfeeds.conf", feeds);
    feed_load();
    item_store_reset();
    torva_roles_reset();
    disk_space_reset();
    nntp_sockinit();
    suck_client_reset();
    suck_queue_reset();
    suck_queue_init();
    suck_do_reset();
    setsleep(0);
    seen = recorded{};
    stats_feed_reset();
  }
  void TearDown() override {
    suck_client_reset();
    suck_queue_reset();
    feed_close_files(1);
    disk_space_reset();
  }

  // Runs the loop and the peer until the condition holds (false after 20 s).
  bool run_until(const std::function<bool()>& condition, int seconds = 20) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
      nntp_wait_pass();
      peer.step();
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  bool wrote(const std::string& line) {
    for (auto& l : peer.lines)
      if (l == line) return true;
    return false;
  }
};

// The incoming statistics row of the site: posts, rejects, duplicates
// (-1 each when it has none).
struct site_counts {
  int posts = -1, rejects = -1, dups = -1;
  bool operator==(const site_counts&) const = default;
};
site_counts counts_of(const std::string& site) {
  std::string report = str_data(stats_feed_report());
  site_counts c;
  size_t end = report.find(" " + site + "\r\n");
  if (end == std::string::npos) return c;
  size_t start = report.rfind("\r\n", end) + 2;
  std::sscanf(report.c_str() + start, "%d %d %d", &c.posts, &c.rejects, &c.dups);
  return c;
}

// An NNTP upstream: mode reader, then the given group answers.
std::function<void(const std::string&)> upstream(fake_peer& p,
                                                 std::function<bool(const std::string&)> more) {
  return [&p, more](const std::string& line) {
    if (line == "mode reader") {
      p.send("200 reader\r\n");
    } else if (!more(line)) {
      p.send("500 what?\r\n");
    }
  };
}

// A header group whose upstream lists the given count of numbers 1..count:
// the client expires its stored heads against the list, then selects it.
void expire_against(SuckClientTest* t, fake_peer& peer, int listed);

TEST_F(SuckClientTest, a_header_groups_short_list_is_compared_whole) {
  expire_against(this, peer, 100);
  EXPECT_EQ(seen.expire_count, 100);
  EXPECT_EQ(seen.expire_upto, -1);
}

TEST_F(SuckClientTest, a_header_groups_list_past_what_is_kept_bounds_the_expiry) {
  expire_against(this, peer, 30010);
  // Only the numbers up to the last one kept are compared: the heads above
  // it stay, as the upstream still lists them.
  EXPECT_EQ(seen.expire_count, EXPIRE_LIST_MAX);
  EXPECT_EQ(seen.expire_last, EXPIRE_LIST_MAX);
  EXPECT_EQ(seen.expire_upto, EXPIRE_LIST_MAX);
}

TEST_F(SuckClientTest, a_group_list_past_6mb_is_cut_and_never_matched) {
  start("");
  std::string big_list;
  for (int i = 0; big_list.size() <= 6100000; i++)
    big_list += "some.very.long.group.name.to.fill.the.list.quickly." + std::to_string(i) +
                " 100 1 y\r\n";
  bool small = false;
  peer.answer = upstream(peer, [&](const std::string& line) {
    if (line != "list") return false;
    peer.send("215 list follows\r\n" + (small ? std::string("g1 10 1 y\r\n") : big_list) + ".\r\n");
    return true;
  });
  log_capture log;
  suck_request_matchgroups(0);
  ASSERT_TRUE(run_until([&] {
    return wrote("list") && suck_state() == F_IDLE && !suck_matchsite_mode().active;
  }));
  EXPECT_NE(log.text().find("suck_getlist, exceeded 6mb, cleared, upstream site has bad active file"),
            std::string::npos);
  EXPECT_EQ(suck_list_overflowed(), 1);
  // Not matched: the local groups missing from the cut list all stay.
  EXPECT_EQ(log.text().find("matchsite processing"), std::string::npos);
  EXPECT_GE(group_find("g1"), 0);
  EXPECT_FALSE(isdeleted(group_find("g1")));
  EXPECT_FALSE(isdeleted(group_find("local.a")));
  EXPECT_NE(log.text().find("suck: matchgroups not run, the group list passed 6mb and was cut"),
            std::string::npos);
  EXPECT_EQ(suck_matchsite_mode().active, 0);

  // A cut list still feeds the generation, which only adds and updates (some
  // 90,000 groups: the log is read only once the client is idle again).
  suck_request_list(0);
  ASSERT_TRUE(run_until(
      [&] {
        return suck_state() == F_IDLE && !suck_list() &&
               log.text().find("suck: Adding new group") != std::string::npos;
      },
      120));
  EXPECT_FALSE(isdeleted(group_find("local.a")));

  // A whole list is matched: local.a, missing from it, goes.
  small = true;
  suck_request_matchgroups(0);
  ASSERT_TRUE(run_until([&] {
    return log.text().find("matchgroups completed") != std::string::npos;
  }));
  EXPECT_EQ(suck_list_overflowed(), 0);
  EXPECT_TRUE(isdeleted(group_find("local.a")));
  EXPECT_FALSE(isdeleted(group_find("g1")));
}

TEST_F(SuckClientTest, the_walk_stops_after_the_answer_when_the_disks_fill) {
  start("");
  const std::string text = "Path: up.test!x\r\nFrom: a@b.test\r\nNewsgroups: g1\r\nSubject: s\r\n"
                           "Message-ID: <a2@up.test>\r\nDate: Thu, 17 Dec 2026 10:00:00 GMT\r\n\r\nbody\r\n.\r\n";
  peer.answer = upstream(peer, [&](const std::string& line) {
    if (line == "group g1") {
      peer.send("211 2 2 3 g1\r\n");
    } else if (line == "stat 2") {
      peer.send("223 2 <a2@up.test> status\r\n");
    } else if (line == "article") {
      disk_space_failed();  // a store write has just failed
      peer.send("220 2 <a2@up.test> article\r\n" + text);
    } else if (line == "next") {
      peer.send("223 3 <a3@up.test> status\r\n");
    } else {
      return false;
    }
    return true;
  });
  log_capture log;
  suck_que("g1", SUCK_UPDATE, 0);
  ASSERT_TRUE(run_until([&] {
    return std::string(sc.status_text).find("Group g1    completed, got 0 items") != std::string::npos;
  }));
  EXPECT_TRUE(wrote("article"));
  EXPECT_FALSE(wrote("next"));
}

// g1 holds articles 2 to 4 upstream; the first time, the connection drops
// in the middle of article 3's text. The group's mark stays at the last
// article stored, so the next run fetches article 3. With article 4 held
// here already, streaming learns so from the NEXT answers before it asks
// for 3: that does not move the mark past 3 either.
void drop_mid_article(SuckClientTest* t, const std::string& settings, bool fourth_held);

TEST_F(SuckClientTest, a_connection_dropped_mid_article_leaves_the_walks_mark_before_it) {
  drop_mid_article(this, "", false);
}

TEST_F(SuckClientTest, a_connection_dropped_mid_article_leaves_the_streamed_mark_before_it) {
  drop_mid_article(this, "SUCK_STREAM true\n", false);
}

TEST_F(SuckClientTest, a_held_article_after_one_unfinished_leaves_the_streamed_mark_before_it) {
  drop_mid_article(this, "SUCK_STREAM true\n", true);
}

// The walk of g1 (2 to 4 upstream): article 2 is stored, 3 is held here
// already and not asked for, and 4's text is one held here under another
// number, refused as a duplicate. The site's counts say so: one post, one
// reject, one duplicate.
TEST_F(SuckClientTest, the_incoming_counts_tell_stored_refused_and_held_apart) {
  start("");
  auto text = [](int n) {
    return "Path: up.test!x\r\nFrom: a@b.test\r\nNewsgroups: g1\r\nSubject: s\r\nMessage-ID: <a" +
           std::to_string(n) + "@up.test>\r\nDate: Thu, 17 Dec 2026 10:00:00 GMT\r\n\r\nbody\r\n";
  };
  string_object* held = str_new();
  str_append(held, text(3).c_str());
  ASSERT_EQ(item_store(held), 1);
  str_free(held);
  int current = 2;
  peer.answer = upstream(peer, [&](const std::string& line) {
    auto status = [](int n) { return "223 " + std::to_string(n) + " <a" + std::to_string(n) + "@up.test> status\r\n"; };
    if (line == "group g1") {
      peer.send("211 3 2 4 g1\r\n");
    } else if (line == "stat 2") {
      current = 2;
      peer.send(status(2));
    } else if (line == "next") {
      peer.send(current >= 4 ? std::string("421 no next article\r\n") : status(++current));
    } else if (line == "article") {
      peer.send("220 " + std::to_string(current) + " <a" + std::to_string(current) + "@up.test> article\r\n" +
                text(current == 4 ? 3 : current) + ".\r\n");
    } else {
      return false;
    }
    return true;
  });
  suck_que("g1", SUCK_UPDATE, 0);
  ASSERT_TRUE(run_until([&] {
    return std::string(sc.status_text).find("Group g1    completed") != std::string::npos;
  })) << testing::PrintToString(peer.lines);
  EXPECT_EQ(counts_of(sc.connected_host), (site_counts{1, 1, 1}));
}

// An expire asked for goes before the queued groups; while it runs the
// client counts as not busy, one step per pass.
TEST_F(SuckClientTest, an_expire_runs_before_the_queue_one_step_a_pass) {
  // A refeed of 150 history lines takes three steps: 1, 102 and 47 lines.
  std::string history;
  for (int i = 0; i < 150; i++) history += "<h" + std::to_string(i) + "@x>\t1000~0~1000\t\n";
  dir.write("t_HISTORY/history.dat", history);
  std::remove(dir.file("t_HISTORY/history.idx").c_str());
  start("");
  std::vector<int> offered;  // the refeed's progress after each pass
  auto note = [&] {
    int p = expire_mode_progress();
    if (p > 0 && (offered.empty() || offered.back() != p)) offered.push_back(p);
  };
  peer.answer = upstream(peer, [&](const std::string& line) {
    if (line != "group g1") return false;
    EXPECT_EQ(offered, (std::vector<int>{1, 103, 150}));
    peer.send("211 0 0 0 g1\r\n");
    return true;
  });
  suck_que("g1", SUCK_UPDATE, 0);
  expire_set_refeed(0);
  suck_request_expire(0);
  EXPECT_EQ(suck_expire_wanted(), 1);
  ASSERT_TRUE(run_until([&] {
    note();
    return suck_state() == F_EXPIRE;
  }));
  EXPECT_STREQ(isbusy(), "181 TORVA is not busy\r\n");
  ASSERT_TRUE(run_until([&] {
    note();
    return wrote("group g1");
  }));
  EXPECT_EQ(offered, (std::vector<int>{1, 103, 150}));
  EXPECT_EQ(suck_expire_wanted(), 0);
}

TEST_F(SuckClientTest, a_mail_server_refusing_helo_keeps_the_mail_queued) {
  start("", "site me\n  groups *\nsite mail.test\n  groups none.at.all\n  smtp\n  to 127.0.0.1:" +
                std::to_string(peer.port) + "\n");
  peer.greeting = "220-fake mail\r\n220 fake mail ready\r\n";
  peer.answer = [&](const std::string& line) {
    if (line.rfind("HELO", 0) == 0)
      peer.send("554 5.7.1 not you\r\n");
    else if (line == "QUIT")
      peer.send("221 bye\r\n");
    else
      peer.send("503 no\r\n");
  };
  dir.write("t_WORKAREA/local_1.itm", "To: mod@a.test\r\nFrom: p@b.test\r\nSubject: s\r\n\r\nbody\r\n");
  dir.write("t_WORKAREA/mail_test.feed", "<local> #local:1\n");
  log_capture log;
  suck_que("mail.test", SUCK_FEED_SMTP, 0);
  ASSERT_TRUE(run_until([&] { return wrote("QUIT"); }));
  EXPECT_FALSE(wrote("MAIL FROM:<p@b.test>"));
  feed_close_files(1);
  EXPECT_EQ(read_file(dir.file("t_WORKAREA/mail_test.feed")), "<local> #local:1 f:1\n");
  EXPECT_TRUE(file_present(dir.file("t_WORKAREA/local_1.itm")));
  EXPECT_NE(log.text().find("Ignoring comment from mail server 220-fake mail"), std::string::npos);
}

}  // namespace

namespace {

void drop_mid_article(SuckClientTest* t, const std::string& settings, bool fourth_held) {
  fake_peer& peer = t->peer;
  t->start(settings);
  auto text = [](int n) {
    return "Path: up.test!x\r\nFrom: a@b.test\r\nNewsgroups: g1\r\nSubject: s\r\nMessage-ID: <a" +
           std::to_string(n) + "@up.test>\r\nDate: Thu, 17 Dec 2026 10:00:00 GMT\r\n\r\n" +
           std::string(3000, 'x') + "\r\nlast line\r\n";
  };
  auto status = [](int n) {
    return "223 " + std::to_string(n) + " <a" + std::to_string(n) + "@up.test> status\r\n";
  };
  int current = 2;
  bool cut = true;
  auto article = [&](int n) {
    std::string reply = "220 " + std::to_string(n) + " <a" + std::to_string(n) + "@up.test> article\r\n";
    if (n == 3 && cut) {
      peer.send(reply + text(n).substr(0, 1500));
      peer.hang_up = true;
    } else {
      peer.send(reply + text(n) + ".\r\n");
    }
  };
  if (fourth_held) {
    string_object* held = str_new();
    str_append(held, text(4).c_str());
    ASSERT_EQ(item_store(held), 1);
    str_free(held);
  }
  peer.answer = upstream(peer, [&](const std::string& line) {
    if (line == "group g1") {
      current = 2;
      peer.send("211 3 2 4 g1\r\n");
    } else if (line.rfind("stat ", 0) == 0) {
      current = std::atoi(line.c_str() + 5);
      peer.send(status(current));
    } else if (line == "next") {
      peer.send(current >= 4 ? std::string("421 no next article\r\n") : status(++current));
    } else if (line == "article") {
      article(current);
    } else if (line.rfind("article ", 0) == 0) {
      article(std::atoi(line.c_str() + 8));
    } else {
      return false;
    }
    return true;
  });
  const int g = group_find("g1");
  ASSERT_GE(g, 0);
  suck_que("g1", SUCK_UPDATE, 0);
  ASSERT_TRUE(t->run_until([&] { return hist_seen("<a2@up.test>") && !sc.open; }))
      << testing::PrintToString(peer.lines);
  EXPECT_FALSE(hist_seen("<a3@up.test>"));
  EXPECT_EQ(feedend(g, 0), 2);
  // The group never ended, yet what it stored counts.
  const std::string site = "127.0.0.1:" + std::to_string(peer.port);
  EXPECT_EQ(counts_of(site), (site_counts{1, 0, fourth_held ? 1 : 0}));

  cut = false;
  suck_que("g1", SUCK_UPDATE, 0);
  ASSERT_TRUE(t->run_until([&] { return hist_seen("<a3@up.test>") && hist_seen("<a4@up.test>"); }))
      << testing::PrintToString(peer.lines);
  EXPECT_TRUE(t->run_until([&] { return feedend(g, 0) == 4; })) << feedend(g, 0);
  // Counted when the group ends.
  const site_counts all = fourth_held ? site_counts{2, 0, 2} : site_counts{3, 0, 0};
  EXPECT_TRUE(t->run_until([&] { return counts_of(site) == all; })) << counts_of(site).posts;
}

void expire_against(SuckClientTest* t, fake_peer& peer, int listed) {
  t->start("HEADER_GROUPS g1\n");
  peer.answer = upstream(peer, [&peer, listed](const std::string& line) {
    if (line == "LISTGROUP g1") {
      std::string text = "211 Article list follows\r\n";
      for (int n = 1; n <= listed; n++) text += std::to_string(n) + "\r\n";
      peer.send(text + ".\r\n");
    } else if (line == "group g1") {
      peer.send("211 0 0 0 g1\r\n");
    } else {
      return false;
    }
    return true;
  });
  suck_que("g1", SUCK_UPDATE, 0);
  ASSERT_TRUE(t->run_until([&] { return seen.expire_calls == 1 && t->wrote("group g1"); }))
      << testing::PrintToString(peer.lines);
  EXPECT_TRUE(t->run_until([&] { return suck_state() == F_IDLE; }));
}

}  // namespace
