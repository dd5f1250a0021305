// Outgoing queue files: queue lines, the retry limit, the closes every 200
// lines, flushsite's hand-over and the builtin feeder's runs and restarts.
#include "feeds/feed_queue.h"

#include <gtest/gtest.h>

#include <string>

#include "feeds/feed.h"
#include "feeds/feed_test.h"
#include "tests/feeds/feed_fixture.h"

namespace {

class Queue : public FeedTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(load("site me\n groups *\nsite peer.example:119\n groups *\n"
                   "site builtin.example\n type builtin groups *\n"
                   "site mail.example\n type smtp groups *\n"),
              1);
  }
  // The n queue lines "<iK@x> misc.test:K" for K = 1 .. n.
  static std::string lines(int n) {
    std::string text;
    for (int k = 1; k <= n; k++)
      text += "<i" + std::to_string(k) + "@x> misc.test:" + std::to_string(k) + "\n";
    return text;
  }
};

TEST_F(Queue, LinesCarryTheTryCountAndAreDroppedAboveTheLimit) {
  log_capture cap;
  struct Case {
    int tries;
    const char* line;
  };
  const Case cases[] = {
      {0, "<a@x> misc.test:1:0:0:10:0:0\n"},
      {1, "<a@x> misc.test:1:0:0:10:0:0 f:1\n"},
      {5, "<a@x> misc.test:1:0:0:10:0:0 f:5\n"},
      {6, ""},
  };
  std::string want;
  for (const Case& c : cases) {
    EXPECT_EQ(feed_queue(1, "<a@x>", "misc.test:1:0:0:10:0:0", c.tries), 1);
    want += c.line;
  }
  feed_flush();
  EXPECT_EQ(read_work("peer_example_119.feed"), want);
  EXPECT_NE(cap.text().find("feed: dropping after 5 attempts <a@x> misc.test:1:0:0:10:0:0"),
            std::string::npos);
  EXPECT_EQ(feed_get(1)->lines_queued, 0);  // the close counts them off
}

TEST_F(Queue, FeedNretrySetsTheLimit) {
  ASSERT_EQ(load("site me\n groups *\nsite peer\n groups *\n", "FEED_NRETRY 2\n"), 1);
  feed_queue(1, "<a@x>", "g:1", 2);
  feed_queue(1, "<b@x>", "g:2", 3);
  feed_flush();
  EXPECT_EQ(read_work("peer.feed"), "<a@x> g:1 f:2\n");
}

TEST_F(Queue, StreamsAreClosedAfterTwoHundredLinesAndByTheFlush) {
  for (int k = 1; k <= 202; k++)
    feed_queue(1, ("<i" + std::to_string(k) + "@x>").c_str(), ("misc.test:" + std::to_string(k)).c_str(), 0);
  // Line 202 found 201 written: the streams were closed before it.
  EXPECT_EQ(read_work("peer_example_119.feed"), lines(201));
  feed_flush();
  EXPECT_EQ(read_work("peer_example_119.feed"), lines(202));
}

TEST_F(Queue, ACommitHandsTheLinesToTheSystemAndKeepsTheStreamsOpen) {
  feed_queue(1, "<i1@x>", "misc.test:1", 0);
  feed_queue(2, "<i1@x>", "misc.test:1", 0);
  EXPECT_EQ(read_work("peer_example_119.feed"), "");  // still in the stream's buffer
  feed_queue_commit();
  EXPECT_EQ(read_work("peer_example_119.feed"), lines(1));
  EXPECT_EQ(read_work("builtin_example.feed"), lines(1));
  feed_queue(1, "<i2@x>", "misc.test:2", 0);
  feed_queue_commit();
  feed_queue_commit();  // nothing new: nothing written twice
  EXPECT_EQ(read_work("peer_example_119.feed"), lines(2));
  EXPECT_EQ(feed_get(1)->lines_queued, 2);  // no close counted them off
}

TEST_F(Queue, FlushsiteHandsTheQueueToTheSendFile) {
  const std::string feed = "peer_example_119.feed", send = "peer_example_119.send",
                    reque = "peer_example_119.reque";
  EXPECT_EQ(flushsite("nobody"), 0);

  // Nothing queued: success and no file made.
  EXPECT_EQ(flushsite("peer.example:119"), 1);
  EXPECT_FALSE(file_present(work(send)));

  // The open stream is closed first, then renamed.
  feed_queue(1, "<a@x>", "misc.test:1", 0);
  EXPECT_EQ(flushsite("peer.example:119"), 1);
  EXPECT_EQ(read_work(send), "<a@x> misc.test:1\n");
  EXPECT_FALSE(file_present(work(feed)));

  // A send file still there: retries are appended to it, the queue waits.
  feed_queue(1, "<b@x>", "misc.test:2", 0);
  write_work(reque, "<r@x> misc.test:9\n");
  EXPECT_EQ(flushsite("peer.example:119"), 1);
  EXPECT_EQ(read_work(send), "<a@x> misc.test:1\n<r@x> misc.test:9\n");
  EXPECT_EQ(read_work(feed), "<b@x> misc.test:2\n");
  EXPECT_FALSE(file_present(work(reque)));

  // Only retries: they become the send file.
  std::remove(work(send).c_str());
  std::remove(work(feed).c_str());
  write_work(reque, "<r@x> misc.test:9\n");
  EXPECT_EQ(flushsite("peer.example:119"), 1);
  EXPECT_EQ(read_work(send), "<r@x> misc.test:9\n");
}

TEST_F(Queue, LocalPostsGoToThePostingOrBuiltinFeed) {
  EXPECT_EQ(feed_queue_local("#local:3", 0), 1);
  EXPECT_EQ(feed_queue_local("#local:4", 1), 1);
  feed_flush();
  EXPECT_EQ(read_work("builtin_example.feed"), "<local> #local:3\n");
  EXPECT_EQ(read_work("mail_example.feed"), "<local> #local:4\n");

  ASSERT_EQ(load("site me\n groups *\nsite peer\n groups *\n"), 1);
  log_capture cap;
  EXPECT_EQ(feed_queue_local("#local:5", 0), 0);
  EXPECT_EQ(feed_queue_local("#local:6", 1), 0);
  EXPECT_NE(cap.text().find("No feed found for local post, probably ok"), std::string::npos);
  EXPECT_NE(cap.text().find("Failed to find SMTP feed in newsfeeds.conf to send moderated post to"),
            std::string::npos);
}

TEST_F(Queue, BuiltinRunsResumeAtTheirCheckpoint) {
  write_work("builtin_example.feed", lines(30));
  int group = 0, number = 0;
  ASSERT_EQ(feed_start("builtin.example"), 1);
  EXPECT_FALSE(file_present(work("builtin_example.feed")));
  for (int k = 1; k <= 25; k++) {
    ASSERT_EQ(feed_next(&group, &number), 1);
    EXPECT_EQ(number, k);
  }
  EXPECT_EQ(group, group_find("misc.test"));
  EXPECT_EQ(read_work("builtin_example.upto"), "19\n");

  // A stop without feed_end leaves the last checkpoint behind: the restart
  // is at line 20.
  std::string crash_upto = read_work("builtin_example.upto");
  feed_end();
  write_work("builtin_example.upto", crash_upto);
  feed_get(2)->last_run = 0;
  ASSERT_EQ(feed_start("builtin.example"), 1);
  ASSERT_EQ(feed_next(&group, &number), 1);
  EXPECT_EQ(number, 20);
  for (int k = 21; k <= 25; k++) ASSERT_EQ(feed_next(&group, &number), 1);
  feed_end();
  EXPECT_EQ(read_work("builtin_example.upto"), "24\n");

  // After an orderly end the line in hand is sent again.
  feed_get(2)->last_run = 0;
  ASSERT_EQ(feed_start("builtin.example"), 1);
  ASSERT_EQ(feed_next(&group, &number), 1);
  EXPECT_EQ(number, 25);
  while (feed_next(&group, &number)) {
  }
  EXPECT_EQ(number, 30);
  EXPECT_FALSE(file_present(work("builtin_example.sending")));
  EXPECT_FALSE(file_present(work("builtin_example.upto")));
}

TEST_F(Queue, ASecondRunWithinFiveMinutesIsRefused) {
  log_capture cap;
  write_work("builtin_example.feed", lines(2));
  EXPECT_EQ(feed_start("builtin.example"), 1);
  EXPECT_EQ(feed_start("builtin.example"), 0);
  // 300 seconds, or 299 when the clock's second changed between the two.
  std::string text = cap.text();
  auto refused_for = [&text](const char* seconds) {
    return text.find(std::string("Won't reopen link to {builtin.example} for ") + seconds +
                     " seconds as we just sent something recently") != std::string::npos;
  };
  EXPECT_TRUE(refused_for("300") || refused_for("299")) << text;
  EXPECT_EQ(feed_start("nobody"), 0);
  EXPECT_NE(cap.text().find("Nonexistent feed nobody "), std::string::npos);
  feed_end();
}

// A run that finds nothing to send does not hold back the run for a line
// queued right after it.
TEST_F(Queue, ARunWithNothingToSendDoesNotDelayTheNext) {
  log_capture cap;
  EXPECT_EQ(feed_start("builtin.example"), 0);
  EXPECT_NE(cap.text().find("No feed file, nothing to send"), std::string::npos);
  write_work("builtin_example.feed", lines(2));
  EXPECT_EQ(feed_start("builtin.example"), 1);
  EXPECT_EQ(cap.text().find("Won't reopen link"), std::string::npos) << cap.text();
  feed_end();
}

TEST_F(Queue, RequeuedLinesCarryTheirTryCountAndCountedResults) {
  write_work("builtin_example.feed",
             "<a@x> misc.test:4\n<b@x> gone.group:5 f:3\nbroken\n<c@x> #local:7\n");
  int group = 0, number = 0;
  ASSERT_EQ(feed_start("builtin.example"), 1);
  ASSERT_EQ(feed_next(&group, &number), 1);
  EXPECT_EQ(feed_first_try(), 1);
  EXPECT_STREQ(feed_current_msgid(), "<a@x>");
  EXPECT_EQ(feed_requeue_current(0), 1);  // first failure: try 1
  feed_count_result(1);
  ASSERT_EQ(feed_next(&group, &number), 1);
  EXPECT_EQ(group, -1);  // no longer in the table
  EXPECT_EQ(number, 5);
  EXPECT_EQ(feed_first_try(), 0);  // f:3
  feed_count_result(0);
  feed_count_dup();
  ASSERT_EQ(feed_next(&group, &number), 1);  // the broken line is skipped
  EXPECT_EQ(group, -2);
  EXPECT_EQ(number, 7);
  // A local post on a builtin (not posting) feed keeps its "#local".
  EXPECT_EQ(feed_requeue_current(1), 1);
  EXPECT_EQ(feed_next(&group, &number), 0);
  feed_flush();
  EXPECT_EQ(read_work("builtin_example.feed"), "<a@x> misc.test:4 f:1\n<c@x> #local:7 f:1\n");
  EXPECT_EQ(feed_get(2)->sent, 1);
  EXPECT_EQ(feed_get(2)->rejected, 1);
  EXPECT_EQ(feed_get(2)->duplicates, 1);
}

TEST_F(Queue, PendingSizeAndPurge) {
  write_work("peer_example_119.send", std::string(100, 'x'));
  write_work("peer_example_119.sending", std::string(20, 'x'));
  feed_queue(1, "<a@x>", "g:1", 0);  // 10 bytes, flushed by the size query
  EXPECT_EQ(feed_pending_size(1), 130);
  feed_pending_purge(1);
  EXPECT_EQ(feed_pending_size(1), 0);
  EXPECT_FALSE(file_present(work("peer_example_119.send")));
}

TEST_F(Queue, SmtpHost) {
  EXPECT_EQ(feed_has_smtp(), 1);
  EXPECT_STREQ(feed_smtp_host(), "mail.example");
  ASSERT_EQ(load("site me\n groups *\n"), 1);
  EXPECT_EQ(feed_has_smtp(), 0);
  EXPECT_STREQ(feed_smtp_host(), "127.0.0.1");
}

TEST_F(Queue, TfeedSitesAreHandedOverByThePeriodicCheck) {
  ASSERT_EQ(load("site me\n groups *\nsite tf\n groups *\n type tfeed\n"), 1);
  EXPECT_EQ(feed_any_live(), 1);
  feed_queue(1, "<a@x>", "g:1", 0);
  feed_group_files_check();
  EXPECT_EQ(read_work("tf.send"), "<a@x> g:1\n");
}

}  // namespace
