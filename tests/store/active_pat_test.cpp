// Read-only servers following the writer: the change file active.pat, the
// rescans of active.dat; the export active.inn and the empty-slot report.
#include "store/active_pat.h"

#include <cstdint>
#include <filesystem>
#include <string>

#include "lib/lib_file.h"
#include "tests/store/group_fixture.h"

namespace {
std::string sent;  // what test_null sent to its channel
}  // namespace

void chan_puts(int, const char* text) { sent += text; }

namespace {

using namespace std::chrono_literals;

// A 36-byte record as the writer lays it out.
std::string pat_bytes(uint32_t magic, int32_t gid, int32_t low, int32_t high, int32_t count,
                      char status, char cached) {
  std::string out(36, '\0');
  auto put = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) out[at + i] = static_cast<char>(v >> (8 * i));
  };
  put(0, magic);
  put(4, static_cast<uint32_t>(gid));
  put(8, static_cast<uint32_t>(low));
  put(12, static_cast<uint32_t>(high));
  put(16, static_cast<uint32_t>(count));
  out[20] = status;
  out[21] = cached;
  return out;
}

class ActivePat : public GroupTest {
 protected:
  void SetUp() override {
    GroupTest::SetUp();
    sent.clear();
  }

  // Moves a file's time stamp by the seconds given, from now.
  void stamp(const std::string& path, int seconds) {
    std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() +
                                               std::chrono::seconds(seconds));
  }

  // A read-only server on these active.dat lines.
  void reader(const std::string& lines) {
    fresh("");
    fake.reader = 1;
    load(lines);
  }
};

TEST_F(ActivePat, ReaderTakesTheWritersChangesAtStartAndWhenTheFileIsNewer) {
  load("a.a 5 3 y n 0 0 3 0 0 0 11 100 0\nb.b 9 3 y n 0 0 7 0 0 0 12 100 0\n");
  int g = group_find("a.a");
  ASSERT_EQ(getnext(g), 6);
  setcached(g, 1);
  ASSERT_EQ(group_write(), 1);

  // A read-only server applies the change file at the end of its load.
  fresh("");
  fake.reader = 1;
  ASSERT_EQ(group_count(), 2);
  group_rec* a = rec("a.a");
  EXPECT_EQ(a->high, 6);
  EXPECT_EQ(a->count, 4);
  EXPECT_EQ(a->cached, 'c');
  EXPECT_EQ(rec("b.b")->count, 7);
  EXPECT_TRUE(has_log("Found 1 new items in a.a"));
  EXPECT_TRUE(has_log("Read 1 records from active.pat file"));
  // The changed group is passed on to the slaves.
  EXPECT_EQ(fake.xactive, std::vector<int>{group_find("a.a")});

  // The same time stamp: nothing is read again, even when the bytes differ.
  dir.write("t_WORKAREA/active.pat", pat_bytes(37432, 12, 3, 20, 15, 'm', 'c'));
  stamp(work("active.pat"), 0);
  struct stat st {};
  ASSERT_EQ(stat(work("active.pat").c_str(), &st), 0);
  time_t applied = gtab.pat_applied = st.st_mtim.tv_sec;
  gtab.pat_applied_ns = st.st_mtim.tv_nsec;
  EXPECT_EQ(active_pat_read(), 1);
  EXPECT_EQ(rec("b.b")->high, 9);
  // A later one: the record is applied.
  stamp(work("active.pat"), 5);
  EXPECT_EQ(active_pat_read(), 1);
  EXPECT_GT(gtab.pat_applied, applied);
  group_rec* b = rec("b.b");
  EXPECT_EQ(b->low, 3);
  EXPECT_EQ(b->high, 20);
  EXPECT_EQ(b->count, 15);
  EXPECT_EQ(b->status, 'm');
  EXPECT_EQ(b->cached, 'c');
  EXPECT_TRUE(has_log("Found 8 new items in b.b"));
}

TEST_F(ActivePat, DamagedRecordsAreSkippedAndTheRestApplied) {
  reader("a.a 5 3 y n 0 0 3 0 0 0 11 100 0\nb.b 9 3 y n 0 0 7 0 0 0 12 100 0\n");
  std::string bytes = pat_bytes(37432, 11, 3, 8, 6, 'y', 'n') +  // good
                      pat_bytes(12345, 12, 1, 99, 99, 'y', 'n') +  // no magic
                      pat_bytes(37432, 40, 1, 99, 99, 'y', 'n') +  // gid of no group
                      pat_bytes(37432, 999999, 1, 99, 99, 'y', 'n') +  // gid out of range
                      pat_bytes(37432, 12, 3, 10, 7, 'y', 'c') +  // good, same count
                      pat_bytes(37432, 12, 3, 10, 7, 'y', 'c') +  // the same again
                      pat_bytes(37432, 12, 3, 99, 99, 'y', 'n').substr(0, 20);  // cut short
  dir.write("t_WORKAREA/active.pat", bytes);
  stamp(work("active.pat"), 5);
  fake.log.clear();
  fake.xactive.clear();
  EXPECT_EQ(active_pat_read(), 1);
  group_rec* a = rec("a.a");
  EXPECT_EQ(a->high, 8);
  EXPECT_EQ(a->count, 6);
  group_rec* b = rec("b.b");
  EXPECT_EQ(b->high, 10);
  EXPECT_EQ(b->count, 7);
  EXPECT_EQ(b->cached, 'c');
  EXPECT_TRUE(has_log("Corruption in GID's 999999"));
  EXPECT_TRUE(has_log("Read 6 records from active.pat file"));
  // Only a changed count tells the store of new items; the slaves hear of
  // every record that changed a field, once.
  EXPECT_FALSE(has_log("new items in b.b"));
  EXPECT_EQ(fake.xactive, (std::vector<int>{group_find("a.a"), group_find("b.b")}));
}

// A replaced active.dat brings the reader the groups it lacks, with their
// gids, so the change file's records for them apply; what it says of the
// known groups is older than the change file and is left alone. The same
// file again is not read again.
TEST_F(ActivePat, AReplacedActiveDatBringsNewGroupsAndNothingElse) {
  reader("a.a 5 3 y n 0 0 3 0 0 0 11 100 0\n");
  dir.write("t_WORKAREA/active.pat", pat_bytes(37432, 11, 3, 8, 6, 'y', 'n') + pat_bytes(37432, 13, 3, 4, 2, 'y', 'n'));
  dir.write("t_WORKAREA/active.dat",
            "TORVA V4.0\na.a 2 3 y n 0 0 0 0 0 0 11 100 0\nc.c 2 3 m n 0 0 0 0 0 0 13 100 0\n");
  stamp(work("active.dat"), 1);
  stamp(work("active.pat"), 2);
  EXPECT_EQ(active_pat_read(), 1);
  ASSERT_GE(group_find("c.c"), 0);
  EXPECT_EQ(group_from_gid(13), group_find("c.c"));
  EXPECT_EQ(rec("c.c")->high, 4);
  EXPECT_EQ(rec("c.c")->status, 'y');
  EXPECT_EQ(rec("a.a")->high, 8);
  EXPECT_EQ(group_count(), 2);

  // Gone from the file: the reader keeps it, and reads the file again only
  // when it is replaced.
  dir.write("t_WORKAREA/active.dat", "TORVA V4.0\na.a 2 3 y n 0 0 0 0 0 0 11 100 0\nd.d 2 3 y n 0 0 0 0 0 0 14 100 0\n");
  stamp(work("active.dat"), 1);
  struct stat st {};
  ASSERT_EQ(stat(work("active.dat").c_str(), &st), 0);
  gtab.dat_seen = st.st_mtim.tv_sec;
  gtab.dat_seen_ns = st.st_mtim.tv_nsec;
  EXPECT_EQ(active_pat_read(), 1);
  EXPECT_LT(group_find("d.d"), 0);
  stamp(work("active.dat"), 3);
  EXPECT_EQ(active_pat_read(), 1);
  EXPECT_GE(group_find("d.d"), 0);
  EXPECT_GE(group_find("c.c"), 0);
}

TEST_F(ActivePat, MissingChangeFileIsNothingToDo) {
  reader("a.a 5 3 y n 0 0 3 0 0 0 11 100 0\n");
  EXPECT_EQ(active_pat_read(), 1);
  EXPECT_EQ(rec("a.a")->high, 5);
  EXPECT_FALSE(has_log("records from active.pat"));
}

TEST_F(ActivePat, RescanLineStoresTheFieldsItCarries) {
  reader("a.a 5 3 y n 1 2 3 4 5 6 11 100 0\nb.b 9 3 y n 0 0 7 0 0 0 12 100 0\n");
  struct Case {
    const char* line;
    int result;
    const char* group;
    int high, low, count, gid;
    char status;
    int upto3;
    bool found;  // "Found %d new items" logged
  } cases[] = {
      {"", 0, "a.a", 5, 3, 3, 11, 'y', 6, false},
      {"  \t", 0, "a.a", 5, 3, 3, 11, 'y', 6, false},
      // A short line: the fields it lacks stay.
      {"a.a 7 4", 1, "a.a", 7, 4, 3, 11, 'y', 6, false},
      {"A.A\t8 4 m c 1 2 5", 1, "a.a", 8, 4, 5, 11, 'm', 6, true},
      {"a.a 9 4 y c 1 2 6 4 5 9 11 100 0", 1, "a.a", 9, 4, 6, 11, 'y', 9, true},
      // A new gid moves the gid map; a damaged one keeps the old gid.
      {"b.b 9 3 y n 0 0 7 0 0 0 30 100 0", 1, "b.b", 9, 3, 7, 30, 'y', 0, false},
      {"b.b 9 3 y n 0 0 7 0 0 0 999999 100 0", 1, "b.b", 9, 3, 7, 30, 'y', 0, false},
      {"b.b 9 3 y n 0 0 7 0 0 0 -4 100 0", 1, "b.b", 9, 3, 7, 30, 'y', 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    fake.log.clear();
    EXPECT_EQ(group_rescan_line(c.line), c.result);
    group_rec* r = rec(c.group);
    EXPECT_EQ(r->high, c.high);
    EXPECT_EQ(r->low, c.low);
    EXPECT_EQ(r->count, c.count);
    EXPECT_EQ(r->gid, c.gid);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->upto[3], c.upto3);
    EXPECT_EQ(has_log("new items in a.a"), c.found);
  }
  EXPECT_EQ(group_from_gid(30), group_find("b.b"));
  EXPECT_EQ(group_from_gid(12), -1);
  EXPECT_EQ(group_count(), 2);

  // A changed count with the gid field reaches the slaves; without it not.
  fake.xactive.clear();
  group_rescan_line("a.a 9 4 y c 1 2 8");
  EXPECT_TRUE(fake.xactive.empty());
  group_rescan_line("a.a 9 4 y c 1 2 9 4 5 9 11 100 0");
  EXPECT_EQ(fake.xactive, std::vector<int>{group_find("a.a")});

  // An unknown name is a new group.
  EXPECT_EQ(group_rescan_line("c.new 4 2 y n 0 0 3 0 0 0 40 100 0"), 1);
  ASSERT_NE(rec("c.new"), nullptr);
  EXPECT_EQ(rec("c.new")->high, 4);
  EXPECT_EQ(group_from_gid(40), group_find("c.new"));
}

TEST_F(ActivePat, RescanFindsGroupsTheWriterCreated) {
  reader("a.a 5 3 y n 0 0 3 0 0 0 11 100 0\n");
  // The writer created a group and bumped a count since.
  write_active("TORVA V4.0\na.a 8 3 y n 0 0 6 0 0 0 11 100 0\nn.new 2 3 y n 0 0 0 0 0 0 12 100 0\n");
  stamp(work("active.dat"), 0);
  group_rescan();
  EXPECT_EQ(group_count(), 2);
  EXPECT_EQ(group_gid(group_find("n.new")), 12);
  EXPECT_EQ(rec("a.a")->count, 6);
  EXPECT_EQ(rec("a.a")->high, 8);
  // The version line is not a group.
  EXPECT_EQ(group_find("TORVA"), -1);

  // Within 600 s of the last pass nothing is read.
  write_active("TORVA V4.0\na.a 8 3 y n 0 0 6 0 0 0 11 100 0\nm.later 2 3 y n\n");
  group_rescan();
  EXPECT_EQ(group_find("m.later"), -1);
  gtab.rescan_last -= 600;
  group_rescan();
  EXPECT_GE(group_find("m.later"), 0);
}

TEST_F(ActivePat, RescanWaitsForTheWriter) {
  reader("a.a 5 3 y n 0 0 3 0 0 0 11 100 0\n");
  write_active("TORVA V4.0\na.a 5 3 y n\nn.new 2 3 y n\n");
  struct Case {
    const char* what;
    bool active_new;  // the writer is replacing active.dat
    int dat_age;      // seconds active.dat is older than the change file applied
    const char* logged;
  } cases[] = {
      {"being rewritten", true, 0, "Not scanning active.dat as it is being re-written"},
      {"older than active.pat", false, 10, "Not scanning active.dat because active.pat is newer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.active_new) dir.write("t_WORKAREA/active.new", "TORVA V4.0\n");
    stamp(work("active.dat"), -c.dat_age);
    gtab.pat_applied = file_mtime(work("active.dat").c_str()) + c.dat_age;
    gtab.rescan_last = 0;
    fake.log.clear();
    group_rescan();
    EXPECT_TRUE(has_log(c.logged));
    EXPECT_EQ(group_find("n.new"), -1);
    std::filesystem::remove(work("active.new"));
  }
}

TEST_F(ActivePat, ExportLeavesOutDeletedGroupsAndPadsNumbers) {
  // Nothing read: nothing written.
  export_active();
  EXPECT_FALSE(file_present(logdir("active.inn")));

  load("big.group 1234 5 y n 0 0 1230 0 0 0 1 100 0\n"
       "mod.group 20 10 m c 0 0 11 0 0 0 2 100 0\n"
       "gone.e 9 3 e n 0 0 7 0 0 0 3 100 0\n"
       "gone.d 9 3 d n 0 0 7 0 0 0 4 100 0\n"
       "gone.g 9 3 y n 0 0 7 0 0 0 5 100 0\n"
       "x.last 0 2 y n 0 0 0 0 0 0 6 100 0\n");
  removenow(group_find("gone.g"));
  export_active();
  EXPECT_EQ(read_file(logdir("active.inn")),
            "big.group 0000001234 0000000005 y\n"
            "mod.group 0000000020 0000000010 m\n"
            "x.last 0000000000 0000000002 y\n");
  EXPECT_TRUE(has_log("group: Active.inn written"));
}

TEST_F(ActivePat, TestNullReportsSlotsWithoutNames) {
  load("a.a 5 3 y n\nb.b 5 3 y n\nc.c 5 3 y n\n");
  const std::string limits =
      " max " + std::to_string(group_max()) + " gidmax " + std::to_string(gid_limit_get()) + "\n";
  test_null(3);
  EXPECT_EQ(sent, "Totals 0/3" + limits);
  sent.clear();
  gtab.recs[1]->name = nullptr;
  test_null(3);
  EXPECT_EQ(sent, "Null one [1]\r\nTotals 1/3" + limits);
}

}  // namespace
