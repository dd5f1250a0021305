// The spool store's process-wide tables as a fresh process has them: every
// bucket free and unmarked, no append bucket, no index hold, the index
// writable. For tests that start the store more than once in one process.
// Header-only.
#pragma once

#include "store/db_append.h"
#include "store/db_bucket.h"
#include "store/db_index.h"

inline void store_tables_clear() {
  for (int fid = 0; fid < DB_FIDS; fid++) {
    *dbn(fid) = dbn_entry{fid, 0, 0, 0, 0, 0, 0, 0, 0};
    for (bucket_mark m : {BM_BUSY, BM_TRIM, BM_REBUILD, BM_PILE_DELETE, BM_PENDING, BM_LATER})
      bucket_mark_set(fid, m, 0);
    db_range_set(fid, -1, 0);
  }
  db_append() = db_append_state{};
  for (int p = 0; p < DB_PILES; p++) *db_pile_bucket_of(p) = db_pile_bucket{};
  idx_hold_set(0);
  db_set_index_readonly(0);
}
