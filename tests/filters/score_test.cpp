// Score words: filter.scr lines as loaded, and the two searches.
#include "filters/score.h"

#include <gtest/gtest.h>

#include <string>

#include "filters/chain3.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_config.h"
#include "tests/support/tmpdir.h"

namespace {

// The word table belongs to the process, not to the fixture. It is cleared before and after each
// test, so neither words nor hit counts carry over.
struct score_test : ::testing::Test {
  temp_dir dir;
  void SetUp() override {
    // Static, so one log directory serves the tests of this fixture until the program ends, while
    // dir is new for each test.
    static temp_dir logs;
    test_config(dir, "LOGDIR " + logs.path + "\n");
    score_clear();
  }
  void TearDown() override { score_clear(); }
};

TEST_F(score_test, filter_scr_lines_as_loaded) {
  log_capture log;
  // The log's debug classes outlive this test too. They are saved here and put back before the
  // checks, once the text has been read.
  std::string classes = log_debug_classes();
  log_debug_classes_set("score:");
  score_load(dir.write("filter.scr",
                       "5:Free Money\n"
                       "x:ab\n"
                       "no colon here\n"
                       "7:word /* a comment */\n"
                       "-3:minus\r\n").c_str());
  score_load(dir.file("nosuch.scr").c_str());
  std::string text = log.text();
  log_debug_classes_set(classes.c_str());
  EXPECT_NE(text.find("score: score filter rules must be more than 2 chars (ab) \n"), std::string::npos) << text;
  EXPECT_NE(text.find("score: score filter rules must be in the format score:word ignoring (no colon here)\n"),
            std::string::npos);
  EXPECT_NE(text.find("score: adding word 'free money' with score of 5\n"), std::string::npos);
  EXPECT_NE(text.find("score: adding word 'word ' with score of 7\n"), std::string::npos);
  EXPECT_NE(text.find("score: could not find score file " + dir.file("nosuch.scr")), std::string::npos);
  // Three of the five lines become words: ab is too short and one line has no colon. The CR of the
  // last line is cut off, or "minus one" could not match.
  EXPECT_EQ(score_count(), 3);
  // The blank that stood before the comment belongs to the word.
  EXPECT_EQ(score_all("a word there"), 7);
  EXPECT_EQ(score_all("a wordy text"), 0);
  EXPECT_EQ(score_all("FREE MONEY now"), 5);
  EXPECT_EQ(score_all("minus one"), -3);
}

// free and freebie share their first three letters and so one chain, which is searched from the
// newest word. score_one stops at the first match in the text: "other then a freebie" gives 100,
// while score_all adds 100 + 5 + 9 = 114.
TEST_F(score_test, the_newest_word_of_a_chain_wins_score_one_and_score_all_adds_every_match) {
  score_add("free", 5);
  score_add("freebie", 9);
  score_add("other", 100);
  struct Case {
    const char* text;
    int one, all;
  };
  const Case cases[] = {
      {"get a freebie today", 9, 14},
      {"free and free and Free!", 5, 15},
      {"nothing here", 0, 0},
      {"ab", 0, 0},
      {"other then a freebie", 100, 114},
      {"ends free", 5, 5},
      {"ends fre", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    char report[200] = "";
    EXPECT_EQ(score_one(c.text, report, sizeof report), c.one);
    EXPECT_EQ(score_all(c.text), c.all);
  }
  char report[200];
  score_one("a freebie", report, sizeof report);
  // The hits on freebie are two from the first row, one from score_all in the row with other,
  // where score_one stopped earlier, and one from the call above.
  EXPECT_STREQ(report, "score_one match word (freebie) score (9) hits (4)");
}

// At "end" three characters remain in the first text and four in the second, which is the whole
// difference.
TEST_F(score_test, a_word_is_found_only_where_four_characters_remain) {
  score_add("end", 1);
  EXPECT_EQ(score_all("the end"), 0);
  EXPECT_EQ(score_all("the end."), 1);
  EXPECT_EQ(score_one(nullptr, nullptr, 0), 0);
}

// In "themes then the." the sums are 1 + 100, 1 + 10 and 1, together 113. Words are also found
// inside others, as in xthen.
TEST_F(score_test, three_letter_words_and_longer_ones_of_the_same_start_are_all_found) {
  score_add("the", 1);
  score_add("then", 10);
  score_add("theme", 100);
  struct Case {
    const char* text;
    int all;
  };
  const Case cases[] = {
      {"the  ", 1}, {"then ", 11}, {"THEME ", 101}, {"thex ", 1}, {"themes then the.", 113},
      {"tHe", 0},   {"xthen", 11},
  };
  for (const Case& c : cases) EXPECT_EQ(score_all(c.text), c.all) << c.text;
}

TEST(chain3, hits_stop_at_30000_and_open_comments_stay) {
  chain3_table t;
  ASSERT_EQ(chain3_add(t, "Spam", 1), 1);
  EXPECT_EQ(chain3_add(t, "sp", 1), 0);
  // Five hits more than the limit, so the count must stand still at it rather than run on.
  for (int i = 0; i < 30005; i++) chain3_hit(t, 0);
  EXPECT_EQ(t.words[0].hits, CHAIN3_HITS_MAX);
  EXPECT_EQ(t.words[0].text, "spam");
  EXPECT_EQ(chain3_match(t, "SPAMMER", 7), 0);
  // Three characters cannot hold a word of four, and no match is -1 because 0 is a valid index.
  EXPECT_EQ(chain3_match(t, "SPA", 3), -1);
  char open[] = "word /* never closed";
  EXPECT_STREQ(chain3_strip_comment(open), "word /* never closed");
  char two[] = "a/*1*/b/*2*/c";
  EXPECT_STREQ(chain3_strip_comment(two), "ab/*2*/c");
}

}  // namespace
