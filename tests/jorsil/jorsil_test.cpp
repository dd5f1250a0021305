// jorsil's settings and routing: SLAVE_FEED patterns, access.conf feed hosts
// and slave routes (the last matching route wins), readers in turn, the
// relay size, and the nightly restart at the SLAVE_RESTART hour.
#include "companions/jorsil/jorsil.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/tmpdir.h"

namespace {

const std::string KEY(64, 'a');

struct jorsil_test : ::testing::Test {
  temp_dir dir;
  void load(const std::string& conf, const std::string& access = "") {
    jorsil_reset();
    dir.write("conf/access.conf", access);
    dir.write_private("work/kestrick.pass", "JorsilPw1\n");
    dir.write_private("work/manager.key", KEY);
    std::string text = "CONFIG " + dir.file("conf") + "\nLOGDIR " + dir.path + "\nWORKAREA " +
                       dir.file("work") + "\nslave_n 3\nSLAVE_PORTS 9000\nMYNAME 127.0.0.1\n" + conf;
    dir.write("torva.conf", text);
    ASSERT_EQ(jorsil_config_load(dir.file("torva.conf").c_str()), 1);
    ASSERT_EQ(jorsil_log_open(false), 1);
  }
  ~jorsil_test() override { jorsil_reset(); }
};

TEST_F(jorsil_test, clients_are_routed_by_feed_patterns_routes_and_turns) {
  struct Case {
    std::string conf;
    std::string access;
    std::vector<std::string> clients;
    std::vector<int> slaves;
  } cases[] = {
      {"", "", {"10.0.0.1", "10.0.0.2", "10.0.0.3"}, {1, 2, 1}},
      {"SLAVE_FEED 10.1.*, 10.2.0.5\n", "", {"10.1.3.4", "10.2.0.5", "10.2.0.6"}, {0, 0, 1}},
      // An 'i' host is a feed peer; slave= routes; the last match wins.
      {"",
       "10.9.*:rpi:::*\n10.5.*:rp:::* slave=2\n10.5.1.*:rp:::* slave=1\n",
       {"10.9.0.1", "10.5.2.2", "10.5.1.7", "10.7.0.1"},
       {0, 2, 1, 1}},
      // With SLAVE_FEED set, access.conf is never read.
      {"SLAVE_FEED 10.1.*\n", "10.9.*:rpi:::*\n", {"10.9.0.1"}, {1}},
  };
  for (const Case& c : cases) {
    load(c.conf, c.access);
    for (size_t i = 0; i < c.clients.size(); i++)
      EXPECT_EQ(jorsil_route(c.clients[i].c_str()), c.slaves[i]) << c.conf << c.access << c.clients[i];
  }
}

// A slave that is down takes no reader while another runs; with none
// running the turn stands. Here slave 1 and then slave 2 could not be
// started (a slave jorsil did not start is taken to run).
TEST_F(jorsil_test, readers_pass_over_a_slave_that_is_down) {
  load("slave_n 4\n");
  std::string missing = dir.file("conf/no_such_program");
  testing::internal::CaptureStderr();
  EXPECT_EQ(jorsil_spawn((missing + " -s 1").c_str(), 1), 0);
  std::vector<int> got;
  for (int i = 0; i < 4; i++) got.push_back(jorsil_route("10.0.0.1"));
  EXPECT_EQ(got, (std::vector<int>{2, 3, 2, 3}));
  EXPECT_EQ(jorsil_spawn((missing + " -s 2").c_str(), 2), 0);
  EXPECT_EQ(jorsil_spawn((missing + " -s 3").c_str(), 3), 0);
  testing::internal::GetCapturedStderr();
  got.clear();
  for (int i = 0; i < 3; i++) got.push_back(jorsil_route("10.0.0.1"));
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
}

TEST_F(jorsil_test, the_processes_are_reached_on_loopback_whatever_bind_in_and_myname_say) {
  for (const char* conf : {"", "BIND_IN 127.0.0.5\n", "MYNAME news.test\n"}) {
    load(conf);
    EXPECT_STREQ(jorsil_slave_address(2), "127.0.0.1:9002") << conf;
    EXPECT_STREQ(jorsil_master_address(), "127.0.0.1:9000") << conf;
  }
}

// The settings read go to the log; the terminal keeps what the
// administrator must act on.
TEST_F(jorsil_test, the_settings_read_are_logged_not_printed) {
  jorsil_reset();
  dir.write("conf/access.conf", "");
  dir.write_private("work/kestrick.pass", "JorsilPw1\n");
  dir.write_private("work/manager.key", KEY);
  dir.write("torva.conf", "CONFIG " + dir.file("conf") + "\nLOGDIR " + dir.path + "\nWORKAREA " +
                              dir.file("work") + "\nSLAVE_N 3\nPORT 1119\nMANAGER_PASSWORD Secret9x\n");
  testing::internal::CaptureStdout();
  ASSERT_EQ(jorsil_config_load(dir.file("torva.conf").c_str()), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  ASSERT_EQ(jorsil_log_open(false), 1);
  jorsil_settings_log();
  std::string log = read_file(dir.file("jorsil.log"));
  EXPECT_NE(log.find("Got ini setting PORT = 1119\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Got ini setting SLAVE_N = 3\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Got ini setting MANAGER_PASSWORD = (not shown)\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("Secret9x"), std::string::npos) << log;
}

// A program that cannot be started is named, on the console and in the log.
TEST_F(jorsil_test, a_failed_spawn_names_the_program_it_tried) {
  load("");
  std::string program = dir.file("conf/torva");
  testing::internal::CaptureStderr();
  EXPECT_EQ(jorsil_spawn((program + " -s 1 >slave_1.out").c_str(), 1), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Problem with spawn " + program + ": No such file or directory\n");
  EXPECT_EQ(jorsil_slave_pid(1), 0);
  EXPECT_NE(read_file(dir.file("jorsil.log")).find("Problem with spawn " + program + ": No such file"),
            std::string::npos);
}

// A process that ends as soon as it starts (its port taken, say) is started
// again after a wait that doubles each time, not once a second.
TEST_F(jorsil_test, a_process_that_ends_at_its_start_is_started_again_ever_later) {
  load("");
  std::string program = dir.write("conf/torva", "#!/bin/sh\nexit 3\n");
  ASSERT_EQ(chmod(program.c_str(), 0755), 0);
  std::string line = program + " -s 1 >slave_1.out";
  ASSERT_GT(jorsil_spawn(line.c_str(), 1), 0);
  time_t until = std::time(nullptr) + 9;
  while (std::time(nullptr) < until) {
    jorsil_tick(std::time(nullptr));
    usleep(100000);
  }
  std::string log = read_file(dir.file("jorsil.log"));
  size_t restarts = 0;
  for (size_t at = log.find("Restarting missing slave process"); at != std::string::npos;
       at = log.find("Restarting missing slave process", at + 1))
    restarts++;
  // After 1, 2 and 4 seconds: three at most in nine, where one a second
  // would be eight.
  EXPECT_GE(restarts, 1u) << log;
  EXPECT_LE(restarts, 3u) << log;
  EXPECT_NE(log.find(" seconds after its start (exit status 3); starting it again in 1 seconds"), std::string::npos)
      << log;
  EXPECT_NE(log.find("starting it again in 2 seconds"), std::string::npos) << log;
  // Whatever still runs of it is reaped with the test's end.
  if (int pid = jorsil_slave_pid(1)) waitpid(pid, nullptr, 0);
}

TEST_F(jorsil_test, the_nightly_restart_asks_the_master_to_kill_the_slaves_at_the_hour) {
  load("SLAVE_RESTART 6\n");
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  jorsil_set_link(pair[0]);
  struct tm t {};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 11;
  t.tm_mday = 17;
  t.tm_hour = 5;
  t.tm_min = 59;
  t.tm_sec = 59;
  t.tm_isdst = -1;
  time_t before = mktime(&t);
  jorsil_tick(before);
  jorsil_tick(before + 1);  // 06:00:00
  char got[200] = "";
  ssize_t n = recv(pair[1], got, sizeof got - 1, MSG_DONTWAIT);
  ASSERT_GT(n, 0);
  got[n] = 0;
  EXPECT_EQ(std::string(got), "fcmd " + KEY + " killslaves\r\n");
  jorsil_tick(before + 2);  // the same hour: once only
  EXPECT_LT(recv(pair[1], got, sizeof got - 1, MSG_DONTWAIT), 0);
  close(pair[0]);
  close(pair[1]);
  jorsil_set_link(-1);
}

// jorsil proves itself with the manager key, never the password, and makes
// the key (for its owner's eyes alone) when the group starts without one.
TEST_F(jorsil_test, the_proof_is_the_manager_key_made_when_missing) {
  load("");
  EXPECT_EQ(jorsil_password(), KEY);
  std::filesystem::remove(dir.file("work/manager.key"));
  std::string made = jorsil_password();
  EXPECT_EQ(made.size(), 64u);
  EXPECT_NE(made, KEY);
  EXPECT_EQ(read_file(dir.file("work/manager.key")), made);
  struct stat st {};
  ASSERT_EQ(stat(dir.file("work/manager.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(jorsil_password(), made);
}

TEST_F(jorsil_test, the_log_never_shows_the_password_of_the_masters_words) {
  load("");
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  jorsil_set_link(pair[0]);
  std::string line = "xtslave JorsilPw1 norestart\r\n";
  ASSERT_EQ(send(pair[1], line.data(), line.size(), 0), ssize_t(line.size()));
  jorsil_tick(1000001);
  std::string log = read_file(dir.file("jorsil.log"));
  EXPECT_NE(log.find("Master xtslave XXXXX norestart"), std::string::npos) << log;
  EXPECT_NE(log.find("Shutting down..."), std::string::npos);
  EXPECT_EQ(log.find("JorsilPw1"), std::string::npos);
  close(pair[0]);
  close(pair[1]);
  jorsil_set_link(-1);
}

}  // namespace
