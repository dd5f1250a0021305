// The mail and header helpers of the feed runs: the MAIL FROM address of a
// From value, the RCPT addresses of a To value, and removing one header line
// from a head (or from a whole article file, never touching its body).
#include "mail/confirm.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/str.h"

namespace {

TEST(confirm, mail_address_takes_the_bracketed_or_the_first_at_word) {
  struct Case {
    const char* text;
    const char* address;
  };
  const Case cases[] = {
      {"Joe Poster <joe@example.org>", "<joe@example.org>"},
      {"joe@example.org (Joe Poster)", "<joe@example.org>"},
      {"\"Joe\" joe@example.org <real@example.org>", "<real@example.org>"},
      {"nobody at all", "<>"},
      {"", "<>"},
      // A folded From: the CR never reaches MAIL FROM.
      {"Joe\r\n <joe@example.org>", "<joe@example.org>"},
      {"joe@example.org\r\nRCPT TO:<victim@example.org>", "<joe@example.org>"},
      {"Joe\t<joe@example.org>", "<joe@example.org>"},
  };
  for (const Case& c : cases) EXPECT_STREQ(mail_address(c.text), c.address) << c.text;
}

TEST(confirm, mail_rcpt_n_counts_only_the_words_with_an_at) {
  const char* to = "Mod One <one@a.test>, two@b.test,three@c.test\r\n (Three)";
  EXPECT_STREQ(mail_rcpt_n(0, to), "<one@a.test>");
  EXPECT_STREQ(mail_rcpt_n(1, to), "<two@b.test>");
  EXPECT_STREQ(mail_rcpt_n(2, to), "<three@c.test>");
  EXPECT_STREQ(mail_rcpt_n(3, to), "");
  EXPECT_STREQ(mail_rcpt_n(0, ""), "");
  EXPECT_STREQ(mail_rcpt_n(0, "just words"), "");
}

TEST(confirm, header_remove_takes_the_first_line_that_begins_with_the_name) {
  struct Case {
    const char* name;
    const char* text;
    const char* left;
  };
  const Case cases[] = {
      {"Path:", "Path: a!b\r\nFrom: x\r\n", "From: x\r\n"},
      {"Path:", "From: x\r\nPath: a!b\r\nSubject: s\r\n", "From: x\r\nSubject: s\r\n"},
      // A name that merely ends in "Path:" is another header.
      {"Path:", "X-Path: a\r\nPath: b\r\n", "X-Path: a\r\n"},
      {"Path:", "X-Path: a\r\n", "X-Path: a\r\n"},
      // Only the first of two.
      {"Xref:", "Xref: h g:1\r\nXref: h g:2\r\n", "Xref: h g:2\r\n"},
      // The last line without its line end.
      {"Xref:", "From: x\r\nXref: h g:1", "From: x\r\n"},
      // The body of a whole article file is never searched.
      {"Xref:", "From: x\r\n\r\nXref: in the body\r\n", "From: x\r\n\r\nXref: in the body\r\n"},
      {"NNTP-Posting-Host:", "To: m@a\r\nNNTP-Posting-Host: h\r\n\r\nNNTP-Posting-Host: b\r\n",
       "To: m@a\r\n\r\nNNTP-Posting-Host: b\r\n"},
      // Exact comparison: the case counts.
      {"Path:", "path: a\r\n", "path: a\r\n"},
  };
  for (const Case& c : cases) {
    string_object* head = str_new();
    str_set(head, c.text);
    header_remove(head, c.name);
    EXPECT_EQ(std::string(str_data(head)), c.left) << c.name << " in " << c.text;
    str_free(head);
  }
}

}  // namespace
