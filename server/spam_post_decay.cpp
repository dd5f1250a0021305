// The fading of the post counts, apart from the delay so that the background
// pass links without the receiving path.
#include <ctime>

#include "lib/hooks.h"
#include "lib/nntp_wait.h"
#include "server/ml.h"
#include "server/spam_post.h"

namespace {

constexpr time_t decay_every = 600;
time_t last_decay = 0;

}  // namespace

void spam_post_decay() {
  time_t t = nntp_clock();
  if (t - last_decay < decay_every) return;
  if (is_reader()) return;
  last_decay = t;
  int n = spam_npost() / 3;
  pf_decay(n < 1 ? 1 : n);
}

void spam_post_reset() { last_decay = 0; }
