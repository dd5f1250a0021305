// End-to-end: the builtin feeder of a server D sends its queued articles to
// a feed peer P (a second torva on loopback) by IHAVE, or by POST for a
// posting feed, with the headers a peer must not see removed; a re-run of
// the same articles is refused as duplicates; a peer that cannot take them
// gets them again later (the queue line with a try count); and a peer whose
// greeting said its disk was full is left alone on the next feed run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/torva_server.h"
#include "tests/e2e/upstream_servers.h"
#include "tests/support/tcp_client.h"
#include "tests/support/tmpdir.h"

namespace {

const std::string send_it = "335 send article to be transferred.  End with <CR-LF>.<CR-LF>\r\n";

void start_peer(torva_server& p, const std::string& extra = "") {
  p.configure(open_rules, "MYNAME peer.test\nCACHEDALL true\n" + prompt_log + extra);
  p.dir.write("work/active.dat", active_of(downstream_groups({"g1"}), true));
  p.start();
}

// D feeds peer.test through its builtin feeder (a posting feed with
// "posting").
void start_feeder(torva_server& d, const torva_server& p, const std::string& kind,
                  const std::string& extra = "", bool cached = true) {
  d.configure(open_rules, "MYNAME down.test\n" + prompt_log + extra);
  d.dir.write("work/active.dat", active_of(downstream_groups({"g1"}), cached));
  d.dir.write("conf/newsfeeds.conf", "site me\n  groups *\nsite peer.test\n  groups g1\n  builtin\n" +
                                         kind + "  to 127.0.0.1:" + std::to_string(p.port) + "\n");
  d.start();
}

// An article offered to D by IHAVE, with a header the feed must remove.
std::string offered(int k) {
  std::string text = make_article("g1", k);
  return text.insert(text.find("Date: "), "X-Remove-Me: secret route\r\n");
}

void offer(torva_server& d, int first, int last) {
  int fd = d.connect();
  ASSERT_GE(fd, 0);
  tcp_read_line(fd, 5000);
  for (int k = first; k <= last; k++) {
    ASSERT_EQ(ask(fd, "IHAVE " + article_id("g1", k) + "\r\n"), send_it);
    ASSERT_EQ(ask(fd, offered(k) + ".\r\n"), "235 article transferred ok\r\n");
  }
  close(fd);
}

// A local post: stored here and queued, and every builtin feed woken.
std::string post(torva_server& d, const std::string& id, const std::string& extra_header = "") {
  int fd = d.connect();
  if (fd < 0) return "";
  tcp_read_line(fd, 5000);
  std::string reply = ask(fd, "POST\r\n");
  if (reply.rfind("340", 0) == 0)
    reply = ask(fd, "From: poster <p@poster.test>\r\nNewsgroups: g1\r\nSubject: local " + id +
                        "\r\nMessage-ID: " + id + "\r\n" + extra_header + "\r\nposted body\r\n.\r\n");
  close(fd);
  return reply;
}

std::string article_at(torva_server& s, const std::string& id) {
  int fd = s.connect();
  if (fd < 0) return "";
  tcp_read_line(fd, 5000);
  std::string reply = ask_all(fd, "ARTICLE " + id + "\r\n");
  close(fd);
  return reply;
}

TEST(feed_run_e2e, an_ihave_feed_sends_the_queue_and_a_rerun_meets_duplicates) {
  torva_server p, d;
  start_peer(p);
  start_feeder(d, p, "", "HDR_REMOVE X-Remove-Me\n");
  offer(d, 1, 5);
  ASSERT_EQ(post(d, "<kick1@down.test>"), "240 article posted ok\r\n");
  ASSERT_TRUE(wait_until([&] { return occurrences(log_of(d, "torva.out"), "ok: {") == 6; }, 60000))
      << d.log();
  for (int k = 1; k <= 5; k++) {
    std::string at_p = article_at(p, article_id("g1", k));
    ASSERT_EQ(at_p.substr(0, 4), "220 ") << k;
    EXPECT_EQ(at_p.find("X-Remove-Me"), std::string::npos) << at_p;
    EXPECT_NE(at_p.find("Path: peer.test!down.test!"), std::string::npos) << at_p;
  }
  EXPECT_TRUE(wait_log(d, "suck: Feed Close "));

  // The same lines again: the peer has them all.
  std::string lines;
  for (int k = 1; k <= 3; k++) lines += article_id("g1", k) + " g1:" + std::to_string(k + 1) + "\n";
  d.dir.write("work/peer_test.feed", lines);
  ASSERT_EQ(post(d, "<kick2@down.test>"), "240 article posted ok\r\n");
  ASSERT_TRUE(wait_until(
      [&] {
        return occurrences(log_of(d, "torva.out"),
                           "suck: Message rejected, duplicate? check your EXCLUDE setting {435") == 3;
      },
      60000))
      << log_of(d, "torva.out");
}

TEST(feed_run_e2e, a_posting_feed_posts_without_the_headers_of_this_server) {
  torva_server p, d;
  start_peer(p);
  start_feeder(d, p, "  posting\n", "PATH_REMOVE true\nHDR_REMOVE X-Remove-Me,X-Also\n");
  ASSERT_EQ(post(d, "<posted@poster.test>", "X-Remove-Me: one\r\nX-Also: two\r\nX-Kept: three\r\n"),
            "240 article posted ok\r\n");
  ASSERT_TRUE(wait_until([&] { return log_of(d, "torva.out").find("ok: {<posted@poster.test>") !=
                                      std::string::npos; },
                         60000))
      << d.log();
  ASSERT_EQ(article_at(d, "<posted@poster.test>").substr(0, 4), "220 ");
  std::string at_p = article_at(p, "<posted@poster.test>");
  ASSERT_EQ(at_p.substr(0, 4), "220 ") << at_p;
  std::string head = at_p.substr(0, at_p.find("\r\n\r\n"));
  for (const char* gone : {"down.test", "X-Remove-Me", "X-Also"})
    EXPECT_EQ(head.find(gone), std::string::npos) << gone << "\n" << at_p;
  EXPECT_NE(head.find("X-Kept: three"), std::string::npos) << at_p;
  EXPECT_NE(at_p.find("\r\n\r\nposted body\r\n"), std::string::npos) << at_p;
}

// P's spool is short of space: it answers IHAVE with 436, and the line
// waits in D's queue with its try count.
TEST(feed_run_e2e, a_peer_that_cannot_take_the_article_gets_it_later) {
  torva_server p, d;
  start_peer(p, "SPOOL_MIN 900000000\n");
  start_feeder(d, p, "");
  offer(d, 1, 1);
  ASSERT_EQ(post(d, "<kick@down.test>"), "240 article posted ok\r\n");
  ASSERT_TRUE(wait_until(
      [&] { return log_of(d, "torva.out").find("suck: feedee not accepting posts {436") !=
                   std::string::npos; },
      60000))
      << d.log();
  ASSERT_TRUE(d.stop());
  std::string queue = read_file(d.dir.file("work/peer_test.feed"));
  EXPECT_NE(queue.find(article_id("g1", 1) + " g1:2 f:1\n"), std::string::npos) << queue;
}

// U greets D as a full-disk feed peer; D still fetches (the greeting is
// taken as a success), and its next feed run closes the peer's connection
// rather than send into a full disk.
TEST(feed_run_e2e, a_disk_full_greeting_is_passed_when_fetching_and_ends_the_next_feed_run) {
  torva_server u, p, d;
  u.configure("127.0.0.1:i:::*\n", "MYNAME upstream.test\nCACHEDALL true\nSPOOL_MIN 900000000\n");
  u.dir.write("work/active.dat", active_of(downstream_groups({"g1"}), true));
  u.start();
  int ready = u.connect();
  ASSERT_GE(ready, 0);
  close(ready);
  start_peer(p);
  start_feeder(d, p, "", "CACHE_ONGROUP true\nNNTP_FEEDER 127.0.0.1:" + std::to_string(u.port) + "\n",
               false);
  int fd = d.connect();
  ASSERT_GE(fd, 0);
  tcp_read_line(fd, 5000);
  ask(fd, "GROUP g1\r\n");
  close(fd);
  ASSERT_TRUE(wait_log(d, "Ignoring disk full error as we want to suck")) << d.log();
  ASSERT_EQ(post(d, "<kick@down.test>"), "240 article posted ok\r\n");
  EXPECT_TRUE(wait_log(d, "Closing connection as their disk is full")) << d.log();
}

}  // namespace
