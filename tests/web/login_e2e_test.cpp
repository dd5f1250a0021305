// Logins through the real torvaweb against real servers: the password
// checked by AUTHINFO at a torva with users.dat when no mail host is set,
// by a private dovecot POP3 server on loopback when pop_host names it; and
// the hierarchy page of a news server that has no xtlist.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include "tests/e2e/client_net.h"
#include "tests/e2e/torva_server.h"
#include "tests/support/tcp_client.h"
#include "tests/web/cgi_run.h"
#include "tests/web/dovecot.h"
#include "tests/web/web_fixture.h"

namespace {

const std::string templates = std::string(SOURCE_DIR) + "/web/templates";
const std::string token = "00112233445566778899aabbccddeeff";

struct login_e2e_test : web_fixture {
  torva_server news;

  void start_news() {
    news.configure("127.0.0.1:rp:$lookup$::*\n127.0.0.1:rpi:::*\n");
    // bob's password is "secret".
    news.dir.write("conf/users.dat", "bob:$11234.677341:none::Bob:readers\n");
    news.dir.write("work/active.dat", "TORVA V4.0\ncomp.test 0 1 y\n");
    news.start();
    int fd = news.connect();
    ASSERT_GE(fd, 0);
    close(fd);
  }
  void conf(const std::string& newshost, const std::string& extra = "") {
    work.write("torvaweb.ini", "templates " + templates + "\nworkarea " + work.path + "/p\nnewshost " + newshost +
                                   "\nallow *\n" + extra);
  }
  // The login form sent with its token, as a browser would.
  cgi_result login(const std::string& user, const std::string& pass, const std::string& loginid = "7") {
    std::string body = "cmd=login&loginid=" + loginid + "&user=" + user + "&pass=" + pass + "&csrf=" + token;
    return cgi_run(work.path,
                   {{"SCRIPT_NAME", "/cgi-bin/torvaweb"},
                    {"REQUEST_METHOD", "POST"},
                    {"CONTENT_TYPE", "application/x-www-form-urlencoded"},
                    {"CONTENT_LENGTH", std::to_string(body.size())},
                    {"HTTP_COOKIE", "torvaweb_form=" + token},
                    {"REMOTE_ADDR", "127.0.0.1"}},
                   body);
  }
  // The profile files written under the work area, as one text.
  std::string profiles() const {
    std::string text;
    if (!std::filesystem::exists(work.file("p"))) return text;
    for (auto& e : std::filesystem::recursive_directory_iterator(work.file("p")))
      if (e.is_regular_file() && e.path().extension() == ".dat") text += read_file(e.path().string());
    return text;
  }
};

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// No mail host: the news server checks the password (AUTHINFO USER/PASS
// against users.dat) and the reader starts a session only when it agrees.
TEST_F(login_e2e_test, without_a_mail_host_torva_checks_the_password) {
  start_news();
  conf("127.0.0.1:" + std::to_string(news.port));
  cgi_result r = login("bob", "wrong");
  EXPECT_FALSE(has(r.out, "torvaweb_session=")) << r.out;
  EXPECT_TRUE(has(r.out, "name=\"pass\"")) << r.out;
  EXPECT_EQ(profiles().find("cookie "), std::string::npos) << profiles();

  r = login("bob", "secret");
  EXPECT_TRUE(has(r.out, "Set-Cookie: torvaweb_session=")) << r.out;
  EXPECT_TRUE(has(r.out, "HttpOnly; SameSite=Lax")) << r.out;
  std::string text = profiles();
  EXPECT_TRUE(has(text, "tag bob \n")) << text;
  EXPECT_TRUE(has(text, "remote_addr 127.0.0.1\n")) << text;
  size_t at = text.find("cookie ");
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_EQ(text.find('\n', at) - at, 7u + 32u) << text;
}

TEST_F(login_e2e_test, a_mail_host_checks_the_password_by_pop3) {
  if (access("/usr/sbin/dovecot", X_OK) != 0) GTEST_SKIP() << "dovecot is missing: run scripts/deps.sh";
  dovecot_server mail;
  ASSERT_TRUE(mail.start()) << mail.log() << read_file(mail.dir.file("out.txt"));
  std::string pop_host = "127.0.0.1:" + std::to_string(mail.port);
  start_news();
  conf("127.0.0.1:" + std::to_string(news.port), "pop_host " + pop_host + "\n");

  cgi_result r = login("bob", "wrong");
  EXPECT_TRUE(has(r.out, "Login to POP server failed -ERR")) << r.out;
  EXPECT_FALSE(has(r.out, "torvaweb_session=")) << r.out;

  r = login("", "right");
  EXPECT_TRUE(has(r.out, "Please enter a user name")) << r.out;
  r = login("bob", "");
  EXPECT_TRUE(has(r.out, "Please enter your pop password")) << r.out;
  // A line end in the name never reaches the mail server as a command.
  r = login("bob%0D%0APASS+right", "x");
  EXPECT_FALSE(has(r.out, "torvaweb_session=")) << r.out;

  r = login("bob", "right", "8");
  EXPECT_TRUE(has(r.out, "Set-Cookie: torvaweb_session=")) << r.out;
  std::string text = profiles();
  EXPECT_TRUE(has(text, "tag bob " + pop_host + "\n")) << text;
  EXPECT_TRUE(has(text, "loginid 8\n")) << text;
  EXPECT_TRUE(wait_for_text(mail.dir.file("dovecot.log"), "Login: user=<bob>", 10000)) << mail.log();
  EXPECT_FALSE(has(mail.log(), "user=<bob\r")) << mail.log();
}

// A news server answering xtlist with an error, as servers without it do.
TEST_F(login_e2e_test, a_server_without_xtlist_is_told_on_the_hierarchy_page) {
  int port = 0;
  int listener = tcp_listen_any(&port);
  ASSERT_GE(listener, 0);
  std::string got;
  std::thread server([&] {
    int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) return;
    tcp_send(fd, "200 other news server ready\r\n");
    for (;;) {
      std::string line = tcp_read_line(fd, 30000);
      if (line.empty()) break;
      got += line;
      if (line.rfind("quit", 0) == 0 || line.rfind("QUIT", 0) == 0) {
        tcp_send(fd, "205 bye\r\n");
        break;
      }
      tcp_send(fd, "500 What?\r\n");
    }
    close(fd);
  });
  conf("127.0.0.1:" + std::to_string(port));
  cgi_result r = cgi_run(work.path, {{"SCRIPT_NAME", "/cgi-bin/torvaweb"},
                                     {"REQUEST_METHOD", "GET"},
                                     {"QUERY_STRING", "cmd=listall&group=comp."},
                                     {"REMOTE_ADDR", "127.0.0.1"}});
  server.join();
  close(listener);
  EXPECT_TRUE(has(got, "xtlist comp.")) << got;
  EXPECT_TRUE(has(r.out, "Sorry, this server does not support the nntp TLIST command<br>")) << r.out;
  EXPECT_TRUE(has(r.out, "500 What?")) << r.out;
}

}  // namespace
