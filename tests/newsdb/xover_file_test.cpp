// Overview files: paths, reading ranges, the seek, damage, writing, files
// replaced by another process, finding records and the start-up scan.
#include "newsdb/xover_file.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "lib/str.h"
#include "newsdb/head_cache.h"
#include "newsdb/item_access.h"
#include "newsdb/xover_cache.h"
#include "newsdb/xover_rec.h"
#include "store/db_add.h"
#include "store/db_bucket.h"
#include "store/db_start.h"
#include "store/group_access.h"
#include "tests/newsdb/xover_fixture.h"
#include "tests/store/store_tables.h"

namespace {

// Groups: big (0, gid 50, 2..1000), small (1, gid 51, 10..13), old (2, gid
// 52, overview no longer kept), tiny (3, gid 53, 2..9, 5 articles).
constexpr const char* GROUPS =
    "big 1000 2 y c 0 30 999 0 0 0 50 0 0\n"
    "small 13 10 y c 0 30 30 0 0 0 51 0 0\n"
    "old 10 2 y c 0 30 5 0 0 0 52 200 0\n"
    "tiny 40 2 y c 0 30 5 0 0 0 53 0 0\n";
enum { BIG, SMALL, OLD, TINY };

// A stored line (LF) of article n; `pad` varies the lengths.
std::string xline(int n, const std::string& subject = "subject") {
  return std::to_string(n) + "\t" + subject + " " + std::string(size_t(n % 37), 's') +
         "\tfrom\tdate\t<" + std::to_string(n) + "@x>\t\t100\t5\tXref: h g:" +
         std::to_string(n) + "\n";
}
std::string xrecord(int n, const std::string& subject = "subject") {
  std::string l = xline(n, subject);
  return l.substr(0, l.size() - 1) + "\r\n";
}

class XoverFile : public XoverTest {
 protected:
  void SetUp() override { setup(""); }
  void TearDown() override {
    db_close_all();
    XoverTest::TearDown();
  }
  void setup(const std::string& settings) {
    db_close_all();
    store_tables_clear();
    for (const char* sub : {"t_WORKAREA", "t_SPOOL"}) std::filesystem::remove_all(dir.file(sub));
    XoverTest::setup(settings, GROUPS);
    head_cache_clear();
    store_started = false;
  }
  // Stores an article with this head and a short body, starting the store
  // at the first (its start totals the overview storage, which some tests
  // watch).
  bool store_started = false;
  void store(int group, int number, const std::string& head, const std::string& body = "body\r\n") {
    if (!store_started) {
      db_alloc_groups();
      db_init();
      ASSERT_EQ(db_start(), 1);
      store_started = true;
    }
    std::string text = head + "\r\n" + body;
    str_set_bytes(rec, text.data(), long(text.size()));
    ASSERT_EQ(db_add(group, number, rec), 1);
  }
  std::string path_of(int group) { return xover_file(group); }
  void write_file(int group, const std::string& text) {
    std::string p = path_of(group);
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    FILE* f = std::fopen(p.c_str(), "wb");
    ASSERT_TRUE(f);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  // Puts a new file in place the way the expiry does: written aside, then
  // renamed over the old one.
  void replace_file(int group, const std::string& text) {
    std::string p = path_of(group);
    std::string aside = p + ".new";
    FILE* f = std::fopen(aside.c_str(), "wb");
    ASSERT_TRUE(f);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    ASSERT_EQ(std::rename(aside.c_str(), p.c_str()), 0);
  }
  static std::string lines(int from, int to, int step = 1) {
    std::string out;
    for (int n = from; n <= to; n += step) out += xline(n);
    return out;
  }
  static std::string read(int group, int number) {
    string_object* s = xover_read(group, number);
    return s ? std::string(str_view(s)) : "(null)";
  }
  static std::string find(int group, int number) {
    string_object* s = item_xover(group, number);
    return s ? std::string(str_view(s)) : "(null)";
  }
  void write(int group, int number, const std::string& text, int forced) {
    xover_write(group, number, as_rec(text), forced);
  }
  std::string file(int group) {
    xover_close();
    return read_file(path_of(group));
  }
  // Waits for the clock's next second: the open file's identity is compared
  // at most once a second.
  static void next_second() {
    time_t t = std::time(nullptr);
    while (std::time(nullptr) == t) usleep(20000);
  }
};

TEST_F(XoverFile, PathsFollowDirectoryAndHash) {
  std::string d = dir.file("xdir");
  struct Case {
    std::string settings;
    int gid;
    std::string name;
    std::string path;
  } cases[] = {
      {"", 1234, "x_1234.xov", work("x_1234.xov")},
      {"XOVER_HASH true\n", 1234, "x_1234.xov", work("34/x_1234.xov")},
      {"XOVER_HASH true\n", -1, "xov.new", work("xov.new")},
      {"XOVER_DIR " + d + "\n", 1234, "x_1234.xov", d + "/x_1234.xov"},
      {"XOVER_DIR " + d + "/\n", 1234, "x_1234.xov", d + "/x_1234.xov"},
      {"XOVER_DIR " + d + "\nXOVER_HASH true\n", 7, "x_7.xov", d + "/7/x_7.xov"},
  };
  for (auto& c : cases) {
    setup(c.settings);
    EXPECT_EQ(xover_path(c.name.c_str(), c.gid), c.path) << c.settings;
  }
  setup("XOVER_HASH true\n");
  EXPECT_EQ(std::string(xover_file(SMALL)), work("51/x_51.xov"));
  EXPECT_EQ(std::string(xover_new_path()), work("xov.new"));
}

TEST_F(XoverFile, ReadsRangesWithGaps) {
  write_file(SMALL, xline(10) + xline(11) + xline(13));
  struct Step {
    int number;
    std::string result;
  } steps[] = {
      {10, xrecord(10)}, {11, xrecord(11)},
      {12, "(null)"},  // line 13 read
      {12, "(null)"},  // between 11 and 13
      {14, "(null)"},  // to the end: the last line is 13
      {13, xrecord(13)}, {10, xrecord(10)},
  };
  for (auto& s : steps) EXPECT_EQ(read(SMALL, s.number), s.result) << s.number;
  EXPECT_EQ(count_log("xover: Seek Start"), 2);

  // Past the known last line nothing is read.
  read(SMALL, 14);
  std::FILE* f = std::fopen(path_of(SMALL).c_str(), "ab");
  std::fputs(xline(15).c_str(), f);
  std::fclose(f);
  EXPECT_EQ(read(SMALL, 15), "(null)");
  // Another group's file makes the next read open this one again.
  read(BIG, 5);
  EXPECT_EQ(read(SMALL, 15), xrecord(15));
}

TEST_F(XoverFile, MissingFileIsLookedForOnce) {
  EXPECT_EQ(read(SMALL, 10), "(null)");
  EXPECT_EQ(read(SMALL, 11), "(null)");
  EXPECT_EQ(count_log("Couldn't find a {" + path_of(SMALL) + "} file so I will create it"), 1);
  EXPECT_EQ(read(OLD, 3), "(null)");  // overview not kept: not looked for
  EXPECT_EQ(count_log("Couldn't find a {" + path_of(OLD)), 0);
}

TEST_F(XoverFile, SeekFindsEveryNumberOfALargeFile) {
  // Even numbers only, so that half the wanted numbers are absent.
  write_file(BIG, lines(2, 1000, 2));
  const int order[] = {500, 501, 502, 520, 900, 100, 999, 1000, 2, 3, 640, 64, 1001, 777, 778};
  for (int n : order) EXPECT_EQ(read(BIG, n), n % 2 || n > 1000 ? "(null)" : xrecord(n)) << n;
  EXPECT_GT(count_log("xover: Seeks "), 0);

  setup("XOVER_SEEK_DISABLE true\n");
  write_file(BIG, lines(2, 1000, 2));
  for (int n : order) EXPECT_EQ(read(BIG, n), n % 2 || n > 1000 ? "(null)" : xrecord(n)) << n;
  EXPECT_EQ(count_log("xover: Seeks "), 0);
}

TEST_F(XoverFile, ShortJumpsAndSmallGroupsDoNotSeek) {
  write_file(BIG, lines(2, 1000));
  EXPECT_EQ(read(BIG, 500), xrecord(500));
  int seeks = count_log("xover: Seeks ");
  EXPECT_EQ(seeks, 1);
  EXPECT_EQ(read(BIG, 520), xrecord(520));  // 20 ahead: read on
  EXPECT_EQ(count_log("xover: Seeks "), seeks);

  write_file(TINY, lines(2, 40));  // the group counts 5 articles
  EXPECT_EQ(read(TINY, 39), xrecord(39));
  EXPECT_EQ(count_log("xover: Seeks "), seeks);
}

TEST_F(XoverFile, LinesOutOfOrderStopTheRead) {
  write_file(SMALL, xline(5) + xline(7) + xline(6));
  EXPECT_EQ(read(SMALL, 7), xrecord(7));
  EXPECT_EQ(read(SMALL, 8), "(null)");
  EXPECT_EQ(count_log("xov: Xover file out of order (3) ? small:6 7 "), 1);
}

TEST_F(XoverFile, WriterDeletesAFileWithAnUnfinishedLine) {
  std::string damaged = xline(10) + xline(11) + "12\tunfinished";
  write_file(SMALL, damaged);
  EXPECT_EQ(read(SMALL, 11), xrecord(11));
  EXPECT_EQ(read(SMALL, 12), "(null)");
  EXPECT_EQ(count_log("Error reading xover file, deleting it {" + path_of(SMALL) + "} "), 1);
  EXPECT_EQ(count_log("Copying corrupt xover file to (" + logdir("xover2.bug") + ")"), 1);
  EXPECT_FALSE(file_present(path_of(SMALL)));
  EXPECT_EQ(read_file(logdir("xover2.bug")), damaged);

  // One copy per process.
  write_file(BIG, xline(2) + "3\tcut");
  EXPECT_EQ(read(BIG, 3), "(null)");
  EXPECT_FALSE(file_present(path_of(BIG)));
  EXPECT_EQ(read_file(logdir("xover2.bug")), damaged);
  EXPECT_EQ(count_log("Copying corrupt xover file"), 1);
}

TEST_F(XoverFile, ReaderToleratesAnUnfinishedLastLine) {
  fake.reader = 1;
  std::string unfinished = xline(10) + xline(11) + "12\tnot yet";
  write_file(SMALL, unfinished);
  EXPECT_EQ(read(SMALL, 10), xrecord(10));
  EXPECT_EQ(read(SMALL, 11), xrecord(11));
  EXPECT_EQ(read(SMALL, 12), "(null)");
  EXPECT_EQ(count_log("Incomplete line, ok as file may not be flushed (item=11+1) (" +
                      path_of(SMALL) + ")"),
            1);
  EXPECT_EQ(read_file(path_of(SMALL)), unfinished);
}

TEST_F(XoverFile, WritesGoAfterTheLastLineUnlessForced) {
  write_file(SMALL, lines(10, 12));
  EXPECT_EQ(read(SMALL, 13), "(null)");  // the last line is 12
  write(SMALL, 11, xrecord(11, "again"), 0);
  EXPECT_EQ(file(SMALL), lines(10, 12));
  write(SMALL, 11, xrecord(11, "forced"), 1);
  write(SMALL, 14, xrecord(14), 0);
  EXPECT_EQ(file(SMALL), lines(10, 12) + xline(11, "forced") + xline(14));

  int64_t storage = xover_count.storage;
  struct Case {
    const char* what;
    int group, number;
    std::string text;
    int reader;
  } refused[] = {
      {"no overview", OLD, 5, xrecord(5), 0},
      {"read-only", SMALL, 20, xrecord(20), 1},
      {"below the low mark", SMALL, 9, xrecord(9), 0},
      {"too long", SMALL, 21, "21\t" + std::string(19992, 'x') + "\r\n", 0},
      {"no line end", SMALL, 22, "22\tno end", 0},
  };
  for (auto& c : refused) {
    fake.reader = c.reader;
    write(c.group, c.number, c.text, 1);
    fake.reader = 0;
    EXPECT_EQ(file(SMALL), lines(10, 12) + xline(11, "forced") + xline(14)) << c.what;
  }
  EXPECT_FALSE(file_present(path_of(OLD)));
  EXPECT_EQ(xover_count.storage, storage);
  write(SMALL, 23, "23\t" + std::string(19989, 'x') + "\r\n", 1);  // 19994 bytes: written
  EXPECT_EQ(xover_count.storage, storage + 19993);
}

// Lines held in the writer's buffer while the file is replaced go into the
// new file, not the old one.
TEST_F(XoverFile, WriterReopensAFileReplacedUnderIt) {
  write(SMALL, 10, xrecord(10), 1);
  xover_close();
  write(SMALL, 11, xrecord(11), 1);
  replace_file(SMALL, xline(10, "rebuilt"));
  write(SMALL, 12, xrecord(12), 1);
  EXPECT_EQ(file(SMALL), xline(10, "rebuilt") + xline(11) + xline(12));
}

TEST_F(XoverFile, ReaderReopensAFileReplacedUnderIt) {
  write_file(SMALL, xline(10) + xline(11) + xline(13));
  EXPECT_EQ(read(SMALL, 10), xrecord(10));
  replace_file(SMALL, xline(10, "new") + xline(11, "new") + xline(12, "new"));
  next_second();
  EXPECT_EQ(read(SMALL, 12), xrecord(12, "new"));
}

TEST_F(XoverFile, RecordsComeFromCacheFileOrHead) {
  write_file(SMALL, xline(10) + xline(11) + xline(13));
  store(SMALL, 11, "Subject: stored\r\n");
  store(SMALL, 12, "Subject: from the head\r\nLines: 3\r\n");
  store(SMALL, 14, "Subject: newest\r\n");

  EXPECT_EQ(find(SMALL, 11), xrecord(11));  // from the file
  std::string built = find(SMALL, 12);
  EXPECT_EQ(built.substr(0, 19), "12\tfrom the head\t\t\t");
  // Bytes is the article's own size.
  EXPECT_NE(built.find("\t" + std::to_string(34 + 8) + "\t3\t"), std::string::npos) << built;
  EXPECT_EQ(find(SMALL, 12), built);  // now from the cache
  EXPECT_EQ(find(SMALL, 14).substr(0, 9), "14\tnewest");
  EXPECT_EQ(find(SMALL, 15), "(null)");
  EXPECT_EQ(xover_count.hits, 1);
  EXPECT_EQ(xover_count.misses, 3);
  EXPECT_DOUBLE_EQ(xover_hit_ratio(), 0.25);
  // The write-behind is on: records built on demand stay in memory.
  EXPECT_EQ(file(SMALL), xline(10) + xline(11) + xline(13));
  EXPECT_EQ(std::string(xover_stats()).substr(0, 6), "Xover ");
  EXPECT_EQ(find(-1, 1), "(null)");
}

// A pass through a group by views (the file mapped) finds byte for byte
// what item_xover_scan finds, number by number, where the file and the
// memory meet: the cache holding another text, lines the writer still
// holds, articles past the file's end built from their heads, a hole left
// by the expiry, an unfinished last line, lines out of order, a pass that
// starts in the middle or is cut in two.
TEST_F(XoverFile, ScanViewsFindWhatTheLookupsFind) {
  struct Case {
    const char* name;
    int group;
    std::string text;
    int from, to, cut;  // a second pass starts at cut
    std::vector<int> found;
  };
  auto range = [](int from, int to) {
    std::vector<int> v;
    for (int n = from; n <= to; n++) v.push_back(n);
    return v;
  };
  auto join = [](std::vector<int> a, const std::vector<int>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const Case cases[] = {
      {"whole file", BIG, lines(2, 1000), 2, 1000, 1001, range(2, 1000)},
      {"from the middle, in two passes", BIG, lines(2, 1000), 500, 1000, 640, range(500, 1000)},
      {"a hole", BIG, lines(2, 300) + lines(700, 1000), 2, 1000, 650,
       join(range(2, 300), range(700, 1000))},
      {"unfinished last line", BIG, lines(2, 900) + "901\tcut", 2, 1000, 1001, range(2, 900)},
      {"writer's lines and heads past the end", SMALL, xline(10) + xline(11), 10, 15, 16,
       {10, 11, 12, 13, 14}},
      {"out of order", SMALL, xline(10) + xline(12) + xline(11), 10, 13, 14, {10, 11, 12, 13}},
      {"lines ending in CR LF", SMALL, "10\tcr\tx\r\n11\tcr\ty\r\n", 10, 13, 14, {10, 11, 12, 13}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool small = c.group == SMALL;
    auto text = [&](const std::string& t) {
      str_set_bytes(rec, t.data(), long(t.size()));
      return rec;
    };
    auto prepare = [&] {
      setup("");
      write_file(c.group, c.text);
      if (small) {
        store(SMALL, 13, "Subject: past the end\r\n");
        store(SMALL, 14, "Subject: newest\r\n");
        xover_write(SMALL, 12, text(xrecord(12, "held")), 1);
      }
      xover_cache_put(c.group, c.from + 1, text(xrecord(c.from + 1, "cached")));
    };
    prepare();
    std::map<int, std::string> viewed;
    for (auto [from, to] : {std::pair{c.from, c.cut - 1}, std::pair{c.cut, c.to}}) {
      xover_scan_begin(c.group);
      for (int n = from; n <= to; n++) {
        xover_text t = item_xover_view(c.group, n);
        if (t.data) viewed[n] = std::string(t.data, size_t(t.length)) + t.ending;
      }
      xover_scan_end();
    }
    prepare();
    std::map<int, std::string> looked;
    for (int n = c.from; n <= c.to; n++)
      if (string_object* s = item_xover_scan(c.group, n)) looked[n] = std::string(str_view(s));
    std::vector<int> numbers;
    for (const auto& [n, text] : viewed) numbers.push_back(n);
    EXPECT_EQ(numbers, c.found);
    EXPECT_EQ(viewed, looked);
    EXPECT_EQ(viewed[c.from + 1], xrecord(c.from + 1, "cached"));
  }
}

// The mapping of a group's file is kept from one pass to the next: passes
// over the file as it stays, grows, is replaced by the expiry or is cut and
// written anew find what the lookups find each time, also when a pass goes
// back to numbers already passed.
TEST_F(XoverFile, PassesFollowTheFileFromOnePassToTheNext) {
  // The group's placeholder record, made for a number the lookups took for
  // its low mark, is left out: only the file's records are compared.
  auto placeholder = [](const std::string& r) { return r.find("Group download in progress") != std::string::npos; };
  auto views = [&](int from, int to) {
    std::map<int, std::string> out;
    xover_scan_begin(BIG);
    for (int n = from; n <= to; n++) {
      xover_text t = item_xover_view(BIG, n);
      std::string record = t.data ? std::string(t.data, size_t(t.length)) + t.ending : "";
      if (t.data && !placeholder(record)) out[n] = record;
    }
    xover_scan_end();
    return out;
  };
  // What the stream's reader finds once it knows the file changed.
  auto lookups = [&](int from, int to) {
    xover_close_forget();
    std::map<int, std::string> out;
    for (int n = from; n <= to; n++)
      if (string_object* s = item_xover_scan(BIG, n))
        if (!placeholder(std::string(str_view(s)))) out[n] = std::string(str_view(s));
    return out;
  };
  auto append = [&](const std::string& text) {
    std::FILE* f = std::fopen(path_of(BIG).c_str(), "ab");
    ASSERT_TRUE(f);
    std::fputs(text.c_str(), f);
    std::fclose(f);
  };
  struct Step {
    const char* name;
    std::function<void()> change;
    int from, to;
    size_t found;
  } steps[] = {
      {"first pass", [&] { write_file(BIG, lines(2, 500)); }, 2, 600, 499},
      {"the same again", [] {}, 2, 600, 499},
      {"a stretch in the middle", [] {}, 200, 300, 101},
      {"back to the start", [] {}, 2, 250, 249},
      {"lines appended", [&] { append(lines(501, 800)); }, 2, 900, 799},
      {"past the appended end", [] {}, 700, 900, 101},
      {"replaced by the expiry", [&] { replace_file(BIG, lines(301, 900, 3)); }, 2, 900, 200},
      {"cut and written anew", [&] { write_file(BIG, lines(2, 60) + lines(62, 70)); }, 2, 900, 68},
      // The stream's reader stops at the line out of order.
      {"out of order", [&] { write_file(BIG, lines(2, 40) + xline(45) + lines(41, 44)); }, 2, 60, 40},
      {"in order again", [&] { replace_file(BIG, lines(2, 3000)); }, 2, 3000, 2999},
      {"far ahead", [] {}, 2900, 3000, 101},
      {"numbers near the top", [&] { replace_file(BIG, lines(2147483000, 2147483600)); }, 2147483000,
       2147483600, 601},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    xover_close_forget();  // as the process that changed the file does
    std::map<int, std::string> viewed = views(step.from, step.to);
    std::map<int, std::string> looked = lookups(step.from, step.to);
    EXPECT_EQ(viewed.size(), step.found);
    for (auto& [n, t] : viewed)
      if (looked[n] != t) ADD_FAILURE() << n << " viewed " << t << " looked " << looked[n];
    for (auto& [n, t] : looked)
      if (!viewed.count(n)) ADD_FAILURE() << n << " only looked " << t;
  }
}

// Articles that came before the group kept overview have no line in its
// file: a pass builds their records from the heads once and the next passes
// over the same file find them again without reading a head, byte for byte
// as the lookups build them, while lines appended leave them be. A file put
// in their place gives its own lines, and the group's placeholder record (a
// number at its low end, shown while it downloads) is made anew each time,
// so it goes once the low moves.
TEST_F(XoverFile, RecordsBuiltFromHeadsAreBuiltOnceForTheSameFile) {
  for (int n = 2; n <= 20; n++) store(BIG, n, "Subject: early " + std::to_string(n) + "\r\n");
  write_file(BIG, lines(21, 100));
  auto views = [&](int from, int to, int64_t* built) {
    std::map<int, std::string> out;
    int64_t before = xover_count.builds;
    xover_scan_begin(BIG);
    for (int n = from; n <= to; n++) {
      xover_text t = item_xover_view(BIG, n);
      if (t.data) out[n] = std::string(t.data, size_t(t.length)) + t.ending;
    }
    xover_scan_end();
    *built = xover_count.builds - before;
    return out;
  };
  auto lookups = [&](int from, int to) {
    std::map<int, std::string> out;
    for (int n = from; n <= to; n++)
      if (string_object* s = item_xover_scan(BIG, n)) out[n] = std::string(str_view(s));
    return out;
  };
  int64_t built = 0;
  const std::map<int, std::string> first = views(1, 100, &built);
  EXPECT_EQ(built, 20);  // 2 .. 20 and the placeholder of 1
  EXPECT_EQ(first, lookups(1, 100));
  ASSERT_EQ(first.size(), 100u);
  EXPECT_NE(first.at(1).find("Group download in progress"), std::string::npos) << first.at(1);
  EXPECT_NE(first.at(5).find("early 5"), std::string::npos) << first.at(5);

  EXPECT_EQ(views(1, 100, &built), first);
  EXPECT_EQ(built, 1);  // the placeholder only

  std::FILE* f = std::fopen(path_of(BIG).c_str(), "ab");
  ASSERT_TRUE(f);
  std::fputs(lines(101, 150).c_str(), f);
  std::fclose(f);
  xover_close_forget();
  std::map<int, std::string> grown = views(2, 150, &built);
  EXPECT_EQ(built, 0);
  EXPECT_EQ(grown, lookups(2, 150));
  EXPECT_EQ(grown.at(5), first.at(5));

  // The low moves past 1: its placeholder is not shown any more.
  setstart(BIG, 1);
  EXPECT_EQ(views(1, 1, &built).count(1), 0u);

  replace_file(BIG, lines(2, 150));
  xover_close_forget();
  std::map<int, std::string> replaced = views(2, 150, &built);
  EXPECT_EQ(built, 0);
  EXPECT_EQ(replaced.at(5), xrecord(5));
  EXPECT_EQ(replaced, lookups(2, 150));
}

// A run of numbers passed at once is what passing them one by one passes:
// it ends before the first number without its line (a gap, a line twice, a
// line out of order), the first one the memory cache holds, the first line
// that starts at or past `before`, or after `most` numbers; the pass then
// goes on as after the numbers one by one.
TEST_F(XoverFile, ARunPassedAtOnceIsWhatPassingOneByOnePasses) {
  const std::string text = lines(2, 149) + lines(151, 250) + xline(250) + lines(251, 328) + xline(330) +
                           xline(329) + lines(331, 400);
  write_file(BIG, text);
  xover_cache_put(BIG, 120, as_rec(xrecord(120, "cached")));
  auto offset_of = [&](int n) { return long(text.find("\n" + std::to_string(n) + "\t") + 1); };
  struct Case {
    int from, before_line, most;
    int passed;  // the run's last number, -1: none of two
  } cases[] = {
      {3, 400, 1000, 119},   // up to the cached record
      {121, 400, 1000, 149}, // up to the gap
      {151, 400, 1000, 250}, // up to the line twice: not listed past it
      {252, 400, 1000, -1},  // past it only one by one
      {10, 60, 1000, 59},    // lines that start before the 60th
      {10, 400, 5, 14},
      {10, 400, 1, -1},
      {119, 400, 1000, -1},  // a run of one
      {400, 401, 1000, -1},  // the file's end
  };
  // A pass that looked at from - 1 last, as the search does before passing
  // (from the file's start: the mapping keeps where the last pass stood).
  auto start = [&](int from) {
    xover_scan_begin(BIG);
    item_xover_view(BIG, 2);
    item_xover_view(BIG, from - 1);
  };
  auto after = [&](int n) {
    xover_text t = item_xover_view(BIG, n);
    return t.data ? std::string(t.data, size_t(t.length)) + t.ending : "(none)";
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    long before = c.before_line > 400 ? long(text.size()) : offset_of(c.before_line);
    start(c.from);
    int last = -1;
    for (int n = c.from, count = 0; count < c.most && xover_scan_pass_by(BIG, n, before); n++, count++) last = n;
    if (last == c.from) last = -1;
    std::string next_by_one = last > 0 ? after(last + 1) : "";
    xover_scan_end();
    EXPECT_EQ(last, c.passed);

    start(c.from);
    int end = xover_scan_run_end(BIG, c.from, before, c.most);
    EXPECT_EQ(end, c.passed);
    if (end > 0) {
      xover_scan_pass_to(BIG, c.from, end);
      EXPECT_EQ(after(end + 1), next_by_one);
      string_object* looked = item_xover_scan(BIG, end + 1);
      EXPECT_EQ(next_by_one, looked ? std::string(str_view(looked)) : "(none)");
    }
    xover_scan_end();
  }
}

// A record built from a stored head (a group whose overview is not kept,
// or not yet: an active.dat line without its overview age) gives the body's
// line count as Lines when the head has no plain count, as the records made
// when articles arrive do, whatever the article's size: also in a group that
// keeps overview files, whose file lacks the record (the article came before
// the group kept overview). Only groups kept as heads, whose bodies are
// elsewhere, keep what the head says.
TEST_F(XoverFile, RecordsBuiltFromHeadsCountTheBodyLines) {
  const std::string long_body = std::string(300000, 'x') + "\r\n" + std::string(300000, 'y') + "\r\nz\r\n";
  const std::string big = std::string(200000, 'b') + "\r\n" + std::string(70000, 'c') + "\r\n";
  struct Case {
    std::string settings;
    int group;
    std::string head;
    std::string body;
    const char* lines;
  } cases[] = {
      {"", OLD, "Subject: none", "one\r\ntwo\r\n\r\n..four\r\n", "4"},
      {"", OLD, "Subject: plain\r\nLines: 40", "one\r\n", "40"},
      {"", OLD, "Subject: words\r\nLines: many", "one\r\ntwo\r\n", "2"},
      {"", OLD, "Subject: unended", "one\r\ntwo", "2"},
      {"", OLD, "Subject: empty", "\r\n", "1"},
      {"", OLD, "Subject: long", long_body, "3"},
      {"HEADER_GROUPS old\n", OLD, "Subject: heads only", "one\r\ntwo\r\n", ""},
      {"", SMALL, "Subject: kept", "one\r\ntwo\r\n", "2"},
      {"", SMALL, "Subject: kept, small", std::string(60000, 's') + "\r\n", "1"},
      {"", SMALL, "Subject: kept, big", big, "2"},
      {"HEADER_GROUPS small\n", SMALL, "Subject: kept, heads only, big", big, ""},
      {"XOVER_ONDEMAND true\n", SMALL, "Subject: no files, big", big, "2"},
  };
  int n = 14;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    setup(c.settings);
    store(c.group, n, c.head + "\r\n", c.body);
    std::string built = find(c.group, n);
    std::vector<std::string> f;
    for (size_t from = 0, tab; (tab = built.find('\t', from)) != std::string::npos; from = tab + 1)
      f.push_back(built.substr(from, tab - from));
    ASSERT_GE(f.size(), 8u) << built;
    EXPECT_EQ(f[7], c.lines) << built;
    // Bytes stays the article's own size.
    EXPECT_EQ(f[6], std::to_string(c.head.size() + 4 + c.body.size())) << built;
    n++;
  }
}

TEST_F(XoverFile, OnDemandRecordsAreAppendedOnlyPastTheEnd) {
  setup("XOVER_WRITE_CACHE -1\n");
  write_file(SMALL, xline(10) + xline(11) + xline(13));
  store(SMALL, 12, "Subject: middle\r\n");
  store(SMALL, 14, "Subject: newest\r\n");
  find(SMALL, 12);
  std::string newest = find(SMALL, 14);
  EXPECT_EQ(file(SMALL), xline(10) + xline(11) + xline(13) +
                             newest.substr(0, newest.size() - 2) + "\n");
}

TEST_F(XoverFile, OnDemandModeNeverTouchesTheFile) {
  setup("XOVER_ONDEMAND true\nXOVER_WRITE_CACHE -1\n");
  write_file(SMALL, xline(10));
  store(SMALL, 10, "Subject: built\r\n");
  EXPECT_EQ(find(SMALL, 10).substr(0, 8), "10\tbuilt");
  EXPECT_EQ(xover_count.lookups, 0);
  EXPECT_EQ(file(SMALL), xline(10));
}

TEST_F(XoverFile, HoleInTheMiddleAsksForOneRebuild) {
  struct Case {
    std::string settings;
    std::string warning;
  } cases[] = {
      {"", "Sorting xover for (big) as it seems to have gaps 2/500/1000 r=999 len="},
      {"XOVER_NOIDLE true\n", "NOT Sorting xover for (big) as it seems to have gaps 2/500/1000"},
  };
  for (auto& c : cases) {
    setup(c.settings);
    write_file(BIG, lines(2, 300) + lines(700, 1000));
    for (int n : {500, 501, 950}) store(BIG, n, "Subject: lost\r\n");
    EXPECT_EQ(getxsort(BIG), 0);
    find(BIG, 500);
    find(BIG, 501);
    find(BIG, 950);  // near the high mark: no hole
    EXPECT_EQ(count_log(c.warning), 1) << c.settings;
    EXPECT_EQ(count_log("Sorting xover for"), 1) << c.settings;
    EXPECT_EQ(getxsort(BIG), 1);
  }
}

TEST_F(XoverFile, ScanRemovesUnusedFilesAndTotalsTheRest) {
  for (int reader : {0, 1}) {
    setup("XOVER_HASH true\n");
    fake.reader = reader;
    write_file(BIG, lines(2, 20));
    write_file(OLD, lines(2, 5));
    std::string stray = dir.write("t_WORKAREA/99/x_999.xov", "stray");
    int64_t kept = int64_t(lines(2, 20).size()) + 5;
    if (reader) kept += int64_t(lines(2, 5).size());

    xover_scan();
    for (int i : {0, 17, 99}) EXPECT_TRUE(std::filesystem::is_directory(work(std::to_string(i))));
    EXPECT_EQ(file_present(path_of(OLD)), reader == 1);
    EXPECT_TRUE(file_present(stray));
    EXPECT_EQ(count_log("Removing xover file that is no longer used (x_52.xov)"), 1 - reader);
    EXPECT_EQ(count_log("xover: total storage is " + std::to_string(kept)), 1);
    EXPECT_EQ(count_log("xover: Scanning disk for xover files hash=99"), 1);
    EXPECT_EQ(xover_storage_k(), long(kept / 1000));
    xover_scan();  // once per process
    EXPECT_EQ(count_log("xover: total storage is"), 1);
    std::filesystem::remove(path_of(OLD));
  }
}

TEST_F(XoverFile, ReportTexts) {
  EXPECT_STREQ(xover_stats(), "Xover 0s, file=0s/1=0.000 db=0s/1=0.000\r\n");
  xover_count.fillin = 4;
  xover_count.copy = 9;
  xover_count.storage = 5000;
  EXPECT_STREQ(xover_fill_text(), "fillin 4, copy 9");
  EXPECT_EQ(xover_storage_k(), 5);
  xover_expire_reset();
  EXPECT_STREQ(xover_fill_text(), "fillin 0, copy 0");
  EXPECT_EQ(xover_count.storage, 0);
}

}  // namespace
