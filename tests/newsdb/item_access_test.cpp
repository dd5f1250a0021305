// Article access: stored articles read back by head, in body pieces and at
// their location, the size of the last article, the checks of heads and
// bodies, bad group numbers, the group-download placeholder and the low mark
// corrected for a lost article.
#include "newsdb/item_access.h"

#include <filesystem>
#include <string>

#include "lib/str.h"
#include "newsdb/head_cache.h"
#include "newsdb/item_header.h"
#include "store/db_add.h"
#include "store/db_bucket.h"
#include "store/db_start.h"
#include "tests/store/group_fixture.h"
#include "tests/store/store_tables.h"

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
    db_close_all();
    store_tables_clear();
    for (const char* sub : {"t_WORKAREA", "t_SPOOL"}) std::filesystem::remove_all(dir.file(sub));
    fresh(settings);
    load(GROUPS);
    db_alloc_groups();
    db_init();
    ASSERT_EQ(db_start(), 1);
    head_cache_clear();
  }
  void SetUp() override { setup(""); }
  void TearDown() override {
    db_close_all();
    str_free(text);
  }
  // Stores the text as article n of group g; its location text.
  std::string store(int g, int n, const std::string& article) {
    EXPECT_EQ(db_add(g, n, as_str(article)), 1);
    return std::string(group_name(g)) + ":" + std::to_string(n) + db_location();
  }
  string_object* as_str(const std::string& s) {
    str_set_bytes(text, s.data(), long(s.size()));
    return text;
  }
  static std::string of(const string_object* s) { return s ? std::string(str_view(s)) : "(null)"; }
};

const std::string HEAD = "From: a@b\r\nSubject: stored one\r\nMessage-ID: <one@test>\r\n";

std::string body_of(size_t bytes) {
  std::string body;
  for (int i = 0; body.size() < bytes; i++) body += "line " + std::to_string(i) + " of the body\r\n";
  return body;
}

TEST_F(ItemAccess, StoredHeadIsCheckedCachedAndSizedByTheArticle) {
  std::string article = HEAD + "\r\n" + body_of(3000);
  store(CACHED, 12, article);
  EXPECT_EQ(of(item_head(CACHED, 12)), HEAD);
  EXPECT_EQ(item_size(), int(article.size()));
  head_cache_entry* e = head_cache_entry_at(head_cache_slot(CACHED, 12));
  EXPECT_EQ(e->group, CACHED);
  EXPECT_EQ(e->size, int(article.size()));
  item_size_set(0);
  EXPECT_EQ(of(item_head(CACHED, 12)), HEAD);  // from the cache, with its size
  EXPECT_EQ(item_size(), int(article.size()));
  EXPECT_STREQ(item_header_of(CACHED, 12, "subject"), "stored one");
  EXPECT_EQ(item_header_of(CACHED, 13, "subject"), nullptr);
}

TEST_F(ItemAccess, BodyComesBackWholeInPiecesAndAtItsLocation) {
  for (size_t size : {2u, 5000u, 19999u, 20000u, 20001u, 50000u}) {
    SCOPED_TRACE(size);
    setup("");
    std::string body = size == 2 ? "\r\n" : body_of(size);
    std::string location = store(CACHED, 12, HEAD + "\r\n" + body);
    std::string got;
    int offset = 0, pieces = 0;
    for (;;) {
      int next = 0;
      string_object* piece = item_body(CACHED, 12, offset, 20000, &next);
      ASSERT_NE(piece, nullptr);
      EXPECT_LE(str_len(piece), 20000 + 10);
      got += of(piece);
      pieces++;
      if (next < 0) break;
      ASSERT_GT(next, offset);
      offset = next;
    }
    EXPECT_EQ(got, body);
    EXPECT_LE(pieces, int(body.size() / 20000) + 2);
    if (size == 50000) {
      EXPECT_EQ(pieces, 3);
    }
    EXPECT_EQ(of(item_body_all(CACHED, 12)), body);
    head_cache_clear();
    EXPECT_EQ(of(item_head_loc(CACHED, 12, location.c_str())), HEAD);
    EXPECT_EQ(of(item_body_loc(CACHED, 12, location.c_str())), body);
  }
}

// A last line stored without any line end is served ended by CR LF; one
// ending in a bare line feed still fails the body check.
TEST_F(ItemAccess, ArticlesThatFailTheirChecksAreNotServed) {
  store(CACHED, 11, "From someone Mon Jan 1 00:00:00 1990\r\nSubject: x\r\n\r\nbody\r\n");
  store(CACHED, 12, HEAD + "\r\n" + "no line end");
  store(CACHED, 13, HEAD + "\r\n" + body_of(100));
  store(CACHED, 14, HEAD + "\r\n" + "bare line feed\n");
  EXPECT_EQ(item_head(CACHED, 11), nullptr);
  EXPECT_TRUE(has_log("Retrieved head did not contain any colon, local.cached:11 {From someone"));
  EXPECT_EQ(of(item_body_all(CACHED, 12)), "no line end\r\n");
  EXPECT_EQ(item_body_all(CACHED, 14), nullptr);
  EXPECT_TRUE(has_log("Retrieved item did not end with CRLF, throwing it away {d\n}"));
  fake.log.clear();
  EXPECT_EQ(read_check(CACHED), 0);
  EXPECT_TRUE(has_log("Read check group local.cached"));
  EXPECT_TRUE(has_log("Read failed local.cached:11"));
  EXPECT_FALSE(has_log("Read failed local.cached:12"));
  EXPECT_FALSE(has_log("Read failed local.cached:13"));
  EXPECT_TRUE(has_log("Read failed local.cached:14"));
}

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

// A numbered slave has no download queue of its own: the head and the body
// of the placeholder both ask the master, and neither marks the group as
// being downloaded with no download behind it.
TEST_F(ItemAccess, PlaceholderOnASlaveAsksTheMasterByHeadAndBody) {
  struct Case {
    bool by_head;
  } cases[] = {{true}, {false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.by_head ? "head" : "body");
    setup("LIFE 1000\n");  // a life the group has not reached: the master caches it
    fake.slave = 1;
    ASSERT_EQ(getstart(UNCACHED), 99);
    int status = 0;
    if (c.by_head)
      EXPECT_NE(item_head(UNCACHED, 99), nullptr);
    else
      EXPECT_NE(item_body(UNCACHED, 99, 0, 20000, &status), nullptr);
    EXPECT_TRUE(fake.queued.empty());
    EXPECT_EQ(inupdate(UNCACHED), 0);
    EXPECT_EQ(iscached(UNCACHED), 1);  // the master was asked to cache it
  }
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

// A stored article where the placeholder would be (its low mark moved past
// it) is served as itself.
TEST_F(ItemAccess, AStoredArticleIsNeverThePlaceholder) {
  store(CACHED, 9, HEAD + "\r\n" + body_of(50));
  store(UNCACHED, 99, HEAD + "\r\n" + body_of(60));
  for (int g : {CACHED, UNCACHED}) {
    int n = g == CACHED ? 9 : 99;
    ASSERT_EQ(group_is_placeholder(g, n), 1) << g;
    EXPECT_EQ(of(item_head(g, n)), HEAD) << g;
    EXPECT_EQ(of(item_body_all(g, n)), body_of(g == CACHED ? 50 : 60)) << g;
  }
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

// A reader (a slave, a read-only server) keeps the writer's low mark: what
// it fails to read may be its own view lagging the writer's, and a low of
// its own would answer GROUP unlike every other process.
TEST_F(ItemAccess, AReaderLeavesTheLowMarkToTheWriter) {
  for (int slave : {0, 1}) {
    SCOPED_TRACE(slave);
    setup("");
    fake.reader = 1;
    fake.slave = slave;
    EXPECT_EQ(item_head(CACHED, 10), nullptr);
    EXPECT_EQ(getstart(CACHED), 10);
    EXPECT_EQ(getrange(CACHED), 11);
    EXPECT_FALSE(has_log("Correcting group start"));
  }
}

// A group over MAX_ITEMS serves its newest MAX_ITEMS numbers; the older
// stored ones read as missing, never as the placeholder and without moving
// the low mark, except for a feed reading at a stored location. A raised
// limit serves them all again.
TEST_F(ItemAccess, AGroupOverMaxItemsServesOnlyItsNewest) {
  setup("MAX_ITEMS 3\n");
  std::string old_location;
  for (int n = 10; n <= 20; n++) {
    std::string location = store(CACHED, n, HEAD + "\r\n" + body_of(50));
    if (n == 17) old_location = location;
  }
  ASSERT_EQ(getstart(CACHED), 18);
  ASSERT_EQ(getrange_shown(CACHED), 3);
  int status = 0;
  for (int n : {9, 10, 17}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(item_head(CACHED, n), nullptr);
    EXPECT_EQ(item_body(CACHED, n, 0, 20000, &status), nullptr);
  }
  for (int n : {18, 20}) {
    EXPECT_EQ(of(item_head(CACHED, n)), HEAD) << n;
    EXPECT_NE(item_body(CACHED, n, 0, 20000, &status), nullptr) << n;
  }
  EXPECT_EQ(of(item_head_loc(CACHED, 17, old_location.c_str())), HEAD);
  EXPECT_NE(item_body_loc(CACHED, 17, old_location.c_str()), nullptr);
  EXPECT_EQ(getstart_raw(CACHED), 10);
  EXPECT_FALSE(has_log("Correcting group start"));

  // Not cached: no placeholder below the newest either, no download.
  EXPECT_EQ(getstart(UNCACHED), 118);
  for (int n : {99, 117}) EXPECT_EQ(item_head(UNCACHED, n), nullptr) << n;
  EXPECT_TRUE(fake.queued.empty());

  // The same spool under a higher limit.
  fresh("MAX_ITEMS 11\n");
  load(GROUPS);
  head_cache_clear();
  EXPECT_EQ(getstart(CACHED), 10);
  EXPECT_EQ(getrange_shown(CACHED), 11);
  for (int n : {10, 17}) EXPECT_EQ(of(item_head(CACHED, n)), HEAD) << n;
}

}  // namespace
