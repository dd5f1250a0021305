// The page text routines: escaping (JIS runs only in an iso-2022-jp
// article), the display line with its wrapping and links, and the paragraph
// formatter.
#include "web/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/web/web_fixture.h"

namespace {

using text_test = web_fixture;

const std::string esc = "\x1b";

TEST_F(text_test, html_escape_turns_the_four_characters_into_entities) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"<a&\"", "&lt;a&amp;&#34;"},
      {"a > b 'c' é", "a &gt; b 'c' é"},
      {"", ""},
      {"plain text only", "plain text only"},
      {"<<>>", "&lt;&lt;&gt;&gt;"},
      {"ends in &", "ends in &amp;"},
      {std::string(5000, 'x') + "\"" + std::string(5000, 'y'), std::string(5000, 'x') + "&#34;" + std::string(5000, 'y')},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(html_escape(c.in), c.out) << c.in.substr(0, 40);
    std::string appended = "kept ";
    html_escape_to(appended, c.in);
    EXPECT_EQ(appended, "kept " + c.out);
  }
}

TEST_F(text_test, line_end_find_gives_the_first_cr_or_lf) {
  struct Case {
    std::string text;
    size_t from, want;
  } cases[] = {
      {"abc\r\ndef", 0, 3},
      {"abc\ndef\r", 0, 3},
      {"abc\rdef\n", 0, 3},
      {"abc\r\ndef\r\n", 5, 8},
      {"no end", 0, std::string::npos},
      {"", 0, std::string::npos},
      {"ab\n", 3, std::string::npos},
      {"ab\n", 9, std::string::npos},
      {"\n", 0, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(line_end_find(c.text, c.from), c.want) << c.text << " from " << c.from;
}

TEST_F(text_test, jis_runs_pass_unescaped_only_in_a_jis_article) {
  struct Case {
    bool jis;
    std::string in;
    std::string out;
  } cases[] = {
      // A run holding '<' and '&' is unchanged; escaping resumes after ESC ( B.
      {true, "a<" + esc + "$B<&\"" + esc + "(B<&", "a&lt;" + esc + "$B<&\"" + esc + "(B&lt;&amp;"},
      // Any escape ends the run: ESC ( J ends it for the browser too.
      {true, esc + "$B<" + esc + "(J<", esc + "$B<" + esc + "(J&lt;"},
      // Outside an iso-2022-jp article a run is text like any other.
      {false, esc + "$B<&" + esc + "(B", esc + "$B&lt;&amp;" + esc + "(B"},
  };
  for (const Case& c : cases) {
    text_jis_set(c.jis);
    EXPECT_EQ(html_escape(c.in), c.out);
  }
}

TEST_F(text_test, wrap_display_breaks_at_the_first_blank_past_the_column) {
  ini("wrap_text 20\n");
  std::string letters(50, 'x');
  EXPECT_EQ(wrap_display(letters), letters);
  EXPECT_EQ(wrap_display("aaaaaaaaaa bbbbbbbbbb cccccccccc dddddddddd\r"),
            "aaaaaaaaaa bbbbbbbbbb\ncccccccccc dddddddddd\r");
  // A line end starts the count again.
  EXPECT_EQ(wrap_display("aaaaaaaaaa bbbbbbbbbb\rcccccccccc dddddddddd"),
            "aaaaaaaaaa bbbbbbbbbb\rcccccccccc dddddddddd");
}

TEST_F(text_test, add_br_marks_every_line_end_and_the_end) {
  ini("wrap_text 20\nadd_br true\n");
  EXPECT_EQ(wrap_display("short line"), "short line<br>");
  EXPECT_EQ(wrap_display("short\r"), "short<br>\r");
  EXPECT_EQ(wrap_display("aaaaaaaaaa bbbbbbbbbb cccccccccc\r"),
            "aaaaaaaaaa bbbbbbbbbb<br>\ncccccccccc<br>\r");
  ini("add_br true\n");
  EXPECT_EQ(wrap_display("no wrap column"), "no wrap column");
}

TEST_F(text_test, display_line_escapes_and_marks_links) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"mail bob@example.com now", "mail <a href=\"mailto:bob@example.com\">bob@example.com</a> now"},
      {"see http://a.example/x?y=1&z=2 there",
       "see <a href=\"http://a.example/x?y=1&amp;z=2\">http://a.example/x?y=1&amp;z=2</a> there"},
      {"<b>bold</b>", "&lt;b&gt;bold&lt;/b&gt;"},
      // A URL holding '@' is one web link, not a mail link with a link inside.
      {"get http://user@host.example/f", "get <a href=\"http://user@host.example/f\">http://user@host.example/f</a>"},
  };
  for (const Case& c : cases) EXPECT_EQ(display_line(c.in), c.out) << c.in;
}

TEST_F(text_test, a_quote_in_a_link_run_stays_inside_its_href) {
  std::string out = display_line("see http://a\"onmouseover=\"x");
  EXPECT_EQ(out, "see <a href=\"http://a&#34;onmouseover=&#34;x\">http://a&#34;onmouseover=&#34;x</a>");
  EXPECT_EQ(out.find("onmouseover=\""), std::string::npos);
  out = display_line("x\"@y\"onclick=\"z");
  EXPECT_EQ(out.find("onclick=\""), std::string::npos) << out;
}

TEST_F(text_test, links_stop_at_markup_the_wrapping_put_in) {
  ini("wrap_text 10\nadd_br true\n");
  std::string out = display_line("http://a.example/x\r");
  EXPECT_EQ(out, "<a href=\"http://a.example/x\">http://a.example/x</a><br>\r");
}

TEST_F(text_test, jis_lines_get_no_links) {
  std::string line = "mail " + esc + "$B$3" + esc + "(B bob@example.com";
  EXPECT_EQ(links_mark(line), line);
}

std::vector<std::string> formatted;
void collect(const char* line) { formatted.push_back(line); }

TEST_F(text_test, paragraph_format_reflows_and_keeps_quote_markers) {
  struct Case {
    const char* in;
    int width;
    std::vector<std::string> out;
  } cases[] = {
      {"> one two three\r\n> four five six seven", 20, {"> one two three four", "> five six seven"}},
      // A quoted paragraph and an unquoted one stay two.
      {"> a b\r\nc d\r\n", 20, {"> a b", "c d"}},
      // An empty line stays a paragraph break.
      {"one\r\ntwo\r\n\r\nthree", 20, {"one two", "", "three"}},
      // The width is at least 5.
      {"aa bb cc", 1, {"aa bb", "cc"}},
  };
  for (const Case& c : cases) {
    formatted.clear();
    paragraph_format(collect, c.in, c.width);
    EXPECT_EQ(formatted, c.out) << c.in;
  }
}

TEST_F(text_test, display_out_writes_one_escaped_line) {
  page_start();
  display_out("a<b\r\nrest");
  std::string out = page();
  EXPECT_EQ(out.substr(out.find("\n\n") + 2), "a&lt;b\n");
}

}  // namespace
