// The search pages: the header search finds a phrase in a group of a real
// torva; the full-text paging links go back and forth by the page size
// with the key URL-encoded; a key reflected on a page stays text.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/e2e/torva_server.h"
#include "tests/web/cgi_run.h"
#include "tests/web/web_fixture.h"
#include "web/search.h"

namespace {

const std::string templates = std::string(SOURCE_DIR) + "/web/templates";

struct search_test : web_fixture {};

TEST_F(search_test, paging_links_follow_the_hit_range_and_encode_the_key) {
  ini("pagesize 30\n");
  web_req().cgi_path = "/cgi-bin/torvaweb";
  struct Case {
    long from, to, total;
    bool prev, next;
  } cases[] = {
      {1, 30, 100, false, true},
      {31, 60, 100, true, true},
      {71, 100, 100, true, false},
  };
  for (const Case& c : cases) {
    tpl_reset();
    search_paging(c.from, c.to, c.total, "a b&c");
    std::string prev = tpl_var_get("b_prev"), next = tpl_var_get("b_next");
    EXPECT_EQ(!prev.empty(), c.prev) << c.from;
    EXPECT_EQ(!next.empty(), c.next) << c.from;
    if (c.prev) {
      EXPECT_EQ(prev, "/cgi-bin/torvaweb?cmd=r_search&key=a+b%26c&from=" + std::to_string(c.from - 30) +
                          "&to=" + std::to_string(c.from) + "&utag=");
      EXPECT_EQ(tpl_var_get("from_up"), std::to_string(c.from - 30));
    }
    if (c.next) {
      EXPECT_EQ(next, "/cgi-bin/torvaweb?cmd=r_search&key=a+b%26c&from=" + std::to_string(c.to) +
                          "&to=" + std::to_string(c.to + 30) + "&utag=");
      EXPECT_EQ(tpl_var_get("to_down"), std::to_string(c.to + 30));
    }
  }
}

struct search_e2e_test : web_fixture {
  torva_server news;

  void SetUp() override {
    web_fixture::SetUp();
    news.configure("127.0.0.1:rpi:::*\n");
    news.dir.write("work/active.dat", "TORVA V4.0\ncomp.test 0 1 y\n");
    news.start();
    work.write("torvaweb.ini", "templates " + templates + "\nworkarea " + work.path + "/p\nnewshost 127.0.0.1:" +
                                   std::to_string(news.port) + "\nallow *\n");
  }
  bool offer(const std::string& mid, const std::string& subject) {
    int fd = news.connect();
    if (fd < 0) return false;
    tcp_read_line(fd, 5000);
    std::string text = "From: t <t@example.org>\r\nNewsgroups: comp.test\r\nSubject: " + subject + "\r\nMessage-ID: " +
                       mid + "\r\nDate: " + date_now() + "\r\nPath: p!not-for-mail\r\n\r\nbody\r\n.\r\n";
    bool ok = ask(fd, "IHAVE " + mid + "\r\n").substr(0, 4) == "335 " && ask(fd, text).substr(0, 4) == "235 ";
    close(fd);
    return ok;
  }
  cgi_result get(const std::string& query) {
    return cgi_run(work.path, {{"SCRIPT_NAME", "/cgi-bin/torvaweb"},
                               {"REQUEST_METHOD", "GET"},
                               {"QUERY_STRING", query},
                               {"REMOTE_ADDR", "127.0.0.1"}});
  }
};

TEST_F(search_e2e_test, a_header_search_finds_the_phrase_and_shows_the_key_as_text) {
  ASSERT_TRUE(offer("<1@t>", "all about foo bar here"));
  ASSERT_TRUE(offer("<2@t>", "bar then foo"));
  ASSERT_TRUE(offer("<3@t>", "nothing"));
  cgi_result r = get("cmd=r_find&group=comp.test&key=foo+bar");
  EXPECT_NE(r.out.find("all about foo bar here"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("bar then foo"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(">nothing<"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("holding foo+bar"), std::string::npos) << r.out;

  r = get("cmd=r_find&group=comp.test&key=%3Cscript%3Ealert(1)%3C/script%3E");
  EXPECT_EQ(r.out.find("<script>"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("&lt;script&gt;"), std::string::npos) << r.out;

  // A full-text search: the key reflected as text.
  r = get("cmd=r_search&key=%3Cb%3Ex&from=1&to=30");
  EXPECT_NE(r.out.find("found &lt;b&gt;x"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("<b>x"), std::string::npos) << r.out;
}

// A header search that matches more of a big group than a page lists: the
// page shows the first 1801 hits whole, and the reader closes the
// connection in the middle of the server's reply of megabytes instead of
// reading it to its end. For torva that is a client going away: nothing in
// its log at error level, and the group and the search answer the next
// reader in full.
TEST_F(search_e2e_test, a_search_matching_more_than_a_page_lists_leaves_the_server_unharmed) {
  constexpr int articles = 4000;
  // References make each overview line about 600 bytes: the reply is more
  // than the sockets' buffers hold.
  std::string refs;
  for (int k = 0; k < 8; k++) refs += "<an.earlier.article.of.a.long.thread." + std::to_string(k) + "@example.org> ";
  refs.pop_back();
  int feed = news.connect();
  ASSERT_GE(feed, 0);
  tcp_read_line(feed, 5000);
  ASSERT_EQ(ask(feed, "MODE STREAM\r\n").substr(0, 3), "203");
  for (int first = 1; first <= articles; first += 100) {
    std::string batch;
    for (int n = first; n < first + 100; n++) {
      std::string mid = "<p" + std::to_string(n) + "@t>";
      batch += "TAKETHIS " + mid + "\r\nFrom: t <t@example.org>\r\nNewsgroups: comp.test\r\nSubject: printer " +
               std::to_string(n) + "\r\nMessage-ID: " + mid + "\r\nDate: " + date_now() +
               "\r\nPath: p!not-for-mail\r\nReferences: " + refs + "\r\n\r\nbody\r\n.\r\n";
    }
    tcp_send(feed, batch);
    for (int n = first; n < first + 100; n++) ASSERT_EQ(tcp_read_line(feed, 20000).substr(0, 3), "239") << n;
  }
  close(feed);
  int fd = news.connect();
  ASSERT_GE(fd, 0);
  tcp_read_line(fd, 5000);
  std::string group = ask(fd, "GROUP comp.test\r\n");
  long count = 0, low = 0, high = 0;
  ASSERT_EQ(std::sscanf(group.c_str(), "211 %ld %ld %ld", &count, &low, &high), 3) << group;
  ASSERT_EQ(count, articles);
  size_t log_before = news.log().size();

  cgi_result r = get("cmd=r_find&group=comp.test&key=printer");
  std::vector<long> rows;
  for (size_t at = 0; (at = r.out.find("&amp;item=", at)) != std::string::npos; at++)
    rows.push_back(std::atol(r.out.c_str() + at + 10));
  ASSERT_EQ(rows.size(), 1801u) << r.out.substr(r.out.size() - std::min<size_t>(r.out.size(), 1500));
  // The first 1801 hits, in the page's order.
  std::sort(rows.begin(), rows.end());
  for (size_t i = 0; i < rows.size(); i++) ASSERT_EQ(rows[i], low + long(i));
  EXPECT_TRUE(r.out.ends_with("</body></html>\n")) << r.out.substr(r.out.size() - 200);

  // The next reader gets the group and the whole search.
  EXPECT_EQ(ask(fd, "GROUP comp.test\r\n"), group);
  std::string all = ask_all(fd, "xtfind 1- printer\r\n");
  EXPECT_TRUE(all.ends_with("\r\n.\r\n"));
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), articles + 2);
  close(fd);
  std::string log = news.log().substr(log_before);
  for (size_t at = 0; (at = log.find(":error:", at)) != std::string::npos; at++)
    ADD_FAILURE() << log.substr(log.rfind('\n', at) + 1, log.find('\n', at) - log.rfind('\n', at));
}

}  // namespace
