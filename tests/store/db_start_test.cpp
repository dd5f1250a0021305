// Store start-up with its check file, the bucket check on empty and used
// spools, the hashed layout, the writer's lock, the status texts, the minute
// tick and shutdown.
#include "store/db_start.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <utility>

#include "lib/crash_point.h"
#include "lib/lib_file.h"
#include "lib/lib_proc.h"
#include "lib/lib_time.h"
#include "store/db_get.h"
#include "store/db_rebuild_mark.h"
#include "store/diskuse.h"
#include "store/pile_rule.h"
#include "tests/store/store_fixture.h"
#include "tests/support/child.h"

// What the server core and the feeds see of the store, as the tests watch it.
namespace {
std::vector<std::string> exits;
std::vector<std::string> commands;
std::string replies;
int expiring = 0;
}  // namespace
void torva_exit(const char* reason, const char*, int) { exits.emplace_back(reason); }
int cmdq_add(const char* command) {
  commands.emplace_back(command);
  return int(commands.size());
}
void chan_puts(int, const char* text) { replies += text; }
int expire_running() { return expiring; }

namespace {

struct index_rec {
  int fid, gid, number, offset, length;
};

// dbi.idx bytes of these records, each the last of its gid's chain.
std::vector<unsigned char> index_records(const std::vector<index_rec>& recs) {
  std::vector<unsigned char> out;
  auto put = [&out](uint32_t v, int bytes) {
    for (int i = 0; i < bytes; i++) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
  };
  for (const index_rec& r : recs) {
    put(static_cast<uint32_t>(r.fid), 2);
    put(static_cast<uint32_t>(r.gid) & 0xFFFF, 2);
    put(static_cast<uint32_t>(r.number), 4);
    put(static_cast<uint32_t>(r.offset), 4);
    put((static_cast<uint32_t>(r.length) & 0x0FFFFFFF) | ((static_cast<uint32_t>(r.gid) & 0xF0000) << 12), 4);
    put(0xFFFFFFFFu, 4);
  }
  return out;
}

struct start_test : store_test {
  void SetUp() override { prepare(""); }
  void TearDown() override {
    store_test::TearDown();
    set_expire_mode(0);
    exits.clear();
    commands.clear();
    replies.clear();
    expiring = 0;
    dir.write("t_CONFIG/expire.conf", "remember 10\n");
    pile_rules_load();
  }
  void prepare(const std::string& extra) {
    configure(extra);
    load_groups({{"alt.one", 1}, {"alt.two", 2}});
  }
  // A fresh process on the same directories.
  int restart(const std::string& extra = "") {
    prepare(extra);
    return db_start();
  }
  std::string put(int group, int number) {
    std::string text = article_text("a" + std::to_string(number), 200);
    EXPECT_EQ(1, store_text(group, number, text));
    setend(group, number);
    return text;
  }
  void bucket_file(const std::string& name, size_t size) { dir.write("t_SPOOL/" + name, std::string(size, 'b')); }
  // A store started on empty directories with alt.one 1 and 2 and alt.two 7.
  void start_afresh_with_three() {
    reset_dirs();
    prepare("");
    ASSERT_EQ(1, db_start());
    put(0, 1);
    put(0, 2);
    put(1, 7);
  }
  // Stores the text in a child killed once its bucket record is written,
  // before its index record: the child's exit code.
  int killed_after_bucket_write(int group, int number, const std::string& text) {
    int rc = child_exit_code([&] {
      crash_point_set([](const char* name) {
        if (std::string(name) == "item_written") raise(SIGKILL);
      });
      store_text(group, number, text);
      return 0;
    });
    crash_point_set(nullptr);
    return rc;
  }
};

TEST_F(start_test, ACleanStartOnAnEmptySpoolFindsNothingWrong) {
  ASSERT_EQ(1, db_start());
  for (const char* line : {"Checking buckets on startup, not strictly necessary", "Checking buckets completed",
                           "Init_idx()", "out_init()", "db_correct_used()", "db_init_done()", "OS2 file handles increased to"})
    EXPECT_TRUE(logged(line)) << line;
  for (const char* line : {"disappeared", "Database not shutdown cleanly", "Removing empty lost bucket"})
    EXPECT_FALSE(logged(line)) << line;
  EXPECT_EQ("Database Check File\n", read_file(work("dbi.chk")));
  EXPECT_TRUE(exits.empty());
  put(0, 1);
  ASSERT_EQ(1, db_shutdown());
  EXPECT_FALSE(file_present(work("dbi.chk")));
  EXPECT_TRUE(file_present(work("dbpile.idx")));
  EXPECT_TRUE(file_present(work("dblast.idx")));

  ASSERT_EQ(1, restart());
  EXPECT_FALSE(logged("Database not shutdown cleanly"));
  EXPECT_FALSE(logged("disappeared"));
  EXPECT_NE(nullptr, db_get_head(0, 1));
  EXPECT_EQ(1, dbn(0)->inuse);
  EXPECT_EQ(static_cast<int32_t>(file_length_err(spool("db_0.itm").c_str())), dbn(0)->used);
}

TEST_F(start_test, AStartAfterACrashChecksBucketsAndTheIndex) {
  ASSERT_EQ(1, db_start());
  put(0, 1);
  put(0, 2);
  put(1, 7);
  setrange(0, 40);  // counts left wrong by the crash
  group_save();
  ASSERT_EQ(1, restart());
  EXPECT_TRUE(logged("Database not shutdown cleanly, doing consistency check"));
  EXPECT_TRUE(logged("Database consistency check completed"));
  EXPECT_FALSE(logged("Checking buckets on startup"));
  EXPECT_EQ(2, getrange(0));
  EXPECT_EQ(1, getrange(1));
  EXPECT_EQ("Database Check File\n", read_file(work("dbi.chk")));
}

TEST_F(start_test, OnlyTheWriterRemovesTheCheckFile) {
  ASSERT_EQ(1, db_start());
  for (int role : {0, 1}) {
    if (role == 0) set_expire_mode(1);
    if (role == 1) test_reader = 1;
    ASSERT_EQ(1, restart());
    EXPECT_FALSE(logged("Checking buckets")) << role;
    ASSERT_EQ(1, db_shutdown());
    EXPECT_TRUE(file_present(work("dbi.chk"))) << role;
    set_expire_mode(0);
    test_reader = 0;
  }
}

TEST_F(start_test, TheBucketCheckBringsTheTableInLineWithTheFiles) {
  ASSERT_EQ(1, db_start());
  put(0, 1);
  auto set = [](int fid, int used, int pile) {
    dbn_entry& e = *dbn(fid);
    e.inuse = 1;
    e.used = used;
    e.pile = pile;
    e.ctime = 1000;
  };
  set(12, 70, 1);
  bucket_file("db_12_3.itm", 90);
  bucket_file("db_20.itm", 33);
  set(30, 500, 0);  // its file is gone
  set(40, 200, 0);
  bucket_file("db_40.itm", 200);
  dir.write("t_SPOOL/db_40.del", "1 5 150\n2 6 50\n");
  set(41, 300, 0);
  bucket_file("db_41.itm", 300);
  dir.write("t_SPOOL/db_41.del", "1 8 100\n");
  dir.write("t_SPOOL/db_55.del", "1 9 10\n");  // not a bucket
  log_lines.clear();
  ASSERT_EQ(1, check_buckets());
  EXPECT_TRUE(logged("Bucket in wrong pile, moving db_12_3.itm from 1 to 3"));
  EXPECT_TRUE(logged("Correcting usage for db_12_3.itm from 70 to 90"));
  EXPECT_EQ(3, dbn(12)->pile);
  EXPECT_TRUE(logged("Found lost fid db_20.itm size 33 pile 0"));
  EXPECT_EQ(1, dbn(20)->inuse);
  EXPECT_EQ(33, dbn(20)->used);
  EXPECT_TRUE(logged("Item bucket disappeared? {" + spool("db_30.itm") + "} "));
  EXPECT_EQ(0, dbn(30)->inuse);
  EXPECT_TRUE(logged("Removing empty lost bucket [40] free 200 of 200"));
  EXPECT_FALSE(file_present(spool("db_40.itm")));
  EXPECT_FALSE(file_present(spool("db_40.del")));
  EXPECT_EQ(0, dbn(40)->inuse);
  EXPECT_TRUE(logged("Correcting free space in file from 0 to 100"));
  EXPECT_EQ(100, dbn(41)->freed);
  EXPECT_EQ(1, dbn(41)->inuse);
  EXPECT_EQ(0, dbn(55)->inuse);
  EXPECT_NE(nullptr, db_get_head(0, 1));  // the store goes on after the check

  // The table file holds the corrected table.
  std::vector<unsigned char> table = file_bytes(work("dbpile.idx"));
  std::set<int> fids;
  for (size_t at = 0; at + DBN_BYTES <= table.size(); at += DBN_BYTES) fids.insert(le32_at(table, at));
  EXPECT_EQ((std::set<int>{0, 12, 20, 41}), fids);

  set(31, 10, 0);
  log_lines.clear();
  check_buckets_quiet();
  EXPECT_FALSE(logged("disappeared"));
  EXPECT_EQ(0, dbn(31)->inuse);
}

TEST_F(start_test, TheHashedLayoutMovesLooseFilesIntoSubdirectories) {
  // The middle area has no loose files: the next one is converted all the same.
  std::string area2 = dir.file("t_SPOOL2");
  std::string area3 = dir.file("t_SPOOL3");
  std::filesystem::create_directories(area2);
  bucket_file("db_42.itm", 10);
  dir.write("t_SPOOL/db_42.del", "");
  dir.write("t_SPOOL3/db_107.itm", std::string(20, 'c'));
  // The index that names them: buckets without one would not be served.
  write_bytes(work("dbi.idx"), index_records({{42, 1, 1, 0, 10}, {107, 2, 1, 0, 20}}));
  ASSERT_EQ(1, restart("SPOOL_HASH true\nSPOOL2 " + area2 + "\nDISKSPACE2 10\nSPOOL3 " + area3 + "\nDISKSPACE3 10\n"));
  EXPECT_TRUE(logged("Moving files to hashed structure"));
  EXPECT_TRUE(file_present(spool("42/db_42.itm")));
  EXPECT_TRUE(file_present(spool("42/db_42.del")));
  EXPECT_TRUE(file_present(area3 + "/7/db_107.itm"));
  EXPECT_FALSE(file_present(spool("db_42.itm")));
  EXPECT_TRUE(std::filesystem::is_directory(spool("99")));
  EXPECT_EQ(1, dbn(42)->inuse);
  EXPECT_EQ(1, dbn(107)->inuse);
  EXPECT_EQ(2, dbn(107)->area);
  EXPECT_TRUE(exits.empty());
}

TEST_F(start_test, TheHashedOverviewLayoutMovesOverviewFiles) {
  dir.write("t_WORKAREA/x_1234.xov", "1\tsubject\n");
  dir.write("t_WORKAREA/x_7.xov", "");
  ASSERT_EQ(1, restart("XOVER_HASH true\n"));
  EXPECT_TRUE(file_present(work("34/x_1234.xov")));
  EXPECT_TRUE(file_present(work("7/x_7.xov")));
  EXPECT_FALSE(file_present(work("x_1234.xov")));
  EXPECT_EQ("1\tsubject\n", read_file(work("34/x_1234.xov")));
}

TEST_F(start_test, ASecondServerOnTheSameDirectoriesDoesNotStart) {
  std::string lock = work("store.lock");
  foreign_lock holder(lock);
  ASSERT_TRUE(holder.held());
  EXPECT_EQ(0, db_start());
  holder.release();
  EXPECT_TRUE(logged("FATAL: Another server is writing this spool, " + lock + " is locked"));
  EXPECT_EQ(std::vector<std::string>{"Store locked by another server"}, exits);
  EXPECT_FALSE(file_present(work("dbi.chk")));
  // Readers take no lock.
  test_reader = 1;
  EXPECT_EQ(1, restart());
}

TEST_F(start_test, ALockThatCannotBeMadeGivesTheSystemsReason) {
  // Not "locked by another server": the operator must see what is wrong.
  std::filesystem::create_directories(work("store.lock"));
  EXPECT_EQ(0, db_start());
  EXPECT_EQ(std::vector<std::string>{"Cannot lock " + work("store.lock") + ": Is a directory"}, exits);
  EXPECT_TRUE(logged("FATAL: Cannot lock " + work("store.lock") + ": Is a directory"));
}

// The refusals over the index say how to make it again.
const std::string HINT = "; torva -rebuild_index rebuilds it from the buckets";

TEST_F(start_test, AnIndexThatLostTheBucketsArticlesIsNotServed) {
  ASSERT_EQ(1, db_start());
  put(0, 1);
  put(1, 2);
  put(0, 3);
  ASSERT_EQ(1, db_shutdown());
  const std::string good = read_file(work("dbi.idx"));
  ASSERT_EQ(3u * FREC_SIZE, good.size());
  auto with_record = [&good](int r, size_t at, const std::string& bytes) {
    std::string idx = good;
    idx.replace(static_cast<size_t>(r) * FREC_SIZE + at, bytes.size(), bytes);
    return idx;
  };
  struct Case {
    const char* what;
    bool present;       // the file is there (with text)
    std::string text;
    std::string reason;
  } cases[] = {
      {"missing", false, "", "dbi.idx missing but 1 buckets present" + HINT},
      {"empty", true, "", "dbi.idx empty but 1 buckets present" + HINT},
      {"garbage", true, with_record(1, 0, std::string(FREC_SIZE, '\xff')),
       "dbi.idx record 1 invalid (1 of 3 records damaged)" + HINT},
      {"a link that is no record", true, with_record(2, 16, std::string("\x07\x00\x00\x00", 4)),
       "dbi.idx record 2 invalid (1 of 3 records damaged)" + HINT},
      // A torn write leaves zeros; chains run forward, so no link is 0.
      {"a record of zeros", true, with_record(1, 0, std::string(FREC_SIZE, '\0')),
       "dbi.idx record 1 invalid (1 of 3 records damaged)" + HINT},
      {"a link to the first record", true, with_record(1, 16, std::string(4, '\0')),
       "dbi.idx record 1 invalid (1 of 3 records damaged)" + HINT},
      {"zeros across two records", true, with_record(0, 12, std::string(FREC_SIZE, '\0')),
       "dbi.idx record 0 invalid (1 of 3 records damaged)" + HINT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(work("dbi.idx"));
    if (c.present) dir.write("t_WORKAREA/dbi.idx", c.text);
    exits.clear();
    EXPECT_EQ(0, restart());
    EXPECT_EQ(std::vector<std::string>{c.reason}, exits);
    EXPECT_TRUE(logged("FATAL: " + c.reason));
    // Nothing made, padded or checked over it.
    EXPECT_EQ(c.present, file_present(work("dbi.idx")));
    EXPECT_EQ(c.text, read_file(work("dbi.idx")));
    EXPECT_FALSE(file_present(work("dbi.chk")));
  }
  dir.write("t_WORKAREA/dbi.idx", good);
  exits.clear();
  ASSERT_EQ(1, restart());
  EXPECT_TRUE(exits.empty());
  for (auto [group, number] : {std::pair{0, 1}, std::pair{1, 2}, std::pair{0, 3}})
    EXPECT_NE(nullptr, db_get_head(group, number)) << number;
}

// A partial last record (a crash in the middle of an append) is completed
// as a deleted record that ends its chain, and the next start takes it; so
// does a last record of zeros, which is how an earlier release completed
// one.
TEST_F(start_test, ACompletedLastRecordPassesTheNextStart) {
  ASSERT_EQ(1, db_start());
  put(0, 1);
  put(0, 2);
  ASSERT_EQ(1, db_shutdown());
  const std::string good = read_file(work("dbi.idx"));
  for (const std::string& tail : {std::string("\x01\x02\x03\x04\x05\x06\x07", 7), std::string(FREC_SIZE, '\0')}) {
    SCOPED_TRACE(tail.size());
    dir.write("t_WORKAREA/dbi.idx", good + tail);
    exits.clear();
    ASSERT_EQ(1, restart());
    EXPECT_TRUE(exits.empty()) << exits.front();
    ASSERT_EQ(3u * FREC_SIZE, read_file(work("dbi.idx")).size());
    mrec last{};
    ASSERT_EQ(1, db_index_read(2 * FREC_SIZE, &last));
    int32_t length = last.length, next = last.next;  // mrec is packed
    EXPECT_EQ(0, length);
    EXPECT_EQ(tail.size() == FREC_SIZE ? 0 : -1, next);
    ASSERT_EQ(1, db_shutdown());
    exits.clear();
    ASSERT_EQ(1, restart());
    EXPECT_TRUE(exits.empty()) << exits.front();
    for (int n : {1, 2}) EXPECT_NE(nullptr, db_get_head(0, n)) << n;
    ASSERT_EQ(1, db_shutdown());
  }
}

// The way out the refusal names: started with -rebuild_index, the writer
// sets the rebuild mark, drops the damaged index unopened and asks for the
// rebuild; a crash before it ran asks for it again.
TEST_F(start_test, ADamagedIndexIsRebuiltWhenTheStartAsksForIt) {
  ASSERT_EQ(1, db_start());
  put(0, 1);
  ASSERT_EQ(1, db_shutdown());
  dir.write("t_WORKAREA/dbi.idx", std::string(FREC_SIZE, '\xff'));
  EXPECT_EQ(0, restart());
  ASSERT_EQ(1u, exits.size());
  exits.clear();
  db_rebuild_at_start(1);
  EXPECT_EQ(1, restart());
  db_rebuild_at_start(0);
  EXPECT_TRUE(exits.empty()) << exits.front();
  EXPECT_TRUE(logged("Rebuilding " + work("dbi.idx") + " from the buckets as asked (-rebuild_index)"));
  EXPECT_EQ(std::vector<std::string>{"rebuild_index"}, commands);
  EXPECT_TRUE(file_present(work("rebuild.dat")));
  EXPECT_EQ(std::string::npos, read_file(work("dbi.idx")).find('\xff'));
  // Stopped before the rebuild ran: the next start asks for it again.
  ASSERT_EQ(1, db_shutdown());
  commands.clear();
  EXPECT_EQ(1, restart());
  EXPECT_EQ(std::vector<std::string>{"rebuild_index"}, commands);
  rebuild_mark_remove();
}

// A kill between an article's bucket write and its index record leaves the
// article in its bucket under numbers no index record names. The start
// after it reads the newest bucket past its last index record and takes
// each group's high mark past them, saved at once, so the next article of
// either group gets a number no bucket record carries. A bucket that has not
// changed for long before the index did is not read: the bytes past its
// records are articles a resort dropped, and the spool is never read whole.
TEST_F(start_test, AnArticleAKillLeftOutOfTheIndexKeepsItsNumbers) {
  struct Case {
    const char* what;
    int age;  // of the bucket file before dbi.idx's last change, seconds
    bool read;
  } cases[] = {{"the newest bucket", 0, true}, {"a bucket untouched for hours", 3 * 3600, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(start_afresh_with_three());
    std::string cross = article_text("killed", 300);
    cross.insert(cross.find("\r\n\r\n") + 2, "Xref: here alt.one:3 alt.two:8\r\n");
    ASSERT_EQ(128 + SIGKILL, killed_after_bucket_write(0, 3, cross));
    // In the bucket, not in the index.
    ASSERT_NE(std::string::npos, read_file(spool("db_0.itm")).find("Subject: killed"));
    ASSERT_EQ(3u, index_entries(file_bytes(work("dbi.idx"))).size());
    if (c.age > 0) {
      timespec times[2] = {{0, UTIME_OMIT}, {file_mtime(work("dbi.idx").c_str()) - c.age, 0}};
      ASSERT_EQ(0, utimensat(AT_FDCWD, spool("db_0.itm").c_str(), times, 0));
    }
    log_lines.clear();
    ASSERT_EQ(1, restart());
    EXPECT_TRUE(logged("Database not shutdown cleanly"));
    EXPECT_EQ(c.read, logged("Bucket 0 holds"));
    if (!c.read) {
      EXPECT_EQ(2, getend(0));
      continue;
    }
    EXPECT_TRUE(logged("group: alt.one high mark 2 is below number 3 of an article the index lacks (bucket 0), "
                       "raised"));
    EXPECT_TRUE(logged("group: alt.two high mark 7 is below number 8 of an article the index lacks (bucket 0), "
                       "raised"));
    EXPECT_EQ(2, getrange(0));  // the killed article is not counted
    const std::string active = read_file(work("active.dat"));
    EXPECT_NE(std::string::npos, active.find("\nalt.one 3 ")) << active;
    EXPECT_NE(std::string::npos, active.find("\nalt.two 8 ")) << active;
    EXPECT_EQ(4, getnext(0));
    EXPECT_EQ(9, getnext(1));
    db_close_all();
  }
}

// A kill in the middle of the bucket write (the system gives up a write to
// a killed process at a page boundary) leaves the bucket ending inside the
// killed article's record. The start after it cuts the bucket back to its
// last whole record before anything is written, and takes the high marks
// past whatever numbers the torn bytes still show, so the next article
// neither follows the torn bytes nor takes the killed one's number.
TEST_F(start_test, ABucketEndingInsideATornRecordIsCutBackToItsLastWholeRecord) {
  struct Case {
    const char* what;
    long kept;      // bytes of the killed record left in the bucket; < 0: from its end
    int high_one;   // alt.one's high mark after the start
    int high_two;   // alt.two's
  } cases[] = {
      {"inside the body", -150, 3, 8},
      {"inside the head, before its Xref", 60, 3, 7},
      {"inside the record's header", 12, 2, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(start_afresh_with_three());
    db_sync();
    const std::string bucket = spool("db_0.itm");
    const long whole = long(std::filesystem::file_size(bucket));
    std::string cross = article_text("killed", 3000);
    cross.insert(cross.find("Message-ID:"), "Xref: here alt.one:3 alt.two:8\r\n");
    ASSERT_EQ(128 + SIGKILL, killed_after_bucket_write(0, 3, cross));
    const long record = long(std::filesystem::file_size(bucket)) - whole;
    ASSERT_GT(record, 3000);
    std::filesystem::resize_file(bucket, std::uintmax_t(whole + (c.kept < 0 ? record + c.kept : c.kept)));

    log_lines.clear();
    ASSERT_EQ(1, restart());
    EXPECT_TRUE(exits.empty()) << exits.front();
    EXPECT_EQ(whole, long(std::filesystem::file_size(bucket)));
    EXPECT_TRUE(logged("Bucket 0 is cut back to " + std::to_string(whole) +
                       " bytes, the end of its last whole record: the bytes after it are"));
    EXPECT_EQ(c.high_one, getend(0));
    EXPECT_EQ(c.high_two, getend(1));
    EXPECT_EQ(whole, dbn(0)->used);

    // The next article follows the last whole record under a new number.
    int next = getnext(0);
    EXPECT_EQ(c.high_one + 1, next);
    std::string text = put(0, next);
    EXPECT_EQ(whole + long(text.size()) + 29, long(std::filesystem::file_size(bucket)));
    for (auto [group, number] : {std::pair{0, 1}, std::pair{0, 2}, std::pair{1, 7}, std::pair{0, next}})
      EXPECT_NE(nullptr, db_get_head(group, number)) << number;
    ASSERT_EQ(1, db_shutdown());
  }
}

// A bucket that a kill left past its index records without a torn tail
// keeps every byte: the whole records after the last one the index names
// are articles too (a kill between bucket and index, a resort's leavings).
TEST_F(start_test, WholeRecordsPastTheIndexAreNeverCut) {
  ASSERT_EQ(1, db_start());
  put(0, 1);
  db_sync();
  ASSERT_EQ(128 + SIGKILL, killed_after_bucket_write(0, 2, article_text("killed", 300)));
  const auto length = std::filesystem::file_size(spool("db_0.itm"));
  log_lines.clear();
  ASSERT_EQ(1, restart());
  EXPECT_EQ(length, std::filesystem::file_size(spool("db_0.itm")));
  EXPECT_FALSE(logged("is cut back to"));
  EXPECT_EQ(2, getend(0));
  db_close_all();
}

TEST_F(start_test, ASpoolDirectoryThatIsGoneIsNotMadeAgain) {
  ASSERT_EQ(1, db_start());
  put(0, 1);
  ASSERT_EQ(1, db_shutdown());
  prepare("");  // the fixture's configuration makes its directories
  std::filesystem::rename(dir.file("t_SPOOL"), dir.file("t_SPOOL.away"));
  EXPECT_EQ(0, db_start());
  std::string reason =
      "Spool directory " + spool("") + " is missing while the store holds articles there (is its disk mounted?)";
  EXPECT_EQ(std::vector<std::string>{reason}, exits);
  EXPECT_FALSE(std::filesystem::exists(dir.file("t_SPOOL")));
  // The disk is back.
  std::filesystem::rename(dir.file("t_SPOOL.away"), dir.file("t_SPOOL"));
  exits.clear();
  ASSERT_EQ(1, restart());
  EXPECT_NE(nullptr, db_get_head(0, 1));
}

TEST_F(start_test, AFirstStartOrANewAreaMakesItsSpoolDirectory) {
  prepare("");
  std::filesystem::remove_all(dir.file("t_SPOOL"));
  ASSERT_EQ(1, db_start());
  EXPECT_TRUE(std::filesystem::is_directory(dir.file("t_SPOOL")));
  put(0, 1);
  ASSERT_EQ(1, db_shutdown());
  std::string area2 = dir.file("t_SPOOL2");
  ASSERT_EQ(1, restart("SPOOL2 " + area2 + "\nDISKSPACE2 10\n"));
  EXPECT_TRUE(exits.empty());
  EXPECT_TRUE(std::filesystem::is_directory(area2));
}

TEST_F(start_test, ACheckFileThatCannotBeMadeStopsTheStart) {
  std::filesystem::create_directories(work("dbi.chk"));
  EXPECT_EQ(0, db_start());
  EXPECT_TRUE(logged("Cannot create DB check file "));
  EXPECT_EQ(std::vector<std::string>{"Cannot create DB check file"}, exits);
  EXPECT_FALSE(logged("db_init_done()"));
}

TEST_F(start_test, StaleWorkFilesAndAnInterruptedSortAreDealtWith) {
  for (const char* name : {"big_1_0.tmp", "big/big_2_0.tmp", "local_5.itm", "other.tmp", "resort.dat"})
    dir.write(std::string("t_WORKAREA/") + name, "x");
  test_reader = 1;
  ASSERT_EQ(1, restart());
  EXPECT_TRUE(file_present(work("big_1_0.tmp")));  // a reader leaves them alone
  EXPECT_TRUE(commands.empty());
  test_reader = 0;
  ASSERT_EQ(1, restart());
  for (const char* name : {"big_1_0.tmp", "big/big_2_0.tmp", "resort.dat"})
    EXPECT_FALSE(file_present(work(name))) << name;
  EXPECT_TRUE(file_present(work("other.tmp")));
  EXPECT_TRUE(logged("Remove old file " + work("big_1_0.tmp")));
  // Local post files wait in the feeds' queues: the posting side clears them.
  EXPECT_TRUE(file_present(work("local_5.itm")));
  EXPECT_TRUE(logged("Shutdown occured while index was sorting do a kestrick resort_index soon"));
  EXPECT_EQ(std::vector<std::string>{"resort_index"}, commands);
}

TEST_F(start_test, TheDescriptorLimitIsNeverLowered) {
  rlimit saved;
  getrlimit(RLIMIT_NOFILE, &saved);
  if (saved.rlim_max < 4000) GTEST_SKIP() << "hard limit below 4000";
  rlimit high = saved;
  high.rlim_cur = 4000;
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &high));
  ASSERT_EQ(1, db_start());
  rlimit now_set;
  getrlimit(RLIMIT_NOFILE, &now_set);
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(rlim_t(4000), now_set.rlim_cur);
  EXPECT_TRUE(logged("OS2 file handles increased to 4000"));
}

TEST_F(start_test, StatusTextsDescribeBucketsAndAreas) {
  ASSERT_EQ(1, db_start());
  dbn_entry& e = *dbn(0);
  e.inuse = 1;
  e.used = 2000000;
  e.freed = 500000;
  e.ctime = now() - 3 * 86400 - 5;
  dbn_entry& f = *dbn(5);
  f = dbn_entry{5, 0, 1000, 0, 1, 0, 0, 2, now()};
  bucket_mark_set(5, BM_TRIM, 1);
  bucket_mark_set(5, BM_BUSY, 1);
  EXPECT_EQ(
      "db[0] used 2000000 free 500000, disk 0, age=3 pile 0,  \r\n"
      "db[5] used 1000 free 0, disk 0, age=0 pile 2, istrim isbusy  \r\n",
      std::string(str_view(showdbn())));
  std::string status = db_status_line();
  EXPECT_EQ(0u, status.find("DB used 2.00MB, Slack 0.50MB 24.99%, DBI Misses 0/0, blocks 0=0k h="));
  EXPECT_EQ("\r\n", status.substr(status.size() - 2));
  std::string disks(str_view(showdisks()));
  EXPECT_EQ(0u, disks.find("spool[0] used=2001 free="));
  EXPECT_NE(std::string::npos, disks.find(" hist=0 xov=0\nNext disk chosen [0]\n"));
  bucket_mark_set(5, BM_TRIM, 0);
  bucket_mark_set(5, BM_BUSY, 0);
}

TEST_F(start_test, TheUsageRecountAddsTheBucketsInUse) {
  ASSERT_EQ(1, db_start());
  *dbn(3) = dbn_entry{3, 0, 2500000, 0, 1, 0, 0, 0, now()};
  *dbn(4) = dbn_entry{4, 0, 1500000, 0, 0, 0, 0, 0, now()};  // not in use
  db_correct_used();
  EXPECT_EQ(2500, diskuse_get());
  *dbn(3) = dbn_entry{3, 0, 0, 0, 0, 0, 0, 0, 0};
}

TEST_F(start_test, TheMinuteTickRewritesTheTableAndTrimsPiles) {
  ASSERT_EQ(1, db_start());
  std::filesystem::remove(work("dbpile.idx"));
  log_lines.clear();
  db_piles_tick();
  EXPECT_TRUE(file_present(work("dbpile.idx")));
  auto trims = [] { return std::count_if(log_lines.begin(), log_lines.end(), [](const std::string& l) {
                      return l.find("db_piles_trim called") != std::string::npos;
                    }); };
  EXPECT_EQ(1, trims());
  db_piles_tick();  // within the minute: nothing
  EXPECT_EQ(1, trims());
}

TEST_F(start_test, ReadersReloadAnIndexTheMasterReplaced) {
  ASSERT_EQ(1, db_start());
  put(0, 1);
  db_shutdown();
  test_reader = 1;
  ASSERT_EQ(1, restart());
  EXPECT_NE(nullptr, db_get_head(0, 1));
  ASSERT_GE(db_index_handle(), 0);
  db_slave_index_check();
  EXPECT_FALSE(logged("Slave detected master index changed, reloading"));
  std::string copy = work("dbi.new");
  std::filesystem::copy_file(work("dbi.idx"), copy);
  std::filesystem::rename(copy, work("dbi.idx"));
  db_slave_index_check();
  EXPECT_TRUE(logged("Slave detected master index changed, reloading"));
  EXPECT_EQ(-1, db_index_handle());
  EXPECT_NE(nullptr, db_get_head(0, 1));  // opened again by the next read
}

TEST_F(start_test, PileMoveRenamesTheBucketsOfAPile) {
  dir.write("t_CONFIG/expire.conf", "remember 10\npile 1 groups alt.one\npile 2 groups alt.two\n");
  pile_rules_load();
  ASSERT_EQ(1, db_start());
  *dbn(3) = dbn_entry{3, 0, 10, 0, 1, 0, 0, 1, now()};
  *dbn(4) = dbn_entry{4, 0, 10, 0, 1, 0, 0, 1, now()};  // no file
  bucket_file("db_3_1.itm", 10);
  pile_move(7, "1", "2");
  EXPECT_EQ(0u, replies.find("  Moving buckets in pile (1) to (2) \r\n"));
  EXPECT_NE(std::string::npos,
            replies.find("  Renamed (" + spool("db_3_1.itm") + ") -> (" + spool("db_3_2.itm") + ") \r\n"));
  EXPECT_NE(std::string::npos, replies.find("  Rename failed (" + spool("db_4_1.itm") + ") (" + spool("db_4_2.itm") +
                                            ") (No such file or directory) \r\n"));
  EXPECT_TRUE(file_present(spool("db_3_2.itm")));
  EXPECT_EQ(2, dbn(3)->pile);
  EXPECT_EQ(1, dbn(4)->pile);
}

TEST_F(start_test, BucketAgesComeFromTheArticlesDates) {
  ASSERT_EQ(1, db_start());
  ASSERT_EQ(1, store_text(0, 1, "Subject: dated\r\nDate: Mon, 1 Jan 2024 00:00:00 GMT\r\n\r\nbody\r\n"));
  ASSERT_EQ(1, store_text(0, 2, "Subject: later\r\nDate: Tue, 2 Jan 2024 00:00:00 GMT\r\n\r\nbody\r\n"));
  ASSERT_EQ(1, check_bucket_ages());
  EXPECT_EQ(1704067200, dbn(0)->ctime);
  EXPECT_TRUE(logged("Check age 0, is "));
  EXPECT_TRUE(logged("(Mon, 1 Jan 2024 00:00:00 GMT)"));
}

}  // namespace
