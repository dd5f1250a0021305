// The bucket record scanner: reads a bucket file record by record, for every
// sequential reader of a bucket (the purge, the rebuild, the import).
//
// Bucket record (written by db_add, store/db_add.h):
//   "~%08d:%010d:%06d:" text "^"   text length, article number, gid
// Older records lack the gid field ("~%08d:%010d:" text "^"); they are taken
// only while any gid is accepted (the upgrade), with gid -1.
//
// A record whose text starts with "@" was removed in place (db_mark_removed,
// store/db_add.h) and is passed over.
//
// The scanner resynchronises on damage: bytes that do not start a record are
// skipped up to the next "~" (logged). A record that cannot be read whole (a
// file cut short, a read error) ends the scan with db_scan_failed() set, so
// that a caller can tell a bucket it has not read to its end.
//
// The result is one string object owned by the scanner, reused by its next
// call; callers copy what they keep. Single-threaded.
#pragma once

#include <cstdint>

struct string_object;

// Reads the next record from the open store handle (store/dbf.h) at its
// current position: the whole record (header, text, end mark), with *gid
// and *number set, and the position right after it; null at the end of the
// file or on a failed read (db_scan_failed tells which). fid names the
// bucket in the log lines (-1 when none).
string_object* db_scanitem(int fid, int handle, int* gid, int* number);
// 1 when the last null of db_scanitem came from a record that could not be
// read whole, 0 after a clean end of file.
int db_scan_failed();
// Bytes skipped while resynchronising since the last db_scan_reset.
long db_scan_skipped();
void db_scan_reset();
// Where the last record the scanner met whole since db_scan_reset ends (a
// record it returned, or passed over as removed or too big); -1 before any.
int64_t db_scan_whole_end();
// After a null of db_scanitem: when it came from a record whose length runs
// past the end of the file (a kill in the middle of its write), its bytes
// from its "~" (the scanner's object) and its offset, gid and number; null
// otherwise.
string_object* db_scan_torn(int64_t* at, int* gid, int* number);
// Records without the gid field are taken (the upgrade): 1 on, 0 off.
void db_scan_any_gid(int on);
// Import mode: a record is cut after a "^" found among its last 10 bytes
// (article files that carry trailing bytes). 1 on, 0 off.
void db_scan_import(int on);

// Turns a record into the plain article text: drops the header through its
// last colon and the end mark. 1 stripped, 0 no header found (unchanged).
int record_strip(string_object* record);

// Calls fn(name, name length, number) for the group words of a raw record's
// Xref header (the record's own header skipped, when it has one) from the
// second word on (the first is the server), the whole value with its
// continuation lines; stops at a word without text after its colon.
using record_xref_fn = void (*)(const char* name, int name_length, int number, void* context);
void record_xref_walk(const char* rec, long length, record_xref_fn fn, void* context);
template <typename F>
void record_xref_each(const char* rec, long length, F fn) {
  record_xref_walk(
      rec, length, [](const char* name, int name_length, int number, void* c) { (*static_cast<F*>(c))(name, name_length, number); },
      &fn);
}
