// Multi-part collector over a real store: series held until complete, then
// stored in part order; restarts from part.idx; failures and limits.
#include "newsdb/part.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "lib/config.h"
#include "lib/lib_time.h"
#include "lib/log.h"
#include "lib/msg.h"
#include "lib/str.h"
#include "newsdb/hist.h"
#include "newsdb/item_store.h"
#include "newsdb/xover_cache.h"
#include "newsdb/xover_file.h"
#include "newsdb/xover_rec.h"
#include "store/db_start.h"
#include "store/group.h"
#include "store/group_access.h"
#include "tests/store/store_tables.h"
#include "tests/support/news_start.h"
#include "tests/support/test_config.h"
#include "tests/support/tmpdir.h"

namespace {
std::vector<std::string> log_lines;
}
void log_to_listeners(const char* line) { log_lines.push_back(line); }

namespace {

constexpr const char* GROUPS = "misc.test 0 1 y c 0 10 0 0 0 0 1 0 0\n";

class Part : public ::testing::Test {
 protected:
  temp_dir dir;
  string_object* item = str_new();

  void TearDown() override {
    stop();
    str_free(item);
  }
  void stop() {
    part_reset();
    hist_flush();
    hist_close();
    db_close_all();
    xover_cache_reset();
    xover_file_reset();
    item_store_reset();
  }
  // Starts the store, the history and the collector; `first` leaves out
  // part.old, as on the collector's first start.
  void start(const std::string& settings, bool first = false) {
    log_lines.clear();
    test_config(dir, "PART_DIR " + dir.file("t_PARTS") + "\n" + settings);
    log_level_set_value(L_DEBUG);
    if (!file_present(dir.file("t_WORKAREA/active.dat")))
      dir.write("t_WORKAREA/active.dat", std::string("TORVA V4.0\n") + GROUPS);
    news_db_start();
    if (!first) dir.write("t_WORKAREA/part.old", "");
    part_init();
  }
  // Starts over a part.idx with these records.
  void start_with_index(const std::string& records, const std::string& settings = "") {
    start("");
    stop();
    dir.write("t_WORKAREA/part.idx", records);
    start(settings);
  }
  void restart() {
    stop();
    start("");
  }

  int offer(const std::string& id, const std::string& subject, const std::string& body = "x\r\n",
            const item_origin& origin = {}) {
    std::string text = "Path: peer!poster\r\nFrom: p@example.org\r\nNewsgroups: misc.test\r\n"
                       "Subject: " + subject + "\r\nMessage-ID: " + id + "\r\nDate: " +
                       date_text_at(-60) + "\r\n\r\n" + body;
    str_set_bytes(item, text.data(), long(text.size()));
    return item_store(item, origin);
  }
  // Position of the id among the articles of misc.test (its numbers start
  // at 2), 0 when it is not stored.
  static int number(const std::string& id) {
    const char* line = hist_exists(id.c_str());
    if (!line) return 0;
    std::string s = line;
    size_t at = s.find("misc.test/");
    return at == std::string::npos ? 0 : std::atoi(s.c_str() + at + 10) - 1;
  }
  static bool logged(const std::string& text) {
    for (const std::string& l : log_lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  std::string bucket(int b) const { return dir.file("t_PARTS/part" + std::to_string(b) + ".dat"); }
};

// A part.idx record as the collector writes it.
std::string index_record(int32_t bucket, int32_t offset, int32_t length, int32_t count,
                         int32_t number, int32_t fill, int32_t current, const std::string& key,
                         const std::string& id) {
  std::string r;
  for (int32_t v : {bucket, offset, length, count, number, fill, 0, current})
    for (int i = 0; i < 4; i++) r += char(uint32_t(v) >> (8 * i));
  for (size_t v : {key.size(), id.size()}) r += char(v & 0xff), r += char(v >> 8);
  return r + char(10) + key + id;
}

TEST_F(Part, SeriesOutOfOrderIsHeldThenStoredInPartOrder) {
  start("");
  const int order[] = {3, 0, 5, 1, 4};
  for (int n : order) {
    std::string id = "<p" + std::to_string(n) + "@x>";
    EXPECT_EQ(offer(id, "pics file.zip (" + std::to_string(n) + "/5)"), 1) << n;
    EXPECT_EQ(number(id), 0) << "held, not stored: " << n;
  }
  EXPECT_EQ(part_has_id("<p3@x>"), 1);  // the id that opened the set
  EXPECT_EQ(offer("<p2@x>", "pics file.zip (2/5)"), 1);
  EXPECT_TRUE(logged("part: parts_complete, Stored 6 parts of 5"));
  for (int n = 0; n <= 5; n++)
    EXPECT_EQ(number("<p" + std::to_string(n) + "@x>"), n + 1) << "part " << n;
  EXPECT_EQ(part_has_id("<p3@x>"), 0);
  // A released set does not come back after a restart.
  restart();
  EXPECT_TRUE(logged("part: read 0 parts into index"));
}

// The held parts of a set are stored as coming by the road of the part that
// completes it: re-added articles (nofeed) keep the history's id test, so a
// held part with an id peers refuse is stored only on that road.
TEST_F(Part, ASetIsStoredWithTheOriginOfThePartThatCompletesIt) {
  start("");
  const item_origin readded{.nofeed = true};
  struct Case {
    std::string set;
    item_origin completing;
    bool stored;  // the held part with the loose id
  } cases[] = {{"a", readded, true}, {"b", item_origin{}, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.set);
    const std::string loose = "<loose-" + c.set + ">";
    EXPECT_EQ(offer(loose, c.set + " (1/2)", "x\r\n", readded), 1);
    EXPECT_EQ(offer("<" + c.set + "2@x>", c.set + " (2/2)", "x\r\n", c.completing), 1);
    EXPECT_EQ(number(loose) != 0, c.stored);
  }
  EXPECT_TRUE(logged("part: One part of multi part message rejected Faulty message ID format"));
}

TEST_F(Part, ArticlesThatAreNotCollected) {
  start("");
  struct Case {
    const char* id;
    std::string subject;
    int stored;  // number in misc.test after the offer
  };
  const Case cases[] = {
      {"<none@x>", "no marker here", 1},
      {"<one@x>", "single (1/1)", 2},
      {"<long@x>", std::string(299, 'k') + " (1/2)", 3},
      {"<big@x>", "huge (3/950)", 4},  // complete at once
  };
  for (const Case& c : cases) {
    EXPECT_EQ(offer(c.id, c.subject), 1) << c.id;
    EXPECT_EQ(number(c.id), c.stored) << c.id;
  }
  EXPECT_EQ(part_has_id("<big@x>"), 0);
}

TEST_F(Part, HeldPartsSurviveARestart) {
  start("");
  EXPECT_EQ(offer("<r1@x>", "song [1/3]"), 1);
  EXPECT_EQ(offer("<r3@x>", "song [3/3]"), 1);
  restart();
  EXPECT_TRUE(logged("part: read 2 parts into index"));
  EXPECT_EQ(part_has_id("<r1@x>"), 1);
  EXPECT_EQ(offer("<r2@x>", "song [2/3]"), 1);
  EXPECT_EQ(number("<r1@x>"), 1);
  EXPECT_EQ(number("<r2@x>"), 2);
  EXPECT_EQ(number("<r3@x>"), 3);
}

TEST_F(Part, DuplicatePartIsHeldTwiceAndTheLastCopyIsStored) {
  start("");
  EXPECT_EQ(offer("<d1@x>", "doc (1/2)"), 1);
  EXPECT_EQ(offer("<d1b@x>", "doc (1/2)", "second copy\r\n"), 1);
  EXPECT_EQ(offer("<d2@x>", "doc (2/2)"), 1);
  EXPECT_EQ(number("<d1b@x>"), 1);
  EXPECT_EQ(number("<d2@x>"), 2);
  EXPECT_EQ(number("<d1@x>"), 0);
  EXPECT_TRUE(logged("part: parts_complete, Stored 2 parts of 2"));
}

TEST_F(Part, FirstStartLetsPartsThroughWhileHoldingThem) {
  start("", true);
  EXPECT_EQ(offer("<g1@x>", "grace (1/2)"), 1);
  EXPECT_EQ(number("<g1@x>"), 1);  // stored normally as well
  EXPECT_TRUE(logged("part: Letting multi part item thru still as we have just started"));
  EXPECT_EQ(part_has_id("<g1@x>"), 1);
  // The set completes: the part already stored is not stored again, and
  // the completing part is stored once, by its own way through.
  int high = getend(group_find("misc.test"));
  EXPECT_EQ(offer("<g2@x>", "grace (2/2)"), 1);
  EXPECT_EQ(number("<g2@x>"), 2);
  EXPECT_EQ(getend(group_find("misc.test")), high + 1);
  EXPECT_TRUE(logged("part: parts_complete, Stored 2 parts of 2"));
  EXPECT_TRUE(logged("part: Part 1/2 already stored"));
  EXPECT_FALSE(logged("Post only partially successful"));
  EXPECT_FALSE(logged("part: Sent part 2/2 ok"));
  EXPECT_EQ(part_has_id("<g1@x>"), 0);
}

TEST_F(Part, CorruptPartIsLoggedAndTheRestIsStored) {
  start("");
  EXPECT_EQ(offer("<c1@x>", "bad (1/2)"), 1);
  {
    FILE* f = std::fopen(bucket(0).c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    std::fputc('X', f);  // the "{" of part 1
    std::fclose(f);
  }
  EXPECT_EQ(offer("<c2@x>", "bad (2/2)"), 1);
  EXPECT_EQ(number("<c1@x>"), 0);
  EXPECT_EQ(number("<c2@x>"), 1);
  std::string err = read_file(dir.file("t_LOGDIR/parterr.log"));
  EXPECT_NE(err.find("part: Cannot send part as item corrupt"), std::string::npos);
  EXPECT_NE(err.find("part: Post only partially successful 1/2/2 bad "), std::string::npos);
  EXPECT_NE(std::string(part_status()).find("Err 1 "), std::string::npos);
}

TEST_F(Part, PartThatCannotBeWrittenIsStoredNormally) {
  start("");
  std::filesystem::remove(bucket(0));
  EXPECT_EQ(offer("<w1@x>", "lost (1/2)"), 1);
  EXPECT_EQ(number("<w1@x>"), 1);
  EXPECT_EQ(part_has_id("<w1@x>"), 0);
}

TEST_F(Part, FullBucketMovesOnAndClearsTheNextOne) {
  // Bucket 2 is nearly full; a set has a part in bucket 0, another in bucket 1.
  start_with_index(index_record(0, 0, 10, 2, 1, 0, 0, "old ", "<o@x>") +
                   index_record(1, 0, 10, 2, 1, 0, 1, "mid ", "<m@x>") +
                   index_record(2, 0, 10, 2, 1, 99999995, 2, "new ", "<n@x>"));
  EXPECT_EQ(offer("<f1@x>", "fresh (1/2)"), 1);
  EXPECT_TRUE(logged("part: Moving onto next bucket 0"));
  EXPECT_EQ(part_has_id("<o@x>"), 0);
  EXPECT_EQ(part_has_id("<m@x>"), 1);
  EXPECT_EQ(part_has_id("<n@x>"), 1);
  EXPECT_EQ(part_has_id("<f1@x>"), 1);
  restart();
  EXPECT_TRUE(logged("part: read 3 parts into index"));
}

TEST_F(Part, IndexLimitClearsTheBucketsAfterTheCurrentOneFirst) {
  start_with_index(index_record(1, 0, 10, 2, 1, 0, 0, "one ", "<b1@x>") +
                       index_record(2, 0, 10, 2, 1, 0, 0, "two ", "<b2@x>"),
                   "PART_INDEX 2\n");
  EXPECT_EQ(offer("<l1@x>", "limit (1/2)"), 1);
  EXPECT_TRUE(logged("part: Too many parts in index 3, clearing bucket 1, In torva.conf part_index=2"));
  EXPECT_EQ(part_has_id("<b1@x>"), 0);
  EXPECT_EQ(part_has_id("<b2@x>"), 1);
  EXPECT_EQ(part_has_id("<l1@x>"), 1);
}

TEST(PartOff, EmptyPartDirAnswersNothing) {
  temp_dir dir;
  test_config(dir, "");
  EXPECT_EQ(part_init(), 0);
  EXPECT_STREQ(part_status(), "");
  EXPECT_EQ(part_has_id("<a@b>"), 0);
  EXPECT_EQ(part_incoming("x (1/2)", "<a@b>", "t", 1, item_origin{}), 0);
}

}  // namespace
