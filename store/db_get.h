// Reading articles back from their buckets: whole records (db_get), heads
// (db_get_head), body pieces (db_get_body), by group and number or at a
// location given as text (db_parse_location), and the handling of articles
// whose index record cannot be read back (lost items).
//
// A record is found through the recent-add cache (mcache.h), then the group
// directory (group_dir.h) or, for a group not in the directory, a binary
// search of the sorted index (fast_read). A read descriptor and a read-only
// mapping stay open on every bucket read while the bucket is in use, within
// a budget taken from the descriptor limit (the least recently used is
// closed beyond it); bytes are copied from the mapping, or read with one
// positioned read when they lie past it or the bucket was cut under it. The
// master reads its current append bucket through the append handle. The
// bytes read from a record's start are held until the next read, so the
// body read that follows a head read (ARTICLE) costs no second read.
//
// Results are string objects owned by this unit: each operation has its own
// and reuses it at its next call. Records returned by fast_read and
// db_index_entry are static copies valid until the next call.
//
// A record whose bucket holds another article at its place (the bucket
// header's length, or number in the record's own group, differ) reads as
// missing, and is reported once per bucket; it is not a lost item.
//
// Lost items: only a record that is really gone (its bucket file missing or
// shorter than the record) or damaged (bad bucket header, no end of head, no
// end mark) is handled as lost; a read that fails for another reason (an
// open or read error) is just a failed read. Read-only processes report lost
// items in lostidx.dat (work area, lines "%s %d\n": group name, number); the
// master reads each reported article itself and deletes it only when its own
// read finds it lost. Reads by location never report lost items.
// Single-threaded.
#pragma once

#include <cstddef>
#include <cstdint>

#include "store/group_dir.h"
#include "store/mcache.h"

struct mrec;
struct string_object;

// Why the last db_get gave no bytes.
enum class get_fail {
  none,     // bytes were read
  absent,   // no index record, cancelled, deleted, or refused (bucket being trimmed, size)
  io,       // the bucket could not be opened, sought or read: perhaps passing
  gone,     // the bucket file is missing or shorter than the record
  damaged,  // the record's bytes are not a whole article record
  other,    // the bucket holds another article there than the record names
};

// c bytes (fewer at the record's end) of the bucket record from offset b;
// for b = 0 they start with the bucket header. *record_length gets the whole
// record's length. Null when none.
string_object* db_get(int group, int number, int b, int c, int* record_length);
// The head: the header lines, each ending in CRLF, without the empty line.
string_object* db_get_head(int group, int number);
// The body piece from record offset `offset` (0: the start of the body) of
// about `length` bytes; *next gets the record offset of the next piece, -1
// after the last (whose end mark is dropped). A piece holds exactly the
// bytes between offset and *next. Null when the body cannot be read.
string_object* db_get_body(int group, int number, int offset, int length, int* next);
// On: a read by group and number remembers the record it found, and the
// following reads of the same article use it without a second lookup (no
// cancel check, cache or index search), until a read of it fails or this is
// turned off. Set around the reads of one reply (a head and its body).
void db_get_reuse(int on);
// A read by message-id found another article (Message-ID `found`) where
// the history names `wanted`: logged once per bucket, with the way out.
void db_report_other_article(int group, int number, const char* wanted, const char* found);
// The rest of a body from record offset `offset` (a *next that
// db_get_body gave) to the article's end, its end mark left out, as a range
// of its bucket file: *fd, *at and *length are set and a token is returned.
// The descriptor is the caller's own (a duplicate), closed by
// db_span_release(token), so the range stays readable however the bucket
// changes meanwhile (closed, purged, its fid given to another bucket), as
// long as the file is not cut. Null when the body cannot be had so (no
// record, a record that does not end in CR LF and its end mark, no
// descriptor left): read it with db_get_body then.
void* db_body_span(int group, int number, int offset, int* fd, int64_t* at, long* length);
void db_span_release(void* token);
// The read mappings the handles keep, and their budget.
struct db_map_figures {
  long long mapped;  // bytes
  int mapped_count;  // buckets
  long long budget;  // bytes
};
db_map_figures db_map_status();
// SPOOL_MAP_MB when unset: megabytes of buckets kept mapped for reading.
constexpr long SPOOL_MAP_MB_DEFAULT = 256;

// Sets the location of the following reads from a store_location text
// ("group:number:fid:offset:length:area:pile"); null clears it.
void db_parse_location(const char* text);
int db_last_len();
get_fail db_last_fail();
// 1 when the group has an index record at the number or the number is
// marked cancelled: an article stored there would hide one or be hidden.
int db_number_used(int group, int number);

void db_lost_item(int group, int number);
// Master, background pass: checks the articles the readers reported lost.
void lost_index_process();

// The record of an article: the mcache, then the group directory (a hit
// there is added to the mcache). Null when none.
const mrec* db_index_entry(int group, int number);
// Binary search of the sorted index for a group not in the directory,
// falling back to the directory; timed under "fast_read".
const mrec* fast_read(int group, int number);
void db_report_corrupt(int group, int number);
constexpr size_t DB_ENTRY_TEXT = 800;
// "Index Entry [%d] gid=%d num=%d, at=%d len=%d %s\n" or "No index entry
// found for that item\n" into the buffer; the buffer.
char* db_index_entry_text(char (&buffer)[DB_ENTRY_TEXT], int group, int number);
// Opens a bucket read-only (timed as DBOpen): a store handle or -1.
int fid_open(const char* path);
// Closes the read handles and their mappings (the next read opens its
// bucket again). Buckets stay open for reading between reads; a handle is
// not used once its fid names a new bucket (creation time, area or pile
// changed).
void db_read_close();
// Closes the read handle of one bucket: called before its file is removed
// or its fid is given to a new bucket, so no removed bucket's space is held
// and no read goes to the old file.
void db_read_forget(int fid);
// Closes every read handle whose bucket is no longer in use or whose fid
// names another bucket now; after the bucket table was read again.
void db_read_check();
// Buckets open for reading.
int db_read_open_count();
// The descriptor limit a server asks for at start, so that every bucket
// may stay open for reading besides its channels and the store's files.
int db_read_files_wanted();
// The most buckets kept open for reading; 0 works it out again from the
// descriptor limit (the limit less the channels' and the store's share).
void db_read_budget_set(int handles);
