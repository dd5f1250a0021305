// The reader under lighttpd against a real torva, read with curl: the page
// header with its security lines passes through the web server, the POST
// road's no-cache lines, the news server that cannot be reached, the button
// that used to cost the page its header, hostile header values shown as
// text, and the files the web server must never hand out.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/e2e/torva_server.h"
#include "tests/web/lighttpd.h"
#include "web/article_part.h"

namespace {

const std::string templates = std::string(SOURCE_DIR) + "/web/templates";
const std::string policy =
    "Content-Security-Policy: frame-ancestors 'self'; object-src 'none'; base-uri 'none'";

struct lighttpd_test : ::testing::Test {
  torva_server news;
  lighttpd_server web;

  void SetUp() override {
    ASSERT_EQ(access(LIGHTTPD_BIN, X_OK), 0) << "lighttpd is missing: run scripts/deps.sh";
    ASSERT_EQ(access(CURL_BIN, X_OK), 0) << "curl is missing: run scripts/deps.sh";
    news.configure("127.0.0.1:rpi:::*\n");
    news.dir.write("work/active.dat", "TORVA V4.0\nmisc.test 0 1 y\n");
    news.start();
    int fd = news.connect();
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_TRUE(web.start(newshost(), templates));
  }
  std::string newshost() const { return "127.0.0.1:" + std::to_string(news.port); }
  http_reply get(const std::string& query, std::vector<std::string> extra = {}) {
    extra.push_back(web.url("/cgi-bin/torvaweb" + (query.empty() ? "" : "?" + query)));
    return curl(web.dir, extra);
  }
  static bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
  }
};

TEST_F(lighttpd_test, the_top_page_carries_its_type_and_the_security_lines) {
  http_reply r = get("");
  ASSERT_EQ(r.status, 200) << r.head;
  for (const std::string& line : {std::string("Content-type: text/html"),
                                  std::string("X-Content-Type-Options: nosniff"),
                                  std::string("Referrer-Policy: same-origin"), policy})
    EXPECT_TRUE(has(r.head, "\r\n" + line + "\r\n") || r.head.ends_with("\r\n" + line)) << line << "\n" << r.head;
  EXPECT_EQ(r.body.rfind("<!DOCTYPE html>\n", 0), 0u) << r.body;
  EXPECT_TRUE(has(r.body, "<h1>News</h1>"));
  // The site's own address leads to the reader.
  http_reply index = curl(web.dir, {web.url("/")});
  EXPECT_EQ(index.status, 200);
  EXPECT_TRUE(has(index.body, "url=/cgi-bin/torvaweb")) << index.body;
}

TEST_F(lighttpd_test, a_post_of_another_cmd_is_the_header_lines_alone) {
  http_reply r = curl(web.dir, {"--data", "cmd=foo", web.url()});
  ASSERT_EQ(r.status, 200) << r.head;
  EXPECT_TRUE(has(r.head, "\r\nPragma: no-cache\r\n")) << r.head;
  EXPECT_TRUE(has(r.head, "\r\nCache-Control: no-cache\r\n")) << r.head;
  EXPECT_TRUE(has(r.head, "X-Content-Type-Options: nosniff")) << r.head;
  EXPECT_EQ(r.body, "");
  web.ini(read_file(web.ini_path()) + "remove_nocache true\n");
  r = curl(web.dir, {"--data", "cmd=foo", web.url()});
  ASSERT_EQ(r.status, 200) << r.head;
  EXPECT_FALSE(has(r.head, "Pragma")) << r.head;
  EXPECT_FALSE(has(r.head, "Cache-Control: no-cache")) << r.head;
}

TEST_F(lighttpd_test, a_news_server_that_cannot_be_reached_is_told) {
  int closed_port = 0;
  int probe = tcp_listen_any(&closed_port);
  close(probe);
  std::string host = "127.0.0.1:" + std::to_string(closed_port);
  web.ini("newshost " + host + "\ntemplates " + templates + "\nallow *\n");
  http_reply r = get("cmd=listall");
  ASSERT_EQ(r.status, 200) << r.head;
  EXPECT_TRUE(has(r.body, "Could not open connection to your news server (" + host + "). ")) << r.body;
  EXPECT_TRUE(has(r.body, "It may be down at the moment, in which case you could try")) << r.body;
}

TEST_F(lighttpd_test, a_cmd_with_a_next_button_is_a_whole_page) {
  for (const char* query : {"cmd=xover&cmd_next=1&group=misc.test", "cmd=xover&cmd_last=1",
                            "cmd_next.x=12&cmd_next.y=5"}) {
    http_reply r = get(query);
    EXPECT_EQ(r.status, 200) << query << "\n" << r.head;
    EXPECT_TRUE(has(r.head, "Content-type: text/html")) << query << "\n" << r.head;
    EXPECT_TRUE(has(r.body, "</html>")) << query;
  }
}

TEST_F(lighttpd_test, hostile_request_values_are_shown_as_text) {
  temp_dir mine;
  hostile_templates(mine);
  web.ini("newshost " + newshost() + "\ntemplates " + mine.path + "\nallow *\n");
  const std::string& attack = hostile_value;
  const std::string& encoded = hostile_query;
  http_reply r = get("tpl=t&group=" + encoded + "&utag=" + encoded,
                     {"-A", attack, "-b", "x=" + attack});
  ASSERT_EQ(r.status, 200) << r.head;
  EXPECT_FALSE(has(r.body, "<script>")) << r.body;
  const std::string shown = "&#34;&gt;&lt;script&gt;document.title='owned'&lt;/script&gt;";
  EXPECT_TRUE(has(r.body, "<p id=\"g\">" + shown + "</p>")) << r.body;
  EXPECT_TRUE(has(r.body, "<p id=\"ua\">" + shown + "</p>")) << r.body;
  EXPECT_TRUE(has(r.body, "<p id=\"c\">" + shown + "</p>")) << r.body;
  const std::string url_value = "%22%3e%3cscript%3edocument.title%3d%27owned%27%3c%2fscript%3e";
  EXPECT_TRUE(has(r.body, "<a id=\"sub\" href=\"/cgi-bin/torvaweb?cmd=r_subscribe&amp;group=" +
                              url_value + "&amp;utag=" + url_value + "&amp;csrf="))
      << r.body;
}

TEST_F(lighttpd_test, the_ini_logs_templates_and_profiles_are_never_served) {
  // A log where the reader writes one when log_file is unset: beside it.
  web.dir.write("web/cgi-bin/torvaweb.log", "a log line\n");
  web.dir.write("web/htdocs/top.tpl", "a template\n");
  web.dir.write("web/htdocs/x.inc", "an include\n");
  web.dir.write("web/htdocs/bob_example.dat", "a profile\n");
  for (const char* path : {"/cgi-bin/torvaweb.ini", "/cgi-bin/torvaweb%2eini", "/cgi-bin/TORVAWEB.INI",
                           "/cgi-bin/./torvaweb.ini", "/cgi-bin/torvaweb.log", "/top.tpl", "/x.inc",
                           "/bob_example.dat", "/cgi-bin/torvaweb.ini~"}) {
    http_reply r = curl(web.dir, {"--path-as-is", web.url(path)});
    EXPECT_TRUE(r.status == 403 || r.status == 404) << path << " " << r.status;
    EXPECT_FALSE(has(r.body, "newshost")) << path;
    EXPECT_FALSE(has(r.body, "a log line")) << path;
    EXPECT_FALSE(has(r.body, "a template")) << path;
    EXPECT_FALSE(has(r.body, "a profile")) << path;
  }
  // The ini file may hold the manager password: only its owner reads it.
  struct stat st {};
  ASSERT_EQ(stat(web.ini_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);
}

// A post through the web server as a browser sends it (curl's multipart
// form): a 600 KB upload arrives as a base64 part holding the same bytes, and
// nothing of it stays on disk. A body above 9 MB is refused before the
// reader reads it, and nothing is posted.
TEST_F(lighttpd_test, an_upload_is_posted_whole_and_a_body_above_9_mb_is_refused) {
  const std::string token = "00112233445566778899aabbccddeeff";
  std::string png = "\x89PNG\r\n\x1a\n";
  for (size_t i = 0; png.size() < 600000; i++) png += char(i * 7 % 251);
  web.dir.write("pic.png", png);
  // Small bodies go at once; the big one waits for the web server's
  // "100 Continue", which never comes.
  auto post = [&](const std::string& file, bool at_once = true) {
    return curl(web.dir, {"-H", at_once ? "Expect:" : "Expect: 100-continue", "-b", "torvaweb_form=" + token, "-F", "cmd=post", "-F", "csrf=" + token, "-F",
                          "from=bob@example.org", "-F", "subject=a picture", "-F", "group=misc.test", "-F",
                          "message=look", "-F", "attach=@" + file + ";type=image/png;filename=pic.png",
                          web.url()});
  };
  auto newest = [&]() {
    int fd = news.connect();
    tcp_read_line(fd, 5000);
    long count = 0, first = 0, last = 0;
    std::sscanf(ask(fd, "GROUP misc.test\r\n").c_str(), "%*d %ld %ld %ld", &count, &first, &last);
    std::string text = count ? ask_all(fd, "ARTICLE " + std::to_string(last) + "\r\n") : "";
    close(fd);
    return std::make_pair(count, text);
  };
  // Files the reader left in its profile directory.
  auto left = [&]() {
    size_t n = 0;
    for (auto& e : std::filesystem::directory_iterator(web.dir.file("web/profiles")))
      if (e.is_regular_file()) n++;
    return n;
  };
  long before = newest().first;

  http_reply r = post(web.dir.file("pic.png"));
  ASSERT_EQ(r.status, 200) << r.head;
  EXPECT_TRUE(has(r.body, "Your article was posted")) << r.body;
  auto [count, article] = newest();
  ASSERT_EQ(count, before + 1);
  EXPECT_TRUE(has(article, "multipart/mixed")) << article.substr(0, 2000);
  size_t part = article.find("name=\"pic.png\"");
  ASSERT_NE(part, std::string::npos) << article.substr(0, 2000);
  size_t start = article.find("\r\n\r\n", part) + 4;
  size_t end = article.find("\r\n--", start);
  std::string encoded;
  for (char c : article.substr(start, end - start))
    if (c != '\r' && c != '\n') encoded += c;
  std::string decoded;
  EXPECT_EQ(base64_decode(encoded, decoded), long(png.size()));
  EXPECT_TRUE(decoded == png);
  EXPECT_EQ(left(), 0u);

  std::string big(10u << 20, 'b');
  web.dir.write("big.png", big);
  r = post(web.dir.file("big.png"), false);
  EXPECT_EQ(r.status, 413) << r.head;
  EXPECT_EQ(newest().first, before + 1);
  EXPECT_EQ(left(), 0u);
}

}  // namespace
