// The round timer of mail to news (see getmail.h).
#include <ctime>

#include "lib/nntp_wait.h"
#include "mail/getmail.h"

namespace {
time_t last_round = 0;  // the last call that got past the minute
}

void getmail_run() {
  time_t t = nntp_clock();
  if (t - last_round < 60) return;
  last_round = t;
  getmail_round();
}
