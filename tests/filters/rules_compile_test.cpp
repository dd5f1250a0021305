// The rules compiler: tokens, the statements and expressions a file
// compiles to, the name lists and the two failures that give no set.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "filters/rules.h"
#include "tests/support/tmpdir.h"

namespace {

// Compiles small rule texts and checks the resulting set field by field, along with the messages
// the compiler prints. The fixture routes those messages through capture() into this string, where
// they pile up until someone clears it, so a test with several compiles clears it between them
// when an old message could satisfy a new check. compile() writes the text to a file, frees the
// set of the call before and keeps the new one for TearDown to free. The output function and the
// trace switch are global to the process, which is why both are put back after each test.
std::string said;

void capture(const char* format, ...) {
  // A message longer than 3999 characters is cut here. Text is appended, so a line printed in
  // several calls still reads as one.
  char text[4000];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  said += text;
}

struct rules_compile_test : ::testing::Test {
  temp_dir dir;
  rule_set* set = nullptr;
  // Read while the fixture is constructed, before SetUp() installs capture(); read later, it would
  // hold capture() itself and TearDown() would restore the wrong function.
  rules_output_fn saved = rules_get_output();

  void SetUp() override {
    said.clear();
    rules_set_output(capture);
  }
  void TearDown() override {
    rules_free(set);
    rules_set_output(saved);
    rules_set_trace(0);
  }
  // The fixture owns the result. Each call frees the set before it, so pointers and references
  // into an earlier set are dead afterwards, and set is null when the file gives none.
  rule_set* compile(const std::string& text) {
    rules_free(set);
    set = rules_compile(dir.write("r.rules", text).c_str());
    return set;
  }
};

TEST(rules_tokens, specials_quotes_and_escapes) {
  struct Case {
    const char* statement;
    std::vector<std::string> tokens;
  };
  // Quotes keep brackets and spaces in one token, while the same text without quotes falls apart
  // at each bracket. Inside quotes the escapes for quote, CR, LF and backslash are translated, but
  // \d keeps its backslash so that a regular expression still gets it. A minus stays with its
  // word, unlike the plus.
  const Case cases[] = {
      {"if (rexp(subject,\"a (b) c\")) reject \"x\"",
       {"if", "(", "rexp", "(", "subject", ",", "a (b) c", ")", ")", "reject", "x"}},
      {"if (rexp(subject,a (b) c)) reject x",
       {"if", "(", "rexp", "(", "subject", ",", "a", "(", "b", ")", "c", ")", ")", "reject", "x"}},
      {"a<b>c=d+e!f", {"a", "<", "b", ">", "c", "=", "d", "+", "e", "!", "f"}},
      {"\t x \r\n y ", {"x", "y"}},
      {"\"q\\\"uote\\r\\n\\\\ \\d\"", {"q\"uote\r\n\\ \\d"}},
      {"-5 -x 12", {"-5", "-x", "12"}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statement);
    std::vector<std::string> tokens;
    std::vector<char> quoted;
    ASSERT_EQ(rules_tokens(c.statement, 1, tokens, &quoted), 1);
    EXPECT_EQ(tokens, c.tokens);
  }
  std::vector<std::string> tokens;
  std::string many;
  // 1200 words go in and 1000 tokens come out; the rest is dropped. The null argument shows that
  // the list of quoted marks is optional.
  for (int i = 0; i < 1200; i++) many += "w ";
  rules_tokens(many.c_str(), 1, tokens, nullptr);
  EXPECT_EQ(tokens.size(), 1000u);
}

TEST_F(rules_compile_test, a_comparison_is_two_linked_expressions) {
  ASSERT_NE(compile("if (size() > 100) reject \"big\"\n"), nullptr);
  ASSERT_EQ(set->statements.size(), 1u);
  const rules_statement& st = set->statements[0];
  EXPECT_EQ(st.kind, A_REJECT);
  EXPECT_EQ(st.text, "big");
  EXPECT_EQ(st.line, 1);
  // Comparisons have no node of their own. The left side carries the operator as its link to the
  // next expression, here size() with "greater than", and the right side is a constant whose own
  // link is the plain AND.
  ASSERT_EQ(st.condition.size(), 2u);
  EXPECT_STREQ(rules_function_name(st.condition[0].function), "size");
  EXPECT_EQ(st.condition[0].link, LINK_GREATERTHAN);
  EXPECT_EQ(st.condition[0].text, "noargs");
  EXPECT_STREQ(rules_function_name(st.condition[1].function), "constant");
  EXPECT_EQ(st.condition[1].argument, 100);
  EXPECT_EQ(st.condition[1].link, LINK_AND);
}

TEST_F(rules_compile_test, statements_keep_their_last_line_and_first_100_characters) {
  // 150 characters separate the two limits: the print text is kept whole, while the source copy
  // stops at 100.
  std::string long_text(150, 'z');
  ASSERT_NE(compile("# comment\n\nprint \\\n\"" + long_text + "\"\nelse\nend x\nset(n, 7)\n"
                    "score_all(s)\nthen\nif (exists(a)) and (!isflag(f)) then\n"),
            nullptr);
  struct Want {
    int kind, line;
  };
  const Want want[] = {{A_PRINT, 4}, {A_ELSE, 5}, {A_ENDIF, 6}, {A_SET, 7},
                       {A_SCORE_ALL, 8}, {A_THEN, 9}, {A_THEN, 10}};
  ASSERT_EQ(set->statements.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); i++) {
    EXPECT_EQ(set->statements[i].kind, want[i].kind) << i;
    EXPECT_EQ(set->statements[i].line, want[i].line) << i;
  }
  EXPECT_EQ(set->statements[0].text, long_text);
  EXPECT_EQ(set->statements[0].source.size(), 100u);
  EXPECT_EQ(set->statements[3].value, 7);
  // A statement stores the index of its flag, and the name is found through the list of the set.
  EXPECT_EQ(set->flags[size_t(set->statements[3].flag)], "n");
  EXPECT_EQ(set->statements[6].condition.size(), 2u);
  EXPECT_EQ(set->statements[6].condition[1].negate, 1);
}

TEST_F(rules_compile_test, names_are_lower_case_and_cut_at_the_colon_and_skip_flags_come_last) {
  ASSERT_NE(compile("if (exists(Subject:)) and (exists(SUBJECT)) setflag(Skip_Filter)\n"
                    "if (exists(From)) add(count:x, 2)\n"),
            nullptr);
  EXPECT_EQ(set->headers, (std::vector<std::string>{"subject", "from"}));
  // The colon and what follows are cut, so count:x is count. Here skip_filter has index 0 because
  // a rule names it first; the two skip flags that no rule names are appended after the others, at
  // 2 and 3.
  EXPECT_EQ(set->flags,
            (std::vector<std::string>{"skip_filter", "count", "skip_from", "skip_dup"}));
  EXPECT_EQ(set->skip_filter, 0);
  EXPECT_EQ(set->skip_from, 2);
  EXPECT_EQ(set->skip_dup, 3);
  EXPECT_EQ(set->statements[1].value, 2);
}

TEST_F(rules_compile_test, more_than_291_flags_map_to_the_first) {
  std::string text;
  // f0 to f290 fill the table, so f291 to f294 fall back to index 0 and share the flag of f0. The
  // skip flags are added last and find no room either, hence skip_dup is 0 too.
  for (int i = 0; i < 295; i++) text += "setflag(f" + std::to_string(i) + ")\n";
  ASSERT_NE(compile(text), nullptr);
  EXPECT_EQ(set->flags.size(), 291u);
  EXPECT_NE(said.find("Too many different flags in rules file\n"), std::string::npos);
  EXPECT_EQ(set->statements.back().flag, 0);
  EXPECT_EQ(set->skip_dup, 0);
}

TEST_F(rules_compile_test, only_an_unreadable_file_or_a_bad_expression_gives_no_set) {
  struct Case {
    std::string text;
    bool compiles;
    std::string message;
  };
  // The first five have a broken expression and give no set at all. The others only print a
  // message and the rest of the file would still be compiled. The last one ends in a backslash
  // with no line to follow, and its reject must not take effect.
  const Case cases[] = {
      {"if (nosuch(subject)) reject \"x\"\n", false, "No such function (nosuch) on line 1\n"},
      {"if (rexp(subject)) reject \"x\"\n", false, "Invalid expression braces on line 1 rexp...\n"},
      {"if (size(1)) reject \"x\"\n", false, "Invalid expression braces on line 1 size...\n"},
      {"if () reject \"x\"\n", false, "No such function ()) on line 1\n"},
      {"if (!", false, "No expression on line 1\n"},
      {"if (size() reject \"x\"\n", true, "If exp must be followed by right bracket not (reject)\n"},
      {"if (size()) and size() reject\n", true, "If must be followed by left bracket not (size)\n"},
      {"if (size())\n", true, "Expecting action, e.g. reject,accept,then..\n"},
      {"if (size()) then x\n", true, "'then' must be the last statement on the line\n"},
      {"frobnicate now\n", true, "Invalid statement (frobnicate)\n"},
      {"x = 1\n", true, "Variable name must begin with $ (x) line 1\n"},
      {"$x = \"a\" \"b\"\n", true, "tfilter: Missing '+' in assignment\n"},
      {"$x = \"" + std::string(9950, 'a') + "\"\n", true, "tfilter: Line too long in assign\n"},
      {"reject \"x\" \\\n", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    said.clear();
    EXPECT_EQ(compile(c.text) != nullptr, c.compiles);
    EXPECT_NE(said.find(c.message), std::string::npos) << said;
    if (set) {
      // Errors leave the statement inert or lost, never acting.
      for (const rules_statement& st : set->statements) EXPECT_EQ(st.kind, A_NONE);
    }
  }
  said.clear();
  // This bypasses compile(), so the set of the last case stays with the fixture. The "Compiling"
  // line appears even though the file cannot be read.
  EXPECT_EQ(rules_compile(dir.file("missing.rules").c_str()), nullptr);
  EXPECT_NE(said.find("Compiling " + dir.file("missing.rules") + "\n"), std::string::npos);
}

TEST_F(rules_compile_test, tracing_reports_each_statement) {
  rules_set_trace(1);
  ASSERT_NE(compile("reject \"" + std::string(60, 'r') + "\"\nprint \"p\"\n"), nullptr);
  // The trace shows the first 55 characters of a long statement: the eight of reject, space and
  // quote, then 47 letters, then the dots. The short print comes out whole.
  EXPECT_NE(said.find("tfilter: Compile reject \"" + std::string(47, 'r') + "...\n"),
            std::string::npos)
      << said;
  EXPECT_NE(said.find("tfilter: Compile print \"p\"\n"), std::string::npos);
}

TEST_F(rules_compile_test, variables_are_forgotten_between_files) {
  ASSERT_NE(compile("$v = \"one\"\n"), nullptr);
  ASSERT_NE(compile("if (strcmp(subject, $v)) reject \"x\"\n"), nullptr);
  EXPECT_NE(said.find("tfilter: Undefined variable, line 1 variable $v\n"), std::string::npos);
  // An undefined variable does not stop the compile; its name stays in the condition as ordinary
  // text.
  EXPECT_EQ(set->statements[0].condition[0].text, "$v");
}

}  // namespace
