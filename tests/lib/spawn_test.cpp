// Child programs: started from an argument vector, their output collected
// without blocking, their end reaped, a runaway one killed.
#include "lib/spawn.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/support/test_config.h"
#include "tests/support/tmpdir.h"

namespace {

// Polls until the child ends (10 s at most); its exit code, -2 when it
// did not end.
int wait_end(spawn_child* child, std::string* out) {
  int code = -2;
  for (int i = 0; i < 1000; i++) {
    if (spawn_poll(child, out, &code)) return code;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -2;
}

struct Spawn : ::testing::Test {
  temp_dir dir;
  void SetUp() override { test_config(dir); }
};

TEST_F(Spawn, OutputAndExitStatusAreCollected) {
  struct Case {
    std::vector<const char*> argv;
    int code;
    std::string out;
  };
  const Case cases[] = {
      {{"/bin/echo", "hello", "world"}, 0, "hello world\n"},
      {{"/bin/false"}, 1, ""},
      // Arguments reach the program as they are: no shell reads them.
      {{"/bin/echo", "$(id);", "`x`"}, 0, "$(id); `x`\n"},
      // Standard error goes the same way; standard input is empty.
      {{"/bin/cat"}, 0, ""},
  };
  for (const Case& c : cases) {
    std::vector<const char*> argv = c.argv;
    argv.push_back(nullptr);
    spawn_child child;
    ASSERT_EQ(spawn_start(argv.data(), &child), 1) << c.argv[0];
    std::string out;
    EXPECT_EQ(wait_end(&child, &out), c.code) << c.argv[0];
    EXPECT_EQ(out, c.out) << c.argv[0];
    EXPECT_EQ(child.pid, -1);
    EXPECT_EQ(child.out_fd, -1);
  }
}

TEST_F(Spawn, AMissingProgramIsNotStarted) {
  const char* argv[] = {"/nonexistent/gpgv", nullptr};
  spawn_child child;
  EXPECT_EQ(spawn_start(argv, &child), 0);
  EXPECT_EQ(child.pid, -1);
  EXPECT_EQ(child.out_fd, -1);
}

TEST_F(Spawn, ARunningChildIsNotWaitedForAndCanBeKilled) {
  const char* argv[] = {"/bin/sleep", "30", nullptr};
  spawn_child child;
  ASSERT_EQ(spawn_start(argv, &child), 1);
  std::string out;
  int code = 0;
  EXPECT_EQ(spawn_poll(&child, &out, &code), 0);
  spawn_kill(&child);
  EXPECT_EQ(wait_end(&child, &out), 128 + 9);
}

// The end of a child can be waited for: its exit descriptor turns readable
// when it ends (while its output pipe may have closed earlier), and is
// closed once the child is reaped.
TEST_F(Spawn, TheEndOfAChildCanBeWaitedFor) {
  const char* argv[] = {"/bin/sh", "-c", "exec 1>&- 2>&-; sleep 0.2", nullptr};
  spawn_child child;
  ASSERT_EQ(spawn_start(argv, &child), 1);
  if (child.exit_fd < 0) GTEST_SKIP() << "no process descriptors on this system";
  pollfd p{child.exit_fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 10000), 1);
  EXPECT_TRUE(p.revents & POLLIN);
  std::string out;
  int code = -1;
  EXPECT_EQ(spawn_poll(&child, &out, &code), 1);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(child.exit_fd, -1);
  EXPECT_EQ(child.out_fd, -1);
}

// The child holds none of the parent's descriptors beyond 0, 1 and 2.
TEST_F(Spawn, TheChildInheritsNoOtherDescriptor) {
  std::string path = dir.write("held", "x");
  FILE* held = std::fopen(path.c_str(), "r");
  ASSERT_NE(held, nullptr);
  std::string fd = "/proc/self/fd/" + std::to_string(fileno(held));
  const char* argv[] = {"/bin/ls", fd.c_str(), nullptr};
  spawn_child child;
  ASSERT_EQ(spawn_start(argv, &child), 1);
  std::string out;
  EXPECT_NE(wait_end(&child, &out), 0) << out;
  std::fclose(held);
}

}  // namespace
