// Wrong passwords counted per connection (see login_fail.h).
#include "server/login_fail.h"

#include "server/chan.h"

namespace {

struct failures {
  int hash_code;  // connection the counts belong to
  int count[static_cast<int>(login_kind::count)];
};
failures table[CHAN_SLOTS];

}  // namespace

bool login_fail_note(int ch, login_kind kind) {
  if (ch < 0 || ch >= CHAN_SLOTS) return false;
  failures& f = table[ch];
  if (f.hash_code != chan_hash_code(ch)) f = {chan_hash_code(ch), {}};
  return ++f.count[static_cast<int>(kind)] >= LOGIN_FAILURES_MAX;
}
