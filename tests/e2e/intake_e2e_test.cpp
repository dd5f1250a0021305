// End-to-end: what the real torva acknowledges is what it stores. Lines far
// longer than an input record and heads of thousands of lines read back
// byte for byte; an article whose text cannot be kept is refused, never
// answered as taken. An article must carry the Message-ID it is offered
// under, and ids the history cannot hold are refused at the offer. A
// streamed article that meets a full spool or a pause is answered 400 and
// its connection closed, so the peer offers it again; nothing is lost or
// refused for good. An XREPLIC placement never lands on a number
// in use or out of range. A multi-part set that completes in the first-start
// grace is stored once. And the queue line of an acknowledged article is
// on disk when the acknowledgement leaves.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "tests/e2e/manager_link.h"
#include "tests/e2e/torva_server.h"
#include "tests/support/tcp_client.h"
#include "tests/support/tmpdir.h"

namespace {

const std::string feed_rules = "127.0.0.1:rpi:::*\n";
const std::string send_it = "335 send article to be transferred.  End with <CR-LF>.<CR-LF>\r\n";

// Head lines (each ending CR LF) for an article with this id, dated now.
std::string head_of(const std::string& id, const std::string& extra = "",
                    const std::string& subject = "") {
  return "From: tester <t@example.org>\r\nNewsgroups: misc.test\r\nSubject: " +
         (subject.empty() ? "test " + id : subject) + "\r\nMessage-ID: " + id +
         "\r\nDate: " + date_now() + "\r\nPath: peer!not-for-mail\r\n" + extra;
}

std::string article(const std::string& id, const std::string& body = "a body line\r\n") {
  return head_of(id) + "\r\n" + body;
}

// Starts the stopped server again; the connection after its greeting (the
// server listens before its start-up ends), or -1.
int start_again(torva_server& s) {
  s.start();
  int fd = s.connect();
  if (fd >= 0) tcp_read_line(fd, 20000);
  return fd;
}

// A server with misc.test, these settings and, when given, newsfeeds.conf.
int start_with_groups(torva_server& s, const std::string& extra = "",
                      const std::string& feeds = "") {
  s.configure(feed_rules, extra);
  s.dir.write("work/active.dat", "TORVA V4.0\nmisc.test 0 1 y\n");
  if (!feeds.empty()) s.dir.write("conf/newsfeeds.conf", feeds);
  return start_again(s);
}

// The ARTICLE reply of an id split at its empty line: the stored head (with
// the status line) and the body as sent (dot-stuffed, with the final ".").
struct fetched {
  std::string head, body;
};
fetched fetch(int fd, const std::string& id) {
  tcp_send(fd, "ARTICLE " + id + "\r\n");
  std::string reply = read_reply(fd, 20000);
  size_t blank = reply.find("\r\n\r\n");
  if (reply.rfind("220 ", 0) != 0 || blank == std::string::npos) return {reply, ""};
  return {reply.substr(0, blank + 2), reply.substr(blank + 4)};
}

std::string accepted(const std::string& how, const std::string& id) {
  if (how == "IHAVE") return "235 article transferred ok\r\n";
  if (how == "TAKETHIS") return "239 " + id + " article transferred ok\r\n";
  return "240 article posted ok\r\n";
}

TEST(intake_e2e, long_lines_are_kept_whole_by_every_way_in) {
  torva_server s;
  int fd = start_with_groups(s, "ITEM_MAX 400000\n");
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ask(fd, "MODE STREAM\r\n"), "203 StreamOK\r\n");
  // A 40,000-byte body line (with a doubled leading dot, as sent) and a
  // 100 KB header line, each well past the 30,000-byte input buffer.
  const std::string body_line = ".." + std::string(39996, 'b') + "\r\n";
  const std::string header_line = "X-Long: " + std::string(100000, 'h') + "\r\n";
  for (const char* how : {"IHAVE", "TAKETHIS", "POST"}) {
    SCOPED_TRACE(how);
    std::string id = std::string("<long-") + how + "@peer>";
    std::string body = "first\r\n" + body_line + "last\r\n";
    std::string text = head_of(id, header_line) + "\r\n" + body;
    ASSERT_EQ(send_article(fd, how, id, text), accepted(how, id));
    fetched got = fetch(fd, id);
    EXPECT_EQ(got.body, body + ".\r\n") << got.head.substr(0, 200);
    EXPECT_NE(got.head.find("\r\n" + header_line), std::string::npos);
  }
  // A line longer than the whole article limit cannot be kept: refused, and
  // the stream goes on in step.
  std::string huge = article("<huge@peer>", std::string(500000, 'x') + "\r\n");
  tcp_send(fd, "TAKETHIS <huge@peer>\r\n" + huge + ".\r\nTAKETHIS <after@peer>\r\n" +
                   article("<after@peer>") + ".\r\n");
  EXPECT_EQ(tcp_read_line(fd, 20000),
            "439 <huge@peer> transfer failed - do not try again later\r\n");
  EXPECT_EQ(tcp_read_line(fd, 20000), "239 <after@peer> article transferred ok\r\n");
  EXPECT_EQ(ask(fd, "STAT <huge@peer>\r\n").substr(0, 4), "430 ");
  close(fd);
}

TEST(intake_e2e, heads_of_thousands_of_lines_are_served_up_to_the_article_limit) {
  torva_server s;
  int fd = start_with_groups(s, "ITEM_MAX 200000\n");
  ASSERT_GE(fd, 0);
  auto many_headers = [](int n) {
    std::string h;
    for (int i = 0; i < n; i++)
      h += "X-Trace-" + std::to_string(i) + ": hop " + std::to_string(i) + " via relay.example\r\n";
    return h;
  };
  // About 100 KB of head: stored and served whole by HEAD, BODY and ARTICLE.
  const std::string extra = many_headers(3000);
  const std::string body = "the body\r\n";
  ASSERT_GT(extra.size(), 70000u);
  ASSERT_EQ(send_article(fd, "IHAVE", "<wide@peer>", head_of("<wide@peer>", extra) + "\r\n" + body),
            "235 article transferred ok\r\n");
  fetched got = fetch(fd, "<wide@peer>");
  EXPECT_EQ(got.body, body + ".\r\n") << got.head.substr(0, 200);
  EXPECT_NE(got.head.find("\r\n" + extra), std::string::npos);
  tcp_send(fd, "HEAD <wide@peer>\r\n");
  std::string head = read_reply(fd, 20000);
  EXPECT_EQ(head.rfind("221 ", 0), 0u) << head.substr(0, 200);
  EXPECT_NE(head.find("\r\n" + extra), std::string::npos);
  tcp_send(fd, "BODY <wide@peer>\r\n");
  std::string only_body = read_reply(fd, 20000);
  EXPECT_EQ(only_body.substr(only_body.find("\r\n") + 2), body + ".\r\n") << only_body.substr(0, 200);
  // A head beyond the article limit: refused at once, nothing stored.
  ASSERT_EQ(ask(fd, "IHAVE <wider@peer>\r\n"), send_it);
  tcp_send(fd, head_of("<wider@peer>", many_headers(9000)) + "\r\n" + body + ".\r\n");
  EXPECT_EQ(tcp_read_line(fd, 20000), "437 article rejected - do not try again, too BIG\r\n");
  EXPECT_EQ(ask(fd, "STAT <wider@peer>\r\n").substr(0, 4), "430 ");
  close(fd);
}

TEST(intake_e2e, offers_need_a_well_formed_id_the_article_carries) {
  torva_server s;
  int fd = start_with_groups(s);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ask(fd, "MODE STREAM\r\n"), "203 StreamOK\r\n");
  const std::string longest = "<" + std::string(90, 'i') + "@peer>";   // 97 characters
  const std::string too_long = "<" + std::string(91, 'i') + "@peer>";  // 98 characters
  struct Case {
    std::string id;
    std::string reason;
  } bad[] = {
      {"", "Missing MessageID"},
      {"no-brackets@peer", "Missing opening angle bracket"},
      {"<>", "Empty MessageID"},
      {"<in\x01side@peer>", "Blank or control character in MID"},
      {"<two<opens@peer>", "Opening angle bracket inside MID"},
      {"<a b@peer>", "Closing angle bracket missing"},  // the blank ends the word
      {too_long, "MessageID is too long"},
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(c.id);
    std::string word = c.id.substr(0, c.id.find(' '));
    EXPECT_EQ(ask(fd, "CHECK " + c.id + "\r\n"),
              "438 " + word + " article not wanted - " + c.reason + "\r\n");
    EXPECT_EQ(ask(fd, "IHAVE " + c.id + "\r\n"), "435 article not wanted - " + c.reason + "\r\n");
    tcp_send(fd, "TAKETHIS " + c.id + "\r\n" + article(word.empty() ? "<x@peer>" : word) + ".\r\n");
    EXPECT_EQ(tcp_read_line(fd, 10000),
              "439 " + word + " transfer failed - do not try again later (" + c.reason + ")\r\n");
  }
  // The longest id the history holds is taken and known afterwards.
  EXPECT_EQ(ask(fd, "CHECK " + longest + "\r\n"), "238 " + longest + " not here, please send it to me\r\n");
  EXPECT_EQ(send_article(fd, "TAKETHIS", longest, article(longest)), accepted("TAKETHIS", longest));
  EXPECT_EQ(ask(fd, "CHECK " + longest + "\r\n"), "438 " + longest + " already have it\r\n");

  // An article offered under one id but carrying another is not stored
  // under either.
  EXPECT_EQ(send_article(fd, "TAKETHIS", "<offered@peer>", article("<carried@peer>")),
            "439 <offered@peer> transfer failed - do not try again later (Message-ID mismatch)\r\n");
  EXPECT_EQ(send_article(fd, "IHAVE", "<offered2@peer>", article("<carried2@peer>")),
            "437 article rejected - do not try again (Message-ID mismatch)\r\n");
  for (const char* id : {"<offered@peer>", "<carried@peer>", "<offered2@peer>", "<carried2@peer>"})
    EXPECT_EQ(ask(fd, std::string("STAT ") + id + "\r\n").substr(0, 4), "430 ") << id;
  // Both ids are still free for their real articles.
  EXPECT_EQ(send_article(fd, "TAKETHIS", "<carried@peer>", article("<carried@peer>")),
            accepted("TAKETHIS", "<carried@peer>"));
  EXPECT_EQ(send_article(fd, "IHAVE", "<offered2@peer>", article("<offered2@peer>")), accepted("IHAVE", ""));
  close(fd);
}

TEST(intake_e2e, a_streamed_article_meeting_a_full_spool_is_asked_for_again) {
  torva_server s;
  // A petabyte: more than any test machine has free.
  int fd = start_with_groups(s, "SPOOL_MIN 1000000000\n");
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ask(fd, "MODE STREAM\r\n"), "203 StreamOK\r\n");
  EXPECT_EQ(send_article(fd, "TAKETHIS", "<later@peer>", article("<later@peer>")),
            "400 sorry disk full - try again later\r\n");
  EXPECT_TRUE(tcp_closed(fd, 10000));
  close(fd);
  ASSERT_TRUE(s.stop());

  // Room again: the same article offered again is taken.
  std::string conf = read_file(s.conf_path());
  s.dir.write("torva.conf", conf.substr(0, conf.find("SPOOL_MIN")));
  fd = start_again(s);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ask(fd, "MODE STREAM\r\n"), "203 StreamOK\r\n");
  EXPECT_EQ(send_article(fd, "TAKETHIS", "<later@peer>", article("<later@peer>")),
            accepted("TAKETHIS", "<later@peer>"));
  EXPECT_EQ(ask(fd, "STAT <later@peer>\r\n").substr(0, 4), "223 ");
  close(fd);
}

// A streaming peer as a real one behaves: it sends its articles by TAKETHIS
// without waiting for answers, pairs each 239 or 439 with its article by
// the id the answer names, and on a 400 or a closed connection offers again,
// on a new connection, every article it has had no answer for.
struct stream_peer {
  torva_server& server;
  std::vector<std::string> unanswered;
  std::vector<std::string> taken, refused;
  std::string generic;  // the last 400 line

  // One connection: every unanswered article in one go, then the answers
  // until each has one or the server gives up on the connection.
  void run() {
    int fd = server.connect();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(tcp_read_line(fd, 5000).substr(0, 1), "2");
    ASSERT_EQ(ask(fd, "MODE STREAM\r\n"), "203 StreamOK\r\n");
    std::string batch;
    for (const std::string& id : unanswered) batch += "TAKETHIS " + id + "\r\n" + article(id) + ".\r\n";
    tcp_send(fd, batch);
    while (!unanswered.empty()) {
      std::string line = tcp_read_line(fd, 20000);
      if (line.empty() || line.rfind("400 ", 0) == 0) {
        if (!line.empty()) generic = line;
        break;
      }
      std::string id = line.substr(4, line.find(' ', 4) - 4);
      auto it = std::find(unanswered.begin(), unanswered.end(), id);
      ASSERT_NE(it, unanswered.end()) << line;
      unanswered.erase(it);
      (line.rfind("239 ", 0) == 0 ? taken : refused).push_back(id);
    }
    close(fd);
  }
};

TEST(intake_e2e, a_pause_mid_stream_loses_nothing_and_refuses_nothing_for_good) {
  torva_server s;
  s.dir.write_private("work/kestrick.pass", manager_password + "\n");
  int manager = start_with_groups(s);
  ASSERT_GE(manager, 0);
  auto id = [](int i) { return "<s" + std::to_string(i) + "@peer>"; };
  stream_peer peer{s, {}, {}, {}, ""};
  for (int i = 0; i < 5; i++) peer.unanswered.push_back(id(i));
  peer.run();
  ASSERT_EQ(peer.taken.size(), 5u);

  // Paused with 20 articles in flight: the first is answered 400 with the
  // reason and the connection closes; none of them is refused or taken.
  std::string paused = manager_fcmd(manager, "pause rebuilding");
  ASSERT_TRUE(has(paused, manager_done)) << paused;
  size_t open = paused.find('('), shut = paused.find(')');
  ASSERT_LT(open, shut) << paused;
  const std::string reason = paused.substr(open, shut - open + 1);
  for (int i = 5; i < 25; i++) peer.unanswered.push_back(id(i));
  peer.run();
  EXPECT_EQ(peer.generic, "400 Sorry Paused " + reason + ", try again later\r\n");
  EXPECT_EQ(peer.unanswered.size(), 20u);
  EXPECT_EQ(peer.taken.size(), 5u);
  // While paused, CHECK names the id it asks to be offered again later.
  EXPECT_EQ(ask(manager, "CHECK " + id(5) + "\r\n"), "431 " + id(5) + " Sorry Paused " + reason + " \r\n");

  ASSERT_TRUE(has(manager_fcmd(manager, "unpause"), manager_done));
  peer.run();
  EXPECT_TRUE(peer.unanswered.empty());
  EXPECT_EQ(peer.taken.size(), 25u);
  EXPECT_TRUE(peer.refused.empty());
  for (int i = 0; i < 25; i++) EXPECT_EQ(ask(manager, "STAT " + id(i) + "\r\n").substr(0, 4), "223 ") << id(i);
  close(manager);
}

// A peer's article without a Lines header gets the number of its body lines
// in the overview, by IHAVE and TAKETHIS alike; a plain Lines header is
// shown as it is. So in a group whose overview is kept (one readers read)
// and in one whose overview is not kept yet (an active.dat line as short as
// the quick start writes): there the records are built from the heads,
// until a reader's XOVER of a group of more than 20 articles keeps its
// overview from then on.
TEST(intake_e2e, overview_lines_count_the_body_when_the_article_gives_none) {
  struct Active {
    const char* what;
    const char* line;
  } actives[] = {
      // name high low status cached upto0 life count upto1 upto2 upto3 gid xover_age
      {"kept", "misc.test 0 1 y c 0 30 0 0 0 0 1 0\n"},
      {"not kept yet", "misc.test 0 1 y\n"},
  };
  const std::string body = "one\r\n\r\n..three\r\n" + std::string(40000, 'f') + "\r\nfive\r\n";
  struct Case {
    const char* how;
    const char* id;
    std::string extra;
    const char* lines;
  } cases[] = {
      {"IHAVE", "<l1@peer>", "", "5"},
      {"TAKETHIS", "<l2@peer>", "", "5"},
      {"IHAVE", "<l3@peer>", "Lines: 5000\r\n", "5000"},
      {"IHAVE", "<l4@peer>", "Lines: five\r\n", "5"},
  };
  for (const Active& a : actives) {
    SCOPED_TRACE(a.what);
    torva_server s;
    s.configure(feed_rules);
    s.dir.write("work/active.dat", std::string("TORVA V4.0\n") + a.line);
    int fd = start_again(s);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ask(fd, "MODE STREAM\r\n"), "203 StreamOK\r\n");
    for (const Case& c : cases) {
      SCOPED_TRACE(c.id);
      ASSERT_EQ(send_article(fd, c.how, c.id, head_of(c.id, c.extra) + "\r\n" + body), accepted(c.how, c.id));
    }
    // Enough more that a reader's XOVER makes the group keep its overview.
    for (int k = 0; k < 20; k++) {
      std::string id = "<fill" + std::to_string(k) + "@peer>";
      ASSERT_EQ(send_article(fd, "TAKETHIS", id, head_of(id) + "\r\nx\r\ny\r\n"), accepted("TAKETHIS", id));
    }
    ASSERT_EQ(ask(fd, "GROUP misc.test\r\n").substr(0, 4), "211 ");
    std::string over = ask_all(fd, "XOVER 1-\r\n");
    ASSERT_EQ(over.rfind("224 ", 0), 0u) << over;
    for (const Case& c : cases) EXPECT_EQ(overview_lines(over, c.id), c.lines) << c.id << "\n" << over;
    EXPECT_EQ(overview_lines(over, "<fill7@peer>"), "2") << over;
    // An article that comes after it: its record made as it is stored.
    ASSERT_EQ(send_article(fd, "IHAVE", "<after@peer>", head_of("<after@peer>") + "\r\n" + body),
              accepted("IHAVE", ""));
    ASSERT_EQ(ask(fd, "GROUP misc.test\r\n").substr(0, 4), "211 ");
    over = ask_all(fd, "XOVER 1-\r\n");
    EXPECT_EQ(overview_lines(over, "<after@peer>"), "5") << over;
    EXPECT_EQ(overview_lines(over, "<l1@peer>"), "5") << over;
    close(fd);
  }
}

// Big articles (70 to 200 KB, no Lines header) arriving together in a group
// a reader has not read yet: a pipelined stream of TAKETHIS, then IHAVE one
// by one. The reader's XOVER, which makes the group keep its overview, gives
// every one of them its body's line count, and so does the next XOVER.
TEST(intake_e2e, a_burst_of_big_articles_gets_the_body_line_count_in_the_overview) {
  torva_server s;
  int fd = start_with_groups(s);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ask(fd, "MODE STREAM\r\n"), "203 StreamOK\r\n");
  std::map<std::string, int> lines;  // id: its body's lines
  std::string stream;
  std::vector<std::string> streamed;
  for (int k = 0; k < 20; k++) {
    std::string id = "<big" + std::to_string(k) + "@peer>";
    auto [body, count] = big_body(70000 + size_t(k) * 6500, k + 3);
    lines[id] = count;
    stream += "TAKETHIS " + id + "\r\n" + head_of(id) + "\r\n" + body + ".\r\n";
    streamed.push_back(id);
  }
  tcp_send(fd, stream);
  for (const std::string& id : streamed) ASSERT_EQ(tcp_read_line(fd, reply_wait_ms), accepted("TAKETHIS", id));
  for (int k = 0; k < 6; k++) {
    std::string id = "<bigh" + std::to_string(k) + "@peer>";
    auto [body, count] = big_body(120000 + size_t(k) * 15000, k + 7);
    lines[id] = count;
    ASSERT_EQ(send_article(fd, "IHAVE", id, head_of(id) + "\r\n" + body), accepted("IHAVE", id));
  }
  for (int pass = 1; pass <= 2; pass++) {
    SCOPED_TRACE(pass);
    ASSERT_EQ(ask(fd, "GROUP misc.test\r\n").substr(0, 4), "211 ");
    std::string over = ask_all(fd, "XOVER 1-\r\n");
    ASSERT_EQ(over.rfind("224 ", 0), 0u) << over.substr(0, 200);
    for (const auto& [id, count] : lines) EXPECT_EQ(overview_lines(over, id), std::to_string(count)) << id;
  }
  close(fd);
}

TEST(intake_e2e, xreplic_never_places_onto_a_number_in_use_or_out_of_range) {
  torva_server s;
  int fd = start_with_groups(s);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ask(fd, "XREPLIC misc.test:50\r\n"), send_it);
  ASSERT_EQ(ask(fd, article("<first@peer>") + ".\r\n"), "235 article transferred ok\r\n");
  struct Case {
    const char* placement;
    const char* id;
    const char* reason;
  } cases[] = {
      {"misc.test:50", "<second@peer>", "Duplicate article number misc.test:50"},
      {"misc.test:2147483647", "<top@peer>", "Article number out of range misc.test:2147483647"},
      {"misc.test:99999999999", "<over@peer>", "Article number out of range misc.test:2147483647"},
      {"misc.test:0", "<zero@peer>", "Article number out of range misc.test:0"},
      {"misc.test:-5", "<minus@peer>", "Article number out of range misc.test:-5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.placement);
    ASSERT_EQ(ask(fd, std::string("XREPLIC ") + c.placement + "\r\n"), send_it);
    EXPECT_EQ(ask(fd, article(c.id) + ".\r\n"),
              std::string("437 article rejected - do not try again (") + c.reason + ")\r\n");
    EXPECT_EQ(ask(fd, std::string("STAT ") + c.id + "\r\n").substr(0, 4), "430 ");
  }
  EXPECT_EQ(ask(fd, "STAT <first@peer>\r\n").substr(0, 20), "223 50 <first@peer> ");
  // The group numbers on, now and after a restart; a refused placement left
  // its id free.
  EXPECT_EQ(send_article(fd, "IHAVE", "<next@peer>", article("<next@peer>")), accepted("IHAVE", ""));
  EXPECT_EQ(ask(fd, "STAT <next@peer>\r\n").substr(0, 19), "223 51 <next@peer> ");
  close(fd);
  ASSERT_TRUE(s.stop());
  fd = start_again(s);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(send_article(fd, "IHAVE", "<top@peer>", article("<top@peer>")), accepted("IHAVE", ""));
  EXPECT_EQ(ask(fd, "STAT <top@peer>\r\n").substr(0, 18), "223 52 <top@peer> ");
  EXPECT_EQ(ask(fd, "GROUP misc.test\r\n").substr(0, 4), "211 ");
  for (int n : {50, 51, 52})
    EXPECT_EQ(ask(fd, "STAT " + std::to_string(n) + "\r\n").substr(0, 4), "223 ") << n;
  EXPECT_EQ(ask(fd, "STAT 53\r\n").substr(0, 4), "423 ");
  close(fd);
}

TEST(intake_e2e, a_multi_part_set_completing_in_the_first_start_grace_is_stored_once) {
  torva_server s;
  // No part.old yet: this is the collector's first start.
  int fd = start_with_groups(s, "PART_DIR " + s.dir.file("parts") + "/\nPART_BUCKETS 1\n");
  ASSERT_GE(fd, 0);
  const std::string ids[] = {"<p1@peer>", "<p2@peer>"};
  for (int i = 0; i < 2; i++) {
    std::string subject = "pics file.zip (" + std::to_string(i + 1) + "/2)";
    std::string text = head_of(ids[i], "", subject) + "\r\npart " + std::to_string(i + 1) + "\r\n";
    EXPECT_EQ(send_article(fd, "IHAVE", ids[i], text), accepted("IHAVE", "")) << i;
  }
  // Each part under one number only: no second copy of the last one.
  EXPECT_EQ(ask(fd, "GROUP misc.test\r\n").substr(0, 4), "211 ");
  std::vector<std::string> numbered;
  for (int n = 1; n <= 6; n++) {
    std::string stat = ask(fd, "STAT " + std::to_string(n) + "\r\n");
    size_t open = stat.find('<');
    if (stat.rfind("223 ", 0) != 0 || open == std::string::npos) continue;
    std::string id = stat.substr(open, stat.find('>') - open + 1);
    if (id != "<0>") numbered.push_back(id);  // <0>: the group's placeholder, no article
  }
  EXPECT_EQ(numbered, std::vector<std::string>(std::begin(ids), std::end(ids)));
  close(fd);
  ASSERT_TRUE(s.stop());
  std::string history = read_file(s.dir.file("history/history.dat"));
  for (const std::string& id : ids) {
    size_t first = history.find(id + "\t");
    ASSERT_NE(first, std::string::npos) << id;
    EXPECT_EQ(history.find(id + "\t", first + 1), std::string::npos) << history;
  }
  std::string log = s.log();
  EXPECT_NE(log.find("part: parts_complete, Stored 2 parts of 2"), std::string::npos) << log;
  EXPECT_EQ(log.find("Post only partially successful"), std::string::npos) << log;
}

TEST(intake_e2e, a_sigkill_right_after_the_acknowledgements_keeps_their_queue_lines) {
  torva_server s;
  int fd = start_with_groups(s, "", "site me\n  groups *\nsite peer.example.net\n  groups *\n");
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ask(fd, "MODE STREAM\r\n"), "203 StreamOK\r\n");
  // Fewer lines than the queue closes its stream at, so only the hand-over
  // before the answers puts them on disk.
  const int n = 30;
  auto id = [](int i) { return "<q" + std::to_string(i) + "@peer>"; };
  std::string batch;
  for (int i = 0; i < n; i++) batch += "TAKETHIS " + id(i) + "\r\n" + article(id(i)) + ".\r\n";
  tcp_send(fd, batch);
  for (int i = 0; i < n; i++)
    ASSERT_EQ(tcp_read_line(fd, 10000), accepted("TAKETHIS", id(i))) << i;
  kill(s.pid, SIGKILL);
  ASSERT_TRUE(s.wait_exit(10000));
  close(fd);
  std::string queue = read_file(s.dir.file("work/peer_example_net.feed"));
  for (int i = 0; i < n; i++)
    EXPECT_NE(queue.find(id(i) + " misc.test:"), std::string::npos) << id(i) << "\n" << queue;
}

}  // namespace
