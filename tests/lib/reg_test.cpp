#include "lib/reg.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/mem.h"

namespace {

constexpr int IC = REG_IGNORE_CASE;

// Compiles, searches and frees; returns the matched text, or "None".
struct search_result {
  int compiled;
  int found;
  std::string matched;
};

search_result search(const std::string& pattern, int flags, const std::string& text) {
  reg_object* re = nullptr;
  search_result r;
  r.compiled = reg_comp(&re, pattern.c_str(), flags);
  r.found = reg_exec(&re, text.c_str());
  r.matched = reg_matched_text();
  regfree(&re);
  return r;
}

struct Case {
  const char* pattern;
  int flags;
  std::string text;
  const char* matched;  // text from the match start (up to 30), or null: not found
};

void run_cases(const std::vector<Case>& cases) {
  for (auto& c : cases) {
    search_result r = search(c.pattern, c.flags, c.text);
    std::string what = std::string("pattern {") + c.pattern + "} text {" + c.text + "}";
    EXPECT_EQ(r.compiled, 0) << what;
    if (c.matched) {
      EXPECT_EQ(r.found, 0) << what;
      EXPECT_EQ(r.matched, c.matched) << what;
    } else {
      EXPECT_EQ(r.found, 1) << what;
      EXPECT_EQ(r.matched, "None") << what;
    }
  }
}

TEST(Reg, CharactersDotAndEscapes) {
  run_cases({
      {"spam", 0, "this is spam", "spam"},
      {"spam", 0, "ham", nullptr},
      {"spam", 0, "this is SPAM", nullptr},
      {"a.c", 0, "xxabc", "abc"},
      {"a.c", 0, "ac", nullptr},
      {"ab.", 0, "ab", nullptr},  // '.' never takes the end of the text
      {"a\\.b", 0, "axb a.b", "a.b"},
      {"\\*", 0, "2*3", "*3"},
      {"f\\(", 0, "f(x)", "f(x)"},
      {"\\\\n", 0, "a\\nb", "\\nb"},  // \\ is a backslash, then 'n'
      {"\\x41", 0, "zA", "A"},
      {"\\x4a\\x4B", 0, "xJK", "JK"},
      {"a\\x", 0, "ax", "ax"},           // \x without hex digits is 'x'
      {"\\x7", 0, "a\x07", "\x07"},      // one hex digit
      {"\\r\\n", 0, "ab\r\n", "\r\n"},
      {"\\t", 0, "a\tb", "\tb"},
      {"a\\", 0, "xa\\", "a\\"},          // a backslash ending the pattern
      {"*a", 0, "x*a", "*a"},             // no element to quantify: literal
      {"", 0, "abc", nullptr},
      {"a", 0, "", nullptr},
      {"x", 0, "x0123456789012345678901234567890123456789", "x01234567890123456789012345678"},
  });
}

TEST(Reg, ClassesAndClassEscapes) {
  run_cases({
      {"[abc]", 0, "xxb", "b"},
      {"[^abc]", 0, "abz", "z"},
      {"[0-9]+x", 0, "ab12x", "12x"},
      {"[a-]", 0, "x-", "-"},        // '-' before ']' is literal
      {"[-a]", 0, "x-", "-"},        // '-' first is literal
      {"[z-a]", 0, "az", nullptr},   // a reversed range is empty
      {"[]a]", 0, "a]", nullptr},    // "[]" is an empty class, never matched
      {"[^]a", 0, "ba", "ba"},       // "[^]" is any character
      {"[\\]x]", 0, "a]", "]"},
      {"[\\x41-\\x43]", 0, "zB", "B"},
      {"[\\t]", 0, "a\tb", "\tb"},
      {"[\\s]", 0, "a s", "s"},      // in a class \s is plain 's'
      {"[\\s]", 0, "a b", nullptr},
      {"[ab", 0, "xb", "b"},         // an open class runs to the end
      {"\\s", 0, "a b", " b"},
      {"\\s", 0, "a\tb", "\tb"},
      {"\\s", 0, "a\nb", nullptr},   // blank and tab only
      {"\\S+", 0, "  ab", "ab"},
      {"\\w+", 0, "--a_1", "a_1"},
      {"\\W", 0, "ab-c", "-c"},
      {"\\d+", 0, "abc123", "123"},
      {"\\D", 0, "12a", "a"},
      {"\xe9", 0, "caf\xe9", "\xe9"},   // bytes above 127
      {"[\xe0-\xef]", 0, "caf\xe9", "\xe9"},
  });
}

TEST(Reg, Anchors) {
  run_cases({
      {"^abc", 0, "abcd", "abcd"},
      {"^abc", 0, "xabc", nullptr},
      {"a^b", 0, "ab", nullptr},
      {"^?b", 0, "ab", "b"},          // a zero minimum passes anywhere
      {"abc$", 0, "abc\r\n", "abc\r\n"},
      {"abc$", 0, "abc\nx", "abc\nx"},
      {"abc$", 0, "xabc", "abc"},
      {"abc$", 0, "abcd", nullptr},
      {"$", 0, "abc", nullptr},       // consumes nothing: no start byte
      {"\\bcat\\b", 0, "the cat sat", "cat sat"},
      {"\\bcat\\b", 0, "concatenate", nullptr},
      {"\\bcat", 0, "cat", "cat"},    // the start of the text is a boundary
      {"\\b-", 0, "-x", "-x"},
      {"\\Bcat", 0, "concatenate", "catenate"},
      {"\\Bcat", 0, "cat", nullptr},  // never at the start
      {"x\\b*", 0, "x*", "x*"},       // \b takes no quantifier: '*' is literal
  });
}

TEST(Reg, Repetition) {
  run_cases({
      {"ab?c", 0, "xac", "ac"},
      {"ab?c", 0, "abc", "abc"},
      {"ab?c", 0, "abbc", nullptr},
      {"ab+c", 0, "ac", nullptr},
      {"ab+c", 0, "abbbc", "abbbc"},
      {"ab*c", 0, "ac", "ac"},
      {"ab*c", 0, "abbbbbc", "abbbbbc"},
      {"a{2,3}b", 0, "aab", "aab"},
      {"a{2,3}b", 0, "aaab", "aaab"},
      {"a{2,3}b", 0, "ab", nullptr},
      {"a{2,3}b", 0, "aaaab", "aaab"},  // four a's: the match starts at the second
      {"a{2,}b", 0, "aab", "aab"},      // n or more
      {"a{2,}b", 0, "aaaaaaab", "aaaaaaab"},
      {"a{2,}b", 0, "ab", nullptr},
      {"a{3}", 0, "aa aaa", "aaa"},
      {"xa{0}b", 0, "xb", "xb"},
      {"a{,2}b", 0, "aab", "aab"},      // a missing minimum is 0
      {"a{3,2}", 0, "aaaa", nullptr},   // maximum below minimum: never
      {"x*", 0, "yyy", nullptr},        // no byte can start a match
      {"x*", 0, "yxx", "xx"},
      {".{3}z", 0, "abcdz", "bcdz"},
      {"[a-c]{2}d", 0, "xabcd", "bcd"},
  });
}

TEST(Reg, GroupsAlternativesAndLookAhead) {
  run_cases({
      {"(ab)+c", 0, "ababc", "ababc"},
      {"(ab)+c", 0, "xxabc", "abc"},
      {"(?:ab)+c", 0, "ababc", "ababc"},
      {"(ab){2}c", 0, "abababc", "ababc"},
      {"(a|b)*c", 0, "ababc", "ababc"},
      {"((a))b", 0, "xab", "ab"},
      {"a(b|c)d", 0, "xacd", "acd"},
      {"foo|bar", 0, "a bar", "bar"},
      {"foo|bar", 0, "barfoo", "barfoo"},   // the first position decides
      {"foo|bar|baz", 0, "xbaz", "baz"},
      {"a|", 0, "xa", "a"},
      // A group's inside matches once, its first way: alternatives in
      // written order, quantifiers inside at their smallest count.
      {"(ab|a)c", 0, "abc", "abc"},
      {"(a|ab)c", 0, "abc", nullptr},
      {"(a|ab)c", 0, "ac", "ac"},
      {"(a+)b", 0, "aaab", "ab"},
      {"(x)*", 0, "yxx", "xx"},
      {"a(b?)+", 0, "ax", "ax"},
      {"a(b?)+", 0, "a", nullptr},          // no repetition at the end of the text
      {"(ab", 0, "xab", "ab"},              // an open group runs to the end
      {"ab)cd", 0, "xab", "ab"},            // a stray ')' ends the pattern
      {"(?!x)y", 0, "y", "y"},
      {"(?!y)y", 0, "y", nullptr},
      {"(?!x).", 0, "xy", "y"},
      {"(?!ab)a", 0, "abac", "ac"},
      {"a(?!b)", 0, "abac", "ac"},
      {"x(?!y)*", 0, "x*", "x*"},           // (?! takes no quantifier
  });
}

TEST(Reg, IgnoreCase) {
  run_cases({
      {"SPAM", IC, "this is spam", "spam"},
      {"sPaM", IC, "SpAm", "SpAm"},
      {"A", 0, "a", nullptr},
      {"[a-z]+", IC, "123ABC", "ABC"},
      {"[a-z]", 0, "S", nullptr},
      {"[^a-z]", IC, "Sx1", "1"},           // negation after folding
      {"[^a]", IC, "Ab", "b"},
      {"[A]", IC, "xa", "a"},
      {"\\x41", IC, "za", "a"},
      {"(AB)+c", IC, "xabC", "abC"},
      {"\\d+", IC, "x12", "12"},
  });
}

TEST(Reg, FirstByteMask) {
  run_cases({
      {"[\\xf0-\\xff]", 0, "\xff\xf5", "\xf5"},  // 255 never starts a match
      {"\\xff", 0, "a\xff", nullptr},
      {"\\Bcat", 0, "concatenate", "catenate"},
  });
}

TEST(Reg, UnclosedBraceIsAnError) {
  struct ErrCase {
    const char* pattern;
    const char* error;
    const char* text;     // still searched with the part before the error
    const char* matched;
  };
  for (auto& c : std::vector<ErrCase>{
           {"a{2", "No right brace found {2", "xa", "a"},
           {"ab(c{1,x", "No right brace found {1,x", "xabc", "abc"},
           {"a{", "No right brace found {", "a", "a"},
       }) {
    reg_object* re = nullptr;
    EXPECT_EQ(reg_comp(&re, c.pattern, 0), 1) << c.pattern;
    ASSERT_NE(re, nullptr);
    char buffer[100];
    reg_error(1, &re, buffer, sizeof buffer);
    EXPECT_STREQ(buffer, c.error);
    EXPECT_EQ(reg_exec(&re, c.text), 0) << c.pattern;
    EXPECT_STREQ(reg_matched_text(), c.matched);
    regfree(&re);
    EXPECT_EQ(re, nullptr);
  }
}

TEST(Reg, ErrorTextIsCutToTheBuffer) {
  reg_object* re = nullptr;
  ASSERT_EQ(reg_comp(&re, "x{12345", 0), 1);
  struct SizeCase {
    size_t size;
    const char* text;
  };
  for (auto& c : std::vector<SizeCase>{{10, "No right"}, {3, "N"}, {2, ""}, {1, ""}}) {
    char buffer[16];
    std::memset(buffer, '#', sizeof buffer);
    reg_error(1, &re, buffer, c.size);
    EXPECT_STREQ(buffer, c.text) << c.size;
    EXPECT_EQ(buffer[c.size], '#') << "wrote past the size " << c.size;
  }
  regfree(&re);
}

TEST(Reg, ExpressionIsReusedAcrossTexts) {
  // Positions remembered in one search must not leak into the next.
  reg_object* re = nullptr;
  ASSERT_EQ(reg_comp(&re, "a*a*b", 0), 0);
  struct TextCase {
    const char* text;
    const char* matched;
  };
  for (auto& c : std::vector<TextCase>{
           {"aaaa", nullptr}, {"aab", "aab"}, {"aaaaaaaa", nullptr}, {"ab", "ab"}, {"b", "b"}}) {
    EXPECT_EQ(reg_exec(&re, c.text), c.matched ? 0 : 1) << c.text;
    EXPECT_STREQ(reg_matched_text(), c.matched ? c.matched : "None") << c.text;
  }
  regfree(&re);
}

TEST(Reg, NullHandlesAndTexts) {
  reg_object* re = nullptr;
  EXPECT_EQ(reg_exec(&re, "abc"), 1);
  EXPECT_STREQ(reg_matched_text(), "None");
  EXPECT_EQ(reg_exec(nullptr, "abc"), 1);
  ASSERT_EQ(reg_comp(&re, "a", 0), 0);
  EXPECT_EQ(reg_exec(&re, nullptr), 1);
  regfree(&re);
  regfree(&re);
  reg_object** none = nullptr;
  regfree(none);
  EXPECT_EQ(re, nullptr);
}

TEST(Reg, FreeReturnsAllMemory) {
  int64_t before = mem_kind_use(MK_LIB);
  for (const char* pattern : {"a", "", "(ab|[cd]+|\\w{2,5})*x|y(?!z)|^$", "a{2", "((((a|b)|c)|d)|e)\\bq"}) {
    reg_object* re = nullptr;
    reg_comp(&re, pattern, IC);
    EXPECT_GT(mem_kind_use(MK_LIB), before) << pattern;
    regfree(&re);
    EXPECT_EQ(mem_kind_use(MK_LIB), before) << pattern;
  }
  std::string many;
  for (int i = 0; i < 20000; ++i) many += "w" + std::to_string(i) + "|";
  reg_object* re = nullptr;
  reg_comp(&re, many.c_str(), 0);
  EXPECT_EQ(reg_exec(&re, "xx w19999"), 0);
  regfree(&re);
  EXPECT_EQ(mem_kind_use(MK_LIB), before);
}

std::string nested(int levels, const std::string& inside) {
  return std::string(size_t(levels), '(') + inside + std::string(size_t(levels), ')');
}

TEST(Reg, GroupNestingIsBounded) {
  struct NestCase {
    int levels;
    const char* text;
    const char* matched;
  };
  // Up to 400 levels a group holds its inside; deeper it is empty.
  for (auto& c : std::vector<NestCase>{{400, "xab", "ab"},
                                       {400, "xb", nullptr},
                                       {401, "xb", "b"},
                                       {100000, "xb", "b"}}) {
    reg_object* re = nullptr;
    std::string pattern = nested(c.levels, "a") + "b";
    EXPECT_EQ(reg_comp(&re, pattern.c_str(), 0), 0);
    EXPECT_EQ(reg_exec(&re, c.text), c.matched ? 0 : 1) << c.levels;
    EXPECT_STREQ(reg_matched_text(), c.matched ? c.matched : "None") << c.levels;
    regfree(&re);
  }
}

TEST(Reg, MatchNestingIsBounded) {
  // Every optional element that can take a byte nests one matching call.
  struct DepthCase {
    int elements;
    int found;
  };
  for (auto& c : std::vector<DepthCase>{{400, 0}, {600, 1}, {50000, 1}}) {
    std::string pattern, text(size_t(c.elements), 'a');
    for (int i = 0; i < c.elements; ++i) pattern += "a?";
    pattern += "b";
    text += "b";
    reg_object* re = nullptr;
    ASSERT_EQ(reg_comp(&re, pattern.c_str(), 0), 0);
    EXPECT_EQ(reg_exec(&re, text.c_str()), c.found) << c.elements;
    EXPECT_EQ(reg_exec(&re, "xb"), 0) << c.elements;
    regfree(&re);
  }
}

TEST(Reg, PathologicalPatternsFinish) {
  const std::string as(30000, 'a');
  std::string foobar, spaces(100000, ' '), xs(30000, 'x');
  for (int i = 0; i < 1500; ++i) foobar += "foobar";  // within the reach of .*
  std::string abs, words;
  for (int i = 0; i < 50000; ++i) abs += "ab", words += "ab c ";
  run_cases({
      {"a*a*a*a*a*a*a*a*a*a*b", 0, as, nullptr},
      {"a*a*a*a*a*a*a*a*a*a*b", 0, as + "b", as.substr(0, 30).c_str()},
      {"(a*)*b", 0, as, nullptr},
      {"(a|aa)*b", 0, as, nullptr},
      {"(x+x+)+y", 0, xs, nullptr},
      {".*foo.*bar.*baz", 0, foobar, nullptr},
      {".*foo.*bar.*baz", 0, foobar + "baz", "foobarfoobarfoobarfoobarfoobar"},
      {"\\s*x", 0, spaces, nullptr},
      {"[^x]*y", 0, as + as + as, nullptr},
      {"a{1,9999}a{1,9999}a{1,9999}c", 0, as, nullptr},
      {"(ab)*c", 0, abs, nullptr},
      {"(ab)*c", 0, abs + "c", abs.substr(0, 30).c_str()},
      {"(a+)+c", 0, as + as, nullptr},
      {"(\\w+\\s)+x", 0, words, nullptr},
      {"(foo|bar)+x", 0, foobar + foobar, nullptr},
      {"(.)*x", 0, as + as, nullptr},
  });
}

TEST(Reg, SearchGivesUpAtItsStepBudget) {
  // Chains of repetitions that start at every byte and interleave more than
  // the remembered chains can hold are walked again from every start. On a
  // long text the search stops as not found instead of stalling the server,
  // although a match begins near the end.
  std::string text(200000, 'a');
  reg_object* re = nullptr;
  ASSERT_EQ(reg_comp(&re, "(a{9})*b", 0), 0);
  EXPECT_EQ(reg_exec(&re, (text + "b").c_str()), 1);
  EXPECT_STREQ(reg_matched_text(), "None");
  EXPECT_EQ(reg_exec(&re, (text.substr(0, 9000) + "b").c_str()), 0);  // within the budget
  EXPECT_STREQ(reg_matched_text(), "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
  regfree(&re);
}

}  // namespace
