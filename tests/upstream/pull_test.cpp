// The pull links' sites, limits, marks and status without a network: the
// PULLn words, when the module serves a site, the daily and hourly limits
// under a moved clock, the upto file's layout and the daily aging. The
// links themselves run against real servers in pull_e2e_test.
#include "upstream/pull.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <string>

#include "lib/lib_time.h"
#include "lib/str.h"
#include "server/stats_feed.h"
#include "server/disk_space.h"
#include "server/torva_start.h"
#include "tests/feeds/feed_fixture.h"
#include "tests/support/zone_env.h"

namespace {

time_t fake_now = 0;
time_t fake_clock() { return fake_now; }

// 2026-12-16 at h:m UTC.
time_t at(int h, int m) {
  tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 11;
  t.tm_mday = 16;
  t.tm_hour = h;
  t.tm_min = m;
  return timegm(&t);
}

struct PullTest : FeedTest {
  zone_env zone;

  void SetUp() override {
    zone.use("UTC0");
    fake_now = at(12, 0);
    now_set_source(fake_clock);
    torva_roles_reset();
    disk_space_reset();
  }
  void TearDown() override {
    pull_reset();
    now_set_source(nullptr);
    FeedTest::TearDown();
  }
  // The settings loaded and the sites read from them.
  void setup(const std::string& settings) {
    ASSERT_EQ(load("site me\n groups *\n", settings), 1);
    pull_reset();
    pull_init();
  }
};

TEST_F(PullTest, site_settings_come_from_the_host_line_and_the_pull_words) {
  log_capture log;
  setup("NNTP_FEEDER 127.0.0.1:1 comp.*\nNNTP_SUCK2 127.0.0.1:2\tmisc.*,alt.* bob secret\n"
        "PULL2 CON=3 mb=500 disable=9-17 percent=25 maxitems=50 maxage=7 speed=9000 x\n");
  const pull_site& s1 = pull_site_at(1);
  EXPECT_STREQ(s1.name, "127.0.0.1:2");
  EXPECT_STREQ(s1.groups, "misc.*,alt.*");
  EXPECT_STREQ(s1.user, "bob");
  EXPECT_STREQ(s1.password, "secret");
  EXPECT_EQ(s1.enabled, 1);
  EXPECT_EQ(s1.con, 3);
  EXPECT_EQ(s1.mb, 500);
  EXPECT_STREQ(s1.disable, "9-17");
  EXPECT_EQ(s1.percent, 25);
  EXPECT_EQ(s1.maxitems, 50);
  EXPECT_EQ(s1.maxage, 7);
  EXPECT_EQ(s1.speed, 9000);
  EXPECT_NE(log.text().find("Invalid pull setting (x)"), std::string::npos) << log.text();
  EXPECT_EQ(log.text().find("secret"), std::string::npos) << log.text();
  // Site 0 is named by NNTP_FEEDER; without PULL1 it has the defaults.
  const pull_site& s0 = pull_site_at(0);
  EXPECT_STREQ(s0.name, "127.0.0.1:1");
  EXPECT_EQ(s0.enabled, 0);
  EXPECT_EQ(s0.con, 1);
  EXPECT_STREQ(pull_site_at(2).name, "");
}

// A value a PULLn word cannot take is refused where it is written, with
// the reason; the site keeps the default and still works.
TEST_F(PullTest, bad_values_are_refused_at_load_with_the_file_line_and_reason) {
  log_capture log;
  setup("NNTP_FEEDER 127.0.0.1:1\nPULL1 con=x\nNNTP_SUCK2 127.0.0.1:2\n"
        "PULL2 percent=500 speed=-5 maxitems=9x mb=7 maxage=-1 con=0 con=3\n");
  const pull_site& s0 = pull_site_at(0);
  EXPECT_EQ(s0.enabled, 1);
  EXPECT_EQ(s0.con, 1);
  const pull_site& s1 = pull_site_at(1);
  EXPECT_EQ(s1.con, 3);
  EXPECT_EQ(s1.percent, 0);
  EXPECT_EQ(s1.speed, 0);
  EXPECT_EQ(s1.maxitems, 0);
  EXPECT_EQ(s1.maxage, 0);
  EXPECT_EQ(s1.mb, 7);
  // The lines of PULL1 and PULL2 in the file.
  const std::string conf = read_file(config_file_name());
  auto line_of = [&](const std::string& key) {
    size_t at = conf.find("\n" + key + " ");
    return std::to_string(1 + std::count(conf.begin(), conf.begin() + long(at) + 1, '\n'));
  };
  struct Case {
    const char* key;
    const char* word;
    const char* reason;
  };
  const Case cases[] = {
      {"PULL1", "con=x", "con= takes a whole number of 1 or more"},
      {"PULL2", "percent=500", "percent= takes a whole number from 0 to 100"},
      {"PULL2", "speed=-5", "speed= takes a whole number of 0 or more"},
      {"PULL2", "maxitems=9x", "maxitems= takes a whole number of 0 or more"},
      {"PULL2", "maxage=-1", "maxage= takes a whole number of 0 or more"},
      {"PULL2", "con=0", "con= takes a whole number of 1 or more"},
  };
  for (const Case& c : cases) {
    std::string line = "Refused pull setting (" + std::string(c.word) + ") at " + config_file_name() +
                       " line " + line_of(c.key) + ": " + c.reason + "\n";
    EXPECT_NE(log.text().find(line), std::string::npos) << line << log.text();
  }
  EXPECT_EQ(log.text().find("(mb=7)"), std::string::npos);
  EXPECT_EQ(log.text().find("(con=3)"), std::string::npos);
}

TEST_F(PullTest, which_sites_the_module_serves) {
  struct Case {
    const char* settings;
    int site0, site1;
    bool header_error;
  };
  const Case cases[] = {
      {"", 0, 0, false},
      {"PULL2 con=2\n", 0, 1, false},
      {"PULL1 con=2\n", 0, 0, false},  // site 0 needs PULL
      {"PULL true\n", 1, 1, false},
      {"PULL true\nHEADER_GROUPS alt.*\n", 0, 0, true},
      {"PULL true\nHEADER_GROUPS alt.*\nPULL2 con=2\n", 0, 1, true},
  };
  for (const Case& c : cases) {
    setup(std::string("NNTP_FEEDER 127.0.0.1:1\nNNTP_SUCK2 127.0.0.1:2\n") + c.settings);
    log_capture log;
    EXPECT_EQ(pull_active(0), c.site0) << c.settings;
    EXPECT_EQ(pull_active(1), c.site1) << c.settings;
    EXPECT_EQ(log.text().find("Cannot use pull module with header sucking") != std::string::npos,
              c.header_error)
        << c.settings << log.text();
    EXPECT_STREQ(pull_status()[0] ? "table" : "", c.site0 || c.site1 ? "table" : "") << c.settings;
  }
}

TEST_F(PullTest, daily_limit_and_disable_hours_hold_the_site) {
  setup("NNTP_SUCK2 127.0.0.1:2\nPULL2 con=3 mb=500 disable=9-17\n");
  pull_site& s = pull_site_at(1);
  struct Case {
    int h, m;
    double bytes;
    int held;
  };
  const Case cases[] = {
      {8, 59, 0, 0},       {9, 0, 0, 1},        {13, 30, 0, 1},   {17, 59, 0, 1},
      {18, 0, 0, 0},       {23, 0, 500e6, 0},   {23, 0, 500.1e6, 1}, {3, 0, 2e9, 1},
  };
  for (const Case& c : cases) {
    fake_now = at(c.h, c.m);
    s.bytes = c.bytes;
    EXPECT_EQ(pull_limits(1), c.held) << c.h << ":" << c.m << " " << c.bytes;
    EXPECT_EQ(s.limited, c.held);
  }
  // A full disk holds every site.
  fake_now = at(20, 0);
  s.bytes = 0;
  EXPECT_EQ(pull_limits(1), 0);
  disk_space_failed();
  log_capture log;
  EXPECT_EQ(pull_limits(1), 1);
  EXPECT_NE(log.text().find("Disk full"), std::string::npos);
}

TEST_F(PullTest, the_daily_byte_counts_are_zeroed_after_a_day) {
  setup("NNTP_SUCK2 127.0.0.1:2\nPULL2 mb=1\n");
  pull_site& s = pull_site_at(1);
  s.bytes = 2e6;
  fake_now += 86400;
  pull_timers();
  EXPECT_EQ(s.bytes, 2e6);
  fake_now += 1;
  log_capture log;
  pull_timers();
  EXPECT_EQ(s.bytes, 0);
  EXPECT_NE(log.text().find("pull: Aging pull mb data as one day has passed"), std::string::npos);
}

// The links go on storing after the site's last wanted group was taken:
// every 10-second step reports what they did since the last one.
TEST_F(PullTest, the_counts_are_reported_while_nothing_is_wanted_any_more) {
  setup("NNTP_SUCK2 127.0.0.1:2\nPULL2 con=1\n");
  stats_feed_reset();
  pull_site& s = pull_site_at(1);
  ASSERT_EQ(s.queued, 0);
  s.ok = 40;
  s.dup = 2;
  s.rej = 3;
  s.bytes = 50000;
  fake_now += 10;
  pull_timers();
  std::string report = str_data(stats_feed_report());
  EXPECT_NE(report.find("     40       3       2      43 "), std::string::npos) << report;
  EXPECT_NE(report.find("127.0.0.1:2\r\n"), std::string::npos) << report;
  // Nothing new: nothing more.
  fake_now += 10;
  pull_timers();
  EXPECT_EQ(std::string(str_data(stats_feed_report())), report);
}

TEST_F(PullTest, upto_file_holds_little_endian_marks_at_four_times_the_gid) {
  setup("NNTP_SUCK2 127.0.0.1:2\nPULL2 con=1\n");
  const int g = group_find("misc.test");
  ASSERT_GE(g, 0);
  const int gid = group_gid(g);
  ASSERT_GT(gid, 0);
  EXPECT_EQ(pull_upto_get(1, g, 77), 0);  // no file yet
  pull_upto_set(1, g, 0x01020304);
  std::string file = read_work("upto_1.dat");
  ASSERT_EQ(file.size(), size_t(4 * gid + 4));
  EXPECT_EQ(file.substr(size_t(4 * gid)), std::string("\x04\x03\x02\x01", 4));
  EXPECT_EQ(file.substr(0, 4), std::string(4, '\0'));
  EXPECT_EQ(pull_upto_get(1, g, 77), 0x01020304);
  // A group past the end of the file reads 0; the other site's file is apart.
  const int later = group_find("local.general");
  ASSERT_GT(group_gid(later), gid);
  EXPECT_EQ(pull_upto_get(1, later, 77), 0);
  EXPECT_EQ(pull_upto_get(2, g, 77), 0);
  pull_reset();  // closes the file: the mark is read back from disk
  EXPECT_EQ(pull_upto_get(1, g, 77), 0x01020304);
}

TEST_F(PullTest, wanted_groups_are_kept_once_and_cleared) {
  // The links are never stepped here (no loop runs): the groups stay
  // wanted while the links wait for their greeting.
  setup("NNTP_SUCK2 127.0.0.1:1\nPULL2 con=2\n");
  const int a = group_find("comp.lang.c"), b = group_find("misc.test");
  const int c = group_find("comp.bad");
  log_capture log;
  EXPECT_EQ(pull_take_group(1, a, 0), 1);
  EXPECT_EQ(pull_take_group(1, b, 0), 1);
  EXPECT_EQ(pull_take_group(1, a, 0), 1);
  EXPECT_EQ(pull_take_group(0, a, 0), 0);  // site 0 is not pulled
  EXPECT_EQ(pull_site_at(1).queued, 2);
  EXPECT_NE(log.text().find("pull: Already in sucking que"), std::string::npos) << log.text();
  EXPECT_EQ(pull_links().size(), 2u);
  EXPECT_EQ(pull_take_group(1, c, 0), 1);
  EXPECT_EQ(pull_links().size(), 2u);  // con=2
  EXPECT_NE(log.text().find("pull: All links busy 2 2"), std::string::npos);
  EXPECT_EQ(pull_site_at(1).queued, 3);
  pull_clear();
  EXPECT_EQ(pull_site_at(1).queued, 0);
  // A reader takes nothing.
  set_slave_number(1);
  EXPECT_EQ(pull_take_group(1, a, 0), 0);
  torva_roles_reset();
}

TEST_F(PullTest, a_link_without_channel_writes_nothing) {
  setup("NNTP_SUCK2 127.0.0.1:1\nPULL2 con=1\n");
  pull_link link;
  log_capture log;
  EXPECT_FALSE(pull_write(&link, "GROUP %s\r\n", "misc.test"));
  EXPECT_FALSE(pull_write(&link, "%s\r\n", std::string(500, 'x').c_str()));
  EXPECT_NE(log.text().find("Wrote too much data to pull_write xxxx"), std::string::npos);
}

TEST_F(PullTest, status_table_lists_each_named_site) {
  setup("NNTP_FEEDER 127.0.0.1:1 comp.*\nNNTP_SUCK2 127.0.0.1:2 misc.*\nPULL2 con=2 mb=40\n");
  pull_site& s = pull_site_at(1);
  s.ok = 12;
  s.dup = 3;
  s.rej = 1;
  s.bytes = 1.5e6;
  s.done = 4;
  std::strcpy(s.last_error, "Too old");
  std::string text = pull_status();
  EXPECT_EQ(text,
            "    Ok    Dup    Rej Qued/Busy/Done MB/MAX  Site\r\n"
            "     0      0      0     0/0/0      0.00/0  127.0.0.1:1 comp.*\r\n        \r\n"
            "    12      3      1     0/0/4      1.50/40 127.0.0.1:2 misc.*\r\n        Too old\r\n");
}

}  // namespace
