/*
 * Turns an address's post count into a wait in seconds, and that wait into a release time; nothing
 * here sleeps, so the caller must hold the post. The count comes from pfaddone, and the host table
 * in this process plays no part in the delay. That table only backs the listing and its clearing.
 */
#include "server/spam_post.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "lib/config.h"
#include "lib/hooks.h"
#include "lib/log.h"
#include "lib/nntp_wait.h"
#include "server/ml.h"

namespace {

constexpr int max_hosts = 1000;
constexpr size_t show_limit = 1500;

struct spam_host {
  char host[100];
  int count;
  time_t last_post;
};

spam_host hosts[max_hosts];
int host_count = 0;

}  // namespace

int spam_npost() { return int(config_num(cfg::SPAM_NPOST)); }

int spam_post_delay(const char* address) {
  int count = pfaddone(address, 1);
  // With a limit of 300, a count of 310 gives an excess of 10 and a wait of 100 seconds; from an
  // excess of 46341 the square passes INT_MAX and is capped.
  long long excess = (long long)count - spam_npost();
  if (excess <= 0) return 0;
  // The square of a large excess does not fit the reply's seconds.
  long long delay = excess * excess;
  if (delay > INT_MAX) delay = INT_MAX;
  emsg("spam: Detected local spammer, %d posts from (%s) using delay of %d seconds (increase "
       "spam_npost to disable this check)\n",
       count, address, int(delay));
  return int(delay);
}

long spam_post_release(long start_ms, int seconds) {
  return start_ms + 1000L * (seconds > 0 ? seconds : 0);
}

const char* spam_post_show() {
  static char text[show_limit + 200];
  size_t used = 0;
  text[0] = 0;
  time_t t = nntp_clock();
  for (int i = 0; i < host_count && used <= show_limit; i++) {
    int n = std::snprintf(text + used, sizeof text - used, "%s %d posts, last post %d seconds ago\r\n",
                          hosts[i].host, hosts[i].count, int(t - hosts[i].last_post));
    // A row that does not fit is removed whole, so the text ends at the last complete row.
    if (n < 0 || size_t(n) >= sizeof text - used) {
      text[used] = 0;
      break;
    }
    used += size_t(n);
  }
  return text;
}

void spam_post_clear() {
  for (int i = 0; i < host_count; i++) hosts[i].count = 0;
}

