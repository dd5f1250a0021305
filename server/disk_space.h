// Free-space watch: whether the server takes incoming articles.
//
// The log, work, history and spool areas are measured at most every 120
// seconds of the select loop's clock; between checks every receiving path
// gets the stored answer. A failed store write marks the disks full until
// the next check; an index found cut short (db_index_cut) keeps them so
// until it is rebuilt. The manager gets a report mail only when the answer
// differs from the one last reported, so a failed write alone sends none.
// The check and the failure mark are declared in lib/hooks.h (the library
// calls them); single-threaded.
#pragma once

#include "lib/hooks.h"

// The status line of the last check: "Used ...MB=..%, Free work ..." and the
// message of the last area found short, if any. Static buffer, overwritten
// by the next check.
const char* disk_space_text();
// Forgets the checks (a new process): feeds running, nothing measured.
void disk_space_reset();
// At a writer's start: logs the built-in spool size in force when DISKSPACE
// is not set, and what it refuses.
void disk_space_limit_note();
