// A pulled group's numbers shared out in slices, and its frontier. See
// pull_range.h.
#include "upstream/pull_range.h"

// Cuts a group's range into slices for several links and joins their progress again into one mark.
// With base 100 and high 500 a job starts as slice 101..500 with done 100, so nothing counts as
// settled yet.
pull_job pull_range_new(int group, int base, int high, int owner) {
  pull_job job;
  job.group = group;
  job.base = base;
  job.high = high;
  job.written = base;
  job.slices.push_back({base + 1, high, base, owner});
  return job;
}

// Split-off slices sit at the end of the vector, out of number order, so the scan restarts after
// each finished slice. An empty slice would leave f in place and the walk would not end, hence
// base < high.
int pull_range_frontier(const pull_job& job) {
  int f = job.base;
  // Slices join without gaps; the one that starts after f carries it on.
  for (bool moved = true; moved;) {
    moved = false;
    for (const pull_slice& s : job.slices) {
      if (s.from != f + 1) continue;
      if (s.done < s.to) return s.done > f ? s.done : f;
      f = s.to;
      moved = true;
      break;
    }
  }
  return f;
}

bool pull_range_complete(const pull_job& job) {
  for (const pull_slice& s : job.slices)
    if (s.done < s.to) return false;
  return true;
}

bool pull_range_owned(const pull_job& job) {
  for (const pull_slice& s : job.slices)
    if (s.owner) return true;
  return false;
}

int pull_range_pending(const pull_job& job) {
  for (size_t i = 0; i < job.slices.size(); i++)
    if (!job.slices[i].owner && job.slices[i].done < job.slices[i].to) return int(i);
  return -1;
}

long pull_range_unlisted(const pull_job& job, int slice, int listed) {
  if (slice < 0 || size_t(slice) >= job.slices.size()) return 0;
  long left = long(job.slices[size_t(slice)].to) - listed + 1;
  return left > 0 ? left : 0;
}

int pull_range_split(pull_job& job, int slice, int listed, int least, int owner) {
  const long left = pull_range_unlisted(job, slice, listed);
  if (least < 1 || left < 2L * least) return -1;
  pull_slice& cut = job.slices[size_t(slice)];
  // Listed 101 and to 200 give left 100 and mid 151: the old link keeps 101..150, the new slice is
  // 151..200 with done 150.
  const int mid = int(listed + left / 2);
  const pull_slice upper{mid, cut.to, mid - 1, owner};
  cut.to = mid - 1;
  // Comes after the last use of cut, a reference that growing the vector may invalidate.
  job.slices.push_back(upper);
  return int(job.slices.size()) - 1;
}
