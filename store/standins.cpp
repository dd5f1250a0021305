// stand-in: services of units not built yet that the spool store calls. Each
// answers as an idle, empty system would.
#include "store/db_index.h"
#include "store/db_get.h"
#include "store/db_start.h"

// stand-in: the store holds no article of any group.
int db_item_range(int, int*, int*) { return 0; }
int db_iter_first(int) { return -1; }
int db_iter_next() { return -1; }

// stand-in: no store files are open.
int db_close_files() { return 1; }

// stand-in: the index holds no live record.
void db_mark_used_gids(unsigned char*, int) {}
