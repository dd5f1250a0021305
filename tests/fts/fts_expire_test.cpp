// Expiry of the full-text index: articles the server's expiry lists leave
// the index, too common words are forgotten, and the files are rotated so
// that a killed writer or a reader searching meanwhile never sees a mixed
// index.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>

#include "lib/crash_point.h"
#include "tests/fts/fts_fixture.h"

namespace {

// A word of letters only, unique to the number.
std::string word_for(int n) {
  // The number is written in base 26, lowest digit first, so numbers below 26^4 = 456976 get
  // distinct words. For 30 the digits are 4, 1, 0, 0, which gives "uqebaa".
  std::string w = "uq";
  for (int i = 0; i < 4; i++) {
    w += char('a' + n % 26);
    n /= 26;
  }
  return w;
}

// Numbers with the same last digit share a word: 3, 13 and 23 all give "tenthd". A hit on it can
// therefore be checked by its number modulo 10.
std::string group_word(int n) { return "tenth" + std::string(1, char('a' + n % 10)); }

// Article n: its own word, the word of its tenth and a common word.
std::string numbered_article(int n) {
  return fts_article("Subject: " + word_for(n) + "\r\n", group_word(n) + " everyone");
}

// Both ends are included. The number also picks the article's words, so a test can tell from a hit
// whether it belongs to the word searched.
void index_range(fts_env& e, int from, int to) {
  for (int n = from; n <= to; n++) e.add("misc.test", n, numbered_article(n));
}

// One "group number" line for each article, both ends included.
std::string expire_list(int from, int to, const char* group = "misc.test") {
  std::string text;
  for (int n = from; n <= to; n++) text += std::string(group) + " " + std::to_string(n) + "\n";
  return text;
}

// Results come in score order; sorting a copy lets a test compare the set of articles without
// relying on the order of ties.
std::vector<int> sorted(std::vector<int> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(fts_expire, listed_articles_leave_the_index_and_the_files_rotate) {
  fts_env e;
  e.writer();
  index_range(e, 1, 10);
  e.publish();
  // Article 99 was never indexed: its line must do no harm to the others, so 5 to 10 stay.
  e.put("expire.del", expire_list(1, 4) + "misc.test 99\n");
  log_capture log;
  fts_expire();
  EXPECT_FALSE(file_present(e.file("expire.del")));
  EXPECT_FALSE(file_present(e.file("expire.do")));
  EXPECT_FALSE(file_present(e.file("rotate.fts")));
  for (const char* name : {"words_o.fts", "groups_o.fts", "point_o.fts"})
    EXPECT_TRUE(file_present(e.file(name))) << name;
  // A publish leaves a switch.fts too, so the text is compared and not just the file's presence.
  EXPECT_EQ(read_file(e.file("switch.fts")),
            "Time to switch to new versions of fts files due to expire\n");
  e.reader();
  EXPECT_EQ(sorted(e.search({"everyone"}).numbers), (std::vector<int>{5, 6, 7, 8, 9, 10}));
  // A word whose references all expired stays, with none.
  EXPECT_TRUE(e.search({word_for(2)}).numbers.empty());
  fts_word rec;
  char w[32];
  std::snprintf(w, sizeof w, "%s", word_for(2).c_str());
  EXPECT_TRUE(fts_hash_read(w, &rec));
  // A first of -1 marks a word without any reference; the record itself can still be read through
  // the hash.
  EXPECT_EQ(rec.first, -1);
  EXPECT_EQ(e.search({word_for(6)}).numbers, std::vector<int>{6});
}

TEST(fts_expire, an_unknown_group_removes_nothing) {
  fts_env e;
  e.writer();
  index_range(e, 1, 5);
  e.publish();
  e.put("expire.del", expire_list(1, 5, "never.seen"));
  fts_expire();
  EXPECT_FALSE(file_present(e.file("expire.do")));
  e.reader();
  // The counts hold one entry per word, then the number of results, so for a single word counts[1]
  // is the results.
  EXPECT_EQ(e.search({"everyone"}).counts[1], 5);
}

TEST(fts_expire, a_left_expire_do_goes_first_and_expire_del_waits) {
  fts_env e;
  e.writer();
  index_range(e, 1, 6);
  e.publish();
  // Both lists are present at once. The first pass may only drop 1 and 2 and must leave expire.del
  // unchanged; the second pass then drops 3 and 4.
  e.put("expire.do", expire_list(1, 2));
  e.put("expire.del", expire_list(3, 4));
  fts_expire();
  EXPECT_FALSE(file_present(e.file("expire.do")));
  EXPECT_EQ(read_file(e.file("expire.del")), expire_list(3, 4));
  e.reader();
  EXPECT_EQ(sorted(e.search({"everyone"}).numbers), (std::vector<int>{3, 4, 5, 6}));
  // The search above left the index open as a reader, and the lists are worked off by a writer, so
  // it is opened again for writing.
  e.writer();
  fts_expire();
  EXPECT_FALSE(file_present(e.file("expire.del")));
  e.reader();
  EXPECT_EQ(sorted(e.search({"everyone"}).numbers), (std::vector<int>{5, 6}));
}

// A word in more than word_max percent of the articles (at least 100) is
// forgotten; without word_max every word stays, however common.
TEST(fts_expire, too_common_words_are_forgotten) {
  struct Case {
    const char* conf;
    int articles;
    bool forgotten;
  };
  fts_env e;
  // All articles hold "everyone". Of 5000, 10 percent is 500, so it is forgotten; 90 articles are
  // below the minimum of 100, so it stays although it is in all of them. A word_max of 0 acts like
  // none.
  for (const Case& c : std::vector<Case>{{"headers Subject:\nitem_words 300\nword_max 10\n", 5000, true},
                                         {"headers Subject:\nitem_words 300\nword_max 10\n", 90, false},
                                         {"headers Subject:\nitem_words 300\n", 2000, false},
                                         {"headers Subject:\nitem_words 300\nword_max 0\n", 2000, false}}) {
    e.next(c.conf);
    e.writer();
    index_range(e, 1, c.articles);
    e.publish();
    e.put("expire.del", expire_list(1, 1));
    log_capture log;
    fts_expire();
    std::string text = log.text();
    EXPECT_EQ(text.find("Forgetting word {everyone} used ") != std::string::npos, c.forgotten)
        << c.conf << c.articles;
    e.reader();
    EXPECT_EQ(e.search({"everyone"}).numbers.empty(), c.forgotten);
    EXPECT_EQ(e.search({word_for(7)}).numbers, std::vector<int>{7});
  }
}

// vorn saves the count of indexed articles with each of its checkpoints: a
// writer killed after one and run again from it counts every article once,
// so an expiry with word_max keeps a word that half the articles hold.
TEST(fts_expire, a_writer_killed_and_run_again_from_its_checkpoint_keeps_the_count) {
  fts_env e("headers Subject:\nitem_words 300\nword_max 60\n");
  auto article = [](int n) {
    return fts_article("Subject: " + word_for(n) + "\r\n", n % 2 ? "odd" : "parity");
  };
  // The kill must hit a child, as SIGKILL would end the test itself. The last checkpoint is at
  // 1000, so articles 1001 to 1030 are not in the saved count.
  int code = run_in_child([&] {
    e.writer();
    for (int n = 1; n <= 1030; n++) {
      e.add("misc.test", n, article(n));
      if (n % 50 == 0) fts_checkpoint();
    }
    raise(SIGKILL);
  });
  ASSERT_EQ(code, 128 + SIGKILL);
  // Run again after the last checkpoint, as vorn does.
  e.writer();
  EXPECT_EQ(fts_st().total_items, 1000);
  // The run goes on from 1001, giving 1200 articles in all. "parity" is in 600 of them, 50 percent
  // and below the 60 allowed; a count begun again at zero would put it far above.
  for (int n = 1001; n <= 1200; n++) e.add("misc.test", n, article(n));
  e.publish();
  e.put("expire.del", expire_list(1, 2));
  log_capture log;
  fts_expire();
  EXPECT_EQ(log.text().find("Forgetting word"), std::string::npos) << log.text();
  e.reader();
  // 600 even articles less the expired number 2; the odd ones lose number 1 in the same way. The
  // count is used because the default window returns no more than 50 hits.
  EXPECT_EQ(e.search({"parity"}).counts[1], 599);
  EXPECT_EQ(e.search({"odd"}).counts[1], 599);
}

// ---- A writer killed during a rotation ---------------------------------------------------

const char* kill_at = nullptr;

// SIGKILL can't be caught, so no cleanup runs after the chosen point. With kill_at null the hook
// does nothing.
void kill_hook(const char* name) {
  if (kill_at && std::strcmp(name, kill_at) == 0) raise(SIGKILL);
}

// Words without hits get an empty list, so a lost article shows up as a difference.
std::map<std::string, std::vector<int>> known_hits(fts_env& e) {
  std::map<std::string, std::vector<int>> hits;
  for (int n = 1; n <= 50; n++) hits[word_for(n)] = sorted(e.search({word_for(n)}).numbers);
  return hits;
}

TEST(fts_expire, a_writer_killed_at_any_step_of_a_rotation_leaves_a_whole_index) {
  const char* points[] = {"fts_sync_point",        "fts_sync_words",       "fts_sync_groups",
                          "fts_marker",            "fts_link_words.fts",   "fts_rename_words.fts",
                          "fts_link_groups.fts",   "fts_rename_groups.fts", "fts_link_point.fts",
                          "fts_rename_point.fts",  "fts_hash2",            "fts_hash1",
                          "fts_unmark"};
  fts_env e;
  for (const char* point : points) {
    e.next("headers Subject:\nitem_words 300\n");
    e.writer();
    index_range(e, 1, 60);
    e.publish();
    e.reader();
    auto before = known_hits(e);
    // Closed before the fork, so that the child doesn't inherit an open index.
    fts_close();
    e.put("expire.del", expire_list(1, 25));
    // Set before the fork so the child sees it; the hook itself is installed in the child alone.
    kill_at = point;
    int code = run_in_child([&] {
      crash_point_set(kill_hook);
      e.writer();
      fts_expire();
    });
    kill_at = nullptr;
    // This also proves that the point was reached: a name the rotation never passes would let the
    // child end normally.
    EXPECT_EQ(code, 128 + SIGKILL) << point;
    // The restarted writer finishes what was left.
    e.writer();
    fts_expire();
    fts_close();
    for (const char* name : {"words.fts", "groups.fts", "point.fts", "hash1.fts", "hash2.fts"})
      EXPECT_TRUE(file_present(e.file(name))) << point << " " << name;
    // A marker left behind would keep readers waiting.
    EXPECT_FALSE(file_present(e.file("rotate.fts"))) << point;
    e.reader();
    auto after = known_hits(e);
    for (int n = 1; n <= 50; n++) {
      std::vector<int> want = n <= 25 ? std::vector<int>{} : std::vector<int>{n};
      EXPECT_EQ(before[word_for(n)], std::vector<int>{n});
      EXPECT_EQ(after[word_for(n)], want) << point << " word " << n;
    }
    // 60 articles less the 25 expired, whichever step was cut short.
    EXPECT_EQ(e.search({"everyone"}).counts[1], 35) << point;
  }
}

TEST(fts_expire, a_reader_searching_through_rotations_never_gets_a_wrong_hit) {
  fts_env e;
  e.writer();
  index_range(e, 1, 200);
  e.publish();
  fts_close();
  pid_t writer = fork();
  if (writer == 0) {
    e.writer();
    // Round r adds 20 articles and expires the 10 oldest: round 0 adds 201 to 220 and drops 1 to
    // 10, round 19 adds 581 to 600 and drops 191 to 200.
    for (int r = 0; r < 20; r++) {
      index_range(e, 201 + r * 20, 220 + r * 20);
      e.publish();
      e.put("expire.del", expire_list(1 + r * 10, 10 + r * 10));
      fts_expire();
    }
    fts_close();
    // _exit skips the destructors, so the child doesn't tear down the fixture the parent is still
    // using.
    _exit(0);
  }
  e.reader();
  long searches = 0, wrong = 0;
  int status = 0;
  for (int round = 0;; round++) {
    // Asked before the searches, so one whole round still runs after the writer has ended.
    bool done = waitpid(writer, &status, WNOHANG) == writer;
    // In a reader this takes the switch marker and leaves the expiry lists alone.
    fts_expire();
    for (int k = 0; k < 10; k++) {
      // The steps scatter the searches over 1 to 600: round 1 with k = 2 gives 1 + 143 = 144. No
      // hits is a fair answer, as the article may be expired or not yet added; only a hit on
      // another article is wrong.
      int n = 1 + (round * 37 + k * 53) % 600;
      for (int hit : e.search({word_for(n)}).numbers) wrong += hit != n;
      int tenth = (round + k) % 10;
      for (int hit : e.search({group_word(tenth)}).numbers) wrong += hit % 10 != tenth;
      searches += 2;
    }
    if (done) break;
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(wrong, 0);
  // Without any search the zero above would prove nothing.
  EXPECT_GT(searches, 0);
  // At the end the reader sees the last generation.
  fts_expire();
  // 600 came with the last round and 5 went with the first.
  EXPECT_EQ(e.search({word_for(600)}).numbers, std::vector<int>{600});
  EXPECT_TRUE(e.search({word_for(5)}).numbers.empty());
}

}  // namespace
