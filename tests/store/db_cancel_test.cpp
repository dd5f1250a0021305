// Deleting articles: cancels noted and hidden at once, the cancel pass over
// the index in time slices, cancel2.dat across restarts and crashes, single
// removals, the expire kill list with doexpire, and purge_items.
#include "store/db_cancel.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "lib/hooks.h"
#include "lib/lib_proc.h"
#include "store/db_add.h"
#include "store/db_get.h"
#include "store/db_start.h"
#include "store/group_access.h"
#include "store/group_dir.h"
#include "store/mcache.h"
#include "tests/store/store_fixture.h"

namespace {

// The clock of the time slices: each reading is `step` seconds on.
time_t fake_time = 1000000;
time_t fake_step = 0;
time_t fake_clock() { return fake_time += fake_step; }

enum { ONE, TWO, THREE, GONE };

// What the slaves were told, and the role of a read-only server.
std::vector<std::string> told;
int rereads_told = 0;
int test_readonly = 0;

}  // namespace

void slave_tell_cancel(int group, int number, int flag) {
  told.push_back(std::to_string(group) + ":" + std::to_string(number) + ":" + std::to_string(flag));
}
void slave_tell_cancel_reread() { rereads_told++; }
int is_readonly_master() { return test_readonly; }

namespace {

struct cancel_test : store_test {
  void SetUp() override {
    told.clear();
    rereads_told = 0;
    start("");
  }
  void TearDown() override {
    test_reader = 0;
    test_readonly = 0;
    db_cancel_set_clock(nullptr);
    store_test::TearDown();
  }
  void start(const std::string& extra) {
    configure(extra);
    load_groups({{"alt.one", 1, 1, 0}, {"alt.two", 2, 1, 0}, {"alt.three", 3, 1, 0}, {"alt.gone", 4, 1, 0}});
    ASSERT_EQ(1, db_start());
    fake_step = 0;
    db_cancel_set_clock(fake_clock);
  }
  // A restart of the store on the same files, as after a crash.
  void restart() {
    db_close_all();
    ASSERT_EQ(1, db_start());
  }

  void put(int group, int number, size_t body = 100) {
    ASSERT_EQ(1, store_text(group, number, article_text(std::string(group_name(group)) + std::to_string(number), body)));
    setend(group, number);
    addrange(group, 1);
  }
  // One article in three groups (ONE 1, TWO 5, THREE 7).
  void put_crosspost() {
    put(ONE, 1);
    ASSERT_EQ(1, db_add_link(TWO, 5));
    ASSERT_EQ(1, db_add_link(THREE, 7));
  }
  // Runs the cancel pass to its end: the number of slices.
  static int run_pass() {
    int slices = 0;
    while (slices < 10000 && cancel_process()) slices++;
    return slices + 1;
  }
  // The index length field of every record of (gid, number).
  std::vector<int> lengths_of(int gid, int number) {
    std::vector<unsigned char> b = file_bytes(work("dbi.idx"));
    std::vector<int> out;
    for (size_t at = 0; at + FREC_SIZE <= b.size(); at += FREC_SIZE) {
      uint32_t field = static_cast<uint32_t>(le32_at(b, at + 12));
      int g = (b[at + 2] | (b[at + 3] << 8)) | static_cast<int>((field >> 28) << 16);
      if (g == gid && le32_at(b, at + 4) == number) out.push_back(static_cast<int>(field & 0x0FFFFFFF));
    }
    return out;
  }
  std::string cancel_file() { return read_file(work("cancel2.dat")); }
  bool readable(int group, int number) { return db_get_head(group, number) != nullptr; }
};

TEST_F(cancel_test, ACancelIsHiddenAtOnceAndWrittenBeforeItIsAnswered) {
  put(ONE, 1);
  put(ONE, 2);
  ASSERT_TRUE(readable(ONE, 1));
  db_cancel(ONE, 1, "Poster <p@example.org>", 0);
  EXPECT_EQ(1, db_is_cancelled(ONE, 1));
  EXPECT_EQ(0, db_is_cancelled(ONE, 2));
  int flag = -1;
  EXPECT_EQ(1, cancel_lookup(ONE, 1, &flag));
  EXPECT_EQ(0, flag);
  EXPECT_FALSE(readable(ONE, 1));
  EXPECT_TRUE(readable(ONE, 2));
  EXPECT_EQ(1, getrange(ONE));
  // The line is in the file while the server still runs (no buffered stream).
  EXPECT_EQ("1 1 0 Poster <p@example.org>\n", cancel_file());
  // The record itself is untouched until the pass.
  EXPECT_EQ(std::vector<int>{lengths_of(1, 2)}, lengths_of(1, 1));
}

TEST_F(cancel_test, CancelsThatChangeNothingLeaveTheCountAlone) {
  put(ONE, 1);
  struct Case {
    int group, number;
    int range_after;
  };
  Case cases[] = {
      {ONE, 1, 0},   // stored: counted down
      {ONE, 1, 0},   // the same cancel again: noted once
      {ONE, 99, 0},  // never stored
      {-1, 1, 0},    // bad group
      {ONE, -3, 0},  // bad number
      {77, 1, 0},    // no such group
  };
  for (const Case& c : cases) {
    db_cancel(c.group, c.number, "x@y", 0);
    EXPECT_EQ(c.range_after, getrange(ONE)) << c.group << ":" << c.number;
  }
  EXPECT_EQ(2, cancel_count());
  EXPECT_EQ("1 1 0 x@y\n1 99 0 x@y\n", cancel_file());
}

TEST_F(cancel_test, ALineEndInTheCancellerCannotForgeACancelLine) {
  put(ONE, 1);
  put(TWO, 9);
  db_cancel(ONE, 1, "evil@x\n2 9 0 forged\r\n", 0);
  EXPECT_EQ("1 1 0 evil@x 2 9 0 forged  \n", cancel_file());
  restart();
  EXPECT_EQ(1, db_is_cancelled(ONE, 1));
  EXPECT_EQ(0, db_is_cancelled(TWO, 9));
  EXPECT_TRUE(readable(TWO, 9));
}

TEST_F(cancel_test, ThePassZeroesEveryGroupButWritesOneDelLineForTheFirst) {
  put_crosspost();
  put(ONE, 2);
  int length = lengths_of(1, 1).at(0);
  int fid = db_index_entry(ONE, 1)->fid;
  db_cancel(ONE, 1, "a@b", 0);
  db_cancel(TWO, 5, "a@b", 1);
  db_cancel(THREE, 7, "a@b", 1);
  db_cancel_start();
  EXPECT_EQ(1, run_pass());
  EXPECT_EQ(std::vector<int>{0}, lengths_of(1, 1));
  EXPECT_EQ(std::vector<int>{0}, lengths_of(2, 5));
  EXPECT_EQ(std::vector<int>{0}, lengths_of(3, 7));
  EXPECT_EQ(std::vector<int>{length}, lengths_of(1, 2));
  EXPECT_EQ("1 1 " + std::to_string(length) + "\n", read_file(del_name(fid)));
  EXPECT_EQ(length, dbn(fid)->freed);
  EXPECT_EQ(0, cancel_count());
  EXPECT_FALSE(std::filesystem::exists(work("cancel2.dat")));
  EXPECT_FALSE(readable(ONE, 1));
  EXPECT_FALSE(readable(TWO, 5));
  EXPECT_TRUE(readable(ONE, 2));
  // A pass is over: the next call is idle.
  EXPECT_EQ(0, cancel_process());
}

TEST_F(cancel_test, ThePassYieldsEachSecondAndKeepsLateCancelsForTheNext) {
  for (int n = 1; n <= 300; n++) put(ONE, n, 10);
  db_cancel(ONE, 5, "a@b", 0);
  db_cancel(ONE, 250, "a@b", 0);
  fake_step = 1;  // every reading of the clock is a second later
  db_cancel_start();
  EXPECT_EQ(1, cancel_process());  // 101 records, then the second changed
  EXPECT_EQ(1, cancel_running());
  EXPECT_EQ(std::vector<int>{0}, lengths_of(1, 5));
  EXPECT_NE(std::vector<int>{0}, lengths_of(1, 250));
  // A crash now would lose nothing: the file still lists both.
  EXPECT_EQ("1 5 0 a@b\n1 250 0 a@b\n", cancel_file());
  // Arrives mid-pass, for a record the pass has already passed.
  db_cancel(ONE, 7, "late@b", 0);
  int slices = 1 + run_pass();
  EXPECT_EQ(3, slices);
  EXPECT_EQ(0, cancel_running());
  EXPECT_EQ(std::vector<int>{0}, lengths_of(1, 250));
  EXPECT_NE(std::vector<int>{0}, lengths_of(1, 7));
  EXPECT_EQ(1, cancel_count());
  EXPECT_EQ(1, db_is_cancelled(ONE, 7));
  EXPECT_EQ(0, db_is_cancelled(ONE, 5));
  EXPECT_EQ("1 7 0 \n", cancel_file());
  // The next pass applies it; an already zeroed record is skipped.
  fake_step = 0;
  db_cancel_start();
  EXPECT_EQ(1, run_pass());
  EXPECT_EQ(std::vector<int>{0}, lengths_of(1, 7));
  EXPECT_EQ(0, cancel_count());
}

TEST_F(cancel_test, CancelsSurviveARestartBeforeOrDuringThePass) {
  for (int n = 1; n <= 300; n++) put(ONE, n, 10);
  db_cancel(ONE, 3, "a@b", 0);
  db_cancel(ONE, 280, "a@b", 0);
  restart();
  EXPECT_TRUE(logged("Read 2 lines from cancel.dat"));
  EXPECT_EQ(2, cancel_count());
  EXPECT_FALSE(readable(ONE, 280));
  // A crash half-way through a pass.
  fake_step = 1;
  db_cancel_start();
  EXPECT_EQ(1, cancel_process());
  restart();
  EXPECT_EQ(2, cancel_count());
  EXPECT_FALSE(readable(ONE, 280));
  fake_step = 0;
  db_cancel_start();
  run_pass();
  EXPECT_EQ(std::vector<int>{0}, lengths_of(1, 280));
  restart();
  EXPECT_EQ(0, cancel_count());
  EXPECT_FALSE(readable(ONE, 280));
  EXPECT_TRUE(readable(ONE, 2));
}

TEST_F(cancel_test, LinesOfGroupsThatAreGoneAreCountedNotLoaded) {
  dir.write("t_WORKAREA/cancel2.dat", "1 4 0 a@b\n999 4 0 x\nbroken\n2 6 1 c@d\n");
  restart();
  EXPECT_TRUE(logged("Read 4 lines from cancel.dat"));
  EXPECT_EQ(2, cancel_count());
  int flag = -1;
  EXPECT_EQ(1, cancel_lookup(TWO, 6, &flag));
  EXPECT_EQ(1, flag);
}

// The writer tells its slaves each cancel it notes, once, and after a pass
// to read the index and the cancel file again.
TEST_F(cancel_test, TheSlavesAreToldEachCancelOnceAndToReadAgainAfterAPass) {
  put_crosspost();
  put(ONE, 2);
  db_cancel(ONE, 1, "p@example.org", 0);
  db_cancel(TWO, 5, "p@example.org", 1);
  db_cancel(ONE, 1, "p@example.org", 0);
  EXPECT_EQ((std::vector<std::string>{"0:1:0", "1:5:1"}), told);
  EXPECT_EQ(0, rereads_told);
  db_cancel_start();
  run_pass();
  EXPECT_EQ(1, rereads_told);
}

// A slave takes the cancels its master tells by gid: hidden at once and
// passed on to its own slaves, a repeated one or one of an unknown group
// left alone.
TEST_F(cancel_test, ASlaveHidesATellOfItsMasterOnce) {
  put(TWO, 3);
  put(TWO, 4);
  test_reader = 1;
  db_cancel_told(2, 3, 0);
  db_cancel_told(2, 3, 0);
  db_cancel_told(99, 3, 0);
  EXPECT_EQ(1, db_is_cancelled(TWO, 3));
  EXPECT_FALSE(readable(TWO, 3));
  EXPECT_TRUE(readable(TWO, 4));
  EXPECT_EQ(1, cancel_count());
  EXPECT_EQ(std::vector<std::string>{"1:3:0"}, told);
  // Nothing on disk changes: the writer's file and index are its own.
  EXPECT_EQ("", cancel_file());
}

// A read-only server follows the writer's cancel file: whole lines as they
// are appended, a last line only once the writer ended it (its first
// numbers would name another article), and a file put in its place (after
// the writer's pass) or removed is read again whole.
TEST_F(cancel_test, AReadOnlyServerFollowsTheWritersCancelFile) {
  std::string file = work("cancel2.dat");
  auto append = [&](const std::string& text) {
    std::ofstream out(file, std::ios::app | std::ios::binary);
    out << text;
  };
  append("1 1 0 a@b\n");
  test_reader = 1;
  test_readonly = 1;
  cancel_reload();
  EXPECT_EQ(1, db_is_cancelled(ONE, 1));
  append("2 6 1 c@d\n2 23");
  cancel_follow();
  EXPECT_EQ(1, db_is_cancelled(TWO, 6));
  EXPECT_EQ(0, db_is_cancelled(TWO, 23));
  append("4 0 e@f\n");
  cancel_follow();
  EXPECT_EQ(0, db_is_cancelled(TWO, 23));
  EXPECT_EQ(1, db_is_cancelled(TWO, 234));
  EXPECT_EQ(3, cancel_count());
  EXPECT_EQ(0, rereads_told);

  dir.write("t_WORKAREA/cancel2.new", "3 7 0 g@h\n");
  std::filesystem::rename(work("cancel2.new"), file);
  cancel_follow();
  EXPECT_EQ(1, cancel_count());
  EXPECT_EQ(1, db_is_cancelled(THREE, 7));
  EXPECT_EQ(0, db_is_cancelled(ONE, 1));
  EXPECT_EQ(1, rereads_told);
  std::filesystem::remove(file);
  cancel_follow();
  EXPECT_EQ(0, cancel_count());
  // Made anew by the writer's next cancel.
  append("1 9 0 i@j\n");
  cancel_follow();
  EXPECT_EQ(1, db_is_cancelled(ONE, 9));
  EXPECT_EQ(3, rereads_told);
}

TEST_F(cancel_test, TheLimitStartsAPassAndTwiceTheLimitDropsCancels) {
  start("CANCEL_STORE 2\n");
  for (int n = 1; n <= 6; n++) cancel_fast(ONE, n, 0);
  EXPECT_TRUE(logged("Cancel start 3>2"));
  EXPECT_TRUE(logged("db: Cancel overflow, some cancels ignored"));
  EXPECT_EQ(5, cancel_count());
  EXPECT_EQ(0, db_is_cancelled(ONE, 6));
  // The pass that the limit started runs and empties the table.
  EXPECT_EQ(1, run_pass());
  EXPECT_EQ(0, cancel_count());
}

TEST_F(cancel_test, ARemovalIsAtOnceAndCountsItsBytesOnce) {
  put(ONE, 1);
  put(ONE, 2);
  int fid = db_index_entry(ONE, 1)->fid;
  int length = lengths_of(1, 1).at(0);
  ASSERT_NE(nullptr, cache_find(1, 1));
  EXPECT_EQ(1, db_remove_item(ONE, 1));
  EXPECT_EQ(std::vector<int>{0}, lengths_of(1, 1));
  EXPECT_EQ(0, int(cache_find(1, 1)->length));
  EXPECT_FALSE(readable(ONE, 1));
  db_caches_clear();
  EXPECT_FALSE(readable(ONE, 1));
  EXPECT_TRUE(readable(ONE, 2));
  // Removing it again finds no record: no second line and no bytes.
  EXPECT_EQ(0, db_cancel_item(ONE, 1));
  EXPECT_EQ(0, db_remove_item(ONE, 99));
  EXPECT_EQ("1 1 " + std::to_string(length) + "\n", read_file(del_name(fid)));
  EXPECT_EQ(length, dbn(fid)->freed);
}

// A record the index cannot zero (here one the directory keeps whole, as
// it was stored while the index was held: it has no place in dbi.idx)
// stays: the removal fails and lists nothing as freed, so the bytes of a
// live article are never handed out again.
TEST_F(cancel_test, ARemovalThatCannotZeroItsRecordFailsAndFreesNothing) {
  put(ONE, 1);
  put(ONE, 2);
  int fid = db_index_entry(ONE, 2)->fid;
  int slot = g_slot_load(ONE);
  ASSERT_GE(slot, 0);
  mrec stray = *db_index_entry(ONE, 2);
  stray.number = 50;
  stray.at = -1;
  g_insert(slot, &stray);
  ASSERT_NE(nullptr, fast_read(ONE, 50));
  EXPECT_EQ(0, db_remove_item(ONE, 50));
  EXPECT_TRUE(logged("Cannot remove item alt.one:50"));
  EXPECT_FALSE(std::filesystem::exists(del_name(fid)));
  EXPECT_EQ(0, dbn(fid)->freed);
  EXPECT_TRUE(readable(ONE, 1));
  EXPECT_TRUE(readable(ONE, 2));
}

// While the index is held another process rewrites it: a zeroing in the
// old file would be lost, so the removal waits in cancel2.dat for the pass
// after the hold, and only that pass frees its bytes.
TEST_F(cancel_test, ARemovalWhileTheIndexIsHeldWaitsForTheCancelPass) {
  put(ONE, 1);
  put(ONE, 2);
  int fid = db_index_entry(ONE, 1)->fid;
  int length = lengths_of(1, 1).at(0);
  idx_hold_set(1);
  EXPECT_EQ(1, db_remove_item(ONE, 1));
  EXPECT_EQ(1, db_remove_item(ONE, 1));  // noted once
  EXPECT_EQ(std::vector<int>{length}, lengths_of(1, 1));
  EXPECT_FALSE(std::filesystem::exists(del_name(fid)));
  EXPECT_EQ(0, dbn(fid)->freed);
  EXPECT_EQ("1 1 0 \n", cancel_file());
  EXPECT_FALSE(readable(ONE, 1));
  db_cancel_start();
  EXPECT_EQ(0, cancel_process());  // no pass while held
  idx_hold_set(0);
  restart();  // the waiting removal survives a restart too
  db_cancel_start();
  run_pass();
  EXPECT_EQ(std::vector<int>{0}, lengths_of(1, 1));
  EXPECT_EQ("1 1 " + std::to_string(length) + "\n", read_file(del_name(fid)));
  EXPECT_EQ(length, dbn(fid)->freed);
  EXPECT_TRUE(readable(ONE, 2));
}

// The expire process applies the master's cancels, but the file is the
// master's: lines the master appends meanwhile must stay.
TEST_F(cancel_test, ThePassOfTheExpireProcessLeavesTheCancelFileAlone) {
  put(ONE, 1);
  put(ONE, 2);
  db_cancel(ONE, 1, "a@b", 0);
  std::string before = cancel_file();
  set_expire_mode(1);
  db_cancel_start();
  run_pass();
  set_expire_mode(0);
  EXPECT_EQ(std::vector<int>{0}, lengths_of(1, 1));
  EXPECT_EQ(0, cancel_count());
  EXPECT_EQ(before, cancel_file());
}

TEST_F(cancel_test, ARemovedArticleIsNotReadThroughTheGroupDirectory) {
  start("MCACHE_DISABLE true\n");
  put(ONE, 1);
  put(ONE, 2);
  ASSERT_GE(g_slot_load(ONE), 0);  // the group is in the directory
  EXPECT_EQ(1, db_remove_item(ONE, 1));
  EXPECT_FALSE(readable(ONE, 1));
  EXPECT_TRUE(readable(ONE, 2));
}

TEST_F(cancel_test, ExpireKillsSortsWritesDelLinesAndEnds) {
  put_crosspost();
  put(TWO, 6);
  put(ONE, 2);
  int length1 = lengths_of(1, 1).at(0);
  int length6 = lengths_of(2, 6).at(0);
  int fid = db_index_entry(ONE, 1)->fid;
  EXPECT_EQ(1, kill_add(ONE, 1, 0));
  EXPECT_EQ(1, kill_add(TWO, 5, 1));
  EXPECT_EQ(1, kill_add(THREE, 7, 1));
  EXPECT_EQ(1, kill_add(TWO, 6, 0));
  EXPECT_EQ(1, kill_add(ONE, 40, 0));  // no record: nothing to write
  EXPECT_EQ(5, kill_count());
  EXPECT_EQ(1, doexpire());  // the kill pass ended: sorted next call
  EXPECT_EQ((std::vector<int>{0}), lengths_of(1, 1));
  EXPECT_EQ((std::vector<int>{0}), lengths_of(2, 5));
  EXPECT_EQ((std::vector<int>{0}), lengths_of(3, 7));
  EXPECT_EQ((std::vector<int>{0}), lengths_of(2, 6));
  EXPECT_NE((std::vector<int>{0}), lengths_of(1, 2));
  EXPECT_EQ(length1 + length6, dbn(fid)->freed);
  EXPECT_EQ(3, doexpire());
  std::string del = read_file(del_name(fid));
  EXPECT_NE(std::string::npos, del.find("1 1 " + std::to_string(length1) + "\n"));
  EXPECT_NE(std::string::npos, del.find("2 6 " + std::to_string(length6) + "\n"));
  EXPECT_EQ(2, std::count(del.begin(), del.end(), '\n'));
  EXPECT_EQ(-1, doexpire());  // the purge reports the end
  EXPECT_EQ(0, kill_count());
}

TEST_F(cancel_test, TheKillPassYieldsAtItsCheckRecord) {
  for (int n = 1; n <= 2100; n++) put(ONE, n, 1);
  EXPECT_EQ(1, kill_add(ONE, 2050, 0));
  EXPECT_EQ(1, kill_add(ONE, 3, 0));
  fake_step = 100;  // each reading is past the slice
  EXPECT_EQ(0, doexpire());
  EXPECT_EQ(std::vector<int>{0}, lengths_of(1, 3));
  EXPECT_NE(std::vector<int>{0}, lengths_of(1, 2050));
  EXPECT_EQ(1, doexpire());
  EXPECT_EQ(std::vector<int>{0}, lengths_of(1, 2050));
  fake_step = 0;
  EXPECT_EQ(3, doexpire());
  EXPECT_EQ(-1, doexpire());
}

TEST_F(cancel_test, AReaderNeitherExpiresNorRunsAPass) {
  put(ONE, 1);
  EXPECT_EQ(1, kill_add(ONE, 1, 0));
  test_reader = 1;
  EXPECT_EQ(-1, doexpire());
  EXPECT_TRUE(logged("expire does nothing from slave"));
  cancel_fast(ONE, 1, 0);
  db_cancel_start();
  EXPECT_EQ(0, cancel_process());
  test_reader = 0;
  EXPECT_NE(std::vector<int>{0}, lengths_of(1, 1));
  kill_free();
}

TEST_F(cancel_test, PurgeItemsZeroesEveryRecordOfDeletedGroups) {
  put(GONE, 1);
  ASSERT_EQ(1, db_add_link(ONE, 3));
  put(GONE, 2);
  put(ONE, 4);
  int fid = db_index_entry(GONE, 1)->fid;
  rmgroup(GONE);
  Purge_items();
  EXPECT_EQ(std::vector<int>{0}, lengths_of(4, 1));
  EXPECT_EQ(std::vector<int>{0}, lengths_of(4, 2));
  EXPECT_NE(std::vector<int>{0}, lengths_of(1, 3));
  EXPECT_NE(std::vector<int>{0}, lengths_of(1, 4));
  std::string del = read_file(del_name(fid));
  EXPECT_EQ(2, std::count(del.begin(), del.end(), '\n'));
  debug_index_show("alt.one");
  EXPECT_TRUE(logged("debug_index_show for alt.one 0"));
  EXPECT_TRUE(logged("] alt.one:4 ok=1 len="));
}

}  // namespace
