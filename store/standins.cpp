// stand-in: services of units not built yet that the spool store calls. Each
// answers as an idle, empty system would.

#include "store/db_get.h"

#define STANDIN __attribute__((weak))

// stand-in: an empty store directory.
STANDIN int db_iter_first(int) { return -1; }
STANDIN int db_iter_next() { return -1; }
