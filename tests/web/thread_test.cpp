// Item rows: the short forms, the orders (date, subject, thread) in both
// directions, reply levels and indentation, keys that keep replies in their
// thread's block on long lists, search pages that keep the hits' order, and
// row values that stay text.
#include "web/thread.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/web/web_fixture.h"
#include "web/item_list.h"
#include "web/profile.h"

namespace {

struct thread_test : web_fixture {
  void SetUp() override {
    web_fixture::SetUp();
    profile_reset();
    item_list_reset();
    thread_search_mode_set(false);
    web_req().cgi_path = "/cgi-bin/torvaweb";
    item_win().group = "comp.test";
  }
  void TearDown() override {
    item_list_reset();
    thread_search_mode_set(false);
    profile_reset();
    web_fixture::TearDown();
  }
  void conf(const std::string& extra) { ini(allow_all_unless_given(extra)); }
  // An overview line: number, subject, message-id, references.
  static void add(long number, const std::string& subject, const std::string& mid, const std::string& refs = "",
                  const std::string& lines = "3") {
    item_add({std::to_string(number), subject, "a@b.c (A)", "Tue, 3 Mar 2026 09:05:01 +0000", mid, refs, lines});
  }
  // The rows written through the block; the page text after the header.
  std::string rows(const std::string& block, const std::vector<std::string>& before = {}) {
    bool header = !page_header_sent();
    page_start();
    send_header_once();
    for (const std::string& line : before) tpl_line(line);
    tpl_line("%%begin_item%%");
    tpl_line(block);
    tpl_line("%%end_item%%");
    std::string out = page();
    return header ? out.substr(out.find("\n\n") + 2) : out;
  }
  static std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
};

TEST_F(thread_test, short_forms) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {from_trim("bob@example.com (Bob Smith)"), "Bob Smith"},
      {from_trim("bob@example.com (Bob"), "Bob"},
      {from_trim("Bob Smith <bob@example.com>"), "Bob Smith "},
      {from_trim("  <bob@example.com>"), "bob@example.com"},
      {from_trim("bob@example.com extra"), "bob@example.com"},
      {from_trim("just a name"), "just a name"},
      {date_trim("Tue, 3 Mar 2026 09:05:01 +0000"), "3 Mar 2026"},
      {date_trim("3 Mar 2026 09:05:01"), "3 Mar 2026"},
      {date_trim("3 Mar"), "3 Mar"},
      {text_cut("abcdef", 4), "abcd*"},
      {text_cut("abcd", 4), "abcd"},
      {text_pad("7", 3), "7  "},
      {text_pad("1234", 3), "1234"},
      // Blanks would collapse in a table cell.
      {spaces_text(3), "&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
  EXPECT_EQ(ref_depth(""), 1);
  EXPECT_EQ(ref_depth("<a> <b>"), 3);
  EXPECT_EQ(ref_depth("<1> <2> <3> <4> <5> <6> <7> <8> <9> <10>"), 9);
  EXPECT_EQ(ref_depth("  <a>   <b>  "), 3);
  EXPECT_EQ(ref_depth("<1> <2> <3> <4> <5> <6> <7>"), 8);
  EXPECT_EQ(ref_depth("<1> <2> <3> <4> <5> <6> <7> <8>"), 9);
  conf("spaces &nbsp;\n");
  EXPECT_EQ(spaces_text(2), "&nbsp;&nbsp;");
}

TEST_F(thread_test, subjects_agree_without_a_lower_case_reply_prefix) {
  struct Case {
    const char *a, *b;
    bool equal;
  } cases[] = {
      {"re: X", "X", true},
      {"re:X", "X", true},
      {"Re: X", "X", false},
      {"RE: X", "X", false},
      {"123456789012345678901234567890", "123456789012345678901234567890 and more", true},
      {"12345678901234567890123456789", "123456789012345678901234567890", false},
  };
  for (const Case& c : cases) EXPECT_EQ(subject_equal(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

// sort_rev is a true/false key like any other.
TEST_F(thread_test, date_order_lists_newest_first_unless_sort_rev_is_false) {
  struct Case {
    const char* ini;
    const char* order;
  } cases[] = {
      {"sort_order date\n", "3|2|1|"},
      {"sort_order date\nsort_rev false\n", "1|2|3|"},
      {"sort_order Date\nsort_rev False\n", "1|2|3|"},
      {"sort_order date\nsort_rev off\n", "1|2|3|"},
      {"sort_order date\nsort_rev yes\n", "3|2|1|"},
  };
  for (const Case& c : cases) {
    conf(c.ini);
    item_list_reset();
    item_win().group = "comp.test";
    for (long n : {1, 2, 3}) add(n, "s" + std::to_string(n), "<" + std::to_string(n) + "@x>");
    std::string out;
    for (const std::string& l : lines_of(rows("%%item_n%%"))) out += l.substr(0, l.find(' ')) + "|";
    EXPECT_EQ(out, c.order) << c.ini;
  }
}

TEST_F(thread_test, two_items_are_sorted_too) {
  conf("sort_order date\n");
  add(7, "a", "<a@x>");
  add(8, "b", "<b@x>");
  EXPECT_EQ(rows("[%%item_n%%]"), "[8  ]\n[7  ]\n");
}

TEST_F(thread_test, subject_order_gathers_a_subject_after_its_first_item) {
  conf("sort_order subject\nsort_rev false\n");
  add(1, "X", "<1@x>");
  add(2, "Other", "<2@x>");
  add(3, "Re: X", "<3@x>");
  add(4, "re: X", "<4@x>");
  EXPECT_EQ(rows("%%h_subject%%"), "X\nre: X\nOther\nRe: X\n");
}

// A full list (1801 items, as a related search brings) of subjects that
// agree in many ways: each item's key is the key of the first earlier item
// whose subject is equal plus 1/(i+1), as the pairs of the list say.
TEST_F(thread_test, subject_order_on_a_full_list_follows_the_first_earlier_equal_subject) {
  conf("sort_order subject\n");
  const std::string forms[] = {"topic %d", "re: topic %d", "re:topic %d", "Re: topic %d",
                               "a subject thirty characters lo%d", "a subject thirty characters lo"};
  std::vector<std::string> subjects;
  for (int i = 0; i < 1801; i++) {
    char text[80];
    std::snprintf(text, sizeof text, forms[i % 6].c_str(), i % 37);
    subjects.push_back(text);
    add(i + 1, text, "<" + std::to_string(i) + "@x>");
  }
  std::vector<double> want(subjects.size());
  for (size_t i = 0; i < subjects.size(); i++) {
    want[i] = -double(i);
    for (size_t j = 0; j < i; j++) {
      if (subject_equal(subjects[i], subjects[j])) {
        want[i] = want[j] + 1.0 / double(i + 1);
        break;
      }
    }
  }
  rows("%%item_n%%");
  ASSERT_EQ(item_list().size(), subjects.size());
  for (size_t p = 0; p < item_list().size(); p++) {
    const item& it = item_list()[p];
    EXPECT_EQ(it.sort_key, want[size_t(it.number - 1)]) << it.number << " " << it.subject;
    if (p) {
      EXPECT_LE(item_list()[p - 1].sort_key, it.sort_key) << p;
    }
  }
}

// A row sets the variables its block names; after the block the table
// holds every variable of the last row, as a later template may show them.
TEST_F(thread_test, after_the_block_every_variable_of_the_last_row_is_set) {
  conf("sort_order date\nsort_rev false\n");
  add(1, "first subject", "<1@x>");
  add(2, "a second subject that runs on for more than thirty characters", "<2@x>", "<1@x>", "12");
  EXPECT_EQ(rows("%%item_n%%"), "1  \n2  \n");
  struct Case {
    const char* name;
    std::string value;
  } cases[] = {
      {"h_subject", "a second subject that runs on for more than thirty characters"},
      {"h_subject_30", "a second subject that runs on *"},
      {"h_message-id", "<2@x>"},
      {"h_lines", "12"},
      {"h_from_trim", "A"},
      {"h_date_trim", "3 Mar 2026"},
      {"b_item", "/cgi-bin/torvaweb?cmd=article&group=comp.test&item=2&utag="},
      {"h_group", "comp.test"},
      {"h_score", "NONE"},
  };
  for (const Case& c : cases) EXPECT_EQ(tpl_var_get(c.name), c.value) << c.name;
}

// The parent is the earliest item whose id is the last References word
// that any item has, the words split at blanks however many.
TEST_F(thread_test, the_parent_is_the_last_reference_the_list_holds) {
  add(1, "a", "<a@x>");
  add(2, "b", "<b@x>");
  add(3, "again a", "<a@x>");
  struct Case {
    const char* refs;
    int parent;
  } cases[] = {
      {"<a@x> <b@x>", 1},
      {"<b@x> <a@x>", 0},
      {"<b@x>  <gone@x>   ", 1},
      {"  <a@x>", 0},
      {"<gone@x>", -1},
      {"", -1},
      {"   ", -1},
      {"<a@x><b@x>", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(find_parent(c.refs), c.parent) << c.refs;
}

TEST_F(thread_test, a_reply_comes_right_after_its_parent_one_level_deeper) {
  conf("sort_order thread\n");
  add(1, "first", "<1@x>");
  add(2, "second", "<2@x>");
  add(3, "Re: first", "<3@x>", "<1@x>");
  add(4, "Re: first", "<4@x>", "<1@x> <3@x>");
  add(5, "Re: lost", "<5@x>", "<gone@x>");
  std::string out = rows("%%item_n%%%%arrows%%", {"%%indent%%1%%<ul>%%</ul>%%", "%%indent%%2%%<ol>%%</ol>%%"});
  // Newest thread first; the reply to a missing parent is its own thread.
  EXPECT_EQ(out, "<ul>5  \n2  \n1  \n<ol>3  -&gt;\n4  --&gt;\n</ol></ul>") << out;
}

TEST_F(thread_test, cycles_never_get_a_key_and_come_first) {
  conf("sort_order thread\nsort_rev false\n");
  add(1, "root", "<1@x>");
  add(2, "Re: a", "<2@x>", "<3@x>");
  add(3, "Re: b", "<3@x>", "<2@x>");
  std::vector<std::string> out = lines_of(rows("%%item_n%%"));
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[2], "1  ");
}

// Replies far down a long list, and replies to those, stay inside their
// root's thread: right after it, before the next root.
TEST_F(thread_test, replies_stay_in_their_thread_on_long_lists) {
  for (int size : {1590, 1801}) {
    for (const char* rev : {"", "sort_rev false\n"}) {
      conf(std::string("sort_order thread\n") + rev);
      item_list_reset();
      item_win().group = "comp.test";
      int roots = 20;
      for (int i = 0; i < size; i++) {
        std::string mid = "<" + std::to_string(i) + "@x>";
        if (i < roots) add(i + 1, "root", mid);
        else if (i < size - 10) add(i + 1, "plain", mid);
        else if (i < size - 5) add(i + 1, "Re: root", mid, "<" + std::to_string(i - (size - 10)) + "@x>");
        else
          add(i + 1, "Re: root", mid,
              "<" + std::to_string(i - (size - 5)) + "@x> <" + std::to_string(i - 5) + "@x>");
      }
      std::vector<std::string> out = lines_of(rows("%%h_message-id%% %%arrows%%"));
      ASSERT_EQ(out.size(), size_t(size));
      // Each reply's thread root is the nearest root row above it.
      std::string last_root;
      for (const std::string& row : out) {
        std::string mid = row.substr(0, row.find(' '));
        int n = std::atoi(mid.c_str() + 4);
        if (n < roots || n < size - 10) {
          last_root = mid;
          continue;
        }
        int root = n < size - 5 ? n - (size - 10) : n - (size - 5);
        EXPECT_EQ(last_root, "&lt;" + std::to_string(root) + "@x&gt;") << size << rev << " " << row;
      }
    }
  }
}

TEST_F(thread_test, indent_texts_only_for_level_one_still_show_the_depth) {
  conf("sort_order thread\n");
  add(1, "a", "<1@x>");
  add(2, "Re: a", "<2@x>", "<1@x>");
  EXPECT_EQ(rows("%%item_n%%[%%arrows%%][%%spaces%%]", {"%%indent%%1%%<ul>%%</ul>%%"}),
            "<ul>1  [][]\n2  [-&gt;][&nbsp;&nbsp;&nbsp;&nbsp;]\n</ul>");
}

TEST_F(thread_test, search_pages_keep_the_hits_order_and_show_the_hits_group) {
  conf("allow comp.*\n");
  add(5, "b", "<5@x>", "<1@x>");
  item_list().back().group = "comp.lang.c:42";
  item_list().back().score = "77";
  add(9, "a", "<9@x>");
  item_list().back().group = "alt.secret:3";
  add(1, "c", "<1@x>");
  thread_search_mode_set(true);
  EXPECT_EQ(rows("%%h_group%% %%item_n%% %%h_score%% [%%arrows%%]%%b_item%%", {"%%indent%%1%%<ul>%%</ul>%%"}),
            "comp.lang.c 42  77 []/cgi-bin/torvaweb?cmd=article&amp;group=comp.lang.c&amp;item=42&amp;utag=\n"
            "comp.test 1   NONE []/cgi-bin/torvaweb?cmd=article&amp;group=comp.test&amp;item=1&amp;utag=\n");
}

TEST_F(thread_test, row_values_from_the_overview_show_as_text) {
  conf("sort_order date\n");
  set_utag("bob x");
  add(7, "<b>subject</b>", "<m@x>", "", "<img src=x onerror=alert(1)>");
  item_list().back().from = "\"Eve\" <eve@x>";
  EXPECT_EQ(rows("%%item_n%%|%%h_subject%%|%%h_lines%%|%%h_from_trim%%|%%b_item%%"),
            "7  |&lt;b&gt;subject&lt;/b&gt;|&lt;img src=x onerror=alert(1)&gt;|&#34;Eve&#34; |"
            "/cgi-bin/torvaweb?cmd=article&amp;group=comp.test&amp;item=7&amp;utag=bob+x\n");
}

// Subjects and From names in encoded words, as most news and mail
// programs write anything but ASCII: the rows show them decoded, cut on
// whole characters, and still as text.
TEST_F(thread_test, encoded_subjects_and_names_show_decoded_and_as_text) {
  conf("sort_order date\n");
  add(7, "=?UTF-8?Q?caf=C3=A9_cr=C3=A8me_br=C3=BBl=C3=A9e_au_d=C3=A9jeuner_du_dimanche?=", "<m@x>");
  item_list().back().from = "=?ISO-8859-1?Q?Jos=E9?= <jose@example.org>";
  add(8, "=?UTF-8?B?PHNjcmlwdD5hbGVydCgxKTwvc2NyaXB0Pg==?=", "<n@x>");
  item_list().back().from = "=?koi8-r?B?8NLJ18XU?= <ivan@example.org>";
  EXPECT_EQ(rows("%%item_n%%|%%h_subject%%|%%h_subject_30%%|%%h_from%%|%%h_from_trim%%"),
            "8  |&lt;script&gt;alert(1)&lt;/script&gt;|&lt;script&gt;alert(1)&lt;/script&gt;|"
            "=?koi8-r?B?8NLJ18XU?= &lt;ivan@example.org&gt;|=?koi8-r?B?8NLJ18XU?= \n"
            "7  |café crème brûlée au déjeuner du dimanche|café crème brûlée au déjeuner *|"
            "José &lt;jose@example.org&gt;|José \n");
  EXPECT_EQ(text_cut("déjà vu", 4), "déjà*");
  EXPECT_EQ(text_cut("déjà", 4), "déjà");
}

}  // namespace
