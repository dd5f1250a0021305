// The full-text search page over a real index: articles posted to a torva
// are indexed by `vorn siteb -fts`; the server, started again on the same
// files, answers the reader's xtsearch, and the results page lists each
// hit with its group, the counts and the paging links.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/e2e/torva_server.h"
#include "tests/e2e/vorn_run.h"
#include "tests/support/tcp_client.h"
#include "tests/web/cgi_run.h"
#include "tests/web/web_fixture.h"

namespace {

// Runs a news server, the vorn program and the web reader's CGI over shared directories and checks
// the HTML that comes out. SetUp configures and starts the server, then writes the settings of the
// two others, which carry its port. post_and_queue feeds articles in and writes the queue file for
// vorn, and get makes one page request. The steps depend on each other: post and queue, index,
// restart the server, then search.
const std::string templates = std::string(SOURCE_DIR) + "/web/templates";

// vdir holds vorn's own torva.conf and is its log directory, while WORKAREA and FTS_DIR there
// point back into the server's directory, so both programs use the same queue and index.
struct search_fts_test : web_fixture {
  torva_server news;
  temp_dir vdir;

  void SetUp() override {
    web_fixture::SetUp();
    news.configure("127.0.0.1:rpi:::*\n", "FTS_DIR " + news.dir.file("fts") + "\n");
    news.dir.write("fts/fts.conf", "headers Subject:\nitem_words 200\n");
    news.dir.write("work/active.dat", "TORVA V4.0\ncomp.test 0 1 y c\nmisc.test 0 1 y c\n");
    // The pattern none.such matches neither group of active.dat, so siteb's queue comes from
    // post_and_queue and not from the server's own feed.
    news.dir.write("conf/newsfeeds.conf", "site me\n  groups *\nsite siteb\n  groups none.such\n");
    news.start();
    vdir.write("torva.conf", "MYNAME 127.0.0.1:" + std::to_string(news.port) + "\nWORKAREA " +
                                 news.dir.file("work") + "\nLOGDIR " + vdir.path + "\nFTS_DIR " +
                                 news.dir.file("fts") + "\n");
    // The allow line decides which groups' hits a search page may show; the test needs hits from
    // both groups.
    work.write("torvaweb.ini", "templates " + templates + "\nworkarea " + work.path + "/p\nnewshost 127.0.0.1:" +
                                   std::to_string(news.port) + "\nallow *\n");
  }
  // Posts the articles (group, subject, body) and queues them for siteb.
  void post_and_queue(const std::vector<std::vector<std::string>>& articles) {
    int fd = news.connect();
    ASSERT_GE(fd, 0);
    tcp_read_line(fd, 5000);
    std::string password = read_file(news.dir.file("work/kestrick.pass"));
    // Keeps the first word of the file; without a blank or line end find_first_of gives npos and
    // the whole text stays.
    password = password.substr(0, password.find_first_of(" \t\r\n"));
    std::string queue;
    for (size_t i = 0; i < articles.size(); i++) {
      const std::vector<std::string>& a = articles[i];
      std::string mid = "<s" + std::to_string(i) + "@t>";
      ASSERT_EQ(ask(fd, "IHAVE " + mid + "\r\n").substr(0, 4), "335 ");
      ASSERT_EQ(ask(fd, "From: t <t@example.org>\r\nNewsgroups: " + a[0] + "\r\nSubject: " + a[1] +
                            "\r\nMessage-ID: " + mid + "\r\nDate: " + date_now() +
                            "\r\nPath: peer!not-for-mail\r\n\r\n" + a[2] + "\r\n.\r\n")
                    .substr(0, 4),
                "235 ");
      // The group is selected first so that the STAT reply carries the article's number in it,
      // which the queue line needs after the group name.
      ask(fd, "GROUP " + a[0] + "\r\n");
      int number = 0;
      std::string reply = ask(fd, "STAT " + mid + "\r\n");
      ASSERT_EQ(std::sscanf(reply.c_str(), "223 %d", &number), 1) << reply;
      queue += mid + " " + a[0] + ":" + std::to_string(number) + "\n";
    }
    ASSERT_EQ(ask(fd, "flushsite siteb " + password + "\r\n"), "280 Site flushed\r\n");
    close(fd);
    // Written after the flush is answered and the connection closed, so that vorn finds exactly
    // the lines built above.
    news.dir.write("work/siteb.send", queue);
  }
  cgi_result get(const std::string& query) {
    return cgi_run(work.path, {{"SCRIPT_NAME", "/cgi-bin/torvaweb"},
                               {"REQUEST_METHOD", "GET"},
                               {"QUERY_STRING", query},
                               {"REMOTE_ADDR", "127.0.0.1"}});
  }
};

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST_F(search_fts_test, the_results_page_lists_the_hits_of_the_index_vorn_wrote) {
  // Both banana articles hold the word in subject and body, yet the page must say 2: it counts
  // articles, not occurrences.
  post_and_queue({{"comp.test", "apple banana pie", "apple banana"},
                  {"misc.test", "banana split", "a banana"},
                  {"comp.test", "cherry tart", "cherry only"}});
  int rc = wait_vorn(vorn_start_in(vdir.path, {"siteb", "-fts"}), 120000);
  ASSERT_EQ(rc, 0) << read_file(news.dir.file("work/siteb.log"));
  ASSERT_TRUE(news.stop());
  news.start();
  // This connection only proves that the restarted server accepts clients, so a failed start shows
  // here and not as a wrong page.
  int fd = news.connect();
  ASSERT_GE(fd, 0);
  close(fd);

  cgi_result r = get("cmd=r_search&key=banana&from=1&to=30");
  EXPECT_TRUE(has(r.out, "<h1>2 articles hold banana</h1>")) << r.out;
  EXPECT_TRUE(has(r.out, ">apple banana pie<")) << r.out;
  EXPECT_TRUE(has(r.out, ">banana split<")) << r.out;
  // Searched without the angle brackets, so the word may not appear anywhere on the page.
  EXPECT_FALSE(has(r.out, "cherry")) << r.out;
  // Each row names the group of its hit.
  EXPECT_TRUE(has(r.out, "<tr><td class=\"group\">comp.test</td><td class=\"subject\">"
                         "<a href=\"/cgi-bin/torvaweb?cmd=article&amp;group=comp.test&amp;item=2&amp;"))
      << r.out;
  EXPECT_TRUE(has(r.out, "<tr><td class=\"group\">misc.test</td>")) << r.out;
  // All hits on one page: no paging either way.
  EXPECT_FALSE(has(r.out, "Previous hits")) << r.out;
  EXPECT_FALSE(has(r.out, "More hits")) << r.out;

  // Two words: the counts of each, the articles holding either.
  r = get("cmd=r_search&key=apple+cherry&from=1&to=30");
  // The plus in the query is an encoded blank, which makes two search words.
  EXPECT_TRUE(has(r.out, "apple 1, cherry 1, ")) << r.out;
  EXPECT_TRUE(has(r.out, ">apple banana pie<")) << r.out;
  EXPECT_TRUE(has(r.out, ">cherry tart<")) << r.out;
  EXPECT_FALSE(has(r.out, ">banana split<")) << r.out;

  r = get("cmd=r_search&key=nowhere&from=1&to=30");
  // A word without hits still gets the normal heading, with a count of 0.
  EXPECT_TRUE(has(r.out, "<h1>0 articles hold nowhere</h1>")) << r.out;
}

}  // namespace
