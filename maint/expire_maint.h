// The maintenance modes of the expire process: index rebuild, purge links,
// overview expiry of all groups, upgrade to the V4 files, index resort,
// reindex, findlost and the refeed of one feed. A request sets the mode's
// flag (expire_set_* in maint/expire.h); expire_do gives each step to the
// first set flag in that order, and the mode clears its flag at its end.
//
// Each step is bounded: rebuild, overview, reindex and findlost until the
// clock's second changes, upgrade and resort 3 seconds, refeed 102 lines,
// purge links 100 article numbers.
//
// upgrade.dat (log directory): "%d\n", the group index the upgrade started,
// replaced whole and synced. A restart resumes after it and keeps the history
// it rebuilt; only a fresh upgrade starts empty history files.
// Single-threaded.
#pragma once

void expire_set_purgelinks();
void expire_set_findlost();

// One step of each mode (called through expire_modes_step).
void expire_rebuild_run();
void purgelinks();
void expire_xover_all();
void expire_upgrade_run();
void expire_resort();
void reindex();
void findlost();
void refeed();

// The refeed of one history line to the refeed's feed: 1 queued, 0 not.
int expire_line(const char* line);
// The shared progress value of the running mode.
int expire_mode_progress();
