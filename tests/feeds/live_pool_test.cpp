// The live pool: windows of STEM.send, the try limit, the checkpoint that
// removes a finished file only once its last window is handed out, the
// delay file, the wait after a fill that found no file, and the write-back
// at exit. The clock is moved by hand.
#include "feeds/live_pool.h"

#include <gtest/gtest.h>

#include <string>

#include "feeds/feed_queue.h"
#include "lib/nntp_wait.h"
#include "tests/feeds/feed_fixture.h"

namespace {

time_t fake_now = 0;
time_t fake_clock() { return fake_now; }

class LivePool : public FeedTest {
 protected:
  void SetUp() override {
    fake_now = 1000000;
    nntp_set_clock(fake_clock);
    pool_reset_all();
  }
  void TearDown() override {
    FeedTest::TearDown();
    pool_reset_all();
    nntp_set_clock(nullptr);
  }
  void load_live(const std::string& extra = "") {
    ASSERT_EQ(load("site me\n groups *\nsite peer.test\n type live\n groups *\n" + extra), 1);
  }
  static std::string id(int k) { return "<i" + std::to_string(k) + "@x>"; }
  static std::string lines(int first, int last, const std::string& tail = "") {
    std::string text;
    for (int k = first; k <= last; k++) text += id(k) + " g:" + std::to_string(k) + tail + "\n";
    return text;
  }
  bool present(const char* suffix) const {
    return file_present(work(std::string("peer_test") + suffix));
  }
  // Hands out items until the window is used up; the message-ids handed out.
  std::vector<std::string> drain() {
    std::vector<std::string> got;
    while (feed_pool_next(1) >= 0) {
      std::string msgid, location;
      int tries = -1;
      feed_pool_get(1, &msgid, &location, &tries);
      got.push_back(msgid);
    }
    return got;
  }
};

TEST_F(LivePool, LinesTriedMoreThanFiveTimesAndBadIdsAreDropped) {
  load_live();
  write_work("peer_test.feed",
             "<a@x> g:1 f:6\n<b@x> g:2 f:5\nnot-an-id g:3\n<c@x>\n<d@x> g:4\n");
  log_capture log;
  pool_fill(1);
  EXPECT_EQ(pool_count(1), 2);
  EXPECT_NE(log.text().find("Dropping item after 5 attempts to send <a@x> g:1"), std::string::npos);
  EXPECT_NE(log.text().find("Rejecting bad message id not-an-id"), std::string::npos);
  std::string msgid, location;
  int tries = -1;
  ASSERT_EQ(feed_pool_next(1), 0);
  feed_pool_get(1, &msgid, &location, &tries);
  EXPECT_EQ(msgid, "<b@x>");
  EXPECT_EQ(location, "g:2");
  EXPECT_EQ(tries, 5);
  ASSERT_EQ(feed_pool_next(1), 1);
  feed_pool_get(1, &msgid, &location, &tries);
  EXPECT_EQ(msgid, "<d@x>");
  EXPECT_EQ(tries, 0);
}

TEST_F(LivePool, ALongFileIsReadInWindowsAndRemovedOnceTheLastIsHandedOut) {
  load_live();
  write_work("peer_test.feed", lines(1, 1200));
  pool_fill(1);
  ASSERT_TRUE(present(".send"));
  EXPECT_FALSE(present(".feed"));
  const int sizes[] = {500, 500, 200};
  int first = 1;
  for (int window = 0; window < 3; window++) {
    SCOPED_TRACE(window);
    EXPECT_EQ(pool_count(1), sizes[window]);
    // Until the window is handed out whole the file stays for a restart.
    EXPECT_TRUE(present(".send"));
    std::vector<std::string> got = drain();
    ASSERT_EQ(int(got.size()), sizes[window]);
    EXPECT_EQ(got.front(), id(first));
    EXPECT_EQ(got.back(), id(first + sizes[window] - 1));
    first += sizes[window];
    if (window == 0) {
      // The checkpoint names where the second window begins.
      EXPECT_EQ(read_work("peer_test.at"), std::to_string(lines(1, 500).size()) + "\n");
    }
  }
  EXPECT_FALSE(present(".send"));
  EXPECT_FALSE(present(".at"));
}

TEST_F(LivePool, ACrashBeforeTheLastWindowIsHandedOutReadsTheFileAgain) {
  load_live();
  write_work("peer_test.feed", lines(1, 30));
  pool_fill(1);
  ASSERT_EQ(feed_pool_next(1), 0);
  // A new process: the pools are gone, the file is still there.
  pool_reset_all();
  load_live();
  pool_fill(1);
  EXPECT_EQ(pool_count(1), 30);
  EXPECT_EQ(drain().front(), id(1));
}

TEST_F(LivePool, AFillThatFindsNoFileWaitsThreeMinutes) {
  load_live();
  log_capture log;
  pool_fill(1);
  EXPECT_NE(log.text().find("pool: No feed file {" + work("peer_test.feed") +
                            "} , nothing to send, tryagain 180 seconds"),
            std::string::npos);
  write_work("peer_test.feed", lines(1, 3));
  fake_now += 179;
  pool_fill(1);
  EXPECT_EQ(pool_count(1), 0);
  EXPECT_TRUE(present(".feed"));
  fake_now += 1;
  pool_fill(1);
  EXPECT_EQ(pool_count(1), 3);
}

TEST_F(LivePool, ALiveOnlyFeedNeverReadsItsQueue) {
  load_live(" live_only\n");
  write_work("peer_test.feed", lines(1, 3));
  pool_fill(1);
  EXPECT_EQ(feed_pool_next(1), -1);
  EXPECT_FALSE(present(".send"));
  EXPECT_EQ(pool_count(1), 0);
}

TEST_F(LivePool, WithADelayLinesWaitOneToTwoPeriods) {
  load_live(" delay 600\n");
  write_work("peer_test.feed", lines(1, 2));
  pool_fill(1);
  // The first batch only begins its wait.
  EXPECT_EQ(pool_count(1), 0);
  EXPECT_TRUE(present(".wat"));
  EXPECT_FALSE(present(".feed"));
  write_work("peer_test.feed", lines(3, 4));
  fake_now += 599;
  pool_fill(1);
  EXPECT_EQ(pool_count(1), 0);
  fake_now += 1;
  pool_fill(1);
  // The waited batch is sent; the new one waits in its place.
  EXPECT_EQ(drain(), (std::vector<std::string>{id(1), id(2)}));
  EXPECT_EQ(read_work("peer_test.wat"), lines(3, 4));
  EXPECT_FALSE(present(".send"));
  fake_now += 600;
  write_work("peer_test.feed", lines(5, 5));
  pool_fill(1);
  EXPECT_EQ(drain(), (std::vector<std::string>{id(3), id(4)}));
}

TEST_F(LivePool, ItemsNeverHandedOutGoBackWithTheirTryCountAtExit) {
  load_live();
  write_work("peer_test.feed", "<a@x> g:1 f:2\n<b@x> g:2 f:4\n<c@x> g:3\n");
  pool_fill(1);
  ASSERT_EQ(feed_pool_next(1), 0);  // <a@x> is in a link's ring
  live_pool_flush();
  feed_close_files(1);
  EXPECT_EQ(read_work("peer_test.feed"), "<b@x> g:2 f:4\n<c@x> g:3\n");
}

TEST_F(LivePool, APoolIsKeptAcrossReloads) {
  load_live();
  write_work("peer_test.feed", lines(1, 4));
  pool_fill(1);
  ASSERT_EQ(feed_pool_next(1), 0);
  // The same site moves to another index.
  ASSERT_EQ(load("site me\n groups *\nsite other\n groups *\nsite peer.test\n type live\n groups *\n"),
            1);
  EXPECT_EQ(pool_count(2), 4);
  EXPECT_EQ(pool_position(2), 1);
  EXPECT_EQ(pool_count(1), 0);
}

}  // namespace
