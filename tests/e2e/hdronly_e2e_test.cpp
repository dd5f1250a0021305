// End-to-end: a server D carries local.ho.test as a header-only group; its
// header host is a second torva U, or a scripted peer for the replies no
// real server gives on demand. A reader's GROUP waits for the prefetch of
// the first heads; ARTICLE fetches the body from the header host into the
// body cache, later readers and a restarted D read it from there; only "no
// such article" deletes the local copy, and what a manager deletes is never
// fetched again. Readers beyond the cache's slots are told to try later at
// once; a fetch that breaks off part way ends the reader's connection.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/manager_link.h"
#include "tests/e2e/torva_server.h"
#include "tests/e2e/upstream_servers.h"
#include "tests/support/tcp_client.h"

namespace {

const std::string GROUP = "local.ho.test";

std::string header_settings(int port, const std::string& extra = "") {
  return "MYNAME down.test\nHEADER_GROUPS local.ho.*\nHEADER_PREFETCH 10\nHEADER_HOST 0\n"
         "HEADER_TIMEOUT 3\nNNTP_FEEDER 127.0.0.1:" +
         std::to_string(port) + "\n" + extra;
}

void start_down(torva_server& d, int port, const std::string& extra = "") {
  d.configure(open_rules, header_settings(port, extra));
  d.dir.write("work/active.dat", active_of(downstream_groups({GROUP}), false));
  d.start();
}

int reader(torva_server& s) {
  int fd = s.connect();
  if (fd >= 0) tcp_read_line(fd, 5000);
  return fd;
}

// A reader that has selected GROUP, once D's prefetch of it finished; -1
// when the GROUP or the prefetch failed.
int prefetched_reader(torva_server& d) {
  int fd = reader(d);
  if (fd < 0) return -1;
  if (ask(fd, "GROUP " + GROUP + "\r\n").rfind("211 ", 0) != 0 ||
      !wait_log(d, "hdr prefetch of group finished " + GROUP, 20000)) {
    close(fd);
    return -1;
  }
  return fd;
}

// D stopped and started again, and a new reader of it; -1 when D would not
// stop.
int restart_reader(torva_server& d) {
  if (!d.stop()) return -1;
  d.start();
  return reader(d);
}

// A header host that speaks from a script: a group of numbered articles it
// serves for GROUP, HEAD and NEXT, and whatever the test says to ARTICLE and
// GROUP. It records every line it was sent.
class scripted_peer {
 public:
  std::map<int, std::string> articles;  // number -> article (wire form)
  std::function<std::string(int)> article_reply;  // null: serve the article
  std::string group_reply;                        // "" : from the articles
  bool silent_after_group = false;                // prefetch: no more replies
  int piece_ms = 0;  // ARTICLE: 2,000 bytes every piece_ms (0: at once)
  std::atomic<size_t> cut_after{0};  // ARTICLE: the connection ends after so many bytes (0: never)
  std::atomic<int> articles_sent{0};  // ARTICLE replies sent whole
  int port = 0;

  scripted_peer() {
    listener = tcp_listen_any(&port);
    worker = std::thread([this] { serve(); });
  }
  ~scripted_peer() {
    stopping = true;
    release();
    shutdown(listener, SHUT_RDWR);
    close(listener);
    worker.join();
  }
  std::vector<std::string> sent() {
    std::lock_guard<std::mutex> lock(mutex);
    return lines;
  }
  int count(const std::string& line) {
    int n = 0;
    for (const std::string& l : sent()) n += l == line;
    return n;
  }
  // ARTICLE is answered only after release().
  void hold() {
    std::lock_guard<std::mutex> lock(gate_mutex);
    held = true;
  }
  void release() {
    {
      std::lock_guard<std::mutex> lock(gate_mutex);
      held = false;
    }
    gate.notify_all();
  }

 private:
  int listener = -1;
  std::atomic<bool> stopping{false};
  std::thread worker;
  std::mutex mutex;
  std::vector<std::string> lines;
  std::mutex gate_mutex;
  std::condition_variable gate;
  bool held = false;

  void serve() {
    while (!stopping) {
      int fd = accept(listener, nullptr, nullptr);
      if (fd < 0) return;
      talk(fd);
      close(fd);
    }
  }

  std::string head_of(int n) {
    const std::string& a = articles[n];
    return a.substr(0, a.find("\r\n\r\n") + 2);
  }
  std::string id_of(int n) {
    const std::string& a = articles[n];
    size_t at = a.find("Message-ID: ") + 12;
    return a.substr(at, a.find("\r\n", at) - at);
  }

  void talk(int fd) {
    tcp_send(fd, "200 scripted peer ready\r\n");
    int current = articles.empty() ? 0 : articles.begin()->first;
    bool quiet = false;
    while (!stopping) {
      std::string line = tcp_read_line(fd, 200);
      if (line.empty()) {
        if (tcp_closed(fd, 0)) return;
        continue;
      }
      line = line.substr(0, line.find("\r\n"));
      {
        std::lock_guard<std::mutex> lock(mutex);
        lines.push_back(line);
      }
      if (quiet) continue;
      std::string out;
      if (line == "MODE READER") {
        out = "200 reader\r\n";
      } else if (line.rfind("AUTHINFO USER", 0) == 0) {
        out = "381 more\r\n";
      } else if (line.rfind("AUTHINFO PASS", 0) == 0) {
        out = "281 ok\r\n";
      } else if (line.rfind("GROUP ", 0) == 0) {
        out = !group_reply.empty() ? group_reply
              : articles.empty()   ? "211 0 1 0 " + GROUP + "\r\n"
                                   : "211 " + std::to_string(articles.size()) + " " +
                                       std::to_string(articles.begin()->first) + " " +
                                       std::to_string(articles.rbegin()->first) + " " + GROUP + "\r\n";
        current = articles.empty() ? 0 : articles.begin()->first;
        quiet = silent_after_group;
      } else if (line == "HEAD") {
        out = articles.count(current) ? "221 " + std::to_string(current) + " " + id_of(current) + "\r\n" +
                                            head_of(current) + ".\r\n"
                                      : "420 no current article\r\n";
      } else if (line == "NEXT") {
        auto it = articles.upper_bound(current);
        if (it == articles.end()) {
          out = "421 no next article\r\n";
        } else {
          current = it->first;
          out = "223 " + std::to_string(current) + " " + id_of(current) + "\r\n";
        }
      } else if (line.rfind("ARTICLE ", 0) == 0) {
        {
          std::unique_lock<std::mutex> lock(gate_mutex);
          gate.wait(lock, [this] { return !held || stopping; });
        }
        int n = std::atoi(line.c_str() + 8);
        out = article_reply ? article_reply(n) : "";
        if (out == "-") continue;  // goes silent
        if (out.empty())
          out = articles.count(n) ? "220 " + std::to_string(n) + " " + id_of(n) + "\r\n" + articles[n] + ".\r\n"
                                  : "423 no such article\r\n";
        size_t cut = cut_after;  // as it was when the command came
        size_t end = cut > 0 ? std::min(cut, out.size()) : out.size();
        for (size_t at = 0; (piece_ms > 0 || cut > 0) && at < end; at += 2000) {
          tcp_send(fd, out.substr(at, std::min<size_t>(2000, end - at)));
          if (piece_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(piece_ms));
        }
        if (cut > 0) return;  // the connection ends inside the article
        if (piece_ms > 0) out.clear();
        articles_sent++;
      } else {
        out = "500 what?\r\n";
      }
      if (!out.empty()) tcp_send(fd, out);
    }
  }
};

// Against a second torva: the prefetch stores heads with download markers,
// ARTICLE fetches the article as the header host serves it, once.
TEST(hdronly_e2e, a_header_only_group_is_prefetched_and_its_bodies_fetched_once) {
  torva_server u, d;
  u.configure(open_rules, "MYNAME upstream.test\nCACHEDALL true\n");
  u.dir.write("work/active.dat", active_of({GROUP}, true));
  u.start();
  std::vector<std::string> articles;
  for (int k = 1; k <= 12; k++) articles.push_back(make_article(GROUP, k, k == 3 ? 120000 : 700 + 50 * k));
  ASSERT_EQ(stream_in(u, articles), 12);

  start_down(d, u.port);
  int fd = reader(d);
  ASSERT_GE(fd, 0);
  std::string group = ask(fd, "GROUP " + GROUP + "\r\n");
  ASSERT_EQ(group.substr(0, 4), "211 ") << group << d.log();
  ASSERT_TRUE(wait_log(d, "hdr prefetch of group finished " + GROUP, 20000)) << d.log();
  // Ten heads asked in two blocks, not the whole group.
  EXPECT_NE(d.log().find("hdrsuck: Setting upto on feed to 11"), std::string::npos);
  EXPECT_EQ(d.log().find("hdrsuck: Setting upto on feed to 12"), std::string::npos);

  int fu = reader(u);
  ASSERT_GE(fu, 0);
  ask(fu, "GROUP " + GROUP + "\r\n");
  group = ask(fd, "GROUP " + GROUP + "\r\n");
  EXPECT_EQ(group.substr(0, 4), "211 ") << group;
  std::string xover = ask_all(fd, "XOVER 1-100\r\n");
  EXPECT_EQ(occurrences(xover, "@upstream.test>"), 10) << xover;

  // The third article (over 100 KB, a stuffed dot line) by number, as U
  // serves it, byte for byte; then again from the cache.
  std::string at_u = ask_all(fu, "ARTICLE 4\r\n");
  ASSERT_EQ(at_u.substr(0, 4), "220 ");
  ASSERT_GT(at_u.size(), 100000u);
  std::string head = ask_all(fd, "HEAD 4\r\n");
  EXPECT_EQ(head.substr(0, 4), "221 ") << head;
  EXPECT_EQ(ask_all(fd, "ARTICLE 4\r\n"), at_u);
  EXPECT_EQ(ask_all(fd, "ARTICLE " + article_id(GROUP, 3) + "\r\n"), at_u);
  std::string body_u = ask_all(fu, "BODY 5\r\n");
  EXPECT_EQ(ask_all(fd, "BODY 5\r\n"), body_u);
  close(fd);
  EXPECT_TRUE(wait_until([&] { return occurrences(d.log(), "Requesting article [") == 2; }, 20000)) << d.log();

  // The cache outlives a restart of D.
  fd = restart_reader(d);
  ASSERT_GE(fd, 0);
  ask(fd, "GROUP " + GROUP + "\r\n");
  EXPECT_EQ(ask_all(fd, "ARTICLE 4\r\n"), at_u);
  close(fd);
  close(fu);
  // No fetch after the restart.
  ASSERT_TRUE(d.stop());
  EXPECT_NE(d.log().find("Got END of item 4"), std::string::npos);
  EXPECT_EQ(occurrences(d.log(), "Requesting article ["), 0) << d.log();
}

std::string text_of(const std::string& reply);

// A reply's head without the Path and Xref lines, which each server writes
// for itself.
std::string head_lines(const std::string& reply) {
  std::string kept;
  for (size_t at = reply.find("\r\n") + 2; at < reply.size();) {
    size_t end = reply.find("\r\n", at) + 2;
    std::string line = reply.substr(at, end - at);
    if (line == "\r\n") break;
    if (line.rfind("Path:", 0) != 0 && line.rfind("Xref:", 0) != 0) kept += line;
    at = end;
  }
  return kept;
}

// Lines far longer than D's input buffer arrive whole from the header host:
// in prefetched heads, in bodies fetched into the cache, and in the whole
// articles prefetched for a group that is not header-only (stuffed dot
// lines stay as the wire has them, as on every other road).
TEST(hdronly_e2e, long_lines_arrive_whole_by_prefetch_and_body_fetch) {
  const std::string full = "local.full";
  torva_server u, d;
  u.configure(open_rules, "MYNAME upstream.test\nCACHEDALL true\n");
  u.dir.write("work/active.dat", active_of({GROUP, full}, true));
  u.start();
  std::vector<std::string> articles = {long_line_article(GROUP, 1), make_article(GROUP, 2),
                                       long_line_article(GROUP, 3), long_line_article(full, 1),
                                       make_article(full, 2), long_line_article(full, 3)};
  ASSERT_EQ(stream_in(u, articles), 6);

  d.configure(open_rules, header_settings(u.port));
  d.dir.write("work/active.dat", active_of(downstream_groups({GROUP, full}), false));
  d.start();
  int fd = reader(d), fu = reader(u);
  ASSERT_GE(fd, 0);
  ASSERT_GE(fu, 0);
  for (const std::string& g : {GROUP, full}) {
    ASSERT_EQ(ask(fd, "GROUP " + g + "\r\n").substr(0, 4), "211 ") << d.log();
    ASSERT_TRUE(wait_log(d, "hdr prefetch of group finished " + g, 20000)) << d.log();
  }
  ask(fd, "GROUP " + GROUP + "\r\n");
  ask(fu, "GROUP " + GROUP + "\r\n");
  for (int n : {2, 3, 4}) {
    std::string head_u = ask_all(fu, "HEAD " + std::to_string(n) + "\r\n");
    ASSERT_EQ(head_u.substr(0, 4), "221 ") << n;
    EXPECT_TRUE(head_lines(ask_all(fd, "HEAD " + std::to_string(n) + "\r\n")) == head_lines(head_u)) << n;
    // The body comes from the cache as the header host sent it.
    std::string at_d = ask_all(fd, "ARTICLE " + std::to_string(n) + "\r\n");
    std::string at_u = ask_all(fu, "ARTICLE " + std::to_string(n) + "\r\n");
    EXPECT_EQ(at_d.substr(0, 4), "220 ") << n;
    EXPECT_TRUE(text_of(at_d) == text_of(at_u)) << n << ": " << at_d.size() << " against " << at_u.size();
  }
  for (int k = 1; k <= 3; k++) {
    std::string at_u = comparable(ask_all(fu, "ARTICLE " + article_id(full, k) + "\r\n"));
    ASSERT_FALSE(at_u.empty()) << k;
    std::string at_d = comparable(ask_all(fd, "ARTICLE " + article_id(full, k) + "\r\n"));
    EXPECT_TRUE(at_d == at_u) << k << ": " << at_d.size() << " against " << at_u.size();
  }
  close(fd);
  close(fu);
}

// Against the scripted peer: only 423/430 delete the local article; other
// failures answer "503 Try later" and keep it. A GROUP reply that cannot be
// read deletes nothing; a low above the local one deletes below it.
TEST(hdronly_e2e, only_no_such_article_deletes_the_local_copy) {
  scripted_peer peer;
  for (int n = 1; n <= 6; n++) peer.articles[n] = make_article(GROUP, n, 900);
  torva_server d;
  start_down(d, peer.port, "NNTP_USER u\nNNTP_PASS secret-pass\n");
  int fd = prefetched_reader(d);
  ASSERT_GE(fd, 0) << d.log();
  std::vector<std::string> sent = peer.sent();
  ASSERT_GE(sent.size(), 5u);
  EXPECT_EQ(sent[0], "MODE READER");
  EXPECT_EQ(sent[1], "AUTHINFO USER u");
  EXPECT_EQ(sent[2], "AUTHINFO PASS secret-pass");
  EXPECT_EQ(sent[3], "GROUP " + GROUP);
  EXPECT_EQ(sent[4], "HEAD");
  EXPECT_EQ(sent[5], "NEXT");
  EXPECT_EQ(peer.count("HEAD"), 10);  // two blocks of five; the group ends in the second

  peer.group_reply = "211 0 0 0\r\n";
  for (const char* code : {"400 busy", "480 login first", "503 later"}) {
    SCOPED_TRACE(code);
    peer.article_reply = [code](int) { return std::string(code) + "\r\n"; };
    EXPECT_EQ(ask(fd, "ARTICLE 2\r\n"),
              "503 Try later, Error reading body from upstream site (" + std::string(code) + ")\r\n");
    EXPECT_EQ(ask_all(fd, "HEAD 2\r\n").substr(0, 4), "221 ");
  }
  EXPECT_NE(d.log().find("GROUP reply not understood, nothing purged"), std::string::npos);
  for (int n = 1; n <= 6; n++) EXPECT_EQ(ask_all(fd, "HEAD " + std::to_string(n) + "\r\n").substr(0, 4), "221 ") << n;

  peer.article_reply = [](int) { return std::string("430 gone\r\n"); };
  EXPECT_EQ(ask(fd, "ARTICLE 2\r\n"), "423 Expired on upstream machine (430 gone)\r\n");
  EXPECT_EQ(ask_all(fd, "HEAD 2\r\n").substr(0, 4), "423 ");
  EXPECT_EQ(ask(fd, "HEAD " + article_id(GROUP, 2) + "\r\n").substr(0, 4), "430 ");

  // The header host's low moved on past 3: what is below goes, 4 and up
  // stay.
  peer.group_reply = "211 3 4 6 " + GROUP + "\r\n";
  peer.article_reply = nullptr;
  std::string got = ask_all(fd, "ARTICLE 4\r\n");
  EXPECT_EQ(got.substr(0, 4), "220 ") << got;
  EXPECT_TRUE(wait_log(d, "Purging range for " + GROUP + ", now 4->6", 20000));
  EXPECT_TRUE(wait_log(d, "Kill cross post " + GROUP + ":3", 20000));
  // The deleted articles stay deleted, though the header host would still
  // serve them: none is fetched again, by number or by id, nor after a
  // restart. 3 is the shown low now, the placeholder's number.
  auto deleted_stay_deleted = [&](int fd) {
    EXPECT_EQ(ask_all(fd, "HEAD 1\r\n").substr(0, 4), "423 ");
    for (int n : {1, 2}) EXPECT_EQ(ask(fd, "ARTICLE " + std::to_string(n) + "\r\n").substr(0, 4), "423 ") << n;
    std::string head3 = ask_all(fd, "HEAD 3\r\n");
    EXPECT_EQ(head3.find(article_id(GROUP, 3)), std::string::npos) << head3;
    for (int n : {1, 2, 3}) {
      for (const char* command : {"HEAD ", "ARTICLE ", "BODY ", "STAT "})
        EXPECT_EQ(ask(fd, command + article_id(GROUP, n) + "\r\n").substr(0, 4), "430 ") << command << n;
    }
    EXPECT_EQ(ask_all(fd, "HEAD 5\r\n").substr(0, 4), "221 ");
    EXPECT_EQ(ask_all(fd, "HEAD " + article_id(GROUP, 5) + "\r\n").substr(0, 4), "221 ");
    for (int n : {1, 2, 3}) EXPECT_EQ(peer.count("ARTICLE " + std::to_string(n)), n == 2 ? 4 : 0) << n;
  };
  deleted_stay_deleted(fd);
  close(fd);

  fd = restart_reader(d);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ask(fd, "GROUP " + GROUP + "\r\n").substr(0, 4), "211 ");
  deleted_stay_deleted(fd);
  close(fd);

  ASSERT_TRUE(d.stop());
  for (const auto& entry : std::filesystem::recursive_directory_iterator(d.dir.file("log"))) {
    if (entry.is_regular_file()) {
      EXPECT_EQ(read_file(entry.path().string()).find("secret-pass"), std::string::npos) << entry.path();
    }
  }
}

// A header host that goes silent: the body request times out, and a
// prefetch answers the waiting GROUP within HEADER_TIMEOUT.
TEST(hdronly_e2e, a_silent_header_host_holds_nobody_past_its_time_out) {
  scripted_peer peer;
  for (int n = 1; n <= 3; n++) peer.articles[n] = make_article(GROUP, n, 900);
  peer.silent_after_group = true;
  torva_server d;
  start_down(d, peer.port);
  int fd = reader(d);
  ASSERT_GE(fd, 0);
  tcp_send(fd, "GROUP " + GROUP + "\r\n");
  auto asked = std::chrono::steady_clock::now();
  std::string group = tcp_read_line(fd, 15000);
  auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - asked);
  EXPECT_EQ(group.substr(0, 4), "211 ") << d.log();
  EXPECT_LE(took.count(), 3 + 5);  // HEADER_TIMEOUT 3, generous for loaded machines
  EXPECT_TRUE(wait_log(d, "hdrsuck: timeout only got 0 of 10 items", 20000));
  close(fd);

  // A body request on a silent connection: the reader polls the slot. The
  // heads come first, from a prefetch after a restart.
  ASSERT_TRUE(d.stop());
  peer.silent_after_group = false;
  d.start();
  fd = prefetched_reader(d);
  ASSERT_GE(fd, 0) << d.log();
  peer.article_reply = [](int) { return std::string("-"); };
  tcp_send(fd, "ARTICLE 2\r\n");
  std::string reply = tcp_read_line(fd, 20000);
  EXPECT_EQ(reply, "503 Try later, Timeout waiting for body from upstream\r\n") << d.log();
  EXPECT_TRUE(wait_log(d, "Timing out header request [", 10000)) << d.log();
  close(fd);
}

// The article text of an ARTICLE reply, without its status line.
std::string text_of(const std::string& reply) { return reply.substr(reply.find("\r\n") + 2); }

// A slow fetch: a second reader asking meanwhile is served from the same
// file as it grows, the header host is asked once, a later reader is served
// from the cache; the counters say so.
TEST(hdronly_e2e, a_second_reader_joins_a_slow_fetch) {
  scripted_peer peer;
  for (int n = 1; n <= 3; n++) peer.articles[n] = make_article(GROUP, n, n == 2 ? 40000 : 900);
  peer.piece_ms = 100;  // article 2 takes about two seconds
  torva_server d;
  d.dir.write_private("work/kestrick.pass", "Manag3rPass\n");
  start_down(d, peer.port);
  int r1 = reader(d), r2 = reader(d);
  ASSERT_GE(r1, 0);
  ASSERT_GE(r2, 0);
  ASSERT_EQ(ask(r1, "GROUP " + GROUP + "\r\n").substr(0, 4), "211 ");
  ASSERT_TRUE(wait_log(d, "hdr prefetch of group finished " + GROUP, 20000)) << d.log();
  ASSERT_EQ(ask(r2, "GROUP " + GROUP + "\r\n").substr(0, 4), "211 ");

  tcp_send(r1, "ARTICLE 2\r\n");
  std::string first = tcp_read_line(r1, 20000);
  ASSERT_EQ(first.substr(0, 6), "220 2 ") << first << d.log();
  EXPECT_EQ(peer.articles_sent.load(), 0);  // still arriving
  tcp_send(r2, "ARTICLE 2\r\n");
  std::string second = read_reply(r2, 30000);
  std::string rest = first;
  for (std::string line; (line = tcp_read_line(r1, 30000)) != ".\r\n" && !line.empty();) rest += line;
  rest += ".\r\n";
  EXPECT_EQ(text_of(rest), peer.articles[2] + ".\r\n");
  EXPECT_EQ(second, rest);
  EXPECT_EQ(peer.count("ARTICLE 2"), 1);

  EXPECT_EQ(ask_all(r1, "ARTICLE 2\r\n"), rest);
  EXPECT_EQ(peer.count("ARTICLE 2"), 1);
  // Three requests, one of them sent upstream.
  tcp_send(r2, "fcmd Manag3rPass hcache_status\r\n");
  std::string status = tcp_read_line(r2, 10000);
  EXPECT_EQ(status.rfind("Header requests cached/remote  3/1  ", 0), 0u) << status;
  close(r1);
  close(r2);
}

// A body over ITEM_MAX fails and leaves no cache file; a prefetched head
// over it is dropped, the heads around it are stored.
TEST(hdronly_e2e, articles_over_the_size_limit_are_not_kept) {
  scripted_peer peer;
  for (int n = 1; n <= 4; n++) peer.articles[n] = make_article(GROUP, n, n == 2 ? 30000 : 900);
  std::string fold;
  while (fold.size() < 25000) fold += "\r\n\tlong folded header line with words enough to fill";
  std::string& big = peer.articles[3];
  big.insert(big.find("\r\n") + 2, "X-Long: start" + fold + "\r\n");
  torva_server d;
  start_down(d, peer.port, "ITEM_MAX 20000\n");
  int fd = prefetched_reader(d);
  ASSERT_GE(fd, 0) << d.log();
  EXPECT_TRUE(wait_log(d, "hdrsuck: article too big, not stored", 5000));
  for (int n : {1, 2, 4}) EXPECT_EQ(ask_all(fd, "HEAD " + std::to_string(n) + "\r\n").substr(0, 4), "221 ") << n;
  EXPECT_EQ(ask_all(fd, "HEAD 3\r\n").substr(0, 4), "423 ");

  // The reply began while the article arrived: the reader's connection
  // ends without the final dot.
  std::string cut = ask_all(fd, "ARTICLE 2\r\n");
  EXPECT_EQ(cut.substr(0, 6), "220 2 ") << cut;
  EXPECT_LT(cut.size(), 21000u);
  EXPECT_NE(cut.substr(cut.size() - 3), ".\r\n");
  EXPECT_TRUE(tcp_closed(fd, 10000));
  close(fd);
  EXPECT_TRUE(wait_log(d, "Error writing to cache file: article over 20000 bytes", 10000)) << d.log();
  for (const auto& entry : std::filesystem::recursive_directory_iterator(d.dir.file("work")))
    EXPECT_NE(entry.path().filename().string().substr(0, 2), "b_") << entry.path();
  fd = reader(d);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ask(fd, "GROUP " + GROUP + "\r\n").substr(0, 4), "211 ");
  EXPECT_EQ(ask_all(fd, "HEAD 2\r\n").substr(0, 4), "221 ");
  // The header host's connection went with the rest of that article; the
  // next fetch opens another and is served.
  std::string one = ask_all(fd, "ARTICLE 1\r\n");
  EXPECT_EQ(text_of(one), peer.articles[1] + ".\r\n") << one;
  close(fd);
}

// The prefetch stores its heads as coming from upstream, and only those: a
// peer's cross-post offered afterwards still leaves out the header-only
// group, and an article with no body from a peer is still refused.
TEST(hdronly_e2e, after_a_prefetch_a_peers_articles_are_no_upstream_heads) {
  scripted_peer peer;
  for (int n = 1; n <= 3; n++) peer.articles[n] = make_article(GROUP, n, 900);
  torva_server d;
  start_down(d, peer.port, prompt_log + "REJECT_EMPTY true\n");
  int fd = prefetched_reader(d);
  ASSERT_GE(fd, 0) << d.log();
  std::string group = ask(fd, "GROUP " + GROUP + "\r\n");

  std::string cross = make_article("local.filler0", 40, 900);
  cross.replace(cross.find("local.filler0\r\n"), 13, "local.filler0," + GROUP);
  std::string said = ihave(fd, article_id("local.filler0", 40), cross);
  EXPECT_EQ(said.substr(0, 4), "235 ") << said << d.log();
  EXPECT_TRUE(wait_log(d, "Skipping cross post to header cached groups from ihave feed " + GROUP, 20000))
      << d.log();
  EXPECT_EQ(ask(fd, "GROUP " + GROUP + "\r\n"), group);

  std::string empty = make_article("local.filler0", 41, 0);
  EXPECT_EQ(ihave(fd, article_id("local.filler0", 41), empty).substr(0, 4), "437 ") << d.log();
  close(fd);
}

// The header host now numbers another article where the local one is: its
// 220 names another message-id, the reader is told to try later and the
// local article stays. Two real servers: U1 fed the heads, U2 holds other
// articles under the same numbers.
TEST(hdronly_e2e, an_upstream_article_of_another_id_is_not_served) {
  torva_server u1, u2, d;
  std::vector<std::string> first, other;
  for (int k = 1; k <= 3; k++) {
    first.push_back(make_article(GROUP, k, 900));
    std::string a = make_article(GROUP, k, 900);
    size_t at = a.find("@upstream.test>");
    other.push_back(a.replace(at, 15, "@other.test>"));
  }
  for (auto [u, articles] : {std::pair{&u1, &first}, {&u2, &other}}) {
    u->configure(open_rules, "MYNAME upstream.test\nCACHEDALL true\n");
    u->dir.write("work/active.dat", active_of({GROUP}, true));
    u->start();
    ASSERT_EQ(stream_in(*u, *articles), 3);
  }
  start_down(d, u1.port);
  int fd = prefetched_reader(d);
  ASSERT_GE(fd, 0) << d.log();
  std::string head = ask_all(fd, "HEAD 2\r\n");
  ASSERT_EQ(head.substr(0, 4), "221 ") << head;
  std::string id = head.substr(6, head.find('>') - 5);
  close(fd);
  ASSERT_TRUE(d.stop());

  d.configure(open_rules, header_settings(u2.port));
  d.start();
  fd = reader(d);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ask(fd, "GROUP " + GROUP + "\r\n").substr(0, 4), "211 ");
  std::string got = ask(fd, "ARTICLE 2\r\n");
  EXPECT_EQ(got.substr(0, 63), "503 Try later, Error reading body from upstream site (220 2 <lo") << got << d.log();
  EXPECT_NE(got.find("@other.test>"), std::string::npos) << got;
  EXPECT_EQ(ask_all(fd, "HEAD 2\r\n"), head);
  EXPECT_EQ(ask(fd, "STAT " + id + "\r\n").substr(0, 6), "223 2 ") << id;
  EXPECT_NE(d.log().find("head: upstream article is another one"), std::string::npos);
  // Asked again, the same: nothing was deleted on the way.
  EXPECT_EQ(ask(fd, "ARTICLE 2\r\n"), got);
  EXPECT_EQ(ask_all(fd, "HEAD 2\r\n"), head);
  close(fd);
}

// Forty readers ask forty articles at once of a cache of ten slots while
// the header host holds its replies: the thirty beyond the slots are told
// to try later before any body came, the ten fetches go on untouched and
// each of their readers gets its article whole. Nobody waits unanswered,
// and a reader told to try later is served when it does.
TEST(hdronly_e2e, more_readers_than_slots_are_answered_at_once_and_no_fetch_is_lost) {
  constexpr int READERS = 40;
  scripted_peer peer;
  for (int n = 1; n <= READERS; n++) peer.articles[n] = make_article(GROUP, n, 3000 + 37 * n);
  torva_server d;
  start_down(d, peer.port, "HEADER_PREFETCH 40\nHEADER_BODY_N 10\nHEADER_TIMEOUT 60\n");
  std::vector<int> fds;
  for (int k = 0; k < READERS; k++) {
    fds.push_back(reader(d));
    ASSERT_GE(fds.back(), 0) << k;
    ASSERT_EQ(ask(fds.back(), "GROUP " + GROUP + "\r\n").substr(0, 4), "211 ") << k << d.log();
    if (k == 0) {
      ASSERT_TRUE(wait_log(d, "hdr prefetch of group finished " + GROUP, 20000)) << d.log();
    }
  }

  peer.hold();
  std::vector<std::string> replies(READERS);
  std::atomic<int> answered{0};
  std::vector<std::thread> readers;
  for (int k = 0; k < READERS; k++) {
    readers.emplace_back([&, k] {
      replies[size_t(k)] = ask_all(fds[size_t(k)], "ARTICLE " + std::to_string(k + 1) + "\r\n");
      answered++;
    });
  }
  // The header host has sent nothing yet: what is answered now was
  // answered at once.
  EXPECT_TRUE(wait_until([&] { return answered >= READERS - 10; }, 30000)) << answered << d.log();
  EXPECT_EQ(answered.load(), READERS - 10);
  EXPECT_EQ(peer.articles_sent.load(), 0);
  peer.release();
  for (std::thread& t : readers) t.join();

  int served = 0, later = 0;
  for (int k = 0; k < READERS; k++) {
    const std::string& got = replies[size_t(k)];
    if (got == "503 Try later, Body cache is full\r\n") {
      later++;
      continue;
    }
    EXPECT_EQ(got.substr(0, got.find("\r\n") + 2),
              "220 " + std::to_string(k + 1) + " " + article_id(GROUP, k + 1) +
                  " article retrieved - head and body follows\r\n")
        << k;
    EXPECT_EQ(text_of(got), peer.articles[k + 1] + ".\r\n") << k;
    EXPECT_EQ(peer.count("ARTICLE " + std::to_string(k + 1)), 1) << k;
    served++;
  }
  EXPECT_EQ(served, 10);
  EXPECT_EQ(later, READERS - 10);
  std::string log = d.log();
  EXPECT_EQ(log.find("Body cache entry was reused"), std::string::npos);
  EXPECT_EQ(log.find("REBUILDING CACHE INDEX"), std::string::npos);

  // Tried later, each is served; the cache makes room from finished bodies.
  for (int k = 0; k < READERS; k++) {
    if (replies[size_t(k)].substr(0, 4) != "503 ") continue;
    std::string again = ask_all(fds[size_t(k)], "ARTICLE " + std::to_string(k + 1) + "\r\n");
    EXPECT_EQ(text_of(again), peer.articles[k + 1] + ".\r\n") << k << again;
  }
  for (int fd : fds) close(fd);
}

// Articles a manager deleted in a header-only group (killone, killitem by
// number and by message-id, delete_items) stay deleted for readers by
// number and by message-id, a body cached before included, though the
// header host still serves them; after a restart too. The header host
// numbers from 2, as a group here does.
TEST(hdronly_e2e, a_manager_delete_is_final_for_readers) {
  scripted_peer peer;
  for (int n = 2; n <= 9; n++) peer.articles[n] = make_article(GROUP, n, 1500);
  torva_server d;
  d.dir.write_private("work/kestrick.pass", manager_password + "\n");
  start_down(d, peer.port);
  int fd = prefetched_reader(d);
  ASSERT_GE(fd, 0) << d.log();
  ASSERT_EQ(text_of(ask_all(fd, "ARTICLE 3\r\n")), peer.articles[3] + ".\r\n");

  for (const std::string& words :
       {"killone " + GROUP + " 3", "killitem " + GROUP + " 4", "killitem " + article_id(GROUP, 5),
        "delete_items " + GROUP + " 6 7"}) {
    std::string said = manager_fcmd(fd, words);
    EXPECT_NE(said.find("Deleting item"), std::string::npos) << words << said;
  }
  auto deleted_stay_deleted = [&](int fd) {
    ASSERT_EQ(ask(fd, "GROUP " + GROUP + "\r\n"), "211 3 2 9 " + GROUP + " selected\r\n");
    for (int n = 3; n <= 7; n++) {
      SCOPED_TRACE(n);
      for (const char* command : {"ARTICLE ", "BODY ", "HEAD ", "STAT "}) {
        std::string by_number = ask_all(fd, command + std::to_string(n) + "\r\n");
        EXPECT_EQ(by_number.substr(0, 4), "423 ") << command << by_number;
        std::string by_id = ask_all(fd, command + article_id(GROUP, n) + "\r\n");
        EXPECT_EQ(by_id.substr(0, 4), "430 ") << command << by_id;
      }
      EXPECT_EQ(peer.count("ARTICLE " + std::to_string(n)), n == 3 ? 1 : 0);
    }
    for (int n : {2, 8}) {
      std::string got = ask_all(fd, "ARTICLE " + article_id(GROUP, n) + "\r\n");
      EXPECT_EQ(text_of(got), peer.articles[n] + ".\r\n") << n;
    }
  };
  deleted_stay_deleted(fd);
  close(fd);

  fd = restart_reader(d);
  ASSERT_GE(fd, 0);
  deleted_stay_deleted(fd);
  close(fd);
}

// Long heads put the Message-ID line past the first piece a slow fetch
// hands the reader: the status line still names the article. A fetch that
// fails once part of the article has left ends the reader's connection
// without a status line inside the article text.
TEST(hdronly_e2e, a_fetch_names_its_article_and_never_writes_a_status_into_it) {
  scripted_peer peer;
  std::string fold;
  while (fold.size() < 6000) fold += "\r\n\tlong folded header line with words enough to fill";
  for (int n = 1; n <= 4; n++) {
    peer.articles[n] = make_article(GROUP, n, 12000);
    std::string& a = peer.articles[n];
    a.insert(a.find("\r\n") + 2, "X-Long: start" + fold + "\r\n");
  }
  peer.piece_ms = 100;
  torva_server d;
  start_down(d, peer.port);
  int fd = prefetched_reader(d);
  ASSERT_GE(fd, 0) << d.log();

  std::string article = ask_all(fd, "ARTICLE 2\r\n");
  EXPECT_EQ(article.substr(0, article.find("\r\n") + 2),
            "220 2 " + article_id(GROUP, 2) + " article retrieved - head and body follows\r\n");
  EXPECT_EQ(text_of(article), peer.articles[2] + ".\r\n");
  std::string body = ask_all(fd, "BODY 3\r\n");
  EXPECT_EQ(body.substr(0, body.find("\r\n") + 2),
            "222 3 " + article_id(GROUP, 3) + " article retrieved - body follows\r\n");
  std::string& a3 = peer.articles[3];
  EXPECT_EQ(text_of(body), a3.substr(a3.find("\r\n\r\n") + 4) + ".\r\n");

  peer.cut_after = 7000;
  tcp_send(fd, "ARTICLE 4\r\n");
  std::string cut;
  for (std::string line; !(line = tcp_read_line(fd, 20000)).empty();) cut += line;
  EXPECT_EQ(cut.substr(0, cut.find("\r\n") + 2),
            "220 4 " + article_id(GROUP, 4) + " article retrieved - head and body follows\r\n")
      << d.log();
  EXPECT_GT(cut.size(), 2000u);
  EXPECT_EQ(peer.articles[4].find(text_of(cut)), 0u);  // what came is the article's start, nothing else
  EXPECT_TRUE(tcp_closed(fd, 10000));
  close(fd);
  EXPECT_TRUE(wait_log(d, "Header fetch failed part way", 20000)) << d.log();
}

}  // namespace
