// The dialogue with the news server, against a scripted server on a
// loopback port: status lines and multi-line replies with their end line
// and dot-stuffing, the line splitter, command lines that stay one line,
// xtauthent and AUTHINFO, and the allow list.
#include "web/news.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lib/manager_key.h"
#include "lib/nntp_sock.h"
#include "lib/nntp_wait.h"
#include "tests/support/tcp_client.h"
#include "tests/web/web_fixture.h"

namespace {

struct news_test : web_fixture {
  int server = -1;  // the scripted news server's end of the connection

  void SetUp() override {
    web_fixture::SetUp();
    nntp_sockinit();
    nntp_force_blocking();
    reconnect();
  }
  // A new connection from the reader to a new scripted server.
  void reconnect() {
    int port = 0;
    int listener = tcp_listen_any(&port);
    ASSERT_GE(listener, 0);
    int chan = nntp_open(("127.0.0.1:" + std::to_string(port)).c_str());
    ASSERT_GE(chan, 0);
    nntp_set_blocking(chan, 1);
    web_req().news_chan = chan;
    server = accept(listener, nullptr, nullptr);
    close(listener);
    ASSERT_GE(server, 0);
  }
  void TearDown() override {
    if (web_req().news_chan >= 0 && nntp_isopen(web_req().news_chan))
      chan_close_now(web_req().news_chan);
    if (server >= 0) close(server);
    web_fixture::TearDown();
  }
  // What the reader sent within ms.
  std::string sent(int ms = 500) { return tcp_read(server, 100000, ms); }
  // A server that answers in step: for each pair it waits for the command
  // line (none for "") and then sends the reply. What it got goes to *got.
  std::thread answer(std::vector<std::pair<std::string, std::string>> script, std::string* got) {
    return std::thread([this, script, got] {
      for (const auto& [command, reply] : script) {
        if (!command.empty()) *got += tcp_read_line(server, 10000);
        tcp_send(server, reply);
      }
    });
  }
  // Every line news_line (or news_line_whole) hands out.
  static std::vector<std::string> lines(bool whole = false) {
    std::vector<std::string> out;
    while (const char* l = whole ? news_line_whole() : news_line()) out.push_back(l);
    return out;
  }
};

TEST_F(news_test, a_status_and_the_reply_data_that_came_with_it) {
  tcp_send(server, "224 overview follows\r\n1\tone\r\n2\ttwo\r\n.\r\n");
  ASSERT_TRUE(news_status());
  EXPECT_STREQ(status_text(), "224 overview follows\r");
  read_xover();
  EXPECT_EQ(lines(), (std::vector<std::string>{"1\tone\r", "2\ttwo\r"}));
}

TEST_F(news_test, a_reply_in_pieces_is_read_to_its_end_line) {
  tcp_send(server, "220 0 <a@b> article\r\nSubject: x\r\n");
  ASSERT_TRUE(news_status());
  tcp_send(server, "\r\nbody line\r\n");
  tcp_send(server, ".\r\n");
  read_xover();
  EXPECT_EQ(news_reply_rest(), "Subject: x\r\n\r\nbody line\r\n");
}

TEST_F(news_test, an_empty_list_leaves_no_line) {
  tcp_send(server, "215 list\r\n.\r\n");
  ASSERT_TRUE(news_status());
  read_xover();
  EXPECT_EQ(news_reply_rest(), "");
  EXPECT_EQ(news_line(), nullptr);
}

TEST_F(news_test, dot_stuffed_lines_lose_their_first_dot) {
  tcp_send(server, "220 1 <a@b>\r\n..foo\r\n...\r\nbar..\r\n.\r\n");
  ASSERT_TRUE(news_status());
  read_xover();
  EXPECT_EQ(lines(), (std::vector<std::string>{".foo\r", "..\r", "bar..\r"}));
}

TEST_F(news_test, failure_statuses_and_a_closed_connection) {
  tcp_send(server, "411 no such group\r\n");
  EXPECT_FALSE(news_status());
  EXPECT_STREQ(status_text(), "411 no such group\r");
  close(server);
  server = -1;
  EXPECT_FALSE(news_status());
  EXPECT_STREQ(status_text(), "411 no such group\r");
}

TEST_F(news_test, long_lines_are_split_near_500_characters) {
  std::string blank_at_520 = std::string(520, 'a') + " " + std::string(179, 'b');
  std::string no_blank = std::string(700, 'c');
  std::string overview = std::string(2000, 'd');
  tcp_send(server, "220 body\r\n" + blank_at_520 + "\r\n" + no_blank + "\r\n\r\n.\r\n");
  ASSERT_TRUE(news_status());
  read_xover();
  EXPECT_EQ(lines(), (std::vector<std::string>{std::string(520, 'a') + "\r",
                                               std::string(179, 'b') + "\r",
                                               std::string(500, 'c') + "\r",
                                               std::string(200, 'c') + "\r", "\r"}));
  tcp_send(server, "224 ov\r\n" + overview + "\r\n.\r\n");
  ASSERT_TRUE(news_status());
  read_xover();
  EXPECT_EQ(lines(true), (std::vector<std::string>{std::string(599, 'd') + "\r"}));
}

// An overview line of article n, as a header search hit.
std::string hit(long n) {
  return std::to_string(n) + "\tprinter " + std::to_string(n) + "\ta@b.c (A)\tTue, 3 Mar 2026 09:05:01 +0000\t<" +
         std::to_string(n) + "@x>\t\t900\t12\r\n";
}

// An item list takes 1801 lines of a reply. A search that matches half a
// big group sends megabytes more: the reader keeps the first 1801 lines,
// reads none of the rest and closes the connection, and the page's closing
// "quit" goes nowhere. The server here never ends its reply: it writes
// until the reader is gone (bounded, so a reader that reads on cannot keep
// the test running).
TEST_F(news_test, a_reply_longer_than_an_item_list_is_cut_and_the_connection_closed) {
  long sent_bytes = 0;
  bool reader_gone = false;
  std::thread peer([&] {
    std::string piece = "224 hits follow\r\n";
    for (long n = 1; sent_bytes < (64L << 20); n++) {
      piece += hit(n);
      if (piece.size() < 8192) continue;
      ssize_t k = ::send(server, piece.data(), piece.size(), MSG_NOSIGNAL);
      if (k < 0) {
        reader_gone = true;
        return;
      }
      sent_bytes += k;
      piece.erase(0, size_t(k));
    }
    tcp_send(server, ".\r\n");
  });
  ASSERT_TRUE(news_status());
  EXPECT_FALSE(read_xover(NEWS_ITEM_LINES));
  std::vector<std::string> got = lines(true);
  EXPECT_TRUE(news_dropped());
  EXPECT_FALSE(news_cmd(web_req().news_chan, "quit"));
  EXPECT_FALSE(news_status());
  peer.join();
  EXPECT_TRUE(reader_gone) << "the server wrote " << sent_bytes << " bytes and the reader still read";
  // What the server got into the socket buffers before the close, no more.
  EXPECT_LT(sent_bytes, 16L << 20);
  ASSERT_EQ(got.size(), 1801u);
  EXPECT_EQ(got.front(), hit(1).substr(0, hit(1).size() - 1));
  EXPECT_EQ(got.back(), hit(1801).substr(0, hit(1801).size() - 1));
}

// Whether a reply goes on after its line 1801 is known from what follows
// that line, however the pieces fall: an end line (even one that arrives in
// two pieces) keeps the dialogue, a line more (one that begins with a
// dot-stuffed '.' too) ends the connection.
TEST_F(news_test, an_item_list_ends_where_the_reply_ends_or_is_cut_where_it_goes_on) {
  struct Case {
    std::vector<std::string> tail;  // the pieces after line 1801
    bool whole;
  } cases[] = {
      {{".\r\n"}, true},
      {{".", "\r\n"}, true},
      {{".\r", "\n"}, true},
      {{"..x\r\n.\r\n"}, false},
      {{".", ".x\r\n.\r\n"}, false},
      {{hit(1802), ".\r\n"}, false},
  };
  for (const Case& c : cases) {
    std::string body;
    for (long n = 1; n <= 1801; n++) body += hit(n);
    std::thread peer([&] {
      tcp_send(server, "224 hits follow\r\n" + body);
      for (const std::string& piece : c.tail) {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        ::send(server, piece.data(), piece.size(), MSG_NOSIGNAL);
      }
    });
    ASSERT_TRUE(news_status());
    EXPECT_EQ(read_xover(NEWS_ITEM_LINES), c.whole) << c.tail[0];
    std::vector<std::string> got = lines(true);
    peer.join();
    ASSERT_EQ(got.size(), 1801u);
    EXPECT_EQ(got.back(), hit(1801).substr(0, hit(1801).size() - 1));
    EXPECT_EQ(news_dropped(), !c.whole);
    if (c.whole) {
      // The dialogue goes on: the next command gets its own answer.
      EXPECT_TRUE(news_cmd(web_req().news_chan, "quit"));
      EXPECT_EQ(tcp_read_line(server, 5000), "quit\r\n");
      tcp_send(server, "205 bye\r\n");
      EXPECT_TRUE(news_status());
      EXPECT_STREQ(status_text(), "205 bye\r");
    } else {
      EXPECT_TRUE(tcp_closed(server, 5000));
    }
    // A fresh connection for the next case.
    if (web_req().news_chan >= 0) chan_close_now(web_req().news_chan);
    close(server);
    server = -1;
    news_reset();
    reconnect();
  }
}

// A server that stalls mid-reply past the reader's wait and then sends the
// rest: the rest must not be read as the answer to the page's next command.
// The connection is closed at the time-out, so the next command goes
// nowhere and the page shows its failure. (Waits the full minute.)
TEST_F(news_test, a_reply_that_stalls_past_the_wait_ends_the_connection) {
  tcp_send(server, "224 overview follows\r\n1\tone\r\n");
  ASSERT_TRUE(news_status());
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(read_xover());
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(NEWS_WAIT_SECONDS));
  EXPECT_TRUE(tcp_closed(server, 5000));
  // The late rest, and an answer of the kind the next command would get.
  tcp_send(server, "2\ttwo\r\n.\r\n221 head follows\r\n");
  EXPECT_FALSE(news_cmd(web_req().news_chan, "xhdr references 2"));
  EXPECT_FALSE(news_status());
  EXPECT_EQ(std::string(status_text()).find("two"), std::string::npos) << status_text();
}

TEST_F(news_test, a_value_with_a_line_end_makes_one_command_line) {
  env("QUERY_STRING", "group=comp.x%0D%0Aquit");
  cgi_parse_query();
  news_cmd(web_req().news_chan, "group %s", cgi_query_var("group"));
  EXPECT_EQ(sent(), "group comp.x\r\n");
}

TEST_F(news_test, the_greeting_is_read_once) {
  tcp_send(server, "200 news server ready\r\n");
  EXPECT_TRUE(news_greeting());
  EXPECT_TRUE(news_greeting());
  news_reset();
  tcp_send(server, "502 too many connections\r\n");
  EXPECT_FALSE(news_greeting());
}

// With manager_key the reader asks for a challenge and answers it with the
// key over the address and user it names: the key itself never crosses the
// wire, and the answer fits that one line.
TEST_F(news_test, xtauthent_answers_a_challenge_with_the_manager_key) {
  env("REMOTE_ADDR", "127.0.0.1");
  // Without manager_key nothing is sent.
  EXPECT_TRUE(xtauthent_send());
  EXPECT_EQ(sent(200), "");

  const std::string key(64, 'b');
  work.write("reader.key", key + "\n");
  chmod(work.file("reader.key").c_str(), 0600);
  ini("manager_key " + work.file("reader.key") + "\n");
  const std::string challenge = "0123456789abcdef0123456789abcdef";
  std::string got;
  std::thread peer = answer({{"fcmd_login", "388 " + challenge + " is hash code\r\n"},
                             {"xtauthent", "281 ok\r\n"},
                             {"fcmd_login", "388 " + challenge + " is hash code\r\n"},
                             {"xtauthent", "502 Authentication error\r\n"},
                             {"fcmd_login", "388 12345 is hash code\r\n"}},
                            &got);
  EXPECT_TRUE(xtauthent_send());
  web_req().web_user = "alice\r\nquit";
  EXPECT_FALSE(xtauthent_send());
  // A server that draws small numbers gets no answer at all.
  EXPECT_FALSE(xtauthent_send());
  peer.join();
  EXPECT_EQ(got, "fcmd_login\r\nxtauthent 127.0.0.1 (none) " +
                     manager_answer(key, manager_purpose::xtauthent, challenge, "127.0.0.1 (none)") + "\r\nfcmd_login\r\nxtauthent 127.0.0.1 alice " +
                     manager_answer(key, manager_purpose::xtauthent, challenge, "127.0.0.1 alice") + "\r\nfcmd_login\r\n");
  EXPECT_EQ(sent(200), "");
  EXPECT_EQ(got.find(key), std::string::npos);
}

TEST_F(news_test, authinfo_sends_user_then_password) {
  std::string got;
  std::thread peer = answer({{"", "200 ready\r\n"},
                             {"user", "381 more\r\n"},
                             {"pass", "281 ok\r\n"},
                             {"user", "481 Authentication rejected\r\n"}},
                            &got);
  std::string error = "untouched";
  EXPECT_TRUE(news_authinfo("bob", "secret", &error));
  EXPECT_EQ(error, "untouched");
  EXPECT_FALSE(news_authinfo("bob", "secret", &error));
  EXPECT_EQ(error, "481 Authentication rejected\r");
  peer.join();
  EXPECT_EQ(got, "AUTHINFO USER bob\r\nAUTHINFO PASS secret\r\nAUTHINFO USER bob\r\n");
}

// With manager_key the client's address goes first, so that the news
// server counts a wrong password against the client and not against the web
// server's host; a refused xtauthent ends the login there.
TEST_F(news_test, authinfo_names_the_client_first_when_it_can) {
  env("REMOTE_ADDR", "192.0.2.9");
  const std::string key(64, 'c');
  work.write("reader.key", key);
  chmod(work.file("reader.key").c_str(), 0600);
  ini("manager_key " + work.file("reader.key") + "\n");
  const std::string challenge(32, '7');
  const std::string proof = manager_answer(key, manager_purpose::xtauthent, challenge, "192.0.2.9 (none)");
  std::string got;
  std::thread peer = answer({{"", "200 ready\r\n"},
                             {"fcmd_login", "388 " + challenge + " is hash code\r\n"},
                             {"xtauthent", "281 Ok, Authentication accepted\r\n"},
                             {"user", "381 more\r\n"},
                             {"pass", "481 Authentication error \r\n"},
                             {"fcmd_login", "388 " + challenge + " is hash code\r\n"},
                             {"xtauthent", "502 Authentication error, the web reader's manager_key does not match\r\n"}},
                            &got);
  std::string error;
  EXPECT_FALSE(news_authinfo("bob", "guess", &error));
  EXPECT_EQ(error, "481 Authentication error \r");
  EXPECT_FALSE(news_authinfo("bob", "guess", &error));
  EXPECT_EQ(error.substr(0, 4), "502 ");
  peer.join();
  EXPECT_EQ(got, "fcmd_login\r\nxtauthent 192.0.2.9 (none) " + proof +
                     "\r\nAUTHINFO USER bob\r\nAUTHINFO PASS guess\r\nfcmd_login\r\nxtauthent 192.0.2.9 (none) " +
                     proof + "\r\n");
}

TEST_F(news_test, pattern_lists_let_the_last_match_decide) {
  struct Case {
    const char* list;
    const char* group;
    bool match;
  } cases[] = {
      {"*,!alt.*", "alt.test", false},   {"*,!alt.*", "comp.lang.c", true},
      {"!alt.*,*", "alt.test", true},    {"!alt.*,*", "comp.lang.c", true},
      {"comp.*, alt.*", "comp.x", true}, {"comp.*, alt.*", "alt.x", false},
      {"comp.*", "COMP.X", true},        {"", "comp.x", false},
      {"COMP.*", "comp.x", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(pattern_list_match(c.list, c.group), c.match) << c.list << " " << c.group;
}

TEST_F(news_test, the_allow_list_refuses_with_an_escaped_group_name) {
  ini("allow *,!alt.*\n");
  EXPECT_TRUE(news_allow_test("comp.lang.c"));
  page_start();
  EXPECT_FALSE(news_allow_check("alt.test"));
  EXPECT_FALSE(news_allow_check("alt.<b>"));
  std::string out = page();
  EXPECT_NE(out.find("Sorry, you are not permitted access to (alt.test) via this TORVAWEB gateway\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("(alt.&lt;b&gt;) "), std::string::npos) << out;
  ini("newshost x\n");
  EXPECT_FALSE(news_allow_test("comp.lang.c"));
}

// The one slow test: a server that never answers.
TEST_F(news_test, a_silent_server_times_out_after_60_seconds) {
  page_start();
  time_t start = time(nullptr);
  EXPECT_FALSE(news_status());
  time_t took = time(nullptr) - start;
  EXPECT_GE(took, 59);
  EXPECT_LE(took, 90);
  EXPECT_NE(page().find("Channel timedout while trying to read from news server, try later"),
            std::string::npos);
}

}  // namespace
