/*
 * Exercises the two steps that give an article its stored head. item_head_rewrite walks the header
 * lines, leaves out Xref, Path and Relay-Version, and returns a separate head with our Path, Xref
 * and, if configured, Lines added, closed by an empty line. head_replace then puts such a head in
 * front of the article's existing body, in place. It works by length, so a body may hold NUL
 * bytes. The last test runs both steps in sequence on one article.
 */
#include "newsdb/head_rewrite.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/hooks.h"
#include "lib/str.h"
#include "tests/support/line_count_hook.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_config.h"
#include "tests/support/tmpdir.h"

namespace {

constexpr const char* PATH = "Path: me!a!b\r\n";
constexpr const char* XREF = "Xref: me misc.test:7\r\n";

// Owns one string for the scope of a test. Filling it by length keeps NUL bytes. Use it in place,
// since a copied holder would free the same string again.
struct item_holder {
  string_object* s = str_new();
  explicit item_holder(const std::string& text) { str_set_bytes(s, text.data(), long(text.size())); }
  ~item_holder() { str_free(s); }
  std::string text() const { return std::string(str_view(s)); }
};

class HeadRewrite : public ::testing::Test {
 protected:
  temp_dir dir;
  void SetUp() override { test_config(dir); }
  void TearDown() override { test_config(dir); }
};

TEST_F(HeadRewrite, DropsServerHeadersAndAppendsOurs) {
  struct Case {
    const char* label;
    std::string head;
    const char* xref;
    std::string expected;
  } cases[] = {
      {"xref, path and a folded relay-version go",
       "XREF: old misc.test:1\r\n"
       "Path: a!b\r\n"
       "Relay-Version: version B 2.10\r\n"
       "\tsite old\r\n"
       "From: f@h\r\n"
       "Subject: s\r\n"
       " folded\r\n",
       XREF, std::string("From: f@h\r\nSubject: s\r\n folded\r\n") + PATH + XREF + "\r\n"},
      {"a folded path takes its continuations along",
       "Path: a\r\n !b\r\n\t!c\r\nFrom: f@h\r\n", XREF,
       std::string("From: f@h\r\n") + PATH + XREF + "\r\n"},
      {"an empty xref adds no line", "From: f@h\r\nxref: x y:1\r\n", "",
       std::string("From: f@h\r\n") + PATH + "\r\n"},
      {"look-alike names stay", "Path-Info: kept\r\nX-Xref: kept\r\n", XREF,
       std::string("Path-Info: kept\r\nX-Xref: kept\r\n") + PATH + XREF + "\r\n"},
  };
  // Header names match whatever their letter case and up to the colon, so "XREF:" goes and
  // "Path-Info:" stays. A dropped header takes along the following lines that start with a space
  // or tab.
  for (auto& c : cases) {
    item_holder item(c.head + "\r\nbody line\r\n");
    string_object* out = item_head_rewrite(item.s, c.xref, PATH);
    EXPECT_EQ(std::string(str_view(out)), c.expected) << c.label;
  }
}

// The rewrite also edits the caller's article: the name is respelled there too, while the same
// words inside a subject or the body are left alone.
TEST_F(HeadRewrite, MessageIdNameIsRespelledInTheArticle) {
  item_holder item("message-ID: <m@h>\r\nSubject: a message-id: in text\r\n\r\nmessage-id: body\r\n");
  string_object* out = item_head_rewrite(item.s, XREF, PATH);
  EXPECT_EQ(std::string(str_view(out)),
            std::string("Message-ID: <m@h>\r\nSubject: a message-id: in text\r\n") + PATH + XREF + "\r\n");
  EXPECT_EQ(item.text(), "Message-ID: <m@h>\r\nSubject: a message-id: in text\r\n\r\nmessage-id: body\r\n");
}

TEST_F(HeadRewrite, WalkEndsAtALineWithoutCrLf) {
  // The unfinished Subject line is left out, yet our Path and the closing empty line still follow.
  item_holder item("From: f@h\r\nSubject: no line end");
  string_object* out = item_head_rewrite(item.s, "", PATH);
  EXPECT_EQ(std::string(str_view(out)), std::string("From: f@h\r\n") + PATH + "\r\n");
}

TEST_F(HeadRewrite, LinesHeaderIsAddedWhenAskedAndMissing) {
  struct Case {
    const char* settings;
    const char* head;
    const char* lines;
  } cases[] = {
      {"LINES_ADD true\n", "From: f@h\r\n", "Lines: 3\r\n"},
      {"LINES_ADD true\n", "From: f@h\r\nLines: 9\r\n", ""},
      {"", "From: f@h\r\n", ""},
  };
  for (const auto& c : cases) {
    // Applied anew for each case so that LINES_ADD does not carry over. The 3 is counted from the
    // body, whereas an existing Lines header stays even though its 9 disagrees.
    test_config(dir, c.settings);
    item_holder item(std::string(c.head) + "\r\none\r\ntwo\r\nthree\r\n");
    string_object* out = item_head_rewrite(item.s, XREF, PATH);
    EXPECT_EQ(std::string(str_view(out)), std::string(c.head) + PATH + XREF + c.lines + "\r\n")
        << c.settings << c.head;
  }
}

TEST_F(HeadRewrite, ReplaceKeepsTheBodyByteForByte) {
  static constexpr char raw_body[] = "\r\n\r\nbody\0with nul\r\n\r\nmore\r\n";
  // The explicit size, less the final terminator, carries the embedded NUL along; a C string would
  // end there.
  const std::string body(raw_body, sizeof raw_body - 1);
  struct Case {
    std::string new_head;
  } cases[] = {
      {"A: 1\r\n\r\n"},
      {"Subject: a much longer head than before\r\nFrom: x@y\r\nPath: p\r\n\r\n"},
      {"From: old@h\r\nSubject: s\r\n\r\n"},  // same length
  };
  for (const auto& c : cases) {
    item_holder item("From: old@h\r\nSubject: s" + body);
    item_holder head(c.new_head);
    ASSERT_EQ(head_replace(item.s, head.s), 1);
    // Taking off 4 drops the new head's own CRLF CRLF, as body already begins with one. The second
    // empty line, inside the body, must not be taken for the end of the head.
    std::string expected = c.new_head.substr(0, c.new_head.size() - 4) + body;
    EXPECT_EQ(item.text(), expected);
    EXPECT_EQ(str_data(item.s)[str_len(item.s)], '\0');
  }
}

TEST_F(HeadRewrite, ReplaceRefusesTextsWithoutEmptyLine) {
  struct Case {
    std::string item;
    std::string new_head;
    const char* log;
  } cases[] = {
      {"From: a\r\nno body\r\n", "A: 1\r\n\r\n", "item: No body for item, junking it\n"},
      {"From: a\r\n\r\nbody\r\n", "A: 1\r\n", "item: no new body for item, junking it\n"},
  };
  for (const auto& c : cases) {
    log_capture log;
    item_holder item(c.item);
    item_holder head(c.new_head);
    // Both texts must be searched for their empty line before the article is touched, since a
    // refusal has to leave it unchanged.
    EXPECT_EQ(head_replace(item.s, head.s), 0);
    EXPECT_EQ(item.text(), c.item);
    EXPECT_NE(log.text().find(c.log), std::string::npos) << c.log;
  }
}

TEST_F(HeadRewrite, HugeHeadIsLoggedAndStillReplaced) {
  log_capture log;
  const std::string old_head = "X-Big: " + std::string(30000, 'b');
  item_holder item(old_head + "\r\n\r\nbody\r\n");
  item_holder head(std::string("A: 1\r\n\r\n"));
  EXPECT_EQ(head_replace(item.s, head.s), 1);
  EXPECT_EQ(item.text(), "A: 1\r\n\r\nbody\r\n");
  // Heads are measured without their CRLF CRLF: 7 + 30000 = 30007 for the old one and 4 for the
  // new, a difference of -30003. The article's 30017 adds 4 for the CRLF CRLF and 6 for the body.
  EXPECT_NE(log.text().find("HUGE: Huge total header found, warning 30007\n"), std::string::npos);
  EXPECT_NE(log.text().find("item: nlen hlen ilen diff 4 30007 30017 -30003 \n"), std::string::npos);
}

TEST_F(HeadRewrite, RewriteThenReplaceGivesTheStoredArticle) {
  item_holder item("Path: up!stream\r\nmessage-id: <s@h>\r\nSubject: t\r\n\r\nthe body\r\n");
  string_object* head = item_head_rewrite(item.s, XREF, "Path: me!up!stream\r\n");
  ASSERT_EQ(head_replace(item.s, head), 1);
  EXPECT_EQ(item.text(),
            "Message-ID: <s@h>\r\nSubject: t\r\nPath: me!up!stream\r\n"
            "Xref: me misc.test:7\r\n\r\nthe body\r\n");
}

}  // namespace
