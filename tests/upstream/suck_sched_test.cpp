// Time-of-day schedules under a moved clock: sending the feeds, a site's
// queue, the scheduled expire by the hour or the minute, the log rotation
// at the change of weekday, and a reader that runs no schedule.
#include "upstream/suck_sched.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <string>

#include "lib/lib_time.h"
#include "manager/cmdq.h"
#include "manager/expire_ctl.h"
#include "server/torva_start.h"
#include "tests/feeds/feed_fixture.h"
#include "tests/support/zone_env.h"
#include "upstream/suck.h"

namespace {

time_t fake_now = 0;
time_t fake_clock() { return fake_now; }

// 2026-12-16 (a Wednesday) at h:m UTC, plus days.
time_t at(int h, int m, int days = 0) {
  tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 11;
  t.tm_mday = 16 + days;
  t.tm_hour = h;
  t.tm_min = m;
  return timegm(&t);
}

const char* const feeds_conf =
    "site me\n groups *\nsite peer.example\n groups *\n type builtin\n"
    "site other.example\n groups *\n";

struct SuckSched : FeedTest {
  zone_env zone;

  void SetUp() override {
    zone.use("UTC0");
    now_set_source(fake_clock);
    configure("");
  }
  void TearDown() override {
    now_set_source(nullptr);
    torva_roles_reset();
    suck_client_reset();
    cmdq_reset();
    FeedTest::TearDown();
  }
  void configure(const std::string& settings) {
    ASSERT_EQ(load(feeds_conf, "LOG_NODAILY true\n" + settings), 1);
    torva_roles_reset();
    suck_client_reset();
    suck_sched_reset();
    cmdq_reset();
    expire_ctl_reset();
  }
  // Runs the schedule at each time; the log text they wrote.
  std::string run_at(std::initializer_list<time_t> times) {
    log_capture log;
    for (time_t t : times) {
      fake_now = t;
      suck_sched();
    }
    return log.text();
  }
  static size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
  }
};

TEST_F(SuckSched, FeedsAreSentAtMinuteTwentyByDefault) {
  std::string text = run_at({at(5, 19), at(5, 19) + 30, at(5, 20), at(5, 20) + 59, at(5, 21)});
  EXPECT_EQ(count(text, "feed: Queued outgoing NNTP {peer.example} "), 1u) << text;
  EXPECT_EQ(count(text, "other.example"), 0u) << text;
}

TEST_F(SuckSched, SendAtSiteQueuesOneSiteAtItsMinutes) {
  configure("SEND_AT 59 23\nSEND_AT_SITE1 other.example 0,30 *\n");
  std::string text = run_at({at(7, 0), at(7, 1), at(7, 30), at(7, 45)});
  EXPECT_EQ(count(text, "Sending any que'd items due to sent_at_siteN rule (other.example 0,30 *)\n"), 2u)
      << text;
  EXPECT_EQ(count(text, "{peer.example}"), 0u) << text;
}

// By the hour: once in hour 3, at the first second the server sees.
TEST_F(SuckSched, ExpireAtByTheHourOrByTheMinute) {
  configure("EXPIRE_AT 0 3\n");
  std::string text = run_at({at(2, 59), at(3, 17), at(3, 18), at(3, 59), at(4, 0)});
  EXPECT_EQ(count(text, "suck: Scheduling EXPIRE hour=3 min=17 \n"), 1u) << text;
  EXPECT_EQ(count(text, "Scheduling EXPIRE"), 1u) << text;
  EXPECT_EQ(suck_expire_wanted(), 1);

  configure("EXPIRE_AT 0 3\nEXPIRE_MINUTES true\n");
  text = run_at({at(2, 0), at(3, 1), at(3, 0, 1), at(3, 0, 1) + 30});
  EXPECT_EQ(count(text, "suck: Scheduling EXPIRE hour=3 min=0 \n"), 1u) << text;
  EXPECT_EQ(count(text, "Scheduling EXPIRE"), 1u) << text;
}

TEST_F(SuckSched, GroupListsGoToTheCommandQueue) {
  configure("GROUPS_AT 10 *\nGROUPS_AT12 10 *\n");
  run_at({at(8, 10)});
  ASSERT_EQ(cmdq_count(), 2);
  EXPECT_STREQ(cmdq_item(0), "getgroups 0");
  EXPECT_STREQ(cmdq_item(1), "getgroups 11");
}

TEST_F(SuckSched, UpdateGroupsNeedsBothTimeWords) {
  std::string text;
  {
    log_capture log;
    update_groups("comp.*");
    update_groups("comp.* 10");
    text = log.text();
  }
  EXPECT_NE(text.find("suck: update_groups didn't have time minutes \n"), std::string::npos);
  EXPECT_NE(text.find("suck: update_groups didn't have time hours \n"), std::string::npos);
}

// The first call only records the weekday; the next weekday rotates.
TEST_F(SuckSched, LogsRotateAtTheChangeOfWeekdayNotAtTheFirstCall) {
  configure("");
  ASSERT_EQ(load(feeds_conf, ""), 1);
  log_capture level;  // the reason is an info line
  fake_now = at(23, 59);
  emsg("marker before the first call\n");
  suck_sched();
  EXPECT_NE(log_capture::main_log().find("marker before the first call"), std::string::npos);
  EXPECT_EQ(log_capture::main_log().find("Rotating log file as wday changed"), std::string::npos);
  fake_now = at(0, 0, 1);
  suck_sched();
  EXPECT_EQ(log_capture::main_log().find("marker before the first call"), std::string::npos);
  // The rotated file ends the old day with the reason.
  std::string rotated;
  for (const auto& entry :
       std::filesystem::directory_iterator(std::filesystem::path(log_main_name()).parent_path())) {
    std::string text = read_file(entry.path().string());
    if (text.find("marker before the first call") != std::string::npos) rotated = text;
  }
  size_t marker = rotated.find("marker before the first call");
  ASSERT_NE(marker, std::string::npos);
  EXPECT_NE(rotated.find("Rotating log file as wday changed\n", marker), std::string::npos) << rotated;
}

// A reader rotates its logs but runs none of the schedules.
TEST_F(SuckSched, ReaderRunsNoSchedule) {
  ASSERT_EQ(load(feeds_conf, ""), 1);
  set_slave_number(1);
  fake_now = at(23, 20);
  emsg("reader marker\n");
  suck_sched();
  fake_now = at(0, 20, 1);
  suck_sched();
  std::string text = log_capture::main_log();
  EXPECT_EQ(text.find("reader marker"), std::string::npos);
  EXPECT_EQ(text.find("Queued outgoing NNTP"), std::string::npos) << text;
}

}  // namespace
