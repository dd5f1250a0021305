// Incoming site statistics: what a report adds, what is ignored, the list
// for the manager, zeroing, the site limit and the summary lines.
#include "server/stats_feed.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/hooks.h"
#include "lib/str.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_config.h"

namespace {

// Sends made-up reports into the per-site table, then compares the manager's list or the log with
// the exact text expected. The table outlives a single test, so the fixture empties it first; each
// test then calls stats_feed and reads the outcome through report() or a log capture. The heading
// comes before the rows, and an empty table prints nothing else.
const std::string heading =
    "Sites that have sent us articles since the last expire:\r\n"
    "  Posts Rejects     Dup   Total Articles/S  Kbytes/s         K Site\r\n";

std::string report() { return str_data(stats_feed_report()); }

struct stats_feed_test : ::testing::Test {
  temp_dir dir;
  void SetUp() override {
    // Static, so one log directory serves the whole run and outlives each test's own dir.
    static temp_dir logs;
    test_config(dir, "LOGDIR " + logs.path + "\n");
    stats_feed_reset();
  }
};

TEST_F(stats_feed_test, reports_add_up_per_site) {
  stats_feed("peer.example", 10, 2, 8, 3, 50000, 0);
  stats_feed("peer.example", 10, 0, 10, 1, 30000, 0);
  // Total is posts plus rejects, without duplicates: 4 + 1 = 5. Zero seconds are reckoned as one,
  // giving rates of 5.00 and 2.50, and 2500 bytes are cut to 2k.
  stats_feed("suck_uucp", 0, 1, 4, 0, 2500, 12.5);
  EXPECT_EQ(report(), heading +
                          "     18       2       4      20       1.00      4.00       80k peer.example\r\n"
                          "      4       1       0       5       5.00      2.50        2k 12.50% suck_uucp\r\n");
}

TEST_F(stats_feed_test, impossible_post_counts_are_ignored) {
  stats_feed("a", 1, 1, -1, 0, 100, 0);
  stats_feed("b", 1, 1, 100000001, 0, 100, 0);
  EXPECT_EQ(report(), heading);
}

TEST_F(stats_feed_test, clearing_keeps_the_sites) {
  stats_feed("peer.example", 10, 2, 8, 3, 50000, 7);
  // Only the counts go to zero; the 7.00% stays.
  stats_feed_clear();
  EXPECT_EQ(report(), heading +
                          "      0       0       0       0       0.00      0.00        0k 7.00% peer.example\r\n");
}

TEST_F(stats_feed_test, only_forty_sites_are_kept) {
  for (int i = 0; i < STATS_FEED_SITES + 1; i++)
    stats_feed(("site" + std::to_string(i)).c_str(), 1, 0, 1, 0, 0, 0);
  std::string text = report();
  EXPECT_NE(text.find(" site39\r\n"), std::string::npos);
  EXPECT_EQ(text.find(" site40\r\n"), std::string::npos);
}

TEST_F(stats_feed_test, a_summary_line_only_when_the_counts_moved) {
  log_capture log;
  stats_feed("peer.example", 0, 1, 3, 0, 4000, 0);
  stats_feed_log();
  stats_feed_log();
  // Only the duplicates move here, and that alone must not bring a second line.
  stats_feed("peer.example", 0, 0, 0, 2, 0, 0);
  stats_feed_log();
  std::string text = log.text();
  const std::string line = "Feed in summary peer.example Posts=3 Rejects=1 Dup=0  4.00/s  4.00k/s 4k";
  size_t first = text.find(line);
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_EQ(text.find("Feed in summary", first + 1), std::string::npos) << text;
}

}  // namespace
