/*
 * Checks the cache of article heads through its public calls: a head goes in under a group and
 * article number and comes back as a copy, or not at all. The fixture configures and empties the
 * cache before a test, and its put and get helpers turn plain strings into string objects and a
 * miss into "(null)". The slot arithmetic checked early on is what later tests use to make two
 * articles meet in one slot. The last tests reach into a stored entry and damage it, to show that
 * a head is verified before it is served.
 */
#include "newsdb/head_cache.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "lib/config.h"
#include "lib/mem.h"
#include "lib/str.h"
#include "newsdb/item_access.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_config.h"
#include "tests/support/tmpdir.h"

namespace {

// A length, if given, must exceed the bare head by at least 9, the size of "X-Pad: " and its CRLF,
// because the subtraction is unsigned. For "<fits@h>" the bare head has 39 bytes, so 400 takes 352
// letters of padding: 7 + 352 + 2 + 39 = 400.
std::string head_text(const std::string& id, size_t length = 0) {
  std::string h = "Message-ID: " + id + "\r\nSubject: cached\r\n";
  if (length > h.size()) h.insert(0, "X-Pad: " + std::string(length - h.size() - 9, 'p') + "\r\n");
  return h;
}

class HeadCache : public ::testing::Test {
 protected:
  temp_dir dir;
  string_object* head = str_new();

  void configure(const std::string& lines) {
    test_config(dir, lines);
    head_cache_clear();
  }
  void put(const std::string& text, int group, int number, int size = 500) {
    str_set(head, text.c_str());
    head_cache_put(head, group, number, size);
  }
  static std::string get(int group, int number) {
    string_object* s = head_cache_get(group, number);
    return s ? std::string(str_view(s)) : "(null)";
  }
  void SetUp() override { configure("HEAD_CACHE 1000\n"); }
  void TearDown() override {
    test_config(dir);
    head_cache_clear();
    str_free(head);
  }
};

TEST_F(HeadCache, SlotCountFollowsHeadCache) {
  struct Case {
    const char* lines;
    int slots;
  } cases[] = {
      {"HEAD_CACHE 300\n", 300},     {"HEAD_CACHE 10999\n", 10999}, {"HEAD_CACHE 11000\n", 10998},
      {"HEAD_CACHE 50000\n", 10998}, {"HEAD_CACHE 0\n", 10998},  // not above 0: the count stays
      {"HEAD_CACHE 1000\n", 1000},
  };
  // The order of the cases matters: the 0 case expects 10998 because the case before it left that
  // count.
  for (const auto& c : cases) {
    configure(c.lines);
    EXPECT_EQ(head_cache_slots(), c.slots) << c.lines;
  }
}

TEST_F(HeadCache, SlotIsGroupPlusNumberPlus500) {
  EXPECT_EQ(head_cache_slot(3, 497), 0);
  EXPECT_EQ(head_cache_slot(0, 500), 0);
  EXPECT_EQ(head_cache_slot(1, 2), 503);
  // The 64-bit sum 2147484149 leaves 149; added up as int it would overflow.
  EXPECT_EQ(head_cache_slot(2, 2147483647), int((2LL + 2147483647 + 500) % 1000));
}

TEST_F(HeadCache, AHitGivesACopyAndTheArticleSize) {
  put(head_text("<a@h>"), 4, 17, 1234);
  // Zeroed first, so that the 1234 below has to come from the hit.
  item_size_set(0);
  EXPECT_EQ(get(4, 17), head_text("<a@h>"));
  EXPECT_EQ(item_size(), 1234);
  // The copy is the caller's to change; the cached head stays whole.
  str_append(head_cache_get(4, 17), "scribble");
  EXPECT_EQ(get(4, 17), head_text("<a@h>"));
  EXPECT_EQ(get(4, 18), "(null)");
  EXPECT_EQ(get(5, 17), "(null)");
}

TEST_F(HeadCache, ArticlesSharingASlotReplaceEachOther) {
  put(head_text("<first@h>"), 3, 497);
  put(head_text("<second@h>"), 0, 500);
  EXPECT_EQ(get(3, 497), "(null)");
  EXPECT_EQ(get(0, 500), head_text("<second@h>"));
}

TEST_F(HeadCache, ArticleNumberZeroIsNeverServed) {
  put(head_text("<zero@h>"), 7, 0);
  EXPECT_EQ(get(7, 0), "(null)");
}

TEST_F(HeadCache, HeadsUpToTheLimitAreKept) {
  configure("HEAD_CACHE 1000\nHEAD_LIMIT 400\n");
  ASSERT_EQ(head_cache_limit(), 400);
  put(head_text("<fits@h>", 400), 1, 1);
  put(head_text("<over@h>", 401), 1, 2);
  EXPECT_EQ(get(1, 1).size(), 400u);
  EXPECT_EQ(get(1, 2), "(null)");
}

TEST_F(HeadCache, BytesAreAccountedToHeadCacheStr) {
  // The counter holds text bytes without a terminator: a has 36 and b has 200, so it goes from
  // base to +236, to +72 once a replaces b in slot 503, to +36 after the drop and back to base.
  const int64_t base = mem_kind_use(MK_HEAD_CACHE_STR);
  const std::string a = head_text("<a@h>"), b = head_text("<bb@h>", 200);
  put(a, 1, 1);
  put(b, 1, 2);
  EXPECT_EQ(mem_kind_use(MK_HEAD_CACHE_STR), base + int64_t(a.size() + b.size()));
  put(a, 0, 3);  // replaces (1, 2) in its slot
  EXPECT_EQ(mem_kind_use(MK_HEAD_CACHE_STR), base + int64_t(2 * a.size()));
  head_cache_drop(1, 1);
  EXPECT_EQ(mem_kind_use(MK_HEAD_CACHE_STR), base + int64_t(a.size()));
  head_cache_clear();
  EXPECT_EQ(mem_kind_use(MK_HEAD_CACHE_STR), base);
  EXPECT_EQ(get(0, 3), "(null)");
}

TEST_F(HeadCache, DropForgetsOnlyThatArticle) {
  put(head_text("<a@h>"), 2, 10);
  head_cache_drop(1, 11);  // same slot, another article
  EXPECT_EQ(get(2, 10), head_text("<a@h>"));
  head_cache_drop(2, 10);
  EXPECT_EQ(get(2, 10), "(null)");
  head_cache_drop(2, 10);  // twice is harmless
  put(head_text("<b@h>"), 2, 10);
  EXPECT_EQ(get(2, 10), head_text("<b@h>"));
}

TEST_F(HeadCache, ClearEmptiesEverySlot) {
  for (int n = 1; n <= 50; n++) put(head_text("<" + std::to_string(n) + "@h>"), 1, n);
  head_cache_clear();
  for (int n = 1; n <= 50; n++) EXPECT_EQ(get(1, n), "(null)") << n;
}

TEST_F(HeadCache, ChangedLengthIsRefusedAndSavedToStringBad) {
  log_capture log;
  put(head_text("<damaged@h>"), 6, 66);
  head_cache_entry* e = head_cache_entry_at(head_cache_slot(6, 66));
  ASSERT_NE(e, nullptr);
  // The recorded length stays at 42 while the text grows by 17 to 59. The message id is untouched,
  // so it is the length check that refuses the entry.
  str_append(e->head, "X-Extra: damage\r\n");
  EXPECT_EQ(get(6, 66), "(null)");
  // The entry stays and keeps failing until it is replaced.
  EXPECT_EQ(get(6, 66), "(null)");
  const std::string damaged = head_text("<damaged@h>") + "X-Extra: damage\r\n";
  // Two refusals still leave a single copy in the file.
  EXPECT_EQ(read_file(work_path("string.bad")), damaged);
  const std::string text = log.text();
  const int stored = int(head_text("<damaged@h>").size());
  for (const std::string& line :
       {"item: cache len " + std::to_string(stored) + ", " + std::to_string(damaged.size()) + "\n",
        "item: cache[" + std::to_string(head_cache_slot(6, 66)) + "] read 6:66 subject {cached} ",
        std::string("item: CACHE FAILED, RETURNING NULL, BUG IN STR ROUTINES\n"),
        std::string("item: Check mid's {<damaged@h>} {<damaged@h>} \n")})
    EXPECT_NE(text.find(line), std::string::npos) << line;
  put(head_text("<fresh@h>"), 6, 66);
  EXPECT_EQ(get(6, 66), head_text("<fresh@h>"));
}

TEST_F(HeadCache, ChangedMessageIdIsRefused) {
  log_capture log;
  put(head_text("<abc@h>"), 8, 80);
  head_cache_entry* e = head_cache_entry_at(head_cache_slot(8, 80));
  char* at = std::strstr(str_data(e->head), "abc");
  ASSERT_NE(at, nullptr);
  // Overwriting one letter keeps the length, so the comparison with the separately kept message id
  // has to notice the change.
  at[1] = 'X';
  EXPECT_EQ(get(8, 80), "(null)");
  EXPECT_NE(log.text().find("item: CACHE FAILED, MID didn't match {<abc@h>} {<aXc@h>} \n"),
            std::string::npos);
}

// The id has 124 characters. The hit at the end shows that the check compares no more than the 79
// kept, as the full id would not match its cut copy.
TEST_F(HeadCache, KeptMessageIdIsCutTo79Characters) {
  const std::string id = "<" + std::string(120, 'i') + "@h>";
  put(head_text(id), 9, 9);
  EXPECT_EQ(std::string(head_cache_entry_at(head_cache_slot(9, 9))->msgid), id.substr(0, 79));
  EXPECT_EQ(get(9, 9), head_text(id));
}

}  // namespace
