// Bytes of held posts counted over the processes of a server: a reserve
// past the bound counts nothing, another process's bytes count until it
// ends, and a release gives back only this process's bytes.
#include "lib/held.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "lib/config.h"
#include "tests/support/child.h"
#include "tests/support/test_config.h"
#include "tests/support/tmpdir.h"

namespace {

// A child process that holds bytes until it is ended.
struct holding_child : waiting_child {
  holding_child(int64_t bytes, int64_t limit)
      : waiting_child([=] {
          int64_t total = 0;
          return held_reserve(bytes, limit, &total);
        }) {
    EXPECT_TRUE(worked());
  }
};

struct held_test : ::testing::Test {
  temp_dir dir;
  void SetUp() override {
    static temp_dir logs;
    test_config(dir, "LOGDIR " + logs.path + "\n");
    held_use(work_path("held_posts.dat"));
  }
  void TearDown() override { held_use(""); }
};

TEST_F(held_test, a_reserve_past_the_bound_counts_nothing_and_a_release_frees_room) {
  struct Step {
    int64_t reserve;  // < 0: release that many
    bool taken;
    int64_t total;  // the server's total after the step
  } steps[] = {
      {600, true, 600}, {400, true, 1000}, {1, false, 1000},   // exactly at the bound, then past it
      {-400, true, 600}, {500, false, 600}, {400, true, 1000}, // room for what was given back only
      {-5000, true, 0},                                       // more than held: nothing below 0
      {0, true, 0},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::to_string(s.reserve));
    if (s.reserve < 0) {
      held_release(-s.reserve);
    } else {
      int64_t total = -1;
      EXPECT_EQ(held_reserve(s.reserve, 1000, &total), s.taken);
      EXPECT_EQ(total, s.total);
    }
    EXPECT_EQ(held_total(), s.total);
  }
}

TEST_F(held_test, every_process_counts_toward_one_bound_until_it_ends) {
  int64_t total = 0;
  ASSERT_TRUE(held_reserve(300, 1000, &total));
  holding_child other(500, 1000);
  EXPECT_EQ(held_total(), 800);
  EXPECT_FALSE(held_reserve(300, 1000, &total));
  EXPECT_EQ(total, 800);
  // This process gives back more than it holds: the other's bytes stay.
  held_release(1000);
  EXPECT_EQ(held_total(), 500);
  // A process that ended (killed while holding) leaves nothing behind.
  other.end();
  EXPECT_EQ(held_total(), 0);
  EXPECT_TRUE(held_reserve(1000, 1000, &total));
}

TEST_F(held_test, the_count_is_kept_in_the_work_area_file) {
  int64_t total = 0;
  ASSERT_TRUE(held_reserve(42, 1000, &total));
  EXPECT_EQ(access(work_path("held_posts.dat"), F_OK), 0);
  // Taken anew from the file: the same process, the same entry, its bytes.
  held_use(work_path("held_posts.dat"));
  EXPECT_EQ(held_total(), 42);
  held_release(42);
  EXPECT_EQ(held_total(), 0);
}

}  // namespace
