/*
 * Checks how the ini file of the web reader is found, parsed and judged, and how messages reach
 * the log, the page and the collected error text. Most tests write an ini file into the work
 * directory, call ini_read, and then compare ini_value, ini_bool or ini_pagesize with what was
 * written. A true result from ini_read only means that a file was found: a bad line in it is
 * reported through ini_fault and ini_fault_reason. The values outlast a call, so a test that reads
 * several files calls ini_clear in between. Code between page_start and page() has its page output
 * captured, while log() gives back what was logged.
 */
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

// The base name is what follows the last slash or backslash, cut at its first dot, so
// reader.v2.cgi gives reader and not reader.v2. When nothing is left, as for a path ending in a
// slash or a name starting with a dot, torvaweb is used.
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
    // script_base_name also stores its result, which web_base_name then returns without being
    // given the path again.
    EXPECT_STREQ(web_base_name(), c.base);
  }
}

// Names match exactly: other case or a trailing blank makes a key unknown, which is -1. A key
// inserted in the middle of the table shifts the numbers after it and fails here.
TEST_F(ini_test, key_table_is_in_its_fixed_order) {
  struct Case {
    const char* name;
    int index;
  } cases[] = {{"headers", 0},        {"newshost", 3},        {"allow", 7},
               {"kestrick_pass", 21}, {"workarea", 23},       {"ignore_address", 37},
               {"manager_key", 38},   {"NEWSHOST", -1},       {"newshost ", -1},
               {"", -1}};
  for (const Case& c : cases) EXPECT_EQ(ini_key_index(c.name), c.index) << c.name;
  // The enum and the name table must stay in step: ignore_address has to be 37 in both.
  EXPECT_EQ(static_cast<int>(ini::ignore_address), 37);
}

TEST_F(ini_test, reads_keys_and_values_as_written) {
  env("SCRIPT_NAME", "/cgi-bin/news2.exe");
  // The values come in the shapes a hand-written file may have: a tab instead of a blank after the
  // key, a carriage return at the line end, comments with and without indent, and an empty line.
  work.write("news2.ini",
             "# a comment\n"
             "\n"
             "   # an indented comment\n"
             "newshost news.example.com:1119\n"
             "allow  comp.*\n"
             "require_login TRUE\n"
             "debug TRUE\n"
             "pagesize 40\n"
             "templates " + work.path + "\r\n"
             "post_domain\texample.org\n");
  page_start();
  EXPECT_TRUE(ini_read("/usr/lib/cgi-bin/news2.exe"));
  // Reading a good file must print nothing, or the text would land in the page ahead of its
  // header.
  EXPECT_EQ(page(), "");
  EXPECT_EQ(ini_fault(), "") << ini_fault_reason();
  EXPECT_STREQ(ini_value(ini::newshost), "news.example.com:1119");
  // Only one blank is taken as the separator. The line has two, so the second stays at the front
  // of the value.
  EXPECT_STREQ(ini_value(ini::allow), " comp.*");
  EXPECT_EQ(std::string(ini_value(ini::templates)), work.path);
  // A key that the file does not name reads as an empty string, not as null.
  EXPECT_STREQ(ini_value(ini::workarea), "");
  EXPECT_STREQ(ini_value(ini::post_domain), "example.org");
  EXPECT_EQ(ini_pagesize(), 40);
  EXPECT_TRUE(ini_bool(ini::require_login));
  // debug switches on only with exactly "true"; the reading of that is the
  // request's, the value is kept as written.
  EXPECT_STREQ(ini_value(ini::debug), "TRUE");
}

// Each value is read by its key's kind, as torva.conf reads its own: a
// good line sets the value, a bad one (or an unknown key) is the fault of
// the file, named by its line alone; the full reason says what is wrong,
// yet never shows a secret. A fault leaves the slot unset.
TEST_F(ini_test, values_are_checked_by_their_kind) {
  // Pagesize 0 is a good line that means the default of 30. The largest size is 1000, so 1001 is a
  // fault, and the size then reads as 30 as well. An unset switch need not be off: sort_rev
  // without a value is a fault, yet ini_bool gives 1 for it, which is why "sort_rev false" has a
  // row of its own.
  struct Case {
    const char* line;
    const char* reason;  // "" for a good line
    ::ini key;
    int value;           // ini_bool, or ini_pagesize for pagesize
  } cases[] = {
      {"require_login true", "", ini::require_login, 1},
      {"require_login TRUE", "", ini::require_login, 1},
      {"require_login on", "", ini::require_login, 1},
      {"require_login yes", "", ini::require_login, 1},
      {"require_login 1", "", ini::require_login, 1},
      {"require_login false", "", ini::require_login, 0},
      {"require_login 0", "", ini::require_login, 0},
      {"require_login off", "", ini::require_login, 0},
      {"require_login  yes \t", "", ini::require_login, 1},
      {"debug TRUE", "", ini::debug, 1},
      {"sort_rev false", "", ini::sort_rev, 0},
      {"keep_formating true", "", ini::keep_formating, 1},
      {"pagesize 15", "", ini::pagesize, 15},
      {"pagesize 0", "", ini::pagesize, 30},
      {"pagesize 1000", "", ini::pagesize, 1000},
      {"sort_order date", "", ini::sort_order, 0},
      {"sort_order Thread", "", ini::sort_order, 0},
      {"require_login ture", "require_login ture: not true or false", ini::require_login, 0},
      {"require_login untrue", "require_login untrue: not true or false", ini::require_login, 0},
      {"ignore_address maybe", "ignore_address maybe: not true or false", ini::ignore_address, 0},
      {"pagesize lots", "pagesize lots: not a whole number", ini::pagesize, 30},
      {"pagesize -1", "pagesize -1: must be 0 or more", ini::pagesize, 30},
      {"pagesize 1001", "pagesize 1001: must be 1000 or less", ini::pagesize, 30},
      {"login_timeout 30m", "login_timeout 30m: not a whole number", ini::login_timeout, 0},
      {"sort_order sideways", "sort_order sideways: not an order of item lists", ini::sort_order, 0},
      {"newsserver news.example.com", "unknown setting newsserver", ini::newshost, 0},
      {"kestrik_pass s3cret", "unknown setting kestrik_pass", ini::kestrick_pass, 0},
      // A bare key keeps no default: it is a fault of its line.
      {"require_login", "require_login: no value", ini::require_login, 0},
      {"require_login  \t", "require_login: no value", ini::require_login, 0},
      {"sort_rev", "sort_rev: no value", ini::sort_rev, 1},
      {"newshost", "newshost: no value", ini::newshost, 0},
      {"allow *", "allow given twice (first on line 2)", ini::allow, 0},
      {"templates /no/such/dir", "templates /no/such/dir: no such directory (No such file or directory)",
       ini::templates, 0},
      {"headers /etc/passwd", "headers /etc/passwd: not a directory", ini::headers, 0},
  };
  for (const Case& c : cases) {
    work.write("torvaweb.ini", std::string("# the reader's settings\nallow *\n") + c.line + "\n");
    // Without this a value from the case before would still be set, and the check for an empty
    // slot after a fault would fail.
    ini_clear();
    page_start();
    ASSERT_TRUE(ini_read("torvaweb")) << c.line;
    EXPECT_EQ(page(), "") << c.line;
    if (!*c.reason) {
      EXPECT_EQ(ini_fault(), "") << c.line << ": " << ini_fault_reason();
    } else {
      EXPECT_EQ(ini_fault(), "torvaweb.ini line 3") << c.line;
      EXPECT_NE(ini_fault_reason().find("torvaweb.ini line 3: " + std::string(c.reason)), std::string::npos)
          << c.line << ": " << ini_fault_reason();
      // The password in the row with the misspelt key kestrik_pass must stay hidden too, although
      // an unknown key has no kind that would mark its value as secret.
      EXPECT_EQ(ini_fault_reason().find("s3cret"), std::string::npos) << ini_fault_reason();
      EXPECT_EQ(ini_fault().find(c.line), std::string::npos);
      // A key given twice keeps its first line's value (and the fault).
      EXPECT_STREQ(ini_value(c.key), c.key == ini::allow ? "*" : "") << c.line;
    }
    if (c.key == ini::pagesize) {
      EXPECT_EQ(ini_pagesize(), c.value) << c.line;
    } else if (c.key != ini::sort_order && c.key != ini::newshost && c.key != ini::login_timeout &&
               c.key != ini::kestrick_pass) {
      // The keys left out above are not switches, so the 0 in their rows is not compared with
      // anything.
      EXPECT_EQ(ini_bool(c.key), c.value) << c.line;
    }
  }
}

// The first fault is the one named; a later good line still counts, a
// later bad one waits until the first is mended.
TEST_F(ini_test, the_first_faulty_line_is_named) {
  work.write("torvaweb.ini", "pagesize many\nnewshost right\nrequire_login ture\n");
  ASSERT_TRUE(ini_read("torvaweb"));
  EXPECT_EQ(ini_fault(), "torvaweb.ini line 1");
  EXPECT_STREQ(ini_value(ini::newshost), "right");
}

TEST_F(ini_test, long_line_is_cut_and_its_tail_is_no_setting) {
  // The line is longer than the cut, and its end would read as a setting if the rest were taken
  // for a new line. The rest is dropped instead, allow stays empty, and the next real line is read
  // as usual.
  work.write("torvaweb.ini", "post_domain " + std::string(4000, 'x') + "allow bad\nnewshost good\n");
  page_start();
  ASSERT_TRUE(ini_read("torvaweb"));
  EXPECT_EQ(page(), "");
  EXPECT_EQ(ini_fault(), "");
  // "post_domain " takes 12 characters of the cut line, so the value is what remains of
  // INI_LINE_CUT. A cut line is not a fault.
  EXPECT_EQ(std::string(ini_value(ini::post_domain)), std::string(INI_LINE_CUT - 12, 'x'));
  EXPECT_STREQ(ini_value(ini::allow), "");
  EXPECT_STREQ(ini_value(ini::newshost), "good");
}

TEST_F(ini_test, found_beside_the_program_when_not_in_the_working_directory) {
  env("SCRIPT_NAME", "/cgi-bin/news2.cgi");
  work.write("bin/news2.ini", "newshost beside\n");
  // The work directory itself holds no news2.ini, so the file is found through the directory of
  // the program path passed in.
  ASSERT_TRUE(ini_read(work.file("bin/news2.cgi").c_str()));
  EXPECT_STREQ(ini_value(ini::newshost), "beside");
}

TEST_F(ini_test, log_stamp_is_month_padded_day_and_time) {
  // The stamp is in local time, so the zone is fixed for the expected strings to hold on every
  // machine.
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
  // The five functions differ in where their text goes. emsg writes to the log and at once to the
  // page, wmsg to the log only, and imsg to the log only while debug is on. debugmsg writes to
  // neither, and page_error writes to the log and to error_text, not to the page itself.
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
  // The last header line with its blank line is 25 characters long. What remains must be the emsg
  // text alone.
  out.erase(0, body + 25);
  EXPECT_EQ(out, "<br> Error: an error 1\n <br>");
  std::string text = log();
  // A log line starts with the month, the day padded with a blank, and the time, followed by a
  // comma.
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
  // Five pieces of 3000 make 15000, but only three fit: a piece that would pass the limit is
  // dropped whole, not cut. So the size stays at 9000 after the fourth and fifth.
  for (int i = 0; i < 5; i++) page_error("%s", piece.c_str());
  EXPECT_EQ(error_text().size(), 9000u);
  page_error("%s", std::string(6000, 'l').c_str());
  EXPECT_EQ(error_text().size(), 9000u);
  EXPECT_NE(log().find("FATAL, EMSG ERROR TOO LONG\n"), std::string::npos);
  // A refused piece does not close the text. These 6 characters still fit and bring it to 9006.
  page_error("short\n");
  EXPECT_EQ(error_text().size(), 9006u);
}

TEST_F(ini_test, log_is_fresh_each_request_unless_debug) {
  wmsg("from the last request\n");
  // Outside debug this removes the log file itself. The next message creates it again, so the
  // second half of the test starts with one line in it.
  web_log_fresh();
  EXPECT_FALSE(file_present(work.file("test.log")));
  wmsg("kept\n");
  web_debug_set(true);
  // With debug on the same call leaves the file alone, so the log grows over several requests.
  web_log_fresh();
  web_debug_set(false);
  EXPECT_NE(log().find("kept"), std::string::npos);
}

TEST_F(ini_test, manager_password_never_reaches_the_log) {
  // The message has the form of the login command. Its name stays in the log, but the arguments
  // after it are replaced by XXXXX.
  wmsg("xtauthent 127.0.0.1 bob s3cret\n");
  EXPECT_EQ(log().find("s3cret"), std::string::npos);
  EXPECT_NE(log().find("xtauthent XXXXX"), std::string::npos);
}

TEST_F(ini_test, library_reads_no_configuration_file) {
  web_settings_init();
  EXPECT_STREQ(config_str(cfg::WORKAREA), "");
  EXPECT_STREQ(config_str(cfg::LOGDIR), "");
  // The stored number is 0, yet config_item_max gives 1000000. Code that needs the limit has to
  // ask that function and not the raw setting.
  EXPECT_EQ(config_num(cfg::ITEM_MAX), 0);
  EXPECT_EQ(config_item_max(), 1000000);
}

}  // namespace
