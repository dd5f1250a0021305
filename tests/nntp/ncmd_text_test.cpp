// Long text replies: written straight while the output queue is short, kept
// back beyond that and sent in pieces by the background step, in order and
// whole however much larger than the output queue's limit they are.
#include "nntp/ncmd_text.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/nntp_sock.h"
#include "nntp/ncmd_bg.h"
#include "tests/nntp/ncmd_fixture.h"

namespace {

struct ncmd_text_test : ncmd_test {
  void SetUp() override { setup("127.0.0.1:rp:::*\n", "misc.test 0 1 y\n"); }
};

TEST_F(ncmd_text_test, a_short_text_goes_straight_out) {
  ncmd_text_put(ch, "one line\r\n");
  EXPECT_EQ(ncmd_text_pending(ch), 0u);
  EXPECT_EQ(ncmd_bg_state(ch), BG_NONE);
  EXPECT_EQ(drain(), "one line\r\n");
}

TEST_F(ncmd_text_test, a_text_beyond_the_queue_limit_arrives_whole_and_in_order) {
  std::string expected;
  long limit = nntp_max_strlen();
  for (int i = 0; long(expected.size()) < 2 * limit; i++) {
    std::string line = "line " + std::to_string(i) + " " + std::string(90, 'x') + "\r\n";
    ncmd_text_put(ch, line.c_str());
    expected += line;
  }
  ncmd_text_printf(ch, "%s %d\r\n", "last", 7);
  expected += "last 7\r\n";
  EXPECT_GT(ncmd_text_pending(ch), 0u);
  EXPECT_EQ(ncmd_bg_state(ch), BG_TEXT);
  std::string got = drain();
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected);
  EXPECT_EQ(ncmd_text_pending(ch), 0u);
  EXPECT_EQ(ncmd_bg_state(ch), BG_NONE);
  EXPECT_TRUE(nntp_isopen(ch));
  // Afterwards texts go straight out again.
  ncmd_text_put(ch, "after\r\n");
  EXPECT_EQ(ncmd_text_pending(ch), 0u);
  EXPECT_EQ(drain(), "after\r\n");
}

TEST_F(ncmd_text_test, a_reset_drops_the_kept_text) {
  std::string big(NCMD_TEXT_DIRECT + 10, 'y');
  ncmd_text_put(ch, big.c_str());
  ncmd_text_put(ch, "more\r\n");
  EXPECT_EQ(ncmd_text_pending(ch), big.size() + 6);
  ncmd_reset(ch);
  EXPECT_EQ(ncmd_text_pending(ch), 0u);
  EXPECT_EQ(ncmd_bg_state(ch), BG_NONE);
  // Bad channels are ignored.
  ncmd_text_put(-1, "x");
  ncmd_text_put(900, "x");
  EXPECT_EQ(ncmd_text_pending(900), 0u);
}

}  // namespace
