// wenso: the last N lines from a jump of 160 bytes a line before the end.
#include "utils/wenso/wenso.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/argv.h"
#include "tests/support/tmpdir.h"

namespace {

// What wenso_tail prints for that file text and N; *count gets its count.
std::string tail_of(const temp_dir& dir, const std::string& text, long n, long* count = nullptr) {
  std::string path = dir.write("in.log", text);
  std::FILE* in = std::fopen(path.c_str(), "rb");
  EXPECT_NE(in, nullptr);
  char* out_buf = nullptr;
  size_t out_size = 0;
  std::FILE* out = open_memstream(&out_buf, &out_size);
  long printed_lines = wenso_tail(in, n, out);
  if (count) *count = printed_lines;
  std::fclose(out);
  std::fclose(in);
  std::string printed(out_buf, out_size);
  std::free(out_buf);
  return printed;
}

// Lines "line 1\n" ... "line count\n".
std::string numbered(int count, int from = 1) {
  std::string text;
  for (int i = from; i < from + count; i++) text += "line " + std::to_string(i) + "\n";
  return text;
}

TEST(wenso, prints_the_last_lines_of_files_shorter_and_longer_than_the_jump) {
  temp_dir dir;
  struct Case {
    const char* what;
    std::string text;
    long n;
    std::string expect;
  };
  // 3000 short lines are far longer than the 160 x 5 bytes jumped back.
  std::vector<Case> cases = {
      {"shorter than N", numbered(10), 24, numbered(10)},
      {"longer than the jump", numbered(3000), 5, numbered(5, 2996)},
      {"no final line end", numbered(99) + "line 100", 3, "line 98\nline 99\nline 100"},
      {"short, no final line end", "a\nb", 24, "a\nb"},
      {"exactly N lines", numbered(24), 24, numbered(24)},
      {"empty file", "", 24, ""},
      {"N of 0", numbered(10), 0, ""},
      {"negative N", numbered(10), -3, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(tail_of(dir, c.text, c.n), c.expect) << c.what;
}

TEST(wenso, long_lines_print_fewer_than_n_from_the_jump) {
  temp_dir dir;
  // 10 lines of 399 characters: the jump of 160 x 3 bytes holds the end
  // of one line and the whole last line, so two pieces are printed.
  std::string text;
  for (int i = 0; i < 10; i++) text += std::string(399, char('a' + i)) + "\n";
  std::string printed = tail_of(dir, text, 3);
  EXPECT_EQ(printed, text.substr(text.size() - 480));
  EXPECT_EQ(printed.substr(printed.size() - 400), std::string(399, 'j') + "\n");
}

TEST(wenso, a_line_longer_than_the_read_size_is_printed_whole_in_pieces) {
  temp_dir dir;
  std::string text = "x" + std::string(4500, 'y') + "\nlast\n";
  // Pieces of at most 2000 bytes: 2000, 2000, 502 and "last\n".
  long count = 0;
  EXPECT_EQ(tail_of(dir, text, 100, &count), text);
  EXPECT_EQ(count, 4);
  // A jump into the long line starts with its tail.
  EXPECT_EQ(tail_of(dir, text, 2), text.substr(text.size() - 320));
}

TEST(wenso, more_lines_than_the_table_holds_still_ends_at_the_end_of_the_file) {
  temp_dir dir;
  // 200,000 lines of 2 bytes fit in the jump of 160 x 150,000 bytes; the
  // table keeps the last 100,000 of them.
  std::string text;
  for (int i = 0; i < 200000; i++) text += char('a' + i % 26), text += '\n';
  std::string printed = tail_of(dir, text, 150000);
  EXPECT_EQ(printed, text.substr(text.size() - 200000));
}

TEST(wenso, arguments_set_n_and_name_one_file) {
  struct Case {
    std::vector<std::string> args;
    const char* fault;  // "" when the line is taken
    long lines;
    const char* file;
  };
  std::vector<Case> cases = {
      {{"wenso", "a.log"}, "", 24, "a.log"},
      {{"wenso", "-3", "a.log"}, "", 3, "a.log"},
      {{"wenso", "a.log", "-0"}, "", 0, "a.log"},
      {{"wenso", "-2147483647", "a.log"}, "", 2147483647, "a.log"},
      {{"wenso", "a.log", "-7", "b.log"}, "unexpected word b.log", 0, nullptr},
      {{"wenso", "-x", "a.log"}, "unknown switch -x", 0, nullptr},
      {{"wenso", "-3x", "a.log"}, "unknown switch -3x", 0, nullptr},
      {{"wenso", "-0"}, "a FILE is needed", 0, nullptr},
      {{"wenso"}, "a FILE is needed", 0, nullptr},
  };
  for (Case& c : cases) {
    std::vector<char*> argv = argv_of(c.args);
    wenso_options o;
    EXPECT_EQ(wenso_args(int(argv.size()), argv.data(), &o).fault, c.fault) << c.args.back();
    if (*c.fault) continue;
    EXPECT_EQ(o.lines, c.lines) << c.args.back();
    EXPECT_STREQ(o.file, c.file);
  }
}

TEST(wenso, a_file_it_cannot_print_fails_with_status_1_and_says_why) {
  temp_dir dir;
  dir.write("torva.log", "one\ntwo\n");
  struct Case {
    std::string path;
    int status;
    std::string said;  // on standard error
  };
  const Case cases[] = {
      {dir.file("torva.log"), 0, ""},
      {dir.file("none.log"), 1, dir.file("none.log") + ": No such file or directory\n"},
      // A directory opens for reading; it printed nothing and ended with 0.
      {dir.path, 1, dir.path + ": Is a directory; wenso prints the end of a file, such as log/torva.log\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::vector<std::string> args = {"wenso", c.path};
    std::vector<char*> argv = argv_of(args);
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    int status = wenso_main(int(argv.size()), argv.data());
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.said);
    EXPECT_EQ(printed, c.status == 0 ? "one\ntwo\n" : "");
  }
}

}  // namespace
