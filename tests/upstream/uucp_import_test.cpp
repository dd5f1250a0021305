// rnews bags left in the UUCP directory: each record becomes a stored
// article, a clean bag is deleted, a faulty one is set aside without
// replacing an earlier one, and a bag whose store found the disks full
// waits where it is until there is room.
#include "upstream/uucp_import.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "feeds/feed.h"
#include "feeds/uucp.h"
#include "lib/lib_file.h"
#include "lib/lib_time.h"
#include "lib/str.h"
#include "newsdb/hist.h"
#include "newsdb/item_access.h"
#include "newsdb/item_store.h"
#include "server/disk_space.h"
#include "server/stats_feed.h"
#include "server/torva_start.h"
#include "store/group_access.h"
#include "tests/support/log_capture.h"
#include "tests/support/news_start.h"
#include "tests/support/test_config.h"
#include "tests/support/tmpdir.h"

namespace {

// An article as a bag carries it: LF line ends, not dot-stuffed.
std::string art(const std::string& id, const std::string& body = "body\n") {
  return "Path: up.test!not-for-mail\nFrom: a@up.test\nNewsgroups: g1\nSubject: s " + id +
         "\nMessage-ID: <" + id + "@up.test>\nDate: " + date_text_day() + "\n\n" + body;
}
std::string record(const std::string& text, long count) {
  return "#! rnews " + std::to_string(count) + "\n" + text;
}
std::string record(const std::string& text) { return record(text, long(text.size())); }
// The article as the store keeps it: CR LF line ends, leading dots doubled.
std::string stored_text(const std::string& text) {
  std::string out;
  bool line_start = true;
  for (char c : text) {
    if (line_start && c == '.') out += '.';
    out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    line_start = c == '\n';
  }
  return out;
}

// One case of a table in a directory of its own: the fixture's directory
// is this one's until the scope ends.
struct case_dir {
  temp_dir& dir;
  temp_dir own;
  explicit case_dir(temp_dir& d) : dir(d) { std::swap(dir.path, own.path); }
  ~case_dir() { std::swap(dir.path, own.path); }
  case_dir(const case_dir&) = delete;
  case_dir& operator=(const case_dir&) = delete;
};

class UucpImportTest : public ::testing::Test {
 public:
  temp_dir dir;
  time_t last_run = 0;

  static temp_dir& logs() {
    static temp_dir d;
    return d;
  }
  void start(const std::string& settings = "") {
    test_config(dir, "NODNS true\nDEBUG_ROTATE 100000000\nLOGDIR " + logs().path +
                         "\nMYNAME down.test\nSUCK_UUCP " + dir.file("in") + "\n" + settings);
    dir.write("t_WORKAREA/active.dat", "TORVA V4.0\ng1 0 1 y c 0 30\n");
    dir.write("in/.keep", "");
    news_db_start();
    dir.write("t_CONFIG/newsfeeds.conf", "site me\n  groups *\n");
    feed_load();
    item_store_reset();
    torva_roles_reset();
    disk_space_reset();
    stats_feed_reset();
    uucp_import_reset();
  }
  void TearDown() override {
    uucp_import_reset();
    feed_close_files(1);
  }

  // One run of the import in a second of its own.
  void run() {
    while (std::time(nullptr) == last_run) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    last_run = std::time(nullptr);
    suck_uucp();
    // The background pass that follows hands on what the import left waiting.
    item_write_behind();
  }
  // A run reads for the rest of its second: a big batch on a slow machine
  // takes the next runs too.
  void run_until_read() {
    for (int runs = 0; runs < 10 && bags_left(); runs++) run();
  }
  bool bags_left() const {
    for (const auto& e : std::filesystem::directory_iterator(dir.file("in")))
      if (e.path().filename() != ".keep") return true;
    return false;
  }
  std::string in(const std::string& name) const { return dir.file("in/" + name); }
  bool has(const std::string& id) { return hist_exists(("<" + id + "@up.test>").c_str()) != nullptr; }
  int stored() { return getrange(group_find("g1")); }
  std::string body(const std::string& id) { return stored_body("<" + id + "@up.test>"); }
};

TEST_F(UucpImportTest, two_records_are_stored_the_bag_deleted_and_counted) {
  start();
  dir.write("in/NEWS0001.BAG", record(art("a1")) + record(art("a2")));
  run();
  EXPECT_TRUE(has("a1") && has("a2"));
  EXPECT_FALSE(file_exists(in("NEWS0001.BAG").c_str()));
  std::string report = str_data(stats_feed_report());
  EXPECT_NE(report.find("      2       0       0       2"), std::string::npos) << report;
  EXPECT_NE(report.find("suck_uucp"), std::string::npos);
}

// Which names of the directory are read as bags.
TEST_F(UucpImportTest, bag_names) {
  struct Case {
    const char* what;
    std::string suck_uucp;  // "" the directory alone
    const char* name;
    bool read;
  };
  const Case cases[] = {
      {"lower-case .bag", "", "x.bag", true},
      {"upper-case .BAG as the feeds write", "", "NEWS0001.BAG", true},
      {"other names", "", "NEWS0001.NEW", false},
      {"a failed bag", "", "uucp.bug", false},
      {"a failed bag kept later", "", "uucp.bug.1", false},
      {"a wildcard of its own", "/*.rnews", "b.rnews", true},
      {"a wildcard of its own skips .bag", "/*.rnews", "c.bag", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    case_dir own(dir);
    start(c.suck_uucp.empty() ? "" : "SUCK_UUCP " + dir.file("in") + c.suck_uucp + "\n");
    dir.write(std::string("in/") + c.name, record(art("n1")));
    run();
    EXPECT_EQ(has("n1"), c.read);
    EXPECT_EQ(file_exists(in(c.name).c_str()), !c.read);
  }
}

// Records whose counts do not fit their text: the count says where an
// article ends, an article whose count does not fit is dropped, and the bag
// is kept aside.
TEST_F(UucpImportTest, counts_that_do_not_fit) {
  struct Case {
    const char* what;
    std::string bag;
    bool first;        // the first article is stored
    bool second;       // the article after it is stored
    const char* kept;  // the bag's name afterwards ("" deleted)
    const char* logged;
    bool third = false;  // a third article is stored
    std::string kept_text = "";  // what is kept, when not the whole bag
  };
  std::string a = art("c1");
  std::string long_c2 = art("c2", std::string(300, 'x') + "\n");
  const Case cases[] = {
      // The next rnews line comes where the count still wants bytes: the
      // count does not fit; that line still opens the next record.
      {"three bytes early", record(a, long(a.size()) + 3) + record(art("c2")), false, true,
       "uucp.bug", "End of item in middle of line, "},
      {"150 bytes short", record(a, long(a.size()) + 150) + record(long_c2) + record(art("c3")),
       false, false, "uucp.bug", "End of item in middle of line, ", true},
      {"count ends inside a line", record(a, long(a.size()) - 2) + record(art("c2")), false, true,
       "uucp.bug", "End of item in middle of line, 2 extra bytes"},
      // The count ends at the end of a line, but no rnews line follows.
      {"count ends a line early", record(a, long(a.size()) - 5) + record(art("c2")), false, true,
       "uucp.bug", "uucp: No rnews line after the article ending at line 8, dropped"},
      // Only the last record is faulty: it alone is kept.
      {"cut short at the end", record(art("c2")) + record(a, long(a.size()) + 400), false, true,
       "uucp.bug", "End of bag file while expecting 400 more bytes", false,
       record(a, long(a.size()) + 400)},
      {"count too big for a number", "#! rnews 99999999999999999999\n" + a + record(art("c2")),
       false, true, "uucp.bug", "Invalid header record, "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    case_dir own(dir);
    start();
    log_capture log;
    dir.write("in/x.bag", c.bag);
    run();
    EXPECT_EQ(has("c1"), c.first);
    EXPECT_EQ(has("c2"), c.second);
    EXPECT_EQ(has("c3"), c.third);
    if (c.second) {
      EXPECT_EQ(body("c2"), "body\r\n");
    }
    EXPECT_FALSE(file_exists(in("x.bag").c_str()));
    if (*c.kept) {
      EXPECT_EQ(read_file(in(c.kept)), c.kept_text.empty() ? c.bag : c.kept_text);
    }
    EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
  }
}

// A bag whose last line lost its LF (a transport or an editor dropped it):
// the last count says where the article ends, with or without that line
// end, and every article is taken whole.
TEST_F(UucpImportTest, a_last_line_without_its_newline_ends_the_last_article) {
  struct Case {
    const char* what;
    std::string body;   // of the last article, with its final LF
    bool counted_lf;    // the count holds the line end the bag lacks
    const char* settings;
    std::string stored;  // the stored body
  };
  const Case cases[] = {
      {"count with the line end", "first\nlast line\n", true, "", "first\r\nlast line\r\n"},
      {"count of the bytes there", "first\nlast line\n", false, "", "first\r\nlast line\r\n"},
      {"a one-dot last line", "text\n.\n", true, "", "text\r\n..\r\n"},
      {"a last line like an rnews line", "text\n#! rnews 3\n", true, "",
       "text\r\n#! rnews 3\r\n"},
      {"a one-byte last line", "x\n", false, "", "x\r\n"},
      {"a long last line", std::string(70000, 'w') + "\n", true, "",
       std::string(70000, 'w') + "\r\n"},
      {"binary counts", "first\nlast line\n", true, "UUCP_BINARY true\n",
       "first\r\nlast line\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    case_dir own(dir);
    start(c.settings);
    log_capture log;
    std::string last = art("l2", c.body);
    long count = long(last.size()) - (c.counted_lf ? 0 : 1);
    last.pop_back();
    dir.write("in/x.bag", record(art("l1")) + record(last, count));
    run();
    EXPECT_EQ(body("l1"), "body\r\n");
    EXPECT_EQ(body("l2"), c.stored);
    EXPECT_EQ(stored(), 2);
    EXPECT_FALSE(file_exists(in("x.bag").c_str()));
    EXPECT_FALSE(file_exists(in("uucp.bug").c_str())) << log.text();
    std::string report = str_data(stats_feed_report());
    EXPECT_NE(report.find("      2       0       0       2"), std::string::npos) << report;
  }
}

// The last record cannot be taken: it alone is kept aside, byte for byte,
// and the log says why; the articles before it are stored and the bag goes.
// A bag with a fault before its last record is kept whole as before.
TEST_F(UucpImportTest, a_last_article_that_cannot_be_taken_is_kept_aside_alone) {
  std::string a = art("k3");
  std::string a_cut = a.substr(0, a.size() - 1);  // without its last LF
  struct Case {
    const char* what;
    std::string good;  // the records before the last
    std::string last;
    bool whole;        // the whole bag is kept
    const char* reason;
  };
  const Case cases[] = {
      {"cut short", record(art("k1")) + record(art("k2")), record(a, long(a.size()) + 400), false,
       "the bag ends 400 bytes before its count"},
      {"cut short without its last newline", record(art("k1")) + record(art("k2")),
       record(a_cut, long(a.size()) + 400), false, "the bag ends 401 bytes before its count"},
      {"lines after its count", record(art("k1")) + record(art("k2")),
       record(a, long(a.size()) - 5), false, "no rnews line after its count"},
      {"its count ends inside a line", record(art("k1")) + record(art("k2")),
       record(a, long(a.size()) - 2), false, "its count ends inside a line"},
      {"a fault before it too", "garbage\n" + record(art("k1")) + record(art("k2")),
       record(a, long(a.size()) + 400), true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    case_dir own(dir);
    start();
    log_capture log;
    dir.write("in/NEWS0007.BAG", c.good + c.last);
    run();
    EXPECT_TRUE(has("k1") && has("k2"));
    EXPECT_FALSE(has("k3"));
    EXPECT_FALSE(file_exists(in("NEWS0007.BAG").c_str()));
    EXPECT_EQ(read_file(in("uucp.bug")), c.whole ? c.good + c.last : c.last);
    EXPECT_FALSE(file_exists(in("uucp.bug.part").c_str()));
    if (!c.whole) {
      EXPECT_NE(log.text().find("suck_uucp: Kept the last article of " + in("NEWS0007.BAG") +
                                " aside as " + in("uucp.bug") + " (" + c.reason + "), nok = 2"),
                std::string::npos)
          << log.text();
      std::string report = str_data(stats_feed_report());
      EXPECT_NE(report.find("      2       1       0       3"), std::string::npos) << report;
    }
    // What is kept aside is never read again.
    run();
    EXPECT_TRUE(file_exists(in("uucp.bug").c_str()));
  }
}

TEST_F(UucpImportTest, a_bag_without_counts_is_read_in_simple_mode_the_next_by_its_counts) {
  start();
  dir.write("in/a.bag", "#! rnews\n" + art("s1") + "#! rnews\n" + art("s2"));
  std::string b3 = "first\n#! rnews\nlast\n", b4 = "first\n#! rnews 2\n#! rnews\n";
  dir.write("in/b.bag", record(art("s3", b3)) + record(art("s4", b4)));
  run();
  EXPECT_TRUE(has("s1") && has("s2"));
  EXPECT_EQ(body("s3"), "first\r\n#! rnews\r\nlast\r\n");
  EXPECT_EQ(body("s4"), "first\r\n#! rnews 2\r\n#! rnews\r\n");
  EXPECT_FALSE(file_exists(in("a.bag").c_str()));
  EXPECT_FALSE(file_exists(in("b.bag").c_str()));
  EXPECT_FALSE(file_exists(in("uucp.bug").c_str()));
}

// This server's own uucp feed writes the batches: every article comes back
// whole, also those whose bodies hold or end in lines like rnews lines, and
// every bag is deleted as clean.
TEST_F(UucpImportTest, batches_of_the_uucp_feed_are_read_whole_by_their_counts) {
  start();
  std::string out = dir.file("out");
  dir.write("out/.keep", "");
  dir.write("t_CONFIG/newsfeeds.conf", "site me\n  groups *\nsite far\n  type uucp\n  groups *\n"
                                       "  uucp_n 50\n  uucp_dir " + out + "\n");
  feed_load();
  const char* rnews_lines[] = {"#! rnews",     "#! rnews 0",  "#! rnews 3",
                               "#! rnews 9",   "#! rnews 150", "#! rnews 12 in the body",
                               "#! rnews 198", "#! rnews 100000"};
  const int n = 200;
  std::vector<std::string> bodies;
  for (int k = 0; k < n; k++) {
    std::string b = "line one of " + std::to_string(k) + "\n.a dot line\n";
    const char* odd = rnews_lines[(k / 4) % 8];
    if (k % 4 == 1) b += odd + std::string("\n");                     // the last line
    if (k % 4 == 2) b += odd + std::string("\nand a line after\n");  // inside the body
    if (k % 4 == 3) b = odd + std::string("\n");                     // the whole body
    std::string text = art("t" + std::to_string(k), b);
    std::string stored_form = stored_text(text);
    string_object* item = str_new();
    str_set_bytes(item, stored_form.data(), long(stored_form.size()));
    uucp_add(1, item);
    str_free(item);
    bodies.push_back(stored_form.substr(stored_form.find("\r\n\r\n") + 4));
  }
  feed_sync();
  int moved = 0;
  for (const auto& e : std::filesystem::directory_iterator(out))
    if (e.path().extension() == ".BAG") {
      std::filesystem::rename(e.path(), in(e.path().filename().string()));
      moved++;
    }
  ASSERT_EQ(moved, n / 50);
  // Imported articles go to no uucp feed of this test.
  dir.write("t_CONFIG/newsfeeds.conf", "site me\n  groups *\n");
  feed_load();
  run_until_read();
  for (int k = 0; k < n; k++) {
    SCOPED_TRACE(k);
    EXPECT_EQ(body("t" + std::to_string(k)), bodies[size_t(k)]);
  }
  EXPECT_EQ(stored(), n);
  for (const auto& e : std::filesystem::directory_iterator(dir.file("in")))
    EXPECT_EQ(e.path().filename().string(), ".keep");
}

TEST_F(UucpImportTest, lines_beginning_with_a_dot_are_stored_stuffed) {
  start();
  dir.write("in/a.bag", record(art("d1", ".x\n.\n..y\nz.\n")));
  run();
  ASSERT_TRUE(has("d1"));
  EXPECT_EQ(body("d1").rfind("..x\r\n..\r\n...y\r\nz.\r\n", 0), 0u) << body("d1");
}

TEST_F(UucpImportTest, a_second_failed_bag_never_replaces_the_first) {
  start();
  std::string bad1 = "garbage one\n" + record(art("f1"));
  std::string bad2 = "garbage two\n" + record(art("f2"));
  dir.write("in/a.bag", bad1);
  dir.write("in/b.bag", bad2);
  run();
  run();
  EXPECT_TRUE(has("f1") && has("f2"));
  EXPECT_EQ(read_file(in("uucp.bug")), bad1);
  EXPECT_EQ(read_file(in("uucp.bug.1")), bad2);
}

// The limit of an article in a bag: one of three megabytes and more (here a
// single line) is dropped whole, and the article after it is read intact.
TEST_F(UucpImportTest, an_oversize_article_is_dropped_whole) {
  for (const char* mode : {"counted", "simple"}) {
    SCOPED_TRACE(mode);
    case_dir own(dir);
    bool simple = std::string(mode) == "simple";
    start(simple ? "UUCP_SIMPLE true\n" : "");
    log_capture log;
    std::string big = art("o1", std::string(3200000, 'b') + "\ntail line\n.\n");
    dir.write("in/a.bag", record(big) + record(art("o2", "after\n")));
    run();
    for (int k = 0; k < 5 && file_exists(in("a.bag").c_str()); k++) run();
    EXPECT_FALSE(has("o1"));
    ASSERT_TRUE(has("o2"));
    EXPECT_EQ(stored(), 1);
    EXPECT_NE(body("o2").find("after\r\n"), std::string::npos);
    EXPECT_NE(log.text().find("Article exceeded item_max in suck"), std::string::npos);
    EXPECT_FALSE(file_exists(in("a.bag").c_str()));
    EXPECT_FALSE(file_exists(in("uucp.bug").c_str()));
  }
}

TEST_F(UucpImportTest, a_spool_below_its_minimum_leaves_the_bag_until_there_is_room) {
  start("SPOOL_MIN 1000000000\n");
  log_capture log;
  dir.write("in/a.bag", record(art("w1")));
  run();
  EXPECT_FALSE(has("w1"));
  EXPECT_TRUE(file_exists(in("a.bag").c_str()));
  EXPECT_NE(log.text().find("suck: uucp paused as disk space is full"), std::string::npos);
  test_config(dir, "NODNS true\nLOGDIR " + logs().path + "\nMYNAME down.test\nSUCK_UUCP " +
                       dir.file("in") + "\n");
  disk_space_recheck();
  run();
  EXPECT_TRUE(has("w1"));
  EXPECT_FALSE(file_exists(in("a.bag").c_str()));
}

// A store whose write fails (files may not grow) stops the bag where it is;
// once the disks have room it is read again from its start.
TEST_F(UucpImportTest, a_store_that_finds_the_disks_full_leaves_the_bag_in_place) {
  start();
  std::string bag = record(art("e1")) + record(art("e2"));
  dir.write("in/a.bag", bag);
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  signal(SIGXFSZ, SIG_IGN);
  struct rlimit tiny = saved;
  tiny.rlim_cur = 1;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tiny), 0);
  run();
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
  EXPECT_FALSE(has("e1"));
  EXPECT_EQ(read_file(in("a.bag")), bag);
  EXPECT_FALSE(file_exists(in("uucp.bug").c_str()));
  disk_space_recheck();
  run();
  EXPECT_TRUE(has("e1") && has("e2"));
  EXPECT_FALSE(file_exists(in("a.bag").c_str()));
  EXPECT_FALSE(file_exists(in("uucp.bug").c_str()));
}

}  // namespace
