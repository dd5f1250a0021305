// Group statistics time series: a few running figures (the busy per mille,
// the total input and output rates, each incoming site's rate) kept for graphs.
//
// Files, base name given to gstat_init (WORKAREA "gstat"):
//
//   gstat.nam  text, one line per series: "<id>:<name>\n", id 0 .. 99. A
//              process re-reads it before it gives a new name an id, so the
//              ids agree between the processes of a server.
//   gstat.dat  little-endian 16-byte records {time, series id, value, -1},
//              appended in time order; after a compaction the series follow
//              each other (id 0 first), each in ascending time.
//   gstat.tmp  the compaction's new file, renamed over gstat.dat.
//
// Several processes append to gstat.dat while one of them compacts it: every
// append and the compaction (with any change to gstat.nam) hold an exclusive
// advisory lock on gstat.dat, and an appender whose descriptor no longer names
// the file at the path (renamed over meanwhile) opens it again, so no sample
// is lost.
//
// Nothing happens before gstat_init: the server calls it only while GSTAT is
// on, so the channel code may call gstat_sample on every read and write. The
// unit needs nothing of the server; failures go to the message function.
// Single-threaded.
#pragma once

#include <ctime>

typedef void (*gstat_message_fn)(const char* format, ...);

inline constexpr int GSTAT_SERIES_MAX = 100;  // ids 0 .. 99
inline constexpr int GSTAT_SUMS_MAX = 51;     // running sums per process
inline constexpr int GSTAT_REC_SIZE = 16;

// Builds the file names from base (".nam", ".dat", ".tmp"), logs
// "Gstat initialized" and turns sampling on.
void gstat_init(const char* base, gstat_message_fn message);
// Adds a value to a named series ("Total In bytes/s" ...); a 52nd name is
// ignored. Nothing before gstat_init.
void gstat_sample(const char* name, long value);
// Appends one sample per running sum: its sum per second since the last flush.
void gstat_flush();
// Rewrites gstat.dat coarsened by age: 10 s steps for the newest 1000 s of
// a series, 100 s up to 10000 s, 1000 s up to 200000 s, older samples gone.
void gstat_compact();
// Writes one record of the named series to the open file: 1, or 0 when the
// series has no id.
int gstat_add_to(const char* name, long value, int fd);
// The series' index in the names table, giving the name a new id (appended
// to gstat.nam) when no process has; -1 when all 100 are taken.
int gstat_series_id(const char* name);

// Test hook: the clock the unit reads (nullptr restores time()).
void gstat_set_clock(time_t (*clock)());
// Test hook: forgets the names, sums and paths, as a new process would.
void gstat_reset();
