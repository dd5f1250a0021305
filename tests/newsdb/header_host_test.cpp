// Requests for the header host, as the article commands make them: the
// body queue's bound, a cache whose slots are all being fetched, and the
// counting of slots taken up again.
#include "newsdb/header_host.h"

#include <string>

#include "newsdb/hcache.h"
#include "tests/nntp/nntp_channel.h"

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

// More readers than slots: the requests beyond the slots are refused (-1)
// at once and the fetches queued keep their slots; once one completes, the
// next request gets its slot.
TEST_F(HeaderRequests, RequestsBeyondTheSlotsAreRefusedAndTheFetchesKept) {
  start("HEADER_GROUPS local.ho.*\nHEADER_BODY_N 10\n", "127.0.0.1:r:::*\n",
        "local.ho.test 0 1 y c 0 30 0 0 0 0 70 0 0\n");
  hcache_init();
  for (int n = 1; n <= 10; n++) ASSERT_EQ(header_request(70, n), n - 1);
  for (int n = 11; n <= 95; n++) EXPECT_EQ(header_request(70, n), -1) << n;
  EXPECT_EQ(hque_length(), 10);
  for (int n = 1; n <= 10; n++) {
    EXPECT_EQ(hcache_find(70, n), n - 1);
    EXPECT_EQ(hcache_state(n - 1), HC_REQUESTED) << n;
  }
  hcache_present(4, 100);
  EXPECT_EQ(header_request(70, 11), 4);
  EXPECT_EQ(hcache_state(4), HC_REQUESTED);
  EXPECT_EQ(hque_length(), 11);
}

// An article asked for again after its fetch gave up is fetched once: the
// fetch still at work on the old request and the old request still queued
// lose the slot, so no two connections write its file at once.
TEST_F(HeaderRequests, AnArticleAskedForAgainIsFetchedOnce) {
  int slot = header_request(70, 1);
  ASSERT_GE(slot, 0);
  unsigned first = hcache_generation(slot);
  hcache_fail(slot, 1, "Timeout waiting for body from upstream");
  EXPECT_EQ(header_request(70, 1), slot);
  EXPECT_EQ(hcache_state(slot), HC_REQUESTED);
  EXPECT_NE(hcache_generation(slot), first);
  EXPECT_EQ(hque_length(), 2);
  // Without a header host the head of the queue fails; the stale request
  // goes first and must not fail the live one in its place.
  Hque_background();
  EXPECT_EQ(hque_length(), 0);
  EXPECT_EQ(hcache_state(slot), HC_FAILED);
  EXPECT_STRNE(hcache_error(slot), "Timeout waiting for body from upstream");
}

}  // namespace
