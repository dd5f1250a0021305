// Group list pages: the new counts and first numbers of the user page's
// rows, the hierarchy lines (allow list, escaping), and the group search's
// refusals.
#include "web/group_pages.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "lib/nntp_sock.h"
#include "lib/nntp_wait.h"
#include "tests/support/tcp_client.h"

#include "tests/web/web_fixture.h"
#include "web/profile.h"

namespace {

// The profile is reset before and after each test, so groups left in profile_groups() by one test
// are not seen by the next. The allow line in the ini is what the hierarchy test relies on: comp
// groups pass it, alt groups do not.
struct group_pages_test : web_fixture {
  void SetUp() override {
    web_fixture::SetUp();
    profile_reset();
    ini("workarea " + work.path + "/p\nallow comp.*\n");
    web_req().cgi_path = "/cgi-bin/torvaweb";
  }
  void TearDown() override {
    profile_reset();
    web_fixture::TearDown();
  }
};

TEST_F(group_pages_test, user_page_rows_show_new_counts_and_where_to_start) {
  user_read("bob x");
  // The new count is high minus readmark, but no more than count. With readmark 0 and high 1000
  // that is 1000, or 40 when only 40 articles are there, and the first number is 20 below high,
  // 980. Readmark 990 gives 10 new from 990. A readmark beyond high, 1200, gives 0 new and false.
  struct Case {
    long readmark, high, count;
    const char* row;
  } cases[] = {
      {0, 1000, 1000, "g 980 1000 true 1000"},
      {0, 1000, 40, "g 980 40 true 40"},
      {1200, 1000, 1000, "g 1200 0 false 1000"},
      {990, 1000, 500, "g 990 10 true 500"},
  };
  for (const Case& c : cases) {
    profile_groups().clear();
    group_add("g");
    profile_groups()[0].readmark = c.readmark;
    profile_groups()[0].high = c.high;
    profile_groups()[0].count = c.count;
    page_start();
    send_header_once();
    tpl_line("%%begin_groups%%");
    tpl_line("%%name%% %%from%% %%new%% %%isnew%% %%total%%");
    tpl_line("%%end_groups%%");
    std::string out = page();
    // The first blank line ends the page header, so the row starts two characters after it.
    EXPECT_EQ(out.substr(out.find("\n\n") + 2), std::string(c.row) + "\n");
    // Each round needs a fresh request for its own header, and cgi_path is set again for the new
    // request.
    web_request_reset();
    web_req().cgi_path = "/cgi-bin/torvaweb";
  }
}

TEST_F(group_pages_test, hierarchy_lines_link_escape_and_obey_allow) {
  set_utag("bob x");
  // A "+" line links to listall with a dot after the name, any other to xover. Its fourth field is
  // the item count, and "m" in the third marks the group moderated. The name is percent-escaped in
  // the link but HTML-escaped in the text, as is the count. A refused group or a line without
  // fields gives an empty string.
  struct Case {
    const char* line;
    const char* html;
  } cases[] = {
      {"+ comp 12\r",
       "<li><a href=\"/cgi-bin/torvaweb?cmd=listall&amp;group=comp.&amp;utag=bob+x\">comp... 12 groups</a> <br>"},
      {"+ alt 40\r", ""},
      {"alt.test 10 1 y 10\r", ""},
      {"comp.mod 10 1 m 7\r",
       "<li><a href=\"/cgi-bin/torvaweb?cmd=xover&amp;group=comp.mod&amp;utag=bob+x\">comp.mod, 7 items "
       "(Moderated)</a> <br>"},
      {"comp.<b> 10 1 y <i>\r",
       "<li><a href=\"/cgi-bin/torvaweb?cmd=xover&amp;group=comp.%3cb%3e&amp;utag=bob+x\">comp.&lt;b&gt;, &lt;i&gt; "
       "items </a> <br>"},
      {"lonely\r", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(list_line(c.line), c.html) << c.line;
}

TEST_F(group_pages_test, a_group_search_needs_three_plain_characters) {
  struct Case {
    const char* wild;
    const char* error;
  } cases[] = {
      {"ab", "Please give at least 3 characters to search for"},
      {"a*b", "Please search for plain text, without wildcard characters"},
  };
  for (const Case& c : cases) {
    // Error texts add up over calls, so without this the second case would still hold the first
    // one's message.
    error_text_clear();
    env("QUERY_STRING", std::string("wild=") + c.wild);
    cgi_reset();
    cgi_parse_query();
    news_reset();
    int port = 0;
    int listener = tcp_listen_any(&port);
    ASSERT_GE(listener, 0);
    nntp_sockinit();
    nntp_force_blocking();
    int chan = nntp_open(("127.0.0.1:" + std::to_string(port)).c_str());
    ASSERT_GE(chan, 0);
    nntp_set_blocking(chan, 1);
    web_req().news_chan = chan;
    int server = accept(listener, nullptr, nullptr);
    close(listener);
    tcp_send(server, "200 ready\r\n");
    page_start();
    r_grpsearch();
    page();
    std::string sent = tcp_read(server, 1000, 200);
    // The refusal must come before the news server is asked for its groups, so no LIST may have
    // reached the peer.
    EXPECT_EQ(sent.find("LIST"), std::string::npos) << sent;
    chan_close_now(chan);
    close(server);
    EXPECT_NE(error_text().find(c.error), std::string::npos) << c.wild << ": " << error_text();
  }
}

}  // namespace
