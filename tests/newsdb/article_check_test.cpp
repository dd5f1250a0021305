// Article checks: heads peers refuse are named, odd but legal ones pass.
#include "newsdb/article_check.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/str.h"

namespace {

// Feeds article texts to article_fault and compares the one fault it names, or none, with the
// expected words. HEAD is a faultless set of header lines without the closing empty line; with
// appends extra lines, that empty line and a body, and fault_of turns the text into a
// string_object and the answer into a string. The stored flag selects the milder check for
// articles that are here already.
constexpr const char* HEAD =
    "Path: peer!poster\r\n"
    "From: Poster <p@example.org>\r\n"
    "Newsgroups: misc.test,alt.test\r\n"
    "Subject: a subject\r\n"
    "Message-ID: <id@example.org>\r\n"
    "Date: Tue, 4 Jan 2022 10:00:00 GMT\r\n";

// The fault of HEAD with `extra` lines added, then the empty line and the body.
std::string fault_of(const std::string& text, int stored = 0) {
  string_object* item = str_new();
  // The length is passed along because some texts hold a NUL byte, at which a plain C string would
  // end.
  str_set_bytes(item, text.data(), long(text.size()));
  const char* f = article_fault(item, stored);
  // No fault is a null pointer and becomes an empty string; the text is copied before the item is
  // freed.
  std::string result = f ? f : "";
  str_free(item);
  return result;
}

// Each line in extra must bring its own CRLF, since only the closing empty line is added here.
std::string with(const std::string& extra, const std::string& body = "a body\r\n") {
  return HEAD + extra + "\r\n" + body;
}

TEST(ArticleCheck, FaultsPeersRefuseAreNamed) {
  struct Case {
    const char* what;
    // Cases about Newsgroups capitals or a leading continuation put their line first instead of
    // using with alone: after HEAD, a second Newsgroups would be a duplicate and the folded line
    // would simply continue Date.
    std::string text;
    // The match is exact: 8-bit and control bytes in a quoted name show as ?, and quoted text
    // stops at 60 characters, so 100 w's come back as 60.
    std::string fault;
  } cases[] = {
      {"NUL in the body", with("", std::string("a\0b\r\n", 5)), "Article holds a NUL byte"},
      {"NUL in a header", with(std::string("X-Note: a\0b\r\n", 13)), "Article holds a NUL byte"},
      {"bare CR", with("X-Note: a\rb\r\n"), "Header holds a bare CR or LF"},
      {"bare LF", with("X-Note: a\nb\r\n"), "Header holds a bare CR or LF"},
      {"no colon", with("just words\r\n"), "Header line without a colon {just words}"},
      {"blank in the name", with("X Bad: 1\r\n"), "Bad header name {X Bad}"},
      {"blank before the colon", with("Subject : x\r\n"), "Bad header name {Subject }"},
      {"empty name", with(": value\r\n"), "Bad header name {}"},
      {"8-bit name", with("X-N\xe4me: v\r\n"), "Bad header name {X-N?me}"},
      {"control byte in the name", with("X-\x01: v\r\n"), "Bad header name {X-?}"},
      {"continuation first", " folded: x\r\n" + with(""), "Bad header name { folded}"},
      {"two Subjects, any case", with("SUBJECT: again\r\n"), "Duplicate Subject header"},
      {"two Message-IDs", with("Message-Id: <other@example.org>\r\n"), "Duplicate Message-ID header"},
      {"two Froms", with("From: other@example.org\r\n"), "Duplicate From header"},
      {"two Newsgroups", with("Newsgroups: misc.test\r\n"), "Duplicate Newsgroups header"},
      {"two References", with("References: <a@b>\r\nreferences: <c@d>\r\n"),
       "Duplicate References header"},
      {"two Injection-Dates", with("Injection-Date: x\r\nInjection-Date: y\r\n"),
       "Duplicate Injection-Date header"},
      {"a capital in a group", "Newsgroups: misc.test, Alt.Test\r\n\r\nx\r\n",
       "Upper-case group name in Newsgroups header {Alt.Test}"},
      {"a long line is cut", with(std::string(100, 'w') + "\r\n"),
       "Header line without a colon {" + std::string(60, 'w') + "}"},
  };
  for (const Case& c : cases) EXPECT_EQ(fault_of(c.text), c.fault) << c.what;
}

// Absent headers are no fault here, as the text with no head at all passes. Header rules end at
// the empty line, so the same bad lines are accepted in a body.
TEST(ArticleCheck, OddButLegalHeadsPass) {
  struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"plain", with("")},
      {"folded lines", with("References: <a@b>\r\n\t<c@d>\r\nX-Face: abc\r\n  def\r\n")},
      {"headers that may repeat", with("Received: a\r\nReceived: b\r\nComments: x\r\nComments: y\r\n"
                                       "X-Trace: 1\r\nX-Trace: 2\r\nKeywords: k\r\nKeywords: l\r\n")},
      {"mail's address headers twice", with("To: a@b\r\nTo: c@d\r\nCc: e@f\r\ncc: g@h\r\n")},
      {"empty values", with("Keywords:\r\nSummary: \r\n")},
      {"odd names", with("X-Foo_Bar.Baz~1: v\r\nX-!#$%&'*+-^`|: v\r\n")},
      {"a colon inside the value", with("X-Time: 10:00:00\r\n")},
      {"8-bit value", with("X-Note: caf\xc3\xa9\r\n")},
      {"upper case outside Newsgroups", with("Followup-To: Poster\r\nDistribution: World\r\n")},
      {"no empty line", HEAD},
      {"no head at all", "\r\nbody\r\n"},
      {"body lines that look like faults", with("", "no colon here\r\nX Bad: 1\r\nSubject: x\r\n")},
  };
  for (const Case& c : cases) EXPECT_EQ(fault_of(c.text), "") << c.what;
}

// An article stored here before is only held to a head that splits where it
// did: a rebuild or a copy loses nothing to a check made later.
TEST(ArticleCheck, StoredArticlesAreOnlyHeldToTheirLineEnds) {
  // Three things that are faults in a new article pass together here: a blank in a name, a second
  // Subject and a NUL in the body.
  EXPECT_EQ(fault_of(with("X Bad: 1\r\nSubject: again\r\n", std::string("a\0b\r\n", 5)), 1), "");
  EXPECT_EQ(fault_of("Newsgroups: Misc.Test\r\n\r\nx\r\n", 1), "");
  EXPECT_EQ(fault_of(with("X-Note: a\rb\r\n"), 1), "Header holds a bare CR or LF");
}

}  // namespace
