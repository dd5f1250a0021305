// Store file handles: opening by role, appends through the end-seek
// shortcut, replacement detection, whole-file replacement and copies from
// mappings of files cut shorter under them.
#include "store/dbf.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>

#include "tests/store/store_fixture.h"

namespace {

using dbf_test = store_test;

TEST_F(dbf_test, AppendsThroughRepeatedSeeksToTheEnd) {
  std::string path = work("bucket");
  int h = dbf_open(path.c_str(), "a+", 10, 8000, __LINE__);
  ASSERT_GE(h, 0);
  for (const char* piece : {"one,", "two,", "three"}) {
    ASSERT_EQ(1, DBF_SEEK(h, 0, 2));
    ASSERT_EQ(static_cast<long>(std::strlen(piece)), DBF_WRITE(h, piece, std::strlen(piece)));
  }
  EXPECT_EQ(13, dbf_len(h));
  char back[6] = {};
  ASSERT_EQ(1, DBF_SEEK(h, 4, 0));
  EXPECT_EQ(3, myread(h, back, 3));
  EXPECT_STREQ("two", back);
  EXPECT_EQ(1, dbf_close(h, __LINE__));
  EXPECT_EQ("one,two,three", read_file(path));
}

TEST_F(dbf_test, AReaderIsRefusedWritingModes) {
  std::string path = work("f");
  dir.write("t_WORKAREA/f", "x");
  test_reader = 1;
  for (const char* mode : {"a+", "w+", "w"}) {
    log_lines.clear();
    EXPECT_EQ(-1, dbf_open(path.c_str(), mode, 0, 0, __LINE__)) << mode;
    EXPECT_TRUE(logged("slave: Attempt to open " + path + ", " + mode)) << mode;
  }
  int h = dbf_open(path.c_str(), "r", 0, 0, __LINE__);
  EXPECT_GE(h, 0);
  dbf_close(h, __LINE__);
}

TEST_F(dbf_test, ClosedHandlesAreRefusedWithALogLine) {
  char c;
  EXPECT_EQ(0, myread(7, &c, 1));
  EXPECT_EQ(0, DBF_SEEK(-1, 0, 0));
  EXPECT_EQ(0, dbf_close(7, 12));
  EXPECT_EQ(0, dbf_len(-1));
  EXPECT_TRUE(logged("myread handle null 7"));
  EXPECT_TRUE(logged("myclose handle null 7 line=12"));
  EXPECT_TRUE(logged("dbf_len called with handle -1"));
}

TEST_F(dbf_test, SeesAFileShortenedOrReplacedUnderAnOpenHandle) {
  std::string path = work("dbi.idx");
  dir.write("t_WORKAREA/dbi.idx", std::string(400, 'a'));
  int h = dbf_open(path.c_str(), "r", 0, 0, __LINE__);
  ASSERT_GE(h, 0);
  dbf_changed_reset();
  EXPECT_EQ(0, dbf_changed(h));
  EXPECT_EQ(0, dbf_changed(h));
  // The writer renames a longer file over it: same path, other inode.
  dir.write("t_WORKAREA/dbi.new", std::string(800, 'b'));
  ASSERT_EQ(0, std::rename(work("dbi.new").c_str(), path.c_str()));
  EXPECT_EQ(1, dbf_changed(h));
  dbf_close(h, __LINE__);

  h = dbf_open(path.c_str(), "r+", 0, 0, __LINE__);
  EXPECT_EQ(0, dbf_changed(h));  // 800 again, same file
  std::filesystem::resize_file(path, 200);
  EXPECT_EQ(1, dbf_changed(h));
  std::remove(path.c_str());
  EXPECT_EQ(1, dbf_changed(h));
  dbf_close(h, __LINE__);
}

TEST_F(dbf_test, CountsFreeHandles) {
  int free_before = test_files();
  int h = dbf_open(work("x").c_str(), "w+", 0, 0, __LINE__);
  ASSERT_GE(h, 0);
  EXPECT_EQ(free_before - 1, test_files());
  dbf_close(h, __LINE__);
  EXPECT_EQ(free_before, test_files());
  EXPECT_STREQ("DBI Misses 0/0, blocks 0=0k", dbf_stats_text());
}

TEST_F(dbf_test, TheHandleAfterTheLastEndsTheProcess) {
  EXPECT_EXIT(
      {
        for (int i = 0; i <= DBF_SLOTS; i++) dbf_open(work("many").c_str(), "a+", 0, 0, __LINE__);
      },
      ::testing::ExitedWithCode(1), "");
}

TEST_F(dbf_test, WholeFileReplacementKeepsTheOldFileOnFailure) {
  std::string path = work("table");
  ASSERT_EQ(1, dbf_write_whole(path.c_str(), "first", 5, 1));
  EXPECT_EQ("first", read_file(path));
  std::filesystem::create_directory(path + ".tmp");  // the temporary cannot be made
  EXPECT_EQ(-1, dbf_write_whole(path.c_str(), "second", 6, 1));
  EXPECT_EQ("first", read_file(path));
  std::filesystem::remove(path + ".tmp");
  ASSERT_EQ(1, dbf_write_whole(path.c_str(), "second", 6, 0));
  EXPECT_EQ("second", read_file(path));
  EXPECT_FALSE(file_present(path + ".tmp"));
}

// A bucket cut shorter under a mapping (purge in another process): a copy
// from the pages that are gone fails instead of ending the process, one
// from what is left still works, and a copy from the same mapping after
// a failed one is caught again.
TEST_F(dbf_test, ACopyFromPagesCutFromTheFileFailsAndTheRestStillCopies) {
  const long page = sysconf(_SC_PAGESIZE);
  std::string bytes;
  for (long i = 0; i < 3 * page + 100; i++) bytes += char('a' + i % 26);
  dir.write("t_WORKAREA/bucket", bytes);
  int fd = dbf_fd_open(work("bucket").c_str());
  ASSERT_GE(fd, 0);
  const int64_t length = dbf_fd_length(fd);
  const char* map = dbf_map(fd, length);
  ASSERT_NE(nullptr, map);
  std::string out(size_t(page) + 200, '?');
  ASSERT_EQ(1, dbf_map_copy(out.data(), map + page * 2, page + 100));
  EXPECT_EQ(bytes.substr(size_t(page) * 2, size_t(page) + 100), out.substr(0, size_t(page) + 100));

  std::filesystem::resize_file(work("bucket"), size_t(page) + 10);
  struct Case {
    long from, n;
    int copied;
  };
  const Case cases[] = {
      {2 * page, 50, 0},            // wholly past the cut
      {page - 20, page + 100, 0},   // from what is left into what is gone
      {0, 300, 1},                  // before the cut
      {3 * page, 100, 0},           // the file's old tail, again
      {page, 10, 1},                // up to the cut inside its page
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.copied, dbf_map_copy(out.data(), map + c.from, c.n)) << c.from;
    if (c.copied) {
      EXPECT_EQ(bytes.substr(size_t(c.from), size_t(c.n)), out.substr(0, size_t(c.n))) << c.from;
    }
  }
  dbf_unmap(map, length);
  dbf_fd_close(fd);
}

// The handler catches faults of guarded copies only: any other touch of a
// page that is gone still ends the process.
TEST_F(dbf_test, AFaultOutsideAGuardedCopyStillEndsTheProcess) {
  const long page = sysconf(_SC_PAGESIZE);
  dir.write("t_WORKAREA/bucket", std::string(size_t(page) * 2, 'x'));
  int fd = dbf_fd_open(work("bucket").c_str());
  ASSERT_GE(fd, 0);
  const char* map = dbf_map(fd, page * 2);
  ASSERT_NE(nullptr, map);
  std::filesystem::resize_file(work("bucket"), 10);
  char out[16];
  EXPECT_EQ(0, dbf_map_copy(out, map + page, 16));
  EXPECT_DEATH(
      {
        volatile char c = map[page + 5];
        (void)c;
      },
      "");
  EXPECT_DEATH(raise(SIGBUS), "");
  dbf_unmap(map, page * 2);
  dbf_fd_close(fd);
}

// In-place rewrites through the writable mapping reach the file without a
// flush, so a writer killed right after them has lost none; a rewrite into
// pages a cut took away fails (the caller writes it another way) and the
// process goes on.
TEST_F(dbf_test, InPlaceRewritesSurviveAKillAndACutFileRefusesThem) {
  const long page = sysconf(_SC_PAGESIZE);
  std::string path = work("dbi.idx");
  std::string bytes(size_t(page) * 3, '.');
  dir.write("t_WORKAREA/dbi.idx", bytes);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int h = dbf_open(path.c_str(), "r+", 0, 0, __LINE__);
    if (h < 0 || dbf_unbuffered(h) != 1) _exit(2);
    for (int64_t at : {int64_t(0), int64_t(page) - 2, int64_t(page) * 3 - 4}) {
      if (dbf_write_in_place(h, "LINK", 4, at) != 1) _exit(3);
    }
    raise(SIGKILL);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  for (int64_t at : {int64_t(0), int64_t(page) - 2, int64_t(page) * 3 - 4}) bytes.replace(size_t(at), 4, "LINK");
  EXPECT_TRUE(read_file(path) == bytes);

  int h = dbf_open(path.c_str(), "r+", 0, 0, __LINE__);
  ASSERT_GE(h, 0);
  ASSERT_EQ(1, dbf_write_in_place(h, "one.", 4, page * 2));
  std::filesystem::resize_file(path, size_t(page) + 10);
  EXPECT_EQ(0, dbf_write_in_place(h, "two.", 4, page * 2));
  EXPECT_EQ(4, dbf_pwrite(h, "two.", 4, page * 2));
  EXPECT_EQ(1, dbf_write_in_place(h, "3333", 4, 8));
  EXPECT_EQ(1, dbf_close(h, __LINE__));
  std::string file = read_file(path);
  ASSERT_EQ(size_t(page) * 2 + 4, file.size());
  EXPECT_EQ("3333", file.substr(8, 4));
  EXPECT_EQ("two.", file.substr(size_t(page) * 2, 4));
}

// Reads through the writable mapping see the file as it is: what was
// written by any road, zeros past a cut end inside its last page, and a
// failure for pages the cut took away; a file that cannot be mapped says
// so.
TEST_F(dbf_test, InPlaceReadsSeeTheFileAndItsCutEnd) {
  const long page = sysconf(_SC_PAGESIZE);
  std::string path = work("dbi.idx");
  dir.write("t_WORKAREA/dbi.idx", std::string(size_t(page) * 3, '.'));
  int h = dbf_open(path.c_str(), "r+", 0, 0, __LINE__);
  ASSERT_GE(h, 0);
  ASSERT_EQ(4, dbf_pwrite(h, "TAIL", 4, page * 3 - 4));
  char got[5] = {};
  EXPECT_EQ(1, dbf_read_in_place(h, got, 4, page * 3 - 4));
  EXPECT_STREQ("TAIL", got);
  std::filesystem::resize_file(path, size_t(page) + 10);
  EXPECT_EQ(0, dbf_read_in_place(h, got, 4, page * 3 - 4));
  EXPECT_EQ(1, dbf_read_in_place(h, got, 4, page + 8));
  EXPECT_EQ(std::string("..\0\0", 4), std::string(got, 4));
  EXPECT_EQ(1, dbf_close(h, __LINE__));

  h = dbf_open(path.c_str(), "a", 0, 0, __LINE__);
  ASSERT_GE(h, 0);
  EXPECT_EQ(-1, dbf_read_in_place(h, got, 4, 0));
  EXPECT_EQ(1, dbf_close(h, __LINE__));
}

// A file opened only for writing has no writable mapping: every call says
// so and the caller's positioned writes do the work.
TEST_F(dbf_test, AWriteOnlyFileIsNeverRewrittenInPlace) {
  std::string path = work("f");
  dir.write("t_WORKAREA/f", "abcdefgh");
  int h = dbf_open(path.c_str(), "a", 0, 0, __LINE__);
  ASSERT_GE(h, 0);
  EXPECT_EQ(0, dbf_write_in_place(h, "XY", 2, 2));
  EXPECT_EQ(0, dbf_write_in_place(h, "XY", 2, 2));
  EXPECT_EQ(1, dbf_close(h, __LINE__));
  EXPECT_EQ("abcdefgh", read_file(path));
}

}  // namespace
