// Writing articles: the bucket record, one index record per group, the
// location tail, the refusals, and what a killed process leaves behind.
#include "store/db_add.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <fstream>

#include "lib/crash_point.h"
#include "lib/lib_file.h"
#include "store/db_get.h"
#include "store/db_index.h"
#include "store/db_start.h"
#include "tests/store/store_fixture.h"
#include "tests/support/child.h"

namespace {
int disks_full = 0;
}  // namespace
void disk_space_failed() { disks_full++; }

namespace {

struct add_test : store_test {
  void SetUp() override {
    store_test::SetUp();
    load_groups({{"alt.one", 1}, {"alt.two", 2}, {"alt.three", 12345}});
    ASSERT_EQ(1, db_start());
    disks_full = 0;
  }

  // An empty store in the index mode, groups alt.one and alt.two started.
  bool fresh_store(dbi_mode mode) {
    reset_dirs();
    select_mode(mode);
    configure("");
    load_groups({{"alt.one", 1}, {"alt.two", 2}});
    return db_start() == 1;
  }

  static std::string header(size_t length, int number, int gid) {
    char h[64];
    std::snprintf(h, sizeof h, "~%08zu:%010d:%06d:", length, number, gid);
    return h;
  }

  // The index records of dbi.idx as (fid, gid, number, offset, length, next).
  using rec = index_entry;
  std::vector<rec> index_records() { return index_entries(file_bytes(work("dbi.idx"))); }
};

TEST_F(add_test, AnArticleIsOneRecordWithItsHeaderAndEndMark) {
  std::string a = article_text("first", 300);
  std::string b = article_text("second", 50);
  ASSERT_EQ(1, store_text(0, 17, a));
  int la = static_cast<int>(a.size()) + 29;
  EXPECT_EQ(":0:0:" + std::to_string(la) + ":0:0", std::string(db_location()));
  ASSERT_EQ(1, store_text(1, 3, b));
  int lb = static_cast<int>(b.size()) + 29;
  EXPECT_EQ(":0:" + std::to_string(la) + ":" + std::to_string(lb) + ":0:0", std::string(db_location()));

  std::string expected = header(a.size(), 17, 1) + a + "^" + header(b.size(), 3, 2) + b + "^";
  EXPECT_EQ(expected, read_file(spool("db_0.itm")));
  EXPECT_EQ(28u, header(a.size(), 17, 1).size());
  std::vector<rec> recs = index_records();
  ASSERT_EQ(2u, recs.size());
  EXPECT_EQ((rec{0, 1, 17, 0, la, -1}), recs[0]);
  EXPECT_EQ((rec{0, 2, 3, la, lb, -1}), recs[1]);
  EXPECT_EQ(la + lb, dbn(0)->used);
}

// A cross-post's head names its groups in its Xref line, as the
// acceptance pipeline writes it.
std::string with_xref(std::string text, const std::string& pairs) {
  text.insert(text.find("\r\n\r\n") + 2, "Xref: here " + pairs + "\r\n");
  return text;
}

TEST_F(add_test, ACrossPostIsStoredOnceAndIndexedPerGroup) {
  std::string a = with_xref(article_text("cross", 500), "alt.one:5 alt.two:9 alt.three:3");
  ASSERT_EQ(1, store_text(0, 5, a));
  ASSERT_EQ(1, db_add_link(1, 9));
  ASSERT_EQ(1, db_add_link(2, 3));
  int len = static_cast<int>(a.size()) + 29;
  EXPECT_EQ(header(a.size(), 5, 1) + a + "^", read_file(spool("db_0.itm")));
  std::vector<rec> recs = index_records();
  ASSERT_EQ(3u, recs.size());
  EXPECT_EQ((rec{0, 1, 5, 0, len, -1}), recs[0]);
  EXPECT_EQ((rec{0, 2, 9, 0, len, -1}), recs[1]);
  EXPECT_EQ((rec{0, 12345, 3, 0, len, -1}), recs[2]);
  // The recent-add cache has the first group only; each group reads it back.
  EXPECT_NE(nullptr, cache_find(1, 5));
  EXPECT_EQ(nullptr, cache_find(2, 9));
  std::string head = a.substr(0, a.find("\r\n\r\n") + 2);
  for (auto [g, n] : {std::pair{0, 5}, {1, 9}, {2, 3}}) {
    string_object* h = db_get_head(g, n);
    ASSERT_NE(nullptr, h) << g;
    EXPECT_EQ(head, std::string(str_view(h))) << g;
  }
  EXPECT_EQ(len, dbn(0)->used);  // the bytes counted once
}

TEST_F(add_test, TooBigOrBodilessArticlesAreRefusedAndNothingIsWritten) {
  configure("ITEM_MAX 2000\n");
  load_groups({{"alt.one", 1}});
  ASSERT_EQ(1, db_start());
  std::string fits = article_text("fits", 1900);
  fits.resize(1900);
  struct Case {
    std::string text;
    int result;
    const char* log;
  };
  const Case cases[] = {
      {fits + "x", 0, "db_add: rejecting item too big 1901"},
      {"Subject: no body\r\nFrom: a@b\r\n", 0, "item: Item has no body, will not save "},
      {fits, 1, nullptr},
  };
  for (const Case& c : cases) {
    log_lines.clear();
    int64_t before = file_length_err(spool("db_0.itm").c_str());
    EXPECT_EQ(c.result, store_text(0, 1, c.text)) << c.text.size();
    if (c.log) {
      EXPECT_TRUE(logged(c.log)) << c.log;
      EXPECT_EQ(before, file_length_err(spool("db_0.itm").c_str()));
    }
  }
  EXPECT_EQ(1u, index_records().size());
}

TEST_F(add_test, TheLocationTailNamesBucketOffsetLengthAreaAndPile) {
  db_close_files();
  db_append_state& ap = db_append();
  ap.fid = 7;
  dbn_entry& e = *dbn(7);
  e.inuse = 1;
  e.pile = 2;
  e.used = 5000;
  std::snprintf(ap.current_path, sizeof ap.current_path, "%s", FID_NAME(7));
  dir.write("t_SPOOL/db_7.itm", std::string(5000, 'z'));
  std::string a = article_text("tail", 2000);
  a.resize(1000);
  a.replace(100, 4, "\r\n\r\n");
  ASSERT_EQ(1, store_text(0, 1, a));
  EXPECT_STREQ(":7:5000:1029:0:2", db_location());
  EXPECT_EQ(6029, ap.offset);
  EXPECT_EQ(6029, dbn(7)->used);
}

TEST_F(add_test, ALinkNeedsAnAppendBucket) {
  db_close_files();
  EXPECT_EQ(0, db_add_link(1, 1));
  EXPECT_STREQ("", db_location());
}

TEST_F(add_test, AStoredArticleIsInTheFilesWhenDbAddReturns) {
  std::string a = article_text("durable", 700);
  ASSERT_EQ(1, store_text(0, 1, a));
  ASSERT_EQ(1, db_add_link(2, 44));
  // Separate descriptors: nothing may still sit in a buffer of the process.
  std::ifstream bucket(spool("db_0.itm"), std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(bucket)), std::istreambuf_iterator<char>());
  EXPECT_EQ(header(a.size(), 1, 1) + a + "^", bytes);
  std::vector<rec> recs = index_records();
  ASSERT_EQ(2u, recs.size());
  EXPECT_EQ(44, recs[1].number);
  std::vector<unsigned char> first = file_bytes(work("dbfirst.idx"));
  EXPECT_EQ(0, le32_at(first, 4 * 1));
  EXPECT_EQ(20, le32_at(first, 4 * 12345));
}

TEST_F(add_test, AnArticleReportedStoredSurvivesAKillOfTheProcess) {
  std::string a = article_text("killed", 900);
  ASSERT_EQ(1, store_text(0, 1, a));
  int rc = child_exit_code([&] {
    if (store_text(1, 8, with_xref(article_text("second", 400), "alt.two:8 alt.three:9")) != 1 ||
        db_add_link(2, 9) != 1)
      return 1;
    raise(SIGKILL);
    return 2;
  });
  ASSERT_EQ(128 + SIGKILL, rc);
  // A new start on the same directories finds both articles.
  configure("");
  load_groups({{"alt.one", 1}, {"alt.two", 2}, {"alt.three", 12345}});
  ASSERT_EQ(1, db_start());
  EXPECT_TRUE(logged("Database not shutdown cleanly, doing consistency check"));
  for (auto [g, n, id] : {std::tuple{0, 1, "killed"}, {1, 8, "second"}, {2, 9, "second"}}) {
    string_object* h = db_get_head(g, n);
    ASSERT_NE(nullptr, h) << g;
    EXPECT_NE(std::string::npos, std::string(str_view(h)).find(std::string("Subject: ") + id)) << g;
  }
}

// An article's index record reaches the file before the link to it in the
// group's previous record. A kill between the two must cost none of the
// articles stored after the restart, which link on from that record. (The
// plain mode hands the record over only with its link, so the point finds
// nothing written there.)
// Whether each (group, number) serves the head of the article of that id.
::testing::AssertionResult heads_found(std::initializer_list<std::tuple<int, int, const char*>> articles) {
  for (auto [g, n, id] : articles) {
    string_object* h = db_get_head(g, n);
    if (!h) return ::testing::AssertionFailure() << g << ":" << n << " not found";
    if (std::string(str_view(h)).find(std::string("Subject: ") + id) == std::string::npos)
      return ::testing::AssertionFailure() << g << ":" << n << " is not " << id;
  }
  return ::testing::AssertionSuccess();
}

// Exit code of a child that stores article `id` as number n of group g and
// is killed once its index record is in the file.
int killed_once_appended(int g, int n, const char* id) {
  int rc = child_exit_code([&] {
    crash_point_set([](const char* name) {
      if (std::string(name) == "index_appended") raise(SIGKILL);
    });
    store_text(g, n, article_text(id, 500));
    return 2;
  });
  crash_point_set(nullptr);
  return rc;
}

// A run of articles in one group writes each record with the link to it in
// one write: a kill right after that write leaves a whole chain, and a new
// process finds every article of both groups by its number.
TEST_F(add_test, ARecordWrittenWithItsLinkLeavesAWholeChainAfterAKill) {
  for (dbi_mode mode : {dbi_mode::block_cache, dbi_mode::whole_file}) {
    SCOPED_TRACE(int(mode));
    ASSERT_TRUE(fresh_store(mode));
    // Runs in one group, a change of group, and back.
    const std::tuple<int, int, const char*> stored[] = {{0, 1, "a1"}, {0, 2, "a2"}, {1, 1, "b1"},
                                                         {1, 2, "b2"}, {0, 3, "a3"}, {0, 4, "a4"}};
    for (auto [g, n, id] : stored) ASSERT_EQ(1, store_text(g, n, article_text(id, 500)));
    ASSERT_EQ(128 + SIGKILL, killed_once_appended(0, 5, "a5"));
    configure("");
    load_groups({{"alt.one", 1, 1, 5}, {"alt.two", 2, 1, 2}});
    ASSERT_EQ(1, db_start());
    EXPECT_FALSE(logged("Index chains cut by a crash"));
    ASSERT_EQ(1, store_text(0, 6, article_text("a6", 500)));
    ASSERT_EQ(1, db_shutdown());
    configure("");
    load_groups({{"alt.one", 1, 1, 6}, {"alt.two", 2, 1, 2}});
    ASSERT_EQ(1, db_start());
    EXPECT_TRUE(heads_found({{0, 1, "a1"}, {0, 2, "a2"}, {0, 3, "a3"}, {0, 4, "a4"}, {0, 5, "a5"}, {0, 6, "a6"},
                             {1, 1, "b1"}, {1, 2, "b2"}}));
    db_close_all();
  }
  select_mode(dbi_mode::block_cache);
}

TEST_F(add_test, AKillBetweenARecordAndItsLinkLosesNoArticleStoredAfterTheRestart) {
  for (dbi_mode mode : {dbi_mode::block_cache, dbi_mode::whole_file}) {
    SCOPED_TRACE(int(mode));
    ASSERT_TRUE(fresh_store(mode));
    for (int n = 1; n <= 3; n++) ASSERT_EQ(1, store_text(0, n, article_text("a" + std::to_string(n), 500)));
    ASSERT_EQ(1, store_text(1, 1, article_text("other", 500)));
    ASSERT_EQ(128 + SIGKILL, killed_once_appended(0, 4, "a4"));
    configure("");
    load_groups({{"alt.one", 1, 1, 4}, {"alt.two", 2, 1, 1}});
    ASSERT_EQ(1, db_start());
    EXPECT_TRUE(logged("Index chains cut by a crash joined again at 1 records"));
    for (int n = 5; n <= 6; n++) ASSERT_EQ(1, store_text(0, n, article_text("a" + std::to_string(n), 500)));
    ASSERT_EQ(1, store_text(1, 2, article_text("other2", 500)));
    // Found by a new process, which has none of them in its recent-add cache.
    ASSERT_EQ(1, db_shutdown());
    configure("");
    load_groups({{"alt.one", 1, 1, 6}, {"alt.two", 2, 1, 2}});
    ASSERT_EQ(1, db_start());
    EXPECT_TRUE(heads_found({{0, 1, "a1"}, {0, 3, "a3"}, {0, 5, "a5"}, {0, 6, "a6"}, {1, 1, "other"},
                             {1, 2, "other2"}, {0, 4, "a4"}}));
    EXPECT_FALSE(logged("Index chains cut by a crash"));
    db_close_all();
  }
  select_mode(dbi_mode::block_cache);
}

TEST_F(add_test, AShortWriteIsAFailureAndMarksTheDisksFull) {
  std::string a = article_text("fits", 300);
  ASSERT_EQ(1, store_text(0, 1, a));
  int64_t before = file_length_err(spool("db_0.itm").c_str());
  rlimit saved;
  getrlimit(RLIMIT_FSIZE, &saved);
  sighandler_t old = signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  small.rlim_cur = static_cast<rlim_t>(before + 100);
  ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &small));
  int rc = store_text(0, 2, article_text("toolong", 3000));
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, old);
  EXPECT_EQ(0, rc);
  EXPECT_TRUE(logged("Writing item to disk failed"));
  EXPECT_EQ(1, disks_full);
  EXPECT_EQ(1u, index_records().size());  // no index record for the torn bytes
  // The torn bytes stay and the next article goes after them.
  EXPECT_EQ(before + 100, db_append().offset);
  ASSERT_EQ(1, store_text(0, 3, a));
  EXPECT_EQ(before + 100, index_records().back().offset);
  EXPECT_NE(nullptr, db_get_head(0, 3));
}


// A process reading dbi.idx from disk (a slave, a read-only server)
// follows the chains from the heads in dbfirst.idx: what the master does
// before it tells its slaves of new articles (db_sync), or any flush,
// leaves every chain whole on disk.
TEST_F(add_test, ChainsOnDiskAreWholeAfterTheFlushBeforeSlavesHearOfNewArticles) {
  auto chain_on_disk = [&](int gid) {
    std::vector<unsigned char> first = file_bytes(work("dbfirst.idx"));
    std::vector<rec> recs = index_records();
    std::vector<int> numbers;
    if (first.size() < size_t(4 * gid + 4)) return numbers;
    for (int at = le32_at(first, size_t(4 * gid)); at >= 0 && size_t(at / FREC_SIZE) < recs.size() &&
                                                  numbers.size() <= recs.size();
         at = recs[size_t(at / FREC_SIZE)].next)
      numbers.push_back(recs[size_t(at / FREC_SIZE)].number);
    return numbers;
  };
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    int base = round * 10;
    for (int n = 1; n <= 3; n++) {
      ASSERT_EQ(1, store_text(0, base + n, article_text("one" + std::to_string(base + n), 300)));
      ASSERT_EQ(1, store_text(1, base + n, article_text("two" + std::to_string(base + n), 300)));
    }
    if (round == 0)
      ASSERT_EQ(1, db_sync());
    else
      ASSERT_EQ(1, db_index_flush());
    std::vector<int> want_one;
    for (int r = 0; r <= round; r++)
      for (int n = 1; n <= 3; n++) want_one.push_back(r * 10 + n);
    EXPECT_EQ(want_one, chain_on_disk(1));
    EXPECT_EQ(want_one, chain_on_disk(2));
  }
}

}  // namespace
