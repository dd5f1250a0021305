// Fixture of the overview tests: a fresh group table (group_fixture.h) with
// the caller's groups, an empty overview cache and write-behind, no open
// overview file, and the debug lines of the overview in the captured log.
#pragma once

#include <string>

#include "lib/str.h"
#include "newsdb/xover_cache.h"
#include "newsdb/xover_file.h"
#include "newsdb/xover_rec.h"
#include "tests/store/group_fixture.h"

class XoverTest : public GroupTest {
 protected:
  string_object* rec = str_new();

  void TearDown() override {
    xover_cache_reset();
    xover_file_reset();
    str_free(rec);
  }
  // Starts over with these settings and these active.dat lines.
  void setup(const std::string& settings, const std::string& groups) {
    xover_cache_reset();
    xover_file_reset();
    fresh(settings);
    load(groups);
    log_level_set_value(L_DEBUG);
    log_debug_classes_set("item:,xover:");
    xover_fields_init();
    xover_write_cache_init();
  }
  string_object* as_rec(const std::string& text) {
    str_set(rec, text.c_str());
    return rec;
  }
  int count_log(const std::string& text) const {
    int n = 0;
    for (const std::string& l : fake.log) n += l.find(text) != std::string::npos;
    return n;
  }
};
