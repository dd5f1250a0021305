// Logins through the real torvaweb against real servers: the password
// checked by AUTHINFO at a torva with users.dat when no mail host is set,
// by a private dovecot POP3 server on loopback when pop_host names it; the
// logout and what the old session can do after it; and the hierarchy page
// of a news server that has no xtlist.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <string>

#include "tests/e2e/client_net.h"
#include "tests/e2e/torva_server.h"
#include "tests/support/tcp_client.h"
#include "tests/web/cgi_run.h"
#include "tests/web/dovecot.h"
#include "tests/web/scripted_news.h"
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

// The HTML documents in a reply: a page and an error page behind it are two.
int documents(const std::string& page) {
  int n = 0;
  for (size_t at = page.find("<!DOCTYPE html>"); at != std::string::npos; at = page.find("<!DOCTYPE html>", at + 1)) n++;
  return n;
}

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

// The logout story through the real torvaweb, the news server a scripted
// peer that records what the reader tells it. A logged-in user's top and
// user pages offer a logout that carries the page's token, so it works
// though the browser sends no Referer; a logout without the token is refused
// and says so, and the session stays; after the logout the old cookie is
// nobody's: the reader vouches for no user any more.
TEST_F(login_e2e_test, a_logout_carries_its_token_and_ends_the_session) {
  const std::string secret = "0123456789abcdef0123456789abcdef";
  const std::string csrf = "fedcba9876543210fedcba9876543210";
  scripted_news peer;
  auto answer = [](const std::string& line) -> std::string {
    if (line == "fcmd_login") return "388 " + std::string(32, 'f') + " is hash code\r\n";
    if (line.rfind("xtauthent", 0) == 0) return "281 ok\r\n";
    if (line.rfind("GROUP ", 0) == 0 || line.rfind("group ", 0) == 0) return "211 3 1 3 " + line.substr(6) + "\r\n";
    if (line.rfind("xover ", 0) == 0) return "224 overview follows\r\n.\r\n";
    if (line == "quit") return "205 bye\r\n";
    return "500 what?\r\n";
  };
  auto run = [&](const std::string& method, const std::string& text, std::vector<std::string>* sent) {
    peer.commands.clear();
    peer.start(answer);
    conf("127.0.0.1:" + std::to_string(peer.port), "manager_key " + work.file("reader.key") + "\n");
    std::vector<std::pair<std::string, std::string>> vars = {{"SCRIPT_NAME", "/cgi-bin/torvaweb"},
                                                             {"REQUEST_METHOD", method},
                                                             {"REMOTE_ADDR", "127.0.0.1"},
                                                             {"HTTP_HOST", "127.0.0.1"},
                                                             {"HTTP_COOKIE", "torvaweb_session=" + secret}};
    if (method == "GET") {
      vars.emplace_back("QUERY_STRING", text);
    } else {
      vars.emplace_back("CONTENT_TYPE", "application/x-www-form-urlencoded");
      vars.emplace_back("CONTENT_LENGTH", std::to_string(text.size()));
    }
    cgi_result r = cgi_run(work.path, vars, method == "GET" ? "" : text);
    int fd = tcp_connect(peer.port);  // a run that never connected
    if (fd >= 0) close(fd);
    peer.stop();
    if (sent) *sent = peer.sent();
    return r.out;
  };
  auto vouched_for = [](const std::vector<std::string>& sent, const std::string& user) {
    for (const std::string& line : sent)
      if (line.starts_with("xtauthent 127.0.0.1 " + user + " ")) return true;
    return false;
  };
  // The logout form of a page, from its cmd field to its end.
  auto logout_form = [](const std::string& page) {
    size_t at = page.find("name=\"cmd\" value=\"logout\"");
    if (at == std::string::npos) return std::string();
    return page.substr(at, page.find("</form>", at) - at);
  };
  work.write("reader.key", std::string(64, '1'));
  chmod(work.file("reader.key").c_str(), 0600);
  work.write("p/bo/bob_x.dat", "cookie " + secret + "\nloginid 5\nremote_addr 127.0.0.1\nlogin_time " +
                                   std::to_string(long(std::time(nullptr))) + "\ntag bob x\ncsrf " + csrf + "\n");

  std::vector<std::string> sent;
  for (const char* query : {"cmd=list&utag=bob+x", "cmd=user&utag=bob+x"}) {
    std::string page = run("GET", query, &sent);
    EXPECT_NE(logout_form(page).find("name=\"csrf\" value=\"" + csrf + "\""), std::string::npos) << query << page;
  }
  EXPECT_TRUE(vouched_for(sent, "bob"));  // the user page's

  std::string page = run("POST", "cmd=logout&utag=bob+x", &sent);
  EXPECT_TRUE(has(page, "Sorry, you are still logged in")) << page;
  EXPECT_EQ(documents(page), 1) << page;  // told on the user page itself
  EXPECT_FALSE(has(page, "torvaweb_session=;")) << page;
  EXPECT_TRUE(has(profiles(), "cookie " + secret + "\n")) << profiles();
  EXPECT_TRUE(vouched_for(sent, "bob"));

  page = run("POST", "cmd=logout&utag=bob+x&csrf=" + csrf, &sent);
  EXPECT_TRUE(has(page, "Set-Cookie: torvaweb_session=; Path=/cgi-bin/torvaweb; Max-Age=0")) << page;
  EXPECT_TRUE(has(page, "name=\"pass\"")) << page;
  EXPECT_TRUE(has(profiles(), "cookie \n")) << profiles();

  // The stale tag's page says the session ended and offers the login.
  page = run("GET", "cmd=xover&group=comp.test&utag=bob+x", &sent);
  EXPECT_TRUE(vouched_for(sent, "(none)"));
  EXPECT_FALSE(vouched_for(sent, "bob"));
  EXPECT_TRUE(has(page, "Your session has ended; log in again")) << page;
  EXPECT_TRUE(has(page, "<a href=\"/cgi-bin/torvaweb?cmd=login\">Log in</a>")) << page;
  EXPECT_FALSE(has(page, "correct ip address")) << page;
  EXPECT_EQ(documents(page), 1) << page;  // told on the group's page itself
}

// A news server answering xtlist with an error, as servers without it do.
TEST_F(login_e2e_test, a_server_without_xtlist_is_told_on_the_hierarchy_page) {
  scripted_news other;
  other.start([](const std::string& line) -> std::string {
    return line == "quit" || line == "QUIT" ? "205 bye\r\n" : "500 What?\r\n";
  });
  conf("127.0.0.1:" + std::to_string(other.port));
  cgi_result r = cgi_run(work.path, {{"SCRIPT_NAME", "/cgi-bin/torvaweb"},
                                     {"REQUEST_METHOD", "GET"},
                                     {"QUERY_STRING", "cmd=listall&group=comp."},
                                     {"REMOTE_ADDR", "127.0.0.1"}});
  other.stop();
  std::vector<std::string> got = other.sent();
  EXPECT_NE(std::find(got.begin(), got.end(), "xtlist comp."), got.end());
  EXPECT_TRUE(has(r.out, "Sorry, this server does not support the nntp TLIST command<br>")) << r.out;
  EXPECT_TRUE(has(r.out, "500 What?")) << r.out;
}

}  // namespace
