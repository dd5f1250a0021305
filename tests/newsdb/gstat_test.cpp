// Statistics series: flushed per-second values, series ids shared through
// gstat.nam, compaction by age, and appends from several processes while
// one of them compacts.
#include "newsdb/gstat.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "store/le_bytes.h"
#include "tests/support/tmpdir.h"

namespace {

time_t fake_now = 1000000;
time_t fake_clock() { return fake_now; }

std::vector<std::string> messages;
void capture(const char* format, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  messages.push_back(buf);
}

struct rec {
  int32_t time, id, value, mark;
  bool operator==(const rec&) const = default;
};

std::vector<rec> records(const std::string& path) {
  std::string bytes = read_file(path);
  std::vector<rec> out;
  auto p = reinterpret_cast<const unsigned char*>(bytes.data());
  for (size_t off = 0; off + 16 <= bytes.size(); off += 16)
    out.push_back(rec{le_get32(p + off), le_get32(p + off + 4), le_get32(p + off + 8),
                      le_get32(p + off + 12)});
  return out;
}

void write_records(const std::string& path, const std::vector<rec>& rs) {
  std::string bytes;
  for (const rec& r : rs) {
    unsigned char b[16];
    le_put32(b, r.time);
    le_put32(b + 4, r.id);
    le_put32(b + 8, r.value);
    le_put32(b + 12, r.mark);
    bytes.append(reinterpret_cast<char*>(b), 16);
  }
  FILE* f = std::fopen(path.c_str(), "wb");
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

class Gstat : public ::testing::Test {
 protected:
  temp_dir dir;
  std::string base = dir.file("gstat");
  void SetUp() override {
    gstat_reset();
    messages.clear();
    fake_now = 1000000;
    gstat_set_clock(fake_clock);
    gstat_init(base.c_str(), capture);
  }
  void TearDown() override {
    gstat_set_clock(nullptr);
    gstat_reset();
  }
  std::string dat() { return base + ".dat"; }
};

TEST_F(Gstat, InitLogsAndNothingRunsBeforeIt) {
  EXPECT_EQ(messages, std::vector<std::string>{"Gstat initialized\n"});
  gstat_reset();
  gstat_sample("Busy %", 10);
  gstat_flush();
  EXPECT_FALSE(file_present(dat()));
}

TEST_F(Gstat, FlushWritesSumPerSecondSinceLastFlush) {
  struct Case {
    const char* what;
    time_t flush_after;  // seconds from the previous flush
    long value;
    int32_t written;
  };
  const Case cases[] = {
      {"ten seconds", 10, 50, 5},
      {"at once divides by one", 0, 50, 50},
      {"beyond 32 bits clamps", 1, 5000000000L, INT32_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    gstat_flush();  // starts the span
    std::remove(dat().c_str());
    gstat_sample("Total Out bytes/s", c.value);
    fake_now += c.flush_after;
    gstat_flush();
    std::vector<rec> rs = records(dat());
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_EQ(rs[0], (rec{int32_t(fake_now), 0, c.written, -1}));
    fake_now += 100;
  }
  // A first sample flushed in the same second: the span starts at the sample.
  gstat_reset();
  gstat_init(base.c_str(), capture);
  std::remove(dat().c_str());
  gstat_sample("Fresh", 70);
  gstat_flush();
  ASSERT_EQ(records(dat()).size(), 1u);
  EXPECT_EQ(records(dat())[0].value, 70);
}

TEST_F(Gstat, RunningSumsAddUpInSixtyFourBits) {
  gstat_flush();
  for (int i = 0; i < 10; ++i) gstat_sample("Total Out bytes/s", 1000000000L);
  fake_now += 10;
  gstat_flush();
  ASSERT_EQ(records(dat()).size(), 1u);
  EXPECT_EQ(records(dat())[0].value, 1000000000);
}

TEST_F(Gstat, FiftySecondSumAndHundredFirstNameAreDropped) {
  for (int i = 0; i < 52; ++i) gstat_sample(("site" + std::to_string(i)).c_str(), 1);
  gstat_flush();
  std::vector<rec> rs = records(dat());
  ASSERT_EQ(rs.size(), size_t(GSTAT_SUMS_MAX));
  for (size_t i = 0; i < rs.size(); ++i) EXPECT_EQ(rs[i].id, int32_t(i));

  // gstat.nam full of another process's ids: no id for a new name.
  std::string nam;
  for (int i = 0; i < 100; ++i) nam += std::to_string(i) + ":other" + std::to_string(i) + "\n";
  gstat_reset();
  dir.write("gstat.nam", nam);
  gstat_init(base.c_str(), capture);
  EXPECT_EQ(gstat_series_id("other42"), 42);
  EXPECT_EQ(gstat_series_id("newcomer"), -1);
  EXPECT_EQ(read_file(base + ".nam"), nam);
}

TEST_F(Gstat, IdsAreSharedThroughTheNamesFile) {
  dir.write("gstat.nam", "0:Busy %\n2:Total In bytes/s\n");
  EXPECT_EQ(gstat_series_id("Total In bytes/s"), 1);  // table index
  int i = gstat_series_id("news.peer bytes/s");
  ASSERT_GE(i, 0);
  // Smallest free id.
  EXPECT_EQ(read_file(base + ".nam"), "0:Busy %\n2:Total In bytes/s\n1:news.peer bytes/s\n");
  gstat_sample("news.peer bytes/s", 3);
  gstat_flush();
  EXPECT_EQ(records(dat()).at(0).id, 1);
}

TEST_F(Gstat, CompactionMergesCoarsensAndDrops) {
  const int32_t newest = 1000000;
  std::vector<rec> in;
  // Series 3, appended in time order: far too old, 5000 s old in one 100 s
  // bucket, and two records of one time near the newest.
  in.push_back({newest - 250000, 3, 9, -1});
  in.push_back({newest - 5000, 3, 10, -1});
  in.push_back({newest - 4990, 3, 20, -1});
  in.push_back({newest - 4950, 3, 30, -1});
  in.push_back({newest, 3, 4, -1});
  in.push_back({newest, 3, 6, -1});
  // Series 0 written after 3 in the file: written first after compaction.
  in.push_back({newest + 5, 0, 7, -1});
  // A record of no series is dropped.
  in.push_back({newest, 100, 1, -1});
  write_records(dat(), in);
  gstat_compact();
  std::vector<rec> expect = {
      {newest + 5, 0, 7, -1},
      {newest - 5000, 3, 20, -1},
      {newest, 3, 10, -1},
  };
  EXPECT_EQ(records(dat()), expect);
  EXPECT_FALSE(file_present(base + ".tmp"));
}

TEST_F(Gstat, CompactionBucketsFollowOnAtTheSameStep) {
  // Samples every 4 s at 10 s steps: buckets start at the first sample and
  // step on by 10.
  std::vector<rec> in;
  for (int32_t t = 0; t <= 20; t += 4) in.push_back({500000 + t, 1, t, -1});
  write_records(dat(), in);
  gstat_compact();
  std::vector<rec> expect = {
      {500000, 1, (0 + 4 + 8) / 3, -1},
      {500010, 1, (12 + 16) / 2, -1},
      {500020, 1, 20, -1},
  };
  EXPECT_EQ(records(dat()), expect);
}

TEST_F(Gstat, MissingFileMakesCompactionReportAndDoNothing) {
  messages.clear();
  gstat_compact();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].rfind("Can't append to " + dat() + " ", 0), 0u) << messages[0];
  EXPECT_FALSE(file_present(dat()));
  EXPECT_FALSE(file_present(base + ".tmp"));
}

TEST_F(Gstat, AppendsFromOtherProcessesSurviveACompaction) {
  // Two children flush 90 samples each at distinct times while this
  // process compacts again and again; every sample is in the file after.
  gstat_series_id("a");
  gstat_series_id("b");
  write_records(dat(), {});
  const int rounds = 90;
  std::vector<pid_t> kids;
  for (int k = 0; k < 2; ++k) {
    pid_t pid = fork();
    if (pid == 0) {
      const char* name = k == 0 ? "a" : "b";
      for (int i = 0; i < rounds; ++i) {
        // Ten seconds apart and under 1000 s old: the compaction keeps each.
        fake_now = 1000000 + i * 10;
        gstat_sample(name, 10);
        gstat_flush();
      }
      _exit(0);
    }
    kids.push_back(pid);
  }
  for (int i = 0; i < 200; ++i) gstat_compact();
  for (pid_t p : kids) {
    int status = 0;
    waitpid(p, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  gstat_compact();
  std::map<int, int> per_series;
  for (const rec& r : records(dat())) per_series[r.id]++;
  EXPECT_EQ(per_series[0], rounds);
  EXPECT_EQ(per_series[1], rounds);
}

}  // namespace
