// The search pages: the header search finds a phrase in a group of a real
// torva; the full-text paging links go back and forth by the page size
// with the key URL-encoded; a key reflected on a page stays text.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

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

}  // namespace
