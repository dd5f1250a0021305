/*
 * Checks the growable string object: its capacity policy, editing calls, line reading and file
 * transfer. Text is compared by stored length where NUL bytes or exact content matter, and
 * capacities are compared exactly because the growth thresholds are part of what is tested. Every
 * string is released with str_free, and the file tests work inside a temp_dir.
 */
#include "lib/str.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/support/tmpdir.h"

namespace {

// Builds the copy from the stored length, since stopping at the first NUL would hide everything
// after it in a string such as "a\0b".
std::string text(const string_object* s) { return std::string(str_data(s), size_t(str_len(s))); }

TEST(Str, GrowthRule) {
  string_object* s = str_new();
  EXPECT_EQ(s->length, 0);
  EXPECT_EQ(s->capacity, 0);
  EXPECT_STREQ(str_data(s), "");
  str_append(s, "x");
  EXPECT_EQ(s->capacity, 100);
  // The 151 bytes are 150 characters and the terminator; half as much again gives 226.5, cut to
  // 226.
  str_append(s, std::string(149, 'y').c_str());  // 150 in all: needs 151
  EXPECT_EQ(s->capacity, 226);
  str_free(s);

  struct Case {
    long need;
    int32_t capacity;
  };
  // Below 50000 the capacity is one and a half times the need, rounded down, with a floor of 100:
  // 10 gives 100 and 49999 gives 74998. From 50000 on only a tenth is added, so 50000 gives 55000.
  for (const Case& c : {Case{10, 100}, Case{100, 150}, Case{49999, 74998}, Case{50000, 55000},
                        Case{100000, 110000}}) {
    string_object* t = str_new();
    str_expand(t, c.need);
    EXPECT_EQ(t->capacity, c.capacity) << c.need;
    str_free(t);
  }
}

TEST(Str, GrowsWhenLengthPlusOneReachesCapacity) {
  string_object* s = str_new();
  str_append(s, "a");  // capacity 100
  str_append(s, std::string(89, 'a').c_str());
  ASSERT_EQ(s->capacity, 100);
  str_append(s, std::string(9, 'b').c_str());  // 99 + 1 == 100: grows
  EXPECT_GT(s->capacity, 100);
  EXPECT_EQ(text(s), std::string(90, 'a') + std::string(9, 'b'));
  str_free(s);
}

TEST(Str, ResetKeepsOnlySmallBuffers) {
  string_object* at = str_new();
  // 6667 is chosen to land exactly on the limit: one and a half times it is 10000.5, cut to 10000.
  // A buffer of that size survives a reset, while a larger one is given up and the capacity
  // returns to 0.
  str_expand(at, 6667);
  ASSERT_EQ(at->capacity, 10000);
  str_reset(at);
  EXPECT_EQ(at->capacity, 10000);
  str_expand(at, 10001);
  ASSERT_GT(at->capacity, 10000);
  str_reset(at);
  EXPECT_EQ(at->capacity, 0);
  str_free(at);
}

TEST(Str, SetAppendCopyAndNulBytes) {
  string_object* s = str_new();
  string_object* t = str_new();
  str_set_bytes(s, "a\0b", 3);
  EXPECT_EQ(str_len(s), 3);
  EXPECT_EQ(text(s), std::string("a\0b", 3));
  str_copy(t, s);
  str_append_str(t, s);
  EXPECT_EQ(text(t), std::string("a\0ba\0b", 6));
  // Source and destination share one buffer here, which may move as it grows; the length must go
  // from 6 to exactly 12.
  str_append_str(t, t);  // onto itself
  EXPECT_EQ(str_len(t), 12);
  str_set(s, "0123456789");
  struct Case {
    long offset;
    const char* appended;
  };
  // A negative offset copies from the start, and one at or past the length of 10 appends nothing.
  for (const Case& c : {Case{-3, "0123456789"}, Case{4, "456789"}, Case{10, ""}, Case{99, ""}}) {
    str_set(t, "");
    str_append_from(t, s, c.offset);
    EXPECT_EQ(text(t), c.appended) << c.offset;
  }
  str_free(s);
  str_free(t);
}

TEST(Str, TruncateAndDropFront) {
  string_object* s = str_new();
  str_set(s, "hello world");
  str_truncate(s, 5);
  EXPECT_EQ(text(s), "hello");
  str_drop_front(s, 2);
  EXPECT_EQ(text(s), "llo");
  str_drop_front(s, 3);
  EXPECT_EQ(text(s), "");
  str_set(s, "abc");
  // Dropping more than the three characters present empties the string instead of leaving a
  // negative length.
  str_drop_front(s, 10);
  EXPECT_EQ(text(s), "");
  str_free(s);
}

TEST(Str, PrintfOfAnyLength) {
  string_object* s = str_new();
  str_printf(s, "%d-%s", 42, "x");
  EXPECT_EQ(text(s), "42-x");
  // Long formatted pieces (a header value from the network, say) are
  // appended whole instead of ending the process.
  std::string big(5000, 'q');
  // str_printf adds to what is there, so the earlier "42-x" stays in front.
  str_printf(s, "[%s]", big.c_str());
  EXPECT_EQ(text(s), "42-x[" + big + "]");
  str_free(s);
}

TEST(Str, Getline) {
  string_object* s = str_new();
  str_set(s, "one\r\ntwo\nlast");
  char buf[10];
  int pos = 0;
  ASSERT_EQ(str_getline(s, &pos, buf, sizeof buf), 1);
  EXPECT_STREQ(buf, "one");
  ASSERT_EQ(str_getline(s, &pos, buf, sizeof buf), 1);
  EXPECT_STREQ(buf, "two");
  EXPECT_EQ(str_getline(s, &pos, buf, sizeof buf), 0);  // no LF after "last"
  str_set(s, "0123456789abcdef\n");
  pos = 0;
  // A size of 5 leaves room for four characters and the terminator. The rest of the line is
  // skipped, not returned by the next call: pos moves past all 16 characters and the LF, to 17.
  ASSERT_EQ(str_getline(s, &pos, buf, 5), 1);
  EXPECT_STREQ(buf, "0123");
  EXPECT_EQ(pos, 17);
  str_free(s);
}

TEST(Str, LoadFileEndsEveryLineWithCrLf) {
  temp_dir dir;
  std::string long_line(5000, 'L');
  std::string path = dir.write("f.txt", "a\r\nb\n" + long_line + "\nlast");
  string_object* s = str_new();
  ASSERT_EQ(str_load_file(s, path.c_str()), 1);
  // The long line stays one line.
  std::string want = "a\r\nb\r\n" + long_line + "\r\nlast\r\n";
  EXPECT_EQ(text(s), want);
  ASSERT_EQ(str_append_file(s, path.c_str()), 1);
  EXPECT_EQ(text(s), want + want);
  // A failed load still empties the string, so the earlier contents are gone even though the call
  // returns 0.
  EXPECT_EQ(str_load_file(s, dir.file("missing").c_str()), 0);
  EXPECT_EQ(text(s), "");
  EXPECT_EQ(str_load_file(s, ""), 0);
  str_free(s);
}

TEST(Str, SaveReplacesWholeOrNotAtAll) {
  temp_dir dir;
  string_object* s = str_new();
  std::string body(1234, 'z');
  str_set(s, body.c_str());
  std::string path = dir.file("out.dat");
  ASSERT_EQ(str_save_file(s, path.c_str()), 1);
  EXPECT_EQ(read_file(path), body);
  ASSERT_EQ(str_append_to_file(s, path.c_str()), 1);
  EXPECT_EQ(read_file(path), body + body);
  // An unwritable directory: the old file stays as it was.
  chmod(dir.path.c_str(), 0500);
  // Root may write despite mode 0500, so the refusal can only be expected for other users.
  if (geteuid() != 0) {
    str_set(s, "new");
    EXPECT_EQ(str_save_file(s, path.c_str()), 0);
    EXPECT_EQ(read_file(path), body + body);
  }
  // Write permission comes back before the directory is used again; without it, files in it could
  // not be removed either.
  chmod(dir.path.c_str(), 0700);
  EXPECT_EQ(str_save_file(s, dir.file("no/such/dir").c_str()), 0);
  str_free(s);
}

TEST(Str, SelfTest) { EXPECT_EQ(test_str(), 1); }

TEST(Str, PrintableCopy) {
  EXPECT_STREQ(str_printable("a\tb\x7f"), "a(9)b(127)");
  std::string many(3000, '\x01');
  // Written out as "(1)", 3000 bytes would take 9000 characters, so the result has to be cut
  // short.
  EXPECT_LT(std::string(str_printable(many.c_str())).size(), 2000u);
}

}  // namespace

