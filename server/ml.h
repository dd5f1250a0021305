// Connection and volume limits per host, user and area, and the per-host
// post counts of postip.dat.
//
// Each process keeps one accounting record per name it has seen (host name
// or address, user, area): its own connections on the name, the volume read
// since the record was last merged into the file (units of 100 bytes), and
// what the file said about the other processes. Processes with slave number
// 0..31 share the records through WORKAREA/ml_limits.dat, each writing only
// its own connection slot and adding its own volume increment; any other
// process keeps its counts in memory only, and so does every process of a
// read-only server (READONLY_ID), whose slave numbers repeat the writer's in
// the same work area. The file holds one accounting day:
// slave 0 deletes it on the first flush between 0:00 and 4:00 local time of
// a new weekday, and every process notices the new file by its revision id.
//
// ml_limits.dat: little-endian records of 142 bytes, the first a header:
//   0  int32  version, always 2
//   4  int32  revision id
//   8  char[50] name, NUL-terminated (header: "Version 2")
//   58 int16[32] connections of each slave number 0..31
//   122 16 bytes reserved, zero
//   138 int32  volume of all processes, units of 100 bytes
// postip.dat: 1000 little-endian records of 28 bytes: host name (at most 22
// characters, NUL-terminated in 24 bytes; empty = free slot) and an int32
// post count that never goes below 0.
//
// Both files are opened for one operation only and held under an exclusive
// fcntl lock while open, so the processes' read-modify-write steps do not
// lose each other's updates.
//
// The checks that run per article (ml_read) touch memory only: O(1). The
// callers skip the whole unit when ML_DISABLE is true. Channels are 0..799.
// Time is the loop's clock (nntp_clock). Single-threaded.
#pragma once

struct string_object;

// Counts a new connection (or a login) on the channel: its host record and
// its area record (the user after a login) each gain a connection, and the
// limits (connections of the host over all processes, users of the area,
// volume in units of 100 bytes; 0 = none) are kept for the channel. 1
// allowed, 0 refused with the reason in text (at least 300 bytes).
int ml_connect(int ch, const char* name, const char* area, int max_con, int max_users,
               long max_volume, char* text);
// The access rules' name for ml_connect.
int ml_login(int ch, const char* name, const char* area, int max_con, int max_users,
             long max_volume, char* text);
// Releases the channel's counts; a negative channel does nothing.
void ml_logout(int ch);
// Tests the channel's limits, then charges bytes read on it to its host's
// volume (whole units of 100 bytes): 1 allowed, 0 refused with the reason in
// text (at least 300 bytes) and nothing charged. A channel that never logged
// in is allowed.
int ml_read(int ch, int ignored, long bytes, char* text);
// Merges this process's counts into ml_limits.dat, at most every 30 s; also
// starts a new accounting day when one is due.
void ml_flush();
// A new accounting day: forgets volumes and the exceeded list, frees records
// without connections; slave 0 deletes and recreates the file.
void ml_newday();
// Manager listing of the memory records and the file records.
void ml_show(int ch);
// Manager listing of the names refused for volume today. The object is owned
// by this unit and rebuilt at every call.
string_object* ml_exceeded_report();
// Forgets every record, channel count and the exceeded list, as a newly
// started process would have them (tests).
void ml_reset();

// Empties postip.dat (writer start-up).
void pf_reset();
// Adds n posts to the host's count in postip.dat; the new count (1 when the
// file cannot be opened).
int pfaddone(const char* name, int n);
// Lowers every count by n, not below 0.
void pf_decay(int n);
// Manager listing of the named slots.
void pf_show(int ch);
