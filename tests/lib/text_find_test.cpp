#include "lib/text_find.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

// 0: the processor's best way; else so many places at a time.
const int every[] = {0, 1, 16, 32, 64};

// -2: the processor has no such way.
long find(int places, const std::string &text, const std::string &word) {
  text_find_word w = text_find_prepare(word.c_str());
  size_t starts = text.size() >= word.size() ? text.size() - word.size() + 1 : 0;
  return places == 0 ? text_find_first(text.data(), starts, w)
                     : text_find_first_by(places, text.data(), starts, w);
}

}  // namespace

TEST(TextFind, FindsTheFirstStartInAnyCaseOnly) {
  const std::string pad(70, '.');
  struct Case {
    std::string text, word;
    long at;
  } cases[] = {
      {"Re: Printer driver", "printer", 4},
      {"PRINTER", "printer", 0},
      {pad + "PrInTeR" + pad + "printer", "printer", 70},
      {"print printe printer", "printer", 13},
      {"<t0.0@bench> <T0.0@BENCH>", "<t0.0@bench>", 0},
      {"x<t0.0@bench>", "<t0.0@bench>", 1},
      {pad + "<t0.5@bench> <t0.0@bench>", "<t0.0@bench>", 83},
      // '<' | 0x20 is '<' and 0x1c | 0x20 is '<': only the byte itself is a
      // '<'.
      {std::string("\x1c") + "t0.0@bench>", "<t0.0@bench>", -1},
      // Only ASCII letters fold: 0xC9 is not 0xE9.
      {"caf\xC9", "caf\xE9", -1},
      {"caf\xE9", "caf\xE9", 0},
      {"a@b", "@", 1},
      {"[x]", "{x}", -1},  // '[' | 0x20 is '{'
      {pad + pad + "z", "z", 140},
      {"short", "longer than the text", -1},
      {"", "a", -1},
  };
  for (const Case &c : cases)
    for (int places : every) {
      long at = find(places, c.text, c.word);
      if (at != -2) {
        EXPECT_EQ(at, c.at) << places << " " << c.word;
      }
    }
  EXPECT_NE(find(1, "x", "x"), -2);
  EXPECT_NE(find(16, "x", "x"), -2);
}

// The vector searches agree with the plain one on texts full of near misses,
// for words at every place relative to a block and at the text's very end.
TEST(TextFind, TheVectorSearchesAgreeWithThePlainOne) {
  std::mt19937 rng(7);
  const std::string alphabet = "abcABC<>@.0 \t\r\n\x1c\x80\xE1";
  for (int round = 0; round < 3000; round++) {
    size_t length = 1 + rng() % 300;
    std::string text(length, ' ');
    for (char &c : text) c = alphabet[rng() % alphabet.size()];
    size_t wlen = 1 + rng() % 6;
    std::string word;
    for (size_t i = 0; i < wlen; i++) {
      char c = alphabet[rng() % alphabet.size()];
      word += (c >= 'A' && c <= 'Z') ? char(c + 32) : c;
    }
    // Now and then the word itself, in mixed case, at a chosen place.
    if (rng() % 2 && wlen <= length) {
      size_t at = rng() % 3 == 0 ? length - wlen : rng() % (length - wlen + 1);
      for (size_t i = 0; i < wlen; i++)
        text[at + i] = (rng() % 2 && word[i] >= 'a' && word[i] <= 'z') ? char(word[i] - 32) : word[i];
    }
    long want = find(1, text, word);
    for (int places : every) {
      long at = find(places, text, word);
      if (at != -2) {
        ASSERT_EQ(at, want) << places << " round " << round;
      }
    }
  }
}

TEST(TextFind, TheWordMustLieWithinTheFirstCharacters) {
  text_find_word w = text_find_prepare("driver");
  const std::string text = "a printer DRIVER here";
  EXPECT_TRUE(text_find_in(text.data(), text.size(), w));
  EXPECT_TRUE(text_find_in(text.data(), 16, w));  // ends at the last character
  EXPECT_FALSE(text_find_in(text.data(), 15, w));
  text_find_word empty = text_find_prepare("");
  EXPECT_FALSE(text_find_in(text.data(), text.size(), empty));
}
