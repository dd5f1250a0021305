// Disk-use accounting: the running count, its file in both forms, and the
// expire step size.
#include "store/diskuse.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/config.h"
#include "lib/log.h"
#include "store/db_bucket.h"
#include "tests/support/test_config.h"
#include "tests/support/tmpdir.h"

namespace {
// Drives one process-wide count through diskuse_set and diskuse_add, then checks it through
// diskuse_get, the file left by diskuse_sync and the captured log. log_to_listeners and is_reader
// stand outside the unnamed namespace so that the linked store code finds them. The count outlives
// a test, so those that need a known start set it themselves.
std::vector<std::string> log_lines;
int test_reader = 0;
}  // namespace
void log_to_listeners(const char* line) { log_lines.emplace_back(line); }
int is_reader() { return test_reader; }

namespace {

struct diskuse_test : ::testing::Test {
  temp_dir dir;
  void SetUp() override {
    log_level_set_value(L_INFO);
    setup("");
  }
  // The flag is global: left at 1, it would make later tests run as readers, which never write the
  // file.
  void TearDown() override { test_reader = 0; }
  void setup(const std::string& extra) {
    test_config(dir, extra);
    db_read_areas();
    log_lines.clear();
  }
  std::string file() const { return read_file(dir.file("t_WORKAREA/diskuse.dat")); }
  bool logged(const std::string& text) const {
    for (const std::string& l : log_lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
};

// The writing process reads the file once, at start: this test comes first.
TEST_F(diskuse_test, ReadsTheOlderFormInHundredsOfBytes) {
  dir.write("t_WORKAREA/diskuse.dat", "123456789\n");
  // 123456789 * 100 = 12345678900 bytes, returned in whole thousands.
  EXPECT_EQ(12345678, diskuse_get());
}

TEST_F(diskuse_test, AReaderReadsTheFileButNeverWritesIt) {
  dir.write("t_WORKAREA/diskuse.dat", "MEGS 5 BYTES 250000\n");
  test_reader = 1;
  // 5 * 1000 + 250000 / 1000 = 5250.
  EXPECT_EQ(5250, diskuse_get());
  diskuse_add(5000000);
  diskuse_sync();
  EXPECT_EQ("MEGS 5 BYTES 250000\n", file());
}

TEST_F(diskuse_test, CarriesBytesIntoMegs) {
  struct Case {
    long add1, add2;
    const char* line;
    long thousands;
  };
  // Bytes carry only above a million: 1000000 stays as it is, while 999999 + 2 gives 1 and 1.
  // Taking 600000 from 2500000 borrows from megs and leaves 1 and 900000.
  const Case cases[] = {
      {999999, 2, "megs 1 bytes 1\n", 1000},
      {1000000, 0, "megs 0 bytes 1000000\n", 1000},
      {2500000, -600000, "megs 1 bytes 900000\n", 1900},
      {3000001, 0, "megs 3 bytes 1\n", 3000},
  };
  diskuse_get();
  for (const Case& c : cases) {
    diskuse_set(0);
    diskuse_add(c.add1);
    diskuse_add(c.add2);
    diskuse_sync();
    EXPECT_EQ(c.line, file()) << c.add1 << " " << c.add2;
    EXPECT_EQ(c.thousands, diskuse_get());
  }
}

TEST_F(diskuse_test, FreeingMoreThanCountedResetsToZero) {
  diskuse_get();
  diskuse_set(0);
  diskuse_add(500);
  // 500 - 2000000 is -2 megs and 500 bytes, hence the -2 in the log.
  diskuse_add(-2000000);
  EXPECT_TRUE(logged("diskuse: resetting megs to zero -2"));
  EXPECT_EQ(0, diskuse_get());
  diskuse_set(25);  // units of 100 bytes
  diskuse_sync();
  EXPECT_EQ("megs 0 bytes 2500\n", file());
}

TEST_F(diskuse_test, ExpireStepsFromTheSpoolSize) {
  // This must be the program's first call of expire_chunk_size, or an earlier setting would decide
  // the size.
  setup("DISKSPACE 2000\n");
  EXPECT_EQ(60000, expire_chunk_size());
  setup("DISKSPACE 100\n");
  EXPECT_EQ(60000, expire_chunk_size());  // fixed at the first call
}

}  // namespace
