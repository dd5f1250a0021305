/*
 * Holds the process-wide TZ between the constructor's snapshot and the destructor's restore.
 */
#include "tests/support/zone_env.h"

#include <cstdlib>
#include <ctime>

zone_env::zone_env() {
  const char* old = std::getenv("TZ");
  had_tz_ = old != nullptr;
  // Copied, since a later setenv may invalidate getenv's pointer.
  if (old) old_tz_ = old;
}

zone_env::~zone_env() {
  if (had_tz_) setenv("TZ", old_tz_.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

void zone_env::use(const char* tz) {
  setenv("TZ", tz, 1);
  tzset();
}
