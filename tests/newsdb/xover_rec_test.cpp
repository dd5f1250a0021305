/*
 * Checks the tab-separated overview record built for an article, plus the format list, the field
 * lookup and the xhdr values that rest on the same field table. Most tests pass head text and a
 * size through line(), split the record with fields() and compare parts by index. Part 0 is the
 * article number, so the field with index k is part k + 1. The field table follows the settings
 * and outlives a test, so configure() rebuilds it and TearDown returns it to the defaults.
 */
#include "newsdb/xover_rec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/hooks.h"
#include "lib/str.h"
#include "newsdb/item_access.h"
#include "newsdb/xover_cache.h"
#include "lib/log.h"
#include "tests/support/test_config.h"
#include "tests/support/tmpdir.h"

// What the record functions wrote to channels and to the log.
namespace {
std::string channel_text;
std::string log_text;
}  // namespace
// Defined outside the unnamed namespace so that calls from the linked units resolve here. Both
// sinks append, so a test must clear the string before the call whose output it compares.
void chan_puts(int, const char* text) { channel_text += text; }
void log_to_listeners(const char* line) { log_text += line; }

namespace {

// The headers stand in another order than the record's fields (From before Subject), so a match
// shows that the order comes from the field table and not from the head.
constexpr const char* HEAD =
    "Path: a!b\r\n"
    "From: Ann <ann@example.org>\r\n"
    "Newsgroups: misc.test\r\n"
    "Subject: hello world\r\n"
    "Date: Tue, 4 Jan 2022 10:00:00 GMT\r\n"
    "Message-ID: <1@example.org>\r\n"
    "References: <0@example.org>\r\n"
    "Lines: 10\r\n"
    "Xref: host misc.test:7\r\n";

class XoverRec : public ::testing::Test {
 protected:
  temp_dir dir;
  string_object* item = str_new();

  // The settings must be in place before xover_fields_init, since the extra fields are chosen from
  // them.
  void configure(const std::string& lines) {
    test_config(dir, lines);
    xover_fields_init();
  }
  // The size has to be set before xover_line, because the Bytes field is taken from it and not
  // from the text. The result is copied, so a test can keep it across later calls.
  std::string line(const std::string& text, int number, int size) {
    str_set(item, text.c_str());
    item_size_set(size);
    return std::string(str_view(xover_line(item, number)));
  }
  // Empty fields are kept: "3\t\t80" gives "3", "" and "80". A default record has 8 tabs and so 9
  // parts. The CR LF stays on the last part.
  static std::vector<std::string> fields(const std::string& record) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t tab; (tab = record.find('\t', start)) != std::string::npos; start = tab + 1)
      out.push_back(record.substr(start, tab - start));
    out.push_back(record.substr(start));
    return out;
  }
  void SetUp() override {
    configure("");
    log_level_set_value(L_INFO);
    // Cleared after configure(), so that a test does not find log lines from the setup.
    log_text.clear();
  }
  void TearDown() override {
    str_free(item);
    test_config(dir);
    xover_fields_init();
    xover_cache_reset();
  }
};

TEST_F(XoverRec, DefaultRecordHasSevenFieldsAndXref) {
  EXPECT_EQ(line(HEAD, 7, 2000),
            "7\thello world\tAnn <ann@example.org>\tTue, 4 Jan 2022 10:00:00 GMT\t"
            "<1@example.org>\t<0@example.org>\t2000\t10\tXref: host misc.test:7\r\n");
  EXPECT_EQ(xover_field_count(), 8);
}

TEST_F(XoverRec, BytesIsTheArticleSize) {
  // Neither the Lines value nor the line count nor a Bytes header changes it.
  struct Case {
    const char* text;
    int size;
    const char* bytes;
  } cases[] = {
      {"Subject: s\r\nLines: 10\r\n", 2000, "2000"},
      {"Subject: s\r\nLines: 10\r\n", 520, "520"},
      {"Subject: s\r\nLines: 10\r\n", 200000, "200000"},
      {"Subject: s\r\nBytes: 99\r\n", 700, "700"},
      {"Subject: s\r\n\r\nbody\r\nmore\r\n", 31, "31"},
      {"Subject: s\r\n", -5, "0"},
  };
  for (auto& c : cases) {
    auto f = fields(line(c.text, 1, c.size));
    ASSERT_EQ(f.size(), 9u) << c.text;
    EXPECT_EQ(f[XF_BYTES + 1], c.bytes) << c.text << " size " << c.size;
  }
  // Header-only groups change nothing.
  configure("HEADER_GROUPS *\n");
  EXPECT_EQ(fields(line("Subject: s\r\n", 1, 520))[XF_BYTES + 1], "520");
}

TEST_F(XoverRec, MissingHeadersGiveEmptyFields) {
  // A missing standard header leaves an empty field, but the extra field keeps its name: "Xref: "
  // with nothing after it.
  EXPECT_EQ(line("X-Other: x\r\n", 3, 80), "3\t\t\t\t\t\t80\t\tXref: \r\n");
  EXPECT_EQ(line("", 4, 0), "4\t\t\t\t\t\t0\t\tXref: \r\n");
}

// Message-Id is accepted beside Message-ID, although a lower-case subject does not fill Subject.
TEST_F(XoverRec, HeaderNamesMatchAsWritten) {
  struct Case {
    const char* text;
    int field;
    const char* value;
  } cases[] = {
      {"subject: lower\r\n", XF_SUBJECT, ""},           // case counts
      {"Message-Id: <old@x>\r\n", XF_MESSAGE_ID, "<old@x>"},
      {"Message-ID: <a@x>\r\n", XF_MESSAGE_ID, "<a@x>"},
      {"References: <1@x>\r\nReferences: <2@x>\r\n", XF_REFERENCES, "<2@x>"},  // the later one
      {"Lines: ten\r\n", XF_LINES, "ten"},               // as written
      {"Subject-Line: no\r\n", XF_SUBJECT, ""},
      {"Xref: h g:1\r\n", XF_EXTRA, "Xref: h g:1"},
  };
  for (auto& c : cases) {
    auto f = fields(line(c.text, 1, 10));
    ASSERT_EQ(f.size(), 9u) << c.text;
    std::string v = f[c.field + 1];
    // With the default settings the extra field is the last part, the one that carries the line
    // end. Its name is there even without a value, so there is enough to cut from.
    if (c.field == XF_EXTRA) v = v.substr(0, v.size() - 2);  // the CR LF
    EXPECT_EQ(v, c.value) << c.text;
  }
}

// Readers take Lines for the body's line count. A Lines header that gives a
// plain count is kept; one that gives none, or none at all, yields to the
// count the acceptance hands over; without a count the header stands as
// written (an overview built from a head alone).
TEST_F(XoverRec, LinesIsTheHeadersCountElseTheBodysLines) {
  struct Case {
    const char* text;
    int counted;  // xover_body_lines_set, -1 none
    const char* lines;
  } cases[] = {
      {"Lines: 10\r\n", 3, "10"},
      {"Lines:  12 \r\n", -1, "12"},
      {"Subject: s\r\n", 3, "3"},
      {"Subject: s\r\n", 0, "0"},
      {"Subject: s\r\n", -1, ""},
      {"Lines: ten\r\n", 4, "4"},
      {"Lines: ten\r\n", -1, "ten"},
      {"Lines: -5\r\n", 4, "4"},
      {"Lines: 12345678901\r\n", 4, "4"},
      {"Lines:\r\n", 4, "4"},
  };
  for (const Case& c : cases) {
    xover_body_lines_set(c.counted);
    auto f = fields(line(c.text, 1, 10));
    ASSERT_EQ(f.size(), 9u) << c.text;
    EXPECT_EQ(f[XF_LINES + 1], c.lines) << c.text << c.counted;
  }
  // The count stays set between records and TearDown does not touch it. Left at 4, it would fill
  // the Lines field that other tests expect to be empty.
  xover_body_lines_set(-1);
}

// Spaces around the digits are allowed, signs and trailing text are not. The ten-digit 1234567890
// gives -1 even though it would fit a 32-bit int.
TEST(XoverLinesValue, OnlyAPlainCountIsACount) {
  struct Case {
    const char* value;
    int count;
  } cases[] = {{"0", 0}, {"42", 42}, {" 7 ", 7}, {"123456789", 123456789}, {"1234567890", -1},
               {"", -1}, {"ten", -1}, {"4 lines", -1}, {"-1", -1}, {"+3", -1}, {"3.5", -1}};
  for (const Case& c : cases) EXPECT_EQ(xover_lines_value(c.value), c.count) << c.value;
}

// A repeated header takes its later value, so a walk that ran on into the body would turn "head"
// into "body". A bare LF pair ends the head as well.
TEST_F(XoverRec, WalkEndsAtTheFirstEmptyLine) {
  // Without a Subject the body still supplies nothing.
  struct Case {
    const char* text;
    const char* subject;
    const char* from;
  } cases[] = {
      {"Subject: s\r\nFrom: head\r\n\r\nFrom: body\r\n", "s", "head"},
      {"From: head\r\n\r\nSubject: body\r\nFrom: body\r\n", "", "head"},
      {"From: head\n\nFrom: body\n", "", "head"},
  };
  for (auto& c : cases) {
    auto f = fields(line(c.text, 1, 10));
    EXPECT_EQ(f[XF_SUBJECT + 1], c.subject) << c.text;
    EXPECT_EQ(f[XF_FROM + 1], c.from) << c.text;
  }
}

TEST_F(XoverRec, ValuesAreCleanedOfTabsAndLineEnds) {
  std::string rec = line("Subject: a\tb\r\n\tc\r\nFrom: x\r\n", 9, 10);
  auto f = fields(rec);
  // Nine parts show that the tab inside the Subject did not split it into two fields.
  ASSERT_EQ(f.size(), 9u) << rec;
  EXPECT_EQ(f[XF_SUBJECT + 1].find_first_of("\t\r\n"), std::string::npos);
  EXPECT_EQ(f[XF_SUBJECT + 1].substr(0, 3), "a b");
  EXPECT_EQ(f[XF_FROM + 1], "x");
  // The first CR of the whole record is the one in its closing CR LF, so no field holds another.
  EXPECT_EQ(rec.find('\r'), rec.size() - 2);
}

TEST_F(XoverRec, LongValuesAreCut) {
  std::string head = "Subject: " + std::string(30000, 's') + "\r\nFrom: f\r\n";
  auto f = fields(line(head, 1, 10));
  EXPECT_EQ(f[XF_SUBJECT + 1], std::string(10000, 's'));  // header values stop at 10000
  // The cut shortens the value alone; the walk still finds the header after it.
  EXPECT_EQ(f[XF_FROM + 1], "f");

  // xover_clean has its own limit of 20000, so the tab at position 25000 is cut off rather than
  // turned into a space.
  std::string clean = xover_clean((std::string(25000, 'c') + "\t").c_str());
  EXPECT_EQ(clean, std::string(20000, 'c'));
  EXPECT_STREQ(xover_clean("a\tb\rc\nd"), "a b c d");
}

// A name set without a colon, such as Foo, gives no field, yet it still displaces the default
// Xref: that setting alone leaves the seven standard fields.
TEST_F(XoverRec, ExtrasFollowTheConfiguration) {
  struct Case {
    const char* settings;
    const char* fmt_tail;  // LIST OVERVIEW.FMT after the seven names
    const char* record_tail;
    int count;
  } cases[] = {
      {"", "Xref:full\r\n.\r\n", "\t10\tXref: h g:1\r\n", 8},
      {"XOVER_EXTRA1 Foo\nXOVER_EXTRA2 Path:\n", "Path:full\r\n.\r\n", "\t10\tPath: a!b\r\n", 8},
      {"XOVER_EXTRA1 Foo\n", ".\r\n", "\t10\r\n", 7},
      {"XOVER_EXTRA1 Xref:\nXOVER_EXTRA2 Path:\n", "Xref:full\r\nPath:full\r\n.\r\n",
       "\t10\tXref: h g:1\tPath: a!b\r\n", 9},
  };
  const std::string names =
      "Subject:\r\nFrom:\r\nDate:\r\nMessage-ID:\r\nReferences:\r\nBytes:\r\nLines:\r\n";
  for (auto& c : cases) {
    log_text.clear();
    configure(c.settings);
    EXPECT_EQ(xover_field_count(), c.count) << c.settings;
    channel_text.clear();
    list_overview_fmt(5);
    EXPECT_EQ(channel_text, names + c.fmt_tail) << c.settings;
    std::string rec = line("Path: a!b\r\nLines: 10\r\nXref: h g:1\r\n", 1, 10);
    // Guards the subtraction below, which would wrap around if the record were shorter than the
    // expected tail.
    ASSERT_GE(rec.size(), std::string(c.record_tail).size());
    EXPECT_EQ(rec.substr(rec.size() - std::string(c.record_tail).size()), c.record_tail);
    if (c.count > 7) {
      EXPECT_NE(log_text.find("Extra xover field {"), std::string::npos);
    }
  }
}

// A trailing colon is optional, and a mere prefix such as "Line" does not match. Index 7 is the
// first extra field.
TEST_F(XoverRec, FieldIndexIgnoresCaseButNotLength) {
  struct Case {
    const char* name;
    int index;
  } cases[] = {
      {"subject", 0}, {"Subject:", 0}, {"XREF", 7}, {"Lines:", 6},
      {"Line", -1},   {"Path", -1},    {"bytes", 5}, {"message-id", 3},
  };
  for (auto& c : cases) EXPECT_EQ(xover_field_index(c.name), c.index) << c.name;
  log_text.clear();
  xover_field_index("Path");
  EXPECT_NE(log_text.find("item: Not in xover database {Path} "), std::string::npos);
}

// Index 7 gives the value without its "Xref: " name, and an index outside the table gives an empty
// string.
TEST_F(XoverRec, XhdrValueTakesOneFieldOfTheRecord) {
  string_object* rec = str_new();
  str_set(rec,
          "12\tSubj\tFrom\tDate\t<id>\t\t300\t4\tXref: host misc.test:12\r\n");
  xover_cache_put(0, 12, rec);
  struct Case {
    int index;
    const char* value;
  } cases[] = {
      {0, "Subj"}, {3, "<id>"}, {4, ""}, {5, "300"}, {6, "4"},
      {7, "host misc.test:12"}, {8, ""}, {-1, ""},
  };
  for (auto& c : cases) EXPECT_STREQ(xhdr_value(0, 12, c.index), c.value) << c.index;

  // The last field carries no line end, also when it is a standard one.
  configure("XOVER_EXTRA1 none\n");
  str_set(rec, "13\tS\tF\tD\t<m>\t\t5\t9\r\n");
  xover_cache_put(0, 13, rec);
  EXPECT_STREQ(xhdr_value(0, 13, XF_LINES), "9");

  // Fewer parts than fields.
  str_set(rec, "14\tS\tF\r\n");
  xover_cache_put(0, 14, rec);
  // Field 0 is present here as "S", but a record with too few parts yields nothing at all, not
  // even the fields it has.
  EXPECT_STREQ(xhdr_value(0, 14, 0), "");
  str_free(rec);

  log_text.clear();
  EXPECT_STREQ(xhdr_value(-1, 5, 0), "");
  EXPECT_NE(log_text.find("xhdr: Xover record not found"), std::string::npos);
}

}  // namespace
