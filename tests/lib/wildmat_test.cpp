#include "lib/wildmat.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Case {
  const char* pattern;
  const char* text;
  int match;
};

TEST(PatternMatch, ElementsAndEdges) {
  const Case cases[] = {
      {"comp.*", "comp.lang.c", 1},
      {"comp.*", "comp", 0},
      {"comp.*", "comp.", 1},
      {"*", "", 1},
      {"", "", 1},
      {"", "x", 0},
      {"?", "", 0},
      {"?", "a", 1},
      {"?", "ab", 0},
      {"a?c", "abc", 1},
      {"[]a]x", "]x", 1},
      {"[]a]x", "ax", 1},
      {"[]a]x", "bx", 0},
      {"[^a-c]", "d", 1},
      {"[^a-c]", "b", 0},
      {"[^]]", "]", 0},
      {"[a-]", "-", 1},
      {"[a-]", "a", 1},
      {"[a-]", "b", 0},
      {"[-a]", "-", 1},
      {"[a-cx-z]", "y", 1},
      {"[a-cx-z]", "m", 0},
      {"[\x80-\xff]", "\xe9", 1},  // ranges by unsigned byte value
      {"[abc", "b", 1},             // an unclosed class ends the pattern
      {"[abc", "bc", 0},
      {"a\\*b", "a*b", 1},
      {"a\\*b", "axb", 0},
      {"\\[x]", "[x]", 1},
      {"A*", "abc", 0},
      {"a*", "A", 0},
      {"*.jpg", "photo.jpg", 1},
      {"*.jpg", "photo.jpeg", 0},
      {"a**b", "ab", 1},
      {"*a*b*", "xxaxxbxx", 1},
      {"*a*b", "xxbxxa", 0},
      {"alt.*.d", "alt.binaries.d", 1},
      {"alt.*.d", "alt.binaries.dx", 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(pattern_match(c.pattern, c.text), c.match) << c.pattern << " / " << c.text;
}

TEST(PatternMatch, GiveUpWhenTextRunsOut) {
  EXPECT_EQ(pattern_match_at("", "?"), -1);
  EXPECT_EQ(pattern_match_at("ab", "abc"), -1);
  EXPECT_EQ(pattern_match_at("abc", "abd"), 0);
  EXPECT_EQ(pattern_match_at("", "*"), 1);
  // The star's tail cannot fit anywhere: the search is cut short with -1.
  EXPECT_EQ(pattern_match_at("aaa", "*aaaa"), -1);
}

TEST(PatternMatch, PathologicalPatternEndsQuickly) {
  // Without the give-up cut this takes exponential time; here it is a
  // handful of steps, so a hang would show as the test timing out.
  std::string text(20, 'a');
  EXPECT_EQ(pattern_match("*a*a*a*a*b", text.c_str()), 0);
  std::string long_text(5000, 'a');
  std::string pattern;
  for (int i = 0; i < 30; i++) pattern += "*a";
  pattern += "*b";
  EXPECT_EQ(pattern_match(pattern.c_str(), long_text.c_str()), 0);
  EXPECT_EQ(pattern_match(pattern.c_str(), (long_text + "b").c_str()), 1);
}

// A configuration line's list keeps what follows a blank after a comma.
TEST(pattern_list_tidy, blanks_next_to_commas_go) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"*, !alt.*", "*,!alt.*"},
      {"comp.* ,\t!comp.bad ,  @spam.*", "comp.*,!comp.bad,@spam.*"},
      {"groups *, !alt.* maxsize 10", "groups *,!alt.* maxsize 10"},
      {"  lead, trail  ", "  lead,trail  "},
      {"a,,b", "a,,b"},
      {"no commas here", "no commas here"},
      // Quoted text is a value, not a list.
      {"reject subject \"buy now, cheap\" , x", "reject subject \"buy now, cheap\",x"},
      {"", ""},
  };
  for (const Case& c : cases) {
    std::string text = c.in;
    EXPECT_STREQ(pattern_list_tidy(text.data()), c.out) << c.in;
  }
}

}  // namespace
