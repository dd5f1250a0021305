// Wrong passwords counted per connection and per address (see login_fail.h).
#include "server/login_fail.h"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

#include "lib/lib_time.h"
#include "lib/log.h"
#include "server/chan.h"

namespace {

struct failures {
  int hash_code;  // connection the counts belong to
  int count[static_cast<int>(login_kind::count)];
};
failures table[CHAN_SLOTS];

// One address's wrong manager passwords.
struct address_record {
  int wrong;            // wrong passwords not yet forgiven, as of last
  time_t last;          // when the last one came
  time_t locked_until;  // its passwords are not looked at before this
};
std::unordered_map<std::string, address_record> addresses;

// The count once the quiet time since the last wrong password is forgiven.
int forgiven(const address_record& r, time_t t) {
  long quiet = t > r.last ? long(t - r.last) : 0;
  long left = r.wrong - quiet / LOGIN_LOCK_FORGIVE;
  return left > 0 ? int(left) : 0;
}

// Room for one more address: the forgiven ones go; when none is, the
// tenth least recently wrong, those locked out last, so that a flood of
// new addresses costs one sweep per thousand.
void make_room(time_t t) {
  if (addresses.size() < size_t(LOGIN_LOCK_ADDRESSES)) return;
  std::erase_if(addresses, [t](const auto& e) {
    return forgiven(e.second, t) == 0 && e.second.locked_until <= t;
  });
  if (addresses.size() < size_t(LOGIN_LOCK_ADDRESSES)) return;
  using entry = std::unordered_map<std::string, address_record>::iterator;
  std::vector<entry> order;
  order.reserve(addresses.size());
  for (auto it = addresses.begin(); it != addresses.end(); ++it) order.push_back(it);
  auto earlier = [t](entry a, entry b) {
    bool a_locked = a->second.locked_until > t;
    bool b_locked = b->second.locked_until > t;
    if (a_locked != b_locked) return b_locked;
    return a->second.last < b->second.last;
  };
  size_t drop = order.size() / 10;
  std::nth_element(order.begin(), order.begin() + long(drop), order.end(), earlier);
  for (size_t i = 0; i < drop; i++) addresses.erase(order[i]);
}

// Lock-out after the n-th wrong password: none for the free ones, then
// doubling from the first length up to the longest.
long lock_seconds(int n) {
  if (n <= LOGIN_LOCK_FREE) return 0;
  long seconds = LOGIN_LOCK_FIRST;
  for (int i = LOGIN_LOCK_FREE + 1; i < n && seconds < LOGIN_LOCK_LONGEST; i++) seconds *= 2;
  return seconds < LOGIN_LOCK_LONGEST ? seconds : LOGIN_LOCK_LONGEST;
}

}  // namespace

bool login_fail_note(int ch, login_kind kind) {
  if (ch < 0 || ch >= CHAN_SLOTS) return false;
  failures& f = table[ch];
  if (f.hash_code != chan_hash_code(ch)) f = {chan_hash_code(ch), {}};
  return ++f.count[static_cast<int>(kind)] >= LOGIN_FAILURES_MAX;
}

long login_lock_left(const char* address) {
  auto it = addresses.find(address ? address : "");
  if (it == addresses.end()) return 0;
  time_t t = now();
  return it->second.locked_until > t ? long(it->second.locked_until - t) : 0;
}

long login_lock_note(const char* address) {
  std::string key = address ? address : "";
  time_t t = now();
  auto it = addresses.find(key);
  if (it == addresses.end()) {
    make_room(t);
    it = addresses.emplace(key, address_record{0, t, 0}).first;
  }
  address_record& r = it->second;
  r.wrong = forgiven(r, t) + 1;
  r.last = t;
  long seconds = lock_seconds(r.wrong);
  if (seconds == 0) return 0;
  r.locked_until = t + seconds;
  emsg("ncmd: %d wrong manager passwords from %s, locked out for %ld seconds\n", r.wrong,
       key.c_str(), seconds);
  return seconds;
}

void login_lock_reset() { addresses.clear(); }
