// Fixture of the feed tests: a temporary configuration with a group table
// and a newsfeeds.conf, loaded into the feed table, and helpers that read
// the log lines and queue files the feeds leave behind.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "feeds/feed.h"
#include "lib/config.h"
#include "lib/lib_file.h"
#include "lib/log.h"
#include "store/group.h"
#include "store/group_access.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_config.h"
#include "tests/support/tmpdir.h"

inline const char* const test_groups =
    "comp.lang.c 0 1 y\ncomp.lang.go 0 1 y\ncomp.bad 0 1 y\nmisc.test 0 1 y\n"
    "alt.binaries.x 0 1 y\nlocal.general 0 1 y\n";

class FeedTest : public ::testing::Test {
 protected:
  temp_dir dir;

  // Settings, then the group table, then newsfeeds.conf loaded.
  int load(const std::string& feeds, const std::string& settings = "",
           const std::string& groups = test_groups) {
    feed_close_files(1);
    // The log keeps the file it opened first: one directory for the program.
    test_config(dir, "NODNS true\nLOGDIR " + logs().path + "\n" + settings);
    dir.write("t_WORKAREA/active.dat", "TORVA V4.0\n" + groups);
    group_table_reset();
    group_count();
    dir.write("t_CONFIG/newsfeeds.conf", feeds);
    return feed_load();
  }

  static temp_dir& logs() {
    static temp_dir d;
    return d;
  }

  void TearDown() override { feed_close_files(1); }

  std::string work(const std::string& name) const { return dir.file("t_WORKAREA/" + name); }
  std::string read_work(const std::string& name) const { return read_file(work(name)); }
  void write_work(const std::string& name, const std::string& text) const {
    dir.write("t_WORKAREA/" + name, text);
  }
  const feed_record& feed(int n) const { return *feed_get(n); }
};
