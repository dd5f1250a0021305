// Group maintenance and usage accounting.
//
// Keeps the usage figures of the groups and what follows from them: every
// article read is counted per group (and, with LOGUSE on, written to the
// daily usage log LOGDIR u_YYYYMMDD.log, "_N" appended on numbered slave N);
// a read keeps the group cached for LIFE days; the daily aging counts lives
// and overview ages down, un-caches groups nobody reads and removes overview
// files nobody uses. Also here: the group descriptions of WORKAREA
// active.names ("name TAB description" lines), the merge of new groups from
// active.add, duplicate removal, the manager's read statistics with the
// per-process counter files nread_N.dat (12-byte little-endian records
// reads, read_bytes, gid), the event log group.log and the groups line of
// the status report.
//
// Invariants:
// - active.names is read at most once per process, before any description
//   is read or changed, so a rewrite never drops descriptions of the file.
// - Only a process that is not a reader rewrites active.names.
// - reads and read_bytes of a master with slaves hold the sum over all
//   processes only while stats_groups builds its report.
//
// Returned texts are static buffers (uselog_name, group_status_line) or the
// unit's report object (stats_groups), valid until the next call.
// Descriptions are permanent copies. Single-threaded.
#pragma once

#include "lib/log.h"

struct string_object;

// ---- Usage accounting ------------------------------------------------------------

// Counts one read of article n (size bytes) of group g by the channel,
// unless group_nouse marked the reads as not counted. 1.
int group_use(int ch, int g, int n, long size);
// "u_YYYYMMDD.log" of today (local), "_N" appended on numbered slave N.
const char* uselog_name();
// Closes the usage log: the next counted read opens the file of its day.
void group_used_flush();

// ---- Aging and caching -------------------------------------------------------------

// One day of aging: lives and overview ages, un-caching, old overview files;
// writes the group file.
void group_age();
// Un-caches cached groups whose life is below LIFE + 4 (30 without LIFE).
void group_uncache_short_lived();
// On Tuesdays (local) clears every overview-sort flag.
void xsort_flags_clear();
// Every group cached for days (0: 365); writes the group file.
void cacheall(int days);

// ---- Descriptions (active.names) --------------------------------------------------

// Reads active.names once per process.
void active_names_read();
// Applies one "name description" line: the group number, or -1 (no
// description, or no such group).
int group_description_line(const char* line);
// The same for a line from upstream, after reading the file.
int group_description_set(const char* line);
// Stores the description of group g.
void group_set_description(int g, const char* text);
// The description of group g, or null.
const char* group_description(int g);
// Rewrites active.names when descriptions changed (not in a reader).
void active_names_write();
// Manager command fixnames: nothing to do any more. 1.
int fixnames();

// ---- Merging and duplicates ------------------------------------------------------------

// Adds the groups of a file of active.dat lines (empty: active.add) that are
// new and taken by the local site's feed. The file lies in the work area.
// The groups added are on disk when it returns.
void group_merge(const char* file);
// Removes the later of two groups whose names differ only in case; the
// number removed.
int nodup();

// ---- Read statistics -------------------------------------------------------------------

// The two top lists (by reads, by bytes received) of the groups matching the
// pattern list ("" every group, "*" every group without the limit of 40);
// null when memory ran out.
string_object* stats_groups(const char* patterns);
// Zeroes reads, read_bytes and received of every group.
void stats_groups_clear();

// Per-process read counters, nread_N.dat.
// Writes this process's counter file; 1, 0 when it cannot be created.
int nread_write();
// Every 3600 s: nread_write.
void nread_hourly();
// In a master with slaves: the counters become the sum of all processes.
void nread_merge();
// Adds the counter file of process n to the counters.
void nread_read(int n);
// In a master with slaves: the counters become the master's own again.
void nread_reset();

// ---- Event log and status -------------------------------------------------------------

// Appends printf-style text (at most 4000 characters) to group.log.
void group_log(const char* format, ...) LOG_PRINTF(1, 2);
// The groups line of the status report (static buffer).
const char* group_status_line();

// Tests only: forgets the descriptions-read flag, the open logs and the
// counter-write time.
void group_maint_reset();
