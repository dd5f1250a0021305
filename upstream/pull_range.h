// A group being pulled from one site, and how its numbers are shared out
// among the site's links.
//
// When a link selects a group, the numbers it must fetch (from the site's
// mark + 1 up to the high end the GROUP answer and the site's limits give)
// become one job. The job's range is cut into slices: the link that selected
// the group takes the whole of it; an idle link of the same site may take
// the upper half of what a working link has not listed yet. Each slice is
// worked from its low end up by at most one link at a time, and its `done`
// is the last number up to which every article of the slice has been
// stored, refused for good or found missing upstream. A slice whose link is
// cut keeps its `done` and waits for another link.
//
// The site's mark for the group (upto_%d.dat, pull.h) may move up to the
// job's frontier: the last number before which every slice is done. So the
// mark never passes an article still in flight, or one that failed for now
// (a busy answer, a full disk), whichever link holds it.
//
// Plain values, no I/O. Single-threaded.
#pragma once

#include <ctime>
#include <vector>

struct pull_slice {
  int from, to;  // its numbers
  int done;      // every number up to it is settled; from - 1: none yet
  int owner;     // id of the link working it, 0 none
};

struct pull_job {
  int group = -1;  // group number
  int base = 0;    // the mark when the job began
  int high = 0;    // the last number to fetch
  std::vector<pull_slice> slices;  // base + 1 .. high, without overlap
  int written = 0;        // the mark last written
  time_t written_at = 0;  // when
};

// A job of base + 1 .. high (base < high) in one slice worked by owner.
pull_job pull_range_new(int group, int base, int high, int owner);
// The last number before which every slice is done (base when none is).
int pull_range_frontier(const pull_job& job);
// Every slice done.
bool pull_range_complete(const pull_job& job);
// A link works one of its slices.
bool pull_range_owned(const pull_job& job);
// A slice no link works that has numbers left; -1 when none.
int pull_range_pending(const pull_job& job);
// Numbers of the slice from `listed` up that its link has not listed yet.
long pull_range_unlisted(const pull_job& job, int slice, int listed);
// Cuts slice `slice`, whose link lists from `listed` on, in the middle of
// what is unlisted when that is at least 2 x least numbers: the upper part
// becomes a new slice worked by owner. Its index, -1 when too small.
int pull_range_split(pull_job& job, int slice, int listed, int least, int owner);
