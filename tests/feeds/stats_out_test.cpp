// The outgoing feed reports: the stats_out table, the status lines and the
// summary log lines, and the pending_max purge they make on the way.
#include "feeds/stats_out.h"

#include <gtest/gtest.h>

#include <string>

#include "filters/spam.h"
#include "lib/lib_time.h"
#include "lib/str.h"
#include "tests/feeds/feed_fixture.h"

namespace {

// Compares the text of the outgoing feed reports, character by character, with counters and queue
// files set up beforehand. The tests address feeds by their order in this table: me is 0, peer 1,
// batch 2, big 3 and small 4. SetUp freezes the clock and backdates the counting by ten seconds,
// then a test sets counters or queue sizes and calls feed_stats_report(), feed_status() or
// feed_summary_log(). The first two also purge queues that are too long, so a queue file has to be
// written again before each call that should see it.
const char* const feeds_conf =
    "site me\n groups *\n"
    "site peer.example\n groups comp.*\n type posting\n"
    "site batch.example\n groups *\n type uucp\n"
    "site big.example\n groups *\n type builtin\n pending_max 0\n"
    "site small.example\n groups *\n type builtin\n pending_max 500\n";

// The rates divide by the seconds counted; a fixed clock keeps them exact
// however slowly a test runs.
time_t stats_clock() { return 1700000000; }

struct StatsOut : FeedTest {
  void SetUp() override {
    now_set_source(stats_clock);
    ASSERT_EQ(load(feeds_conf), 1);
    feed_summary_reset();
    spam_reset();
    // Ten seconds of counting make each rate the count divided by 10, so 20 posts read as 2.00/s.
    for (int n = 0; n < feed_count(); n++) feed_get(n)->count_start = now() - 10;
  }
  void TearDown() override {
    // The clock source is shared by the whole process; left in place, it would freeze time for
    // later tests.
    now_set_source(nullptr);
    FeedTest::TearDown();
  }
  // The queue file of a site (dots become underscores).
  std::string queue_file(std::string site) const {
    for (char& c : site)
      if (c == '.') c = '_';
    return work(site + ".feed");
  }
  // Mode "w" truncates, so the file has exactly this size whatever it held before. A failed ASSERT
  // here leaves only this helper, and the calling test goes on.
  void queue_bytes(const std::string& site, size_t bytes) {
    std::string path = queue_file(site);
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(std::string(bytes, 'x').c_str(), f);
    std::fclose(f);
  }
  static std::string text(string_object* s) { return std::string(str_view(s)); }
};

TEST_F(StatsOut, TableHasOneLinePerOutgoingNonUucpFeed) {
  std::string table = text(feed_stats_report());
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(table.rfind("Typ Posts Queued Rejects   Reque     Dup Post/s K/s  Tot MB File Del  Feed\r\n", 0), 0u);
  EXPECT_EQ(table.find(" me\r\n"), std::string::npos) << table;
  EXPECT_EQ(table.find("batch.example"), std::string::npos) << table;
  // builtin + posting: the posting letter stands.
  EXPECT_NE(table.find("P       0      0       0       0       0  0.00  0.00      0           peer.example\r\n"),
            std::string::npos)
      << table;
  EXPECT_NE(table.find("B       0"), std::string::npos) << table;
  EXPECT_EQ(table.substr(table.size() - 4), "\r\n\r\n");
}

// The File column switches to megabytes only above 1,000,000 bytes.
TEST_F(StatsOut, FileColumnInKilobytesUpToOneMillionBytes) {
  struct Case {
    size_t bytes;
    const char* column;
  };
  // Kilobytes are whole thousands: 1000000 gives 1000k, 999 gives 0k, and one byte over the
  // million gives 1M. The 0 in front belongs to the Tot MB column, which the five characters of
  // 1000k touch.
  const Case cases[] = {{1000000, " 01000k      peer.example"},
                        {1000001, " 0   1M      peer.example"},
                        {999, " 0   0k      peer.example"},
                        {0, " 0           peer.example"}};
  for (const Case& c : cases) {
    // The size 0 case stands for a missing queue file, so the one left by the 999 case is deleted;
    // its File column is blank instead of 0k.
    if (c.bytes)
      queue_bytes("peer.example", c.bytes);
    else
      std::remove(queue_file("peer.example").c_str());
    std::string table = text(feed_stats_report());
    EXPECT_NE(table.find(c.column), std::string::npos) << c.bytes << "\n" << table;
  }
}

// A queue above a positive pending_max is purged and counted as deleted; a
// pending_max of 0 purges nothing.
TEST_F(StatsOut, PendingMaxPurgesOnlyWithAPositiveLimit) {
  queue_bytes("small.example", 600);
  queue_bytes("big.example", 2000000);
  // Building the table does the purge: 600 bytes exceed the limit of 500, so the file goes and its
  // 600 bytes are added to deleted.
  std::string table = text(feed_stats_report());
  EXPECT_FALSE(file_exists(queue_file("small.example").c_str()));
  EXPECT_EQ(feed(4).deleted, 600);
  EXPECT_TRUE(file_exists(queue_file("big.example").c_str()));
  EXPECT_EQ(feed(3).deleted, 0);
  EXPECT_NE(table.find("   2M      big.example\r\n"), std::string::npos) << table;

  // The next purge adds 700 to this, and 3000700 bytes are shown as 3MB. It also proves that
  // feed_status() purges just as the table does.
  feed_get(4)->deleted = 3000000;
  queue_bytes("small.example", 700);
  std::string status = text(feed_status());
  EXPECT_FALSE(file_exists(queue_file("small.example").c_str()));
  EXPECT_NE(status.find("del=3MB "), std::string::npos) << status;
  // The status line gives the 2000000 bytes of big.example in kilobytes, where the table shows 2M.
  EXPECT_NE(status.find("file=2000k "), std::string::npos) << status;
}

TEST_F(StatsOut, StatusLinesCoverEveryFeed) {
  feed_record& peer = *feed_get(1);
  // The counters all differ, so two swapped fields would show in the line. Sent alone gives 2.00/s
  // over ten seconds, while the total of 3.00/s stands for 30 articles; R ends with the 7 queued
  // and 1 spooled.
  peer.sent = 20;
  peer.rejected = 2;
  peer.duplicates = 3;
  peer.requeued = 5;
  peer.queued = 7;
  peer.spooled = 1;
  std::string status = text(feed_status());
  EXPECT_EQ(status.rfind("Feed[0]: me *\r\n", 0), 0u) << status;
  EXPECT_NE(status.find("Feed[1]: peer.example Posting Builtin Posts=20 2.00/s Rej=2 Req=5 Dup=3  "
                        "R=100:7:1 Tot=3.00/s 0.00k/s comp.*\r\n"),
            std::string::npos)
      << status;
  // A uucp feed has its status line with the counters.
  EXPECT_NE(status.find("Feed[2]: batch.example Posts=0 "), std::string::npos) << status;
  EXPECT_NE(status.find("Live cache misses 0/0\r\n"), std::string::npos) << status;
  // The settings loaded in SetUp do not turn SPAM_STOP on, and without it the spam line is left
  // out.
  EXPECT_EQ(status.find("Spam filter"), std::string::npos) << status;
  EXPECT_EQ(status.substr(status.size() - 4), "\r\n\r\n");
}

// With nothing tested the count starts from 1, so the share is defined.
TEST_F(StatsOut, SpamLineCountsFromOne) {
  ASSERT_EQ(load(feeds_conf, "SPAM_STOP true\n"), 1);
  std::string status = text(feed_status());
  // One accepted out of one tested is 100 percent, which a two-digit %g style format prints as
  // 1e+02.
  EXPECT_NE(status.find("Spam filter.dat(0)=0, body dup=0, from=0, subj=0, accepted=1 1e+02% Lcl Rej 0\r\n"),
            std::string::npos)
      << status;
  EXPECT_EQ(spam_counts().tested, 1);
}

TEST_F(StatsOut, SummaryLineOnlyWhenTheCountsMoved) {
  log_capture log;
  feed_get(1)->sent = 5;
  feed_get(2)->sent = 5;  // uucp: never
  feed_summary_log();
  // Nothing changed since the call before, so this one must write no line.
  feed_summary_log();
  std::string lines = log.text();
  EXPECT_NE(lines.find("Feed out summary peer.example Posts=5 Rejects=0 Dup=0 Queued=0 Requed=0 "
                       "File=0M Posts=0.50/s Total=0.50/s Total=0k Type=Posting \n"),
            std::string::npos)
      << lines;
  size_t first = lines.find("Feed out summary");
  // A single match in the whole log covers both the silent second call and the uucp feed, although
  // that feed's count moved too.
  EXPECT_EQ(lines.find("Feed out summary", first + 1), std::string::npos) << lines;
  EXPECT_EQ(lines.find("batch.example"), std::string::npos) << lines;

  // A change in the queued count alone is enough for a line; nothing has to be sent.
  feed_get(3)->queued = 1;
  feed_summary_log();
  EXPECT_NE(log.text().find("Feed out summary big.example Posts=0 Rejects=0 Dup=0 Queued=1 "),
            std::string::npos);
  EXPECT_NE(log.text().find("Type=Bultin \n"), std::string::npos);
}

}  // namespace
