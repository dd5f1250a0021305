// Read-only servers following the writer's group table, and the group-file
// reports of the manager.
//
// Only the spool owner writes active.dat and active.pat (group.h, where both
// formats are described). A read-only server loads active.dat at start and
// then applies active.pat whenever its time stamp grows. Whenever the
// writer has replaced active.dat (it does when it makes a group, before
// the group is used), a reader first takes from it the groups it lacks,
// and nothing else: what it says of known groups is older than active.pat.
// The read-only master also rescans active.dat every 600 s, but never
// while active.new exists (the writer is replacing active.dat) or when
// active.dat is older than the active.pat last applied. Records without
// the magic number or with a gid of no group are skipped, so a damaged
// change file costs no more than its damaged records.
//
// File active.inn (LOGDIR, text), the export for other news software: one
// line per group that is not deleted (status e, d and g are left out):
// name, high and low as ten digits with leading zeros, status:
// "%s %010d %010d %c\n". It is written aside and renamed into place.
//
// Single-threaded.
#pragma once

// A reader: takes the new groups of active.dat when it changed. Then
// applies active.pat when its time stamp grew. 1 done or nothing to do, 0
// when active.pat could not be read.
int active_pat_read();
// Read-only master: rescans active.dat, at most once every 600 s.
void group_rescan();
// Applies one active.dat line: a new name is added to the table, a known
// group takes the fields the line carries. 1, or 0 for a line without a
// name.
int group_rescan_line(const char* line);
// Manager export_active: writes LOGDIR active.inn.
void export_active();
// Manager test_null: sends "Null one [%d]\r\n" for every slot with a record
// but no name, then the totals line, to the channel.
void test_null(int chan);
