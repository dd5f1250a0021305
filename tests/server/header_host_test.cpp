// Requests for the header host, as the article commands make them: the
// body queue's bound and the counting of slots taken up again.
#include "newsdb/header_groups.h"

#include <string>

#include "newsdb/hcache.h"
#include "tests/server/nntp_channel.h"

namespace {

class HeaderRequests : public NntpChannel {
 protected:
  void SetUp() override {
    start("HEADER_GROUPS local.ho.*\nHEADER_BODY_N 30000\n", "127.0.0.1:r:::*\n",
          "local.ho.test 0 1 y c 0 30 0 0 0 0 70 0 0\n");
    hcache_init();
  }
};

// With 19,901 requests waiting the next fails at once; nothing is lost
// from the queue.
TEST_F(HeaderRequests, AFullQueueFailsTheNextRequestAtOnce) {
  for (int n = 1; n <= 19901; n++) ASSERT_GE(header_request(70, n), 0);
  EXPECT_EQ(hque_length(), 19901);
  int slot = header_request(70, 19902);
  ASSERT_GE(slot, 0);
  EXPECT_EQ(hcache_state(slot), HC_FAILED);
  EXPECT_EQ(hcache_errcode(slot), 1);
  EXPECT_STREQ(hcache_error(slot), "Body queue is full");
  EXPECT_EQ(hque_length(), 19901);
  // The same article asked again while queued queues nothing more.
  EXPECT_EQ(header_request(70, 5), header_request(70, 5));
  EXPECT_EQ(hque_length(), 19901);
}

// A freed slot found again for its article counts as in use once more.
TEST_F(HeaderRequests, ASlotTakenUpAgainCountsInUse) {
  int slot = header_request(70, 1);
  EXPECT_EQ(hcache_in_use(), 1);
  hcache_fail(slot, 1, "Timeout waiting for body from upstream");
  hcache_free(slot);
  EXPECT_EQ(hcache_in_use(), 0);
  EXPECT_EQ(header_request(70, 1), slot);
  EXPECT_EQ(hcache_in_use(), 1);
  EXPECT_EQ(hcache_state(slot), HC_REQUESTED);
}

}  // namespace
