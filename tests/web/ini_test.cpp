#include "web/ini.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <string>

#include "lib/config.h"
#include "lib/log.h"
#include "tests/support/log_capture.h"
#include "tests/support/zone_env.h"
#include "tests/web/web_fixture.h"

namespace {

using ini_test = web_fixture;

TEST_F(ini_test, script_base_name_names_the_ini_and_log_files) {
  struct Case {
    const char* script;
    const char* base;
  } cases[] = {
      {"/cgi-bin/news2.exe", "news2"},
      {"C:\\web\\cgi\\news.cgi", "news"},
      {"/cgi-bin/reader.v2.cgi", "reader"},
      {"plain", "plain"},
      {"/cgi-bin/", "torvaweb"},
      {"", "torvaweb"},
      {"/cgi-bin/.hidden", "torvaweb"},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(script_base_name(c.script), c.base) << c.script;
    EXPECT_STREQ(web_base_name(), c.base);
  }
}

TEST_F(ini_test, key_table_is_in_its_fixed_order) {
  struct Case {
    const char* name;
    int index;
  } cases[] = {{"headers", 0},        {"newshost", 3},        {"allow", 7},
               {"kestrick_pass", 21}, {"workarea", 23},       {"ignore_address", 37},
               {"NEWSHOST", -1},      {"newshost ", -1},      {"", -1}};
  for (const Case& c : cases) EXPECT_EQ(ini_key_index(c.name), c.index) << c.name;
  EXPECT_EQ(static_cast<int>(ini::ignore_address), 37);
}

TEST_F(ini_test, reads_keys_and_values_as_written) {
  env("SCRIPT_NAME", "/cgi-bin/news2.exe");
  work.write("news2.ini",
             "# a comment\n"
             "\n"
             "   # an indented comment\n"
             "newshost news.example.com:1119\n"
             "allow  comp.*\n"
             "require_login TRUE\n"
             "debug TRUE\n"
             "pagesize 20\n"
             "pagesize 40\n"
             "templates /srv/tpl\r\n"
             "workarea\n"
             "post_domain\texample.org\n");
  page_start();
  EXPECT_TRUE(ini_read("/usr/lib/cgi-bin/news2.exe"));
  EXPECT_EQ(page(), "");
  EXPECT_STREQ(ini_value(ini::newshost), "news.example.com:1119");
  EXPECT_STREQ(ini_value(ini::allow), " comp.*");
  EXPECT_STREQ(ini_value(ini::templates), "/srv/tpl");
  EXPECT_STREQ(ini_value(ini::workarea), "");
  EXPECT_STREQ(ini_value(ini::post_domain), "example.org");
  EXPECT_EQ(ini_pagesize(), 40);
  EXPECT_TRUE(ini_bool(ini::require_login));
  // debug switches on only with exactly "true"; the reading of that is the
  // request's, the value is kept as written.
  EXPECT_STREQ(ini_value(ini::debug), "TRUE");
}

TEST_F(ini_test, ini_bool_looks_for_true_in_any_case) {
  struct Case {
    const char* value;
    int expect;
  } cases[] = {{"true", 1},  {"TRUE", 1}, {"True", 1}, {"untrue", 1}, {"on", 0},
               {"yes", 0},   {"1", 0},    {"", 0},     {"false", 0}};
  for (const Case& c : cases) {
    std::string text = std::string("ignore_address ") + c.value + "\n";
    work.write("torvaweb.ini", text);
    ini_clear();
    ASSERT_TRUE(ini_read("torvaweb"));
    EXPECT_EQ(ini_bool(ini::ignore_address), c.expect) << c.value;
  }
}

TEST_F(ini_test, pagesize_defaults_to_30) {
  struct Case {
    const char* value;
    int expect;
  } cases[] = {{"", 30}, {"15", 15}, {"0", 30}, {"-5", 30}, {"many", 30}};
  for (const Case& c : cases) {
    work.write("torvaweb.ini", std::string("pagesize ") + c.value + "\n");
    ini_clear();
    ASSERT_TRUE(ini_read("torvaweb"));
    EXPECT_EQ(ini_pagesize(), c.expect) << c.value;
  }
}

TEST_F(ini_test, unknown_key_is_reported_and_the_rest_still_counts) {
  work.write("torvaweb.ini", "newsserver wrong\nnewshost right\n");
  page_start();
  EXPECT_TRUE(ini_read("torvaweb"));
  std::string out = page();
  EXPECT_NE(out.find("<br> Error: Unknown ini file setting {newsserver} \n <br>"),
            std::string::npos)
      << out;
  EXPECT_NE(log().find(", Unknown ini file setting {newsserver} \n"), std::string::npos);
  EXPECT_STREQ(ini_value(ini::newshost), "right");
}

TEST_F(ini_test, long_line_is_cut_and_its_tail_is_no_setting) {
  work.write("torvaweb.ini", "search " + std::string(4000, 'x') + "allow bad\nnewshost good\n");
  page_start();
  ASSERT_TRUE(ini_read("torvaweb"));
  EXPECT_EQ(page(), "");
  EXPECT_EQ(std::string(ini_value(ini::search)), std::string(INI_LINE_CUT - 7, 'x'));
  EXPECT_STREQ(ini_value(ini::allow), "");
  EXPECT_STREQ(ini_value(ini::newshost), "good");
}

TEST_F(ini_test, found_beside_the_program_when_not_in_the_working_directory) {
  env("SCRIPT_NAME", "/cgi-bin/news2.cgi");
  work.write("bin/news2.ini", "newshost beside\n");
  ASSERT_TRUE(ini_read(work.file("bin/news2.cgi").c_str()));
  EXPECT_STREQ(ini_value(ini::newshost), "beside");
}

TEST_F(ini_test, log_stamp_is_month_padded_day_and_time) {
  zone_env zone;
  zone.use("UTC0");
  struct Case {
    time_t t;
    const char* stamp;
  } cases[] = {
      {1772528701, "Mar  3 09:05:01"},  // 2026-03-03 09:05:01 UTC
      {1797811199, "Dec 20 23:59:59"},  // 2026-12-20 23:59:59 UTC
  };
  for (const Case& c : cases) EXPECT_EQ(web_log_stamp(c.t), c.stamp);
}

TEST_F(ini_test, message_family_goes_to_log_and_page_by_level) {
  page_start();
  emsg("an error %d\n", 1);
  wmsg("a warning\n");
  imsg("a debug line off\n");
  debugmsg("lib: never written\n");
  page_error("shown at the end %s\n", "later");
  web_debug_set(true);
  imsg("a debug line on\n");
  web_debug_set(false);
  std::string out = page();
  // The page header comes first.
  size_t body = out.find("Content-type: text/html\n\n");
  ASSERT_NE(body, std::string::npos) << out;
  out.erase(0, body + 25);
  EXPECT_EQ(out, "<br> Error: an error 1\n <br>");
  std::string text = log();
  std::regex line(R"(^[A-Z][a-z]{2} [ 123]\d \d\d:\d\d:\d\d, )");
  EXPECT_TRUE(std::regex_search(text, line)) << text;
  for (const char* want : {", an error 1\n", ", a warning\n", ", shown at the end later\n",
                           ", a debug line on\n"})
    EXPECT_NE(text.find(want), std::string::npos) << want;
  for (const char* absent : {"a debug line off", "never written"})
    EXPECT_EQ(text.find(absent), std::string::npos) << absent;
  EXPECT_EQ(error_text(), "shown at the end later\n");
}

TEST_F(ini_test, page_error_text_stays_under_its_limit) {
  std::string piece(3000, 'e');
  for (int i = 0; i < 5; i++) page_error("%s", piece.c_str());
  EXPECT_EQ(error_text().size(), 9000u);
  page_error("%s", std::string(6000, 'l').c_str());
  EXPECT_EQ(error_text().size(), 9000u);
  EXPECT_NE(log().find("FATAL, EMSG ERROR TOO LONG\n"), std::string::npos);
  page_error("short\n");
  EXPECT_EQ(error_text().size(), 9006u);
}

TEST_F(ini_test, log_is_fresh_each_request_unless_debug) {
  wmsg("from the last request\n");
  web_log_fresh();
  EXPECT_FALSE(file_present(work.file("test.log")));
  wmsg("kept\n");
  web_debug_set(true);
  web_log_fresh();
  web_debug_set(false);
  EXPECT_NE(log().find("kept"), std::string::npos);
}

TEST_F(ini_test, manager_password_never_reaches_the_log) {
  wmsg("xtauthent 127.0.0.1 bob s3cret\n");
  EXPECT_EQ(log().find("s3cret"), std::string::npos);
  EXPECT_NE(log().find("xtauthent XXXXX"), std::string::npos);
}

TEST_F(ini_test, library_reads_no_configuration_file) {
  web_settings_init();
  EXPECT_STREQ(config_str(cfg::WORKAREA), "");
  EXPECT_STREQ(config_str(cfg::LOGDIR), "");
  EXPECT_EQ(config_num(cfg::ITEM_MAX), 0);
  EXPECT_EQ(config_item_max(), 1000000);
}

}  // namespace
