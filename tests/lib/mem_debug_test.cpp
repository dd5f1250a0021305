// The allocator in its debug mode: this program's configuration hook says
// "debug_mem true", so every small block is in the block table.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>

#include "lib/mem.h"
#include "tests/support/log_capture.h"
#include "tests/support/tmpdir.h"

int debug_mem_setting() { return 1; }

namespace {

TEST(MemDebug, ModeIsOnAndCheckPassesOnGoodBlocks) {
  EXPECT_EQ(mem_debug_mode(), 1);
  void* a = mem_alloc(5, MK_LIB, "t", 1);
  void* b = mem_alloc(3000, MK_LIB, "t", 2);
  EXPECT_EQ(mem_check(), 1);
  EXPECT_EQ(mem_check_block(a, "t"), 1);
  mem_free(a, MK_LIB, "t", 3);
  mem_free(b, MK_LIB, "t", 4);
}

TEST(MemDebug, DamagedSmallBlockStopsCheck) {
  log_capture log;
  // EXPECT_EXIT runs the block in a child process, so the damage and the abort stay there and the
  // parent reads the log afterwards. Copying 6 bytes of "eeeee" fills the 5 requested ones and
  // puts the terminating NUL on the first byte behind them.
  EXPECT_EXIT(
      {
        auto* p = static_cast<char*>(mem_alloc(5, MK_LIB, "damage.c", 9));
        std::memcpy(p, "eeeee", 6);
        mem_check();
      },
      ::testing::KilledBySignal(SIGABRT), "");
  // The report names the place of the allocation, damage.c:9, not the place of the check.
  EXPECT_TRUE(std::regex_search(log.text(), std::regex("mem: Corruption at \\[[0-9]+\\] damage.c:9")));
}

TEST(MemDebug, CheckBlockNamesTheDamagedTailByte) {
  struct Case {
    int offset;
    const char* word;
  };
  // Offsets count from the first byte past the 8 requested: offset 0 is p[8] and loses cMagic2,
  // offset 3 is p[11] and loses cMagic5.
  const Case cases[] = {{0, "cMagic2"}, {1, "cMagic3"}, {2, "cMagic4"}, {3, "cMagic5"}};
  for (const Case& c : cases) {
    auto* p = static_cast<char*>(mem_alloc(8, MK_LIB, "t", 1));
    char saved = p[8 + c.offset];
    p[8 + c.offset] = 'Q';
    log_capture log;
    EXPECT_EQ(mem_check_block(p, "t"), 0);
    std::string err = log.text();
    EXPECT_NE(err.find(std::string("mem: ") + c.word + " lost"), std::string::npos) << err;
    // The byte goes back before the free, which checks the tail as well and would abort the test
    // program.
    p[8 + c.offset] = saved;
    mem_free(p, MK_LIB, "t", 2);
  }
}

TEST(MemDebug, LargeBlockTailIsLeftToFree) {
  // mem_check does not look at the tail of blocks over 2000 bytes...
  auto* p = static_cast<char*>(mem_alloc(3000, MK_LIB, "t", 1));
  char saved = p[3000];
  p[3000] = 'Q';
  EXPECT_EQ(mem_check_block(p, "t"), 1);
  EXPECT_EQ(mem_check(), 1);
  // ...but the free does.
  log_capture log;
  EXPECT_EXIT(mem_free(p, MK_LIB, "t", 2), ::testing::KilledBySignal(SIGABRT), "");
  EXPECT_NE(log.text().find("Magic2 lost"), std::string::npos);
  // The aborted free happened in the child's copy of memory. Here the block is still allocated and
  // still damaged, so it is mended before it is freed.
  p[3000] = saved;
  mem_free(p, MK_LIB, "t", 3);
}

TEST(MemDebug, SelfTestDies) {
  log_capture log;
  EXPECT_EXIT(memdebug_die(), ::testing::KilledBySignal(SIGABRT), "");
  EXPECT_NE(log.text().find("mem: cMagic2 lost"), std::string::npos);
}

TEST(MemDebug, AllocationTraceIsWritten) {
  temp_dir dir;
  std::string here = std::filesystem::current_path().string();
  ASSERT_EQ(chdir(dir.path.c_str()), 0);
  // Closing the trace first makes the next allocation open mem1.log in the directory just entered;
  // the close after it completes the file for reading.
  mem_trace_close();
  void* p = mem_alloc(77, MK_LIB, "trace.c", 42);
  mem_trace_close();
  std::string trace = read_file(dir.file("mem1.log"));
  EXPECT_NE(trace.find(" 77 trace.c:42\n"), std::string::npos) << trace;
  mem_free(p, MK_LIB, "t", 1);
  ASSERT_EQ(chdir(here.c_str()), 0);
}

}  // namespace
