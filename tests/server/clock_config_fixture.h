// A fixture base for units that read the configuration and the loop clock:
// a temporary configuration that can be rewritten, a moved clock, and the
// log files in one directory per process. Header-only.
#pragma once

#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "lib/nntp_wait.h"
#include "tests/support/test_config.h"
#include "tests/support/tmpdir.h"

struct clock_config_fixture : ::testing::Test {
  static inline time_t fake_now = 0;
  static time_t fake_clock() { return fake_now; }

  temp_dir dir;
  std::string logdir;

  void SetUp() override {
    static temp_dir logs;  // the log files are set up once per process
    logdir = logs.path;
    configure("");
    at(1800000000);
  }
  void TearDown() override { nntp_set_clock(nullptr); }
  // Rewrites and loads the configuration with these lines added.
  void configure(const std::string& extra) {
    test_config(dir, "MYNAME news.test\nLOGDIR " + logdir + "\n" + extra);
  }
  // Moves the clock (and the loop's cached second) to t.
  void at(time_t t) {
    fake_now = t;
    nntp_set_clock(fake_clock);
  }
};
