// Starts the news database over the files of a test's directory as the
// server does at start: the store's tables, the groups of active.dat, the
// history, the store and the overview caches. For fixtures of units that
// link the store and the news database; active.dat must be written first.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "lib/str.h"
#include "newsdb/hist.h"
#include "newsdb/item_access.h"
#include "newsdb/xover_cache.h"
#include "newsdb/xover_file.h"
#include "newsdb/xover_rec.h"
#include "store/db_bucket.h"
#include "store/db_start.h"
#include "store/group.h"
#include "store/group_access.h"
#include "tests/store/store_tables.h"

inline void news_db_start() {
  store_tables_clear();
  group_table_reset();
  db_alloc_groups();
  db_init();
  group_table_reset();
  ASSERT_GT(group_count(), 0);
  ASSERT_EQ(hist_load(), 1);
  ASSERT_EQ(db_start(), 1);
  xover_cache_reset();
  xover_file_reset();
  xover_fields_init();
  xover_write_cache_init();
}

// The stored body of the article with this message-id; "" when it is not
// stored.
inline std::string stored_body(const std::string& id) {
  int g = -1, n = 0;
  if (!hist_find(id.c_str(), &g, &n)) return "";
  string_object* b = item_body_all(g, n);
  return b ? std::string(str_data(b), size_t(str_len(b))) : "";
}
