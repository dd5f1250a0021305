#include "store/match_list.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(MatchList, LastMatchingPatternDecides) {
  struct Case {
    const char* patterns;
    const char* name;
    int match;
    int at;  // decided by an "@" pattern
  };
  const Case cases[] = {
      {"comp.*,!comp.lang.*", "comp.lang.c", 0, 0},
      {"!comp.lang.*,comp.*", "comp.lang.c", 1, 0},
      {"comp.*,!comp.lang.*", "comp.os.linux", 1, 0},
      {"*,@alt.bin*", "ALT.Binaries.x", 0, 1},
      {"*,@alt.bin*", "alt.test", 1, 0},
      {"@alt.bin*,*", "alt.binaries.x", 1, 0},
      {"COMP.*", "comp.lang.c", 1, 0},
      // "!" then "@": excluding and refusing; "@" then "!": the "!" is part
      // of the pattern.
      {"*,!@alt.*", "alt.x", 0, 1},
      {"*,@!alt.*", "alt.x", 1, 0},
      {"*,@!alt.*", "!alt.x", 0, 1},
      {"!*", "a.b", 0, 0},
      {"", "a.b", 0, 0},
      {"a.b,", "a.b", 1, 0},
      {"a.b,", "", 0, 0},
      {",a.b", "", 1, 0},  // the empty first element matches the empty name
      // Blanks around a pattern are layout, not part of it.
      {"x.y, a.b", "a.b", 1, 0},
      {"*, !alt.*", "alt.test", 0, 0},
      {"*, !alt.*", "comp.lang.c", 1, 0},
      {" comp.* ,\talt.* ", "alt.test", 1, 0},
      {"comp.*,  @alt.*", "alt.test", 0, 1},
      {"comp.* , ", "comp.x", 1, 0},
      {" , ", "comp.x", 0, 0},
      {"a.?", "a.b", 1, 0},
      {"a.[bc]", "a.c", 1, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(match_list(c.patterns, c.name), c.match) << c.patterns << " / " << c.name;
    EXPECT_EQ(match_list_at(), c.at) << c.patterns << " / " << c.name;
  }
}

TEST(MatchList, LongPatternsAndNamesAreCut) {
  // Patterns are taken up to 100 characters, names up to 590.
  std::string name(600, 'a');
  EXPECT_EQ(match_list((std::string(590, 'a')).c_str(), name.c_str()), 0);
  EXPECT_EQ(match_list("a*", name.c_str()), 1);
  std::string pattern = std::string(100, 'b') + "*";
  EXPECT_EQ(match_list(pattern.c_str(), std::string(100, 'b').c_str()), 1);
  EXPECT_EQ(match_list(pattern.c_str(), std::string(101, 'b').c_str()), 0);
}

TEST(MatchList, NullInputs) {
  EXPECT_EQ(match_list(nullptr, "a"), 0);
  EXPECT_EQ(match_list("*", nullptr), 1);
}

}  // namespace
