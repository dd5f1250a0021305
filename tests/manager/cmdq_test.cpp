// The background command queue: its limit, its order, the commands it runs
// against the real upstream client and queue, and the hold while an expire
// process runs.
#include "manager/cmdq.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/config.h"
#include "lib/nntp_wait.h"
#include "manager/expire_ctl.h"
#include "server/disk_space.h"
#include "server/torva_start.h"
#include "store/group.h"
#include "store/group_access.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_config.h"
#include "tests/support/tmpdir.h"
#include "upstream/suck.h"
#include "upstream/suck_client.h"

namespace {

class CmdqTest : public ::testing::Test {
 protected:
  temp_dir dir;

  static temp_dir& logs() {
    static temp_dir d;
    return d;
  }

  void SetUp() override {
    test_config(dir, "NODNS true\nLOGDIR " + logs().path +
                         "\nNNTP_FEEDER a.test *\nNNTP_SUCK4 d.test comp.lang.*\n");
    dir.write("t_WORKAREA/active.dat",
              "TORVA V4.0\ncomp.lang.c 0 1 y c 0 30\ncomp.os.x 0 1 y c 0 30\n"
              "misc.test 0 1 y n 0 0\n");
    group_table_reset();
    group_init();
    group_count();
    torva_roles_reset();
    disk_space_reset();
    suck_client_reset();
    suck_queue_reset();
    suck_queue_init();
    cmdq_reset();
  }
  void TearDown() override {
    cmdq_reset();
    suck_queue_reset();
    suck_client_reset();
  }
};

TEST_F(CmdqTest, HoldsAHundredAndTakesMoreOnceOneRan) {
  log_capture log;
  for (int i = 0; i < 100; i++) EXPECT_EQ(cmdq_add(("getgroups " + std::to_string(i)).c_str()), i + 1);
  EXPECT_EQ(cmdq_add("getgroups 100"), 100);
  EXPECT_NE(log.text().find("Cannot add to cmd que getgroups 100\n"), std::string::npos);
  EXPECT_EQ(cmdq_count(), 100);
  EXPECT_STREQ(cmdq_item(0), "getgroups 0");
  EXPECT_STREQ(cmdq_item(100), "thats most strnage");

  EXPECT_EQ(cmdq_next(), 1);
  EXPECT_NE(log.text().find("cmdq: Processing next background command (getgroups 0)\n"),
            std::string::npos);
  EXPECT_EQ(cmdq_add("getgroups 100"), 100);
  EXPECT_STREQ(cmdq_item(0), "getgroups 1");
  EXPECT_STREQ(cmdq_item(99), "getgroups 100");
}

TEST_F(CmdqTest, EmptyQueueRunsNothing) {
  EXPECT_EQ(cmdq_next(), 0);
  EXPECT_EQ(cmdq_pop(), nullptr);
}

// "update" and "update 0" both update site 0 (its cached groups); "update 3"
// updates the site of NNTP_SUCK4.
TEST_F(CmdqTest, UpdateCommands) {
  for (const char* line : {"update", "update 0", "UPDATE 0"}) {
    suck_queue_reset();
    suck_queue_init();
    cmdq_add(line);
    EXPECT_EQ(cmdq_next(), 1) << line;
    EXPECT_EQ(suck_queue_count(), 2) << line;
  }
  suck_queue_reset();
  suck_queue_init();
  log_capture log;
  cmdq_add("update 3");
  EXPECT_EQ(cmdq_next(), 1);
  EXPECT_NE(log.text().find("suck: suck4 comp.lang.*"), std::string::npos) << log.text();
  EXPECT_EQ(suck_queue_count(), 1);
}

TEST_F(CmdqTest, ListRequestsReachTheClient) {
  cmdq_add("getgroups 2");
  cmdq_next();
  EXPECT_EQ(sc.list_wanted, 1);
  EXPECT_EQ(sc.list_site, 2);
  cmdq_add("getactive news.example");
  cmdq_next();
  EXPECT_EQ(sc.getactive_wanted, 1);
  EXPECT_STREQ(sc.getactive_host, "news.example");
}

// The command word is taken in any case; an unknown one is logged and
// dropped.
TEST_F(CmdqTest, ExpireInAnyCaseAndUnknownWords) {
  log_capture log;
  cmdq_add("EXPIRE");
  cmdq_add("foo bar");
  EXPECT_EQ(cmdq_next(), 1);
  EXPECT_EQ(suck_expire_wanted(), 1);
  EXPECT_EQ(cmdq_next(), 1);
  EXPECT_NE(log.text().find("Unknown que'd command (foo) \n"), std::string::npos);
  EXPECT_EQ(cmdq_count(), 0);
}

// A resort asked while an expire runs here is refused, not queued again.
TEST_F(CmdqTest, ResortWhileExpiringIsRefused) {
  log_capture log;
  ASSERT_EQ(suck_claim(F_EXPIRE), 1);
  cmdq_add("resort_index");
  EXPECT_EQ(cmdq_next(), 1);
  EXPECT_NE(log.text().find("Already doing expire\n"), std::string::npos);
  suck_set_idle();
  EXPECT_EQ(expire_request_resort(), 1);
  EXPECT_EQ(suck_expire_wanted(), 1);
}

}  // namespace
