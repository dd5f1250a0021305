// The background pass: which sets run when, in what order, under which
// role, and what they log. The loop clock is moved by hand; the steps of
// other units are replaced here by recorders.
#include "upstream/suck_do.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lib/config.h"
#include "lib/lib_time.h"
#include "lib/log.h"
#include "lib/nntp_wait.h"
#include "server/cmdstat.h"
#include "server/incoming.h"
#include "server/torva_start.h"
#include "store/diskuse.h"
#include "store/group.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_config.h"
#include "tests/support/tmpdir.h"
#include "upstream/suck.h"

namespace {

time_t fake_now = 0;
time_t fake_clock() { return fake_now; }

std::vector<std::string> trace;
int client_state = F_IDLE;
int expire_wanted = 0;
// Seconds a recorded step takes (the clock moves by them).
std::map<std::string, int> step_seconds;

void mark(const char* name) {
  trace.push_back(name);
  auto it = step_seconds.find(name);
  if (it != step_seconds.end()) fake_now += it->second;
}

long count(const std::string& name) { return std::count(trace.begin(), trace.end(), name); }

// Position of the first record, -1 when absent.
long where(const std::string& name) {
  auto it = std::find(trace.begin(), trace.end(), name);
  return it == trace.end() ? -1 : long(it - trace.begin());
}

}  // namespace

// Recorders in place of the steps of other units.
void pidentd_step() { mark("ident"); }
void suck_sites_load() { mark("sites"); }
// The overview idle step is real (it has nothing queued); the new second's
// set is recorded by the spool conversion that follows it.
void spool_convert() { mark("second"); }
void uucp_suck() { mark("uucp"); }
void uucp_rest() { mark("uucp_rest"); }
void suck_sched() { mark("sched"); }
void sort_lastmb_tick() { mark("sort_tick"); }
void sort_lastmb_finish() { mark("sort_finish"); }
int nocem_del() {
  mark("nocem");
  return 1;
}
void slave_pause_wait() { mark("second_end"); }
void readonly_posts() { mark("posts"); }
void getmail_run() { mark("getmail"); }
void pull_timers() { mark("10"); }
// The rest of the pull links' unit, so that its file is not linked beside
// the recorder above.
void pull_init() {}
void pull_clear() {}
int pull_active(int) { return 0; }
int pull_take_group(int, int, int) { return 0; }
int pull_suck_group(int, int, int) { return 1; }
const char* pull_status() { return ""; }
void spam_post_decay() { mark("60"); }
void suck_info_clear() { mark("180"); }
void fts_switch() { mark("800"); }
const char* chan_summary() { return "Con 2, Unique 1"; }
int active_pat_read() {
  mark("active_pat");
  return 1;
}
void group_rescan() { mark("rescan"); }
// The manager words of the same unit, so that its file is not linked beside
// the recorders above.
void export_active() {}
void test_null(int) {}
void reader_pause_wait() { mark("pause_wait"); }
int suck_state() { return client_state; }
int suck_expire_wanted() { return expire_wanted; }
void suck_client_init() { mark("client_init"); }
void suck_lost_check() { mark("lost"); }
void suck_run() { mark("client"); }

namespace {

// A local time at minute 5 of an hour: a stats minute.
time_t local_at(int hour, int minute, int second) {
  struct tm t {};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 11;
  t.tm_mday = 17;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  t.tm_isdst = -1;
  return mktime(&t);
}

struct suck_do_test : ::testing::Test {
  temp_dir dir;
  time_t start = local_at(10, 2, 0);

  void SetUp() override { configure(""); }

  // Settings and one group; a fresh pass in a single writer process.
  void configure(const std::string& extra) {
    static temp_dir logs;  // one log for the program: log_capture reads it
    test_config(dir, "LOGDIR " + logs.path + "\nFTS_DIR " + dir.path + "\n" + extra);
    dir.write("t_WORKAREA/active.dat", "TORVA V4.0\nmisc.test 2 3 y c 0 0 0 0 0 0 1 0 0\n");
    group_table_reset();
    group_init();
    active_read();
    torva_roles_reset();
    suck_do_reset();
    trace.clear();
    step_seconds.clear();
    client_state = F_IDLE;
    expire_wanted = 0;
    diskuse_set(0);
    fake_now = start;
    // The loop's clock and the one the schedules read.
    nntp_set_clock(fake_clock);
    now_set_source(fake_clock);
  }
  void TearDown() override {
    nntp_set_clock(nullptr);
    now_set_source(nullptr);
    diskuse_set(0);
    incoming_pause(0, "");
    torva_roles_reset();
  }
  // One pass at the given clock; what it recorded.
  std::vector<std::string> pass_at(time_t t) {
    trace.clear();
    fake_now = t;
    suck_do();
    return trace;
  }
};

TEST_F(suck_do_test, first_pass_runs_every_set_in_order) {
  std::string active = dir.file("t_WORKAREA/active.dat");
  std::remove(active.c_str());
  pass_at(start);
  std::vector<std::string> order = {"sites", "ident",  "second", "second_end", "client_init",
                                    "posts", "10",     "60",     "180",        "800",
                                    "lost",  "client"};
  long last = -1;
  for (auto& name : order) {
    long at = where(name);
    EXPECT_GT(at, last) << name;
    last = at;
  }
  // The 7200-second set saves the groups whole.
  EXPECT_NE(read_file(active).find("misc.test"), std::string::npos);
  EXPECT_EQ(count("sites"), 1);
}

TEST_F(suck_do_test, a_second_pass_in_the_same_second_with_the_client_idle_only_steps_ident) {
  pass_at(start);
  EXPECT_EQ(pass_at(start), std::vector<std::string>{"ident"});
  // A busy client runs in every pass; no set is due yet.
  client_state = F_FEED_NEXT;
  EXPECT_EQ(pass_at(start), (std::vector<std::string>{"ident", "lost", "client"}));
}

TEST_F(suck_do_test, a_new_second_runs_the_new_second_set_and_the_client) {
  pass_at(start);
  auto got = pass_at(start + 1);
  EXPECT_EQ(count("second"), 1);
  EXPECT_EQ(count("sched"), 1);
  EXPECT_EQ(count("client"), 1);
  EXPECT_EQ(count("posts"), 0);  // one second is not more than one
  EXPECT_EQ(count("sites"), 0);
  EXPECT_EQ(count("client_init"), 0);
  EXPECT_EQ(count("10"), 0);
}

// The clock walks second by second; each set runs once its period is over.
TEST_F(suck_do_test, sets_run_after_more_than_their_period) {
  struct Case {
    bool master;
    long seconds;
    long runs_1, runs_10, runs_60, runs_180, runs_800;
  };
  const Case cases[] = {
      // 0, 2, 4 ...; 0, 11, 22 ...; 0, 61 ...; 0, 181 ...; 0, 801.
      {false, 801, 401, 73, 14, 5, 2},
      // A master of slaves runs the 180-second set every 61 seconds.
      {true, 801, 401, 73, 14, 14, 2},
  };
  for (auto& c : cases) {
    configure("");
    if (c.master) set_slave_number(0);
    std::map<std::string, long> runs;
    for (long s = 0; s <= c.seconds; s++) {
      for (auto& name : pass_at(start + s)) runs[name]++;
    }
    EXPECT_EQ(runs["second"], c.seconds + 1) << c.master;
    // The writer also picks up posts in its 10-second set.
    EXPECT_EQ(runs["posts"], c.runs_1 + c.runs_10) << c.master;
    EXPECT_EQ(runs["10"], c.runs_10) << c.master;
    EXPECT_EQ(runs["60"], c.runs_60) << c.master;
    EXPECT_EQ(runs["180"], c.runs_180) << c.master;
    EXPECT_EQ(runs["800"], c.runs_800) << c.master;
  }
}

TEST_F(suck_do_test, an_overdue_set_runs_once) {
  pass_at(start);
  std::string active = dir.file("t_WORKAREA/active.dat");
  std::remove(active.c_str());
  pass_at(start + 7150);
  EXPECT_FALSE(file_present(active));  // 7150 s: not yet
  auto got = pass_at(start + 7201);
  EXPECT_TRUE(file_present(active));
  EXPECT_EQ(count("10"), 1);
  EXPECT_EQ(count("60"), 0);
  std::remove(active.c_str());
  got = pass_at(start + 100000);
  for (auto name : {"10", "60", "180", "800"}) EXPECT_EQ(count(name), 1) << name;
  EXPECT_TRUE(file_present(active));
}

TEST_F(suck_do_test, a_reader_runs_the_sets_but_never_steps_the_client) {
  set_slave_number(1);
  client_state = F_FEED_NEXT;
  pass_at(start);
  for (auto name : {"second", "10", "60", "180", "800", "lost"}) EXPECT_EQ(count(name), 1) << name;
  EXPECT_EQ(count("client"), 0);
  EXPECT_EQ(count("uucp"), 0);
  EXPECT_EQ(count("nocem"), 0);
  EXPECT_EQ(count("posts"), 0);  // only the spool owner picks up posts
}

// A read-only master follows the writer through its files; a slave only
// with SLAVE_BYFILE.
TEST_F(suck_do_test, readers_follow_the_writer_by_role) {
  struct Case {
    const char* settings;
    int slave;  // -1: no slave number
    long active_pat, rescan, catchup, pause_wait;
  };
  const Case cases[] = {
      {"", -1, 0, 0, 0, 0},
      {"SLAVE_BYFILE true\n", -1, 0, 0, 0, 0},
      {"", 1, 0, 0, 0, 0},
      {"SLAVE_BYFILE true\n", 1, 1, 0, 0, 0},
      {"READONLY_ID 2\n", -1, 2, 1, 1, 1},
  };
  for (auto& c : cases) {
    configure(c.settings);
    if (c.slave >= 0) set_slave_number(c.slave);
    log_capture log;
    pass_at(start);
    std::string text = log.text();
    long catchups = 0;
    for (size_t at = 0; (at = text.find("Catching up with new history entries", at)) !=
                        std::string::npos;
         ++at)
      ++catchups;
    EXPECT_EQ(count("active_pat"), c.active_pat) << c.settings << c.slave;
    EXPECT_EQ(count("rescan"), c.rescan) << c.settings << c.slave;
    EXPECT_EQ(catchups, c.catchup) << c.settings << c.slave;
    EXPECT_EQ(count("pause_wait"), c.pause_wait) << c.settings << c.slave;
  }
}

TEST_F(suck_do_test, uucp_import_waits_while_incoming_articles_are_paused) {
  incoming_pause(1, "test");
  pass_at(start);
  EXPECT_EQ(count("uucp"), 0);
  // The loop's wait is not left short for a slice that does not come.
  EXPECT_EQ(count("uucp_rest"), 1);
  incoming_pause(0, "");
  pass_at(start + 1);
  EXPECT_EQ(count("uucp"), 1);
}

// A UUCP slice ends at the change of second: the next pass, in that new
// second, runs the set again, so the import is not left idle for a second.
TEST_F(suck_do_test, a_uucp_slice_that_ran_into_the_next_second_leaves_that_seconds_set_due) {
  step_seconds["uucp"] = 1;
  pass_at(start);
  EXPECT_EQ(fake_now, start + 1);
  EXPECT_EQ(count("uucp"), 1);
  step_seconds.clear();
  pass_at(start + 1);
  EXPECT_EQ(count("uucp"), 1);
  // Within one second the set runs once.
  EXPECT_EQ(pass_at(start + 1), std::vector<std::string>{"ident"});
}

TEST_F(suck_do_test, the_newest_records_sort_finishes_while_an_expire_runs_or_is_wanted) {
  struct Case {
    int state, wanted;
    const char* step;
  };
  const Case cases[] = {
      {F_IDLE, 0, "sort_tick"},
      {F_FEED_NEXT, 0, "sort_tick"},
      {F_EXPIRE, 0, "sort_finish"},
      {F_IDLE, 1, "sort_finish"},
  };
  for (auto& c : cases) {
    configure("");
    client_state = c.state;
    expire_wanted = c.wanted;
    pass_at(start);
    EXPECT_EQ(count(c.step), 1) << c.state << " " << c.wanted;
    EXPECT_EQ(count("sort_tick") + count("sort_finish"), 1);
  }
}

// Each automatic expire request is logged before it is made.
size_t auto_expire_requests(const std::string& text) {
  size_t n = 0;
  for (size_t at = text.find("Auto Expire, usage"); at != std::string::npos;
       at = text.find("Auto Expire, usage", at + 1))
    n++;
  return n;
}

TEST_F(suck_do_test, auto_expire_asks_every_ten_seconds_until_the_client_expires) {
  configure("AUTOEXPIRE 90\n");
  diskuse_set(273000);  // 27,300 kB of the 30 MB default: 91 %
  auto requests_at = [&](time_t t) {
    log_capture log;
    pass_at(t);
    return auto_expire_requests(log.text());
  };
  {
    log_capture log;
    pass_at(start);
    EXPECT_EQ(auto_expire_requests(log.text()), 1u);
    EXPECT_NE(log.text().find("Auto Expire, usage 91% is > 90%"), std::string::npos);
  }
  EXPECT_EQ(requests_at(start + 5), 0u);
  EXPECT_EQ(requests_at(start + 11), 1u);
  client_state = F_EXPIRE;
  EXPECT_EQ(requests_at(start + 22), 0u);
  EXPECT_EQ(count("10"), 1);
}

TEST_F(suck_do_test, auto_expire_stays_off_at_or_under_the_limit_or_with_piles) {
  struct Case {
    const char* settings;
    long use;  // hundreds of bytes
  };
  const Case cases[] = {
      {"AUTOEXPIRE 90\n", 270000},           // 90 %: not above
      {"AUTOEXPIRE 0\n", 273000},            // switched off
      {"AUTOEXPIRE 90\nDB_SORT true\n", 273000},  // piles in use
  };
  for (auto& c : cases) {
    configure(c.settings);
    diskuse_set(c.use);
    log_capture log;
    pass_at(start);
    EXPECT_EQ(auto_expire_requests(log.text()), 0u) << c.settings;
  }
}

TEST_F(suck_do_test, stats_line_at_most_once_in_a_minute_divisible_by_five) {
  struct Case {
    const char* settings;
    std::vector<time_t> passes;
    int lines;
  };
  const Case cases[] = {
      {"", {local_at(10, 5, 0), local_at(10, 5, 1), local_at(10, 5, 59)}, 1},
      {"", {local_at(10, 6, 0), local_at(10, 9, 59)}, 0},
      {"", {local_at(10, 5, 0), local_at(10, 6, 0), local_at(10, 10, 0)}, 2},
      {"DISKIO_MIN true\n", {local_at(10, 5, 0), local_at(10, 10, 0)}, 0},
  };
  for (auto& c : cases) {
    configure(c.settings);
    log_capture log;
    for (time_t t : c.passes) pass_at(t);
    std::string text = log.text();
    int lines = 0;
    for (size_t at = 0; (at = text.find("stats: Con 2, Unique 1", at)) != std::string::npos; at++)
      lines++;
    EXPECT_EQ(lines, c.lines) << c.settings << c.passes.size();
  }
}

TEST_F(suck_do_test, slow_steps_are_named_by_the_next_label) {
  struct Case {
    const char* step;
    int seconds;
    const char* line;  // "" when none is expected
  };
  const Case cases[] = {
      {"uucp", 3, "slow: uucp_suck 3 seconds"},
      {"uucp", 2, ""},
      // Unlabelled steps count towards the next label.
      {"second", 4, "slow: suck_convert 4 seconds"},
      {"60", 5, "slow: item_flush 5 seconds"},
  };
  for (auto& c : cases) {
    configure("");
    step_seconds[c.step] = c.seconds;
    log_capture log;
    pass_at(start);
    std::string text = log.text();
    if (*c.line)
      EXPECT_NE(text.find(c.line), std::string::npos) << c.step;
    else
      EXPECT_EQ(text.find("slow:"), std::string::npos) << c.step;
  }
}

TEST_F(suck_do_test, batch_limits_and_timeout_are_read_every_ten_seconds) {
  pass_at(start);
  EXPECT_EQ(suck_batchn(), 100);
  EXPECT_EQ(suck_batchsize(), 5000000);
  EXPECT_EQ(suck_timeout(), 300);
  configure("SUCK_BATCHN 7\nSUCK_BATCHSIZE 9000\nSUCK_TIMEOUT 45\n");
  pass_at(start);
  EXPECT_EQ(suck_batchn(), 7);
  EXPECT_EQ(suck_batchsize(), 9000);
  EXPECT_EQ(suck_timeout(), 45);
  // Changed settings count from the next 10-second set on.
  test_config(dir, "SUCK_BATCHN 8\n");
  pass_at(start + 5);
  EXPECT_EQ(suck_batchn(), 7);
  pass_at(start + 11);
  EXPECT_EQ(suck_batchn(), 8);
  EXPECT_EQ(suck_timeout(), 300);
}

TEST_F(suck_do_test, getmail_runs_when_getmail_at_matches) {
  struct Case {
    const char* settings;
    int runs;
  };
  const Case cases[] = {
      {"GETMAIL_AT * *\n", 1}, {"GETMAIL_AT 3 *\n", 0},  // the pass is at minute 2
  };
  for (auto& c : cases) {
    configure(c.settings);
    pass_at(start);
    EXPECT_EQ(count("getmail"), c.runs) << c.settings;
  }
}

TEST_F(suck_do_test, timing_is_switched_by_timing_and_on_without_a_line) {
  struct Case {
    const char* settings;
    bool on;
  };
  const Case cases[] = {
      {"TIMING false\n", false},
      {"", true},
      {"TIMING false\n", false},
      {"TIMING true\n", true},
  };
  for (auto& c : cases) {
    configure(c.settings);
    pass_at(start);
    bool off = str_view(cmdstat_report()).find("+++ Timing currently disabled") !=
               std::string_view::npos;
    EXPECT_EQ(!off, c.on) << c.settings;
  }
}

TEST_F(suck_do_test, the_client_step_logs_its_state_by_name) {
  log_capture log;
  client_state = F_MAIL_RCPT;
  pass_at(start);
  EXPECT_NE(log.text().find("lib: suck_do, State {F_MAIL_RCPT}"), std::string::npos);
}

}  // namespace
