// End-to-end: articles arriving at the real torva binary by IHAVE, by
// pipelined CHECK/TAKETHIS streams, by XREPLIC and by POST, read back byte
// for byte; refused offers (also while the spool is short of room); reader
// logins; a server killed by SIGKILL keeps every article it acknowledged;
// and a session driven by Python's nntplib.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "tests/e2e/torva_server.h"
#include "tests/support/tcp_client.h"
#include "tests/support/tmpdir.h"

namespace {

const std::string feed_rules = "127.0.0.1:rpi:::*\n";
const std::vector<std::string> test_groups = {"misc.test", "local.test"};

// An article of about n bytes in wire form (CR LF lines), dated now so that
// it passes the age test.
std::string article(const std::string& id, size_t n = 600, const std::string& group = "misc.test") {
  std::string text = "From: tester <t@example.org>\r\nNewsgroups: " + group +
                     "\r\nSubject: test " + id + "\r\nMessage-ID: " + id + "\r\nDate: " + date_now() +
                     "\r\nPath: peer!not-for-mail\r\n\r\n";
  int k = 0;
  while (text.size() < n) text += "line " + std::to_string(k++) + " of the body of " + id + "\r\n";
  return text;
}

// work/active.dat with these groups, empty and open to posts.
void write_groups(torva_server& s, const std::vector<std::string>& names) {
  std::string text = "TORVA V4.0\n";
  for (const std::string& n : names) text += n + " 0 1 y\n";
  s.dir.write("work/active.dat", text);
}

// A configured server with the test groups, started; the connection after
// its greeting, or -1.
int start_with_groups(torva_server& s, const std::string& rules, const std::string& extra = "") {
  s.configure(rules, extra);
  write_groups(s, test_groups);
  s.start();
  int fd = s.connect();
  if (fd >= 0) tcp_read_line(fd, 5000);
  return fd;
}

TEST(recv_e2e, a_spool_short_of_its_minimum_answers_offers_with_try_later) {
  torva_server s;
  // A petabyte: more than any test machine has free.
  int fd = start_with_groups(s, feed_rules, "SPOOL_MIN 1000000000\n");
  ASSERT_GE(fd, 0);
  EXPECT_EQ(ask(fd, "IHAVE <one@peer>\r\n"), "436 sorry disk full - try again later\r\n");
  EXPECT_EQ(ask(fd, "CHECK <two@peer>\r\n"), "431 <two@peer> try again later (disk full) \r\n");
  ask(fd, "QUIT\r\n");
  std::string log = s.log();
  EXPECT_NE(log.find("lib: Not enough space, stopping feeds Used "), std::string::npos) << log;
  EXPECT_NE(log.find("** Spool area full\r\n"), std::string::npos) << log;
}

TEST(recv_e2e, ihave_offers_take_refuse_and_answer_the_ihave_codes) {
  torva_server s;
  int fd = start_with_groups(s, feed_rules);
  ASSERT_GE(fd, 0);
  const char* send_it = "335 send article to be transferred.  End with <CR-LF>.<CR-LF>\r\n";
  EXPECT_EQ(ask(fd, "IHAVE <one@peer>\r\n"), send_it);
  EXPECT_EQ(ask(fd, article("<one@peer>") + ".\r\n"), "235 article transferred ok\r\n");
  EXPECT_EQ(ask(fd, "IHAVE <one@peer>\r\n"), "435 article not wanted - do not send it\r\n");
  EXPECT_EQ(ask(fd, "IHAVE one@peer\r\n"),
            "435 article not wanted - Missing opening angle bracket\r\n");
  // An article the acceptance refuses for good: no group of it is here.
  EXPECT_EQ(ask(fd, "IHAVE <two@peer>\r\n"), send_it);
  std::string refused = ask(fd, article("<two@peer>", 600, "no.such.group") + ".\r\n");
  EXPECT_EQ(refused.rfind("437 article rejected - do not try again (", 0), 0u) << refused;
  EXPECT_EQ(refused.substr(refused.size() - 3), ")\r\n");
  close(fd);
}

TEST(recv_e2e, pipelined_check_and_takethis_streams_are_answered_in_order) {
  torva_server s;
  int fd = start_with_groups(s, feed_rules);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(ask(fd, "MODE STREAM\r\n"), "203 StreamOK\r\n");
  const int n = 200;
  auto id = [](int i) { return "<s" + std::to_string(i) + "@peer>"; };

  // The first half arrives streamed without a CHECK; all in one write.
  std::string batch;
  for (int i = 0; i < n / 2; i++) batch += "TAKETHIS " + id(i) + "\r\n" + article(id(i)) + ".\r\n";
  tcp_send(fd, batch);
  for (int i = 0; i < n / 2; i++)
    ASSERT_EQ(tcp_read_line(fd, 10000), "239 " + id(i) + " article transferred ok\r\n") << i;

  // CHECK the whole range at once: the stored half is had, the rest wanted.
  batch.clear();
  for (int i = 0; i < n; i++) batch += "CHECK " + id(i) + "\r\n";
  batch += "CHECK bad-id\r\n";
  tcp_send(fd, batch);
  for (int i = 0; i < n; i++) {
    std::string want = i < n / 2 ? "438 " + id(i) + " already have it\r\n"
                                 : "238 " + id(i) + " not here, please send it to me\r\n";
    ASSERT_EQ(tcp_read_line(fd, 10000), want) << i;
  }
  EXPECT_EQ(tcp_read_line(fd, 5000),
            "438 bad-id article not wanted - Missing opening angle bracket\r\n");

  // The wanted half, a duplicate and an article for a group not here.
  batch.clear();
  for (int i = n / 2; i < n; i++)
    batch += "TAKETHIS " + id(i) + "\r\n" + article(id(i)) + ".\r\n";
  batch += "TAKETHIS " + id(0) + "\r\n" + article(id(0)) + ".\r\n";
  batch += "TAKETHIS <nogroup@peer>\r\n" + article("<nogroup@peer>", 600, "no.such") + ".\r\n";
  tcp_send(fd, batch);
  for (int i = n / 2; i < n; i++)
    ASSERT_EQ(tcp_read_line(fd, 10000), "239 " + id(i) + " article transferred ok\r\n") << i;
  std::string dup = tcp_read_line(fd, 5000);
  EXPECT_EQ(dup.rfind("439 " + id(0) + " transfer failed - do not try again later (", 0), 0u)
      << dup;
  std::string nogroup = tcp_read_line(fd, 5000);
  EXPECT_EQ(nogroup.rfind("439 <nogroup@peer> transfer failed - do not try again later (", 0), 0u)
      << nogroup;
  close(fd);
}

// Two feeds offer the same article. While the first connection holds the
// offer, the others are told to try later, never that the id is had: the
// first may still fail, and a peer drops an id it hears 438 or 435 for.
TEST(recv_e2e, an_id_offered_on_another_connection_is_wanted_once_that_offer_fails) {
  torva_server s;
  int a = start_with_groups(s, feed_rules);
  ASSERT_GE(a, 0);
  int b = s.connect(), c = s.connect();
  ASSERT_GE(b, 0);
  ASSERT_GE(c, 0);
  tcp_read_line(b, 5000);
  tcp_read_line(c, 5000);
  for (int fd : {a, b}) ASSERT_EQ(ask(fd, "MODE STREAM\r\n"), "203 StreamOK\r\n");
  const std::string id = "<twice@peer>";
  EXPECT_EQ(ask(a, "CHECK " + id + "\r\n"), "238 " + id + " not here, please send it to me\r\n");
  EXPECT_EQ(ask(b, "CHECK " + id + "\r\n"),
            "431 " + id + " try again later (being offered on another connection)\r\n");
  EXPECT_EQ(ask(c, "IHAVE " + id + "\r\n"),
            "436 article being offered on another connection - try again later\r\n");
  // A goes without sending it; once its connection is gone the id is wanted.
  EXPECT_EQ(ask(a, "QUIT\r\n").substr(0, 4), "205 ");
  EXPECT_TRUE(tcp_closed(a, 5000));
  close(a);
  EXPECT_EQ(ask(b, "CHECK " + id + "\r\n"), "238 " + id + " not here, please send it to me\r\n");
  EXPECT_EQ(ask(b, "TAKETHIS " + id + "\r\n" + article(id) + ".\r\n"),
            "239 " + id + " article transferred ok\r\n");
  EXPECT_EQ(ask(c, "IHAVE " + id + "\r\n"), "435 article not wanted - do not send it\r\n");
  std::string text = ask_all(c, "ARTICLE " + id + "\r\n");
  EXPECT_EQ(text.rfind("220 ", 0), 0u) << text;
  EXPECT_NE(text.find("Message-ID: " + id + "\r\n"), std::string::npos) << text;

  // A TAKETHIS of an id another connection was told to send is read and
  // stored: the copy that ends second is the one refused as had.
  const std::string raced = "<raced@peer>";
  EXPECT_EQ(ask(b, "CHECK " + raced + "\r\n"),
            "238 " + raced + " not here, please send it to me\r\n");
  tcp_send(c, "MODE STREAM\r\n");
  EXPECT_EQ(tcp_read_line(c, 5000), "203 StreamOK\r\n");
  EXPECT_EQ(ask(c, "TAKETHIS " + raced + "\r\n" + article(raced) + ".\r\n"),
            "239 " + raced + " article transferred ok\r\n");
  std::string second = ask(b, "TAKETHIS " + raced + "\r\n" + article(raced) + ".\r\n");
  EXPECT_EQ(second.rfind("439 " + raced + " transfer failed - do not try again later (", 0), 0u)
      << second;
  close(b);
  close(c);
}

TEST(recv_e2e, a_streamed_article_over_item_max_is_refused_and_the_stream_goes_on) {
  torva_server s;
  int fd = start_with_groups(s, feed_rules, "ITEM_MAX 20000\n");
  ASSERT_GE(fd, 0);
  tcp_send(fd, "TAKETHIS <big@peer>\r\n" + article("<big@peer>", 60000) +
                   ".\r\nTAKETHIS <small@peer>\r\n" + article("<small@peer>") + ".\r\n");
  EXPECT_EQ(tcp_read_line(fd, 5000), "439 <big@peer> transfer failed - do not try again later\r\n");
  EXPECT_EQ(tcp_read_line(fd, 5000), "239 <small@peer> article transferred ok\r\n");
  close(fd);
}

TEST(recv_e2e, offers_from_a_host_without_feed_right_are_refused) {
  torva_server s;
  int fd = start_with_groups(s, "127.0.0.1:rp:::*\n");
  ASSERT_GE(fd, 0);
  EXPECT_EQ(ask(fd, "IHAVE <x@peer>\r\n"), "480 transfer permission denied (127.0.0.1)\r\n");
  EXPECT_EQ(ask(fd, "CHECK <x@peer>\r\n"), "480 transfer permission denied (127.0.0.1) \r\n");
  close(fd);
  ASSERT_TRUE(s.stop());
  EXPECT_NE(s.log().find("Transfer permission denied for {127.0.0.1} "), std::string::npos);
}

TEST(recv_e2e, authinfo_logs_in_by_users_dat_and_refuses_a_bad_password) {
  torva_server s;
  s.configure("127.0.0.1:rp:$lookup$::*\n");
  write_groups(s, test_groups);
  // "secret" under salt 1234, as the control client writes it.
  s.dir.write("conf/users.dat", "bob:$11234.677341:none::Bob:readers\n");
  s.start();
  struct Case {
    const char* password;
    const char* reply;
    const char* then;  // the answer to DATE afterwards
  } cases[] = {
      {"Secrets", "481 Authentication error \r\n", "480 "},
      {"secret", "281 Ok\r\n", "111 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password);
    int fd = s.connect();
    ASSERT_GE(fd, 0);
    tcp_read_line(fd, 5000);
    EXPECT_EQ(ask(fd, "AUTHINFO PASS x\r\n"), "482 USER required\r\n");
    EXPECT_EQ(ask(fd, "AUTHINFO USER bob\r\n"), "381 PASS required\r\n");
    EXPECT_EQ(ask(fd, std::string("AUTHINFO PASS ") + c.password + "\r\n"), c.reply);
    EXPECT_EQ(ask(fd, "DATE\r\n").substr(0, 4), c.then);
    close(fd);
  }
  ASSERT_TRUE(s.stop());
  std::string log = s.log();
  EXPECT_EQ(log.find("secret"), std::string::npos);
  EXPECT_EQ(log.find("Secret"), std::string::npos);
}

TEST(recv_e2e, xreplic_numbers_the_article_as_its_placement_says) {
  torva_server s;
  int fd = start_with_groups(s, feed_rules);
  ASSERT_GE(fd, 0);
  const char* send_it = "335 send article to be transferred.  End with <CR-LF>.<CR-LF>\r\n";
  EXPECT_EQ(ask(fd, "XREPLIC misc.test:50\r\n"), send_it);
  EXPECT_EQ(ask(fd, article("<placed@peer>") + ".\r\n"), "235 article transferred ok\r\n");
  EXPECT_EQ(ask(fd, "IHAVE <next@peer>\r\n"), send_it);
  EXPECT_EQ(ask(fd, article("<next@peer>") + ".\r\n"), "235 article transferred ok\r\n");
  EXPECT_EQ(ask(fd, "STAT <placed@peer>\r\n").substr(0, 21), "223 50 <placed@peer> ");
  EXPECT_EQ(ask(fd, "STAT <next@peer>\r\n").substr(0, 19), "223 51 <next@peer> ");
  close(fd);
}

// A placement far above the group's high mark would use its numbers up:
// refused for good with the reason, and the group numbers on as before. A
// group that has given its last number says so to the peer.
TEST(recv_e2e, xreplic_far_above_the_high_mark_is_refused_and_a_used_up_group_says_so) {
  torva_server s;
  s.configure(feed_rules);
  s.dir.write("work/active.dat", "TORVA V4.0\nmisc.test 0 1 y\nfull.test 2147483646 3 y\n");
  s.start();
  int fd = s.connect();
  ASSERT_GE(fd, 0);
  tcp_read_line(fd, 60000);
  const char* send_it = "335 send article to be transferred.  End with <CR-LF>.<CR-LF>\r\n";
  struct Case {
    std::string placement, id, reply;
  } cases[] = {
      {"misc.test:2147483646", "<far@peer>",
       "437 article rejected - do not try again (Article number out of range misc.test:2147483646)\r\n"},
      // The high mark is 1: a million above it is the most.
      {"misc.test:1000002", "<far2@peer>",
       "437 article rejected - do not try again (Article number out of range misc.test:1000002)\r\n"},
      {"misc.test:1000001", "<near@peer>", "235 article transferred ok\r\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ask(fd, "XREPLIC " + c.placement + "\r\n"), send_it);
    EXPECT_EQ(ask(fd, article(c.id) + ".\r\n"), c.reply) << c.placement;
  }
  EXPECT_EQ(ihave(fd, "<next@peer>", article("<next@peer>")), "235 article transferred ok\r\n");
  const std::string next = "223 1000002 <next@peer> ";
  EXPECT_EQ(ask(fd, "STAT <next@peer>\r\n").substr(0, next.size()), next);
  // A refused placement leaves the id free for a good one.
  EXPECT_EQ(ihave(fd, "<far@peer>", article("<far@peer>")), "235 article transferred ok\r\n");
  EXPECT_EQ(ihave(fd, "<full@peer>", article("<full@peer>", 600, "full.test")),
            "437 article rejected - do not try again (Group full.test has used every article number)\r\n");
  // Cross-posted, it is stored where numbers are left.
  EXPECT_EQ(ihave(fd, "<both@peer>", article("<both@peer>", 600, "full.test,misc.test")),
            "235 article transferred ok\r\n");
  close(fd);
}

TEST(recv_e2e, a_post_reads_back_byte_for_byte_with_its_dot_lines) {
  torva_server s;
  int fd = start_with_groups(s, "127.0.0.1:rp:::*\n");
  ASSERT_GE(fd, 0);
  // The body in wire form: a leading "." is doubled by the sender.
  const std::string body =
      "..a line that starts with a dot\r\n"
      "...two dots\r\n"
      "..\r\n"
      "plain line\r\n"
      " .\r\n";
  const std::string head = "From: poster <p@example.org>\r\nNewsgroups: misc.test\r\n"
                           "Subject: dots\r\nMessage-ID: <dots@example.org>\r\n";
  std::string first = ask(fd, "POST\r\n");
  EXPECT_EQ(first.rfind("340 Ok, recommended ID <", 0), 0u) << first;
  EXPECT_EQ(ask(fd, head + "\r\n" + body + ".\r\n"), "240 article posted ok\r\n");
  tcp_send(fd, "ARTICLE <dots@example.org>\r\n");
  std::string reply = read_reply(fd);
  ASSERT_EQ(reply.rfind("220 ", 0), 0u) << reply;
  EXPECT_NE(reply.find(" <dots@example.org> article retrieved"), std::string::npos) << reply;
  size_t blank = reply.find("\r\n\r\n");
  ASSERT_NE(blank, std::string::npos);
  EXPECT_EQ(reply.substr(blank + 4), body + ".\r\n");
  std::string stored_head = reply.substr(0, blank + 2);
  for (const char* line : {"\r\nSubject: dots\r\n", "\r\nDate: ", "\r\nPath: ",
                           "\r\nMessage-ID: <dots@example.org>\r\n"})
    EXPECT_NE(stored_head.find(line), std::string::npos) << line << stored_head;
  // A post without a Subject is refused and nothing is stored.
  EXPECT_EQ(ask(fd, "POST\r\n").substr(0, 4), "340 ");
  EXPECT_EQ(ask(fd, "From: p@example.org\r\nNewsgroups: misc.test\r\n\r\nbody\r\n.\r\n"),
            "441 Required header missing {Subject:}\r\n");
  close(fd);
}

// Python's standard NNTP client logs in, posts, reads the article back,
// offers one by IHAVE and asks for it by STAT: its own dot handling must
// round-trip with ours.
TEST(recv_e2e, python_nntplib_posts_and_reads_back) {
  if (std::system("python3 -c 'import nntplib' 2>/dev/null") != 0)
    GTEST_SKIP() << "python3 with nntplib is not on this machine";
  torva_server s;
  s.configure("127.0.0.1:rpi:$lookup$::*\n");
  write_groups(s, test_groups);
  s.dir.write("conf/users.dat", "bob:$11234.677341:none::Bob:readers\n");
  s.start();
  int probe = s.connect();
  ASSERT_GE(probe, 0);
  tcp_read_line(probe, 5000);
  ask(probe, "AUTHINFO USER bob\r\n");
  ASSERT_EQ(ask(probe, "AUTHINFO PASS secret\r\n"), "281 Ok\r\n");
  close(probe);
  const std::string script = R"PY(
import email.utils, sys, warnings
warnings.simplefilter("ignore")
import nntplib
port = int(sys.argv[1])
c = nntplib.NNTP("127.0.0.1", port, readermode=True, usenetrc=False)
c.login("bob", "secret")
body = [b".starts with a dot", b"..two dots", b".", b"plain", b""]
c.post([b"From: py <py@example.org>", b"Newsgroups: misc.test",
        b"Subject: from nntplib", b"Message-ID: <py1@example.org>", b""] + body)
resp, info = c.article("<py1@example.org>")
assert resp.startswith("220"), resp
got = info.lines[info.lines.index(b"") + 1:]
assert got == body, got
resp = c.ihave("<py2@example.org>", [b"Path: example.org!not-for-mail",
               b"From: py <py@example.org>", b"Newsgroups: misc.test",
               b"Subject: offered", b"Message-ID: <py2@example.org>",
               b"Date: " + email.utils.formatdate(usegmt=True).encode(), b"",
               b".dot", b"end"])
assert resp.startswith("235"), resp
resp, number, mid = c.stat("<py2@example.org>")
assert resp.startswith("223") and mid == "<py2@example.org>", resp
c.quit()
print("nntplib session ok")
)PY";
  std::string path = s.dir.write("session.py", script);
  std::string out = s.dir.file("session.out");
  std::string command =
      "python3 " + path + " " + std::to_string(s.port) + " > " + out + " 2>&1";
  int rc = std::system(command.c_str());
  EXPECT_EQ(rc, 0) << read_file(out);
  EXPECT_EQ(read_file(out), "nntplib session ok\n");
}

// Binaries: articles of a few hundred kilobytes, their lines long and some
// dot-stuffed, offered by IHAVE; the server is killed right after the last
// 235, and started again every body reads back byte for byte (it leaves
// straight from the bucket file), by ARTICLE and by BODY.
TEST(recv_e2e, big_articles_survive_a_sigkill_and_read_back_whole) {
  torva_server s;
  int fd = start_with_groups(s, feed_rules, "BUCKET_SIZE 1000000\n");
  ASSERT_GE(fd, 0);
  auto id = [](int i) { return "<big" + std::to_string(i) + "@peer>"; };
  std::vector<std::string> bodies;
  for (int i = 0; i < 6; i++) {
    std::string body = "=ybegin line=200 size=400000 name=part" + std::to_string(i) + ".rar\r\n";
    for (int k = 0; body.size() < 400000; k++)
      body += (k % 40 == 0 ? ".." : "") + std::string(198, char('A' + (i + k) % 26)) + "\r\n";
    body += "=yend\r\n";
    bodies.push_back(body);
    std::string text = "From: poster <p@example.org>\r\nNewsgroups: misc.test\r\nSubject: part " +
                       std::to_string(i) + "\r\nMessage-ID: " + id(i) + "\r\nDate: " + date_now() +
                       "\r\nPath: peer!not-for-mail\r\n\r\n" + body;
    EXPECT_EQ(ask(fd, "IHAVE " + id(i) + "\r\n").substr(0, 4), "335 ");
    ASSERT_EQ(ask(fd, text + ".\r\n"), "235 article transferred ok\r\n") << i;
  }
  kill(s.pid, SIGKILL);
  ASSERT_TRUE(s.wait_exit(10000));
  close(fd);

  s.start();
  fd = s.connect();
  ASSERT_GE(fd, 0);
  tcp_read_line(fd, 5000);
  for (int i = 0; i < 6; i++) {
    SCOPED_TRACE(i);
    std::string body = ask_all(fd, "BODY " + id(i) + "\r\n");
    ASSERT_EQ(body.substr(0, 4), "222 ");
    EXPECT_EQ(body.substr(body.find("\r\n") + 2), bodies[size_t(i)] + ".\r\n");
    std::string whole = ask_all(fd, "ARTICLE " + id(i) + "\r\n");
    ASSERT_EQ(whole.substr(0, 4), "220 ");
    size_t blank = whole.find("\r\n\r\n");
    ASSERT_NE(blank, std::string::npos);
    EXPECT_EQ(whole.substr(blank + 4), bodies[size_t(i)] + ".\r\n");
  }
  close(fd);
}

TEST(recv_e2e, every_acknowledged_article_survives_a_sigkill) {
  torva_server s;
  int fd = start_with_groups(s, feed_rules);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(ask(fd, "MODE STREAM\r\n"), "203 StreamOK\r\n");
  const int total = 4000, chunk = 50, kill_after = 1500;
  auto id = [](int i) { return "<k" + std::to_string(i) + "@peer>"; };
  auto send_chunk = [&](int c) {
    std::string batch;
    for (int i = c * chunk; i < (c + 1) * chunk; i++)
      batch += "TAKETHIS " + id(i) + "\r\n" + article(id(i), 1500) + ".\r\n";
    tcp_send(fd, batch);
  };
  // Two chunks stay in flight, so the kill comes in the middle of a stream.
  std::vector<std::string> acknowledged;
  send_chunk(0);
  bool killed = false;
  int answers = 0;
  for (int c = 0; c < total / chunk && !killed; c++) {
    if (c + 1 < total / chunk) send_chunk(c + 1);
    for (int k = 0; k < chunk; k++) {
      std::string line = tcp_read_line(fd, 10000);
      ASSERT_FALSE(line.empty()) << "no answer " << answers;
      answers++;
      std::string want = "239 " + id(answers - 1) + " ";
      ASSERT_EQ(line.rfind(want, 0), 0u) << line;
      acknowledged.push_back(id(answers - 1));
      if (answers == kill_after) {
        kill(s.pid, SIGKILL);
        s.wait_exit(10000);
        killed = true;
        break;
      }
    }
  }
  ASSERT_TRUE(killed);
  // Answers the server sent before it died still count.
  for (std::string line; !(line = tcp_read_line(fd, 2000)).empty();) {
    if (line.rfind("239 ", 0) == 0) acknowledged.push_back(line.substr(4, line.find(' ', 4) - 4));
  }
  close(fd);

  s.start();
  fd = s.connect();
  ASSERT_GE(fd, 0);
  tcp_read_line(fd, 5000);
  std::string batch;
  for (const std::string& a : acknowledged) batch += "STAT " + a + "\r\n";
  tcp_send(fd, batch);
  int found = 0;
  for (const std::string& a : acknowledged) {
    std::string line = tcp_read_line(fd, 10000);
    if (line.rfind("223 ", 0) == 0 && line.find(" " + a + " ") != std::string::npos) found++;
    else ADD_FAILURE() << a << ": " << line;
  }
  EXPECT_EQ(found, int(acknowledged.size()));
  EXPECT_GE(found, kill_after);
  close(fd);
}


// Offered one at a time, each article's 235 may come before its history
// line reaches the file (it waits up to a second); a kill right after the
// last 235 must cost nothing: after the restart every
// article is found by id and by number, a re-offer is a duplicate and the
// next article takes the next number. An orderly stop leaves nothing
// waiting: the history file names every article, and the next start finds
// nothing to put right.
TEST(recv_e2e, articles_acknowledged_one_at_a_time_survive_a_sigkill_and_a_stop) {
  for (bool kill_it : {true, false}) {
    SCOPED_TRACE(kill_it ? "killed" : "stopped");
    torva_server s;
    int fd = start_with_groups(s, feed_rules);
    ASSERT_GE(fd, 0);
    auto id = [](int i) { return "<one" + std::to_string(i) + "@peer>"; };
    // Both groups are new, so their first records are their chains' heads
    // too; every fifth article is cross-posted.
    auto in_misc = [](int i) { return i % 5 == 0 || i % 2 == 0; };
    auto in_local = [](int i) { return i % 5 == 0 || i % 2 == 1; };
    // More than the history holds back, so that its file is not empty.
    const int total = 100;
    std::map<std::string, std::vector<std::string>> numbered;
    for (int i = 0; i < total; i++) {
      std::string groups = i % 5 == 0 ? "misc.test,local.test" : in_misc(i) ? "misc.test" : "local.test";
      if (in_misc(i)) numbered["misc.test"].push_back(id(i));
      if (in_local(i)) numbered["local.test"].push_back(id(i));
      ASSERT_EQ(ask(fd, "IHAVE " + id(i) + "\r\n").substr(0, 4), "335 ");
      ASSERT_EQ(ask(fd, article(id(i), 700, groups) + ".\r\n"), "235 article transferred ok\r\n") << i;
    }
    if (kill_it) {
      kill(s.pid, SIGKILL);
      ASSERT_TRUE(s.wait_exit(10000));
    } else {
      ASSERT_TRUE(s.stop());
      std::string history = read_file(s.dir.file("history/history.dat"));
      for (int i = 0; i < total; i++) EXPECT_NE(history.find(id(i) + "\t"), std::string::npos) << i;
    }
    close(fd);

    s.start();
    fd = s.connect();
    ASSERT_GE(fd, 0);
    tcp_read_line(fd, 5000);
    std::string log = s.log();
    EXPECT_EQ(log.find("Database not shutdown cleanly") != std::string::npos, kill_it) << log;
    for (int i = 0; i < total; i++) EXPECT_EQ(ask(fd, "STAT " + id(i) + "\r\n").substr(0, 4), "223 ") << id(i);
    // A group may hold an article of its own before ours: ours are the
    // newest, numbered in the order they came.
    std::map<std::string, long> high;
    for (auto& [group, ids] : numbered) {
      std::string reply = ask(fd, "GROUP " + group + "\r\n");
      ASSERT_EQ(reply.rfind("211 ", 0), 0u) << group;
      long count = 0, low = 0;
      ASSERT_EQ(std::sscanf(reply.c_str(), "211 %ld %ld %ld", &count, &low, &high[group]), 3) << reply;
      long first = high[group] - long(ids.size()) + 1;
      ASSERT_GE(first, 1) << reply;
      for (size_t k = 0; k < ids.size(); k++) {
        std::string n = std::to_string(first + long(k));
        std::string got = ask(fd, "STAT " + n + "\r\n");
        EXPECT_EQ(got.rfind("223 " + n + " " + ids[k] + " ", 0), 0u) << group << " " << n << ": " << got;
      }
    }
    EXPECT_EQ(ask(fd, "IHAVE " + id(total - 1) + "\r\n").substr(0, 4), "435 ");
    ASSERT_EQ(ask(fd, "IHAVE <after@peer>\r\n").substr(0, 4), "335 ");
    ASSERT_EQ(ask(fd, article("<after@peer>", 700, "misc.test") + ".\r\n"), "235 article transferred ok\r\n");
    ASSERT_EQ(ask(fd, "GROUP misc.test\r\n").rfind("211 ", 0), 0u);
    std::string next = std::to_string(high["misc.test"] + 1);
    EXPECT_EQ(ask(fd, "STAT <after@peer>\r\n").rfind("223 " + next + " <after@peer>", 0), 0u) << next;
    close(fd);
  }
}

}  // namespace
