// stand-in: services of units not built yet that the spool store calls. Each
// answers as an idle, empty system would.
#include "store/db_index.h"
#include "store/db_get.h"
#include "store/db_start.h"

// stand-in: the store holds no article of any group.
int db_item_range(int, int*, int*) { return 0; }

// stand-in: no store files are open.
int db_close_files() { return 1; }

// stand-in: the index holds no live record.
void db_mark_used_gids(unsigned char*, int) {}

// ---- Start-up and shutdown of the store (server core) --------------------------

#ifndef STANDIN
#define STANDIN __attribute__((weak))
#endif

#include "lib/hooks.h"
#include "store/dbi.h"

// stand-in: no per-group tables are needed while the store holds nothing.
STANDIN int db_alloc_groups() { return 1; }
// stand-in: an empty store starts with nothing to open.
STANDIN void db_start() {}
// stand-in: nothing is open, so the close is clean.
STANDIN int db_shutdown() { return 1; }
STANDIN void dbi_set_map(int) {}
STANDIN void dbi_set_nbuffer(int) {}
STANDIN void dbi_set_buffer(int) {}
// stand-in: no index blocks are cached; no spool size is configured.
STANDIN long dbf_buffer_bytes() { return 0; }
STANDIN long db_total_mb() { return 0; }
