// Connection and volume limits: the connections of a host and the users of
// an area over all processes, the day's volume, their refusal texts, the
// shared file across restarts and new days, and postip.dat.
//
// Other server processes are forked children with their own slave number;
// a restart is ml_reset (the memory of a newly started process).
#include "server/ml.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "lib/config.h"
#include "lib/nntp_wait.h"
#include "lib/str.h"
#include "server/torva_start.h"
#include "tests/nntp/ncmd_fixture.h"
#include "tests/support/child.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_config.h"
#include "tests/support/tmpdir.h"
#include "tests/support/zone_env.h"

namespace {

time_t fake_now = 0;
time_t fake_clock() { return fake_now; }

// Local time of a day of December 2026 (the 14th is a Monday).
time_t local_time(int day, int hour, int minute = 0) {
  struct tm t {};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 11;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_isdst = -1;
  return mktime(&t);
}

int32_t le32(const std::string& b, size_t at) {
  uint32_t u = 0;
  for (int i = 0; i < 4; i++) u |= uint32_t(uint8_t(b[at + i])) << (8 * i);
  return int32_t(u);
}
int le16(const std::string& b, size_t at) {
  return int16_t(uint16_t(uint8_t(b[at]) | (uint8_t(b[at + 1]) << 8)));
}

struct disk_rec {
  int version = 0, revision = 0;
  std::string name;
  int count[32] = {};
  int volume = 0;
};

std::vector<disk_rec> parse_limits(const std::string& bytes) {
  std::vector<disk_rec> out;
  for (size_t at = 0; at + 142 <= bytes.size(); at += 142) {
    disk_rec r;
    r.version = le32(bytes, at);
    r.revision = le32(bytes, at + 4);
    r.name = bytes.substr(at + 8, 50).c_str();
    for (int i = 0; i < 32; i++) r.count[i] = le16(bytes, at + 58 + 2 * i);
    r.volume = le32(bytes, at + 138);
    out.push_back(r);
  }
  return out;
}

struct ml_fixture : ::testing::Test {
  temp_dir dir;
  zone_env zone;
  char text[300] = "";

  std::string settings;

  void SetUp() override {
    zone.use("UTC0");
    static temp_dir logs;  // the log files are set up once per process
    settings = "MYNAME news.test\nSLAVE_N 4\nLOGDIR " + logs.path + "\n";
    test_config(dir, settings);
    torva_roles_reset();
    ml_reset();
    fake_now = local_time(14, 12);
    nntp_set_clock(fake_clock);
  }
  void TearDown() override {
    ml_reset();
    torva_roles_reset();
    nntp_set_clock(nullptr);
  }
  std::string limits_path() const { return dir.file("t_WORKAREA/ml_limits.dat"); }
  std::vector<disk_rec> on_disk() const { return parse_limits(read_file(limits_path())); }
  disk_rec on_disk(const std::string& name) const {
    for (const disk_rec& r : on_disk())
      if (r.name == name) return r;
    return {};
  }
  int connect(int ch, const char* host, const char* area = "(noarea)", int con = 0, int users = 0,
              long volume = 0) {
    return ml_login(ch, host, area, con, users, volume, text);
  }
  // Another server process with this slave number runs the work.
  static void as_slave(int slave, const std::function<void()>& work) {
    ASSERT_EQ(run_in_child([&] {
                set_slave_number(slave);
                ml_reset();
                work();
              }),
              0);
  }
  // A read-only server beside this one (same work area, slave number 0)
  // runs the work.
  void as_readonly(const std::function<void()>& work) {
    ASSERT_EQ(run_in_child([&] {
                test_config(dir, settings + "READONLY_ID 1\n");
                set_slave_number(0);
                ml_reset();
                work();
              }),
              0);
  }
};

}  // namespace

TEST_F(ml_fixture, a_host_over_its_connection_limit_is_refused_unless_local_or_ourselves) {
  struct Case {
    const char* host;
    const char* third;  // refusal of the third connection, "" = allowed
  } cases[] = {
      {"reader.example", "Too many connections: reader.example 3, limit is 2"},
      {"127.0.0.1", ""},
      {"news.test", ""},
      {"NEWS.TEST", ""},
      {"(noarea)", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    ml_reset();
    EXPECT_EQ(connect(1, c.host, "(noarea)", 2), 1);
    EXPECT_EQ(connect(2, c.host, "(noarea)", 2), 1);
    EXPECT_STREQ(text, "");
    EXPECT_EQ(connect(3, c.host, "(noarea)", 2), c.third[0] ? 0 : 1);
    EXPECT_STREQ(text, c.third);
    // A connection that goes makes room again.
    ml_logout(1);
    EXPECT_EQ(connect(3, c.host, "(noarea)", 2), 1);
  }
}

TEST_F(ml_fixture, connections_of_other_processes_count_against_the_host) {
  as_slave(1, [&] {
    char t[300];
    ml_login(1, "reader.example", "(noarea)", 0, 0, 0, t);
    ml_login(2, "reader.example", "(noarea)", 0, 0, 0, t);
  });
  EXPECT_EQ(on_disk("reader.example").count[1], 2);
  EXPECT_EQ(connect(1, "reader.example", "(noarea)", 2), 0);
  EXPECT_STREQ(text, "Too many connections: reader.example 3, limit is 2");
  EXPECT_EQ(on_disk("reader.example").count[0], 1);
}

TEST_F(ml_fixture, an_area_over_its_user_limit_is_refused_counting_every_process) {
  EXPECT_EQ(connect(1, "a.example", "staff", 0, 2), 1);
  EXPECT_EQ(connect(2, "b.example", "staff", 0, 2), 1);
  EXPECT_EQ(connect(3, "c.example", "staff", 0, 2), 0);
  EXPECT_STREQ(text, "Too many connections: staff 3, limit is 2 (area)");
  ml_logout(3);
  ml_logout(2);
  // The user of another process takes the last place.
  as_slave(1, [&] {
    char t[300];
    ml_login(1, "d.example", "staff", 0, 0, 0, t);
  });
  EXPECT_EQ(connect(2, "b.example", "staff", 0, 2), 0);
  EXPECT_STREQ(text, "Too many connections: staff 3, limit is 2 (area)");
}

TEST_F(ml_fixture, logout_releases_once_and_never_below_zero) {
  connect(1, "reader.example");
  ml_logout(1);
  ml_logout(1);
  ml_logout(-1);
  EXPECT_EQ(on_disk("reader.example").count[0], 0);
  EXPECT_EQ(on_disk("(noarea)").count[0], 0);
  EXPECT_EQ(connect(1, "reader.example", "(noarea)", 1), 1);
  // A channel that connects again gives up what it held first.
  EXPECT_EQ(connect(1, "reader.example", "(noarea)", 1), 1);
  EXPECT_EQ(on_disk("reader.example").count[0], 1);
}

TEST_F(ml_fixture, the_volume_is_tested_before_a_read_is_charged) {
  connect(1, "reader.example", "(noarea)", 0, 0, 10000);  // 1 MB
  EXPECT_EQ(ml_read(1, 0, 1000100, text), 1);
  EXPECT_EQ(ml_read(1, 0, 0, text), 0);
  EXPECT_STREQ(text, "Too many connections: reader.example 1000k, limit is 1000k");
  // Refused reads charge nothing; a channel without a login is never limited.
  EXPECT_EQ(ml_read(1, 0, 5000000, text), 0);
  EXPECT_STREQ(text, "Too many connections: reader.example 1000k, limit is 1000k");
  EXPECT_EQ(ml_read(7, 0, 5000000, text), 1);
  EXPECT_STREQ(text, "");
}

TEST_F(ml_fixture, reads_under_100_bytes_are_not_charged) {
  connect(1, "reader.example", "(noarea)", 0, 0, 1);
  for (int i = 0; i < 50; i++) ASSERT_EQ(ml_read(1, 0, 99, text), 1);
  EXPECT_EQ(ml_read(1, 0, 250, text), 1);
  EXPECT_EQ(ml_read(1, 0, 0, text), 0);
  EXPECT_STREQ(text, "Too many connections: reader.example 0k, limit is 0k");
}

TEST_F(ml_fixture, the_exceeded_report_lists_each_name_once) {
  connect(1, "reader.example", "(noarea)", 0, 0, 10000);
  connect(2, "other.example", "(noarea)", 0, 0, 20000);
  ml_read(1, 0, 1500000, text);
  ml_read(2, 0, 2500000, text);
  for (int i = 0; i < 3; i++) ml_read(1, 0, 0, text);
  ml_read(2, 0, 0, text);
  std::string want =
      "                          User        Used       Max\r\n"
      "                 other.example       2500k       2000k\r\n"
      "                reader.example       1500k       1000k\r\n";
  EXPECT_EQ(str_view(ml_exceeded_report()), want);
  EXPECT_EQ(str_view(ml_exceeded_report()), want);
}

TEST_F(ml_fixture, the_file_starts_with_its_header_and_a_wrong_version_is_replaced) {
  connect(1, "reader.example");
  std::vector<disk_rec> recs = on_disk();
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].version, 2);
  EXPECT_EQ(recs[0].name, "Version 2");
  EXPECT_EQ(recs[0].volume, 0);
  EXPECT_EQ(recs[1].name, "reader.example");
  EXPECT_EQ(recs[1].revision, recs[0].revision);

  std::string bytes = read_file(limits_path());
  bytes[0] = 7;
  dir.write("t_WORKAREA/ml_limits.dat", bytes);
  log_capture log;
  ml_flush();
  EXPECT_NE(log.text().find("Wrong version of " + limits_path() + " file, deleting it"),
            std::string::npos);
  recs = on_disk();
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].version, 2);
  EXPECT_EQ(recs[1].count[0] + recs[2].count[0], 2);
}

TEST_F(ml_fixture, volume_persists_across_a_restart_and_stale_connections_do_not) {
  connect(1, "reader.example", "(noarea)", 0, 0, 10000);
  connect(2, "reader.example", "(noarea)", 0, 0, 10000);
  ml_read(1, 0, 1000100, text);
  ml_flush();
  EXPECT_EQ(on_disk("reader.example").volume, 10001);
  EXPECT_EQ(on_disk("reader.example").count[0], 2);

  ml_reset();  // the process ends without logging out and starts again
  EXPECT_EQ(connect(1, "reader.example", "(noarea)", 0, 0, 10000), 0);
  EXPECT_STREQ(text, "Too many connections: reader.example 1000k, limit is 1000k");
  EXPECT_EQ(on_disk("reader.example").count[0], 1);
  EXPECT_EQ(on_disk("(noarea)").count[0], 1);
}

TEST_F(ml_fixture, flushes_merge_at_most_every_30_seconds) {
  connect(1, "reader.example");
  ml_flush();
  ml_read(1, 0, 5000, text);
  fake_now += 10;
  ml_flush();
  EXPECT_EQ(on_disk("reader.example").volume, 0);
  fake_now += 21;
  ml_flush();
  EXPECT_EQ(on_disk("reader.example").volume, 50);
}

TEST_F(ml_fixture, volumes_of_all_processes_add_up_in_the_file) {
  connect(1, "reader.example", "(noarea)", 0, 0, 10000);
  ml_read(1, 0, 600000, text);
  ml_flush();
  as_slave(2, [&] {
    char t[300];
    ml_login(1, "reader.example", "(noarea)", 0, 0, 10000, t);
    ml_read(1, 0, 500000, t);
    ml_flush();
  });
  EXPECT_EQ(on_disk("reader.example").volume, 11000);
  fake_now += 31;
  ml_flush();
  EXPECT_EQ(ml_read(1, 0, 0, text), 0);
  EXPECT_STREQ(text, "Too many connections: reader.example 1100k, limit is 1000k");
}

TEST_F(ml_fixture, concurrent_processes_lose_no_volume) {
  std::vector<pid_t> kids;
  for (int slave = 1; slave <= 3; slave++) {
    pid_t pid = fork();
    if (pid == 0) {
      set_slave_number(slave);
      ml_reset();
      char t[300];
      for (int i = 0; i < 150; i++) {
        ml_login(1, "busy.example", "(noarea)", 0, 0, 0, t);
        ml_read(1, 0, 100, t);
        ml_logout(1);
      }
      _exit(0);
    }
    kids.push_back(pid);
  }
  for (pid_t pid : kids) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(status, 0);
  }
  disk_rec r = on_disk("busy.example");
  EXPECT_EQ(r.volume, 450);
  int found = 0;
  for (const disk_rec& x : on_disk()) found += x.name == "busy.example";
  EXPECT_EQ(found, 1);
}

// A process that stopped while it held the file's lock (a slave stopped by
// a signal) costs the others a short wait, never their loop: the figures
// reach the file with the next flush once the lock is free.
TEST_F(ml_fixture, a_process_stuck_holding_the_file_stalls_nobody_and_the_figures_follow) {
  connect(1, "first.example");
  ASSERT_EQ(on_disk("first.example").count[0], 1);
  foreign_lock stuck(limits_path(), true);
  ASSERT_TRUE(stuck.held());
  auto start = std::chrono::steady_clock::now();
  connect(2, "reader.example");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_EQ(on_disk("reader.example").count[0], 0) << "nothing is written without the lock";
  stuck.release();
  fake_now += 31;
  ml_flush();
  EXPECT_EQ(on_disk("reader.example").count[0], 1);
  EXPECT_EQ(on_disk("first.example").count[0], 1);
}

TEST_F(ml_fixture, a_new_day_between_midnight_and_four_starts_the_volume_afresh) {
  connect(1, "reader.example", "(noarea)", 0, 0, 10000);
  connect(2, "gone.example", "(noarea)", 0, 0, 10000);
  ml_logout(2);
  ml_flush();  // Monday noon: the weekday remembered is still Sunday's
  ml_read(1, 0, 1000100, text);
  ASSERT_EQ(ml_read(1, 0, 0, text), 0);
  int revision = on_disk()[0].revision;

  struct Step {
    time_t at;
    bool new_day;
  } steps[] = {
      {local_time(14, 23, 59), false},  // Monday evening
      {local_time(15, 3, 59), true},    // Tuesday before four
      {local_time(15, 3, 59) + 40, false},
      {local_time(15, 4), false},
      {local_time(16, 5), false},  // Wednesday, too late in the day
      {local_time(17, 0, 30), true},
  };
  for (const Step& s : steps) {
    fake_now = s.at;
    ml_read(1, 0, 1000100, text);
    log_capture log;
    ml_flush();
    bool renewed = log.text().find("ml: Newday, deleting daily account limit file etc") !=
                   std::string::npos;
    EXPECT_EQ(renewed, s.new_day) << ctime(&s.at);
    if (!s.new_day) continue;
    bool freed = log.text().find("Freed disconnected user info gone.example") != std::string::npos;
    EXPECT_EQ(freed, s.at == steps[1].at);
    EXPECT_EQ(on_disk()[0].revision, ++revision);
    EXPECT_EQ(on_disk("reader.example").volume, 0);
    EXPECT_EQ(on_disk("reader.example").count[0], 1);
    EXPECT_EQ(str_view(ml_exceeded_report()),
              "                          User        Used       Max\r\n");
    EXPECT_EQ(ml_read(1, 0, 0, text), 1);
  }
}

TEST_F(ml_fixture, other_processes_rejoin_the_new_file_of_slave_0) {
  set_slave_number(1);
  connect(1, "reader.example", "(noarea)", 0, 0, 10000);
  ml_read(1, 0, 1000100, text);
  ml_flush();
  as_slave(0, [] { ml_newday(); });
  EXPECT_EQ(on_disk().size(), 1u);
  log_capture log;
  fake_now += 31;
  ml_flush();
  EXPECT_NE(log.text().find("(This is ok)"), std::string::npos);
  EXPECT_EQ(on_disk("reader.example").count[1], 1);
  EXPECT_EQ(on_disk("reader.example").volume, 0);
  EXPECT_EQ(ml_read(1, 0, 0, text), 1);
}

TEST_F(ml_fixture, a_slave_numbered_40_keeps_its_counts_in_memory) {
  set_slave_number(40);
  EXPECT_EQ(connect(1, "reader.example", "(noarea)", 1, 0, 10000), 1);
  EXPECT_EQ(connect(2, "reader.example", "(noarea)", 1, 0, 10000), 0);
  EXPECT_STREQ(text, "Too many connections: reader.example 2, limit is 1");
  ml_logout(2);  // the refused channel closes
  ml_read(1, 0, 1000100, text);
  ml_flush();
  EXPECT_EQ(ml_read(1, 0, 0, text), 0);
  EXPECT_FALSE(file_present(limits_path()));
  // Its day ends too.
  fake_now = local_time(15, 1);
  ml_flush();
  EXPECT_EQ(ml_read(1, 0, 0, text), 1);
}

// A read-only server shares the writer's work area and its slave number
// 0: writing the same count slot they overwrote each other's counts, and
// the writer's next merge reported an accounting error while nothing was
// wrong. The read-only server keeps its counts in memory; the writer's
// file, its counts and its day stay the writer's.
TEST_F(ml_fixture, a_read_only_server_leaves_the_writers_counts_alone) {
  EXPECT_EQ(connect(1, "reader.example"), 1);
  ml_flush();
  ASSERT_EQ(on_disk("reader.example").count[0], 1);
  const std::string before = read_file(limits_path());
  as_readonly([] {
    char t[300];
    // Its own two connections count against its limit of two.
    EXPECT_EQ(ml_login(1, "reader.example", "(noarea)", 2, 0, 0, t), 1);
    EXPECT_EQ(ml_login(2, "reader.example", "(noarea)", 2, 0, 0, t), 1);
    EXPECT_EQ(ml_login(3, "reader.example", "(noarea)", 2, 0, 0, t), 0);
    ml_logout(3);
    ml_read(1, 0, 5000, t);
    ml_flush();
  });
  EXPECT_EQ(read_file(limits_path()), before);
  {
    log_capture log;
    fake_now += 31;
    ml_flush();
    EXPECT_EQ(log.text().find("Accounting error"), std::string::npos) << log.text();
    EXPECT_EQ(on_disk("reader.example").count[0], 1);
  }
  // Its new day is its own: the writer's file stays.
  as_readonly([] { ml_newday(); });
  EXPECT_EQ(read_file(limits_path()), before);
}

// ---- postip.dat ---------------------------------------------------------------

struct pf_fixture : ml_fixture {
  std::string post_path() const { return dir.file("t_WORKAREA/postip.dat"); }
  // Slot n: its name and count.
  std::pair<std::string, int> slot(int n) const {
    std::string b = read_file(post_path());
    if (b.size() < size_t(n + 1) * 28) return {"", -1};
    return {b.substr(size_t(n) * 28, 24).c_str(), le32(b, size_t(n) * 28 + 24)};
  }
  // The count of the name as the file holds it; -1 when no slot has it,
  // -2 when more than one has.
  int count_in_file(const std::string& name) const {
    int found = -1;
    for (int n = 0; n < 1000; n++) {
      auto [held, count] = slot(n);
      if (held != name) continue;
      if (found != -1) return -2;
      found = count;
    }
    return found;
  }
};

TEST_F(pf_fixture, reset_writes_1000_empty_records) {
  dir.write("t_WORKAREA/postip.dat", std::string(40000, 'x'));
  pf_reset();
  EXPECT_EQ(read_file(post_path()), std::string(28000, '\0'));
}

// A process stuck holding postip.dat's lock while this one first maps it
// costs one short wait, not ten: the post goes uncounted and the next one
// maps the table.
TEST_F(pf_fixture, a_table_locked_by_a_stuck_process_is_given_up_after_one_wait) {
  pf_reset();
  ml_reset();  // a new process: the table is not mapped yet
  {
    foreign_lock stuck(post_path(), true);
    ASSERT_TRUE(stuck.held());
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(pfaddone("192.0.2.9", 1), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  }
  EXPECT_EQ(count_in_file("192.0.2.9"), -1);
  EXPECT_EQ(pfaddone("192.0.2.9", 1), 1);
  EXPECT_EQ(count_in_file("192.0.2.9"), 1);
}

TEST_F(pf_fixture, counts_grow_per_host_and_never_fall_below_zero) {
  pf_reset();
  struct Case {
    const char* host;
    int n;
    int count;
  } cases[] = {
      {"192.0.2.1", 1, 1},  {"192.0.2.1", 1, 2},   {"192.0.2.2", 3, 3},
      {"192.0.2.1", -5, 0}, {"192.0.2.1", 0, 0},   {"192.0.2.3", -2, 0},
      // Names are kept to 22 characters and matched so.
      {"2001:db8:85a3:1234:5678::1", 1, 1}, {"2001:db8:85a3:1234:5678::2", 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(pfaddone(c.host, c.n), c.count);
  }
  pf_decay(1);
  EXPECT_EQ(pfaddone("192.0.2.2", 0), 2);
  EXPECT_EQ(pfaddone("2001:db8:85a3:1234:5678::9", 0), 1);
}

TEST_F(pf_fixture, new_hosts_take_the_slots_of_this_slave) {
  set_slave_number(2);  // SLAVE_N 4
  pf_reset();
  EXPECT_EQ(pfaddone("first.example", 1), 1);
  EXPECT_EQ(pfaddone("second.example", 1), 1);
  EXPECT_EQ(slot(6), std::make_pair(std::string("first.example"), 1));
  EXPECT_EQ(slot(10), std::make_pair(std::string("second.example"), 1));
}

// A post counted is in the file at once: another process (a slave, or the
// same server started again) sees it, and a process killed right after
// counting loses nothing. Two processes counting one new name give it one
// slot.
TEST_F(pf_fixture, counts_reach_the_file_at_once_and_survive_a_kill) {
  pf_reset();
  EXPECT_EQ(pfaddone("192.0.2.1", 2), 2);
  int rc = child_exit_code([] {
    pfaddone("192.0.2.1", 3);
    pfaddone("killed.example", 4);
    raise(SIGKILL);
    return 0;
  });
  EXPECT_EQ(rc, 128 + SIGKILL);
  EXPECT_EQ(count_in_file("192.0.2.1"), 5);
  EXPECT_EQ(count_in_file("killed.example"), 4);
  EXPECT_EQ(pfaddone("192.0.2.1", 0), 5);
  EXPECT_EQ(pfaddone("killed.example", 1), 5);
  EXPECT_EQ(child_exit_code([] { return pfaddone("both.example", 1) == 1 ? 0 : 1; }), 0);
  EXPECT_EQ(pfaddone("both.example", 1), 2);
  EXPECT_EQ(count_in_file("both.example"), 2);
  // Decay reaches every process's counts alike.
  EXPECT_EQ(child_exit_code([] {
              pf_decay(1);
              return 0;
            }),
            0);
  EXPECT_EQ(pfaddone("192.0.2.1", 0), 4);
}

// A table file put in place of the one in use (copied back, say) is the
// one counted in from the next reset, decay or listing on.
TEST_F(pf_fixture, a_file_put_in_place_is_taken_up) {
  pf_reset();
  EXPECT_EQ(pfaddone("192.0.2.1", 7), 7);
  std::string saved = read_file(post_path());
  pfaddone("192.0.2.1", 1);
  std::string tmp = post_path() + ".new";
  dir.write("t_WORKAREA/postip.dat.new", saved);
  ASSERT_EQ(std::rename(tmp.c_str(), post_path().c_str()), 0);
  pf_decay(2);
  EXPECT_EQ(pfaddone("192.0.2.1", 0), 5);
}

// ---- Manager listings -------------------------------------------------------------

struct ml_show_test : ncmd_test {
  void SetUp() override {
    setup("127.0.0.1:rp:::*\n", "");
    torva_roles_reset();
    ml_reset();
  }
  void TearDown() override { ml_reset(); }
};

TEST_F(ml_show_test, lists_the_records_in_memory_and_on_disk) {
  char text[300];
  ml_login(5, "reader.example", "(noarea)", 0, 0, 0, text);
  ml_read(5, 0, 1234, text);
  ml_show(ch);
  EXPECT_EQ(drain(),
            "In Memory for this slave \r\n"
            "   ncon=1 0, nibbles=0 0, changed=0, fileat=284 (noarea)\r\n"
            "   ncon=1 0, nibbles=12 0, changed=1, fileat=142 reader.example\r\n"
            "On Disk for this slave \r\n"
            "   0k reader.example [0]=1 \r\n"
            "   0k (noarea) [0]=1 \r\n");
}

TEST_F(ml_show_test, lists_the_named_post_slots) {
  pf_reset();
  pfaddone("192.0.2.1", 3);
  pfaddone("192.0.2.2", 1);
  pf_show(ch);
  EXPECT_EQ(drain(), " [1] 3 192.0.2.1\r\n [2] 1 192.0.2.2\r\n");
}
