// The item list against a real torva: the real torvaweb shows a group's
// articles threaded (a reply right after its parent, one level deeper),
// lists an article's related items through the server's xtfind, and
// subscribes the group on reading only for a user whose session is valid.
#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <string>
#include <vector>

#include "tests/e2e/torva_server.h"
#include "tests/web/cgi_run.h"
#include "tests/web/web_fixture.h"
#include "web/profile.h"

namespace {

const std::string templates = std::string(SOURCE_DIR) + "/web/templates";
// The second test stores this as both the session cookie and the csrf value of a profile, so a
// request proves its session by sending the same 32 characters back.
const std::string secret = "0123456789abcdef0123456789abcdef";

// A test starts with SetUp's running server, fills comp.test through offer, points the ini file at
// one of the two template directories and then runs the reader once per get. Only pages made from
// the rows templates can be taken apart by rows_of.
struct item_page_test : web_fixture {
  torva_server news;
  temp_dir rows;  // a template directory whose items.tpl shows a row's values

  void SetUp() override {
    web_fixture::SetUp();
    // One test calls ini_read in the test process itself, so profile state is reset here and again
    // in TearDown to keep tests apart.
    profile_reset();
    news.configure("127.0.0.1:rpi:::*\n");
    news.dir.write("work/active.dat", "TORVA V4.0\ncomp.test 0 1 y\nmisc.other 0 1 y\n");
    news.start();
    rows.write("items.tpl",
               "%%begin_item%%\nROW %%item_n%%|%%arrows%%|%%h_subject%%|%%h_lines%%\n%%end_item%%\nEND\n");
  }
  void TearDown() override {
    profile_reset();
    web_fixture::TearDown();
  }
  // Offers one article by IHAVE; true when the server took it.
  bool offer(const std::string& mid, const std::string& subject, const std::string& refs = "",
             const std::string& lines = "1") {
    int fd = news.connect();
    if (fd < 0) return false;
    // The greeting has to be read first, or ask would take it for the answer to IHAVE.
    tcp_read_line(fd, 5000);
    std::string text = "From: tester <t@example.org>\r\nNewsgroups: comp.test\r\nSubject: " + subject +
                       "\r\nMessage-ID: " + mid + "\r\nDate: " + date_now() + "\r\nPath: peer!not-for-mail\r\n" +
                       (refs.empty() ? "" : "References: " + refs + "\r\n") + "Lines: " + lines +
                       "\r\n\r\nbody\r\n.\r\n";
    // The article goes out only after 335 invites it; 235 then confirms the transfer. Any other
    // answer, such as a refused duplicate, gives false.
    bool ok = ask(fd, "IHAVE " + mid + "\r\n").substr(0, 4) == "335 " && ask(fd, text).substr(0, 4) == "235 ";
    close(fd);
    return ok;
  }
  void write_ini(const std::string& dir, const std::string& extra = "") {
    // The port is known only once the server has started, so this must come after SetUp. Each call
    // replaces the settings of the one before.
    work.write("torvaweb.ini", "templates " + dir + "\nworkarea " + work.path + "/p\nnewshost 127.0.0.1:" +
                                   std::to_string(news.port) + "\nallow *\n" + extra);
  }
  cgi_result get(const std::string& query, const std::string& cookie = "") {
    std::vector<std::pair<std::string, std::string>> vars = {{"SCRIPT_NAME", "/cgi-bin/torvaweb"},
                                                             {"REQUEST_METHOD", "GET"},
                                                             {"QUERY_STRING", query},
                                                             {"REMOTE_ADDR", "127.0.0.1"}};
    if (!cookie.empty()) vars.emplace_back("HTTP_COOKIE", cookie);
    return cgi_run(work.path, vars);
  }
  // The ROW lines of a page.
  static std::vector<std::string> rows_of(const std::string& page) {
    std::vector<std::string> out;
    size_t at = 0;
    while ((at = page.find("ROW ", at)) != std::string::npos) {
      // A row without a line end runs to the end of the page: end is npos, substr clips the
      // length, and the next find from npos ends the loop.
      size_t end = page.find('\n', at);
      std::string row = page.substr(at + 4, end - at - 4);
      out.push_back(row);
      at = end;
    }
    return out;
  }
};

TEST_F(item_page_test, a_reply_comes_right_after_its_parent_and_related_items_follow_the_thread) {
  ASSERT_TRUE(offer("<root@t>", "Hello world"));
  ASSERT_TRUE(offer("<other@t>", "Something else"));
  ASSERT_TRUE(offer("<reply@t>", "Re: Hello world", "<root@t>"));
  ASSERT_TRUE(offer("<deeper@t>", "Re: Hello world", "<root@t> <reply@t>"));
  write_ini(rows.path);
  cgi_result r = get("cmd=xover&group=comp.test");
  std::vector<std::string> got = rows_of(r.out);
  // Newest thread first; numbers as the server gave them.
  ASSERT_EQ(got.size(), 4u) << r.out;
  // This article is older than both replies to the root yet comes first, so a thread's place
  // follows its root and not its latest reply.
  EXPECT_NE(got[0].find("|Something else|"), std::string::npos) << r.out;
  EXPECT_NE(got[1].find("||Hello world|"), std::string::npos) << r.out;
  // The arrow grows by one dash per level and arrives HTML-escaped; a root has none, which leaves
  // two bars side by side in its row.
  EXPECT_NE(got[2].find("|-&gt;|Re: Hello world|"), std::string::npos) << r.out;
  EXPECT_NE(got[3].find("|--&gt;|Re: Hello world|"), std::string::npos) << r.out;

  // The related items of the deepest reply: its thread, not the other one.
  int deeper = std::atoi(got[3].c_str());
  ASSERT_GT(deeper, 0);
  r = get("cmd=xover&group=comp.test&related=" + std::to_string(deeper));
  got = rows_of(r.out);
  ASSERT_EQ(got.size(), 3u) << r.out;
  for (const std::string& row : got) EXPECT_NE(row.find("Hello world"), std::string::npos) << r.out;

  // Oldest first with sort_rev false.
  write_ini(rows.path, "sort_rev false\nsort_order date\n");
  // Threads kept together would end with "Something else". A reply in the last row fits plain
  // order of arrival instead: root, other, reply, deeper.
  got = rows_of(get("cmd=xover&group=comp.test").out);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_NE(got[0].find("|Hello world|"), std::string::npos);
  EXPECT_NE(got[3].find("|Re: Hello world|"), std::string::npos);
}

TEST_F(item_page_test, reading_subscribes_only_with_a_valid_session) {
  ASSERT_TRUE(offer("<a@t>", "a"));
  write_ini(templates);
  // Loads the settings just written into this process, so that user_file_name can work out a
  // profile path under the same work area.
  ASSERT_TRUE(ini_read("torvaweb"));
  std::string path = user_file_name("bob x");
  // The address and tag match what get sends, and the login time is fresh, so the cases below
  // differ in their cookie alone.
  std::string login = "cookie " + secret + "\nloginid 5\nremote_addr 127.0.0.1\nlogin_time " +
                      std::to_string(long(std::time(nullptr))) + "\ntag bob x\ncsrf " + secret + "\n";
  struct Case {
    std::string cookie;
    bool subscribed;
  } cases[] = {
      {"", false},
      {"torvaweb_session=ffffffffffffffffffffffffffffffff", false},
      {"torvaweb_session=" + secret, true},
  };
  for (const Case& c : cases) {
    // Written anew for each case, so no subscription carries over. The substr drops the work
    // directory and its slash because write takes a relative name.
    work.write(path.substr(work.path.size() + 1), login + "group misc.other 100 1 1\n");
    cgi_result r = get("cmd=xover&group=comp.test&utag=bob+x", c.cookie);
    EXPECT_NE(r.out.find("<table class=\"items\">"), std::string::npos) << r.out;
    std::string profile = read_file(path);
    // The space after the group name keeps a longer name with the same beginning from matching.
    EXPECT_EQ(profile.find("group comp.test ") != std::string::npos, c.subscribed) << c.cookie << "\n" << profile;
    EXPECT_NE(profile.find("group misc.other 100 1 1"), std::string::npos) << profile;
  }
}

}  // namespace
