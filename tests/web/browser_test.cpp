// The reader's pages in a real browser: headless Chromium under
// tests/web/browser_check.py, the reader under lighttpd against a torva.
// Hostile values in the query, the user agent and a cookie show as text and
// run nothing; users log in (AUTHINFO or a mail password) and page through a
// group; an image part shows and an upload is posted through the form; the
// pages fit a phone's screen; the default top page draws its header bar.
#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/e2e/torva_server.h"
#include "tests/web/dovecot.h"
#include "tests/web/lighttpd.h"
#include "web/article_part.h"

namespace {

const std::string templates = std::string(SOURCE_DIR) + "/web/templates";
const std::string check_script = std::string(SOURCE_DIR) + "/tests/web/browser_check.py";

struct browser_test : ::testing::Test {
  torva_server news;
  lighttpd_server web;
  temp_dir browser_home;

  void SetUp() override {
    for (const char* program : {LIGHTTPD_BIN, "/usr/bin/chromium", "/usr/bin/chromedriver", "/usr/bin/python3"})
      ASSERT_EQ(access(program, X_OK), 0) << program << " is missing: run scripts/deps.sh";
    // Open reading, and AUTHINFO checked against users.dat.
    news.configure("127.0.0.1:rp:$lookup$::*\n127.0.0.1:rpi:::*\n");
    // bob's password is "secret"; comp.test is the group the walk reads.
    news.dir.write("conf/users.dat", "bob:$11234.677341:none::Bob:readers\n");
    news.dir.write("work/active.dat", "TORVA V4.0\ncomp.test 0 1 y\n");
    news.start();
    int fd = news.connect();
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_TRUE(web.start("127.0.0.1:" + std::to_string(news.port), templates));
  }
  // Offers n articles "<PREFIXi@t>" to comp.test.
  void fill(const std::string& prefix, int n) {
    for (int i = 1; i <= n; i++) {
      int fd = news.connect();
      ASSERT_GE(fd, 0);
      tcp_read_line(fd, 5000);
      std::string mid = "<" + prefix + std::to_string(i) + "@t>";
      ASSERT_EQ(ask(fd, "IHAVE " + mid + "\r\n").substr(0, 4), "335 ");
      ASSERT_EQ(ask(fd, "From: t <t@example.org>\r\nNewsgroups: comp.test\r\nSubject: " + prefix + " " +
                            std::to_string(i) + "\r\nMessage-ID: " + mid + "\r\nDate: " + date_now() +
                            "\r\nPath: peer!not-for-mail\r\n\r\nbody\r\n.\r\n")
                    .substr(0, 4),
                "235 ");
      close(fd);
    }
  }
  // Runs the check script; its output goes to the test's log.
  bool check(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"/usr/bin/python3", check_script};
    all.insert(all.end(), args.begin(), args.end());
    std::string out = browser_home.file("check.out");
    int rc = run_program(all, out);
    std::string text = read_file(out) + read_file(out + ".err");
    EXPECT_EQ(rc, 0) << text;
    return rc == 0;
  }
};

TEST_F(browser_test, hostile_values_run_nothing_and_show_as_text) {
  temp_dir mine;
  hostile_templates(mine);
  web.ini("newshost 127.0.0.1:" + std::to_string(news.port) + "\ntemplates " + mine.path + "\nallow *\n");
  check({"hostile", web.url("/cgi-bin/torvaweb?tpl=t&group=" + hostile_query + "&utag=" + hostile_query),
         web.url("/none.html"), browser_home.file("profile"), hostile_value});
}

// A user logs in through the form (AUTHINFO on the news connection),
// subscribes and pages through a group by clicking. A page of 10 asks for
// 11 numbers (its range includes both ends).
TEST_F(browser_test, a_user_logs_in_subscribes_and_pages_through_a_group) {
  fill("walk", 40);
  web.ini("newshost 127.0.0.1:" + std::to_string(news.port) + "\ntemplates " + templates + "\nworkarea " +
          web.dir.file("web/profiles") + "\nallow *\npagesize 10\n");
  check({"walk", web.url(), browser_home.file("profile"), "bob", "secret", "comp.test", "11",
         browser_home.file("items.png"), "dddddd"});
}

// The same walk with the password checked by a private dovecot.
TEST_F(browser_test, a_user_logs_in_with_a_mail_password_and_reads_a_group) {
  if (access("/usr/sbin/dovecot", X_OK) != 0) GTEST_SKIP() << "dovecot is missing: run scripts/deps.sh";
  dovecot_server mail;
  ASSERT_TRUE(mail.start()) << mail.log() << read_file(mail.dir.file("out.txt"));
  fill("pop", 40);
  web.ini("newshost 127.0.0.1:" + std::to_string(news.port) + "\ntemplates " + templates + "\nworkarea " +
          web.dir.file("web/profiles") + "\nallow *\npagesize 10\npop_host 127.0.0.1:" +
          std::to_string(mail.port) + "\n");
  check({"walk", web.url(), browser_home.file("profile"), "bob", "right", "comp.test", "11",
         browser_home.file("items.png"), "dddddd"});
  EXPECT_NE(mail.log().find("Login: user=<bob>"), std::string::npos) << mail.log();
}

// An article with a 64 x 64 red PNG part: the page shows it, its part
// address serves it; then a post with an upload through the form's file
// input arrives as a multipart article whose base64 part holds the file,
// and the reader's temporary files are gone.
TEST_F(browser_test, an_image_part_shows_and_an_upload_is_posted) {
  std::string png = browser_home.file("red.png"), b64 = browser_home.file("red.b64");
  ASSERT_EQ(run_program({"/usr/bin/python3", "-c",
                         "import base64, sys; from PIL import Image\n"
                         "Image.new('RGB', (64, 64), (255, 0, 0)).save(sys.argv[1])\n"
                         "open(sys.argv[2], 'w').write(base64.encodebytes(open(sys.argv[1], 'rb').read()).decode())",
                         png, b64},
                        browser_home.file("png.out")),
            0);
  std::string encoded;
  for (char c : read_file(b64)) encoded += c == '\n' ? std::string("\r\n") : std::string(1, c);
  int fd = news.connect();
  ASSERT_GE(fd, 0);
  tcp_read_line(fd, 5000);
  ASSERT_EQ(ask(fd, "IHAVE <red@t>\r\n").substr(0, 4), "335 ");
  ASSERT_EQ(ask(fd, "From: t <t@example.org>\r\nNewsgroups: comp.test\r\nSubject: red square\r\n"
                    "Message-ID: <red@t>\r\nDate: " + date_now() + "\r\nPath: peer!not-for-mail\r\n"
                    "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"XyZ\"\r\n\r\n"
                    "--XyZ\r\nContent-Type: text/plain\r\n\r\nsee the picture\r\n"
                    "--XyZ\r\nContent-Type: image/png; name=\"red.png\"\r\n"
                    "Content-Transfer-Encoding: base64\r\n\r\n" + encoded + "--XyZ--\r\n.\r\n")
                .substr(0, 4),
            "235 ");
  long count = 0, low = 0, high = 0;
  std::sscanf(ask(fd, "GROUP comp.test\r\n").c_str(), "%*d %ld %ld %ld", &count, &low, &high);
  close(fd);
  check({"article", web.url("/cgi-bin/torvaweb?cmd=article&group=comp.test&item=" + std::to_string(high)),
         browser_home.file("profile"), browser_home.file("article.png"),
         web.url("/cgi-bin/torvaweb?cmd=post&group=comp.test"), png});

  fd = news.connect();
  ASSERT_GE(fd, 0);
  tcp_read_line(fd, 5000);
  std::sscanf(ask(fd, "GROUP comp.test\r\n").c_str(), "%*d %ld %ld %ld", &count, &low, &high);
  std::string article = ask_all(fd, "ARTICLE " + std::to_string(high) + "\r\n");
  close(fd);
  EXPECT_NE(article.find("\r\nFrom: \"Bob\" <bob@example.org>\r\n"), std::string::npos) << article;
  EXPECT_NE(article.find("multipart/mixed"), std::string::npos) << article;
  EXPECT_NE(article.find("see the attachment"), std::string::npos) << article;
  size_t part = article.find("name=\"red.png\"");
  ASSERT_NE(part, std::string::npos) << article;
  size_t start = article.find("\r\n\r\n", part) + 4;
  std::string text;
  for (char c : article.substr(start, article.find("\r\n--", start) - start))
    if (c != '\r' && c != '\n') text += c;
  std::string decoded;
  base64_decode(text, decoded);
  EXPECT_TRUE(decoded == read_file(png));
  size_t left = 0;
  for (auto& e : std::filesystem::directory_iterator(web.dir.file("web/profiles")))
    if (e.is_regular_file() && e.path().extension() != ".dat" && e.path().extension() != ".lck") left++;
  EXPECT_EQ(left, 0u);
}

// The same picture as a GIF uuencoded in a plain article.
TEST_F(browser_test, a_uuencoded_picture_shows_in_the_article) {
  std::string uu = browser_home.file("red.uu");
  ASSERT_EQ(run_program({"/usr/bin/python3", "-c",
                         "import binascii, io, sys; from PIL import Image\n"
                         "b = io.BytesIO(); Image.new('RGB', (64, 64), (255, 0, 0)).save(b, 'GIF'); d = b.getvalue()\n"
                         "lines = [binascii.b2a_uu(d[i:i + 45]).decode() for i in range(0, len(d), 45)]\n"
                         "open(sys.argv[1], 'w').write('begin 644 red.gif\\r\\n' + ''.join(l.replace('\\n', '\\r\\n') "
                         "for l in lines) + '`\\r\\nend\\r\\n')",
                         uu},
                        browser_home.file("uu.out")),
            0)
      << read_file(browser_home.file("uu.out.err"));
  int fd = news.connect();
  ASSERT_GE(fd, 0);
  tcp_read_line(fd, 5000);
  ASSERT_EQ(ask(fd, "IHAVE <uu@t>\r\n").substr(0, 4), "335 ");
  ASSERT_EQ(ask(fd, "From: t <t@example.org>\r\nNewsgroups: comp.test\r\nSubject: red gif\r\n"
                    "Message-ID: <uu@t>\r\nDate: " + date_now() + "\r\nPath: peer!not-for-mail\r\n\r\n"
                    "a picture\r\n" + read_file(uu) + "after the picture\r\n.\r\n")
                .substr(0, 4),
            "235 ");
  long count = 0, low = 0, high = 0;
  std::sscanf(ask(fd, "GROUP comp.test\r\n").c_str(), "%*d %ld %ld %ld", &count, &low, &high);
  close(fd);
  check({"article", web.url("/cgi-bin/torvaweb?cmd=article&group=comp.test&item=" + std::to_string(high)),
         browser_home.file("profile"), browser_home.file("uu.png"), "-", "-"});
}

// A thread of 12 articles in the shipped item list: every reply is drawn
// to the right of the article it answers (blanks in a table cell would
// collapse and show the thread flat).
TEST_F(browser_test, replies_are_drawn_right_of_their_parents) {
  // node i answers node parent[i]; -1 starts the thread.
  const int parent[12] = {-1, 0, 1, 2, 0, 4, 1, 6, 7, 3, 5, 0};
  std::vector<std::string> refs(12);
  std::string pairs;
  for (int i = 0; i < 12; i++) {
    std::string mid = "<node" + std::to_string(i) + "@t>";
    if (parent[i] >= 0) {
      const std::string& up = refs[size_t(parent[i])];
      refs[size_t(i)] = (up.empty() ? "" : up + " ") + "<node" + std::to_string(parent[i]) + "@t>";
      pairs += std::string(pairs.empty() ? "" : ",") + "node " + std::to_string(i) + ">node " +
               std::to_string(parent[i]);
    }
    int fd = news.connect();
    ASSERT_GE(fd, 0);
    tcp_read_line(fd, 5000);
    ASSERT_EQ(ask(fd, "IHAVE " + mid + "\r\n").substr(0, 4), "335 ");
    ASSERT_EQ(ask(fd, "From: t <t@example.org>\r\nNewsgroups: comp.test\r\nSubject: node " + std::to_string(i) +
                          "\r\nMessage-ID: " + mid + "\r\nDate: " + date_now() + "\r\n" +
                          (refs[size_t(i)].empty() ? "" : "References: " + refs[size_t(i)] + "\r\n") +
                          "Path: peer!not-for-mail\r\n\r\nbody\r\n.\r\n")
                  .substr(0, 4),
              "235 ");
    close(fd);
  }
  web.ini("newshost 127.0.0.1:" + std::to_string(news.port) + "\ntemplates " + templates + "\nallow *\n");
  check({"thread", web.url("/cgi-bin/torvaweb?cmd=xover&group=comp.test"), browser_home.file("profile"), pairs});
}

// On a phone (390 pixels) no page is wider than the screen: not the post
// form, not an article with a line of 1,500 characters and no blank, nor a
// subject of 200; item lists head their columns and keep the whole subject
// in the page, cut with an ellipsis only where the screen is too narrow.
TEST_F(browser_test, pages_fit_a_phone_and_subjects_are_cut_only_where_the_screen_needs_it) {
  const std::string subject = "A subject of eighty characters that a wide screen shows whole, a phone cuts it";
  const std::string unbroken = "Unbroken" + std::string(200, 's');
  const std::string poster = "Someone With A Rather Long Name <someone.with.a.long.address@very-long-domain.example.org>";
  struct Post {
    std::string mid, subject, extra, body;
  } posts[] = {
      {"<wide@t>", subject,
       "References: <" + std::string(120, 'r') + "@very.long.host.example.org> <first@t>\r\n",
       "short line\r\n" + std::string(1500, 'x') + "\r\nhttp://example.org/" + std::string(400, 'p') + "\r\nend\r\n"},
      {"<unbroken@t>", unbroken, "", "body\r\n"},
      {"<first@t>", "first", "", "body\r\n"},
  };
  long count = 0, low = 0, high = 0;
  for (const Post& p : posts) {
    int fd = news.connect();
    ASSERT_GE(fd, 0);
    tcp_read_line(fd, 5000);
    ASSERT_EQ(ask(fd, "IHAVE " + p.mid + "\r\n").substr(0, 4), "335 ");
    ASSERT_EQ(ask(fd, "From: " + poster + "\r\nNewsgroups: comp.test\r\nSubject: " + p.subject + "\r\nMessage-ID: " +
                          p.mid + "\r\nDate: " + date_now() + "\r\nPath: peer!not-for-mail\r\n" + p.extra + "\r\n" +
                          p.body + ".\r\n")
                  .substr(0, 4),
              "235 ");
    std::sscanf(ask(fd, "GROUP comp.test\r\n").c_str(), "%*d %ld %ld %ld", &count, &low, &high);
    close(fd);
  }
  long wide = high - 2, cut = high - 1;
  // bob is logged in, subscribed to comp.test.
  const std::string secret = "0123456789abcdef0123456789abcdef";
  web.dir.write("web/profiles/bo/bob_x.dat", "cookie " + secret + "\nloginid 5\nremote_addr 127.0.0.1\nlogin_time " +
                                                 std::to_string(std::time(nullptr)) +
                                                 "\ntag bob x\ngroup comp.test 1700000000 0 0\n");
  web.ini("newshost 127.0.0.1:" + std::to_string(news.port) + "\ntemplates " + templates + "\nworkarea " +
          web.dir.file("web/profiles") + "\nallow *\n");
  std::vector<std::string> args = {"narrow", browser_home.file("profile"), "390", web.url("/none.html"),
                                   "torvaweb_session=" + secret};
  const std::string article = "cmd=article&group=comp.test&item=";
  const std::vector<std::string> queries = {"",
                                            "cmd=login",
                                            "cmd=listall",
                                            "cmd=listall&group=comp.",
                                            "cmd_grpsearch=1&wild=comp",
                                            "cmd=user&utag=bob+x",
                                            "cmd=f_config&utag=bob+x",
                                            "cmd=xover&group=comp.test",
                                            "cmd=xover&group=comp.test&related=" + std::to_string(wide),
                                            article + std::to_string(wide),
                                            article + std::to_string(cut),
                                            article + std::to_string(high + 50),
                                            "cmd=post&group=comp.test",
                                            "cmd=follow&group=comp.test&item=" + std::to_string(wide),
                                            "cmd=f_find&group=comp.test",
                                            "cmd=r_find&group=comp.test&key=subject",
                                            "cmd=f_search",
                                            "cmd=xover&group=no.such.group"};
  for (const std::string& query : queries) args.push_back(web.url("/cgi-bin/torvaweb?" + query));
  check(args);
  check({"subjects", web.url("/cgi-bin/torvaweb?cmd=xover&group=comp.test"), browser_home.file("profile"), subject});
}

TEST_F(browser_test, the_top_page_draws_its_header_bar) {
  check({"shot", web.url(), browser_home.file("top.png"), browser_home.file("profile"), "204a87"});
}

}  // namespace
