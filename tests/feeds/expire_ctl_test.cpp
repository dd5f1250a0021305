// Expire process control in the master: the choice between the expire
// process and an in-process expire, the mark and what it holds, the
// tellmast.dat command table, and reaping an expire process that died.
// The expire process is stood in for by a child that sleeps.
#include "feeds/expire_ctl.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "feeds/cmdq.h"
#include "feeds/suck.h"
#include "lib/config.h"
#include "lib/lib_file.h"
#include "lib/lib_time.h"
#include "lib/spawn.h"
#include "server/disk_space.h"
#include "server/torva_start.h"
#include "store/db_index.h"
#include "tests/support/log_capture.h"
#include "tests/support/news_start.h"
#include "tests/support/test_config.h"
#include "tests/support/tmpdir.h"

namespace {

int started_pid = -1;
bool start_fails = false;

}  // namespace

// The expire process: a child that waits to be stopped.
int expire_start() {
  if (start_fails) return 0;
  const char* argv[] = {"/bin/sleep", "60", nullptr};
  started_pid = spawn_process(argv);
  return started_pid;
}

namespace {

bool alive(int pid) { return pid > 0 && kill(pid, 0) == 0; }

class ExpireCtlTest : public ::testing::Test {
 protected:
  temp_dir dir;

  static temp_dir& logs() {
    static temp_dir d;
    return d;
  }

  void start(const std::string& settings) {
    test_config(dir, "NODNS true\nLOGDIR " + logs().path + "\n" + settings);
    dir.write("t_WORKAREA/active.dat", "TORVA V4.0\nmisc.test 0 1 y\n");
    torva_roles_reset();
    disk_space_reset();
    suck_client_reset();
    cmdq_reset();
    expire_ctl_reset();
    news_db_start();
  }
  void SetUp() override {
    started_pid = -1;
    start_fails = false;
    unsetenv("TORVA_EXPIRE_MASTER");
    start("SPAWN_EXPIRE true\nDB_SORT true\n");
  }
  void TearDown() override {
    expire_kill();
    expire_ctl_reset();
    cmdq_reset();
    suck_client_reset();
    idx_hold_set(0);
    db_set_index_readonly(0);
  }
};

TEST_F(ExpireCtlTest, SpawnedProcessHoldsCommandsUntilExpireDone) {
  log_capture log;
  ASSERT_EQ(expire_spawn(), 1);
  ASSERT_GT(started_pid, 0);
  EXPECT_EQ(expire_spawned(), 1);
  EXPECT_EQ(expire_running(), 1);
  EXPECT_EQ(suck_expire_wanted(), 0);
  EXPECT_NE(log.text().find("external expire process successfully spawned (pid=" +
                            std::to_string(started_pid) + ")\n"),
            std::string::npos);
  EXPECT_EQ(expire_spawn(), 1);
  EXPECT_NE(log.text().find("master: external expire process already spawned\n"), std::string::npos);

  cmdq_add("getgroups 0");
  EXPECT_EQ(cmdq_next(), 0);
  EXPECT_EQ(cmdq_count(), 1);

  dir.write("t_WORKAREA/tellmast.dat", "expire_done");
  master_command("expire_done");
  std::string text = log.text();
  EXPECT_NE(text.find("master: initiating expire command function (expire_done)\n"), std::string::npos);
  EXPECT_NE(text.find("Daily expire report,start "), std::string::npos);
  EXPECT_NE(text.find("Checking index so item ranges are correct\n"), std::string::npos);
  EXPECT_FALSE(file_exists(dir.file("t_WORKAREA/tellmast.dat").c_str()));
  EXPECT_EQ(expire_spawned(), 0);
  EXPECT_FALSE(alive(started_pid));
  EXPECT_EQ(cmdq_next(), 1);
}

// A start that gives no process is a failure: the expire runs here.
TEST_F(ExpireCtlTest, NoProcessMeansAnInProcessExpire) {
  start_fails = true;
  log_capture log;
  EXPECT_EQ(expire_spawn(), 1);
  EXPECT_NE(log.text().find("could not spawn expire process\n"), std::string::npos);
  EXPECT_EQ(log.text().find("successfully spawned"), std::string::npos);
  EXPECT_EQ(expire_spawned(), 0);
  EXPECT_EQ(suck_expire_wanted(), 1);
}

TEST_F(ExpireCtlTest, SpawnExpireWithoutPilesRunsInProcess) {
  start("SPAWN_EXPIRE true\n");
  log_capture log;
  EXPECT_EQ(spawn_expire_ok(), 0);
  EXPECT_EQ(expire_spawn(), 1);
  EXPECT_NE(log.text().find("FATAL spawn_expire true, but piles not being used\n"), std::string::npos);
  EXPECT_EQ(started_pid, -1);
  EXPECT_EQ(suck_expire_wanted(), 1);

  ASSERT_EQ(suck_claim(F_EXPIRE), 1);
  EXPECT_EQ(expire_spawn(), 0);
  EXPECT_EQ(expire_request_resort(), 0);
  EXPECT_EQ(expire_request_xover(), 0);
  EXPECT_NE(log.text().find("Already doing expire\n"), std::string::npos);
}

// Rows match on their own length, so index_unpause is not index_pause; an
// unknown command is logged and acknowledged.
TEST_F(ExpireCtlTest, CommandTable) {
  log_capture log;
  master_command("index_pause");
  EXPECT_EQ(idx_held(), 1);
  EXPECT_NE(log.text().find("expire: Told us to stop writing to the dbi.idx file\n"), std::string::npos);
  master_command("index_unpause");
  EXPECT_EQ(idx_held(), 0);
  EXPECT_NE(log.text().find("master: initiating expire command function (index_unpause)\n"),
            std::string::npos);

  master_command("stop_write_dbi_index");
  EXPECT_EQ(idx_held(), 1);
  master_command("reread_dbi_index");
  EXPECT_EQ(idx_held(), 0);

  dir.write("t_WORKAREA/tellmast.dat", "no_such_command with a long tail that is cut at forty");
  master_command("no_such_command with a long tail that is cut at forty");
  EXPECT_NE(log.text().find("master: command not valid (no_such_command with a long tail that is)\n"),
            std::string::npos)
      << log.text();
  EXPECT_FALSE(file_exists(dir.file("t_WORKAREA/tellmast.dat").c_str()));
}

// An expire process that dies without expire_done frees the master: the
// mark goes, the held index is released and checked, commands run again.
TEST_F(ExpireCtlTest, DeadExpireProcessIsReaped) {
  ASSERT_EQ(expire_spawn(), 1);
  master_command("index_pause");
  ASSERT_EQ(idx_held(), 1);
  expire_child_check();
  EXPECT_EQ(expire_spawned(), 1);

  log_capture log;
  kill(started_pid, SIGKILL);
  for (int i = 0; i < 200 && expire_spawned(); i++) {
    expire_child_check();
    if (expire_spawned()) lib_sleep_ms(10);
  }
  EXPECT_EQ(expire_spawned(), 0);
  EXPECT_EQ(idx_held(), 0);
  std::string text = log.text();
  EXPECT_NE(text.find("ended (status 137) without expire_done"), std::string::npos) << text;
  EXPECT_NE(text.find("Checking index so item ranges are correct\n"), std::string::npos);
  cmdq_add("getgroups 0");
  EXPECT_EQ(cmdq_next(), 1);
}

// A process id of 0 or less is never signalled: kill(0) would reach the
// whole process group.
TEST_F(ExpireCtlTest, KillIgnoresIdsOfZeroAndBelow) {
  for (int pid : {0, -1}) {
    expire_set_pid(pid);
    EXPECT_EQ(expire_kill(), 1);
  }
}

// The expire loop in this process: steps until the expire ends, the status
// file after each, refused while an expire runs here.
TEST_F(ExpireCtlTest, ExpirerRunsTheExpireToItsEnd) {
  log_capture log;
  EXPECT_EQ(expirer_run(), 1);
  EXPECT_EQ(suck_state(), F_IDLE);
  EXPECT_TRUE(file_exists(dir.file("t_WORKAREA/estatus.dat").c_str()));
  EXPECT_NE(log.text().find("expirer: expire processing done!\n"), std::string::npos);

  ASSERT_EQ(suck_claim(F_EXPIRE), 1);
  EXPECT_EQ(expirer_run(), 0);
  EXPECT_NE(log.text().find("Expire already running\n"), std::string::npos);
}

}  // namespace
