// Usage statistics: what a client did, folded per host and user at close,
// and the operator's views of the channel table.
#include "server/usage.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/hooks.h"
#include "feeds/stats_out.h"
#include "lib/lib_time.h"
#include "lib/str.h"
#include "server/chan.h"
#include "store/bsort.h"
#include "tests/server/chan_fixture.h"

namespace {

// Drives one open channel through made-up sessions and checks the usage table, its report and the
// operator's channel views. Counts gather on the channel until usage_add folds them into the row
// for its host and user, so whatever a test counts before calling session() lands in that
// session's row. The table is shared by the tests, hence the clearing on both sides of each one.
// The later tests read the channel list, the summary and the status report instead.
struct usage_test : chan_fixture {
  void SetUp() override {
    open_chan("*:rp:::*\n");
    usage_clear();
  }
  void TearDown() override {
    usage_clear();
    chan_fixture::TearDown();
  }
  std::string report() {
    // The report is the caller's to free, so its text is copied out first.
    string_object* s = usage_report_text();
    std::string text = str_data(s);
    str_free(s);
    return text;
  }
  // One session of the channel: the user, what it read, then the close.
  void session(const char* user, long reads, long bytes) {
    setuser(ch, user);
    for (long i = 0; i < reads; i++) usage_count(ch, 1, 0, 0);
    usage_count(ch, 0, 0, bytes);
    usage_add(ch);
  }
};

TEST_F(usage_test, sessions_of_one_user_from_one_host_share_a_row) {
  session("bob", 2, 3000);
  // These groups are counted after the first close, so they reach the row with the second session,
  // whose reads and bytes add up to 2 + 1 = 3 and 3000 + 2000 = 5000.
  usage_group(ch, 4);
  usage_group(ch, 4);  // the same group again counts once
  usage_group(ch, 5);
  session("bob", 1, 2000);
  const usage_entry* e = usage_find("localhost:bob");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->reads, 3);
  EXPECT_EQ(e->bytes, 5000);
  EXPECT_EQ(e->groups, 2);
  EXPECT_NE(report().find("       2        3        0         5k       0m        0 localhost:bob\r\n"),
            std::string::npos)
      << report();
}

TEST_F(usage_test, the_key_follows_the_user_setting) {
  struct Case {
    const char* setting;
    const char* user;
    const char* key;
  } cases[] = {
      {"", "carol", "localhost:carol"},
      {"SHOWUSERS_BYUSER true\n", "carol", "carol"},
      {"SHOWUSERS_BYUSER true\n", "", "localhost"},
  };
  for (const Case& c : cases) {
    test_config(dir, std::string("NODNS true\n") + c.setting);
    usage_clear();
    session(c.user, 1, 0);
    EXPECT_NE(usage_find(c.key), nullptr) << c.setting << c.user;
  }
}

TEST_F(usage_test, a_report_after_clearing_shows_zeros) {
  session("bob", 1, 10);
  usage_clear();
  EXPECT_EQ(report(),
            "  NGroup,   NRead,    NXov,  Nbytes,    Time,    NRej, Names\r\n"
            "       0        0        0         0m       0m        0 Grand Totals\r\n");
}

// More than 2 GB read shows as a positive figure, in the same columns.
TEST_F(usage_test, counts_above_two_gigabytes_print_whole) {
  // Each call stays below 2^31 - 1, but the sum of 3000000000 does not. The row prints it in
  // thousands and the grand total in millions; a minus sign anywhere would betray a wrapped count.
  for (int i = 0; i < 3; i++) usage_count(ch, 0, 0, 1000000000L);
  session("heavy", 0, 0);
  EXPECT_EQ(usage_find("localhost:heavy")->bytes, 3000000000LL);
  std::string text = report();
  EXPECT_NE(text.find("   3000000k"), std::string::npos) << text;
  EXPECT_NE(text.find("      3000m"), std::string::npos) << text;
  EXPECT_EQ(text.find('-'), std::string::npos) << text;
}

TEST_F(usage_test, the_report_orders_by_reads_keeping_ties_in_first_seen_order) {
  // The busiest user goes in first but must come out last, since the report runs from few reads to
  // many.
  session("c", 5, 0);
  session("a", 1, 0);
  session("b", 1, 0);
  std::string text = report();
  size_t a = text.find("localhost:a"), b = text.find("localhost:b"), c = text.find("localhost:c");
  // Only c needs this check: npos is the largest size_t, so a missing c would pass the comparisons
  // below, while a missing a or b fails them.
  ASSERT_NE(c, std::string::npos);
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
}

TEST_F(usage_test, the_table_stops_taking_names_at_its_limit) {
  char name[20];
  // Three names more than fit. The names checked below rely on a limit of 5000: u4999 takes the
  // last place and u5000 finds none.
  for (int i = 0; i < USAGE_NAMES_MAX + 3; i++) {
    std::snprintf(name, sizeof name, "u%d", i);
    session(name, 1, 0);
  }
  EXPECT_NE(usage_find("localhost:u4999"), nullptr);
  EXPECT_EQ(usage_find("localhost:u5000"), nullptr);
  session("u0", 1, 0);  // a known name still counts
  EXPECT_EQ(usage_find("localhost:u0")->reads, 2);
}

TEST_F(usage_test, refusals_and_connected_time_are_counted) {
  chan_count_refused(ch);
  // Moves the start of the session back ten minutes. The check allows more than 600, as the clock
  // may tick before the close.
  chan_get(ch)->usage_start = nntp_loop_time() - 600;
  session("timed", 0, 0);
  const usage_entry* e = usage_find("localhost:timed");
  EXPECT_EQ(e->refused, 1);
  EXPECT_GE(e->seconds, 600);
}

TEST_F(usage_test, the_channel_list_shows_queued_output_and_feeds) {
  setuser(ch, "dan");
  chan_set_ident(ch, " dan1");
  // More than the socket takes while the peer reads nothing: output waits.
  nntp_set_sndbuf(ch, 4096);
  std::string block(100000, 'x');
  for (int i = 0; i < 3; i++) chan_puts(ch, block.c_str());
  std::string list = str_data(chan_list());
  EXPECT_NE(list.find("Chan[" + std::to_string(ch) + ":"), std::string::npos) << list;
  EXPECT_NE(list.find("] B o="), std::string::npos) << list;
  EXPECT_NE(list.find("127.0.0.1 localhost C_CMD  dan dan1\r\n"), std::string::npos) << list;
  chan_mark_feed(ch, 1);
  // The list is built anew to show the feed mark set since the first one.
  list = str_data(chan_list());
  EXPECT_NE(list.find(" Incoming\r\n"), std::string::npos) << list;
}

TEST_F(usage_test, the_summary_counts_connections_and_feeds) {
  chan_mark_feed(ch, 1);
  std::string text = chan_summary();
  // Searching backwards from position 0 can match only at the start, so this is a prefix test that
  // leaves the figure after Total_in open.
  EXPECT_EQ(text.rfind("Con 1, Unique 1, Feeds_in 1, Feeds_out 0, Total_in ", 0), 0u) << text;
}

}  // namespace

namespace {
TEST_F(usage_test, the_channel_list_follows_the_feed_status_in_the_status_report) {
  // Copied before status_report runs, so the comparison holds even if that call builds its text in
  // the same buffer.
  std::string feeds = str_data(feed_status());
  std::string text = str_data(status_report());
  EXPECT_EQ(text.rfind(feeds + "Chan[" + std::to_string(ch) + ":", 0), 0u) << text;
}
}  // namespace

namespace {
time_t sort_clock = 3000000;
time_t sort_clock_now() { return sort_clock; }

// A sort that timed out leaves its line in the status report.
TEST_F(usage_test, the_sorter_status_is_in_the_status_report) {
  open_chan("*:rp:::*\n", "DB_SORT true\n");
  now_set_source(sort_clock_now);
  bsort_reset();
  bsort_queue(12);
  // Runs the sorter's schedule through 700 * 3 = 2100 seconds of made-up time, enough for the
  // queued sort 12 to be given up without waiting.
  for (int i = 0; i < 700; i++) {
    sort_clock += 3;
    bsort_sched();
  }
  // The made-up clock is taken away before the report is built, and the report is read before the
  // reset clears the sorter for later tests.
  now_set_source(nullptr);
  std::string text = str_data(status_report());
  bsort_reset();
  EXPECT_NE(text.find("Killed torvasrt process as it didn't finish 12 "), std::string::npos) << text;
}
}  // namespace
