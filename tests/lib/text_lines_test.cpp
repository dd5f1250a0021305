// Lines of a text in memory: CR LF, LF and CR ends, a last line without
// an end, empty lines.
#include "lib/text_lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  std::string_view line;
  while (text_line_next(text, &pos, &line)) lines.emplace_back(line);
  return lines;
}

TEST(TextLines, EveryKindOfLineEnd) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"", {}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\nb\n", {"a", "b"}},
      {"a\rb\r", {"a", "b"}},
      {"a\r\n\r\nbody", {"a", "", "body"}},
      {"a\n\n\nb", {"a", "", "", "b"}},
      {"\r\r\n", {"", ""}},
      {"last", {"last"}},
  };
  for (const Case& c : cases) EXPECT_EQ(lines_of(c.text), c.lines) << c.text;
}

}  // namespace
