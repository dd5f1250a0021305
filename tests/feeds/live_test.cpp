// Live links against a scripted peer: the test listens on loopback and
// answers what the links write, while the server's own select loop runs
// pass by pass in this process and the clock is moved by hand. Used for
// what a real peer cannot be made to do on cue: answer in another case,
// with a code it should not, at the wrong moment, or try-later on demand;
// and to cut an article's temporary file in the middle of its transmission.
#include "feeds/live.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <netinet/in.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "feeds/feed.h"
#include "feeds/feed_queue.h"
#include "feeds/live_journal.h"
#include "feeds/live_pool.h"
#include "lib/big.h"
#include "lib/lib_file.h"
#include "lib/lib_time.h"
#include "lib/nntp_sock.h"
#include "lib/nntp_wait.h"
#include "lib/str.h"
#include "newsdb/item_store.h"
#include "nntp/ncmd_bg.h"
#include "server/chan.h"
#include "server/disk_space.h"
#include "server/torva_start.h"
#include "store/db_start.h"
#include "tests/support/log_capture.h"
#include "tests/support/news_start.h"
#include "tests/support/tcp_client.h"
#include "tests/support/test_config.h"
#include "tests/support/tmpdir.h"
#include "upstream/suck.h"
#include "upstream/suck_client.h"
#include "upstream/suck_do.h"

namespace {

time_t fake_now = 0;
time_t fake_clock() { return fake_now; }

// One connection of the peer.
struct peer_conn {
  int fd = -1;
  int remote_port = 0;   // the link's local port
  std::string in, out;
  std::vector<std::string> lines;            // commands the link wrote
  std::map<std::string, std::string> texts;  // articles received whole, by id
  std::string text_id;                       // the article being received
  std::string text;
  bool in_text = false;
  bool ihave = false;  // the text answers an IHAVE (else a TAKETHIS)
  bool closed = false;
  bool saw(const std::string& line) const {
    for (auto& l : lines)
      if (l == line) return true;
    return false;
  }
};

// A scripted peer: a torva-like streaming server unless the script answers.
// The script gets the connection and the line and returns true when it
// answered (or wants no answer).
struct live_peer {
  int listener = -1;
  int port = 0;
  std::vector<peer_conn> conns;
  std::string mode_reply = "203 StreamOK\r\n";
  std::function<bool(peer_conn&, const std::string&)> script;
  // Called when an article's text has come whole: the answer, "" for none.
  std::function<std::string(peer_conn&, const std::string& id)> on_text;

  live_peer() {
    listener = tcp_listen_any(&port);
    fcntl(listener, F_SETFL, fcntl(listener, F_GETFL) | O_NONBLOCK);
  }
  ~live_peer() {
    for (auto& c : conns)
      if (c.fd >= 0) close(c.fd);
    if (listener >= 0) close(listener);
  }

  void answer_default(peer_conn& c, const std::string& line) {
    std::string word = line.substr(0, line.find(' '));
    std::string id = line.find(' ') == std::string::npos ? "" : line.substr(line.find(' ') + 1);
    if (word == "MODE") {
      c.out += mode_reply;
    } else if (word == "CHECK") {
      c.out += "238 " + id + "\r\n";
    } else if (word == "TAKETHIS") {
      c.in_text = true;
      c.ihave = false;
      c.text_id = id;
      c.text.clear();
    } else if (word == "IHAVE" || word == "XREPLIC") {
      c.out += "335 send it\r\n";
      c.in_text = true;
      c.ihave = true;
      c.text_id = id;
      c.text.clear();
    } else {
      c.out += "500 what?\r\n";
    }
  }

  void text_done(peer_conn& c) {
    c.in_text = false;
    c.texts[c.text_id] = c.text;
    std::string reply;
    if (on_text) reply = on_text(c, c.text_id);
    if (reply.empty()) reply = c.ihave ? "235 ok\r\n" : "239 " + c.text_id + " ok\r\n";
    if (reply != "-") c.out += reply;
  }

  void step() {
    for (;;) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      int fd = accept4(listener, reinterpret_cast<sockaddr*>(&from), &len, SOCK_NONBLOCK);
      if (fd < 0) break;
      peer_conn c;
      c.fd = fd;
      c.remote_port = ntohs(from.sin_port);
      c.out = "200 peer.test ready\r\n";
      conns.push_back(c);
    }
    for (auto& c : conns) {
      if (c.fd < 0) continue;
      while (!c.out.empty()) {
        ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n <= 0) break;
        c.out.erase(0, size_t(n));
      }
      char buf[65536];
      for (;;) {
        ssize_t n = recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0) {
          close(c.fd);
          c.fd = -1;
          c.closed = true;
          break;
        }
        if (n < 0) break;
        c.in.append(buf, size_t(n));
      }
      for (size_t end; (end = c.in.find("\r\n")) != std::string::npos;) {
        std::string line = c.in.substr(0, end);
        c.in.erase(0, end + 2);
        if (c.in_text) {
          if (line == ".")
            text_done(c);
          else
            c.text += line + "\r\n";
          continue;
        }
        c.lines.push_back(line);
        if (!script || !script(c, line)) answer_default(c, line);
      }
    }
  }
  // Every command line of every connection.
  std::vector<std::string> all_lines() const {
    std::vector<std::string> all;
    for (auto& c : conns) all.insert(all.end(), c.lines.begin(), c.lines.end());
    return all;
  }
  int count(const std::string& prefix) const {
    int n = 0;
    for (auto& l : all_lines())
      if (l.rfind(prefix, 0) == 0) n++;
    return n;
  }
};

std::string article_id(int k) { return "<a" + std::to_string(k) + "@origin.test>"; }

// An article in stored (dot-stuffed, CR LF) form of about size bytes.
std::string article_text(int k, size_t size = 400) {
  std::string text = "Path: origin.test!not-for-mail\r\nFrom: p@origin.test\r\nNewsgroups: g1\r\n"
                     "Subject: article " + std::to_string(k) + "\r\nMessage-ID: " + article_id(k) +
                     "\r\nDate: " + date_text_day() + "\r\n\r\n";
  for (int line = 0; text.size() < size; line++)
    text += line == 2 ? "..stuffed\r\n"
                      : "line " + std::to_string(line) + " of article " + std::to_string(k) + "\r\n";
  return text;
}

// The seconds of each "wont retry" pause the log names, in order.
std::vector<int> pauses_logged(const std::string& log) {
  const std::string mark = "so wont retry for ";
  std::vector<int> pauses;
  for (size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1))
    pauses.push_back(std::atoi(log.c_str() + at + mark.size()));
  return pauses;
}

class LiveTest : public ::testing::Test {
 public:
  temp_dir dir;
  live_peer peer;

  static temp_dir& logs() {
    static temp_dir d;
    return d;
  }

  // The live feed peer.test to the scripted peer, with the feed's extra
  // keywords and torva.conf settings.
  void start(const std::string& feed_extra = "", const std::string& settings = "") {
    fake_now = time(nullptr);
    nntp_set_clock(fake_clock);
    test_config(dir, "NODNS true\nDEBUG_ROTATE 100000000\nLOGDIR " + logs().path +
                         "\nMYNAME down.test\n" + settings);
    dir.write("t_WORKAREA/active.dat", "TORVA V4.0\ng1 0 1 y c 0 30\nlocal.a 0 1 y c 0 30\n");
    news_db_start();
    live_reset_all();
    pool_reset_all();
    dir.write("t_CONFIG/newsfeeds.conf", "site me\n  groups *\nsite peer.test\n  groups g1\n"
                                         "  type live\n  to 127.0.0.1:" +
                                             std::to_string(peer.port) + "\n" + feed_extra);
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
  }
  void TearDown() override {
    live_reset_all();
    suck_client_reset();
    suck_queue_reset();
    feed_close_files(1);
    disk_space_reset();
    db_close_all();
    nntp_set_clock(nullptr);
  }

  // Runs the loop and the peer until the condition holds (false after 20 s).
  bool run_until(const std::function<bool()>& condition) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
      nntp_wait_pass();
      peer.step();
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  // Moves the clock on and lets a second's work run.
  void advance(int seconds) {
    fake_now += seconds;
    for (int i = 0; i < 20; i++) {
      nntp_wait_pass();
      peer.step();
    }
  }
  // Every link of the feed greeted and settled on its mode.
  bool linked(int links = 1) {
    return run_until([&] {
      int ready = 0;
      for (int ch : feed_get(1)->live_links)
        if (ch >= 0 && live_link_state(ch) >= 3) ready++;
      return ready >= links;
    });
  }
  int link(int i) const { return feed_get(1)->live_links[i]; }
  // The peer's connection of a link.
  peer_conn* conn_of(int ch) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (getsockname(nntp_socket(ch), reinterpret_cast<sockaddr*>(&local), &len) != 0) return nullptr;
    for (auto& c : peer.conns)
      if (c.remote_port == ntohs(local.sin_port)) return &c;
    return nullptr;
  }
  // Stores article k here; the feeds get it at once.
  bool store(int k, size_t size = 400) {
    string_object* item = str_new();
    str_set(item, article_text(k, size).c_str());
    int ok = item_store(item);
    str_free(item);
    return ok == 1;
  }
  std::string queue_file(const char* suffix = ".feed") {
    feed_queue_commit();
    return read_file(dir.file(std::string("t_WORKAREA/peer_test") + suffix));
  }
  const feed_record& feed() const { return *feed_get(1); }

  // A feed of one link with thirty articles queued for a peer that answers
  // every CHECK 431 while *busy (always without busy).
  void start_asked_later(const std::string& settings, const bool* busy = nullptr) {
    start("  live_nchan 1\n", settings);
    std::string lines;
    for (int k = 1; k <= 30; k++) lines += article_id(k) + " g1:" + std::to_string(k) + "\n";
    dir.write("t_WORKAREA/peer_test.feed", lines);
    peer.script = [busy](peer_conn& c, const std::string& line) {
      if ((busy && !*busy) || line.rfind("CHECK ", 0) != 0) return false;
      c.out += "431 " + line.substr(6) + " try again later (disk full)\r\n";
      return true;
    };
  }
  // Runs second by second until the link is gone (ten at most); the pause
  // the log named last, 0 when none.
  int rest(const log_capture& log) {
    for (int s = 0; s < 10 && feed().live_links[0] >= 0; s++) advance(1);
    std::vector<int> p = pauses_logged(log.text());
    return p.empty() ? 0 : p.back();
  }
};

TEST_F(LiveTest, a_reply_whose_id_differs_in_case_is_matched) {
  start("  live_nchan 1\n");
  peer.script = [&](peer_conn& c, const std::string& line) {
    if (line.rfind("CHECK ", 0) != 0) return false;
    std::string id = line.substr(6);
    for (char& ch : id) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    c.out += "438 " + id + " have it\r\n";
    return true;
  };
  ASSERT_TRUE(linked());
  log_capture log;
  string_object* item = str_new();
  str_set(item, article_text(1).c_str());
  live_send(1, "<A1@Origin.TEST>", "g1:1", item);
  str_free(item);
  ASSERT_TRUE(run_until([&] { return feed().duplicates == 1; }));
  EXPECT_NE(log.text().find("live: remote end returned message id in lower case {<a1@origin.test>}"),
            std::string::npos);
  EXPECT_TRUE(chan_isopen(link(0)));
}

// Answers that fit no offer close the link; every slot goes back to the
// queue with one try more, none is counted rejected.
TEST_F(LiveTest, a_reply_that_fits_no_offer_closes_the_link_and_requeues_its_ring) {
  struct Case {
    const char* name;
    std::function<bool(peer_conn&, const std::string&)> script;
  };
  const Case cases[] = {
      {"unknown code",
       [](peer_conn& c, const std::string& line) {
         if (line.rfind("CHECK ", 0) != 0) return false;
         c.out += "299 " + line.substr(6) + " what\r\n";
         return true;
       }},
      // A 239 for an article whose text never went.
      {"taken unsent",
       [](peer_conn& c, const std::string& line) {
         if (line.rfind("CHECK ", 0) != 0) return false;
         c.out += "239 " + line.substr(6) + " thanks\r\n";
         return true;
       }},
      // A second 238 for an article already sent.
      {"asked twice",
       [](peer_conn& c, const std::string& line) {
         if (line.rfind("CHECK ", 0) == 0) c.out += "238 " + line.substr(6) + "\r\n";
         if (line.rfind("TAKETHIS ", 0) != 0) return line.rfind("CHECK ", 0) == 0;
         c.in_text = true;
         c.ihave = false;
         c.text_id = line.substr(9);
         c.text.clear();
         c.out += "238 " + line.substr(9) + "\r\n";
         return true;
       }},
  };
  int first = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start("  live_nchan 1\n", "RING_SIZE 5\n");
    std::filesystem::remove(dir.file("t_WORKAREA/peer_test.feed"));
    std::filesystem::remove(dir.file("t_WORKAREA/peer_test.flight"));
    peer.script = c.script;
    peer.on_text = [](peer_conn&, const std::string&) { return std::string("-"); };
    ASSERT_TRUE(linked());
    int ch = link(0);
    ASSERT_TRUE(store(first));
    ASSERT_TRUE(store(first + 1));
    ASSERT_TRUE(run_until([&] { return feed().live_links[0] < 0; }));
    EXPECT_FALSE(chan_isopen(ch) && chan_state(ch) == C_LIVE);
    std::string queued = queue_file();
    EXPECT_NE(queued.find(article_id(first) + " g1:"), std::string::npos) << queued;
    EXPECT_NE(queued.find(article_id(first + 1) + " g1:"), std::string::npos) << queued;
    EXPECT_EQ(std::count(queued.begin(), queued.end(), '\n'), 2) << queued;
    EXPECT_NE(queued.find(" f:1\n"), std::string::npos) << queued;
    EXPECT_EQ(feed().requeued, 2);
    EXPECT_EQ(feed().rejected, 0);
    TearDown();
    first += 2;
  }
}

// A peer that pauses or stops answers 400 to whatever it is asked: that is
// the link closing, not an answer naming an article. What was in flight
// goes back to the queue, and one info line says what the peer said.
TEST_F(LiveTest, a_400_from_the_peer_closes_the_link_and_requeues_its_ring) {
  const std::string said = "400 Server paused, try again later";
  struct Case {
    const char* name;
    const char* mode_reply;
    const char* answered;  // the command answered 400; "text": the article's end
  } cases[] = {
      {"check", "203 StreamOK\r\n", "CHECK "},
      {"streamed text", "203 StreamOK\r\n", "text"},
      {"ihave", "500 no streaming\r\n", "IHAVE "},
  };
  int k = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peer.mode_reply = c.mode_reply;
    start("  live_nchan 1\n");
    std::filesystem::remove(dir.file("t_WORKAREA/peer_test.feed"));
    std::filesystem::remove(dir.file("t_WORKAREA/peer_test.flight"));
    const std::string command = c.answered;
    peer.script = [&](peer_conn& conn, const std::string& line) {
      if (command == "text" || line.rfind(command, 0) != 0) return false;
      conn.out += said + "\r\n";
      return true;
    };
    peer.on_text = [&](peer_conn&, const std::string&) {
      return command == "text" ? said + "\r\n" : std::string();
    };
    ASSERT_TRUE(linked());
    int ch = link(0);
    log_capture log;
    ASSERT_TRUE(store(k));
    ASSERT_TRUE(run_until([&] { return feed().live_links[0] < 0; }));
    EXPECT_FALSE(chan_isopen(ch) && chan_state(ch) == C_LIVE);
    std::string queued = queue_file();
    EXPECT_NE(queued.find(article_id(k) + " g1:"), std::string::npos) << queued;
    EXPECT_NE(queued.find(" f:1\n"), std::string::npos) << queued;
    EXPECT_EQ(feed().requeued, 1);
    EXPECT_EQ(feed().rejected, 0);
    EXPECT_EQ(feed().sent, 0);
    std::string text = log.text();
    const std::string info = ":info: c=" + std::to_string(ch) + " peer.test Peer closed the link: " + said + "\n";
    size_t at = text.find(info);
    EXPECT_NE(at, std::string::npos) << text;
    EXPECT_EQ(text.find(info, at + 1), std::string::npos) << text;
    EXPECT_EQ(text.find(":error:"), std::string::npos) << text;
    TearDown();
    k++;
  }
}

TEST_F(LiveTest, a_long_text_and_a_wanted_answer_behind_it_both_arrive_whole) {
  start("  live_nchan 1\n");
  std::string held;
  peer.script = [&](peer_conn& c, const std::string& line) {
    if (line.rfind("CHECK ", 0) != 0) return false;
    // Both answers at once, the long article's first.
    held += "238 " + line.substr(6) + "\r\n";
    if (held.find(article_id(2)) != std::string::npos) {
      c.out += held;
      held.clear();
    }
    return true;
  };
  ASSERT_TRUE(linked());
  ASSERT_TRUE(store(1, 300000));
  ASSERT_TRUE(store(2));
  peer_conn* c = conn_of(link(0));
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(run_until([&] { return c->texts.size() == 2; }));
  // The body goes as stored, dots doubled.
  const std::string& text = c->texts[article_id(1)];
  std::string body = article_text(1, 300000);
  body = body.substr(body.find("\r\n\r\n") + 4);
  ASSERT_GT(text.size(), body.size());
  EXPECT_EQ(text.substr(text.size() - body.size()), body);
  EXPECT_NE(text.find("Message-ID: " + article_id(1) + "\r\n"), std::string::npos);
  EXPECT_NE(c->texts[article_id(2)].find("Message-ID: " + article_id(2)), std::string::npos);
  // The second TAKETHIS came after the first text's dot, not inside it.
  EXPECT_EQ(text.find("TAKETHIS"), std::string::npos);
  EXPECT_TRUE(run_until([&] { return feed().sent == 2; }));
}

// The article's text cannot be read back from its temporary file (the big/
// folder is taken by a plain file): the link closes instead of ending a
// text it does not have, so the peer keeps no truncated article, and the
// article waits in the queue for another try.
TEST_F(LiveTest, a_text_that_cannot_be_read_to_its_end_closes_the_link) {
  start("  live_nchan 1\n");
  peer.on_text = [](peer_conn&, const std::string&) { return std::string("-"); };
  ASSERT_TRUE(linked());
  int ch = link(0);
  std::filesystem::remove_all(dir.file("t_WORKAREA/big"));
  dir.write("t_WORKAREA/big", "not a folder\n");
  log_capture log;
  ASSERT_TRUE(store(1, 300000));
  ASSERT_TRUE(run_until([&] { return feed().live_links[0] < 0; }));
  EXPECT_NE(log.text().find("peer.test Live link failed to send item [" + std::to_string(ch) +
                            "] feed [1]"),
            std::string::npos);
  ASSERT_EQ(peer.conns.size(), 1u);
  peer_conn& c = peer.conns[0];
  ASSERT_TRUE(run_until([&] { return c.closed; }));
  EXPECT_TRUE(c.saw("TAKETHIS " + article_id(1)));
  EXPECT_TRUE(c.texts.empty());
  EXPECT_TRUE(c.in_text);  // the text never got its end
  EXPECT_NE(queue_file().find(article_id(1) + " g1:"), std::string::npos);
  EXPECT_NE(queue_file().find(" f:1\n"), std::string::npos);
  EXPECT_EQ(feed().requeued, 1);
  EXPECT_EQ(feed().rejected, 0);
}

TEST_F(LiveTest, an_ihave_answered_try_later_after_its_text_is_tried_again) {
  peer.mode_reply = "500 no streaming\r\n";
  start("  live_nchan 1\n");
  peer.on_text = [](peer_conn&, const std::string&) { return std::string("436 later\r\n"); };
  ASSERT_TRUE(linked());
  ASSERT_TRUE(store(1));
  ASSERT_TRUE(run_until([&] { return feed().requeued == 1; }));
  EXPECT_EQ(feed().rejected, 0);
  EXPECT_EQ(live_link_state(link(0)), 5);
  EXPECT_NE(queue_file().find(article_id(1) + " g1:"), std::string::npos);
  EXPECT_NE(queue_file().find(" f:1\n"), std::string::npos);
  EXPECT_EQ(peer.count("IHAVE "), 1);
  EXPECT_EQ(peer.count("CHECK "), 0);
}

// The pool found no queue file when the link opened; an article asked for
// later is offered again within seconds, not after the pool's wait.
TEST_F(LiveTest, an_article_answered_try_later_is_offered_again_at_once) {
  start("  live_nchan 1\n");
  int later = 0;
  peer.script = [&](peer_conn& c, const std::string& line) {
    if (line.rfind("CHECK ", 0) != 0 || later++ > 0) return false;
    c.out += "431 " + line.substr(6) + " try again later\r\n";
    return true;
  };
  log_capture log;
  ASSERT_TRUE(linked());
  ASSERT_NE(log.text().find("pool: No feed file"), std::string::npos);
  ASSERT_TRUE(store(1));
  ASSERT_TRUE(run_until([&] { return feed().requeued == 1; }));
  for (int s = 0; s < 5 && feed().sent < 1; s++) advance(1);
  EXPECT_TRUE(run_until([&] { return feed().sent == 1; }));
  EXPECT_EQ(peer.count("CHECK " + article_id(1)), 2);
}

TEST_F(LiveTest, an_ihave_link_offers_one_article_at_a_time) {
  peer.mode_reply = "500 no streaming\r\n";
  start("  live_nchan 1\n");
  bool hold = true;
  peer.on_text = [&](peer_conn&, const std::string&) { return std::string(hold ? "-" : ""); };
  ASSERT_TRUE(linked());
  ASSERT_TRUE(store(1));
  ASSERT_TRUE(store(2));
  ASSERT_TRUE(run_until([&] { return !peer.conns.empty() && !peer.conns[0].texts.empty(); }));
  advance(1);
  EXPECT_EQ(peer.count("IHAVE "), 1);
  // The second waits in the queue while the first is out.
  EXPECT_NE(queue_file().find(article_id(2)), std::string::npos);
  EXPECT_EQ(feed().queued, 1);
}

TEST_F(LiveTest, a_taken_article_brings_the_next_spooled_one_and_a_refused_one_does_not) {
  start("  live_nchan 1\n  live_nocheck\n", "LIVE_SPOOL_SLOW true\n");
  std::string lines;
  for (int k = 1; k <= 3; k++) lines += article_id(k) + " g1:" + std::to_string(k) + "\n";
  dir.write("t_WORKAREA/peer_test.feed", lines);
  bool refuse = true;
  peer.on_text = [&](peer_conn&, const std::string& id) {
    return (refuse ? "439 " : "239 ") + id + "\r\n";
  };
  ASSERT_TRUE(linked());
  advance(1);
  // A missing article goes out empty and is refused: no next offer.
  ASSERT_TRUE(run_until([&] { return feed().rejected == 1; }));
  for (int i = 0; i < 50; i++) nntp_wait_pass(), peer.step();
  EXPECT_EQ(peer.count("TAKETHIS "), 1);
  refuse = false;
  advance(1);
  ASSERT_TRUE(run_until([&] { return feed().sent == 2; }));
  // The second was taken and brought the third without waiting a second.
  EXPECT_EQ(peer.count("TAKETHIS "), 3);
}

// Articles queued because the links had no room go out as soon as the
// links are free again, not at the next 100-second pass: the clock hardly
// moves here. Busy links: each link holds five offers its peer does not
// answer yet, so 20 of 30 articles are queued; then the answers come.
// Opening links: articles stored while the links still greet are queued;
// the links then stand idle with nothing in flight.
TEST_F(LiveTest, a_feed_behind_by_more_than_its_rings_catches_up_once_its_links_are_free) {
  struct Case {
    const char* name;
    bool while_opening;  // stored before the links greeted, else while they were full
    int articles;
    int queued;
    int seconds;  // the clock may move this far
  };
  const Case cases[] = {
      {"busy links", false, 30, 20, 0},
      {"opening links", true, 3, 3, 1},
  };
  int first = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start("", "RING_SIZE 5\n");
    std::filesystem::remove(dir.file("t_WORKAREA/peer_test.feed"));
    std::filesystem::remove(dir.file("t_WORKAREA/peer_test.flight"));
    bool hold = !c.while_opening;
    std::map<int, std::string> held;  // unanswered CHECKs by connection
    peer.script = [&](peer_conn& pc, const std::string& line) {
      if (!hold || line.rfind("CHECK ", 0) != 0) return false;
      held[pc.fd] += "238 " + line.substr(6) + "\r\n";
      return true;
    };
    const int last = first + c.articles - 1;
    if (c.while_opening) {
      nntp_wait_pass();  // the links are opened and not yet greeted
      ASSERT_GE(link(0), 0);
      ASSERT_EQ(live_link_state(link(0)), 1);
    } else {
      ASSERT_TRUE(linked(2));
    }
    for (int k = first; k <= last; k++) ASSERT_TRUE(store(k));
    EXPECT_EQ(feed().queued, c.queued);
    EXPECT_LE(feed().wanted, 50);
    if (c.while_opening) {
      ASSERT_TRUE(linked(2));
    }
    hold = false;
    for (auto& pc : peer.conns) pc.out += held[pc.fd];
    auto arrived = [&] {
      int n = 0;
      for (auto& pc : peer.conns)
        for (int k = first; k <= last; k++) n += int(pc.texts.count(article_id(k)));
      return n;
    };
    for (int s = 0; s < c.seconds && arrived() < c.articles; s++) advance(1);
    EXPECT_TRUE(run_until([&] { return arrived() == c.articles && feed().sent == c.articles; }))
        << arrived();
    EXPECT_EQ(feed().spooled, c.queued);
    TearDown();
    first = last + 1;
  }
}

// One link with one ring slot whose CHECK answers the peer holds until
// release(): every article stored meanwhile after the first is queued.
class LiveKeptTest : public LiveTest {
 public:
  bool hold = true;
  std::string held;
  void start_held() {
    start("  live_nchan 1\n", "RING_SIZE 1\n");
    peer.script = [this](peer_conn&, const std::string& line) {
      if (!hold || line.rfind("CHECK ", 0) != 0) return false;
      held += "238 " + line.substr(6) + "\r\n";
      return true;
    };
  }
  void release() {
    hold = false;
    peer.conns[0].out += held;
  }
  // Articles 1..n arrived whole, their bodies as stored.
  void expect_arrived_whole(int n) {
    for (int k = 1; k <= n; k++) {
      const std::string& text = peer.conns[0].texts[article_id(k)];
      EXPECT_NE(text.find("Message-ID: " + article_id(k) + "\r\n"), std::string::npos) << k;
      std::string body = article_text(k);
      body = body.substr(body.find("\r\n\r\n") + 4);
      ASSERT_GT(text.size(), body.size()) << k;
      EXPECT_EQ(text.substr(text.size() - body.size()), body) << k;
    }
  }
};

// Articles queued because the one ring slot was taken keep their copy, and
// their spooled offers send it: nothing is read back from the store.
TEST_F(LiveKeptTest, a_queued_article_goes_out_from_its_kept_copy) {
  start_held();
  ASSERT_TRUE(linked());
  for (int k = 1; k <= 3; k++) ASSERT_TRUE(store(k));
  EXPECT_EQ(feed().queued, 2);
  EXPECT_EQ(live_kept_count(), 2);
  release();
  for (int s = 0; s < 10 && feed().sent < 3; s++) advance(1);
  ASSERT_TRUE(run_until([&] { return feed().sent == 3; }));
  EXPECT_EQ(feed().spooled, 2);
  EXPECT_EQ(live_transmissions(), 3);
  EXPECT_EQ(live_store_reads(), 0);
  EXPECT_EQ(live_kept_count(), 0);
  EXPECT_EQ(live_kept_bytes(), 0);
  expect_arrived_whole(3);
}

// A bound that holds two copies: the third queued article drops the oldest
// copy, whose offer then reads the article from the store, and only it.
TEST_F(LiveKeptTest, the_kept_copies_drop_the_oldest_at_their_bound) {
  start_held();
  ASSERT_TRUE(linked());
  ASSERT_TRUE(store(1));
  ASSERT_TRUE(store(2));
  ASSERT_EQ(live_kept_count(), 1);
  const long one = live_kept_bytes();
  live_set_kept_max(2 * one + one / 2);
  ASSERT_TRUE(store(3));
  ASSERT_TRUE(store(4));
  EXPECT_EQ(live_kept_count(), 2);
  EXPECT_LE(live_kept_bytes(), 2 * one + one / 2);
  release();
  // One slot: the queued articles go one by one, in queue order.
  long reads_at_second = -1;
  auto note = [&] {
    if (reads_at_second < 0 && live_transmissions() >= 2) reads_at_second = live_store_reads();
  };
  // Looked at after every pass: one pass starts at most one of them.
  for (int s = 0; s < 20 && feed().sent < 4; s++) {
    fake_now += 1;
    for (int i = 0; i < 20; i++) {
      nntp_wait_pass();
      peer.step();
      note();
    }
  }
  ASSERT_TRUE(run_until([&] {
    note();
    return feed().sent == 4;
  }));
  EXPECT_EQ(reads_at_second, 1);  // article 2, the oldest copy, was the one dropped
  EXPECT_EQ(live_store_reads(), 1);
  EXPECT_EQ(live_transmissions(), 4);
  EXPECT_EQ(live_kept_count(), 0);
  expect_arrived_whole(4);
}

TEST_F(LiveTest, more_than_twenty_try_later_answers_pause_the_feed) {
  // Seven offers a second: the 21st answer comes in the third.
  start_asked_later("LIVE_DELAY 600\nRING_SIZE 7\n");
  log_capture log;
  ASSERT_TRUE(linked());
  for (int s = 0; s < 5 && feed().live_links[0] >= 0; s++) advance(1);
  EXPECT_NE(log.text().find("Got more than 20 try later messages so wont retry for 30 seconds "
                            "(live_delay)"),
            std::string::npos);
  EXPECT_LT(feed().live_links[0], 0);
  EXPECT_EQ(peer.count("CHECK "), 21);
  // Asked to try later, the peer refused nothing: no try is counted.
  EXPECT_EQ(queue_file().find(" f:"), std::string::npos) << queue_file();
  size_t conns = peer.conns.size();
  advance(28);
  EXPECT_EQ(peer.conns.size(), conns);
  // The pause over, the link opens again at once, not at the next pass.
  advance(2);
  EXPECT_TRUE(linked());
  EXPECT_EQ(peer.conns.size(), conns + 1);
}

// The pause after try-later answers starts short and doubles with each
// pause that follows, up to LIVE_DELAY; the 100-second pass that comes
// meanwhile leaves the feed resting. However many pauses, no queued article
// is dropped, and once the peer takes articles again the next pause is
// short again.
TEST_F(LiveTest, the_pause_after_try_later_answers_grows_up_to_live_delay) {
  bool busy = true;
  start_asked_later("LIVE_DELAY 600\nRING_SIZE 7\n", &busy);
  log_capture log;
  ASSERT_TRUE(linked());
  const int expected[] = {30, 60, 120, 240, 480, 600, 600};
  for (int pause : expected) {
    SCOPED_TRACE(pause);
    ASSERT_EQ(rest(log), pause);
    size_t conns = peer.conns.size();
    advance(pause - 2);
    EXPECT_EQ(peer.conns.size(), conns);
    advance(2);
    ASSERT_TRUE(linked());
  }
  EXPECT_NE(log.text().find("Feed peer.test sleeping for "), std::string::npos);
  EXPECT_EQ(log.text().find("Dropping item after"), std::string::npos);
  EXPECT_EQ(log.text().find("dropping after"), std::string::npos);
  // The peer takes articles again: every one of the thirty arrives.
  busy = false;
  for (int s = 0; s < 30 && feed().sent < 30; s++) advance(1);
  EXPECT_EQ(feed().sent, 30);
  // A success makes the next pause the short one again. The peer drops
  // the link first, so that the new one asks with CHECK again.
  for (auto& c : peer.conns)
    if (c.fd >= 0) {
      close(c.fd);
      c.fd = -1;
    }
  advance(101);
  ASSERT_TRUE(linked());
  busy = true;
  for (int k = 31; k <= 60; k++) ASSERT_TRUE(store(k));
  EXPECT_EQ(rest(log), 30);
  EXPECT_EQ(pauses_logged(log.text()).size(), std::size(expected) + 1);
}

// A LIVE_DELAY below the first pause bounds it as well.
TEST_F(LiveTest, a_live_delay_shorter_than_the_first_pause_is_the_pause) {
  start_asked_later("LIVE_DELAY 10\nRING_SIZE 7\n");
  log_capture log;
  ASSERT_TRUE(linked());
  for (int round = 0; round < 2; round++) {
    EXPECT_EQ(rest(log), 10);
    advance(10);
    ASSERT_TRUE(linked());
  }
  EXPECT_EQ(pauses_logged(log.text()), (std::vector<int>{10, 10}));
}

TEST_F(LiveTest, spooled_articles_use_all_links_but_the_last) {
  start("  live_nchan 3\n");
  std::string lines;
  for (int k = 1; k <= 40; k++) lines += article_id(k) + " g1:" + std::to_string(k) + "\n";
  dir.write("t_WORKAREA/peer_test.feed", lines);
  peer.script = [](peer_conn& c, const std::string& line) {
    if (line.rfind("CHECK ", 0) != 0) return false;
    c.out += "438 " + line.substr(6) + " have it\r\n";
    return true;
  };
  ASSERT_TRUE(linked(3));
  for (int s = 0; s < 10 && feed().duplicates < 40; s++) advance(1);
  EXPECT_EQ(feed().duplicates, 40);
  for (int i = 0; i < 3; i++) {
    peer_conn* c = conn_of(link(i));
    ASSERT_NE(c, nullptr);
    int checks = 0;
    for (auto& l : c->lines) checks += l.rfind("CHECK ", 0) == 0;
    if (i < 2)
      EXPECT_GT(checks, 0) << i;
    else
      EXPECT_EQ(checks, 0) << i;
  }
  EXPECT_EQ(feed().spooled, 40);
}

TEST_F(LiveTest, a_feed_with_a_delay_never_offers_directly) {
  start("  delay 600\n");
  ASSERT_TRUE(linked(2));
  ASSERT_TRUE(store(1));
  advance(1);
  EXPECT_EQ(peer.count("CHECK "), 0);
  EXPECT_EQ(peer.count("TAKETHIS "), 0);
  // Queued, and waiting out the delay in the delay file.
  EXPECT_NE(queue_file(".wat").find(article_id(1)), std::string::npos);
  EXPECT_EQ(live_kept_count(), 0);  // held back on purpose: no copy kept
  EXPECT_EQ(feed().wanted, 100);
  advance(300);
  EXPECT_EQ(peer.count("CHECK "), 0);
  for (int s = 0; s < 3; s++) advance(101);
  EXPECT_TRUE(run_until([&] { return feed().spooled == 1 && peer.count("CHECK ") == 1; }));
}

TEST_F(LiveTest, a_live_only_feed_drops_what_it_cannot_offer) {
  start("  live_only\n  live_nchan 1\n", "RING_SIZE 1\n");
  peer.script = [](peer_conn&, const std::string& line) { return line.rfind("CHECK ", 0) == 0; };
  ASSERT_TRUE(linked());
  ASSERT_TRUE(store(1));
  ASSERT_TRUE(store(2));
  EXPECT_EQ(feed().queued, 1);
  EXPECT_EQ(queue_file(), "");
  pool_fill(1);
  EXPECT_FALSE(file_exists(dir.file("t_WORKAREA/peer_test.send").c_str()));
}

TEST_F(LiveTest, a_reload_reopens_the_links_at_once) {
  start("  live_nchan 1\n");
  ASSERT_TRUE(linked());
  ASSERT_EQ(peer.conns.size(), 1u);
  feed_reload();
  advance(1);
  EXPECT_TRUE(linked());
  EXPECT_EQ(peer.conns.size(), 2u);
  EXPECT_TRUE(run_until([&] { return peer.conns[0].closed; }));
}

TEST_F(LiveTest, a_quiet_link_with_offers_out_is_closed_after_the_timeout) {
  start("  live_nchan 1\n", "LIVE_TIMEOUT 200\n");
  peer.script = [](peer_conn&, const std::string& line) { return line.rfind("CHECK ", 0) == 0; };
  ASSERT_TRUE(linked());
  ASSERT_TRUE(store(1));
  log_capture log;
  advance(101);
  EXPECT_GE(feed().live_links[0], 0);
  advance(101);
  EXPECT_NE(log.text().find("Live no response for "), std::string::npos);
  EXPECT_NE(queue_file().find(article_id(1) + " g1:"), std::string::npos);
}

TEST_F(LiveTest, an_xreplic_feed_names_the_xref_numbers) {
  peer.mode_reply = "203 StreamOK\r\n";
  start("  xreplic\n  live_nchan 1\n", "XREF_ALWAYS true\n");
  ASSERT_TRUE(linked());
  EXPECT_EQ(feed().streaming, 0);
  ASSERT_TRUE(store(1));
  ASSERT_TRUE(run_until([&] { return feed().sent == 1; }));
  EXPECT_EQ(peer.count("XREPLIC g1:"), 1);
  EXPECT_EQ(peer.count("IHAVE "), 0);
}

TEST_F(LiveTest, the_lines_of_a_lost_link_are_in_the_file_at_once) {
  start("  live_nchan 1\n");
  peer.script = [](peer_conn&, const std::string& line) { return line.rfind("CHECK ", 0) == 0; };
  ASSERT_TRUE(linked());
  ASSERT_TRUE(store(1));
  live_lost(link(0));
  // No commit or close was asked for: the requeued line is on its way.
  EXPECT_NE(read_file(dir.file("t_WORKAREA/peer_test.feed")).find(article_id(1)), std::string::npos);
}

// The offers on the links are on disk once the turn's answers may leave;
// a process started after a kill queues them again before it offers
// anything.
TEST_F(LiveTest, the_offers_on_the_links_outlive_a_kill) {
  start("  live_nchan 1\n");
  peer.script = [](peer_conn&, const std::string& line) { return line.rfind("CHECK ", 0) == 0; };
  ASSERT_TRUE(linked());
  ASSERT_TRUE(store(1));
  ASSERT_TRUE(store(2));
  feed_queue_commit();
  EXPECT_EQ(queue_file(), "");
  // Killed: nothing is closed in order. The next process loads the feeds.
  live_reset_all();
  pool_reset_all();
  log_capture log;
  feed_load();
  pool_fill(1);
  std::string queued = queue_file(".feed") + queue_file(".send");
  EXPECT_NE(queued.find(article_id(1) + " g1:"), std::string::npos) << queued << log.text();
  EXPECT_NE(queued.find(article_id(2) + " g1:"), std::string::npos) << queued;
}

// An orderly close of the links queues their offers and removes the log.
TEST_F(LiveTest, closing_the_links_in_order_queues_their_offers_and_ends_the_log) {
  start("  live_nchan 1\n");
  peer.script = [](peer_conn&, const std::string& line) { return line.rfind("CHECK ", 0) == 0; };
  ASSERT_TRUE(linked());
  ASSERT_TRUE(store(1));
  feed_queue_commit();
  EXPECT_NE(queue_file(".flight").find(article_id(1)), std::string::npos);
  live_close_all();
  EXPECT_NE(queue_file().find(article_id(1) + " g1:"), std::string::npos);
  EXPECT_FALSE(file_exists(dir.file("t_WORKAREA/peer_test.flight").c_str()));
  // A later process finds nothing to queue again.
  live_reset_all();
  pool_reset_all();
  feed_load();
  pool_fill(1);
  std::string queued = queue_file(".feed") + queue_file(".send");
  EXPECT_EQ(queued.find(article_id(1)), queued.rfind(article_id(1))) << queued;
}

// The log only grows until it is rewritten with what is still on the
// links, so answered offers do not pile up in it.
TEST_F(LiveTest, the_log_is_rewritten_with_the_offers_still_out) {
  start("  live_nchan 1\n");
  ASSERT_TRUE(linked());
  const int n = LIVE_JOURNAL_REWRITE + 50;
  for (int k = 1; k <= n; k++) {
    ASSERT_TRUE(store(k));
    ASSERT_TRUE(run_until([&] { return feed().sent + feed().queued >= k; }));
  }
  for (int i = 0; i < 50 && feed().sent < n; i++) advance(1);
  ASSERT_EQ(feed().sent, n);
  feed_queue_commit();
  std::string log = queue_file(".flight");
  size_t lines = 0;
  for (char c : log) lines += c == '\n';
  EXPECT_LT(lines, size_t(LIVE_JOURNAL_REWRITE));
  EXPECT_EQ(log.find(article_id(1) + " "), std::string::npos);
}

}  // namespace
