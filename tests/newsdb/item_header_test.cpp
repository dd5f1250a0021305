#include "newsdb/item_header.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/str.h"
#include "tests/support/log_capture.h"

namespace {

constexpr const char* ARTICLE =
    "Path: a!b\r\n"
    "Subject: Hello there\r\n"
    "Subject-Line: other\r\n"
    "X-Folded: one\r\n"
    " Subject: not a header\r\n"
    "NoColon value\r\n"
    "Message-ID: junk <id@host> trailing\r\n"
    "\r\n"
    "Lines: 12\r\n"
    "Subject: in the body\r\n";

TEST(ItemHeader, NamesMatchWithOrWithoutColonInAnyCase) {
  struct Case {
    const char* name;
    const char* value;
  } cases[] = {
      {"Subject", "Hello there"},
      {"subject", "Hello there"},
      {"Subject:", "Hello there"},
      {"SUBJECT:", "Hello there"},
      {"Subject-Line", "other"},
      {"Subj", ""},           // the colon makes the name whole
      {"NoColon", ""},        // a line without a colon has no name
      {"Lines", ""},          // only in the body
      {"Path", "a!b"},
      {"X-Folded", "one Subject: not a header"},
      {"Message-ID", "<id@host>"},  // cut to the angle brackets
      {"Message-ID:", "<id@host>"},
      {"message-id", "junk <id@host> trailing"},  // only this spelling is cut
  };
  for (const auto& c : cases) EXPECT_STREQ(item_header(ARTICLE, c.name), c.value) << c.name;
}

TEST(ItemHeader, StringObjectsAreReadLikeTexts) {
  string_object* item = str_new();
  str_set(item, ARTICLE);
  EXPECT_STREQ(item_header(item, "subject"), "Hello there");
  EXPECT_STREQ(item_header(item, "Lines:"), "");
  str_free(item);
}

TEST(ItemHeader, LookupsNeverReachTheBody) {
  struct Case {
    const char* text;
    const char* name;
    const char* value;
  } cases[] = {
      // No Subject in the head: the one in the body is not found.
      {"From: a@b\r\n\r\nSubject: body\r\n", "Subject", ""},
      // LF line ends: the empty line still ends the head.
      {"From: a@b\nX: y\n\nSubject: body\n", "Subject", ""},
      {"From: a@b\nX: y\n\nSubject: body\n", "X", "y"},
      // A last header whose fold is a line of blanks stops at the empty line.
      {"Subject: a\r\n  \r\n\r\nbody: b\r\n", "Subject", "a"},
      // The body starts with blanks: that is no continuation.
      {"Subject: a\r\n\r\n  indented\r\n", "Subject", "a"},
      {"", "Subject", ""},
      {"\r\nSubject: body\r\n", "Subject", ""},
  };
  for (const auto& c : cases) EXPECT_STREQ(item_header(c.text, c.name), c.value) << c.text;
}

TEST(HeaderValue, UnfoldsAndCleansValues) {
  struct Case {
    const char* line;
    const char* value;
  } cases[] = {
      {"Subject: a\tb\r\n", "a b"},
      {"Subject: \t  lead\r\n", "lead"},
      {"Subject: kept  \r\nFrom: x\r\n", "kept  "},
      {"Subject:", ""},
      {"Subject:\r\n\r\n", ""},
      {"References: <a@b>\r\n\t<c@d>\r\n\r\n", "<a@b> <c@d>"},
      // A folded Subject keeps one blank between its words.
      {"Subject: two\r\n words\r\n", "two words"},
      {"Subject: two\r\n\t \t words\r\nFrom: x\r\n", "two words"},
      {"Subject: a\r\n b\r\n\tc\r\n", "a b c"},
      {"Subject:\r\n\tfirst\r\n", "first"},
      // A line of blanks inside a fold adds nothing.
      {"Subject: a\r\n \r\n b\r\n", "a b"},
      {"Subject: a\r\n \r\n\r\n b\r\n", "a"},
      // A lone CR or a bare LF ends the value.
      {"Subject: a\rb\r\n", "a"},
      {"Subject: a\nFrom: b\n", "a"},
      {"Subject: a\n b\n", "a b"},
      {"Subject: end of text", "end of text"},
      // The colon must be on the line itself.
      {"NoColonLine\r\nFrom: x\r\n", "FSRV-ERROR"},
      {"no colon at all", "FSRV-ERROR"},
  };
  for (const auto& c : cases) EXPECT_STREQ(header_value(c.line), c.value) << c.line;
}

TEST(HeaderValue, StopsAtTenThousandCharacters) {
  std::string line = "Subject: " + std::string(12000, 'x') + "\r\n";
  EXPECT_EQ(std::string(header_value(line.c_str())), std::string(HEADER_VALUE_MAX, 'x'));
  // A fold right at the limit adds no blank behind it.
  line = "Subject: " + std::string(HEADER_VALUE_MAX, 'y') + "\r\n z\r\n";
  EXPECT_EQ(std::string(header_value(line.c_str())), std::string(HEADER_VALUE_MAX, 'y'));
}

TEST(ItemHeader, LongNamesAreCutBeforeTheColonIsAdded) {
  std::string name(700, 'n');
  std::string text = std::string(598, 'n') + ": found\r\n\r\n";
  EXPECT_STREQ(item_header(text.c_str(), name.c_str()), "found");
}

TEST(GetAHeadRaw, SkipsTheRecordHeader) {
  struct Case {
    const char* raw;
    const char* name;
    const char* value;
  } cases[] = {
      {"~00000041:0000000042:000007:Subject: raw\r\nMessage-ID: <r@h>\r\n\r\nbody^", "Subject", "raw"},
      {"~00000041:0000000042:000007:Subject: raw\r\nMessage-ID: x <r@h>\r\n\r\nbody^", "Message-ID", "<r@h>"},
      // Older buckets have no gid field.
      {"~00000041:0000000042:Subject: old\r\n\r\nbody^", "subject", "old"},
      {"Subject: plain\r\n\r\n", "Subject", "plain"},
      {"~00000041:0000000042:000007:From: x\r\n\r\nSubject: body\r\n^", "Subject", ""},
  };
  for (const auto& c : cases) EXPECT_STREQ(getaheadraw(c.raw, c.name), c.value) << c.raw;
}

TEST(GetAHeadRaw, RecordHeaderWithoutColonsGivesNothing) {
  log_capture log;
  EXPECT_STREQ(getaheadraw("~00000041 garbage\r\n\r\n", "Subject"), "");
  EXPECT_NE(log.text().find("item: getaheadraw failed to find colons\n"), std::string::npos);
}

// A CR or LF that stands alone in a head would start a header of its own
// wherever the head is written out again (the store, a mail, a feed).
TEST(HeadBareLineEnd, OnlyCrLfPairsEndTheLinesOfAHead) {
  struct Case {
    std::string text;
    int bare;
  } cases[] = {
      {"Subject: a\r\nFrom: b\r\n\r\nbody\r\n", 0},
      {"Subject: inject\rBcc: x@y\r\n\r\nbody\r\n", 1},
      {"Subject: inject\nBcc: x@y\r\n\r\nbody\r\n", 1},
      {"Subject: a\r\nFrom: b\r\r\n\r\nbody\r\n", 1},
      {"Subject: a\r\n\nBcc: x@y\r\n\r\n", 1},  // a bare empty line does not end it
      {"Subject: ends in CR\r", 1},
      // The body may hold what it likes; an empty head has nothing to break.
      {"Subject: a\r\n\r\nline\rwith\nbare ends\r\n", 0},
      {"\r\nbody\rline\n", 0},
      {"", 0},
  };
  string_object* s = str_new();
  for (const Case& c : cases) {
    str_set_bytes(s, c.text.data(), long(c.text.size()));
    EXPECT_EQ(head_bare_line_end(s), c.bare) << c.text;
  }
  str_free(s);
}

}  // namespace
