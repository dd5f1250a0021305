// The template engine: conditions, substitution with escaping decided when
// a value is set, includes and indents, the standard variables and their
// links, plain names for top and tpl, and the body builder.
#include "web/tpl.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <string>

#include "tests/web/web_fixture.h"
#include "web/group_pages.h"

namespace {

// Each case writes a small template into a fresh directory, renders it and compares the captured
// output with the exact text expected. show() carries most cases: it stores the text under tpl/,
// starts the capture, calls tpl_show and strips the header. Variables, request values and ini
// settings live in state shared by the whole process, so they carry over from one show() to the
// next within a test, and a case has to set them before it renders. The remaining cases call the
// engine's functions directly and check what they return or keep.
struct tpl_test : web_fixture {
  void SetUp() override {
    // The base goes first because it clears the ini settings and the request; anything set before
    // it would be lost.
    web_fixture::SetUp();
    std::filesystem::create_directories(work.file("tpl"));
    ini("templates " + work.file("tpl") + "\n");
    web_req().cgi_path = "/cgi-bin/torvaweb";
    web_req().isquery = true;
  }
  // The page written since page_start, without the header (only the first
  // output of a request carries it).
  std::string page_text() {
    std::string out = page();
    size_t body = out.find("Content-type: text/html\n\n");
    // 25 is the length of the header line with its two newlines, so the text returned begins at
    // the first byte of the body.
    return body == std::string::npos ? out : out.substr(body + 25);
  }
  // The page of one template.
  std::string show(const std::string& text, const char* file = "t.tpl") {
    work.write(std::string("tpl/") + file, text);
    page_start();
    tpl_show(file);
    return page_text();
  }
  void query(const std::string& q) {
    env("QUERY_STRING", q);
    cgi_parse_query();
  }
};

// Only a missing value, an empty one and the word false take the else branch; "0" is ordinary text
// and counts as set.
TEST_F(tpl_test, ifdef_skips_unset_empty_and_false_values) {
  struct Case {
    const char* value;  // nullptr: not set
    const char* out;
  } cases[] = {
      {nullptr, "no\n"}, {"", "no\n"}, {"false", "no\n"}, {"0", "yes\n"}, {"true", "yes\n"},
  };
  for (const Case& c : cases) {
    tpl_reset();
    if (c.value) tpl_var_set("x", c.value);
    EXPECT_EQ(show("%%ifdef%%x%%\nyes\n%%else%%\nno\n%%endif%%\n"), c.out)
        << (c.value ? c.value : "(unset)");
  }
}

// comp.lang.c does not match alt.*, so A and the whole inner condition are skipped. The inner else
// must not switch output back on, and the first endif closes only the inner level; the outer else
// then shows D.
TEST_F(tpl_test, a_false_condition_inside_a_false_one_shows_only_the_outer_else) {
  query("group=comp.lang.c");
  std::string out = show(
      "%%ifgroup%%alt.*%%\nA\n%%ifdef%%unset%%\nB\n%%else%%\nC\n%%endif%%\n"
      "%%else%%\nD\n%%endif%%\nE\n");
  EXPECT_EQ(out, "D\nE\n");
  // A pattern with ! takes groups out of the list: comp.lang.c matches comp.* and is not comp.x,
  // so the first branch is shown.
  EXPECT_EQ(show("%%ifgroup%%comp.*,!comp.x%%\nin\n%%else%%\nout\n%%endif%%\n"), "in\n");
}

TEST_F(tpl_test, ifcgi_tests_a_cgi_variable_against_patterns) {
  env("HTTP_USER_AGENT", "mozilla/5.0");
  EXPECT_EQ(show("%%ifcgi%%HTTP_USER_AGENT%%*mozilla*%%\nm\n%%else%%\nother\n%%endif%%\n"), "m\n");
  EXPECT_EQ(show("%%ifcgi%%HTTP_USER_AGENT%%lynx*%%\nl\n%%else%%\nother\n%%endif%%\n"), "other\n");
  // An unclosed directive is written as it is.
  EXPECT_EQ(show("%%ifdef%%open\n"), "%%ifdef%%open\n");
}

TEST_F(tpl_test, values_are_written_once_and_escaped_unless_built_as_markup) {
  tpl_var_set("v", "%%user%% <b>");
  tpl_var_set_html("m", "<i>made</i>");
  tpl_var_set("user", "bob");
  // The %%user%% inside the value of v stays as text although user is set, because a substituted
  // value is not scanned again. An empty or unknown name gives nothing, and a lone %% with no
  // partner is kept.
  EXPECT_EQ(show("[%%v%%] [%%m%%]\n[%%%%] [%%none%%]\n50%% off\n"),
            "[%%user%% &lt;b&gt;] [<i>made</i>]\n[] []\n50%% off\n");
  // A later set replaces the value and how it is shown.
  tpl_var_set("m", "<i>");
  EXPECT_EQ(show("%%m%%\n"), "&lt;i&gt;\n");
}

// A row block split once writes each row as the line substitution does,
// whatever changes from row to row: values set by name or by place, a
// variable first set after some rows, markup, CGI references, a block
// that changes.
TEST_F(tpl_test, a_block_written_row_after_row_shows_what_the_line_substitution_shows) {
  env("REMOTE_ADDR", "127.0.0.1");
  const std::string blocks[] = {
      "<tr>%%a%%|%%b%%|%%late%%|%%m%%|%%e_REMOTE_ADDR%%|%%%%|%%none%%</tr>",
      "%%a%%%%a%% 50%% off",
      "no references",
      "%%late%% then %%unclosed",
  };
  int a = tpl_var_ref("a");
  ASSERT_GE(a, 0);
  EXPECT_EQ(tpl_var_ref("a"), a);
  for (const std::string& block : blocks) {
    SCOPED_TRACE(block);
    // Variables are not reset between blocks, so late and m go from unset to set only during the
    // first block; later blocks start with the values left by row 3.
    for (int row = 0; row < 4; row++) {
      tpl_var_set_ref(a, "<" + std::to_string(row) + ">");
      tpl_var_set("b", std::string(size_t(row), 'b'));
      if (row >= 2) tpl_var_set("late", "l" + std::to_string(row));
      if (row == 3) tpl_var_set_ref(tpl_var_ref("m"), "<i>m</i>", true);
      std::string line, rows;
      tpl_substitute_to(line, block);
      tpl_substitute_block(rows, block);
      EXPECT_EQ(rows, line) << row;
    }
  }
  // The comparison above would also pass if both functions erred alike, so row 3 is checked
  // against literal text too. It also returns to the first block after others were split.
  std::string row;
  tpl_substitute_block(row, blocks[0]);
  EXPECT_EQ(row, "<tr>&lt;3&gt;|bbb|l3|<i>m</i>|127.0.0.1||</tr>");
}

TEST_F(tpl_test, cgi_and_cookie_references_in_either_case_are_escaped) {
  env("REMOTE_ADDR", "127.0.0.1");
  env("HTTP_COOKIE", "theme=\"dark\"><x>; flag");
  env("HTTP_USER_AGENT", "\"><script>alert(1)</script>");
  // The cookie value ends at the semicolon and keeps its own quotes, which come out as &#34;.
  EXPECT_EQ(show("%%e_REMOTE_ADDR%% %%E_REMOTE_ADDR%% %%COOKIE_theme%%\n"),
            "127.0.0.1 127.0.0.1 &#34;dark&#34;&gt;&lt;x&gt;\n");
  EXPECT_EQ(show("%%e_HTTP_USER_AGENT%%\n"), "&#34;&gt;&lt;script&gt;alert(1)&lt;/script&gt;\n");
}

TEST_F(tpl_test, a_long_template_line_is_read_as_two) {
  std::string line(700, 'a');
  // No character is lost: 589 + 111 = 700, and each piece ends with its own newline.
  EXPECT_EQ(show(line + "\n"), std::string(589, 'a') + "\n" + std::string(111, 'a') + "\n");
}

TEST_F(tpl_test, includes_are_copied_unchanged) {
  work.write("tpl/part.inc", "<p>%%user%%</p>\n");
  EXPECT_EQ(show("%%include%%part.inc%%\nafter\n"), "<p>%%user%%</p>\nafter\n");
  // A missing include leaves a message with the full path in the page, and the template goes on
  // with its next line.
  std::string out = show("%%include%%gone.inc%%\nafter\n");
  EXPECT_EQ(out, "Include file missing {" + work.file("tpl/gone.inc") + "} <br>\nafter\n");
}

TEST_F(tpl_test, indent_lines_store_their_texts) {
  // Indent lines write nothing themselves. Level 12 is not stored, so it reads back empty, just
  // like level 3, which was never given.
  EXPECT_EQ(show("%%indent%%2%%<ul>%%</ul>%%\n%%indent%%12%%x%%y%%\n"), "");
  EXPECT_EQ(tpl_indent_open(2), "<ul>");
  EXPECT_EQ(tpl_indent_close(2), "</ul>");
  EXPECT_EQ(tpl_indent_open(3), "");
  EXPECT_EQ(tpl_indent_open(12), "");
}

TEST_F(tpl_test, blocks_collect_their_row) {
  EXPECT_EQ(show("a\n%%begin_item%%\n<tr>\n<td>%%x%%</td>\n%%end_item%%\nb\n"), "a\nb\n");
  // The rows are joined without their newlines, and %%x%% stays unreplaced so that it can be
  // filled in later for each row.
  EXPECT_EQ(tpl_item_block(), "<tr><td>%%x%%</td>");
  // An unclosed block swallows the rest.
  EXPECT_EQ(show("a\n%%begin_groups%%\nrow\n"), "a\n");
  EXPECT_EQ(tpl_groups_block(), "row");
  // The next template starts in the text state.
  EXPECT_EQ(show("c\n"), "c\n");
}

// A space becomes +, so a real + has to become %2b, or comp.lang.c++ would be read back with two
// spaces at its end. Bytes above 127 still give two hex digits, as \xff gives %ff.
TEST_F(tpl_test, url_encode_leaves_only_unreserved_characters) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"a b+c&d", "a+b%2bc%26d"},
      {"comp.lang.c++", "comp.lang.c%2b%2b"},
      {"\"><#\t~x_y-z", "%22%3e%3c%23+~x_y-z"},
      {"\x01\xff", "%01%ff"},
  };
  for (const Case& c : cases) EXPECT_EQ(url_encode(c.in), c.out) << c.in;
}

TEST_F(tpl_test, standard_links_carry_encoded_values_inside_their_quotes) {
  query("group=comp.lang.c%2B%2B");
  set_utag("bob example.com");
  std::string subscribe = show("%%b_subscribe%%\n");
  // The token is not known beforehand, so it is read back after the page has been rendered. The &
  // signs are written &amp; because the link stands inside an HTML attribute.
  EXPECT_EQ(subscribe, "/cgi-bin/torvaweb?cmd=r_subscribe&amp;group=comp.lang.c%2b%2b&amp;utag=bob+example.com&amp;csrf=" +
                           tpl_var_get("csrf") + "\n");
  EXPECT_EQ(tpl_var_get("csrf").size(), 32u);
  EXPECT_EQ(show("%%b_topgroups%%\n"), "/cgi-bin/torvaweb?cmd=user&amp;utag=bob+example.com\n");

  // The same group value is shown in two ways: percent-encoded in the link, where a raw quote
  // would end the href, and HTML-escaped in the text.
  query("group=%22%3E%3Cscript%3Ex%3C/script%3E&utag=%22%3E%3Cscript%3E");
  set_utag(cgi_query_var("utag"));
  std::string out = show("<a href=\"%%b_post%%\">%%group%%</a>\n");
  EXPECT_EQ(out,
            "<a href=\"/cgi-bin/torvaweb?cmd=post&amp;group=%22%3e%3cscript%3ex%3c%2fscript%3e&amp;"
            "utag=%22%3e%3cscript%3e\">&#34;&gt;&lt;script&gt;x&lt;/script&gt;</a>\n");
}

TEST_F(tpl_test, standard_variables_follow_the_request) {
  // This replaces the ini text from SetUp, so the templates line has to be given again.
  ini("templates " + work.file("tpl") + "\nsearch on\npop_host pop.example\n");
  set_utag("");
  // With an empty utag the top groups link leads to cmd=list; with a user set, as in the test
  // above, it is cmd=user.
  EXPECT_EQ(show("%%sort_order%% %%isquery%% [%%loggedin%%] %%pop_host%% %%b_topgroups%%\n"),
            "Thread TRUE [] pop.example /cgi-bin/torvaweb?cmd=list&amp;utag=\n");
  EXPECT_EQ(show("%%b_search%%\n"), "/cgi-bin/torvaweb?cmd=f_search&amp;utag=\n");
  EXPECT_NE(show("%%copyright%%\n").find("TORVAWEB 5.1a-beta6"), std::string::npos);
}

// top picks a file and tpl a subdirectory with its own top.tpl. A name that is not plain falls
// back to the ordinary top page; %5C arrives as a backslash.
TEST_F(tpl_test, top_and_tpl_are_plain_names_only) {
  work.write("notes.txt", "secret notes\n");
  work.write("tpl/top.tpl", "the top page\n");
  work.write("tpl/t/top.tpl", "the t top page\n");
  work.write("tpl/other.tpl", "another top\n");
  struct Case {
    const char* query;
    const char* out;
  } cases[] = {
      {"top=../../notes.txt", "the top page\n"},
      {"top=other.tpl", "another top\n"},
      {"tpl=t", "the t top page\n"},
      {"tpl=../x", "the top page\n"},
      {"tpl=a:b", "the top page\n"},
      {"tpl=a%5Cb", "the top page\n"},
      {"tpl=..", "the top page\n"},
  };
  for (const Case& c : cases) {
    // The request is not reset between cases, so each parse has to drop the last query: tpl=t must
    // not still see top=other.tpl.
    query(c.query);
    page_start();
    r_list();
    EXPECT_EQ(page_text(), c.out) << c.query;
  }
}

TEST_F(tpl_test, a_missing_template_says_where_it_was_looked_for) {
  page_start();
  tpl_show("none.tpl");
  std::string out = page();
  std::string path = work.file("tpl/none.tpl");
  EXPECT_NE(out.find("Cannot open {" + path +
                     "} check your templates setting in torvaweb.ini is correct and that this file "
                     "is readable by the web server user code \n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("No such file or directory<br>"), std::string::npos);
}

TEST_F(tpl_test, open_template_builds_a_body_without_escaping) {
  work.write("tpl/body.tpl", "Hello %%who%%\n%%ifdef%%who%%\nA & B <c>\n%%endif%%\n");
  tpl_var_set("who", "Tom & \"Jerry\"");
  // The text is returned, not written to the page. Each shown line keeps its own newline and gets
  // a second one, while the directive lines add nothing.
  EXPECT_EQ(open_template("body.tpl"), "Hello Tom & \"Jerry\"\n\nA & B <c>\n\n");
  page_start();
  // A missing file returns an empty string, and the message goes to the page, hence the capture
  // started just before.
  EXPECT_EQ(open_template("gone.tpl"), "");
  EXPECT_NE(page().find("Cannot open template {"), std::string::npos);
}

}  // namespace
