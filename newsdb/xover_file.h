// Overview files: finding the overview record of any article.
//
// Every group that keeps overview (isxover) has one file x_<gid>.xov of its
// records in ascending article number, one per line, each as xover_line
// builds it but ending in LF instead of CR LF:
//
//   number TAB Subject TAB ... TAB Lines [TAB extra]... LF
//
// A number occurs at most once; lines below the group's low mark may remain
// until expiry. The last line may be unfinished while the writer's output is
// still buffered. The file lies in XOVER_DIR, else in the work area; with
// XOVER_HASH in the subdirectory gid mod 100 of it. Only the writer process
// appends (xover_write); slaves and read-only servers read the same files and
// tolerate an unfinished last line.
//
// item_xover looks in the memory cache (xover_cache.h), then in the file,
// and failing both builds the record from the article's head. A process keeps
// one file open at a time (for reading or for appending), with what it knows
// of it: the first number, the number read last, the number of the last line
// and the two numbers read last (a number strictly between them is not in
// the file). Reads of consecutive numbers continue from the open stream; a
// jump of more than 20 forward is served by an interpolating seek of at most
// 10 probes; a jump backward rewinds. A file that another process replaced
// (expiry) is noticed by its identity (device and inode, compared at most
// once a second while a stream stays open) and opened again.
//
// The writer holds appended lines in a buffer of its own and appends them
// whole under an exclusive advisory lock (flock) of the group's file,
// opening the file at the path anew each time, so lines never go into a
// file the expiry has just replaced (xover_expire.h) and a short write is
// cut back.
//
// Records and paths returned are buffers of this unit, valid until the next
// call of the same function. Single-threaded.
#pragma once

#include <string_view>

#include <cstdint>

struct string_object;

// ---- Finding records ---------------------------------------------------------

// The record (CR LF at its end) or null: memory cache, then the file (unless
// XOVER_ONDEMAND), then built from the head. Valid until the next call.
string_object* item_xover(int group, int number);
// The same, its time added to the overview time (XOVER, XHDR, XPAT, search).
string_object* item_xover_timed(int group, int number);
// item_xover_timed for a search through a whole group: the memory cache is
// looked in but not filled, so one search neither pays for filling it nor
// pushes out the records readers come back to.
string_object* item_xover_scan(int group, int number);
// The record from the group's file, or null.
string_object* xover_read(int group, int number);

// ---- Scanning a group ------------------------------------------------------------

// A record's bytes; `ending` is what follows them in the reply ("\r\n" for a
// line of the file, "" for a record that holds its CR LF). data null: none.
// `at` is where the line starts in the mapped file (xover_scan_ahead), -1
// for a record from elsewhere.
struct xover_text {
  const char* data;
  long length;
  const char* ending;
  long at = -1;
};
// A pass through a group in ascending numbers (a search): the group's file
// is mapped read-only and its lines are found in place, with no copy. The
// mapping is kept for the next passes while the file is the same file, and
// let go once no pass used it for a minute (xover_scan_drop_idle). Lines the
// writer of this process holds are written first.
void xover_scan_begin(int group);
// What item_xover_scan finds, as bytes: the memory cache, then the mapped
// file, else item_xover_scan itself (records past the mapped end, holes,
// unfinished or disordered lines). Valid until the next call or the end.
xover_text item_xover_view(int group, int number);
// Steps the pass past the number when item_xover_view would give a line of
// the mapped file that starts before `before` (no cached record of it; the
// lines up to it are listed on the way): a search that knows no word starts
// early enough for such a line passes it by unlooked at. false, nothing
// moved, otherwise.
bool xover_scan_pass_by(int group, int number, long before);
// The same for a run of numbers at once: the last number of the run from
// `number` on (at most `most` numbers) that xover_scan_pass_by would pass one
// by one, each with its line in the file, one line a number without a gap;
// -1 when there is no run of two. xover_scan_pass_to steps the pass past the
// numbers from `number` to `last` of a run it gave, once the caller's own
// walk through the group reaches `last` the same way.
int xover_scan_run_end(int group, int number, long before, int most);
void xover_scan_pass_to(int group, int number, int last);
// The mapped file from `at` to the end of its last whole line, for looking
// ahead of the records of a pass; empty outside a pass or past the end.
std::string_view xover_scan_ahead(long at);
// Ends the pass; its time goes to the overview time.
void xover_scan_end();
// Unmaps a file no pass used for a minute (once a minute).
void xover_scan_drop_idle();
// Appends the record to the group's file. Unless forced, only after the
// file's known last line (records built on demand); the write-behind passes
// forced = 1. Nothing in a slave or read-only process, for a group without
// overview, a record over 19994 bytes or a number below the low mark.
void xover_write(int group, int number, string_object* record, int forced);
// Closes the open stream and writes the appended lines held in this process
// (which makes them visible to others); what is known of the current file
// is kept.
void xover_close();
// The same, forgetting what is known of the file (it was replaced).
void xover_close_forget();

// ---- Paths (static buffers) ----------------------------------------------------

// The path of a file name of the overview directory; with XOVER_HASH and a
// gid not negative, in the subdirectory gid mod 100.
const char* xover_path(const char* name, int gid);
// x_<gid>.xov of the group.
const char* xover_file(int group);
// The expiry's work file xov.new, directly in the overview directory.
const char* xover_new_path();

// ---- Start-up, storage and reports ------------------------------------------------

// Once per process: creates the overview directories, removes the files of
// groups whose overview is no longer kept (writer only) and totals the
// storage.
void xover_scan();
// Storage total / 1000, 0 when negative.
long xover_storage_k();
// Manager command test_xover: compares stored records with records built
// from heads and reports mismatches to the channel.
void test_xover(int channel);
// hits / (hits + lookups that were not hits).
double xover_hit_ratio();
// "Xover %ds, file=%ds/%d=%3.3f db=%ds/%d=%3.3f\r\n" (static buffer).
const char* xover_stats();
// "fillin %d, copy %d" of the overview expiry (static buffer).
const char* xover_fill_text();
// Zeroes the expiry's fill-in and copy counts and the storage total.
void xover_expire_reset();

// Tests only: closes the file and forgets what is known of it, the
// once-only flags and the counters.
void xover_file_reset();

// Counters behind the reports; the overview expiry adds its copies, fill-ins
// and the bytes it writes. Times in milliseconds.
struct xover_counters {
  int64_t storage;     // bytes of overview data
  int64_t hits;        // memory cache hits
  int64_t lookups;     // file lookups
  int64_t misses;      // lookups that were not cache hits
  int64_t builds;      // records built from heads
  int64_t db_ms;       // building from heads
  int64_t file_ms;     // file lookups
  int64_t xover_ms;    // item_xover_timed
  int64_t fillin;      // expiry: lines built from heads
  int64_t copy;        // expiry: lines copied from the old file
};
extern xover_counters xover_count;
