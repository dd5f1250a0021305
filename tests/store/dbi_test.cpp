// Index access modes: the block cache, the whole file in memory and the
// plain handle give the same file and the same reads.
#include "store/dbi.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "lib/hooks.h"
#include "tests/store/store_fixture.h"

namespace {

struct dbi_test : store_test {
  void TearDown() override {
    store_test::TearDown();
    select_mode(dbi_mode::block_cache);
    dbi_set_write_through(0);
  }
  // dbi.idx made anew and opened for writing in the mode, written through
  // or not: the handle, -1 when it could not be opened.
  int open_new(dbi_mode mode, int through) {
    select_mode(mode);
    dbi_set_write_through(through);
    std::string path = work("dbi.idx");
    std::filesystem::remove(path);
    return dbi_open(path.c_str(), "w+", 0, 0);
  }
};

// Record i: 20 bytes spelling its number.
std::string record(int i) {
  char r[21];
  std::snprintf(r, sizeof r, "rec%016d\n", i);
  return std::string(r, 20);
}

TEST_F(dbi_test, ChoosesTheModeFromTheSettings) {
  struct Case {
    int buffer;
    int map;
    dbi_mode want;
  };
  const Case cases[] = {{0, 0, dbi_mode::block_cache}, {-1, 0, dbi_mode::plain}, {-1, 1, dbi_mode::whole_file},
                        {1, 1, dbi_mode::block_cache}, {0, 1, dbi_mode::block_cache}};
  for (const Case& c : cases) {
    dbi_set_buffer(1);
    dbi_set_map(0);
    dbi_set_buffer(c.buffer);
    dbi_set_map(c.map);
    EXPECT_EQ(c.want, dbi_mode_selected()) << c.buffer << " " << c.map;
  }
}

TEST_F(dbi_test, EveryModeWritesAndReadsTheSameBytes) {
  constexpr int records = 6000;  // 120000 bytes: 15 cache blocks, 2 memory blocks
  std::string expected;
  for (int i = 0; i < records; i++) expected += record(i);
  expected.replace(20 * 4000, 20, record(-4000));
  expected += record(records);
  for (dbi_mode mode : {dbi_mode::block_cache, dbi_mode::whole_file, dbi_mode::plain}) {
    SCOPED_TRACE(static_cast<int>(mode));
    select_mode(mode);
    std::string path = work("dbi.idx");
    std::filesystem::remove(path);
    int h = dbi_open(path.c_str(), "w+", 0, 0);
    ASSERT_GE(h, 0);
    for (int i = 0; i < records; i++) ASSERT_EQ(20, dbi_write(h, record(i).data(), 20));
    ASSERT_EQ(1, dbi_seek(h, 20 * 4000, 0));
    ASSERT_EQ(20, dbi_write(h, record(-4000).data(), 20));
    ASSERT_EQ(1, dbi_seek(h, 0, 2));
    ASSERT_EQ(20, dbi_write(h, record(records).data(), 20));
    EXPECT_EQ(20 * (records + 1), dbi_len(h));
    char back[20];
    for (int i : {0, 399, 400, 4000, 5999, records}) {
      ASSERT_EQ(1, dbi_seek(h, 20L * i, 0));
      ASSERT_EQ(20, dbi_read(h, back, 20));
      EXPECT_EQ(expected.substr(20 * i, 20), std::string(back, 20)) << i;
    }
    ASSERT_EQ(1, dbi_seek(h, 0, 2));
    EXPECT_EQ(0, dbi_read(h, back, 20));
    ASSERT_EQ(1, dbi_close(h));
    EXPECT_TRUE(read_file(path) == expected);

    h = dbi_open(path.c_str(), "r", 0, 0);
    ASSERT_GE(h, 0);
    EXPECT_EQ(20 * (records + 1), dbi_len(h));
    ASSERT_EQ(1, dbi_seek(h, -20, 2));
    ASSERT_EQ(20, dbi_read(h, back, 20));
    EXPECT_EQ(record(records), std::string(back, 20));
    dbi_close(h);
  }
}

TEST_F(dbi_test, BlocksSharingASlotAreWrittenBackAndReadAgain) {
  select_mode(dbi_mode::block_cache);
  std::string path = work("dbi.idx");
  int h = dbi_open(path.c_str(), "w+", 0, 0);
  ASSERT_GE(h, 0);
  int slots = static_cast<int>(dbf_buffer_bytes() / FX_BLOCK);
  ASSERT_GT(slots, 0);
  int64_t a = 3L * FX_BLOCK, b = (3L + slots) * FX_BLOCK;
  ASSERT_EQ(1, dbi_seek(h, a, 0));
  ASSERT_EQ(20, dbi_write(h, record(3).data(), 20));
  ASSERT_EQ(1, dbi_seek(h, b, 0));
  ASSERT_EQ(20, dbi_write(h, record(33).data(), 20));
  char back[20];
  ASSERT_EQ(1, dbi_seek(h, a, 0));
  ASSERT_EQ(20, dbi_read(h, back, 20));
  EXPECT_EQ(record(3), std::string(back, 20));
  ASSERT_EQ(1, dbi_seek(h, b, 0));
  ASSERT_EQ(20, dbi_read(h, back, 20));
  EXPECT_EQ(record(33), std::string(back, 20));
  ASSERT_EQ(1, dbi_close(h));
  std::string file = read_file(path);
  ASSERT_EQ(static_cast<size_t>(b + 20), file.size());  // the last block only up to the length
  EXPECT_EQ(record(3), file.substr(a, 20));
  EXPECT_EQ(record(33), file.substr(b, 20));
}

TEST_F(dbi_test, ChoosesTheNumberOfCacheBlocks) {
  struct Case {
    const char* config;
    int asked;
    int want;
  };
  const Case cases[] = {
      {"DISKSPACE 5000\n", 0, 100},
      {"DISKSPACE 25000\n", 0, 500},
      {"DISKSPACE 8000\n", 0, 300},
      {"DISKSPACE 1000\n", 0, 10},
      {"DISKSPACE 1000\nDISKSPACE2 4000\n", 0, 300},
      {"DISKSPACE 1000\nDISKSPACE3 4000\n", 0, 500},
      {"DISKSPACE 1000\nDISKSPACE4 4000\n", -3, 500},
      {"", 5000, 999},
      {"", 37, 37},
  };
  for (const Case& c : cases) {
    configure(c.config);
    dbi_set_nbuffer(c.asked);
    EXPECT_EQ(c.want, dbi_nbuffer()) << c.config << c.asked;
    if (c.asked <= 0) {
      EXPECT_TRUE(logged("Auto setting index_nbuffer " + std::to_string(c.want)));
    }
  }
  dbi_set_nbuffer(10);
}

TEST_F(dbi_test, AnIndexTooLongForMemoryIsNeverTakenInPart) {
  std::string path = work("dbi.idx");
  dir.write("t_WORKAREA/dbi.idx", "");
  int64_t length = static_cast<int64_t>(DBI_MAP_BLOCK) * DBI_MAP_BLOCKS + 20;
  std::filesystem::resize_file(path, static_cast<uintmax_t>(length));  // sparse
  select_mode(dbi_mode::whole_file);
  int h = dbi_open(path.c_str(), "r+", 0, 0);
  ASSERT_GE(h, 0);
  EXPECT_TRUE(logged("using the block cache"));
  EXPECT_EQ(dbi_mode::block_cache, dbi_mode_selected());
  EXPECT_EQ(length, dbi_len(h));
  char back[20];
  ASSERT_EQ(1, dbi_seek(h, -20, 2));
  EXPECT_EQ(20, dbi_read(h, back, 20));
  dbi_close(h);
}

TEST_F(dbi_test, WholeFileFlushWritesAtMostTenBlocksAPass) {
  select_mode(dbi_mode::whole_file);
  std::string path = work("dbi.idx");
  int h = dbi_open(path.c_str(), "w+", 0, 0);
  ASSERT_EQ(50, h);
  std::string data(12 * DBI_MAP_BLOCK + 50000, 'x');
  ASSERT_EQ(static_cast<long>(data.size()), dbi_write(h, data.data(), static_cast<long>(data.size())));
  ASSERT_EQ(1, dbi_flush(h));
  EXPECT_EQ(10u * DBI_MAP_BLOCK, std::filesystem::file_size(path));
  ASSERT_EQ(1, dbi_flush(h));
  EXPECT_EQ(data.size(), std::filesystem::file_size(path));
  EXPECT_EQ(1, dbi_map_writeback());  // nothing left to write
  ASSERT_EQ(1, dbi_close(h));
  EXPECT_TRUE(read_file(path) == data);
}

TEST_F(dbi_test, WriteThroughHandsEachWriteToTheFileAtTheNextFlush) {
  // What a flush gives the system is what was written, never whole blocks;
  // another descriptor sees it at once.
  for (dbi_mode mode : {dbi_mode::block_cache, dbi_mode::whole_file}) {
    int h = open_new(mode, 1);
    ASSERT_GE(h, 0);
    std::string path = work("dbi.idx");
    std::string data(12 * DBI_MAP_BLOCK + 50000, 'x');
    ASSERT_EQ(static_cast<long>(data.size()), dbi_write(h, data.data(), static_cast<long>(data.size())));
    ASSERT_EQ(1, dbi_seek(h, 40, 0));
    ASSERT_EQ(20, dbi_write(h, record(7).data(), 20));
    ASSERT_EQ(1, dbi_flush(h));
    std::string file = read_file(path);
    ASSERT_EQ(data.size(), file.size()) << static_cast<int>(mode);
    EXPECT_EQ(record(7), file.substr(40, 20));
    char back[20];
    ASSERT_EQ(1, dbi_seek(h, 40, 0));
    ASSERT_EQ(20, dbi_read(h, back, 20));  // the cached copy agrees
    EXPECT_EQ(record(7), std::string(back, 20));
    if (mode == dbi_mode::whole_file) {
      EXPECT_EQ(1, dbi_map_writeback());  // no block left dirty
    }
    ASSERT_EQ(1, dbi_close(h));
    EXPECT_TRUE(read_file(path) == file);
  }
}

}  // namespace

// A file cut shorter under the writer, by any amount, is noticed before the
// next write from the last bytes the writer put at its end, read through the
// shared mapping; so is one cut and grown back with zeros. The writer's own
// rewrites of its last record, and a file opened again as it now is, are
// not a cut. Without write-through nothing is known of the file's end.
TEST_F(dbi_test, AFileCutShorterUnderTheWriterIsNoticed) {
  const long whole = 300 * 20;
  struct Case {
    const char* what;
    long cut_to;      // -1: not cut
    bool grown_back;  // then extended with zeros to its old length
    bool noticed;
  } cases[] = {
      {"not cut", -1, false, false},       {"to half", whole / 2, false, true},
      {"by 2007 bytes", whole - 2007, false, true}, {"by one byte", whole - 1, false, true},
      {"to nothing", 0, false, true},      {"and grown back", whole - 40, true, true},
  };
  for (dbi_mode mode : {dbi_mode::block_cache, dbi_mode::whole_file}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + " in mode " + std::to_string(static_cast<int>(mode)));
      int h = open_new(mode, 1);
      ASSERT_GE(h, 0);
      std::string path = work("dbi.idx");
      EXPECT_EQ(0, dbi_cut_short(h));  // empty: nothing to lose
      for (int i = 0; i < 300; i++) ASSERT_EQ(20, dbi_write(h, record(i).data(), 20));
      // The last record's link rewritten in place, as an append links it.
      ASSERT_EQ(1, dbi_seek(h, whole - 4, 0));
      ASSERT_EQ(4, dbi_write(h, "LINK", 4));
      EXPECT_EQ(0, dbi_cut_short(h));
      if (c.cut_to >= 0) std::filesystem::resize_file(path, std::uintmax_t(c.cut_to));
      if (c.grown_back) std::filesystem::resize_file(path, std::uintmax_t(whole));
      EXPECT_EQ(c.noticed ? 1 : 0, dbi_cut_short(h));
      ASSERT_EQ(1, dbi_close(h));
      // Opened again, the file is what it holds now.
      h = dbi_open(path.c_str(), "r+", 0, 0);
      ASSERT_GE(h, 0);
      EXPECT_EQ(0, dbi_cut_short(h));
      ASSERT_EQ(1, dbi_close(h));
    }
  }
  int h = open_new(dbi_mode::block_cache, 0);
  ASSERT_GE(h, 0);
  for (int i = 0; i < 300; i++) ASSERT_EQ(20, dbi_write(h, record(i).data(), 20));
  std::filesystem::resize_file(work("dbi.idx"), 1000);
  EXPECT_EQ(0, dbi_cut_short(h));
  ASSERT_EQ(1, dbi_close(h));
}
