// The switch reader: whole-word matching, joined numbers, values, words,
// help, and the first fault of a refused line.
#include "lib/cmdline.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/argv.h"

namespace {

// The rows differ so that each rule of the scan has a switch to show it: -s takes its number
// joined or apart (-s3, -s 2), -p only joined (-p5), -at two free texts, -name one text even when
// that begins with a dash, -once nothing. shown() looks names up here by item.sw, so the scan must
// be given this same table.
constexpr cmdline_switch table[] = {
    {"-s", 1, true, cmdline_join::either},
    {"-p", 1, true, cmdline_join::joined},
    {"-at", 2, false},
    {"-name", 1, false},
    {"-once", 0, false},
};

// The items as "name=value,value" and words as "word", joined by blanks.
std::string shown(const cmdline& c) {
  std::string text;
  for (const cmdline_item& item : c.items) {
    if (!text.empty()) text += ' ';
    // A negative sw marks a plain word; it has no row, so it must be dealt with before table is
    // indexed.
    if (item.sw < 0) {
      text += item.value[0];
      continue;
    }
    text += table[item.sw].name;
    // The first value follows "=", later ones a comma: -at with 0,30 and * is shown as -at=0,30,*.
    // A comma inside a value looks the same as the one between values.
    for (int k = 0; k < table[item.sw].values; k++) text += (k ? "," : "=") + std::string(item.value[k]);
  }
  return text;
}

TEST(cmdline_scan, switches_values_words_and_faults) {
  struct Case {
    std::vector<std::string> args;
    int words_max;
    bool rest;
    const char* items;  // as shown() gives them; null: not checked
    const char* fault;
  };
  const Case cases[] = {
      {{"p", "-s", "2", "-p5", "-s3", "-once"}, 0, false, "-s=2 -p=5 -s=3 -once", ""},
      {{"p", "-at", "0,30", "*", "-name", "-x", "w"}, 1, false, "-at=0,30,* -name=-x w", ""},
      {{"p", "-s", "2147483647"}, 0, false, "-s=2147483647", ""},
      // Whole words only: a known switch's start, or more after it, is none.
      {{"p", "-stop"}, 0, false, nullptr, "unknown switch -stop"},
      {{"p", "-port", "26533"}, 0, false, nullptr, "unknown switch -port"},
      {{"p", "-onc"}, 0, false, nullptr, "unknown switch -onc"},
      {{"p", "-p5x"}, 0, false, nullptr, "unknown switch -p5x"},
      {{"p", "-"}, 1, false, nullptr, "unknown switch -"},
      {{"p", "-p", "5"}, 0, false, nullptr, "-p takes its number written on to it, as in -p5"},
      {{"p", "-s"}, 0, false, nullptr, "-s needs a value"},
      {{"p", "-at", "0"}, 0, false, nullptr, "-at needs 2 values"},
      {{"p", "-s", "x"}, 0, false, nullptr, "-s needs a number, not \"x\""},
      {{"p", "-s", "2147483648"}, 0, false, nullptr, "-s needs a number, not \"2147483648\""},
      {{"p", "-s", "-1"}, 0, false, nullptr, "-s needs a number, not \"-1\""},
      {{"p", "a", "b"}, 1, false, nullptr, "unexpected word b"},
      // The first fault is the one told.
      {{"p", "-x", "-y"}, 0, false, nullptr, "unknown switch -x"},
      // From the first word on, everything is a word.
      {{"p", "-s", "1", "word", "-s", "--help", "-x"}, 9, true, "-s=1 word -s --help -x", ""},
  };
  for (const Case& c : cases) {
    // The case is const, so its words are copied into a vector that lives as long as argv and the
    // items scanned from it.
    std::vector<std::string> args = c.args;
    std::vector<char*> argv = argv_of(args);
    // args[0] is the program name and is not counted as a word: the first case allows no words and
    // still has no fault.
    cmdline got = cmdline_scan(int(argv.size()), argv.data(), table, c.words_max, 1, c.rest);
    EXPECT_EQ(got.fault, c.fault) << args[1];
    EXPECT_FALSE(got.help) << args[1];
    if (c.items) {
      EXPECT_EQ(shown(got), c.items) << args[1];
    }
  }
}

// The second line has an unknown switch before -h, and the third has two words where one is
// allowed; help must be set all the same. The failed need that follows must not turn the help into
// a refusal, so the usage goes to standard output with status 0.
TEST(cmdline_scan, help_wins_over_faults_and_checks) {
  for (std::vector<std::string> args : {std::vector<std::string>{"p", "--help"},
                                        std::vector<std::string>{"p", "-x", "-h"},
                                        std::vector<std::string>{"p", "a", "b", "--help"}}) {
    std::vector<char*> argv = argv_of(args);
    cmdline c = cmdline_scan(int(argv.size()), argv.data(), table, 1);
    EXPECT_TRUE(c.help) << args[1];
    cmdline_need(&c, false, "a FILE is needed");
    testing::internal::CaptureStdout();
    EXPECT_EQ(cmdline_stop(c, "p", "Usage: p\n"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Usage: p\n");
  }
}

TEST(cmdline_stop, a_refused_line_tells_why_on_standard_error) {
  std::vector<std::string> args = {"p"};
  std::vector<char*> argv = argv_of(args);
  cmdline c = cmdline_scan(int(argv.size()), argv.data(), table, 1);
  // -1 tells the program to go on, as there is neither help nor a fault.
  EXPECT_EQ(cmdline_stop(c, "p", "Usage: p\n"), -1);
  cmdline_need(&c, false, "a FILE is needed");
  // The first need has already set the fault, so this one must leave it alone.
  cmdline_need(&c, false, "a second need is not told");
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(cmdline_stop(c, "p", "Usage: p FILE\n"), CMDLINE_USAGE_STATUS);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "p: a FILE is needed\nUsage: p FILE\n");
}

}  // namespace
