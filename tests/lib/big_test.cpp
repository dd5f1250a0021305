#include "lib/big.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "lib/config.h"
#include "lib/held.h"
#include "lib/lib_proc.h"
#include "lib/pool.h"
#include "lib/str.h"
#include "tests/support/test_config.h"
#include "tests/support/tmpdir.h"

// Incoming-feed channels and the slave number as these tests set them.
namespace {
std::set<int> feed_channels;
int test_slave = 0;
}  // namespace
int chan_is_ihave(int channel) { return feed_channels.count(channel) ? 1 : 0; }
int slave_id() { return test_slave; }

namespace {

// Bytes of every value, NULs included, in a pattern that shows misplaced pieces.
std::string article_bytes(size_t n, int seed = 0) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = char((i * 7 + size_t(seed)) % 256);
  return s;
}

std::string got(int channel) {
  string_object* s = big_get(channel);
  return s ? std::string(str_view(s)) : "(null)";
}

class Big : public ::testing::Test {
 protected:
  temp_dir dir;
  std::string work;
  void configure(const std::string& more = "") {
    test_config(dir, more);
  }
  void SetUp() override {
    work = dir.file("t_WORKAREA");
    configure();
    feed_channels.clear();
    test_slave = 0;
    set_expire_mode(0);
    big_mem_channels(1);
  }
  void TearDown() override {
    for (int ch = 0; ch < 800; ch++) big_release(ch);
  }
  std::string temp(const std::string& name) const { return work + "/big/" + name; }
  // Appends data in pieces; returns the results of the calls, one per piece.
  std::string add(int channel, const std::string& data, size_t piece) {
    std::string results;
    for (size_t at = 0; at < data.size(); at += piece)
      results += char('0' + big_add(channel, data.data() + at,
                                    int64_t(std::min(piece, data.size() - at))));
    return results;
  }
};

TEST_F(Big, ThresholdFromSettings) {
  struct Case {
    std::string settings;
    int kbytes;
  };
  const Case cases[] = {
      {"", 50},
      {"BIG_SIZE 0\n", 50},
      {"BODY_CHUNK 80000\n", 80},
      {"BIG_SIZE 20000\n", 20},
      {"BIG_SIZE 20000\nBODY_CHUNK 30000\n", 30},
  };
  // The threshold is worked out at the first call of a process.
  for (const Case& c : cases)
    EXPECT_EXIT(
        {
          configure(c.settings);
          _exit(int(big_size() / 1000));
        },
        ::testing::ExitedWithCode(c.kbytes), "")
        << c.settings;
}

TEST_F(Big, SmallArticleStaysInMemory) {
  big_start(1);
  EXPECT_EQ(big_add(1, "hello\r\n", 7), 1);
  EXPECT_EQ(big_add(1, "", 0), 1);
  EXPECT_EQ(big_length(1), 7);
  EXPECT_EQ(got(1), "hello\r\n");
  EXPECT_FALSE(file_present(temp("big_1_0.tmp")));
}

TEST_F(Big, ReaderPostMovesToTheFileAndComesBackWhole) {
  std::string data = article_bytes(60000);
  big_start(2);
  EXPECT_EQ(add(2, data.substr(0, 50000), 1000), std::string(50, '1'));
  EXPECT_FALSE(file_present(temp("big_2_0.tmp")));
  EXPECT_EQ(add(2, data.substr(50000, 1000), 1000), "1");  // passes 50000
  EXPECT_TRUE(file_present(temp("big_2_0.tmp")));
  EXPECT_EQ(add(2, data.substr(51000), 1000), std::string(9, '1'));
  EXPECT_EQ(big_length(2), 60000);
  EXPECT_EQ(got(2), data);
  // More data after a read-back is read back too.
  std::string more = article_bytes(5000, 3);
  EXPECT_EQ(add(2, more, 5000), "1");
  EXPECT_EQ(got(2), data + more);
  EXPECT_EQ(read_file(temp("big_2_0.tmp")), data + more);

  big_clear(2);
  EXPECT_FALSE(file_present(temp("big_2_0.tmp")));
  EXPECT_EQ(big_length(2), 0);
  EXPECT_EQ(got(2), "(null)");
  EXPECT_EQ(big_add(2, "x", 1), 0);  // cleared: nothing to add to
}

TEST_F(Big, ChunksAreExactBytes) {
  for (size_t length : {3000, 60000}) {  // in memory, in the file
    std::string data = article_bytes(length);
    big_start(3);
    ASSERT_EQ(add(3, data, 7000), std::string((length + 6999) / 7000, '1'));
    struct Case {
      int64_t position, size, out;
    };
    const Case cases[] = {
        {0, 10, 10},
        {256, 300, 300},  // holds a NUL at 256 * 7 % 256 == 0
        {int64_t(length) - 5, 10, 5},
        {int64_t(length), 10, 0},
        {int64_t(length) + 100, 5, 0},
        {10, 0, 0},
        {-1, 10, 0},
        {0, big_size() + 5000, std::min<int64_t>(int64_t(length), big_size() + 5000)},
        {0, big_size() + 10001, 0},
    };
    for (const Case& c : cases) {
      int64_t out = -1;
      const char* piece = big_get_chunk(3, c.position, c.size, &out);
      EXPECT_EQ(out, c.out) << length << " " << c.position << " " << c.size;
      if (c.out == 0) {
        EXPECT_EQ(piece, nullptr);
        continue;
      }
      ASSERT_NE(piece, nullptr);
      EXPECT_EQ(std::string(piece, size_t(out)), data.substr(size_t(c.position), size_t(out)));
      EXPECT_EQ(piece[out], 0);
    }
    big_clear(3);
  }
  int64_t out = -1;
  EXPECT_EQ(big_get_chunk(3, 0, 10, &out), nullptr);
  EXPECT_EQ(out, 0);
}

TEST_F(Big, MarkedFeedChannelKeepsUpTo1000000InMemory) {
  configure("ITEM_MAX 2000000\n");
  feed_channels = {5, 6};
  big_start(5);
  EXPECT_EQ(add(5, article_bytes(900000), 100000), std::string(9, '1'));
  EXPECT_EQ(add(5, article_bytes(99999), 99999), "1");
  EXPECT_FALSE(file_present(temp("big_5_0.tmp")));
  EXPECT_EQ(add(5, "z", 1), "1");  // reaches 1000000
  EXPECT_TRUE(file_present(temp("big_5_0.tmp")));

  // Only one channel may grow: the other feed spills at the threshold.
  big_start(6);
  EXPECT_EQ(add(6, article_bytes(60000), 60000), "1");
  EXPECT_TRUE(file_present(temp("big_6_0.tmp")));

  // Clearing the marked channel frees its place.
  big_clear(5);
  big_start(6);
  EXPECT_EQ(add(6, article_bytes(60000), 60000), "1");
  EXPECT_FALSE(file_present(temp("big_6_0.tmp")));
}

// A channel keeps its text from one article to the next, so a feed of
// articles asks the pool for nothing once the first has grown it; a text
// larger than a small article's is kept only on the channel allowed to grow
// in memory. Every kept text goes when the connection ends.
TEST_F(Big, TextIsKeptForTheNextArticle) {
  configure("ITEM_MAX 2000000\n");
  feed_channels = {4};
  struct Case {
    int channel;
    size_t size;
    bool kept;
  };
  for (const Case& c : {Case{3, 2000, true}, Case{3, 40000, true}, Case{5, 60000, true},
                        Case{4, 900000, true}, Case{6, 300000, false}}) {
    pool_piece* first = nullptr;
    for (int round = 0; round < 3; round++) {
      std::string data = article_bytes(c.size, round);
      big_start(c.channel);
      ASSERT_EQ(add(c.channel, data, 500), std::string((c.size + 499) / 500, '1'));
      string_object* text = big_get(c.channel);
      ASSERT_NE(text, nullptr);
      EXPECT_EQ(std::string(str_view(text)), data) << c.channel << " " << c.size;
      if (round == 0) first = text->handle;
      if (c.kept) {
        EXPECT_EQ(text->handle, first) << c.channel << " " << c.size << ": grown again";
      }
      int64_t before = pool_in_use();
      big_clear(c.channel);
      EXPECT_EQ(pool_in_use() == before, c.kept) << c.channel << " " << c.size;
    }
    int64_t before = pool_in_use();
    big_release(c.channel);
    EXPECT_EQ(pool_in_use() < before, c.kept) << c.channel << " " << c.size;
  }
}

// The article size limit holds while the data arrives, in memory and in the
// temporary file, so no peer can fill the work area.
TEST_F(Big, SizeLimitIsEnforcedDuringAdd) {
  struct Case {
    long item_max;
  };
  for (const Case& c : {Case{10000}, Case{100000}}) {
    configure("ITEM_MAX " + std::to_string(c.item_max) + "\n");
    ASSERT_EQ(config_item_max(), c.item_max);
    big_start(4);
    size_t pieces = size_t(c.item_max / 1000);
    EXPECT_EQ(add(4, article_bytes(size_t(c.item_max)), 1000), std::string(pieces, '1'));
    EXPECT_EQ(add(4, "y", 1), "0");  // one byte over
    EXPECT_EQ(big_length(4), c.item_max + 1);
    EXPECT_GT(big_length(4), config_item_max());
    EXPECT_FALSE(file_present(temp("big_4_0.tmp")));
    EXPECT_EQ(add(4, "more", 4), "0");  // swallowed until cleared
    EXPECT_EQ(got(4), "(null)");
    big_start(4);
    EXPECT_EQ(big_length(4), 0);
    EXPECT_EQ(add(4, "ok", 2), "1");
    EXPECT_EQ(got(4), "ok");
  }
  // One piece larger than the limit is refused at once.
  big_start(4);
  EXPECT_EQ(add(4, article_bytes(150000), 150000), "0");
  EXPECT_EQ(big_length(4), 150000);
}

// Held posts count their bytes toward SPAM_HELD_MB over the server until
// they are cleared; one past the bound is not held and counts nothing.
TEST_F(Big, HeldArticlesCountTowardTheBoundUntilCleared) {
  configure("SPAM_HELD_MB 1\n");
  big_start(3);
  ASSERT_EQ(add(3, article_bytes(600000), 60000), std::string(10, '1'));
  big_start(5);
  ASSERT_EQ(add(5, article_bytes(600000, 1), 60000), std::string(10, '1'));
  big_start(6);
  ASSERT_EQ(add(6, "small", 5), "1");
  EXPECT_EQ(big_hold(3), 1);
  EXPECT_EQ(big_hold(3), 1);  // once only
  EXPECT_EQ(held_total(), 600000);
  EXPECT_EQ(big_hold(5), 0);  // 1,200,000 would pass 1 MB
  EXPECT_EQ(held_total(), 600000);
  EXPECT_EQ(big_length(5), 600000);  // a refused hold leaves the article to its caller
  EXPECT_EQ(big_hold(6), 1);
  EXPECT_EQ(held_total(), 600005);
  big_clear(3);
  EXPECT_EQ(held_total(), 5);
  EXPECT_EQ(big_hold(5), 1);
  big_start(6);  // a new article on the channel: the old one's bytes go back
  EXPECT_EQ(held_total(), 600000);
  big_clear(5);
  EXPECT_EQ(held_total(), 0);
}

TEST_F(Big, FailuresLeaveTheErrorState) {
  EXPECT_EQ(big_add(800, "x", 1), 0);
  EXPECT_EQ(big_add(-1, "x", 1), 0);
  EXPECT_EQ(big_get(800), nullptr);
  EXPECT_EQ(big_length(-1), 0);
  EXPECT_EQ(big_add(9, "x", 1), 0);  // never started

  // The work area is a plain file: no temporary file can be made.
  std::string blocked = dir.write("blocked", "");
  configure("WORKAREA " + blocked + "\n");
  big_start(9);
  EXPECT_EQ(add(9, article_bytes(60000), 30000), "10");
  EXPECT_EQ(big_length(9), 0);  // not the size limit
  EXPECT_EQ(add(9, "x", 1), "0");
  EXPECT_EQ(got(9), "(null)");
  big_start(9);
  EXPECT_EQ(add(9, "fine", 4), "1");
  EXPECT_EQ(got(9), "fine");
}

TEST_F(Big, AlternatingChannelsKeepOneFileOpen) {
  std::string a = article_bytes(70000, 1), b = article_bytes(80000, 2);
  big_start(10);
  big_start(11);
  for (size_t at = 0; at < 80000; at += 10000) {
    if (at < a.size()) {
      ASSERT_EQ(big_add(10, a.data() + at, 10000), 1);
    }
    ASSERT_EQ(big_add(11, b.data() + at, 10000), 1);
    int open_big = 0;
    for (auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      auto target = std::filesystem::read_symlink(fd.path(), ec);
      if (!ec && target.string().find("/big/big_") != std::string::npos) open_big++;
    }
    EXPECT_LE(open_big, 1) << at;
  }
  EXPECT_EQ(got(10), a);
  EXPECT_EQ(got(11), b);
}

// Processes that share the work area never share a temporary file name.
TEST_F(Big, TemporaryFileNamesByProcess) {
  struct Case {
    int slave;
    std::string settings;
    int expire;
    std::string name;
  };
  const Case cases[] = {
      {0, "", 0, "big_12_0.tmp"},
      {3, "", 0, "big_12_3.tmp"},
      {0, "READONLY_ID 2\n", 0, "big_12_0_r2.tmp"},
      {3, "READONLY_ID 2\n", 0, "big_12_3_r2.tmp"},
      {0, "", 1, "big_12_0_e.tmp"},
  };
  for (const Case& c : cases) {
    test_slave = c.slave;
    set_expire_mode(c.expire);
    configure(c.settings);
    big_start(12);
    EXPECT_EQ(add(12, article_bytes(60000), 60000), "1");
    EXPECT_TRUE(file_present(temp(c.name))) << c.name;
    big_clear(12);
    EXPECT_FALSE(file_present(temp(c.name))) << c.name;
  }
}

TEST_F(Big, DumpSavesTheArticle) {
  std::string data = article_bytes(60000);
  big_start(7);
  add(7, data, 20000);
  big_dump(7);
  EXPECT_EQ(read_file(work + "/big7.err"), data);
  big_clear(7);
  big_start(8);
  big_add(8, "short", 5);
  big_dump(8);
  EXPECT_EQ(read_file(work + "/big8.err"), "short");
  big_dump(13);  // nothing collected: no file
  EXPECT_FALSE(file_present(work + "/big13.err"));
}

}  // namespace
