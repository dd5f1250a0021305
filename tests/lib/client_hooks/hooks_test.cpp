// The fixed hook answers of the client programs: a group name in a log
// line, and a fatal library condition.
#include <gtest/gtest.h>

#include "lib/hooks.h"

namespace {

TEST(hooks, a_client_program_names_no_group) {
  EXPECT_STREQ(group_name_lc(7, "file", 1), "nogroupname");
  EXPECT_EQ(group_gid(7), 7);
}

TEST(hooksDeathTest, a_fatal_library_condition_crashes_with_status_1) {
  EXPECT_EXIT(torva_exit("out of memory", "mem.cpp", 10), testing::ExitedWithCode(1), "");
}

}  // namespace
