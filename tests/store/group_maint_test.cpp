// Group maintenance: reads counted and logged, daily aging on a moved clock,
// un-caching, descriptions (active.names), merges, duplicates, the read
// statistics and their per-process counter files, group.log.
#include "store/group_maint.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lib/nntp_wait.h"
#include "lib/str.h"
#include "newsdb/xover_file.h"
#include "tests/store/group_fixture.h"

namespace {

// What the server around the unit was asked.
struct maint_fake {
  int slave = 0;
  int io = 0;
  int usage = 0;
  int masks_reloaded = 0;
  time_t clock = 0;
};
maint_fake mf;

time_t fake_clock() { return mf.clock; }

// 2026-12-15 10:20:30 UTC, a Tuesday.
constexpr time_t TUESDAY = 1797330030;

}  // namespace

int slave_id() { return mf.slave; }
const char* chan_user(int) { return "fred"; }
const char* chan_ipname(int) { return "reader.example"; }
void io_count(int, long n) { mf.io += static_cast<int>(n); }
void usage_count(int, long reads, long, long) { mf.usage += static_cast<int>(reads); }
void feed_masks_reload() { mf.masks_reloaded++; }

namespace {

class Maint : public GroupTest {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    mf = maint_fake{};
    mf.clock = TUESDAY;
    nntp_set_clock(fake_clock);
    again("");
  }
  void TearDown() override {
    group_maint_reset();
    nntp_set_clock(nullptr);
  }
  // A fresh table and unit state with these settings.
  void again(const std::string& settings) {
    group_maint_reset();
    fresh(settings);
  }
  int g(const char* name) { return group_find(name); }
};

// ---- Counting reads ----------------------------------------------------------

TEST_F(Maint, ReadsAreCounted) {
  struct Case {
    const char* settings;
    int nouse;
    int life_before;
    long size;
    int reads, read_bytes, life;
    char cached;
  };
  const Case cases[] = {
      {"LIFE 7\n", 0, 0, 250, 1, 2, 7, 'c'},
      {"LIFE 7\n", 0, 20, 99, 1, 0, 20, 'c'},  // a longer life is kept
      {"", 0, 0, 1000, 1, 10, 0, 'c'},
      // Not counted for the group, still for the channel.
      {"LIFE 7\n", 1, 0, 250, 0, 0, 0, 'n'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.settings) + std::to_string(c.nouse));
    again(c.settings);
    mf.io = mf.usage = 0;
    load("a.b 9 5 y n 0 " + std::to_string(c.life_before) + " 5\n");
    group_nouse(c.nouse);
    EXPECT_EQ(group_use(3, g("a.b"), 7, c.size), 1);
    group_nouse(0);
    const group_rec* r = rec("a.b");
    EXPECT_EQ(r->reads, c.reads);
    EXPECT_EQ(r->read_bytes, c.read_bytes);
    EXPECT_EQ(r->life, c.life);
    EXPECT_EQ(r->cached, c.cached);
    EXPECT_EQ(mf.io, 1);
    EXPECT_EQ(mf.usage, 1);
    EXPECT_EQ(has_log("Use not logged as article referred by MSG ID a.b:7"), c.nouse == 1);
  }
}

TEST_F(Maint, UsageLogPerDayAndSlave) {
  again("LOGUSE true\n");
  load("a.b 9 5 y c\n");
  group_use(1, g("a.b"), 6, 1234);
  EXPECT_STREQ(uselog_name(), "u_20261215.log");
  group_used_flush();
  EXPECT_EQ(read_file(logdir("u_20261215.log")),
            "20261215/10:20:30/fred/reader.example/a.b/6/1234\n");

  // After the flush the next read opens the file of its own day.
  mf.clock += 86400;
  group_use(1, g("a.b"), 7, 0);
  group_used_flush();
  EXPECT_EQ(read_file(logdir("u_20261216.log")),
            "20261216/10:20:30/fred/reader.example/a.b/7/0\n");

  mf.slave = 3;
  EXPECT_STREQ(uselog_name(), "u_20261216.log_3");
  group_use(1, g("a.b"), 8, 0);
  group_used_flush();
  EXPECT_NE(read_file(logdir("u_20261216.log_3")).find("/a.b/8/0\n"), std::string::npos);

  // Without LOGUSE nothing is written.
  again("");
  load("a.b 9 5 y c\n");
  mf.clock += 86400;
  group_use(1, g("a.b"), 9, 0);
  group_used_flush();
  EXPECT_FALSE(file_present(logdir("u_20261217.log")));
}

// ---- Aging ------------------------------------------------------------------------

TEST_F(Maint, ReadKeepsGroupCachedForLifeDays) {
  again("LIFE 7\n");
  load("a.b 9 5 y n 0 0 5\nc.d 9 5 y c 0 1 5\n");
  group_use(0, g("a.b"), 5, 0);
  for (int day = 1; day <= 7; day++) {
    SCOPED_TRACE(day);
    mf.clock += 86400;
    group_age();
    EXPECT_EQ(rec("a.b")->life, 7 - day);
    EXPECT_EQ(iscached(g("a.b")), day < 7);
    EXPECT_EQ(rec("a.b")->idle_days, day);
    // Life 1 goes at the first aging.
    EXPECT_FALSE(iscached(g("c.d")));
  }
  EXPECT_TRUE(has_log("group: Un-Caching group (a.b)"));
  EXPECT_TRUE(has_log("group: Un-Caching group (c.d)"));
  // The group file was written with the new lives.
  EXPECT_NE(active().find("a.b 9 5 y n 0 0 5 0 0 0 1 100 7\n"), std::string::npos) << active();
}

TEST_F(Maint, AgingRemovesUnusedOverview) {
  again("XOVER_DAYS 5\n");
  load("a.b 9 5 y c 0 0 5 0 0 0 1 5 0\nc.d 9 5 y c 0 0 5 0 0 0 2 4 0\n"
       "e.f 9 5 y c 0 0 5 0 0 0 3 100 0\n");
  std::vector<std::string> paths;
  for (const char* name : {"a.b", "c.d"}) {
    std::string p = xover_file(g(name));
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::ofstream(p) << "1\tx\n";
    paths.push_back(p);
  }
  group_age();
  EXPECT_FALSE(file_present(paths[0]));
  EXPECT_TRUE(file_present(paths[1]));
  EXPECT_TRUE(has_log("Removing old .xov file {" + paths[0] + "}"));
  EXPECT_EQ(rec("a.b")->xover_age, 6);
  EXPECT_EQ(rec("c.d")->xover_age, 5);
  EXPECT_EQ(rec("e.f")->xover_age, 100);  // never above 100
  EXPECT_FALSE(isxover(g("a.b")));
}

TEST_F(Maint, UncacheShortLived) {
  struct Case {
    const char* settings;
    int life;
    bool uncached;
  };
  const Case cases[] = {
      {"", 29, true}, {"", 30, false}, {"LIFE 7\n", 10, true}, {"LIFE 7\n", 11, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.settings) + std::to_string(c.life));
    again(c.settings);
    load("a.b 9 5 y c 0 " + std::to_string(c.life) + " 5\nn.c 9 5 y n 0 1 5\n");
    group_uncache_short_lived();
    EXPECT_EQ(!iscached(g("a.b")), c.uncached);
    EXPECT_EQ(rec("a.b")->life, c.uncached ? 0 : c.life);
    EXPECT_TRUE(has_log(std::string("group: Uncached ") + (c.uncached ? "1" : "0") +
                        " groups due to suck_maxcache being exceeded"));
  }
}

TEST_F(Maint, SortFlagsClearedOnTuesdaysOnly) {
  for (int day = 0; day < 7; day++) {
    SCOPED_TRACE(day);
    again("");
    load("a.b 9 5 y c\n");
    setxsort(g("a.b"), 1);
    mf.clock = TUESDAY + day * 86400;
    xsort_flags_clear();
    EXPECT_EQ(getxsort(g("a.b")), day == 0 ? 0 : 1);
  }
}

TEST_F(Maint, CacheAll) {
  struct Case {
    int days, life;
  };
  for (const Case& c : {Case{0, 365}, Case{12, 12}}) {
    again("");
    load("a.b 9 5 y n\nc.d 9 5 m n 0 3\n");
    cacheall(c.days);
    for (const char* name : {"a.b", "c.d"}) {
      EXPECT_TRUE(iscachedreal(g(name)));
      EXPECT_EQ(rec(name)->life, c.life);
    }
    EXPECT_NE(active().find("c.d 9 5 m c 0 " + std::to_string(c.life)), std::string::npos);
  }
}

// ---- Descriptions -----------------------------------------------------------------------

TEST_F(Maint, DescriptionsReadAndRewritten) {
  dir.write("t_WORKAREA/active.names",
            "z.last\tThe last group\r\n"
            "a.first \t   Leading blanks go\n"
            "no.desc\n"
            "no.desc2\t  \n"
            "gone.group\tNot in the table\n");
  load("a.first 9 5 y c\nno.desc 9 5 y c\nz.last 9 5 y c\nno.desc2 9 5 y c\n");
  EXPECT_STREQ(group_description(g("a.first")), "Leading blanks go");
  EXPECT_STREQ(group_description(g("z.last")), "The last group");
  EXPECT_EQ(group_description(g("no.desc")), nullptr);
  EXPECT_EQ(group_description(g("no.desc2")), nullptr);
  EXPECT_EQ(group_description(-1), nullptr);

  EXPECT_EQ(group_description_line("a.first"), -1);
  EXPECT_EQ(group_description_set("unknown.group\tx"), -1);
  EXPECT_EQ(group_description_set("no.desc\tNow described"), g("no.desc"));
  group_set_description(g("z.last"), "Changed");

  // Group order; the line of the group not in the table is dropped.
  active_names_write();
  EXPECT_EQ(read_file(work("active.names")),
            "a.first\tLeading blanks go\nno.desc\tNow described\nz.last\tChanged\n");
  EXPECT_TRUE(has_log("Writing active.names file done"));
}

TEST_F(Maint, DescriptionsMissingFileAndReader) {
  load("a.b 9 5 y c\n");
  EXPECT_TRUE(has_log("not serious"));
  EXPECT_EQ(group_description(g("a.b")), nullptr);
  // Nothing changed: nothing written.
  active_names_write();
  EXPECT_FALSE(file_present(work("active.names")));

  group_set_description(g("a.b"), "Set by a reader");
  fake.reader = 1;
  active_names_write();
  EXPECT_FALSE(file_present(work("active.names")));
  fake.reader = 0;
  active_names_write();
  EXPECT_EQ(read_file(work("active.names")), "a.b\tSet by a reader\n");
}

TEST_F(Maint, DescriptionsReachTheFullGroupWrite) {
  load("a.b 9 5 y c\n");
  group_set_description(g("a.b"), "Written with active.dat");
  group_save();
  EXPECT_EQ(read_file(work("active.names")), "a.b\tWritten with active.dat\n");
}

// ---- Merging and duplicates -------------------------------------------------------------

TEST_F(Maint, MergeAddsNewAcceptedGroups) {
  load("old.group 9 5 y c\n");
  fake.me_refuses.insert("refused.group");
  dir.write("t_WORKAREA/active.add",
            "new.plain\n"
            "new.full 30 10 m c 0\n"
            "new.short 30 10 y c\n"
            "old.group 99 1 y c 0\n"
            "refused.group\n" +
                std::string(80, 'x') + "\n\n");
  group_merge("");
  int plain = g("new.plain");
  ASSERT_GE(plain, 0);
  EXPECT_EQ(getstart_raw(plain), getend(plain) + 1);
  // A line without the marks: nothing held yet above its high mark.
  int short_line = g("new.short");
  ASSERT_GE(short_line, 0);
  EXPECT_EQ(getend(short_line), 30);
  EXPECT_EQ(getstart_raw(short_line), 31);
  int full = g("new.full");
  ASSERT_GE(full, 0);
  EXPECT_EQ(getend(full), 30);
  EXPECT_EQ(getstart_raw(full), 10);
  EXPECT_TRUE(ismod(full));
  EXPECT_LT(g("refused.group"), 0);
  EXPECT_LT(g(std::string(80, 'x').c_str()), 0);
  EXPECT_EQ(getend(g("old.group")), 9);
  EXPECT_TRUE(has_log("Adding group {new.plain}"));
  EXPECT_TRUE(has_log("Skipping group that doesnt' match me feed (refused.group)"));
  EXPECT_EQ(mf.masks_reloaded, 1);

  // Another file of the work area by name.
  dir.write("t_WORKAREA/more.add", "more.group\n");
  group_merge("more.add");
  EXPECT_GE(g("more.group"), 0);
}

TEST_F(Maint, MergeStaysInTheWorkArea) {
  load("a.b 9 5 y c\n");
  std::string outside = dir.write("outside.add", "outside.group\n");
  for (const std::string& name : {outside, std::string("../outside.add"), std::string("..")}) {
    SCOPED_TRACE(name);
    group_merge(name.c_str());
    EXPECT_LT(g("outside.group"), 0);
  }
  EXPECT_EQ(mf.masks_reloaded, 0);
  group_merge("missing.add");
  EXPECT_TRUE(has_log("Couldn't open"));
}

TEST_F(Maint, NodupRemovesTheLaterOfTwoCases) {
  load("Comp.Lang 9 5 y c\nother.group 9 5 y c\n");
  // Added behind the table's back, as an old file could hold it.
  int first = g("comp.lang");
  int second = gtab.ngroups;
  static group_rec copy;
  copy = *gtab.recs[first];
  copy.name = "comp.lang";
  gtab.recs[second] = &copy;
  gtab.ngroups++;
  group_hash_add("comp.lang", second);

  EXPECT_EQ(nodup(), 1);
  EXPECT_EQ(gtab.recs[second]->status, 'g');
  EXPECT_EQ(gtab.recs[first]->status, 'y');
  EXPECT_TRUE(has_log("Duplicate group deleted {comp.lang}"));
  EXPECT_EQ(nodup(), 0);
}

TEST_F(Maint, NodupKeepsAGroupRemovedAndAddedAgain) {
  load("a.b 9 5 y c\n");
  removenow(g("a.b"));
  int back = groupadd("a.b 9 5 y c");
  ASSERT_GE(back, 0);
  EXPECT_EQ(nodup(), 0);
  EXPECT_EQ(gtab.recs[back]->status, 'y');
  EXPECT_EQ(g("a.b"), back);
}

// ---- Read statistics -------------------------------------------------------------------

// The group names of a report section, in order.
std::vector<std::string> names_in(const std::string& text) {
  std::vector<std::string> names;
  size_t pos = 0;
  while ((pos = text.find("\r\n", pos)) != std::string::npos) {
    pos += 2;
    size_t end = text.find("\r\n", pos);
    if (end == std::string::npos) break;
    std::string line = text.substr(pos, end - pos);
    if (line.size() > 39 && line.find("Group    NRead") == std::string::npos &&
        line.find("Top 40") == std::string::npos) {
      size_t start = line.find_first_not_of(' ');
      names.push_back(line.substr(start, line.find(' ', start) - start));
    }
  }
  return names;
}

TEST_F(Maint, StatsGroupsLists) {
  std::string lines;
  for (int i = 0; i < 45; i++) lines += "g" + std::to_string(i) + ".x 9 5 y c\n";
  lines += "dead.x 9 5 d c\n";
  load(lines);
  for (int i = 0; i < 45; i++) {
    rec(("g" + std::to_string(i) + ".x").c_str())->reads = i + 1;
    rec(("g" + std::to_string(i) + ".x").c_str())->received = 100 - i;
  }
  rec("dead.x")->reads = 1000;
  rec("g3.x")->read_bytes = 25;

  std::string text = str_data(stats_groups(""));
  ASSERT_EQ(text.rfind("Top 40 groups sorted by number of articles read\r\n"
                       "                                  Group    NRead      KBytes-Read "
                       "Received\r\n",
                       0),
            0u);
  size_t second = text.find("\r\nTop 40 groups sorted by kbytes received since startup\r\n");
  ASSERT_NE(second, std::string::npos);
  std::vector<std::string> reads = names_in(text.substr(0, second));
  std::vector<std::string> received = names_in(text.substr(second));
  // The deleted group takes the first place but is not shown.
  ASSERT_EQ(reads.size(), 39u);
  EXPECT_EQ(reads[0], "g44.x");
  EXPECT_EQ(received.size(), 40u);
  EXPECT_EQ(received[0], "g0.x");
  char row[100];
  std::snprintf(row, sizeof row, "%39s  %7d  %9.0fk %9.0fk\r\n", "g3.x", 4, 2.5, 9.7);
  EXPECT_NE(text.find(row), std::string::npos);

  text = str_data(stats_groups("*"));
  second = text.find("received");
  EXPECT_EQ(names_in(text.substr(0, second)).size(), 45u);
  EXPECT_EQ(names_in(text.substr(second)).size(), 45u);

  // A pattern shows its groups in both lists, also those below the top 40.
  text = str_data(stats_groups("g44.x,g43.x"));
  second = text.find("received");
  EXPECT_EQ(names_in(text.substr(0, second)), (std::vector<std::string>{"g44.x", "g43.x"}));
  EXPECT_EQ(names_in(text.substr(second)), (std::vector<std::string>{"g43.x", "g44.x"}));

  stats_groups_clear();
  EXPECT_EQ(rec("g3.x")->reads, 0);
  EXPECT_EQ(rec("g3.x")->read_bytes, 0);
  EXPECT_EQ(rec("g3.x")->received, 0);
}

TEST_F(Maint, ReadCountersOfAllProcesses) {
  again("SLAVE_N 2\n");
  load("a.b 9 5 y c 0 0 0 0 0 0 7\nc.d 9 5 y c 0 0 0 0 0 0 8\n");
  // Slave 1 read a.b three times.
  mf.slave = 1;
  rec("a.b")->reads = 3;
  rec("a.b")->read_bytes = 30;
  ASSERT_EQ(nread_write(), 1);
  EXPECT_EQ(read_file(work("nread_1.dat")).size(), 12u);
  std::string raw = read_file(work("nread_1.dat"));
  EXPECT_EQ(raw, std::string("\3\0\0\0\36\0\0\0\7\0\0\0", 12));

  // The master read each group once.
  mf.slave = 0;
  rec("a.b")->reads = 1;
  rec("a.b")->read_bytes = 0;
  rec("c.d")->reads = 1;
  std::string text = str_data(stats_groups(""));
  char row[100];
  std::snprintf(row, sizeof row, "%39s  %7d  %9.0fk", "a.b", 4, 3.0);
  EXPECT_NE(text.find(row), std::string::npos);
  // Afterwards the master's own counts again.
  EXPECT_EQ(rec("a.b")->reads, 1);
  EXPECT_EQ(rec("c.d")->reads, 1);

  // A record of a gid nobody holds is passed over.
  dir.write("t_WORKAREA/nread_1.dat", std::string("\5\0\0\0\0\0\0\0\77\0\0\0", 12));
  nread_merge();
  EXPECT_EQ(rec("a.b")->reads, 1);
  nread_reset();
}

TEST_F(Maint, HourlyCounterWrite) {
  load("a.b 9 5 y c\n");
  rec("a.b")->reads = 2;
  nread_hourly();
  EXPECT_TRUE(file_present(work("nread_0.dat")));
  std::filesystem::remove(work("nread_0.dat"));
  mf.clock += 3599;
  nread_hourly();
  EXPECT_FALSE(file_present(work("nread_0.dat")));
  mf.clock += 1;
  nread_hourly();
  EXPECT_TRUE(file_present(work("nread_0.dat")));
}

// ---- group.log and the status line --------------------------------------------------------

TEST_F(Maint, GroupLog) {
  dir.write("t_WORKAREA/group.log", "old line\n");
  group_log("%s:%d rmgroup %s\n", "x.cpp", 12, "a.b");
  EXPECT_EQ(read_file(work("group.log")), "old line\nx.cpp:12 rmgroup a.b\n");

  // A file over 1,000,000 bytes starts anew at the first opening.
  group_maint_reset();
  dir.write("t_WORKAREA/group.log", std::string(1000001, 'x'));
  group_log("fresh\n");
  EXPECT_EQ(read_file(work("group.log")), "fresh\n");
}

TEST_F(Maint, StatusLine) {
  load("a.b 9 5 y c 0 0 5 0 0 0 3 0 0\nc.d 9 5 y n 0 0 5 0 0 0 9 100 0\ne.f 9 5 d c\n");
  gtab.start_time = mf.clock - (2 * 86400 + 5 * 3600 + 10);
  std::string line = group_status_line();
  EXPECT_EQ(line.substr(0, line.find("XOver Cache")),
            "Groups Xover 1 0MB, Cached 1 of 3, GID 10,  Uptime 2 day(s) 5 hour(s), ");
  EXPECT_EQ(line.substr(line.size() - 4), "%\r\n\n");
}

}  // namespace
