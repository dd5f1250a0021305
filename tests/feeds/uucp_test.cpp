// UUCP batches: the rnews form of an article, the closes by count, the
// numbering through count.dat (and around batches the transport has not
// taken), the leftovers of an earlier run, and a failed append.
#include "feeds/uucp.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "feeds/feed_queue.h"
#include "lib/str.h"
#include "tests/feeds/feed_fixture.h"

namespace {

class Uucp : public FeedTest {
 protected:
  std::string out;  // the feed's uucp_dir

  void load_uucp(const std::string& extra = "", const std::string& settings = "") {
    out = dir.file("uucp");
    std::filesystem::create_directories(out);
    ASSERT_EQ(load("site me\n groups *\nsite far\n type uucp\n groups *\n uucp_dir " + out + "\n" +
                       extra,
                   settings),
              1);
  }
  // Adds one article in its stored form.
  void add(const std::string& stored) {
    string_object* item = str_new();
    str_set_bytes(item, stored.data(), long(stored.size()));
    uucp_add(1, item);
    str_free(item);
  }
  std::string file(const std::string& name) const { return read_file(out + "/" + name); }
  bool has(const std::string& name) const { return file_present(out + "/" + name); }
  void put(const std::string& name, const std::string& text) const {
    std::ofstream(out + "/" + name, std::ios::binary) << text;
  }
  static std::string article(int k, const std::string& body = "body\r\n") {
    return "Message-ID: <u" + std::to_string(k) + "@x>\r\nNewsgroups: misc.test\r\n\r\n" + body;
  }
  // The rnews record of article(k, body) as a reader expects it.
  static std::string record(int k, const std::string& body = "body\n") {
    std::string text = "Message-ID: <u" + std::to_string(k) + "@x>\nNewsgroups: misc.test\n\n" + body;
    return "#! rnews " + std::to_string(text.size()) + "\n" + text;
  }
};

TEST_F(Uucp, TheRnewsFormHoldsTheArticleAsItIs) {
  struct Case {
    const char* stored;
    long size;
    const char* lines;
  };
  const Case cases[] = {
      // A lone dot is stored doubled: its line and size are one dot.
      {"a\r\n..\r\nb\r\n", 6, "a\n.\nb\n"},
      // Every doubled leading dot loses one.
      {"x\r\n..foo\r\n...\r\n", 10, "x\n.foo\n..\n"},
      // Dots elsewhere stay.
      {"a.b\r\n.c\r\n", 7, "a.b\n.c\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    load_uucp();
    std::filesystem::remove_all(out);
    std::filesystem::create_directories(out);
    add(c.stored);
    feed_sync();
    EXPECT_EQ(file("NEWS0000.BAG"), "#! rnews " + std::to_string(c.size) + "\n" + c.lines);
    string_object* item = str_new();
    str_set(item, c.stored);
    EXPECT_EQ(uucp_article_size(item), c.size);
    str_free(item);
  }
}

TEST_F(Uucp, LongLinesAreWrittenWhole) {
  load_uucp();
  std::string line(20000, 'z');
  add(article(1, line + "\r\n"));
  feed_sync();
  EXPECT_EQ(file("NEWS0000.BAG"), record(1, line + "\n"));
}

TEST_F(Uucp, TheFirstArticleAfterALoadFinishesTheBatchLeftOpen) {
  load_uucp();
  put("count.dat", "7\n");
  put("NEWS0006.NEW", record(1));
  add(article(2));
  EXPECT_EQ(file("NEWS0006.BAG"), record(1));
  EXPECT_FALSE(has("NEWS0006.NEW"));
  EXPECT_EQ(file("count.dat"), "8\n");
  feed_flush();
  uucp_batch_close(1);
  EXPECT_EQ(file("NEWS0007.BAG"), record(2));
  EXPECT_EQ(file("count.dat"), "9\n");
}

TEST_F(Uucp, WithoutCountFileNumberingStartsAtZero) {
  load_uucp();
  add(article(1));
  uucp_batch_close(1);
  EXPECT_EQ(file("NEWS0000.BAG"), record(1));
  EXPECT_EQ(file("count.dat"), "2\n");
}

TEST_F(Uucp, UucpNOneMakesABagPerArticle) {
  load_uucp(" uucp_n 1\n");
  for (int k = 1; k <= 3; k++) add(article(k));
  feed_sync();
  for (int k = 1; k <= 3; k++) EXPECT_EQ(file("NEWS000" + std::to_string(k - 1) + ".BAG"), record(k));
  EXPECT_EQ(feed(1).sent, 3);
}

TEST_F(Uucp, ABatchClosesPastItsSize) {
  load_uucp(" uucp_size 100\n");
  const std::string body(150, 'b');
  for (int k = 1; k <= 3; k++) add(article(k, body + "\r\n"));
  feed_sync();
  // Past 100 bytes after each article: one article a batch.
  EXPECT_EQ(file("NEWS0000.BAG"), record(1, body + "\n"));
  EXPECT_EQ(file("NEWS0002.BAG"), record(3, body + "\n"));
}

TEST_F(Uucp, AnUnwritableCountFileNeverReplacesABatchNotTaken) {
  load_uucp(" uucp_n 1\n");
  std::filesystem::create_directories(out + "/count.dat");
  put("NEWS0003.BAG", "taken later\n");
  log_capture log;
  for (int round = 0; round < 2; round++) {
    // Two runs: each starts from a count file it cannot read or write.
    load_uucp(" uucp_n 1\n");
    for (int k = 1; k <= 5; k++) add(article(round * 10 + k));
    feed_sync();
  }
  EXPECT_EQ(file("NEWS0003.BAG"), "taken later\n");
  EXPECT_NE(log.text().find("Cannot write to uucp count file"), std::string::npos);
  // Ten articles in ten batches beside the one not taken.
  int bags = 0;
  std::string all;
  for (auto& e : std::filesystem::directory_iterator(out)) {
    std::string name = e.path().filename().string();
    if (name.size() == 12 && name.rfind("NEWS", 0) == 0 && name.substr(8) == ".BAG" &&
        name != "NEWS0003.BAG") {
      bags++;
      all += read_file(e.path().string());
    }
  }
  EXPECT_EQ(bags, 10);
  for (int round = 0; round < 2; round++)
    for (int k = 1; k <= 5; k++) EXPECT_NE(all.find(record(round * 10 + k)), std::string::npos) << k;
}

TEST_F(Uucp, ABatchLeftTornByACrashIsCutBackToItsLastWholeArticle) {
  load_uucp();
  const std::string torn = record(2).substr(0, 30);
  put("NEWS0004.NEW", record(1) + torn);
  put("count.dat", "5\n");
  add(article(3));
  EXPECT_EQ(file("NEWS0004.BAG"), record(1));
  feed_sync();
  EXPECT_EQ(file("NEWS0005.BAG"), record(3));
}

// What a channel's answers acknowledge is in the batch file before they
// leave (the commit runs at the end of the channel's turn), not only in
// the buffer, so a kill loses none of it.
TEST_F(Uucp, TheCommitBeforeTheAnswersPutsTheArticlesInTheBatchFile) {
  load_uucp();
  add(article(1));
  add(article(2));
  feed_queue_commit();
  EXPECT_EQ(file("NEWS0000.NEW"), record(1) + record(2));
  add(article(3));
  feed_queue_commit();
  EXPECT_EQ(file("NEWS0000.NEW"), record(1) + record(2) + record(3));
  feed_queue_commit();
  EXPECT_EQ(file("NEWS0000.NEW"), record(1) + record(2) + record(3));
  feed_sync();
  EXPECT_EQ(file("NEWS0000.BAG"), record(1) + record(2) + record(3));
}

// A killed run leaves its last batch as a .NEW; the next run's first sync
// makes it a .BAG for the transport even when no article comes, without
// taking a batch number.
TEST_F(Uucp, ABatchLeftByAKilledRunBecomesABagAtTheNextSync) {
  load_uucp();
  put("count.dat", "5\n");
  put("NEWS0004.NEW", record(1) + record(2).substr(0, 30));
  feed_sync();
  EXPECT_EQ(file("NEWS0004.BAG"), record(1));
  EXPECT_FALSE(has("NEWS0004.NEW"));
  EXPECT_EQ(file("count.dat"), "5\n");
  add(article(3));
  feed_sync();
  EXPECT_EQ(file("NEWS0005.BAG"), record(3));
}

TEST_F(Uucp, CrlfLineEndsKeepTheSizeOfTheLfForm) {
  load_uucp("", "UUCP_CRLF true\n");
  add("a\r\n..\r\nb\r\n");
  feed_sync();
  EXPECT_EQ(file("NEWS0000.BAG"), "#! rnews 6\r\na\r\n.\r\nb\r\n");
}

TEST_F(Uucp, AFailedAppendLeavesNoPartOfAnArticleAndCountsTheRejects) {
  load_uucp();
  add(article(1));  // names the batch NEWS0000.NEW
  feed_flush();
  uucp_batch_close(1);
  ASSERT_EQ(file("NEWS0000.BAG"), record(1));
  // The batch holds 2 MB of whole articles; a limit 60 KB above that lets
  // the next append of about 200 KB go out in part only.
  const std::string earlier = record(2, std::string(2000000, 'e') + "\n");
  put("NEWS0001.NEW", earlier);
  const std::string body = std::string(50000, 'w') + "\r\n";
  log_capture log;
  rlimit saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  rlimit low = saved;
  low.rlim_cur = earlier.size() + 60000;
  setrlimit(RLIMIT_FSIZE, &low);
  for (int k = 3; k <= 6; k++) add(article(k, body));
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, old_handler);
  EXPECT_NE(log.text().find("UUCP Write failed " + out + "/NEWS0001.NEW"), std::string::npos);
  EXPECT_EQ(file("NEWS0001.NEW"), earlier);
  EXPECT_EQ(feed(1).rejected, 4);
  EXPECT_EQ(feed(1).sent, 1);
  // What comes later is whole.
  add(article(7));
  feed_sync();
  EXPECT_EQ(file("NEWS0001.BAG"), earlier + record(7));
  EXPECT_EQ(feed(1).sent, 2);
}

}  // namespace
