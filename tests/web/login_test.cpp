// Logins: the validity test (session cookie, address, tag, time limit), the
// tokens on changes, the password check against a scripted POP3 server, and
// the login and logout handlers on the web server's login road.
#include "web/login.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <string>
#include <thread>

#include "lib/nntp_sock.h"
#include "tests/support/tcp_client.h"
#include "tests/web/web_fixture.h"
#include "web/profile.h"

namespace {

// Runs the login code as a web request would, feeding it environment variables, an ini file and a
// profile file on disk, and compares the verdicts, error text and page output. The fixture's
// helpers prepare these inputs, and a test that plays several requests in one process clears the
// remembered state between them, so that each check starts from the stored profile. Password
// checks talk to a small server thread on a loopback port, whose record of received lines may be
// read only after the thread is joined.
const std::string secret = "0123456789abcdef0123456789abcdef";
// Differs from the session secret, so a test can send the secret as a well-formed but wrong token.
const std::string token = "fedcba9876543210fedcba9876543210";

struct login_test : web_fixture {
  void SetUp() override {
    web_fixture::SetUp();
    profile_reset();
    login_reset();
    nntp_sockinit();
    nntp_force_blocking();
    // The same address that logged_in records, so the address test passes unless a case changes
    // it.
    env("REMOTE_ADDR", "10.0.0.7");
    env("HTTP_HOST", "news.test");
    conf("");
  }
  void TearDown() override {
    profile_reset();
    login_reset();
    web_fixture::TearDown();
  }
  void conf(const std::string& extra) {
    // The two settings the tests share come first, so a caller passes just the options it is
    // about, each with its own line end.
    ini("workarea " + work.path + "/profiles\ntemplates " + SOURCE_DIR + "/web/templates\n" + extra);
  }
  // A logged-in profile of "bob x" made `age` seconds ago.
  void logged_in(long age, const std::string& tag = "bob x") {
    // The file is that of "bob x" whatever tag is recorded in it, which lets a case store a tag
    // that is empty or does not fit.
    std::string path = user_file_name("bob x");
    // work.write takes a name relative to the work directory, so the directory's path and the
    // slash after it are cut off.
    work.write(path.substr(work.path.size() + 1),
               "cookie " + secret + "\nloginid 5\nremote_addr 10.0.0.7\nlogin_time " +
                   std::to_string(long(std::time(nullptr)) - age) + "\ntag " + tag + "\ncsrf " + token +
                   "\ngroup comp.a 100 10 5\n");
  }
  // A new request of the same process.
  void request(const std::string& tag) {
    // Profile and login state live on in the process; without these resets a check could answer
    // from the case before. Environment and ini are not set here, so the caller prepares them
    // itself.
    profile_reset();
    login_reset();
    error_text_clear();
    set_utag(tag.c_str());
  }
};

TEST_F(login_test, a_login_is_valid_only_with_its_session_address_tag_and_time) {
  // The limit of 30 minutes is 1800 seconds: an age of 1740 passes and 1860 fails, with a minute
  // to spare on either side for a slow run. The wrong cookie differs from the secret in its last
  // character alone.
  struct Case {
    const char* what;
    std::string cookie, addr, tag, recorded, ini;
    long age;
    bool valid;
    const char* why;
  } cases[] = {
      {"all right", secret, "10.0.0.7", "bob x", "bob x", "login_timeout 30\n", 29 * 60, true, ""},
      {"letter case of the tag", secret, "10.0.0.7", "BOB x", "bob x", "", 0, true, ""},
      {"timed out", secret, "10.0.0.7", "bob x", "bob x", "login_timeout 30\n", 31 * 60, false,
       "User login timed out"},
      {"no session cookie", "", "10.0.0.7", "bob x", "bob x", "", 0, false, "not logged in"},
      {"wrong session cookie", "0123456789abcdef0123456789abcdee", "10.0.0.7", "bob x", "bob x", "", 0, false,
       "not logged in"},
      {"other address", secret, "10.0.0.8", "bob x", "bob x", "", 0, false,
       "prev=(10.0.0.7) != cur=(10.0.0.8)"},
      {"other tag of the same file", secret, "10.0.0.7", "bob.x", "bob x", "", 0, false, "not logged in"},
      {"no recorded tag", secret, "10.0.0.7", "bob x", "", "", 0, false, "not logged in"},
  };
  for (const Case& c : cases) {
    conf(c.ini);
    logged_in(c.age, c.recorded);
    // The session cookie comes second in the header, so it must be found by its name and not by
    // its place.
    env("HTTP_COOKIE", c.cookie.empty() ? "other=1" : "a=b; torvaweb_session=" + c.cookie);
    env("REMOTE_ADDR", c.addr);
    request(c.tag);
    EXPECT_EQ(login_check(), c.valid) << c.what;
    // An empty text is found in any string, so the valid rows put no demand on the error text.
    EXPECT_NE(error_text().find(c.why), std::string::npos) << c.what << ": " << error_text();
  }
}

// A tag whose session is over (logged out, or never logged in) is told so
// once, with the login offered on the error page; a session used from
// another address keeps the address line.
TEST_F(login_test, an_ended_session_is_told_as_such) {
  struct Case {
    const char* what;
    std::string profile, addr;
    const char* text;
    bool ended;
  } cases[] = {
      {"logged out", "cookie \nremote_addr \ntag bob x\ncsrf \n", "10.0.0.7", LOGIN_SESSION_ENDED, true},
      {"never logged in", "", "10.0.0.7", LOGIN_SESSION_ENDED, true},
      {"other address", "cookie " + secret + "\nremote_addr 10.0.0.7\ntag bob x\n", "10.0.0.8",
       "User not connecting from correct ip address prev=(10.0.0.7) != cur=(10.0.0.8) \n", false},
  };
  for (const Case& c : cases) {
    std::string path = user_file_name("bob x");
    work.write(path.substr(work.path.size() + 1), c.profile);
    env("HTTP_COOKIE", "torvaweb_session=" + secret);
    env("REMOTE_ADDR", c.addr);
    // Clears session_ended from the row before; otherwise the last row, which expects it unset,
    // would see the old value.
    tpl_reset();
    request("bob x");
    EXPECT_FALSE(login_check()) << c.what;
    // The second call must add nothing: the error text is compared whole below, so a repeated
    // message would fail.
    EXPECT_FALSE(login_check()) << c.what;
    EXPECT_EQ(error_text(), c.text) << c.what;
    EXPECT_EQ(tpl_var_get("session_ended") == "true", c.ended) << c.what;
  }
}

// With ignore_address and no time limit, an empty secret (after logout)
// must still not match an empty cookie.
TEST_F(login_test, an_empty_session_never_matches) {
  // With the address left out of the test, the cookie comparison alone has to refuse.
  conf("ignore_address true\n");
  std::string path = user_file_name("bob x");
  work.write(path.substr(work.path.size() + 1), "cookie \nremote_addr \ntag bob x\n");
  for (const char* cookie : {"", "torvaweb_session=", "torvaweb_session=x"}) {
    env("HTTP_COOKIE", cookie);
    request("bob x");
    EXPECT_FALSE(login_check()) << cookie;
  }
  // Two empty strings are equal, yet must not count as the same secret.
  EXPECT_FALSE(login_same("", ""));
  EXPECT_TRUE(login_same("ab", "ab"));
  EXPECT_FALSE(login_same("ab", "abc"));
}

TEST_F(login_test, changes_need_the_token_or_the_readers_own_page) {
  logged_in(0);
  // The request comes from host news.test. The referer at news.test.evil begins with that name, so
  // comparing only a prefix would let it in. In the last row a foreign origin outweighs a correct
  // token.
  struct Case {
    const char* what;
    std::string query, origin, referer, form_cookie;
    bool ok;
  } cases[] = {
      {"profile token", "csrf=" + token, "", "", "", true},
      {"wrong token", "csrf=" + secret, "", "", "", false},
      {"planted form cookie is not the logged-in token", "csrf=" + secret, "", "", secret, false},
      {"no token, own referer", "", "", "http://news.test/cgi-bin/torvaweb?cmd=user", "", true},
      {"no token, own origin", "", "http://news.test", "", "", true},
      {"no token, other referer", "", "", "http://news.test.evil/x", "", false},
      {"no token, no referer", "", "", "", "", false},
      {"token, foreign origin", "csrf=" + token, "http://127.0.0.2:8080", "", "", false},
  };
  for (const Case& c : cases) {
    env("QUERY_STRING", c.query);
    env("HTTP_ORIGIN", c.origin);
    env("HTTP_REFERER", c.referer);
    env("HTTP_COOKIE", "torvaweb_session=" + secret + (c.form_cookie.empty() ? "" : "; torvaweb_form=" + c.form_cookie));
    // Drops the query variables of the row before, so a row without a token really has none.
    cgi_reset();
    cgi_parse_query();
    request("bob x");
    EXPECT_EQ(login_token_ok(), c.ok) << c.what;
  }
}

TEST_F(login_test, a_visitor_gets_a_form_token_cookie_once) {
  env("HTTP_COOKIE", "");
  request("");
  page_start();
  // The token has to be asked for before the header goes out, because its cookie travels in the
  // header.
  std::string made = login_token();
  send_header_once();
  std::string out = page();
  EXPECT_EQ(made.size(), 32u);
  EXPECT_NE(out.find("Set-Cookie: torvaweb_form=" + made + "; Path=/; HttpOnly; SameSite=Strict\n"),
            std::string::npos)
      << out;
  // Second visit: the browser returns the cookie, so the same token must come back and no new
  // cookie be set.
  web_request_reset();
  env("HTTP_COOKIE", "torvaweb_form=" + made);
  request("");
  page_start();
  EXPECT_EQ(login_token(), made);
  send_header_once();
  EXPECT_EQ(page().find("Set-Cookie"), std::string::npos);
}

// A POP3 server on a loopback port that answers the script's lines in turn
// and keeps what it was sent.
struct pop_server {
  int listener = -1, port = 0;
  // Written by the server thread without a lock; join the thread before reading it.
  std::string got;
  std::thread thread;
  explicit pop_server(std::vector<std::string> replies) {
    listener = tcp_listen_any(&port);
    // The replies are copied into the thread, since the constructor's argument is gone once it
    // returns. The thread also uses this object, which therefore has to outlive it.
    thread = std::thread([this, replies] {
      int fd = accept(listener, nullptr, nullptr);
      if (fd < 0) return;
      for (size_t i = 0; i < replies.size(); i++) {
        // The first reply is the greeting and waits for nothing; each later one answers one line
        // from the client.
        if (i > 0) got += tcp_read_line(fd, 10000);
        tcp_send(fd, replies[i]);
      }
      // Collects what follows the last reply, such as the closing QUIT.
      got += tcp_read(fd, 1000, 2000);
      close(fd);
    });
  }
  ~pop_server() {
    // Joined before the listener is closed, because the thread uses it. If nobody ever connects,
    // accept does not return and this join hangs.
    if (thread.joinable()) thread.join();
    close(listener);
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(port); }
};

TEST_F(login_test, the_pop_server_checks_the_password) {
  {
    pop_server pop({"+OK ready\r\n", "+OK\r\n", "-ERR [AUTH] Authentication failed.\r\n"});
    conf("pop_host " + pop.host() + "\n");
    std::string error;
    EXPECT_FALSE(pop_check("bob", "wrong", "", &error));
    pop.thread.join();
    EXPECT_EQ(error, "Login to POP server failed -ERR [AUTH] Authentication failed.");
    EXPECT_EQ(pop.got, "USER bob\r\nPASS wrong\r\nQUIT\r\n");
  }
  {
    pop_server pop({"+OK ready\r\n", "+OK\r\n", "+OK logged in\r\n"});
    conf("pop_host " + pop.host() + "\n");
    std::string error;
    EXPECT_TRUE(pop_check("bob", "right", "", &error)) << error;
  }
  struct Case {
    const char* user;
    const char* pass;
    const char* error;
  } cases[] = {{"", "x", "Please enter a user name"}, {"bob", "", "Please enter your pop password"}};
  // No server is running any more, so the exact messages show that an empty field is reported as
  // such and not as a failed connection.
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(pop_check(c.user, c.pass, "", &error));
    EXPECT_EQ(error, c.error);
  }
}

TEST_F(login_test, a_form_named_mail_host_is_a_plain_host_name) {
  conf("pop_authent true\n");
  // A port, a blank and a line end that would start a second command: none belongs in a plain host
  // name.
  for (const char* host : {"127.0.0.1:25", "a b", "x\r\nUSER y"}) {
    std::string error;
    EXPECT_FALSE(pop_check("bob", "pw", host, &error)) << host;
    EXPECT_EQ(error, "Please give the plain name of your mail host") << host;
  }
}

// A login on the web server's login road: record, cookie, auto_subscribe,
// then logout, after which the session is gone.
TEST_F(login_test, the_web_login_road_logs_in_and_logout_ends_it) {
  conf("web_login true\nauto_subscribe comp.a, comp.b\n");
  env("REMOTE_USER", "carol");
  env("HTTPS", "on");
  env("SCRIPT_NAME", "/cgi-bin/torvaweb");
  web_req().cgi_path = "/cgi-bin/torvaweb";
  web_req().web_user = "carol";
  page_start();
  // Taken before the login, as a lower bound for the recorded login time.
  long before = long(std::time(nullptr));
  r_login_form();
  send_header_once();  // the run's end: the user page found no news server
  std::string out = page();
  std::string session = profile_get("cookie");
  ASSERT_EQ(session.size(), 32u) << out;
  EXPECT_NE(out.find("Set-Cookie: torvaweb_session=" + session +
                     "; Path=/cgi-bin/torvaweb; HttpOnly; SameSite=Lax; Secure\n"),
            std::string::npos)
      << out;
  // The tag of this login is "carol " with a blank at its end, and the file is looked up by that
  // same tag.
  std::string text = read_file(user_file_name("carol "));
  EXPECT_NE(text.find("remote_addr 10.0.0.7\n"), std::string::npos) << text;
  EXPECT_NE(text.find("tag carol \n"), std::string::npos) << text;
  EXPECT_GE(std::atol(profile_get("login_time")), before);
  EXPECT_NE(text.find("group comp.a 0 0 0\ngroup comp.b 0 0 0\n"), std::string::npos) << text;
  // The page the login answers with is already the user's, before the
  // browser sends the cookie back.
  EXPECT_TRUE(login_check()) << error_text();

  web_request_reset();
  web_req().cgi_path = "/cgi-bin/torvaweb";
  env("HTTP_COOKIE", "torvaweb_session=" + session);
  // The token is read from the profile still in memory, so this must come before request() clears
  // it.
  env("QUERY_STRING", "csrf=" + std::string(profile_get("csrf")));
  // The web server's user and the web_login option are taken away, so the session cookie alone has
  // to carry the second request.
  env("REMOTE_USER", "");
  conf("auto_subscribe comp.a, comp.b\n");
  cgi_reset();
  cgi_parse_query();
  request("carol ");
  ASSERT_TRUE(login_check()) << error_text();
  page_start();
  r_logout();
  send_header_once();
  out = page();
  EXPECT_NE(out.find("Set-Cookie: torvaweb_session=; Path=/cgi-bin/torvaweb; Max-Age=0"), std::string::npos) << out;
  // The old cookie is still in the environment, as if the browser had kept it; the check must fail
  // because the stored session is gone.
  request("carol ");
  EXPECT_FALSE(login_check());
  text = read_file(user_file_name("carol "));
  // Logout keeps the subscription, and the first number of its line has gone from 0 to 1.
  EXPECT_NE(text.find("group comp.a 1 0 0\n"), std::string::npos) << text;
}

TEST_F(login_test, web_login_without_a_web_user_asks_for_a_name) {
  conf("web_login true\n");
  page_start();
  r_login_form();
  std::string out = page();
  EXPECT_NE(out.find("Please enter a user name"), std::string::npos) << out;
}

TEST_F(login_test, a_user_name_with_white_space_or_a_line_end_is_refused_unsent) {
  pop_server pop({"+OK ready\r\n"});
  conf("pop_host " + pop.host() + "\n");
  env("REQUEST_METHOD", "POST");
  for (const char* user : {"bob x", "bob%0D%0ADELE+1"}) {
    // The form token matches the form cookie set below, so the refusal comes from the user name.
    // The second name decodes to "bob", a line end and "DELE 1", which would be a command of its
    // own.
    std::string body = std::string("cmd=login&loginid=9&user=") + user + "&pass=pw&csrf=" + token;
    work.write("body", body);
    env("CONTENT_LENGTH", std::to_string(body.size()));
    env("CONTENT_TYPE", "application/x-www-form-urlencoded");
    env("HTTP_COOKIE", "torvaweb_form=" + token);
    // A POST body is read from standard input, so the file takes its place.
    ASSERT_TRUE(std::freopen(work.file("body").c_str(), "r", stdin));
    cgi_reset();
    cgi_read_post();
    request("");
    page_start();
    r_login();
    std::string out = page();
    EXPECT_NE(out.find("Sorry, a user name may not hold white space"), std::string::npos) << user << out;
  }
  // Nobody connected: the server is left waiting; let it go.
  int fd = tcp_connect(pop.port);
  close(fd);
  pop.thread.join();
  EXPECT_EQ(pop.got, "");
}

}  // namespace
