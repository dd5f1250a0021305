// End-to-end: a reader acts for itself only. A cancel from a reader is
// obeyed only when it comes from the poster of the article: the same login,
// or without one the same From address from the same client address, as
// the server recorded when it took the post (and still knows after a
// restart). Other readers' cancels, in a Control header, in a "cmsg"
// Subject or as a Supersedes, are refused with the reason; so is a cancel of
// an article that came from a peer. A reader's own Approved: header counts
// only in the groups access.conf lets it approve (the letter a); without
// that right the post goes to the moderator without the header.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/e2e/client_net.h"
#include "tests/e2e/torva_server.h"
#include "tests/support/tcp_client.h"
#include "tests/support/tmpdir.h"

namespace {

// bob and carol log in by their rules, moder may approve; anyone on
// 127.0.0.x reads and posts without a login.
constexpr const char* rules =
    "127.0.0.*:rp:bob:bobpw:*\n"
    "127.0.0.*:rp:carol:carolpw:*\n"
    "127.0.0.*:rpa:moder:modpw:mod.*\n"
    "127.0.0.*:rp:::*\n"
    "127.0.0.99:i:::*\n";

void start(torva_server& s, const std::string& extra = "") {
  s.configure(rules, "POST_SUPERSEDES true\n" + extra);
  s.dir.write("work/active.dat", "TORVA V4.0\nmisc.test 0 1 y\nmod.test 0 1 m\n");
  s.dir.write("conf/newsfeeds.conf", "site me\n groups *\nsite mail.example\n type smtp groups *\n");
  s.dir.write("conf/moderators.conf", "mod.*:%s@moderators.example\n");
  s.start();
  ASSERT_GE(s.connect(), 0);
}

// A reader from the address, logged in when a user is given.
int reader(torva_server& s, const std::string& from, const std::string& user = "",
           const std::string& password = "") {
  int fd = connect_from(from, "127.0.0.1", s.port);
  if (fd < 0) return fd;
  tcp_read_line(fd, reply_wait_ms);
  if (!user.empty()) {
    ask(fd, "AUTHINFO USER " + user + "\r\n");
    if (ask(fd, "AUTHINFO PASS " + password + "\r\n") != "281 Ok\r\n") {
      close(fd);
      return -1;
    }
  }
  return fd;
}

std::string post(int fd, const std::string& text) {
  std::string first = ask(fd, "POST\r\n");
  if (first.rfind("340 ", 0) != 0) return first;
  return ask(fd, text + ".\r\n");
}

std::string article(const std::string& from, const std::string& id, const std::string& extra = "",
                    const std::string& groups = "misc.test") {
  return "From: " + from + "\r\nNewsgroups: " + groups + "\r\nSubject: about " + id +
         "\r\nMessage-ID: " + id + "\r\n" + extra + "\r\nthe body\r\n";
}

std::string cancel(const std::string& from, const std::string& id, const std::string& target) {
  return article(from, id, "Control: cancel " + target + "\r\n");
}

// Posts the text from the address (and login) on a connection of its own.
std::string post_from(torva_server& s, const std::string& address, const std::string& text,
                      const std::string& user = "", const std::string& password = "") {
  int fd = reader(s, address, user, password);
  if (fd < 0) return "(no reader)";
  std::string reply = post(fd, text);
  close(fd);
  return reply;
}

std::string stat(torva_server& s, const std::string& id) {
  int fd = reader(s, "127.0.0.1");
  if (fd < 0) return "(no reader)";
  std::string reply = ask(fd, "STAT " + id + "\r\n");
  close(fd);
  return reply.substr(0, 4);
}

constexpr const char* refused = "441 cancel refused, only the poster of <a1@test> may cancel it\r\n";

TEST(own_posts_e2e, only_the_poster_cancels_an_article_and_the_record_outlives_a_restart) {
  torva_server s;
  start(s);
  const std::string alice = "Alice <alice@example.org>";
  ASSERT_EQ(post_from(s, "127.0.0.2", article(alice, "<a1@test>")), "240 article posted ok\r\n");
  ASSERT_EQ(stat(s, "<a1@test>"), "223 ");

  struct Case {
    const char* story;
    const char* address;
    std::string text;
  } cases[] = {
      {"another reader, another From", "127.0.0.3",
       cancel("Mallory <mallory@example.org>", "<m1@test>", "<a1@test>")},
      {"her From, another address", "127.0.0.3", cancel(alice, "<m2@test>", "<a1@test>")},
      {"her address, another From", "127.0.0.2",
       cancel("Mallory <mallory@example.org>", "<m3@test>", "<a1@test>")},
      {"a cmsg Subject alone", "127.0.0.3",
       "From: Mallory <mallory@example.org>\r\nNewsgroups: misc.test\r\nSubject: cmsg cancel "
       "<a1@test>\r\nMessage-ID: <m4@test>\r\n\r\nx\r\n"},
      {"a word against the id", "127.0.0.3",
       article("Mallory <mallory@example.org>", "<m5@test>", "Control: cancel<a1@test>\r\n")},
      {"a Supersedes", "127.0.0.3",
       article("Mallory <mallory@example.org>", "<m6@test>", "Supersedes: <a1@test>\r\n")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.story);
    EXPECT_EQ(post_from(s, c.address, c.text), refused);
  }
  EXPECT_EQ(stat(s, "<a1@test>"), "223 ");

  ASSERT_TRUE(s.stop());
  EXPECT_NE(s.log().find("Refusing cancel of <a1@test> by  127.0.0.3 <mallory@example.org>: "
                         "another poster's article"),
            std::string::npos)
      << s.log();
  s.start();
  ASSERT_GE(s.connect(), 0);
  EXPECT_EQ(stat(s, "<a1@test>"), "223 ");
  EXPECT_EQ(post_from(s, "127.0.0.2", cancel("alice@EXAMPLE.org", "<a2@test>", "<a1@test>")),
            "240 article posted ok\r\n");
  EXPECT_EQ(stat(s, "<a1@test>"), "430 ");
}

TEST(own_posts_e2e, a_logged_in_poster_cancels_from_anywhere_and_no_one_else_does) {
  torva_server s;
  start(s);
  ASSERT_EQ(post_from(s, "127.0.0.2", article("Bob <bob@example.org>", "<b1@test>"), "bob", "bobpw"),
            "240 article posted ok\r\n");
  // Same address and From, no login or another login: not bob.
  for (const char* user : {"", "carol"}) {
    SCOPED_TRACE(user);
    std::string password = std::string(user) == "carol" ? "carolpw" : "";
    EXPECT_EQ(post_from(s, "127.0.0.2", cancel("Bob <bob@example.org>", std::string("<c-") + user + "@test>", "<b1@test>"),
                        user, password),
              "441 cancel refused, only the poster of <b1@test> may cancel it\r\n");
  }
  EXPECT_EQ(stat(s, "<b1@test>"), "223 ");
  EXPECT_EQ(post_from(s, "127.0.0.5", cancel("someone@else.example", "<b2@test>", "<b1@test>"), "bob",
                      "bobpw"),
            "240 article posted ok\r\n");
  EXPECT_EQ(stat(s, "<b1@test>"), "430 ");
}

TEST(own_posts_e2e, a_reader_cannot_cancel_an_article_from_a_peer) {
  torva_server s;
  start(s);
  int feed = connect_from("127.0.0.99", "127.0.0.1", s.port);
  ASSERT_GE(feed, 0);
  tcp_read_line(feed, reply_wait_ms);
  std::string text = article("Peer <p@peer.example>", "<p1@peer>",
                             "Date: " + date_now() + "\r\nPath: peer!not-for-mail\r\n");
  ASSERT_EQ(ihave(feed, "<p1@peer>", text), "235 article transferred ok\r\n");
  close(feed);
  // Not even with its From from the peer's address.
  EXPECT_EQ(post_from(s, "127.0.0.99", cancel("Peer <p@peer.example>", "<x1@test>", "<p1@peer>")),
            "441 cancel refused, only the poster of <p1@peer> may cancel it\r\n");
  EXPECT_EQ(stat(s, "<p1@peer>"), "223 ");
}

// The text of the one moderator mail the server queued.
std::string moderator_mail(torva_server& s) {
  for (const auto& e : std::filesystem::directory_iterator(s.dir.file("work")))
    if (e.path().filename().string().rfind("local_", 0) == 0) return read_file(e.path().string());
  return "";
}

TEST(own_posts_e2e, a_readers_approved_counts_only_where_access_conf_lets_it_approve) {
  torva_server s;
  start(s);
  std::string approved = "Approved: mod-test@moderators.example\r\n";
  // Anyone: the post goes to the moderator, without the header it forged.
  EXPECT_EQ(post_from(s, "127.0.0.2",
                      article("Eve <eve@example.org>", "<e1@test>", approved, "mod.test")),
            "240 article posted ok\r\n");
  EXPECT_EQ(stat(s, "<e1@test>"), "430 ");
  std::string mail = moderator_mail(s);
  EXPECT_NE(mail.find("Message-ID: <e1@test>"), std::string::npos) << mail;
  EXPECT_EQ(mail.find("Approved:"), std::string::npos) << mail;
  // The moderator's login may approve: the post is stored with its header.
  EXPECT_EQ(post_from(s, "127.0.0.2",
                      article("Mod <mod@example.org>", "<o1@test>", approved, "mod.test"), "moder",
                      "modpw"),
            "240 article posted ok\r\n");
  EXPECT_EQ(stat(s, "<o1@test>"), "223 ");
}

}  // namespace
