// The full-text index through the library: files, indexing, searching,
// switching. The story: a writer indexes articles, ends its run, and a
// reader opened on the same directory finds them by their words.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>

#include "tests/fts/fts_fixture.h"

namespace {

int64_t size_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

TEST(fts_files, hash_words_and_point_files_have_their_layout) {
  fts_env e;
  e.writer();
  e.add("comp.lang.c", 1, fts_article("Subject: zebra\r\n", "alpha"));
  e.publish();
  EXPECT_EQ(size_of(e.file("hash1.fts")), 80000);
  std::string words = read_file(e.file("words.fts"));
  ASSERT_EQ(words.size() % 24, 0u);
  // Each record: 12 bytes of numbers, the word NUL-padded to 12.
  bool found = false;
  for (size_t at = 0; at < words.size(); at += 24)
    if (words.substr(at + 12, 12) == std::string("zebra\0\0\0\0\0\0\0", 12)) found = true;
  EXPECT_TRUE(found);
  EXPECT_TRUE(file_present(e.file("point.fts")));
  EXPECT_FALSE(file_present(e.file("pointx.fts")));
  EXPECT_TRUE(file_present(e.file("switch.fts")));
  EXPECT_NE(read_file(e.file("groups.fts")).find("comp.lang.c:0:0\n"), std::string::npos);
}

TEST(fts_files, index_time_in_any_case_selects_the_dated_point_file) {
  fts_env e("Index_Time TRUE\nheaders Subject:\n");
  e.writer();
  e.add("a.b", 7, fts_article("Subject: zebra\r\n", "x"));
  e.publish();
  EXPECT_TRUE(file_present(e.file("pointx.fts")));
  EXPECT_FALSE(file_present(e.file("point.fts")));
  // Scratch record plus one block: 9-byte records.
  EXPECT_EQ(size_of(e.file("pointx.fts")) % 9, 0);
  e.reader();
  fts_hits h = e.search({"zebra"});
  ASSERT_EQ(h.numbers.size(), 1u);
  EXPECT_EQ(h.numbers[0], 7);
}

TEST(fts_files, configuration_faults_are_logged) {
  struct Case {
    const char* conf;  // "" writes no fts.conf
    std::vector<std::string> lines;
  };
  std::vector<Case> cases = {
      {"", {"Unable to find ini file {", "fts.conf} ok if not running FTS "}},
      {"colour blue\n", {"Unknown fts.conf key word {colour}", "Unknown ini file setting {colour} "}},
  };
  fts_env e;
  for (const Case& c : cases) {
    e.next(c.conf);
    log_capture log;
    e.reader();
    for (const std::string& line : c.lines)
      EXPECT_NE(log.text().find(line), std::string::npos) << c.conf << line;
  }
}

// ---- Indexing ----------------------------------------------------------------------

// The count of indexed articles: count.fts, replaced whole at each
// checkpoint, wins; an index without it (or with a damaged one) takes the
// last total line of groups.fts.
TEST(fts_files, the_count_comes_from_count_fts_else_from_the_groups_total) {
  struct Case {
    const char* count;  // "" writes no count.fts
    long total;
  };
  fts_env e;
  for (const Case& c : std::vector<Case>{{"", 70},
                                         {"total_items:90:90\n", 90},
                                         {"total_items:90:9", 70},
                                         {"garbage\n", 70}}) {
    fts_close();
    std::filesystem::remove(e.file("count.fts"));
    e.put("groups.fts", "misc.test:0:0\ntotal_items:40:40\ntotal_items:70:70\n");
    if (*c.count) e.put("count.fts", c.count);
    e.writer();
    EXPECT_EQ(fts_st().total_items, c.total) << c.count;
  }
  // A writer's checkpoint saves it.
  e.add("misc.test", 1, fts_article("Subject: counted\r\n", "a"));
  fts_checkpoint();
  EXPECT_EQ(read_file(e.file("count.fts")), "total_items:71:71\n");
}

struct indexed {
  fts_env e;
  explicit indexed(const std::string& conf, const std::vector<std::string>& texts,
                   const char* group = "misc.test")
      : e(conf) {
    fill(texts, group);
  }
  void fill(const std::vector<std::string>& texts, const char* group = "misc.test") {
    e.writer();
    for (size_t i = 0; i < texts.size(); i++) e.add(group, int(i + 1), texts[i]);
    e.publish();
    e.reader();
  }
};

TEST(fts_index, words_are_cut_normalised_and_scored) {
  std::string long13 = "abcdefghijklm";                  // 13 letters
  std::string long20 = "abcdefghijklmnopqrst";           // 20 letters
  std::string long21 = "zyxwvutsrqponmlkjihgf";          // 21 letters
  indexed x("headers Subject:\nitem_words 300\n",
            {fts_article("Subject: Re: Hello-World.\r\n", long13 + " " + long21),
             fts_article("Subject: other\r\n", "kiwi kiwi kiwi " + long20),
             fts_article("Subject: kiwi\r\n", "kiwi kiwi kiwi")});
  struct Case {
    const char* word;
    std::vector<int> numbers;  // in score order
  };
  std::vector<Case> cases = {
      {"re", {1}},
      {"hello_world", {1}},
      {"Hello-World.", {1}},   // the query is normalised the same way
      {"abcdefghijkl", {2, 1}},  // 13 and 20 letters, found by their first 12
      {"zyxwvutsrqpo", {}},      // 21 letters: not indexed
      {"path", {}},              // the first line is never indexed
      {"not", {}},
  };
  for (const Case& c : cases) {
    fts_hits h = x.e.search({c.word});
    std::vector<int> got = h.numbers;
    std::sort(got.begin(), got.end());
    std::vector<int> want = c.numbers;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << c.word;
  }
  // 15 for the Subject, 5 for each of three of the first 20 body words.
  fts_hits kiwi = x.e.search({"kiwi"});
  ASSERT_EQ(kiwi.numbers.size(), 2u);
  EXPECT_EQ(kiwi.numbers[0], 3);
  EXPECT_EQ(kiwi.scores[0], 30);
  EXPECT_EQ(kiwi.scores[1], 15);
}

// item_words N takes the first N + 1 body words; unset (or without any
// fts.conf) a long article is taken whole, up to FTS_ITEM_WORDS + 1 words.
TEST(fts_index, item_words_bounds_the_body_words) {
  std::string body = "firstword secondword";
  for (int i = 3; i <= FTS_ITEM_WORDS; i++) body += i % 2 ? " filler" : "\r\nfiller";
  body += " lastword beyondword";
  struct Case {
    const char* conf;  // "": no fts.conf
    std::vector<int> second, last, beyond, subject;
  };
  const std::vector<int> hit{1}, none{};
  indexed x("", {});
  for (const Case& c : std::vector<Case>{{"", hit, hit, none, none},
                                         {"headers Subject:\n", hit, hit, none, hit},
                                         {"headers Subject:\nitem_words 0\n", none, none, none, hit},
                                         {"headers Subject:\nitem_words 5\n", hit, none, none, hit}}) {
    SCOPED_TRACE(c.conf);
    x.e.next(c.conf);
    x.fill({fts_article("Subject: topic\r\n", body)});
    EXPECT_EQ(x.e.search({"firstword"}).numbers, hit);
    EXPECT_EQ(x.e.search({"secondword"}).numbers, c.second);
    EXPECT_EQ(x.e.search({"lastword"}).numbers, c.last);
    EXPECT_EQ(x.e.search({"beyondword"}).numbers, c.beyond);
    EXPECT_EQ(x.e.search({"topic"}).numbers, c.subject);
  }
}

TEST(fts_index, normalize_follows_the_character_table) {
  fts_env e;
  e.writer();
  struct Case {
    const char* in;
    bool valid;
    const char* out;
  };
  std::vector<Case> cases = {
      {"Hello-World.", true, "hello_world"}, {"a", false, ""},     {"9abc", false, ""},
      {"don'tx", true, "don"},               {"a_", true, "a_"},   {"abc_", true, "abc"},
      {"ABCDEFGHIJKLMNO", true, "abcdefghijkl"},
  };
  for (const Case& c : cases) {
    char word[64];
    std::snprintf(word, sizeof word, "%s", c.in);
    EXPECT_EQ(fts_normalize(word), c.valid) << c.in;
    if (c.valid) {
      EXPECT_STREQ(word, c.out) << c.in;
    }
  }
}

TEST(fts_index, a_word_with_30000_references_takes_no_more) {
  fts_env e;
  e.writer();
  e.add("misc.test", 1, fts_article("Subject: full\r\n", "x"));
  fts_cache_flush();
  fts_state& st = fts_st();
  int w = fts_word_add("full");
  st.words[size_t(w)].count = FTS_COUNT_MAX;
  e.add("misc.test", 2, fts_article("Subject: full\r\n", "x"));
  e.publish();
  e.reader();
  EXPECT_EQ(e.search({"full"}).numbers, std::vector<int>{1});
}

TEST(fts_index, many_references_grow_chains_that_read_back_whole) {
  fts_env e("headers Subject:\nitem_words 5\n");
  e.writer();
  for (int i = 1; i <= 3000; i++) {
    e.add("misc.test", i, fts_article("Subject: common\r\n", "w" + std::to_string(i % 7 == 0)));
    if (i % 500 == 0) fts_cache_flush();
  }
  e.publish();
  e.reader();
  fts_hits h = e.search({"common"}, false, "", 1, 0, 0);
  EXPECT_EQ(h.counts[0], 3000);
  EXPECT_EQ(h.counts[1], 3000);
}

// A flush rewrites the word records of a run in one write, untouched records
// between them included: those must keep their chains.
TEST(fts_index, a_flush_touching_scattered_words_keeps_every_chain) {
  fts_env e("headers Subject:\nitem_words 5\n");
  e.writer();
  auto word = [](int k) {
    return std::string("zw") + char('a' + k % 26) + char('a' + k / 26 % 26);
  };
  std::vector<int> expected(400, 0);
  int n = 0;
  for (int round = 0; round < 4; round++) {
    // Round r touches word 0 and the words whose index is r modulo 4.
    for (int k = round; k < 400; k += 4) {
      e.add("misc.test", ++n, fts_article("Subject: " + word(k) + " " + word(0) + "\r\n", "x"));
      expected[size_t(k)]++;
      if (k != 0) expected[0]++;
    }
    fts_cache_flush();
  }
  e.publish();
  e.reader();
  for (int k = 0; k < 400; k++)
    EXPECT_EQ(e.search({word(k)}, false, "", 1, 0, 0).counts[0], expected[size_t(k)]) << word(k);
}

// Later flushes fill the free slots of blocks written by earlier ones and
// link full blocks on, in place, for thousands of scattered words; a writer
// restarted in between and one killed right after its last flush must leave
// every reference readable.
TEST(fts_index, in_place_writes_of_scattered_words_survive_a_restart_and_a_kill) {
  fts_env e("headers Subject:\nitem_words 5\n");
  constexpr int WORDS = 3000, PER_ARTICLE = 10, ROUNDS = 6;
  constexpr int ARTICLES = WORDS / PER_ARTICLE;
  auto word = [](int k) {
    return std::string("zq") + char('a' + k % 26) + char('a' + k / 26 % 26) +
           char('a' + k / 676 % 26);
  };
  // Round r: word k goes into article r * ARTICLES + k / PER_ARTICLE + 1.
  auto round = [&](int r) {
    for (int a = 0; a < ARTICLES; a++) {
      std::string subject = "Subject:";
      for (int j = 0; j < PER_ARTICLE; j++) subject += " " + word(a * PER_ARTICLE + j);
      e.add("misc.test", r * ARTICLES + a + 1, fts_article(subject + "\r\n", "x"));
    }
    fts_cache_flush();
  };
  int code = run_in_child([&] {
    e.writer();
    for (int r = 0; r < 3; r++) round(r);
    e.writer();  // closes (writing what is cached) and opens again
    for (int r = 3; r < ROUNDS; r++) round(r);
    raise(SIGKILL);
  });
  ASSERT_EQ(code, 128 + SIGKILL);
  e.writer();
  e.add("misc.test", ROUNDS * ARTICLES + 1, fts_article("Subject: zlast\r\n", "x"));
  e.publish();
  e.reader();
  for (int k = 0; k < WORDS; k++) {
    fts_hits h = e.search({word(k)}, false, "", 1, 0, ROUNDS + 1);
    std::vector<int> want;
    for (int r = 0; r < ROUNDS; r++) want.push_back(r * ARTICLES + k / PER_ARTICLE + 1);
    std::sort(h.numbers.begin(), h.numbers.end());
    ASSERT_EQ(h.numbers, want) << word(k);
  }
}

// ---- Searching -------------------------------------------------------------------------

TEST(fts_search, all_words_sums_weighted_scores_and_drops_partial_hits) {
  indexed x("headers Subject:\nitem_words 300\n",
            {fts_article("Subject: s\r\n", "apple banana"), fts_article("Subject: s\r\n", "banana")});
  fts_hits h = x.e.search({"apple", "banana"}, true);
  ASSERT_EQ(h.numbers.size(), 1u);
  EXPECT_EQ(h.numbers[0], 1);
  // 2 x 5 for the first word, 1 x 5 for the second.
  EXPECT_EQ(h.scores[0], 15);
  EXPECT_EQ(h.counts, (std::vector<int>{1, 2, 1}));
  fts_hits any = x.e.search({"apple", "banana"}, false);
  EXPECT_EQ(any.counts[2], 2);
}

TEST(fts_search, a_reindexed_article_counts_each_word_once_for_all_words) {
  fts_env e;
  e.writer();
  // The same article indexed twice, as after a killed run.
  e.add("misc.test", 1, fts_article("Subject: s\r\n", "apple"));
  e.add("misc.test", 1, fts_article("Subject: s\r\n", "apple"));
  e.add("misc.test", 2, fts_article("Subject: s\r\n", "apple banana"));
  e.publish();
  e.reader();
  fts_hits h = e.search({"apple", "banana"}, true);
  EXPECT_EQ(h.numbers, std::vector<int>{2});
}

TEST(fts_search, the_window_past_the_results_is_none) {
  indexed x("headers Subject:\n", {fts_article("Subject: pear\r\n", "a"),
                                    fts_article("Subject: pear\r\n", "b"),
                                    fts_article("Subject: pear\r\n", "c")});
  fts_hits h = x.e.search({"pear"}, false, "", 1, 0, 9);
  EXPECT_EQ(h.counts[1], 3);
  ASSERT_EQ(h.none.size(), 10u);
  for (size_t i = 0; i < 10; i++) EXPECT_EQ(h.none[i], i >= 3) << i;
}

TEST(fts_search, group_patterns_limit_the_hits) {
  fts_env e;
  e.writer();
  e.add("comp.lang.c", 1, fts_article("Subject: plum\r\n", "a"));
  e.add("rec.food", 2, fts_article("Subject: plum\r\n", "a"));
  e.add("alt.misc", 3, fts_article("Subject: plum\r\n", "a"));
  e.publish();
  e.reader();
  struct Case {
    const char* groups;
    std::vector<int> numbers;
  };
  for (const Case& c : std::vector<Case>{{"*", {1, 2, 3}},
                                         {"", {1, 2, 3}},
                                         {"comp.*,rec.*", {1, 2}},
                                         {"alt.* comp.*", {1, 3}},
                                         {"sci.*", {}}}) {
    std::vector<int> got = e.search({"plum"}, false, c.groups).numbers;
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.numbers) << c.groups;
  }
}

TEST(fts_search, date_order_without_dates_is_score_order) {
  indexed x("headers Subject:\nitem_words 300\n",
            {fts_article("Subject: s\r\n", "fig"), fts_article("Subject: fig\r\n", "fig fig"),
             fts_article("Subject: s\r\n", "fig fig")});
  fts_hits h = x.e.search({"fig"}, false, "", 2);
  EXPECT_EQ(h.numbers, (std::vector<int>{2, 3, 1}));
}

// Searches on common words read every reference of every word: articles
// 1..15000 hold alpha and beta, every third gamma, every fifth delta; odd
// ones are in misc.test, even ones in comp.test.
TEST(fts_search, common_words_give_exact_results) {
  fts_env e("headers Subject:\nitem_words 10\n");
  e.writer();
  for (int i = 1; i <= 15000; i++) {
    std::string body = "alpha beta";
    if (i % 3 == 0) body += " gamma";
    if (i % 5 == 0) body += " delta";
    e.add(i % 2 ? "misc.test" : "comp.test", i, fts_article("Subject: s\r\n", body));
  }
  e.publish();
  e.reader();
  struct Case {
    std::vector<std::string> words;
    bool all;
    const char* groups;
    int results;
  };
  for (const Case& c : std::vector<Case>{{{"alpha"}, false, "", 15000},
                                         {{"alpha", "beta"}, false, "", 15000},
                                         {{"gamma", "delta"}, false, "", 7000},
                                         {{"alpha", "beta", "gamma"}, true, "", 5000},
                                         {{"alpha", "beta", "gamma", "delta"}, true, "", 1000},
                                         {{"delta", "gamma", "beta", "alpha"}, true, "", 1000},
                                         {{"alpha", "gamma"}, true, "comp.*", 2500},
                                         {{"alpha", "nosuchword"}, true, "", 0}}) {
    std::string label = c.words[0] + "," + c.words.back() + " " + c.groups;
    fts_hits h = e.search(c.words, c.all, c.groups, 1, 0, 9);
    EXPECT_EQ(h.counts[c.words.size()], c.results) << label;
  }
  // The best hit of all four words holds each: 4 x 5 + 3 x 5 + 2 x 5 + 1 x 5.
  fts_hits h = e.search({"alpha", "beta", "gamma", "delta"}, true, "", 1, 0, 0);
  ASSERT_EQ(h.numbers.size(), 1u);
  EXPECT_EQ(h.numbers[0] % 15, 0);
  EXPECT_EQ(h.scores[0], 50);
  EXPECT_EQ(h.counts, (std::vector<int>{15000, 15000, 5000, 3000, 1000}));
}

TEST(fts_search, a_word_of_one_letter_is_not_in_the_index) {
  indexed x("headers Subject:\n", {fts_article("Subject: q\r\n", "q")});
  log_capture log;
  fts_hits h = x.e.search({"q"});
  EXPECT_TRUE(h.numbers.empty());
  EXPECT_NE(log.text().find("Word q not in index"), std::string::npos);
}

// ---- Switching ---------------------------------------------------------------------------

// A reader opened before a writer's run sees what the run published at its
// next search, without a switch; the background job still takes the marker.
TEST(fts_switch, a_reader_picks_up_a_published_index_at_its_next_search) {
  fts_env e;
  // A reader opened on an empty index.
  e.reader();
  EXPECT_TRUE(e.search({"cherry"}).numbers.empty());
  int code = run_in_child([&] {
    fts_init(e.index.c_str(), 0);
    e.add("misc.test", 1, fts_article("Subject: cherry\r\n", "a"));
    e.publish();
    _exit(0);
  });
  ASSERT_EQ(code, 0);
  EXPECT_EQ(e.search({"cherry"}).numbers, std::vector<int>{1});
  // A second run adds a word and a group.
  code = run_in_child([&] {
    fts_init(e.index.c_str(), 0);
    e.add("comp.test", 2, fts_article("Subject: damson\r\n", "a"));
    e.publish();
    _exit(0);
  });
  ASSERT_EQ(code, 0);
  ASSERT_TRUE(file_present(e.file("switch.fts")));
  fts_hits h = e.search({"damson"});
  EXPECT_EQ(h.numbers, std::vector<int>{2});
  EXPECT_EQ(h.names, std::vector<std::string>{"comp.test"});
  EXPECT_EQ(e.search({"cherry"}).numbers, std::vector<int>{1});
  {
    // Nothing changed: the files are not opened again.
    log_capture log;
    EXPECT_EQ(e.search({"damson"}).numbers, std::vector<int>{2});
    EXPECT_EQ(log.text().find("Initializing FTS system"), std::string::npos) << log.text();
  }
  log_capture log;
  fts_expire();
  EXPECT_NE(log.text().find("Time to switch to the new .fts files"), std::string::npos);
  EXPECT_FALSE(file_present(e.file("switch.fts")));
  EXPECT_EQ(e.search({"damson"}).numbers, std::vector<int>{2});
}

// A writer's checkpoint publishes what it indexed: a reader finds it even
// when the writer is killed before the end of its run.
TEST(fts_switch, a_reader_finds_what_a_killed_writer_checkpointed) {
  fts_env e;
  e.reader();
  int code = run_in_child([&] {
    fts_init(e.index.c_str(), 0);
    e.add("misc.test", 1, fts_article("Subject: elder\r\n", "a"));
    fts_checkpoint();
    raise(SIGKILL);
  });
  ASSERT_EQ(code, 128 + SIGKILL);
  EXPECT_EQ(e.search({"elder"}).numbers, std::vector<int>{1});
}

TEST(fts_switch, a_reader_waits_while_a_rotation_is_marked) {
  fts_env e;
  e.writer();
  e.add("misc.test", 1, fts_article("Subject: cherry\r\n", "a"));
  e.publish();
  fts_close();
  e.put("rotate.fts", "x");
  e.reader();
  EXPECT_FALSE(fts_st().ready);
  EXPECT_TRUE(e.search({"cherry"}).numbers.empty());
  fts_expire();
  EXPECT_FALSE(fts_st().ready);
  std::filesystem::remove(e.file("rotate.fts"));
  fts_expire();
  EXPECT_TRUE(fts_st().ready);
  EXPECT_EQ(e.search({"cherry"}).numbers, std::vector<int>{1});
}

TEST(fts_limits, a_point_file_at_the_offset_limit_stops_the_writer) {
  fts_env e;
  // A sparse point file just below 2 GB.
  e.put("point.fts", "");
  ASSERT_EQ(truncate(e.file("point.fts").c_str(), FTS_OFFSET_MAX - 10), 0);
  log_capture capture;
  int code = run_in_child([&] {
    e.writer();
    e.add("misc.test", 1, fts_article("Subject: big\r\n", "a"));
    fts_cache_flush();
  });
  EXPECT_EQ(code, 1);
  std::string log = capture.text();
  EXPECT_NE(log.find("Writing to point file failed, fts will now die"), std::string::npos) << log;
  EXPECT_EQ(size_of(e.file("point.fts")), FTS_OFFSET_MAX - 10);
}

}  // namespace
