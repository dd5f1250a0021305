// Free-space watch: the answer is kept for 120 seconds of the loop clock, a
// failed store write pauses until the next check, the last short area names
// the message, and only a change of the answer is logged. A short area is
// made with a minimum above any disk's free space.
#include "server/disk_space.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "server/torva_start.h"
#include "tests/server/clock_config_fixture.h"
#include "tests/support/log_capture.h"

namespace {

// More megabytes than any test machine has free.
const std::string huge = " 1000000000\n";

// Puts each test on a known footing: the base writes a plain configuration and sets the fake clock
// first, then the roles and the kept disk answer are reset, so no test starts from the answer of
// an earlier one. Teardown resets the answer before the base gives the clock back.
struct disk_space_fixture : clock_config_fixture {
  void SetUp() override {
    clock_config_fixture::SetUp();
    torva_roles_reset();
    disk_space_reset();
  }
  void TearDown() override {
    disk_space_reset();
    clock_config_fixture::TearDown();
  }
  static size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    // The search resumes one character after each hit, so overlapping matches count too: "aa" is
    // found twice in "aaa".
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
  }
};

TEST_F(disk_space_fixture, two_calls_within_120_seconds_check_once) {
  EXPECT_EQ(disk_space_check(), 1);
  configure("SPOOL_MIN" + huge);
  // The minimum is already impossible to meet, yet at 119 seconds the kept answer 1 still holds;
  // one second more makes 120 and the new setting is measured.
  at(fake_now + 119);
  EXPECT_EQ(disk_space_check(), 1);
  at(fake_now + 1);
  EXPECT_EQ(disk_space_check(), 0);
}

TEST_F(disk_space_fixture, recheck_measures_at_once) {
  EXPECT_EQ(disk_space_check(), 1);
  configure("WORKAREA_MIN" + huge);
  // The clock stands still here, so only the recheck can bring the new minimum into the answer.
  disk_space_recheck();
  EXPECT_EQ(disk_space_check(), 0);
  EXPECT_NE(std::string(disk_space_text()).find("** Workarea area full\r\n"), std::string::npos);
}

TEST_F(disk_space_fixture, a_failed_write_pauses_until_the_next_check_without_a_report) {
  log_capture log;
  EXPECT_EQ(disk_space_check(), 1);
  disk_space_failed();
  EXPECT_EQ(disk_space_check(), 0);
  // The space was never short, so the check at 120 seconds answers 1 again, and neither the pause
  // nor its end is logged.
  at(fake_now + 120);
  EXPECT_EQ(disk_space_check(), 1);
  EXPECT_EQ(log.text().find("stopping feeds"), std::string::npos) << log.text();
  EXPECT_EQ(log.text().find("Restarting feeds"), std::string::npos) << log.text();
}

TEST_F(disk_space_fixture, the_last_short_area_names_the_message) {
  struct Case {
    std::string extra;
    std::string message;
  };
  // Where two areas are short, the one expected is the later in the order of checking: workarea
  // and spool each win over log, and spool wins over history.
  const Case cases[] = {
      {"LOGDIR_MIN" + huge, "** Log area full\r\n"},
      {"LOGDIR_MIN" + huge + "WORKAREA_MIN" + huge, "** Workarea area full\r\n"},
      {"LOGDIR_MIN" + huge + "SPOOL_MIN" + huge, "** Spool area full\r\n"},
      {"HISTORY_MIN" + huge + "SPOOL_MIN" + huge, "** Spool area full\r\n"},
  };
  for (const Case& c : cases) {
    configure(c.extra);
    disk_space_recheck();
    EXPECT_EQ(disk_space_check(), 0) << c.extra;
    std::string text = disk_space_text();
    // Stops the test on a text shorter than the message, since the unsigned subtraction below
    // would wrap and substr would throw.
    ASSERT_GE(text.size(), c.message.size()) << text;
    EXPECT_EQ(text.substr(text.size() - c.message.size()), c.message) << c.extra;
    EXPECT_EQ(text.rfind("Used ", 0), 0u) << text;
  }
}

TEST_F(disk_space_fixture, a_short_history_area_names_minimum_and_free_space) {
  configure("HISTORY_MIN" + huge);
  disk_space_recheck();
  EXPECT_NE(std::string(disk_space_text())
                .find("** History area full (less than history.dat size free) "),
            std::string::npos)
      << disk_space_text();
}

TEST_F(disk_space_fixture, only_a_change_of_the_answer_is_logged) {
  log_capture log;
  configure("SPOOL_MIN" + huge);
  // Each state is measured twice, and the second measurement gives the same answer, so four
  // rechecks may leave just one stopping and one restarting line.
  disk_space_recheck();
  disk_space_recheck();
  configure("");
  disk_space_recheck();
  disk_space_recheck();
  std::string text = log.text();
  EXPECT_EQ(occurrences(text, "lib: Not enough space, stopping feeds Used "), 1u) << text;
  EXPECT_EQ(occurrences(text, "lib: Restarting feeds Used "), 1u) << text;
  EXPECT_LT(text.find("stopping feeds"), text.find("Restarting feeds"));
}

}  // namespace
