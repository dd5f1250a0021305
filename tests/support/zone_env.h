// Test fixture helper: sets the TZ environment for a test and puts the old
// setting back afterwards (also re-running the C library's zone setup).
#pragma once

#include <string>

struct zone_env {
  zone_env();
  ~zone_env();
  zone_env(const zone_env&) = delete;
  zone_env& operator=(const zone_env&) = delete;
  // Sets TZ (POSIX form, e.g. "EST5EDT,M3.2.0,M11.1.0") and re-reads it.
  void use(const char* tz);

 private:
  bool had_tz_ = false;
  std::string old_tz_;
};
