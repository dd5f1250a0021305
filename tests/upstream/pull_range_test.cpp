// A pulled group's numbers in slices: the frontier the mark may move to
// never passes a slice's first unsettled number, whichever link holds it,
// and a slice is cut only above what its link has listed.
#include "upstream/pull_range.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(pull_range, a_new_job_is_one_slice_settled_up_to_its_base) {
  pull_job job = pull_range_new(7, 100, 500, 3);
  ASSERT_EQ(job.slices.size(), 1u);
  EXPECT_EQ(job.slices[0].from, 101);
  EXPECT_EQ(job.slices[0].to, 500);
  EXPECT_EQ(job.slices[0].done, 100);
  EXPECT_EQ(job.slices[0].owner, 3);
  EXPECT_EQ(job.written, 100);
  EXPECT_EQ(pull_range_frontier(job), 100);
  EXPECT_FALSE(pull_range_complete(job));
  EXPECT_TRUE(pull_range_owned(job));
  EXPECT_EQ(pull_range_pending(job), -1);
}

// base 0; slices given as {from, to, done, owner}, in any order.
TEST(pull_range, the_frontier_stops_at_the_first_slice_not_done) {
  struct Case {
    const char* name;
    std::vector<pull_slice> slices;
    int frontier;
    bool complete, owned;
    int pending;
  };
  const Case cases[] = {
      {"one slice half done", {{1, 100, 40, 1}}, 40, false, true, -1},
      {"one slice done", {{1, 100, 100, 0}}, 100, true, false, -1},
      {"the low slice holds the upper one back", {{1, 50, 20, 1}, {51, 100, 100, 0}}, 20, false, true, -1},
      {"the low slice done, the upper one under way", {{1, 50, 50, 0}, {51, 100, 70, 2}}, 70, false, true, -1},
      {"slices out of order", {{51, 100, 80, 2}, {1, 25, 25, 0}, {26, 50, 50, 0}}, 80, false, true, -1},
      {"a cut link's slice waits", {{1, 50, 30, 0}, {51, 100, 100, 0}}, 30, false, false, 0},
      {"a cut link's slice not begun", {{1, 50, 50, 0}, {51, 100, 50, 0}}, 50, false, false, 1},
      {"all done", {{51, 100, 100, 0}, {1, 50, 50, 0}}, 100, true, false, -1},
  };
  for (const Case& c : cases) {
    pull_job job = pull_range_new(1, 0, 100, 1);
    job.slices = c.slices;
    EXPECT_EQ(pull_range_frontier(job), c.frontier) << c.name;
    EXPECT_EQ(pull_range_complete(job), c.complete) << c.name;
    EXPECT_EQ(pull_range_owned(job), c.owned) << c.name;
    EXPECT_EQ(pull_range_pending(job), c.pending) << c.name;
  }
}

TEST(pull_range, a_slice_is_cut_in_the_middle_of_what_is_not_listed) {
  struct Case {
    int from, to, listed, least;
    int cut;  // the upper part's first number, 0 when not cut
  };
  const Case cases[] = {
      {1, 1000, 1, 100, 501},     // 1000 unlisted: halves
      {1, 1000, 601, 100, 801},   // 400 unlisted above 600
      {1, 1000, 801, 100, 901},   // 200: just enough
      {1, 1000, 802, 100, 0},     // 199: too few
      {1, 1000, 1001, 100, 0},    // all listed
      {1, 2000000000, 1, 100, 1000000001},
  };
  for (const Case& c : cases) {
    pull_job job = pull_range_new(1, c.from - 1, c.to, 1);
    job.slices[0].done = c.listed - 1;
    int i = pull_range_split(job, 0, c.listed, c.least, 2);
    if (!c.cut) {
      EXPECT_EQ(i, -1) << c.listed;
      EXPECT_EQ(job.slices.size(), 1u);
      EXPECT_EQ(job.slices[0].to, c.to);
      continue;
    }
    ASSERT_EQ(i, 1) << c.listed;
    EXPECT_EQ(job.slices[0].to, c.cut - 1) << c.listed;
    EXPECT_EQ(job.slices[1].from, c.cut);
    EXPECT_EQ(job.slices[1].to, c.to);
    EXPECT_EQ(job.slices[1].done, c.cut - 1);
    EXPECT_EQ(job.slices[1].owner, 2);
    // Neither part holds a number the other holds, nor a listed one.
    EXPECT_GE(c.cut, c.listed);
    // The upper part settled first does not move the frontier.
    job.slices[1].done = c.to;
    EXPECT_EQ(pull_range_frontier(job), c.listed - 1);
    job.slices[0].done = c.cut - 1;
    EXPECT_EQ(pull_range_frontier(job), c.to);
    EXPECT_TRUE(pull_range_complete(job));
  }
}

TEST(pull_range, unlisted_counts_what_is_left_of_a_slice) {
  pull_job job = pull_range_new(1, 0, 100, 1);
  EXPECT_EQ(pull_range_unlisted(job, 0, 1), 100);
  EXPECT_EQ(pull_range_unlisted(job, 0, 100), 1);
  EXPECT_EQ(pull_range_unlisted(job, 0, 101), 0);
  EXPECT_EQ(pull_range_unlisted(job, 0, 5000), 0);
  EXPECT_EQ(pull_range_unlisted(job, 1, 1), 0);  // no such slice
  EXPECT_EQ(pull_range_unlisted(job, -1, 1), 0);
}

}  // namespace
