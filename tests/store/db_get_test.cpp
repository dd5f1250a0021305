// Reading articles back: whole records, heads and body pieces, the group
// directory with NEXT, LAST, the range and the iterator, the recent-add cache,
// the binary search, reads by location, and lost items.
#include "store/db_get.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <utility>

#include "lib/lib_time.h"
#include "lib/mem.h"
#include "store/db_cancel.h"
#include "store/db_start.h"
#include "store/group.h"
#include "store/group_access.h"
#include "store/group_dir.h"
#include "store/mcache.h"
#include "tests/store/store_fixture.h"

namespace {

using deletions = std::vector<std::pair<int, int>>;

struct get_test : store_test {
  size_t dels_seen = 0;  // .del lines written before the test (re)started

  void SetUp() override { start(""); }
  void start(const std::string& extra) {
    configure(extra);
    load_groups({{"alt.one", 1, 1, 0}, {"alt.two", 2, 1, 0}, {"alt.three", 3, 1, 0}});
    ASSERT_EQ(1, db_start());
    dels_seen = del_lines().size();
  }
  // The lines of bucket 0's .del file: every article the store removed.
  std::vector<std::string> del_lines() {
    std::vector<std::string> lines;
    std::string text = read_file(spool("db_0.del"));
    for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
      lines.push_back(text.substr(at, end - at));
    return lines;
  }
  // The articles deleted since the start, as (group, number).
  deletions deleted() {
    deletions out;
    std::vector<std::string> lines = del_lines();
    for (size_t i = dels_seen; i < lines.size(); i++) {
      int gid = 0, number = 0, length = 0;
      if (std::sscanf(lines[i].c_str(), "%d %d %d", &gid, &number, &length) == 3)
        out.emplace_back(group_from_gid(gid), number);
    }
    return out;
  }
  // Stores the article under the group's next number: the text.
  std::string put(int group, int number, const std::string& text) {
    EXPECT_EQ(1, store_text(group, number, text));
    setend(group, number);
    return text;
  }
  std::string put(int group, int number, size_t body = 200) {
    return put(group, number, article_text(std::string(group_name(group)) + "." + std::to_string(number), body));
  }
  static std::string head_of(const std::string& text) { return text.substr(0, text.find("\r\n\r\n") + 2); }
  static std::string body_of(const std::string& text) { return text.substr(text.find("\r\n\r\n") + 4); }

  // The whole body in pieces of the given length; empty on failure.
  static std::string body_in_pieces(int group, int number, int piece, int* count) {
    std::string out;
    int offset = 0;
    *count = 0;
    while (offset >= 0) {
      int next = -2;
      string_object* s = db_get_body(group, number, offset, piece, &next);
      if (!s) return "(failed)";
      if (offset > 0 && next >= 0) {
        EXPECT_EQ(next - offset, str_len(s)) << "true piece length";
      }
      out += std::string(str_view(s));
      offset = next;
      (*count)++;
    }
    return out;
  }

  // Byte offset of an article's record in bucket 0 (found by its header).
  std::string bucket() { return read_file(spool("db_0.itm")); }
  void patch_bucket(size_t at, char c) {
    std::string b = bucket();
    b[at] = c;
    dir.write("t_SPOOL/db_0.itm", b);
  }
};

TEST_F(get_test, ArticlesReadBackWholeAsHeadAndAsBodyPieces) {
  struct Case {
    size_t head_extra;  // a long header line to push the head past 4000 bytes
    size_t body;
    int piece;
  };
  const Case cases[] = {
      {0, 0, 1000},     {0, 5, 1000},     {0, 1500, 4096},  {0, 70000, 8000},
      {5000, 300, 600}, {0, 2000, 65536}, {0, 3000, 1}, {9000, 120000, 30000},
      // Heads past every fixed read size: found by reading on.
      {70000, 100, 20000}, {250000, 300, 1000},
  };
  int number = 0;
  for (const Case& c : cases) {
    number++;
    std::string text = article_text("art" + std::to_string(number), c.body);
    if (c.head_extra) text.insert(0, "X-Long: " + std::string(c.head_extra, 'h') + "\r\n");
    put(0, number, text);
    int len = 0;
    string_object* whole = db_get(0, number, 0, 1000000, &len);
    ASSERT_NE(nullptr, whole) << number;
    EXPECT_EQ(static_cast<int>(text.size()) + 29, len);
    EXPECT_EQ(text + "^", std::string(str_view(whole)).substr(28));
    EXPECT_EQ(len, db_last_len());
    string_object* head = db_get_head(0, number);
    ASSERT_NE(nullptr, head) << number;
    EXPECT_EQ(head_of(text), std::string(str_view(head))) << number;
    int pieces = 0;
    EXPECT_EQ(body_of(text), body_in_pieces(0, number, c.piece, &pieces)) << number;
  }
}

TEST_F(get_test, APieceEndingAtTheEmptyLineOrBeforeATinyTailStillReadsTheWholeBody) {
  std::string text = put(0, 1, 100);
  int to_blank = static_cast<int>(28 + text.find("\r\n\r\n") + 4);
  int record = static_cast<int>(text.size()) + 29;
  int pieces = 0;
  EXPECT_EQ(body_of(text), body_in_pieces(0, 1, to_blank, &pieces));
  // Pieces that would leave fewer than 10 bytes for the last one.
  for (int cut = 1; cut <= 10; cut++) {
    int next = 0;
    string_object* s = db_get_body(0, 1, record - cut - 50, 50, &next);
    ASSERT_NE(nullptr, s) << cut;
    if (cut < 10) {
      EXPECT_EQ(-1, next) << cut;  // the tail came along
      EXPECT_EQ(static_cast<size_t>(50 + cut - 1), std::string(str_view(s)).size()) << cut;
    } else {
      EXPECT_EQ(record - cut, next);
    }
  }
}

TEST_F(get_test, LongHeadsAreReadInPiecesInTheOldReadMode) {
  start("DB_GET_BUG true\n");
  std::string text = "X-Long: " + std::string(9000, 'q') + "\r\n" + article_text("bug", 100);
  put(0, 1, text);
  string_object* head = db_get_head(0, 1);
  ASSERT_NE(nullptr, head);
  EXPECT_EQ(head_of(text), std::string(str_view(head)));
}

TEST_F(get_test, NextAndLastStepOverGapsDeletionsAndCancels) {
  for (int n : {3, 4, 7, 9, 20}) put(0, n);
  struct Case {
    int n, after, before;
  };
  const Case cases[] = {{0, 3, -1}, {3, 4, -1}, {4, 7, 3}, {5, 7, 4}, {7, 9, 4}, {19, 20, 9}, {20, -1, 9}, {99, -1, 20}};
  for (const Case& c : cases) {
    EXPECT_EQ(c.after, db_item_after(0, c.n)) << c.n;
    EXPECT_EQ(c.before, db_item_before(0, c.n)) << c.n;
  }
  int low = 0, high = 0;
  EXPECT_EQ(5, db_item_range(0, &low, &high));
  EXPECT_EQ(3, low);
  EXPECT_EQ(20, high);
  EXPECT_EQ(0, db_item_range(1, &low, &high));
  EXPECT_EQ(-1, db_item_after(1, 0));

  // A deleted record (length 0) and a pending cancel drop out of a reload.
  const mrec* m = db_index_entry(0, 7);
  ASSERT_NE(nullptr, m);
  mrec zero = *m;
  zero.at = 2 * FREC_SIZE;
  ASSERT_EQ(1, m_zero(&zero));
  cancel_fast(0, 9, 0);
  db_caches_clear();
  EXPECT_EQ(20, db_item_after(0, 4));
  EXPECT_EQ(4, db_item_before(0, 20));
  g_remove(0, 20);
  EXPECT_EQ(-1, db_item_after(0, 4));
  EXPECT_TRUE(logged("removing item from group_dir cache alt.one:20"));
}

TEST_F(get_test, TheIteratorWalksTheNumbersAndSkips) {
  for (int n : {2, 5, 6, 11}) put(0, n);
  EXPECT_EQ(2, db_iter_first(0));
  EXPECT_EQ(5, db_iter_next());
  put(0, 8);  // a new article joins the walk in its place
  EXPECT_EQ(8, db_iter_skip(7));
  EXPECT_EQ(8, db_iter_skip(3));  // never backwards
  EXPECT_EQ(11, db_iter_next());
  EXPECT_EQ(-1, db_iter_next());
  EXPECT_EQ(-1, db_iter_next());

  // A group that is not ready shows its placeholder first while an
  // upstream would fetch it; without one its walk is its articles alone.
  setcached(0, 0);
  setstart(0, 2);
  test_upstream = true;
  ASSERT_EQ(1, getstart(0));
  EXPECT_EQ(1, db_iter_first(0));
  EXPECT_EQ(2, db_iter_next());
  db_iter_reset(-1);
  EXPECT_EQ(-1, db_iter_next());
  EXPECT_EQ(-1, db_iter_first(1));
  test_upstream = false;
  ASSERT_EQ(2, getstart(0));
  EXPECT_EQ(2, db_iter_first(0));
  EXPECT_EQ(5, db_iter_next());

  // Articles that join or leave before the walk's place shift the nodes
  // under it: the walk still goes on from the number it stands at.
  put(0, 3);
  put(0, 4);
  EXPECT_EQ(6, db_iter_next());
  g_remove(0, 2);
  g_remove(0, 6);
  EXPECT_EQ(8, db_iter_next());
  EXPECT_EQ(11, db_iter_next());
  EXPECT_EQ(-1, db_iter_next());
}

// A run of numbers one by one is stepped over at once, to the furthest
// number asked for that the walk reaches without a gap; the walk goes on
// from there as if it had stepped each number.
TEST_F(get_test, TheIteratorStepsOverARunOfNumbersAtOnce) {
  for (int n = 10; n <= 60; n++)
    if (n != 31 && n != 32) put(0, n);
  EXPECT_EQ(-1, db_iter_run_to(20));  // no walk yet
  EXPECT_EQ(10, db_iter_first(0));
  struct Step {
    int last;     // asked for
    int reached;  // given
    int next;     // db_iter_next afterwards
  } steps[] = {
      {20, 20, 21},  // within the run
      {21, 21, 22},  // the number itself
      {100, 30, 33}, // up to the gap
      {33, 33, 34},  // at once again past it
      {10, 34, 35},  // never backwards
      {59, 59, 60},
      {99, 60, -1},  // the group's end
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.last);
    EXPECT_EQ(s.reached, db_iter_run_to(s.last));
    EXPECT_EQ(s.next, db_iter_next());
  }
  EXPECT_EQ(-1, db_iter_run_to(70));

  // Articles that join or leave before its place shift the nodes under the
  // walk: it stands where it was and runs on from there.
  EXPECT_EQ(10, db_iter_first(0));
  EXPECT_EQ(11, db_iter_next());
  g_remove(0, 10);
  put(0, 5);
  put(0, 6);
  EXPECT_EQ(11, db_iter_run_to(20));
  EXPECT_EQ(12, db_iter_next());
  EXPECT_EQ(30, db_iter_run_to(40));
  EXPECT_EQ(33, db_iter_next());
}

// A reader may ask for thousands of expired articles in a row: each head
// asked for and not stored is counted once, and none is an info line.
TEST_F(get_test, MissingCancelledAndDeletedArticlesGiveNothingAndAreNotLost) {
  put(0, 1);
  put(0, 2);
  cancel_fast(0, 2, 0);
  const long misses = db_miss_count();
  int len = 0;
  EXPECT_EQ(nullptr, db_get(0, 2, 0, 100, &len));
  EXPECT_EQ(nullptr, db_get_head(0, 2));
  EXPECT_EQ(1, db_item_after(0, 0));  // the group is in the directory now
  EXPECT_EQ(nullptr, db_get_head(0, 99));
  db_caches_clear();
  EXPECT_EQ(nullptr, db_get(0, 98, 0, 100, &len));
  EXPECT_EQ(get_fail::absent, db_last_fail());
  EXPECT_EQ(misses + 2, db_miss_count()) << "one per head asked for";
  for (const char* line : {"db: item has been cancelled alt.one:2", "db: No index entry for 0:99",
                           "db: bin no index entry for 0:98", "Could not find the item"})
    EXPECT_FALSE(logged(line)) << line;
  EXPECT_TRUE(deleted().empty());
  EXPECT_FALSE(logged("Removing hanging index entry"));
}

TEST_F(get_test, ANumberIsUsedWhileARecordOrACancelHoldsIt) {
  put(0, 1);
  put(0, 2);
  cancel_fast(0, 2, 0);
  struct Case {
    int group, number, used;
  } cases[] = {{0, 1, 1}, {0, 2, 1}, {0, 3, 0}, {1, 1, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(c.used, db_number_used(c.group, c.number)) << c.group << ":" << c.number;
    db_caches_clear();  // the same answer from the index alone
    EXPECT_EQ(c.used, db_number_used(c.group, c.number)) << c.group << ":" << c.number;
  }
}

TEST_F(get_test, DamagedRecordsAreLostButTheNewestFiveAreKept) {
  std::vector<size_t> at;
  for (int n = 1; n <= 10; n++) {
    at.push_back(db_append().offset);
    put(0, n);
  }
  std::string b = bucket();
  patch_bucket(at[2] - 1, 'x');  // end mark of 2
  patch_bucket(at[2], '#');      // header of 3
  patch_bucket(at[9] - 1, 'x');  // end mark of 9, one of the five newest
  db_caches_clear();
  int next = 0;
  EXPECT_EQ(nullptr, db_get_body(0, 2, 0, 100000, &next));
  EXPECT_TRUE(logged("End ^ missing alt.one:2 "));
  EXPECT_EQ(nullptr, db_get_head(0, 3));
  EXPECT_TRUE(logged("Header corrupt alt.one:3"));
  EXPECT_EQ(nullptr, db_get_body(0, 9, 0, 100000, &next));
  EXPECT_TRUE(logged("Not removing lost item as it is a new item and may simply be a cache problem alt.one:9"));
  EXPECT_TRUE(logged("Removing hanging index entry alt.one:2"));
  EXPECT_EQ((deletions{{0, 2}, {0, 3}}), deleted());
  EXPECT_EQ(-1, getrange(0));  // to be recounted

  start("REMOVE_ALL_LOST true\n");
  EXPECT_EQ(nullptr, db_get_body(0, 9, 0, 100000, &next));
  EXPECT_EQ((deletions{{0, 9}}), deleted());
}

TEST_F(get_test, ABucketCutShortIsLostButAFailedOpenIsNot) {
  for (int n = 1; n <= 10; n++) put(0, n);
  db_close_files();  // no handle on the bucket is kept
  // An open that fails for want of descriptors: a failed read only.
  int probe = open("/dev/null", O_RDONLY);
  close(probe);
  rlimit saved;
  getrlimit(RLIMIT_NOFILE, &saved);
  rlimit none = saved;
  none.rlim_cur = static_cast<rlim_t>(probe);
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &none));
  string_object* h = db_get_head(0, 2);
  get_fail why = db_last_fail();
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(nullptr, h);
  EXPECT_EQ(get_fail::io, why);
  EXPECT_TRUE(logged("Unable to open {" + spool("db_0.itm") + "} for read"));
  EXPECT_TRUE(deleted().empty());
  EXPECT_NE(nullptr, db_get_head(0, 2));  // it reads once descriptors are back

  // The file cut inside article 2: its bytes are gone.
  std::string b = bucket();
  size_t second = b.find("~", 1);
  std::filesystem::resize_file(spool("db_0.itm"), second + 40);
  db_read_close();
  EXPECT_EQ(nullptr, db_get_head(0, 2));
  EXPECT_EQ(get_fail::gone, db_last_fail());
  EXPECT_EQ((deletions{{0, 2}}), deleted());
}

TEST_F(get_test, ReadersReportLostItemsAndTheMasterChecksThemItself) {
  std::vector<size_t> at;
  for (int n = 1; n <= 10; n++) {
    at.push_back(db_append().offset);
    put(0, n);
  }
  patch_bucket(at[2] - 1, 'x');  // article 2 is damaged
  db_caches_clear();
  int count = getrange(0);
  test_reader = 1;
  int next = 0;
  EXPECT_EQ(nullptr, db_get_body(0, 2, 0, 100000, &next));
  test_reader = 0;
  EXPECT_TRUE(deleted().empty());
  // Its count stays the writer's, which the writer's check then changes.
  EXPECT_EQ(count, getrange(0));
  // A reader's report of an article that reads fine (a passing failure).
  FILE* f = std::fopen(work("lostidx.dat").c_str(), "a");
  std::fprintf(f, "alt.one 4\nno.such.group 3\n");
  std::fclose(f);
  EXPECT_EQ("alt.one 2\nalt.one 4\nno.such.group 3\n", read_file(work("lostidx.dat")));
  lost_index_process();
  EXPECT_TRUE(logged("Found some hanging index entries reported by slave, processing them now..."));
  EXPECT_TRUE(logged("Finished processing hanging entries"));
  EXPECT_EQ((deletions{{0, 2}}), deleted());
  EXPECT_FALSE(file_present(work("lostidx.dat")));
}

TEST_F(get_test, ReadsByLocationCheckTheBucketHeader) {
  std::string text = put(0, 5, 300);
  std::string loc = std::string("alt.one:5") + db_location();
  put(0, 6, 300);
  db_parse_location(loc.c_str());
  string_object* h = db_get_head(0, 0);
  ASSERT_NE(nullptr, h);
  EXPECT_EQ(head_of(text), std::string(str_view(h)));
  int next = 0;
  string_object* body = db_get_body(0, 0, 0, 100000, &next);
  ASSERT_NE(nullptr, body);
  EXPECT_EQ(body_of(text), std::string(str_view(body)));

  int len = static_cast<int>(text.size()) + 29;
  struct Case {
    std::string text;
    const char* log;
  };
  const Case cases[] = {
      {"alt.one:5:0:0:" + std::to_string(len + 1) + ":0:0", "cheat: length wrong"},
      {"alt.one:6:0:0:" + std::to_string(len) + ":0:0", "cheat: num wrong 5 6"},
      {"alt.one:5:10000:0:100:0:0", "FID error feeding item"},
  };
  for (const Case& c : cases) {
    db_parse_location(c.text.c_str());
    EXPECT_EQ(nullptr, db_get_head(0, 0)) << c.text;
    EXPECT_TRUE(logged(c.log)) << c.log;
  }
  db_parse_location(nullptr);
  EXPECT_TRUE(deleted().empty());
  EXPECT_NE(nullptr, db_get_head(0, 5));
}

// A bucket put back from elsewhere holds other articles where the index
// points: a record whose bucket header names another length, or another
// number of its own group, or (for a cross-post's other group) whose Xref
// does not name it, reads as missing. The bucket is reported once with the
// way out, and nothing is deleted: the bucket may be the wrong one.
TEST_F(get_test, ARecordWhoseBucketHoldsAnotherArticleThereReadsAsMissing) {
  // alt.one 1 and 2 and alt.two 1 are of one length; alt.one 3 is longer.
  std::string a1 = put(0, 1), a2 = put(0, 2), b1 = put(1, 1), a3 = put(0, 3, 300);
  std::string cross = article_text("cross.4", 200);
  cross.insert(cross.find("\r\n\r\n") + 2, "Xref: here alt.one:4 alt.two:4\r\n");
  put(0, 4, cross);
  ASSERT_EQ(1, db_add_link(1, 4));
  std::string lone = article_text("lone.5", 200);
  lone.insert(lone.find("\r\n\r\n") + 2, "Xref: here alt.one:5 alt.three:9\r\n");
  put(0, 5, lone);
  ASSERT_EQ(1, db_add_link(1, 5));  // a record its Xref does not name
  db_index_flush();
  auto at = [](int g, int n) {
    const mrec* m = db_index_entry(g, n);
    EXPECT_NE(nullptr, m);
    // mrec is packed: its fields are copied, never bound.
    int32_t offset = m ? m->offset : 0, length = m ? m->length : 0;
    return std::pair<int, int>{offset, length};
  };
  // The bytes of alt.one 1 and alt.two 1 change places, and alt.one 2
  // takes those of alt.one 3's start.
  std::string bucket = read_file(spool("db_0.itm"));
  auto [o1, l1] = at(0, 1);
  auto [o2, l2] = at(0, 2);
  auto [ob, lb] = at(1, 1);
  auto [o3, l3] = at(0, 3);
  ASSERT_EQ(l1, lb);
  ASSERT_EQ(l1, l2);
  std::string restored = bucket;
  restored.replace(size_t(o1), size_t(l1), bucket.substr(size_t(ob), size_t(lb)));
  restored.replace(size_t(ob), size_t(lb), bucket.substr(size_t(o1), size_t(l1)));
  restored.replace(size_t(o2), size_t(l2), bucket.substr(size_t(o3), size_t(l2)));
  dir.write("t_SPOOL/db_0.itm", restored);
  db_read_close();
  db_caches_clear();
  log_lines.clear();

  for (auto [g, n] : {std::pair{0, 1}, std::pair{1, 1}, std::pair{0, 2}, std::pair{1, 5}}) {
    EXPECT_EQ(nullptr, db_get_head(g, n)) << g << ":" << n;
    EXPECT_EQ(get_fail::other, db_last_fail()) << g << ":" << n;
  }
  int reported = 0;
  for (const std::string& l : log_lines)
    if (l.find("holds another article than the index names") != std::string::npos) {
      reported++;
      EXPECT_NE(std::string::npos, l.find("restore the right bucket or kestrick rebuild_index")) << l;
    }
  EXPECT_EQ(1, reported);
  EXPECT_TRUE(deleted().empty());
  // What is where the index says reads as ever; a cross-post's other group
  // by its Xref.
  ASSERT_NE(nullptr, db_get_head(0, 3));
  EXPECT_EQ(head_of(a3), std::string(str_view(db_get_head(0, 3))));
  for (int g : {0, 1}) {
    string_object* h = db_get_head(g, 4);
    ASSERT_NE(nullptr, h) << g;
    EXPECT_EQ(head_of(cross), std::string(str_view(h)));
  }
  EXPECT_NE(nullptr, db_get_head(0, 5));
}

TEST_F(get_test, ADamagedIndexRecordIsSkippedAndTheChainGoesOn) {
  // alt.one n is record 2(n-1), alt.two n record 2n-1.
  for (int n = 1; n <= 10; n++) {
    put(0, n, 20);
    put(1, n, 20);
  }
  db_close_all();
  std::string idx = read_file(work("dbi.idx"));
  auto at = [](int record, int field) { return static_cast<size_t>(record * FREC_SIZE + field); };
  idx.replace(at(6, 0), FREC_SIZE, std::string(FREC_SIZE, '\xff'));   // alt.one 4: garbage
  idx.replace(at(12, 16), 4, std::string("\x04\x01\x00\x00", 4));  // alt.one 7 links to alt.two 7
  idx.replace(at(16, 16), 4, std::string("\x4a\x01\x00\x00", 4));  // alt.one 9 links between records
  dir.write("t_WORKAREA/dbi.idx", idx);
  db_caches_clear();
  std::vector<int> numbers;
  for (int n = db_iter_first(0); n >= 0; n = db_iter_next()) numbers.push_back(n);
  EXPECT_EQ((std::vector<int>{1, 2, 3, 5, 6, 7, 8, 9, 10}), numbers);
  for (int n : numbers) EXPECT_NE(nullptr, db_get_head(0, n)) << n;
  EXPECT_TRUE(logged("record 6 (at 120) skipped, chain goes on at 160"));
  EXPECT_TRUE(logged("item in wrong group alt.one"));
  EXPECT_TRUE(logged(", chain goes on at 280"));
  EXPECT_TRUE(logged("Idx bad link 330 in record 16 (at 320) of alt.one, chain goes on at 360"));
  std::vector<int> others;
  for (int n = db_iter_first(1); n >= 0; n = db_iter_next()) others.push_back(n);
  EXPECT_EQ(10u, others.size());
}

TEST_F(get_test, AGroupOverMaxItemsKeepsItsNewestArticles) {
  start("MAX_ITEMS 1000\n");
  for (int n = 1; n <= 1500; n++) put(0, n, 10);
  db_caches_clear();
  int low = 0, high = 0;
  EXPECT_EQ(1000, db_item_range(0, &low, &high));
  EXPECT_EQ(501, low);
  EXPECT_EQ(1500, high);
  EXPECT_TRUE(logged("Too many items in one group, move (alt.one) into short retention pile, or increase max_items "
                     "from 1000 "));
  EXPECT_EQ(1500, db_item_after(0, 1499));
  EXPECT_EQ(1499, db_item_before(0, 1500));
  EXPECT_EQ(501, db_iter_first(0));
  // All the group's articles, for its count: the dropped ones too.
  EXPECT_EQ(1500, db_item_total(0, &low, &high));
  EXPECT_EQ(1, low);
  EXPECT_EQ(1500, high);
  put(0, 1501, 10);  // the slot moves on with new articles
  EXPECT_EQ(1000, db_item_range(0, &low, &high));
  EXPECT_EQ(1501, high);
  EXPECT_EQ(502, low);
  EXPECT_NE(nullptr, db_get_head(0, 1501));
  EXPECT_EQ(1501, db_item_total(0, &low, &high));
  EXPECT_EQ(1, low);
  g_remove(0, 1000);
  EXPECT_EQ(1500, db_item_total(0, &low, &high));

  // Not ready and over the limit: no placeholder leads the walk, each kept
  // number comes once.
  setstart(0, 1);
  setrange(0, 1500);
  setcached(0, 0);
  ASSERT_EQ(502, getstart(0));
  EXPECT_EQ(502, db_iter_first(0));
  EXPECT_EQ(503, db_iter_next());
}

TEST_F(get_test, ASortedIndexIsSearchedWithoutLoadingTheGroup) {
  for (int n = 1; n <= 50; n++) put(1, n, 20);
  setstart(1, 1);
  setrange(1, 50);
  db_caches_clear();
  for (int n : {1, 17, 25, 50}) {
    const mrec* m = fast_read(1, n);
    ASSERT_NE(nullptr, m) << n;
    EXPECT_EQ(n, int(m->number));
    EXPECT_EQ(-1, g_slot_of(1)) << n;
  }
  EXPECT_EQ(nullptr, fast_read(1, 60));  // not there: the directory answers
  EXPECT_GE(g_slot_of(1), 0);
}

// Index searches of groups outside the directory, counted.
int fast_reads = 0;

TEST_F(get_test, TheReadsOfOneArticleShareOneLookupWhenAsked) {
  put(1, 1, 30000);
  for (int n = 2; n <= 10; n++) put(1, n, 300);
  // Article 9's record header is damaged; being among the newest it is kept.
  size_t at = bucket().find("Subject: alt.two.9");
  ASSERT_NE(std::string::npos, at);
  patch_bucket(bucket().rfind('~', at), '#');
  setstart(1, 1);
  setrange(1, 10);
  struct Case {
    int number;
    int piece;  // body piece asked for
  };
  const Case cases[] = {{1, 100000}, {1, 7000}, {2, 100000}, {9, 100000}, {11, 100000}};
  for (const Case& c : cases) {
    std::string seen[2];
    int lookups[2];
    for (int on : {0, 1}) {
      db_caches_clear();
      fast_reads = 0;
      db_get_reuse(on);
      string_object* head = db_get_head(1, c.number);
      seen[on] = head ? std::string(str_view(head)) : "(none)";
      int next = 0;
      string_object* body = db_get_body(1, c.number, 0, c.piece, &next);
      seen[on] += "|" + (body ? std::string(str_view(body)) : "(none)") + "|" + std::to_string(next);
      seen[on] += "|" + std::to_string(int(db_last_fail()));
      db_get_reuse(0);
      lookups[on] = fast_reads;
    }
    EXPECT_EQ(seen[0], seen[1]) << c.number;
    // One lookup serves both reads of an article read whole; a failed read
    // leaves the next one to look again.
    EXPECT_EQ(c.number <= 2 ? 2 : lookups[0], lookups[0]) << c.number;
    EXPECT_EQ(c.number <= 2 ? 1 : lookups[0], lookups[1]) << c.number;
  }
  // Off, every read looks its record up.
  db_caches_clear();
  fast_reads = 0;
  ASSERT_NE(nullptr, db_get_head(1, 2));
  int next = 0;
  ASSERT_NE(nullptr, db_get_body(1, 2, 0, 100000, &next));
  EXPECT_EQ(2, fast_reads);
}

TEST_F(get_test, TheRecentAddCacheIsARing) {
  start("DB_INDEX_CACHE 3\n");
  for (int n = 1; n <= 4; n++) put(0, n);
  EXPECT_EQ(nullptr, cache_find(1, 1));
  for (int n = 2; n <= 4; n++) EXPECT_NE(nullptr, cache_find(1, n)) << n;
  mcache_clear();
  EXPECT_EQ(nullptr, cache_find(1, 4));
  start("MCACHE_DISABLE true\n");
  put(0, 1);
  EXPECT_EQ(nullptr, cache_find(1, 1));
  EXPECT_NE(nullptr, db_get_head(0, 1));
}

TEST_F(get_test, TheDirectoryFreesWholeSlotsOverItsLimit) {
  start("MAX_ITEMS 5\nDB_DIR_CACHE 12\n");
  for (int g = 0; g < 3; g++)
    for (int n = 1; n <= 5; n++) put(g, n);
  db_caches_clear();
  EXPECT_EQ(12, db_dir_limit());
  for (int g = 0; g < 3; g++) EXPECT_EQ(2, db_item_after(g, 1)) << g;
  EXPECT_TRUE(logged("db: Trimming directory cache from 15 items"));
  EXPECT_LE(db_dir_nodes(), 12);
  EXPECT_GE(g_slot_of(2), 0);  // the group just loaded stays
}

// Two groups stored in turn, so that neither lies contiguous in the index
// and a reader finds their articles through the directory.
void put_interleaved(get_test& t, int per_group) {
  for (int n = 1; n <= per_group; n++) {
    t.put(0, n);
    t.put(1, n);
  }
}

TEST_F(get_test, AReaderFindsTheRecordsTheIndexHoldsNowAfterTheMasterChangedThem) {
  put_interleaved(*this, 20);
  db_index_flush();
  db_caches_clear();
  test_reader = 1;
  ASSERT_NE(nullptr, g_find(0, 7));
  ASSERT_GE(g_slot_of(0), 0);
  mrec a = g_find(0, 7)->m, b = g_find(1, 7)->m;
  mrec a6 = g_find(0, 6)->m, b6 = g_find(1, 6)->m;
  // The master moves two records (as a resort does) and deletes a third.
  test_reader = 0;
  std::swap(a.at, b.at);
  a6.next = a.at;
  b6.next = b.at;
  for (const mrec* m : {&a, &b, &a6, &b6}) ASSERT_EQ(1, m_update(m));
  ASSERT_EQ(1, m_zero(&g_find(0, 9)->m));
  db_index_flush();
  test_reader = 1;
  // The slot still names the deleted article: the index says it is gone.
  db_node* gone = g_find(0, 9);
  ASSERT_NE(nullptr, gone);
  EXPECT_EQ(0, +gone->m.length);
  // A moved record is not where the slot says: the group is loaded again.
  struct want {
    int group, number;
    int32_t at;
  } wants[] = {{0, 7, a.at}, {1, 7, b.at}, {0, 8, -1}, {1, 9, -1}};
  for (const want& w : wants) {
    db_node* node = g_find(w.group, w.number);
    ASSERT_NE(nullptr, node) << w.group << ":" << w.number;
    EXPECT_EQ(group_gid(w.group), +node->m.gid) << w.group << ":" << w.number;
    EXPECT_EQ(w.number, +node->m.number) << w.group << ":" << w.number;
    EXPECT_GT(+node->m.length, 0) << w.group << ":" << w.number;
    if (w.at >= 0) {
      EXPECT_EQ(w.at, +node->m.at) << w.group << ":" << w.number;
    }
  }
  EXPECT_EQ(nullptr, g_find(0, 9));  // the group loaded again has it no more
  EXPECT_EQ(10, db_item_after(0, 8));
  mcache_clear();
  int next = 0;
  string_object* body = db_get_body(0, 7, 0, 100000, &next);
  ASSERT_NE(nullptr, body);
  EXPECT_NE(std::string::npos, std::string(str_view(body)).find("alt.one.7"));
  EXPECT_EQ(nullptr, db_get_body(0, 9, 0, 100000, &next));  // deleted by the master
  test_reader = 0;
}

TEST_F(get_test, TheDirectoryKeepsANumberAndAPlaceAnArticleNotTheRecord) {
  put_interleaved(*this, 500);
  db_caches_clear();
  int64_t before = mem_kind_use(MK_DIR);
  test_reader = 1;
  ASSERT_EQ(2, db_item_after(0, 1));
  ASSERT_EQ(2, db_item_after(1, 1));
  int64_t used = mem_kind_use(MK_DIR) - before;
  test_reader = 0;
  EXPECT_EQ(1000, db_dir_nodes());
  EXPECT_LE(used, 1000 * 8 + 1024) << "bytes for 1000 articles";
}

// While the index is held a new article has no place in dbi.idx yet: the
// master's directory keeps its record whole until the index is written.
TEST_F(get_test, TheMasterReadsArticlesStoredWhileTheIndexIsHeld) {
  for (int n = 1; n <= 3; n++) put(0, n);
  ASSERT_EQ(2, db_item_after(0, 1));  // the group is in the directory
  idx_hold_set(1);
  std::string held = put(0, 4, 300);
  db_node* node = g_find(0, 4);
  ASSERT_NE(nullptr, node);
  EXPECT_EQ(-1, +node->m.at);
  EXPECT_EQ(4, +node->m.number);
  mcache_clear();
  int next = 0;
  string_object* body = db_get_body(0, 4, 0, 100000, &next);
  ASSERT_NE(nullptr, body);
  EXPECT_EQ(body_of(held), std::string(str_view(body)));
  ASSERT_NE(nullptr, g_find(0, 2));
  EXPECT_EQ(2, +g_find(0, 2)->m.number);
  idx_hold_set(0);
}

TEST_F(get_test, TheIndexEntryIsDescribedForTheManager) {
  size_t first = put(0, 1).size() + 29;
  size_t second = put(0, 2).size() + 29;
  std::string tail = "gid=1 num=2, at=" + std::to_string(first) + " len=" + std::to_string(second) + " " +
                     spool("db_0.itm") + "\n";
  char text[DB_ENTRY_TEXT];
  // From the recent-add cache, whose entries carry no index offset.
  EXPECT_EQ("Index Entry [0] " + tail, std::string(db_index_entry_text(text, 0, 2)));
  db_caches_clear();
  EXPECT_EQ("Index Entry [20] " + tail, std::string(db_index_entry_text(text, 0, 2)));
  EXPECT_STREQ("No index entry found for that item\n", db_index_entry_text(text, 0, 3));
}

TEST_F(get_test, TheFullStopRepairDeletesArticlesWithALoneDotLine) {
  start("FULLSTOP_FIX true\n");
  put(0, 1, "Message-Id: <x@y>\r\nSubject: s\r\n\r\nfirst\r\n.\r\nrest\r\n");
  put(0, 2, "Message-Id: <z@y>\r\nSubject: s\r\n\r\nbody\r\n");
  EXPECT_EQ(nullptr, db_get_head(0, 1));
  EXPECT_TRUE(logged("Removing faulty item caused by bug in 5.0beta2 alt.one:1"));
  EXPECT_EQ((deletions{{0, 1}}), deleted());
  string_object* h = db_get_head(0, 2);
  ASSERT_NE(nullptr, h);
  EXPECT_EQ("Message-ID: <z@y>\r\nSubject: s\r\n", std::string(str_view(h)));
}

// Descriptors of this process that name a file whose path contains part.
int open_files_naming(const std::string& part) {
  int n = 0;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (!ec && target.find(part) != std::string::npos) n++;
  }
  return n;
}

// Mappings of this process of a file whose path contains part: how many,
// and the bytes (whole pages) of the last one.
struct mappings {
  int count = 0;
  long bytes = 0;
};
mappings mappings_naming(const std::string& part) {
  mappings out;
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.find(part) == std::string::npos) continue;
    unsigned long start = 0, end = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx", &start, &end) != 2) continue;
    out.count++;
    out.bytes = long(end - start);
  }
  return out;
}

long page_round(long n) {
  long page = sysconf(_SC_PAGESIZE);
  return (n + page - 1) / page * page;
}

struct many_buckets : get_test {
  std::vector<std::string> texts;  // article n is texts[n - 1], about one bucket each
  void SetUp() override {
    start("BUCKET_SIZE 1000\n");
    for (int n = 1; n <= 24; n++) texts.push_back(put(0, n, 900));
    ASSERT_GE(db_append().fid, 20);
    db_caches_clear();
  }
  // Reads article n as ARTICLE does and checks it.
  void read_back(int n) {
    const std::string& text = texts[size_t(n - 1)];
    string_object* head = db_get_head(0, n);
    ASSERT_NE(nullptr, head) << n;
    EXPECT_EQ(head_of(text), std::string(str_view(head))) << n;
    int next = 0;
    string_object* body = db_get_body(0, n, 0, 20000, &next);
    ASSERT_NE(nullptr, body) << n;
    EXPECT_EQ(body_of(text), std::string(str_view(body))) << n;
    EXPECT_EQ(-1, next);
  }
  int bucket_of(int n) { return db_index_entry(0, n)->fid; }
  // The text with every 'l' made 'L': the same length, other bytes, so a
  // read from the wrong file shows.
  static std::string changed(std::string text) {
    for (char& c : text)
      if (c == 'l') c = 'L';
    return text;
  }
  // The bucket of article n is open for reading and mapped.
  bool held_open(int n) {
    std::string path = "/db_" + std::to_string(bucket_of(n)) + ".itm";
    int open = open_files_naming(path);
    EXPECT_EQ(open, mappings_naming(path).count) << n;
    return open > 0;
  }
};

TEST_F(many_buckets, EveryBucketReadStaysOpenSoReadsDoNotReopenIt) {
  // Back and forth over the buckets, heads and bodies in turn.
  for (int round = 0; round < 3; round++) {
    for (int k = 0; k < 24; k++) read_back(round == 1 ? 24 - k : (k * 7) % 24 + 1);
    // Article 24 is read through the append handle.
    EXPECT_EQ(23, db_read_open_count());
    EXPECT_EQ(24, open_files_naming("db_"));
    EXPECT_EQ(23, mappings_naming(".itm").count);
  }
  db_read_close();
  EXPECT_EQ(0, db_read_open_count());
  EXPECT_LE(open_files_naming("db_"), 1);
  EXPECT_EQ(0, mappings_naming(".itm").count);
}

TEST_F(many_buckets, BeyondTheBudgetTheBucketsUsedLongestAgoAreClosed) {
  db_read_budget_set(5);
  for (int k = 0; k < 24; k++) read_back((k * 7) % 24 + 1);
  EXPECT_EQ(5, db_read_open_count());
  for (int n : {1, 2, 3, 4, 5, 6, 7}) read_back(n);
  EXPECT_EQ(5, db_read_open_count());
  for (int n : {3, 4, 5, 6, 7}) EXPECT_TRUE(held_open(n)) << n;
  for (int n : {1, 2}) EXPECT_FALSE(held_open(n)) << n;
  read_back(3);  // a kept one is used again: 4 is now the oldest
  read_back(8);
  EXPECT_TRUE(held_open(3));
  EXPECT_FALSE(held_open(4));
  db_read_budget_set(2);  // a smaller budget closes the oldest at once
  EXPECT_EQ(2, db_read_open_count());
  EXPECT_TRUE(held_open(8));
  EXPECT_TRUE(held_open(3));
  db_read_budget_set(0);
}

// Mappings stay within SPOOL_MAP_MB: past it a bucket is read with pread,
// and one read again and again takes the place of the bucket mapped that
// was read longest ago (its descriptor stays open). Reads are right either
// way. Each bucket here is mapped at its size and a megabyte more: five
// megabytes hold four of them.
TEST_F(many_buckets, MappingsStayWithinTheirBudgetAndReadsStayRight) {
  start("BUCKET_SIZE 1000\nSPOOL_MAP_MB 5\n");
  texts.clear();
  for (int n = 1; n <= 24; n++) texts.push_back(put(0, n, 900));
  db_caches_clear();
  auto mapped = [&](int n) { return mappings_naming("/db_" + std::to_string(bucket_of(n)) + ".itm").count; };
  auto check_budget = [&] {
    db_map_figures f = db_map_status();
    EXPECT_EQ(f.mapped_count, mappings_naming(".itm").count);
    EXPECT_LE(f.mapped_count, 4);
    EXPECT_LE(f.mapped, f.budget);
    EXPECT_EQ(f.budget, 5000000);
  };
  for (int round = 0; round < 3; round++) {
    for (int k = 0; k < 23; k++) {
      read_back(round == 1 ? 23 - k : (k * 7) % 23 + 1);
      check_budget();
    }
    EXPECT_EQ(23, db_read_open_count());
  }
  // The first four read were mapped while there was room.
  EXPECT_EQ(4, db_map_status().mapped_count);
  int cold = 0;
  while (cold < 23 && mapped(++cold)) {
  }
  ASSERT_EQ(0, mapped(cold));
  // Read again and again (another read between, so that each goes to the
  // file), within eight reads it is mapped.
  int other = cold == 1 ? 2 : 1;
  for (int i = 0; i < 8 && !mapped(cold); i++) {
    read_back(cold);
    read_back(other);
  }
  EXPECT_EQ(1, mapped(cold));
  check_budget();
  EXPECT_EQ(4, db_map_status().mapped_count);
}

TEST_F(many_buckets, WithoutDescriptorsLeftKeptBucketsMakeRoomForTheRead) {
  for (int n = 1; n <= 20; n++) read_back(n);
  ASSERT_EQ(20, db_read_open_count());
  // Every descriptor below a limit just above the highest in use is taken.
  rlimit saved;
  getrlimit(RLIMIT_NOFILE, &saved);
  int highest = 0;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd"))
    highest = std::max(highest, std::atoi(fd.path().filename().c_str()));
  rlimit full = saved;
  full.rlim_cur = static_cast<rlim_t>(highest + 1);
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &full));
  std::vector<int> fillers;
  for (int fd; (fd = open("/dev/null", O_RDONLY)) >= 0;) fillers.push_back(fd);
  string_object* head = db_get_head(0, 21);
  std::string got = head ? std::string(str_view(head)) : "(none)";
  int kept = db_read_open_count();
  int mapped = mappings_naming(".itm").count;
  for (int fd : fillers) close(fd);
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(head_of(texts[20]), got);
  EXPECT_EQ(10, kept);  // half of the twenty stay, the one just read among them
  EXPECT_EQ(10, mapped);
  EXPECT_TRUE(logged("db: out of descriptors with 20 buckets open for reading, keeping at most 10"));
  db_read_close();  // the budget is worked out afresh
  for (int n = 1; n <= 24; n++) read_back(n);
  EXPECT_EQ(23, db_read_open_count());
}

// A bucket number given to a new bucket within the same second (same
// creation time, area and pile) must not be read through a handle on the
// old file.
TEST_F(many_buckets, ANumberGivenToANewBucketIsReadFromTheNewFile) {
  static time_t fixed;
  fixed = now();
  now_set_source([] { return fixed; });
  dbn(bucket_of(1))->ctime = fixed;
  read_back(1);
  read_back(2);  // the record held is another one's
  int fid = bucket_of(1);
  std::string path = FID_NAME(fid);
  std::string new_text = changed(read_file(path));
  // The bucket goes from under the store (as by an expire process) and its
  // number is chosen for the next bucket.
  std::filesystem::remove(path);
  dbn(fid)->inuse = 0;
  dbn(fid)->used = 0;
  int chosen = db_new_bucket();
  now_set_source(nullptr);
  ASSERT_EQ(fid, chosen);
  ASSERT_EQ(fixed, dbn(fid)->ctime);
  dir.write(path.substr(dir.path.size() + 1), new_text);
  string_object* head = db_get_head(0, 1);
  ASSERT_NE(nullptr, head);
  EXPECT_EQ(changed(head_of(texts[0])), std::string(str_view(head)));
}

// A reader learns of a bucket under a reused number from the master
// (xbucket), before any article in it: its handle on the old file goes. A
// bucket the master removed is let go when the reader reads the bucket
// table again.
TEST_F(many_buckets, ReadersLetGoOfBucketsTheMasterRemovedOrRenumbered) {
  test_reader = 1;
  read_back(1);
  read_back(2);
  int fid = bucket_of(1);
  std::string path = FID_NAME(fid);
  std::string new_text = changed(read_file(path));
  std::filesystem::remove(path);
  dir.write(path.substr(dir.path.size() + 1), new_text);
  db_bucket_from_master(fid, dbn(fid)->area, dbn(fid)->pile);
  string_object* head = db_get_head(0, 1);
  ASSERT_NE(nullptr, head);
  EXPECT_EQ(changed(head_of(texts[0])), std::string(str_view(head)));

  // The master removes the bucket of article 2 and writes the table.
  int gone = bucket_of(2);
  ASSERT_TRUE(held_open(2));
  test_reader = 0;
  dbn(gone)->inuse = 0;
  ASSERT_EQ(1, db_write_fid());
  std::filesystem::remove(FID_NAME(gone));
  test_reader = 1;
  db_reread_fid();
  EXPECT_EQ(0, open_files_naming("/db_" + std::to_string(gone) + ".itm"));
  EXPECT_EQ(0, mappings_naming("/db_" + std::to_string(gone) + ".itm").count);
  EXPECT_TRUE(held_open(1));
  test_reader = 0;
}

TEST_F(get_test, ARemovedBucketIsNotHeldOpenAndANewOneUnderItsNumberIsReadAnew) {
  start("BUCKET_SIZE 1000\n");
  std::string first = put(0, 1, 900);
  put(0, 2, 900);  // the appends move on to the next bucket
  ASSERT_NE(0, db_append().fid);
  ASSERT_NE(nullptr, db_get_head(0, 1));
  EXPECT_EQ(1, open_files_naming("db_0.itm"));
  EXPECT_EQ(1, mappings_naming("db_0.itm").count);

  // The removal the store retries for a bucket it could not remove at once
  // lets go of the read handle, so the bucket's space is given back.
  std::string bytes = bucket();
  dir.write("t_WORKAREA/db_later.dat", "0\n");
  db_later_retry();
  EXPECT_FALSE(file_present(spool("db_0.itm")));
  EXPECT_EQ(0, open_files_naming("db_0.itm"));
  EXPECT_EQ(0, mappings_naming("db_0.itm").count);

  // The number names a new bucket holding other bytes at the same place.
  std::string changed = bytes;
  for (char& c : changed)
    if (c == 'l') c = 'L';
  dir.write("t_SPOOL/db_0.itm", bytes);
  dbn(0)->inuse = 1;
  ASSERT_NE(nullptr, db_get_head(0, 1));  // read and held from the first file
  std::filesystem::remove(spool("db_0.itm"));
  dir.write("t_SPOOL/db_0.itm", changed);
  dbn(0)->ctime += 100;
  string_object* head = db_get_head(0, 1);
  ASSERT_NE(nullptr, head);
  std::string expected = head_of(first);
  for (char& c : expected)
    if (c == 'l') c = 'L';
  EXPECT_EQ(expected, std::string(str_view(head)));
}

// A spool of records of many sizes, several to a bucket, read through the
// buckets' mappings as another process does (the master's append handle is
// put aside for the read).
struct mapped_spool : get_test {
  std::vector<std::string> texts;  // article n is texts[n - 1]
  void SetUp() override {
    start("BUCKET_SIZE 20000\n");
    const size_t bodies[] = {0, 1, 333, 1400, 2900, 4500, 7, 12000, 60, 2047, 2048, 4093};
    for (int n = 1; n <= 48; n++) texts.push_back(put(0, n, bodies[size_t(n) % std::size(bodies)] + size_t(n)));
    ASSERT_GE(db_append().fid, 4);
    db_close_files();
    db_caches_clear();
  }
  // The record as the bucket file holds it.
  static std::string file_record(int n) {
    const mrec* m = db_index_entry(0, n);
    return read_file(FID_NAME(m->fid)).substr(size_t(m->offset), size_t(m->length));
  }
  // c bytes of article n's record from b, read without the append handle.
  static std::string record(int n, int b, int c) {
    db_append_state& ap = db_append();
    int saved = ap.handle;
    ap.handle = -1;
    int length = 0;
    string_object* s = db_get(0, n, b, c, &length);
    ap.handle = saved;
    return s ? std::string(str_view(s)) : "(none)";
  }
  // The bytes a bucket of this length is mapped with: the size it may reach.
  static long span(long length) { return page_round(std::max(length, db_bucket_size()) + (1 << 20)); }
  static std::string path_of(int n) { return "/db_" + std::to_string(db_index_entry(0, n)->fid) + ".itm"; }
};

TEST_F(mapped_spool, RecordsFromTheMappingsAreTheBucketsBytes) {
  for (int round = 0; round < 2; round++) {
    for (int n = 1; n <= 48; n++) {
      std::string want = file_record(n);
      int len = int(want.size());
      EXPECT_EQ(want, record(n, 0, 1000000)) << n;
      struct Piece {
        int b, c;
      };
      for (Piece p : {Piece{0, 1}, Piece{1, 4000}, Piece{len / 2, 100}, Piece{len - 1, 10}, Piece{len - 30, 30}})
        EXPECT_EQ(want.substr(size_t(p.b), size_t(p.c)), record(n, p.b, p.c)) << n << " from " << p.b;
    }
  }
  // Every bucket is mapped once, whole and with room to grow: the reads
  // came from the mappings.
  for (int fid = 0; fid <= db_append().fid; fid++) {
    std::string path = "/db_" + std::to_string(fid) + ".itm";
    mappings m = mappings_naming(path);
    EXPECT_EQ(1, m.count) << fid;
    EXPECT_EQ(span(long(std::filesystem::file_size(FID_NAME(fid)))), m.bytes) << fid;
  }
}

// The bucket being written grows into its mapping: records appended after
// it was mapped are read from it, with no new mapping.
TEST_F(mapped_spool, ARecordAppendedAfterTheBucketWasMappedIsReadFromTheSameMapping) {
  int last = 48;
  std::string path = path_of(last);
  EXPECT_EQ(file_record(last), record(last, 0, 1000000));
  long before = mappings_naming(path).bytes;
  for (int n = 49; n <= 52; n++) {
    std::string text = put(0, n, size_t(100 + n * 40));
    ASSERT_EQ(path, path_of(n)) << "the test wants the same bucket";
    db_sync();
    std::string want = file_record(n);
    EXPECT_EQ(want, record(n, 0, 1000000)) << n;
    EXPECT_EQ(want.substr(20, 30), record(n, 20, 30)) << n;
    mappings m = mappings_naming(path);
    EXPECT_EQ(1, m.count);
    EXPECT_EQ(before, m.bytes) << n;
  }
  EXPECT_EQ(file_record(last), record(last, 0, 1000000));
}

// Purge cuts a bucket shorter while others have it mapped. Reading an
// article in the part cut off does not end the process: the article is
// gone, just as a read of the file tells, and those before the cut are
// served. Cut at a page's start, the cut records' pages are gone from the
// mapping; cut inside a page, the rest of that page reads as zeros.
TEST_F(mapped_spool, ABucketCutUnderItsMappingServesWhatIsLeft) {
  const long page = sysconf(_SC_PAGESIZE);
  struct Case {
    const char* name;
    long cut_in_page;  // bytes past the second page's end
  };
  for (const Case& c : {Case{"at a page's start", 0}, Case{"inside a page", 1000}}) {
    SCOPED_TRACE(c.name);
    reset_dirs();
    texts.clear();
    SetUp();
    int fid = db_index_entry(0, 1)->fid;
    std::string path = FID_NAME(fid);
    long size = long(std::filesystem::file_size(path));
    long cut = 2 * page + c.cut_in_page;
    ASSERT_GT(size, cut + 2 * page) << "the bucket spans pages past the cut";
    std::vector<int> in_bucket;
    for (int n = 1; n <= 48; n++)
      if (db_index_entry(0, n)->fid == fid) in_bucket.push_back(n);
    for (int n : in_bucket) ASSERT_EQ(file_record(n), record(n, 0, 1000000));
    ASSERT_EQ(span(size), mappings_naming(path).bytes);
    record(48, 0, 10);  // the record start held is another bucket's

    std::filesystem::resize_file(path, size_t(cut));
    deletions cut_off;
    std::vector<int> kept;
    for (int n : in_bucket) {
      const mrec m = *db_index_entry(0, n);
      db_append_state& ap = db_append();
      int saved = ap.handle;
      ap.handle = -1;
      string_object* head = db_get_head(0, n);
      std::string got_head = head ? std::string(str_view(head)) : "(none)";
      int next = 0;
      string_object* body = head ? db_get_body(0, n, 0, 100000, &next) : nullptr;
      std::string got_body = body ? std::string(str_view(body)) : "(none)";
      get_fail why = db_last_fail();
      ap.handle = saved;
      const std::string& text = texts[size_t(n - 1)];
      if (m.offset + m.length <= cut) {
        EXPECT_EQ(head_of(text), got_head) << n;
        EXPECT_EQ(body_of(text), got_body) << n;
        kept.push_back(n);
      } else {
        // Not served, as a read of the file says: the head when its bytes
        // are still there, the body never. A lost head makes the article
        // lost.
        EXPECT_EQ("(none)", got_body) << n;
        EXPECT_EQ(get_fail::gone, why) << n;
        if (!head) cut_off.emplace_back(0, n);
      }
    }
    ASSERT_FALSE(cut_off.empty());
    EXPECT_EQ(cut_off, deleted());
    // A copy faulted: the mapping was let go. The articles before the cut
    // are still served, from the bucket mapped again at its new length.
    ASSERT_FALSE(kept.empty());
    for (int n : kept) EXPECT_EQ(file_record(n), record(n, 0, 1000000)) << n;
    EXPECT_EQ(span(cut), mappings_naming(path).bytes);
  }
}

}  // namespace

// The index search reports its time under "fast_read": counted here.
void cmdstat_add(const char* name, long, long) {
  if (std::string_view(name) == "fast_read") fast_reads++;
}
