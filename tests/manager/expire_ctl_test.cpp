// Expire process control in the master: the choice between the expire
// process and an in-process expire, the mark and what it holds, the
// tellmast.dat command table, and reaping an expire process that died.
// The expire process is stood in for by a child that sleeps.
#include "manager/expire_ctl.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <cstdlib>
#include <map>
#include <vector>
#include <set>
#include <sstream>
#include <string>

#include "lib/config.h"
#include "lib/crash_point.h"
#include "lib/lib_file.h"
#include "lib/lib_proc.h"
#include "lib/lib_time.h"
#include "lib/spawn.h"
#include "lib/str.h"
#include "manager/cmdq.h"
#include "newsdb/expire_rule.h"
#include "server/disk_space.h"
#include "server/jorsil_link.h"
#include "server/torva_start.h"
#include "store/db_add.h"
#include "store/db_bucket.h"
#include "store/db_index.h"
#include "store/gage.h"
#include "tests/store/read_back.h"
#include "tests/support/child.h"
#include "tests/support/log_capture.h"
#include "tests/support/news_start.h"
#include "tests/support/test_config.h"
#include "tests/support/tmpdir.h"
#include "upstream/suck.h"

namespace {

int started_pid = -1;
bool start_fails = false;
// When set, the expire process is a fork of this test that runs it.
void (*expire_child)() = nullptr;

}  // namespace

// The expire process: a child that waits to be stopped, or expire_child.
int expire_start() {
  if (start_fails) return 0;
  if (expire_child) {
    std::fflush(nullptr);
    started_pid = fork();
    if (started_pid == 0) {
      expire_child();
      emsg_flush();
      _exit(0);
    }
    return started_pid;
  }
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

  // The expire process runs the pile pass: the rules have pile lines
  // unless a test gives others.
  void start(const std::string& settings, const std::string& groups = "misc.test 0 1 y\n",
             const std::string& rules = "remember 5\npile 1 groups misc.*\n") {
    test_config(dir, "NODNS true\nLOGDIR " + logs().path + "\n" + settings);
    dir.write("t_WORKAREA/active.dat", "TORVA V4.0\n" + groups);
    dir.write("t_CONFIG/expire.conf", rules);
    torva_roles_reset();
    disk_space_reset();
    suck_client_reset();
    cmdq_reset();
    expire_ctl_reset();
    news_db_start();
    expire_rules_load();
  }
  void SetUp() override {
    started_pid = -1;
    start_fails = false;
    expire_child = nullptr;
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
  start("SPAWN_EXPIRE true\n", "misc.test 0 1 y\n", "remember 5\n");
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

// The expire process runs its expire_groups with the pattern the master was
// given; a normal expire after it gets none.
std::string child_saw_path;
void child_records_its_groups() {
  const char* groups = std::getenv("TORVA_EXPIRE_GROUPS");
  FILE* f = std::fopen(child_saw_path.c_str(), "a");
  if (!f) return;
  std::fprintf(f, "[%s]\n", groups ? groups : "none");
  std::fclose(f);
}

TEST_F(ExpireCtlTest, ExpireGroupsGivesThePatternToTheExpireProcess) {
  child_saw_path = dir.file("t_WORKAREA/child_saw.txt");
  expire_child = child_records_its_groups;
  ASSERT_EQ(expire_groups_start("misc.*,!misc.keep"), 1);
  ASSERT_GT(started_pid, 0);
  for (int i = 0; i < 500 && expire_spawned(); i++) {
    expire_child_check();
    if (expire_spawned()) lib_sleep_ms(10);
  }
  ASSERT_EQ(expire_spawned(), 0);
  ASSERT_EQ(expire_spawn(), 1);
  for (int i = 0; i < 500 && expire_spawned(); i++) {
    expire_child_check();
    if (expire_spawned()) lib_sleep_ms(10);
  }
  EXPECT_EQ(read_file(child_saw_path), "[misc.*,!misc.keep]\n[none]\n");
  // Nothing of it is left in the master's own environment.
  EXPECT_EQ(std::getenv("TORVA_EXPIRE_GROUPS"), nullptr);
}

// The expire process cannot run the rule pass (the master writes the index
// and the history it would change): with upto rules the expire runs here,
// even where piles are used for storing.
TEST_F(ExpireCtlTest, UptoRulesExpireInTheServerEvenWithSpawnExpire) {
  start("SPAWN_EXPIRE true\nDB_SORT true\n", "misc.test 0 1 y\n", "remember 5\nupto 101 groups * default 30\n");
  log_capture log;
  EXPECT_EQ(spawn_expire_ok(), 0);
  EXPECT_EQ(expire_groups_start("misc.test"), 1);
  EXPECT_EQ(started_pid, -1);
  EXPECT_EQ(expire_spawned(), 0);
  EXPECT_EQ(suck_expire_wanted(), 1);
  EXPECT_NE(log.text().find("spawn_expire true, but expire.conf has no pile rules"), std::string::npos);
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

// A hold lives only as long as the expire process that asked for it: one
// that says expire_done without index_unpause (its index patch failed), or
// one the server stops on its way out, leaves no hold behind, and what
// waited in idx.bf reaches the index.
TEST_F(ExpireCtlTest, AHoldEndsWithTheExpireProcess) {
  struct Case {
    const char* end;
    void (*finish)();
  } cases[] = {
      {"expire_done", [] { master_command("expire_done"); }},
      {"the server stops", [] { expire_kill(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.end);
    ASSERT_EQ(expire_spawn(), 1);
    master_command("index_pause");
    ASSERT_EQ(idx_held(), 1);
    ASSERT_TRUE(file_exists(dir.file("t_WORKAREA/idxhold.dat").c_str()));
    int g = group_find("misc.test");
    ASSERT_EQ(1, Add_idx(0, g, 77, 0, 10));
    EXPECT_EQ(idx_bf_count(), 1);
    log_capture log;
    c.finish();
    EXPECT_EQ(idx_held(), 0);
    EXPECT_FALSE(file_exists(dir.file("t_WORKAREA/idxhold.dat").c_str()));
    EXPECT_NE(log.text().find("the expire process ended while the index was held for it, releasing the hold (1 "
                              "records buffered)"),
              std::string::npos)
        << log.text();
    EXPECT_NE(log.text().find("Finished sending buffered index data, 1 items"), std::string::npos);
    EXPECT_FALSE(alive(started_pid));
    expire_ctl_reset();
  }
}

// A writer's start waits for an expire process whose master was killed
// and that still ends (it holds expire.lock), and starts at once when none
// does.
TEST_F(ExpireCtlTest, AStartWaitsForAnExpireProcessThatStillEnds) {
  log_capture log;
  EXPECT_EQ(expire_wait_gone(), 1);
  EXPECT_EQ(log.text().find("still ends"), std::string::npos);
  foreign_lock orphan(dir.file("t_WORKAREA/expire.lock"));
  ASSERT_TRUE(orphan.held());
  std::thread ending([&orphan] {
    lib_sleep_ms(300);
    orphan.release();
  });
  auto begun = std::chrono::steady_clock::now();
  EXPECT_EQ(expire_wait_gone(), 1);
  ending.join();
  EXPECT_GE(std::chrono::steady_clock::now() - begun, std::chrono::milliseconds(300));
  EXPECT_NE(log.text().find("An expire process of the last run still ends, waiting for it (" +
                            dir.file("t_WORKAREA/expire.lock") + " is locked)"),
            std::string::npos)
      << log.text();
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

// ---- A crash of the expire process while it deletes buckets ----------------------------

// Pile 1 may fill a fifth of the 1 MB pile space; its ten buckets of about
// 40 KB, fid 0 the oldest, hold four times that. Pile 2 has no limit.
constexpr const char* PILE_SETTINGS =
    "SPAWN_EXPIRE true\nDISKSPACE 1\nBUCKET_SIZE 40000\nHISTORY_MOVED true\nXOVER_MOVED true\n";
constexpr const char* PILE_RULES = "remember 5\npile 1 groups alt.* use 20\npile 2 groups comp.*\n";
constexpr const char* PILE_GROUPS = "alt.one 0 1 y c 0 10 0 0 0 0 1 0 0\ncomp.two 0 1 y c 0 10 0 0 0 0 2 0 0\n";
constexpr int OLD_ARTICLES = 100;

std::string pile_article(const std::string& id, size_t body) {
  std::string text = "Path: test\r\nFrom: a@b.example\r\nSubject: " + id + "\r\nMessage-ID: <" + id + "@test>\r\n\r\n";
  for (int line = 0; text.size() < body; line++) text += "line " + std::to_string(line) + " of " + id + "\r\n";
  return text;
}

// Stored as the article path stores it: the group's pile chosen first.
int pile_store(int group, int number, const std::string& text) {
  gage_choose(&group, 1);
  string_object* s = str_new();
  str_set_bytes(s, text.data(), static_cast<long>(text.size()));
  int rc = db_add(group, number, s);
  str_free(s);
  return rc;
}

// The fids dbtrim.dat names.
std::set<int> trim_listed(const temp_dir& dir) {
  std::set<int> fids;
  std::istringstream in(read_file(dir.file("t_WORKAREA/dbtrim.dat")));
  for (int fid; in >> fid;) fids.insert(fid);
  return fids;
}

// The expire process as the real one starts: its own store, the rules, the
// expire loop. A kill at the second bucket deleted when asked.
bool kill_mid_deletion = false;
void expire_process() {
  if (kill_mid_deletion)
    crash_point_set([](const char* name) {
      static int deleted = 0;
      if (std::string(name) == "pile_trim_deleted" && ++deleted == 2) raise(SIGKILL);
    });
  set_expire_mode(1);
  db_close_all();
  hist_close();
  news_db_start();
  expire_rules_load();
  expirer_run();
}

struct ExpireCrashTest : ExpireCtlTest {
  std::map<int, std::string> old;  // alt.one number -> text
  std::map<int, int> fid_of;       // alt.one number -> bucket
  std::vector<int> pile1;          // its buckets, oldest first

  void SetUp() override {
    started_pid = -1;
    start_fails = false;
    kill_mid_deletion = false;
    expire_child = expire_process;
    unsetenv("TORVA_EXPIRE_MASTER");
    std::string history;
    for (int n = 1; n <= OLD_ARTICLES; n++)
      history += "<old" + std::to_string(n) + "@test>\t" + std::to_string(now() - 3600) + "~0~" +
                 std::to_string(now() - 3600) + "\talt.one/" + std::to_string(n) + "\n";
    dir.write("t_CONFIG/expire.conf", PILE_RULES);
    dir.write("t_HISTORY/history.dat", history);
    start(PILE_SETTINGS, PILE_GROUPS, PILE_RULES);
    expire_rules_load();
    int g = group_find("alt.one");
    for (int n = 1; n <= OLD_ARTICLES; n++) {
      old[n] = pile_article("old" + std::to_string(n), 3900);
      ASSERT_EQ(1, pile_store(g, n, old[n])) << n;
    }
    db_index_flush();
    for (int n = 1; n <= OLD_ARTICLES; n++) {
      const mrec* m = db_index_entry(g, n);
      ASSERT_NE(nullptr, m);
      fid_of[n] = m->fid;
    }
    // Older by fid, so the trim order is known; the expire process reads
    // the ages from the table file.
    for (int fid = 0; fid < DB_FIDS; fid++) {
      if (!dbn(fid)->inuse) continue;
      dbn(fid)->ctime = now() - 10000 + fid;
      if (dbn(fid)->pile == 1) pile1.push_back(fid);
    }
    ASSERT_EQ(1, db_write_fid());
    ASSERT_GE(pile1.size(), 8u);
  }

  // The master's loop while the expire process runs: its commands through
  // tellmast.dat, and its end. False when it has not ended within 120 s.
  bool serve_expire() {
    for (int ms = 0; ms < 120000 && expire_spawned(); ms += 10) {
      expire_child_check();
      if (!expire_spawned()) break;
      if (const char* command = master_command_read()) master_command(command);
      lib_sleep_ms(10);
    }
    return !expire_spawned();
  }

  // Every old article reads back whole unless its bucket went, and then
  // reads back as nothing.
  void old_articles_check(const std::set<int>& gone, const char* when) {
    int g = group_find("alt.one");
    db_caches_clear();
    for (const auto& [n, text] : old) {
      if (gone.count(fid_of[n]))
        EXPECT_EQ("", read_back(g, n)) << when << " alt.one:" << n << " in deleted bucket " << fid_of[n];
      else
        EXPECT_TRUE(text == read_back(g, n)) << when << " alt.one:" << n;
    }
  }

  // New articles fill new buckets: none takes a listed fid.
  void new_articles_store(int from, int count, const std::set<int>& listed) {
    int g = group_find("comp.two");
    for (int n = from; n < from + count; n++)
      ASSERT_EQ(1, pile_store(g, n, pile_article("new" + std::to_string(n), 200))) << n;
    db_index_flush();
    for (int n = from; n < from + count; n += 50) {
      const mrec* m = db_index_entry(g, n);
      ASSERT_NE(nullptr, m) << n;
      EXPECT_EQ(0u, listed.count(m->fid)) << "comp.two:" << n << " in fid " << m->fid;
    }
  }
};

// The expire process killed between two bucket deletions: the master, still
// running, and later a restarted one, hand out none of the deleted fids
// while dbi.idx holds their records (dbtrim.dat names them); every article
// outside those buckets reads back byte for byte; the next pass deletes the
// rest, zeroes the records and frees the fids.
TEST_F(ExpireCrashTest, AnExpireProcessKilledMidDeletionLeavesNoFidToReuse) {
  log_capture log;
  kill_mid_deletion = true;
  ASSERT_EQ(expire_spawn(), 1);
  ASSERT_TRUE(serve_expire()) << log.text();
  ASSERT_NE(log.text().find("ended (status 137) without expire_done"), std::string::npos) << log.text();
  std::set<int> listed = trim_listed(dir);
  ASSERT_EQ((std::set<int>{pile1[0], pile1[1]}), listed) << read_file(dir.file("t_WORKAREA/dbtrim.dat"));
  for (int fid : listed) EXPECT_FALSE(file_exists(FID_NAME(fid))) << fid;
  EXPECT_TRUE(file_exists(FID_NAME(pile1[2])));

  // The running master.
  old_articles_check(listed, "running master");
  new_articles_store(1, 5000, listed);
  old_articles_check(listed, "running master, new buckets");

  // A restarted master.
  db_close_all();
  hist_close();
  news_db_start();
  expire_rules_load();
  EXPECT_EQ(listed, trim_listed(dir));
  new_articles_store(5001, 5000, listed);
  old_articles_check(listed, "restarted master");

  // The next pass finishes the trim: pile 1 down to its share.
  kill_mid_deletion = false;
  ASSERT_EQ(expire_spawn(), 1);
  ASSERT_TRUE(serve_expire()) << log.text();
  EXPECT_NE(log.text().find("Daily expire report,start "), std::string::npos) << log.text();
  EXPECT_FALSE(file_exists(dir.file("t_WORKAREA/dbtrim.dat").c_str()));
  std::set<int> gone;
  for (const auto& [n, fid] : fid_of)
    if (!file_exists(FID_NAME(fid))) gone.insert(fid);
  EXPECT_GT(gone.size(), listed.size());
  for (int fid : gone) EXPECT_EQ(0, bucket_busy(fid)) << fid;
  int g = group_find("alt.one");
  for (const auto& [n, fid] : fid_of) {
    if (gone.count(fid)) {
      EXPECT_EQ(nullptr, db_index_entry(g, n)) << n;  // zeroed
    }
  }
  old_articles_check(gone, "after the next pass");
  std::string h = read_file(dir.file("t_HISTORY/history.dat"));
  for (const auto& [n, fid] : fid_of)
    EXPECT_EQ(!gone.count(fid), h.find("alt.one/" + std::to_string(n) + "\n") != std::string::npos) << n;
}

}  // namespace
