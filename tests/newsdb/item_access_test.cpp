// Article access: the checks of heads and bodies, bad group numbers, the
// group-download placeholder and the low mark corrected for a lost article.
#include "newsdb/item_access.h"

#include <string>

#include "lib/str.h"
#include "newsdb/head_cache.h"
#include "tests/newsdb/group_fixture.h"

namespace {

// Groups: cached (0, low 10), uncached (1, low 100).
constexpr const char* GROUPS =
    "local.cached 20 10 y c 0 30 11 0 0 0 60 0 0\n"
    "up.uncached 120 100 y n 0 30 21 0 0 0 61 0 0\n";
enum { CACHED, UNCACHED };

class ItemAccess : public GroupTest {
 protected:
  string_object* text = str_new();
  void setup(const std::string& settings) {
    fresh(settings);
    load(GROUPS);
    head_cache_clear();
  }
  void SetUp() override { setup(""); }
  void TearDown() override { str_free(text); }
  string_object* as_str(const std::string& s) {
    str_set_bytes(text, s.data(), long(s.size()));
    return text;
  }
  static std::string of(const string_object* s) { return s ? std::string(str_view(s)) : "(null)"; }
};

TEST_F(ItemAccess, HeadsMustEndTheirLinesAndStartWithAHeader) {
  struct Case {
    std::string head;
    int ok;
    const char* logged;
  } cases[] = {
      {"Subject: x\r\n", 1, nullptr},
      {"X\r\n", 0, "Retrieved head did not contain any colon"},  // the CR comes first
      // Neither a colon nor white space in the first 80 characters: accepted.
      {std::string(90, 'a') + " b: c\r\n", 1, nullptr},
      {"", 0, "Retrieved item with nothing in its head?"},
      {"S", 0, "Retrieved item with nothing in its head?"},
      {"Subject: x\n", 0, "FATAL: Retrieved item head did not end with CRLF"},
      {"From user@host Mon Jan  1\r\nSubject: x\r\n", 0,
       "Retrieved head did not contain any colon, local.cached:12 {From user@host"},
      {"\tSubject: x\r\n", 0, "Retrieved head did not contain any colon"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    fake.log.clear();
    EXPECT_EQ(item_check_head(as_str(c.head), CACHED, 12), c.ok);
    if (c.logged) {
      EXPECT_TRUE(has_log(c.logged));
    }
  }
  fake.log.clear();
  item_check_head(as_str("Subject: x\r"), CACHED, 12);
  // The last three bytes are shown by their position from the line end.
  EXPECT_TRUE(has_log("Byte [-1]  32"));
  EXPECT_TRUE(has_log("Byte [0]  120"));
  EXPECT_TRUE(has_log("Byte [1]  13"));
}

TEST_F(ItemAccess, BodiesMustHoldALineAndEndInCrLf) {
  struct Case {
    std::string body;
    int ok;
    const char* logged;
  } cases[] = {
      {"\r\n", 1, nullptr},
      {"text\r\n.\r\n", 1, nullptr},
      {"", 0, "Retrieved item with nothing in it? 0 bytes"},
      {"x", 0, "Retrieved item with nothing in it? 1 bytes"},
      {"text\n", 0, "Retrieved item did not end with CRLF, throwing it away {t\n}"},
      {"text", 0, "Retrieved item did not end with CRLF, throwing it away {xt}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    fake.log.clear();
    EXPECT_EQ(item_check_body(as_str(c.body)), c.ok);
    if (c.logged) {
      EXPECT_TRUE(has_log(c.logged));
    }
  }
}

TEST_F(ItemAccess, BadGroupNumbersGiveNothing) {
  int status = 5;
  EXPECT_EQ(item_body(-1, 3, 0, 100, &status), nullptr);
  EXPECT_EQ(status, -1);
  EXPECT_TRUE(has_log("item: Bad group number -1 3"));
  EXPECT_EQ(item_head(2, 3), nullptr);
  EXPECT_TRUE(has_log("item: Bad group number for head 2 3"));
  EXPECT_EQ(item_header_of(7, 1, "Subject"), nullptr);
}

TEST_F(ItemAccess, PlaceholderOfAnUncachedGroupStartsItsDownloadOnce) {
  dir.write("t_CONFIG/nocached.body", "Downloading\nplease wait\n");
  ASSERT_EQ(getstart(UNCACHED), 99);
  std::string head = of(item_head(UNCACHED, 99));
  EXPECT_NE(head.find("Subject: Group download in progress...\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Distribution: local\r\nFollowup-To: local.news\r\n"), std::string::npos);
  EXPECT_EQ(head.substr(head.size() - 25), "Newsgroups: up.uncached\r\n");
  EXPECT_EQ(head.find("Message-ID:"), std::string::npos);
  EXPECT_EQ(item_size(), 10000);
  EXPECT_EQ(fake.queued, std::vector<std::string>{"up.uncached"});
  EXPECT_EQ(inupdate(UNCACHED), 1);

  int status = 0;
  EXPECT_EQ(of(item_body(UNCACHED, 99, 0, 20000, &status)), "Downloading\r\nplease wait\r\n");
  EXPECT_EQ(status, -1);
  item_head(UNCACHED, 99);
  EXPECT_EQ(fake.queued.size(), 1u);  // in update: not queued again
  // Never cached: the next read is made up again.
  EXPECT_EQ(of(item_head(UNCACHED, 99)).substr(0, 6), "From: ");
}

TEST_F(ItemAccess, PlaceholderSettingsAndTheQueueStatus) {
  setup("PLACEHOLDER_ID <wait@here>\nPLACEHOLDER_PATH here!not-for-mail\nFROM news@here\n"
        "NOCACHED_SUBJECT Please wait\n");
  std::string head = of(item_head(UNCACHED, 99));
  EXPECT_EQ(head.substr(0, 36), "From: news@here\r\nSubject: Please wai");
  EXPECT_NE(head.find("Path: here!not-for-mail\r\n"), std::string::npos);
  EXPECT_NE(head.find("Message-ID: <wait@here>\r\n"), std::string::npos);
  int status = 0;
  EXPECT_EQ(of(item_body(UNCACHED, 99, 0, 20000, &status)), "");  // no nocached.body
}

TEST_F(ItemAccess, CachedHideShowsNoPlaceholder) {
  setup("CACHED_HIDE true\n");
  EXPECT_EQ(getstart(UNCACHED), 100);
  EXPECT_EQ(item_head(UNCACHED, 99), nullptr);
  EXPECT_TRUE(fake.queued.empty());
}

TEST_F(ItemAccess, ALostArticleAtTheLowMarkMovesItUp) {
  EXPECT_EQ(item_head(CACHED, 10), nullptr);  // the store has nothing
  EXPECT_EQ(getstart(CACHED), 11);
  EXPECT_TRUE(has_log("Correcting group start {local.cached} 11"));
  EXPECT_EQ(getrange(CACHED), -1);
  fake.log.clear();
  EXPECT_EQ(item_head(CACHED, 15), nullptr);  // not the low mark: nothing moves
  EXPECT_EQ(getstart(CACHED), 11);
  EXPECT_FALSE(has_log("Correcting group start"));
}

}  // namespace
