// One request from start to end: the real torvaweb run as a web server runs
// it (GET and POST roads, the page header with its security lines written
// once at the first output, the news connection, the dispatch), and the
// request helpers in this process (the login tag, buttons, the error page,
// the header queue).
#include "web/web_main.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/support/tcp_client.h"
#include "tests/web/cgi_run.h"
#include "tests/web/web_fixture.h"
#include "web/login.h"
#include "web/tpl.h"

namespace {

const std::string templates = std::string(SOURCE_DIR) + "/web/templates";

struct web_main_test : web_fixture {
  int news = -1;  // a listening port standing for the news server
  int port = 0;

  void SetUp() override {
    web_fixture::SetUp();
    news = tcp_listen_any(&port);
    ASSERT_GE(news, 0);
  }
  void TearDown() override {
    close(news);
    web_fixture::TearDown();
  }
  void write_ini(const std::string& extra = "") {
    work.write("torvaweb.ini", "templates " + templates + "\nnewshost 127.0.0.1:" + std::to_string(port) + "\n" +
                                   allow_all_unless_given(extra));
  }
  cgi_result get(const std::string& query, const std::string& method = "GET") {
    return cgi_run(work.path, {{"SCRIPT_NAME", "/cgi-bin/torvaweb"},
                               {"REQUEST_METHOD", method},
                               {"QUERY_STRING", query},
                               {"REMOTE_ADDR", "127.0.0.1"},
                               // a returning visitor: the form token is set already
                               {"HTTP_COOKIE", "torvaweb_form=00112233445566778899aabbccddeeff"}});
  }
  cgi_result post(const std::string& body, const std::string& method = "POST") {
    return cgi_run(work.path,
                   {{"SCRIPT_NAME", "/cgi-bin/torvaweb"},
                    {"REQUEST_METHOD", method},
                    {"CONTENT_TYPE", "application/x-www-form-urlencoded"},
                    {"CONTENT_LENGTH", std::to_string(body.size())}},
                   body);
  }
};

TEST_F(web_main_test, a_get_without_cmd_shows_the_top_page_after_the_header) {
  write_ini();
  cgi_result r = get("");
  EXPECT_EQ(r.status, 0);
  ASSERT_EQ(r.out.rfind(page_header() + "<!DOCTYPE html>\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("<h1>News</h1>"), std::string::npos);
  EXPECT_NE(r.out.find("href=\"/cgi-bin/torvaweb?cmd=listall&amp;utag=\""), std::string::npos);
  EXPECT_EQ(r.out.find("%%"), std::string::npos) << "every reference is replaced";
  // HEAD and no method at all take the GET road too.
  EXPECT_EQ(get("", "HEAD").out, r.out);
  EXPECT_EQ(get("", "").out, r.out);
}

TEST_F(web_main_test, a_post_of_an_unknown_cmd_is_the_header_alone) {
  write_ini();
  std::string nocache = "Pragma: no-cache\nCache-Control: no-cache\n";
  EXPECT_EQ(post("cmd=foo").out, nocache + page_header());
  // The method in any case.
  EXPECT_EQ(post("cmd=foo", "Post").out, nocache + page_header());
  write_ini("remove_nocache true\n");
  EXPECT_EQ(post("cmd=foo").out, page_header());
}

TEST_F(web_main_test, an_unreachable_news_server_is_told_and_nothing_else_runs) {
  int closed_port = 0;
  int probe = tcp_listen_any(&closed_port);
  close(probe);
  work.write("torvaweb.ini", "templates " + templates + "\nnewshost 127.0.0.1:" +
                                 std::to_string(closed_port) + "\n");
  for (const char* method : {"GET", "POST"}) {
    cgi_result r = method[0] == 'G' ? get("cmd=listall") : post("cmd=post&from=x");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Could not open connection to your news server (127.0.0.1:" +
                         std::to_string(closed_port) + "). \n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("It may be down at the moment, in which case you could try\n"
                         "again later.  Also check you have given the correct name in torvaweb.ini\n"),
              std::string::npos);
    EXPECT_EQ(r.out.find("<h1>"), std::string::npos) << "no page";
    EXPECT_NE(r.out.find("Content-type: text/html\n\n"), std::string::npos);
  }
  // The top page never talks to the news server: it shows all the same.
  cgi_result r = get("cmd=list");
  EXPECT_NE(r.out.find("<h1>News</h1>"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Could not open connection"), std::string::npos) << r.out;
}

TEST_F(web_main_test, cmd_values_are_dispatched_before_buttons_and_the_page_has_its_header) {
  // A group the reader refuses: the page needs no news server that answers.
  write_ini("debug true\nallow comp.*\n");
  cgi_result r = get("cmd=xover&cmd_next=1&group=misc.test");
  ASSERT_EQ(r.out.rfind(page_header(), 0), 0u) << r.out;
  std::string log = read_file(work.file("torvaweb.log"));
  EXPECT_NE(log.find("Processing command (xover)"), std::string::npos) << log;
  EXPECT_EQ(log.find("PRESSED BUTTON (cmd_next)"), std::string::npos) << log;
  // A button alone is pressed.
  r = get("cmd_next=1");
  ASSERT_EQ(r.out.rfind(page_header(), 0), 0u) << r.out;
  log = read_file(work.file("torvaweb.log"));
  EXPECT_NE(log.find("=========PRESSED BUTTON (cmd_next)"), std::string::npos) << log;
}

// debug is a true/false key like any other.
TEST_F(web_main_test, debug_keeps_the_log) {
  struct Case {
    const char* value;
    bool kept;
  } cases[] = {{"true", true}, {"TRUE", true}, {"on", true}, {"false", false}, {"0", false}};
  for (const Case& c : cases) {
    work.write("torvaweb.log", "an old line\n");
    write_ini(std::string("debug ") + c.value + "\n");
    get("");
    std::string log = read_file(work.file("torvaweb.log"));
    EXPECT_EQ(log.find("an old line") != std::string::npos, c.kept) << c.value;
    EXPECT_EQ(log.find("Program finished ok") != std::string::npos, c.kept) << c.value;
  }
}

TEST_F(web_main_test, the_ini_names_the_link_path_and_the_log) {
  write_ini("cgi_path /news/reader\nlog_file " + work.file("elsewhere.log") + "\ndebug true\n");
  cgi_result r = get("");
  EXPECT_NE(r.out.find("href=\"/news/reader?cmd=listall"), std::string::npos);
  EXPECT_TRUE(file_present(work.file("elsewhere.log")));
}

TEST_F(web_main_test, image_buttons_count_as_pressed) {
  struct Case {
    const char* query;
    bool pressed;
  } cases[] = {
      {"cmd_user=Go", true}, {"cmd_user.x=12&cmd_user.y=5", true}, {"cmd_user", false},
      {"cmd_user=", false},  {"cmd_users=1", false},
  };
  for (const Case& c : cases) {
    env("QUERY_STRING", c.query);
    cgi_parse_query();
    EXPECT_EQ(button_pressed("cmd_user"), c.pressed) << c.query;
  }
}

TEST_F(web_main_test, set_utag_derives_user_domain_and_link_form) {
  struct Case {
    const char* ini;
    const char* tag;
    const char* user;
    const char* udom;
    const char* utage;
  } cases[] = {
      {"", "bob pop.example", "bob", "pop.example", "bob+pop.example"},
      {"post_domain example.org\n", "bob pop.example", "bob", "example.org", "bob+pop.example"},
      {"newshost news.example\n", "bob", "bob", "news.example", "bob"},
      {"", "bob a\tb\r\nquit", "bob", "a\tb", "bob+a+b"},
  };
  for (const Case& c : cases) {
    ini(c.ini);
    set_utag(c.tag);
    EXPECT_EQ(web_req().user, c.user) << c.tag;
    EXPECT_EQ(web_req().udom, c.udom) << c.tag;
    EXPECT_EQ(web_req().utage, c.utage) << c.tag;
  }
}

TEST_F(web_main_test, header_lines_queue_until_the_first_output) {
  page_start();
  page_header_add("Set-Cookie: a=1\r\nX-Evil: 1");
  page_write("text");
  page_header_add("Set-Cookie: late=1");
  page_write(" more");
  EXPECT_EQ(page(), "Set-Cookie: a=1\n" + page_header() + "text more");
}

struct error_page_test : web_main_test {
  std::string show_error(const std::string& error) {
    error_text_clear();
    page_error("%s", error.c_str());
    page_start();
    error_page();
    return page();
  }
};

TEST_F(error_page_test, errors_show_on_error_tpl_or_missing_tpl) {
  work.write("tpl/error.tpl", "E: %%error%%\n");
  ini("templates " + work.file("tpl") + "\n");
  work.write("tpl/missing.tpl", "M: %%error%%\n");
  EXPECT_EQ(show_error("News host not responding: 502 <b>\n"),
            page_header() + "E: News host not responding: 502 &lt;b&gt;\n\n");
  web_request_reset();
  EXPECT_EQ(show_error("News host not responding: 423 No such article\n"),
            page_header() + "M: News host not responding: 423 No such article\n\n");
  // A second error page in one run is not shown again from its template.
  std::string again = show_error("once more <i>");
  EXPECT_EQ(again, "once more &lt;i&gt;<br>Not found (" + work.file("tpl/error.tpl") + ")");
}

TEST_F(error_page_test, without_templates_the_text_and_the_path_are_shown) {
  std::filesystem::create_directories(work.file("empty"));
  ini("templates " + work.file("empty") + "\n");
  EXPECT_EQ(show_error("423 gone <x>"),
            page_header() + "423 gone &lt;x&gt;<br>Not found (" + work.file("empty/missing.tpl") + ")");
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// With require_login a visitor who has not logged in yet gets the login
// form, one page with one form cookie and no error, on the first page and
// on every page that needs a login. A tag whose session ended is told so
// on the form.
TEST_F(web_main_test, a_visitor_not_logged_in_gets_one_login_page_and_one_cookie) {
  write_ini("require_login true\n");
  work.write("bob+pop.example", "tag bob pop.example\n");
  struct Case {
    const char* query;
    const char* text;  // on the form, "" none
  } cases[] = {
      {"", ""},
      {"cmd=list", ""},
      {"cmd=user", ""},
      {"cmd=user&utag=bob+pop.example", LOGIN_SESSION_ENDED},
      {"cmd=r_subscribe&group=comp.test&utag=bob+pop.example", LOGIN_SESSION_ENDED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    for (bool returning : {false, true}) {
      SCOPED_TRACE(returning ? "with its form cookie" : "first visit");
      std::vector<std::pair<std::string, std::string>> vars = {{"SCRIPT_NAME", "/cgi-bin/torvaweb"},
                                                               {"REQUEST_METHOD", "GET"},
                                                               {"QUERY_STRING", c.query},
                                                               {"REMOTE_ADDR", "127.0.0.1"}};
      if (returning) vars.push_back({"HTTP_COOKIE", "torvaweb_form=00112233445566778899aabbccddeeff"});
      cgi_result r = cgi_run(work.path, vars);
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(count_of(r.out, "<!DOCTYPE html>"), 1u) << r.out;
      EXPECT_EQ(count_of(r.out, "<h1>Log in</h1>"), 1u) << r.out;
      EXPECT_EQ(r.out.find("Something went wrong"), std::string::npos) << r.out;
      EXPECT_EQ(count_of(r.out, "Set-Cookie: torvaweb_form="), returning ? 0u : 1u) << r.out;
      if (*c.text) {
        EXPECT_NE(r.out.find(c.text), std::string::npos) << r.out;
      } else {
        EXPECT_EQ(r.out.find("class=\"error\""), std::string::npos) << r.out;
      }
    }
  }
}

// A templates directory that is not there is a fault of the file, not a
// page's; without a workarea line the error log says where profiles go.
TEST_F(web_main_test, a_missing_templates_directory_is_the_configuration_page_and_workarea_is_named) {
  work.write("torvaweb.ini", "newshost 127.0.0.1:" + std::to_string(port) + "\ntemplates " +
                                 work.file("gone") + "\nallow *\n");
  cgi_result r = get("");
  EXPECT_TRUE(r.out.starts_with("Status: 500 Internal Server Error\n")) << r.out;
  EXPECT_NE(r.out.find("configuration is faulty (torvaweb.ini line 2)"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("torvaweb.ini line 2: templates " + work.file("gone") + ": no such directory"),
            std::string::npos)
      << r.err;
  write_ini();
  r = get("");
  EXPECT_NE(r.out.find("<h1>News</h1>"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("torvaweb.ini: no workarea line: the users' profiles are kept in the templates directory (" +
                       templates + ")"),
            std::string::npos)
      << r.err;
  write_ini("workarea " + work.file("profiles") + "\n");
  EXPECT_EQ(get("").err.find("workarea"), std::string::npos);
}

// A faulty ini file serves no page of any kind: the visitor is told where
// the fault is (file and line, never the line), the web server's error log
// and the reader's own log why, and the news server is never asked.
TEST_F(web_main_test, a_faulty_ini_file_makes_every_page_an_error_page) {
  struct Case {
    const char* line;
    const char* reason;
  } cases[] = {
      {"require_login ture", "require_login ture: not true or false"},
      {"pagesize -1", "pagesize -1: must be 0 or more"},
      {"sort_order sideways", "sort_order sideways: not an order of item lists"},
      {"allowed <script>alert(1)</script>", "unknown setting allowed"},
      {"require_login", "require_login: no value"},
      {"newshost news.example:119", "newshost given twice (first on line 2)"},
  };
  for (const Case& c : cases) {
    write_ini(std::string(c.line) + "\n");
    for (const char* query : {"", "cmd=xover&group=comp.test", "cmd=article&group=comp.test&item=1"}) {
      cgi_result r = get(query);
      EXPECT_EQ(r.status, 0);
      EXPECT_TRUE(r.out.starts_with("Status: 500 Internal Server Error\n")) << r.out;
      EXPECT_NE(r.out.find("The web reader's configuration is faulty (torvaweb.ini line 4)"), std::string::npos)
          << c.line << r.out;
      EXPECT_EQ(r.out.find(c.line), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find("script"), std::string::npos) << r.out;
      EXPECT_NE(r.err.find("torvaweb.ini line 4: " + std::string(c.reason)), std::string::npos) << r.err;
      std::string log = read_file(work.file("torvaweb.log"));
      EXPECT_NE(log.find("no page is served: " + work.file("torvaweb.ini") + " line 4: " + c.reason),
                std::string::npos)
          << log;
    }
    cgi_result r = post("cmd=login&user=bob&pass=x");
    EXPECT_NE(r.out.find("configuration is faulty"), std::string::npos) << r.out;
  }
  // Nobody connected to the news server.
  fcntl(news, F_SETFL, O_NONBLOCK);
  EXPECT_LT(accept(news, nullptr, nullptr), 0);
}

}  // namespace
