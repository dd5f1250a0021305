// Deleting articles from the store: single removals now, cancels noted at
// once and applied to dbi.idx by a time-sliced pass, and the kill list of an
// expire pass with the store's side of the expire (kill, sort, .del lines,
// purge).
//
// A deleted article keeps its index record with length 0; the bytes it holds
// in its bucket are listed in the bucket's .del file (del_name) as
// "%d %d %d\n" (gid, number, record length), under the article's first group
// only, and added to the bucket's freed bytes.
//
// Cancel table: the cancels not yet applied to the index, consulted on every
// read by number; 5000 chains keyed by |(group + number + 2) mod 5000|,
// nodes of memory kind DB. It holds at most 2 x CANCEL_STORE (0 or unset:
// 10000) cancels; above CANCEL_STORE a cancel pass starts.
//
// cancel2.dat (work area): one line "%d %d %d %s\n" per cancel (gid, number,
// flag, canceller), written and handed to the system before db_cancel
// returns, read back at start-up (first three fields). It is rewritten with
// the cancels still waiting only after a pass has zeroed the records of the
// others, so a crash never loses a noted cancel.
//
// Readers keep a cancel table of their own, so that they hide what the
// writer does before the writer's pass zeroes the records: they read
// cancel2.dat at start; a slave is told each cancel by its master
// (db_cancel_told) and, after each pass or when it links, reads the file
// again (cancel_reread); a read-only server, which has no link, follows
// the file (cancel_follow).
//
// Kill list: the articles the running expire pass removes, an array of
// expire_chunk_size() entries in the store's work area with 10000 chains
// keyed by |(gid + number) mod 10000|; after the sort of doexpire state 1 it
// is used only as the sorted array.
//
// Only the writer changes the index: in a read-only process the passes do
// not run and doexpire refuses. Single-threaded.
#pragma once

#include <ctime>

struct mrec;

// ---- Cancels ------------------------------------------------------------------------

// Notes a cancel of the article: cancel2.dat, the cancel table, cancel.exp,
// the group directory and the group's count. flag 0: the article's first
// group (its bytes are freed), 1: a further group of a cross-post.
void db_cancel(int group, int number, const char* canceller, int flag);
// Adds the article to the cancel table only.
void cancel_fast(int group, int number, int flag);
// Reads cancel2.dat back into the cancel table (store start-up). A
// read-only server keeps the file open where it stopped, for cancel_follow.
void cancel_reload();
// A reader: a cancel the writer noted (by gid), hidden here at once and
// passed on to this process's own slaves; a cancel already held is left.
void db_cancel_told(int gid, int number, int flag);
// A reader: the index and the cancels read afresh, after the writer's pass
// zeroed the records of some and took them out of cancel2.dat.
void cancel_reread();
// A read-only server, once a second: the lines the writer appended to
// cancel2.dat since the last look are taken (db_cancel_told); a file put in
// its place or removed is read again whole (cancel_reread) and this
// process's slaves are told to do the same.
void cancel_follow();
// Starts a cancel pass from record 0 unless one runs or the index is held.
void db_cancel_start();
// One slice (about a second) of applying the queued cancels to the index:
// 1 while more remains, 0 idle or finished.
int cancel_process();
// 1 while a cancel pass is part-way through the index (it goes on in the
// next slice).
int cancel_running();
// 1 when the article carries a cancel not yet applied to dbi.idx.
int db_is_cancelled(int group, int number);
// The same, storing the cancel flag: 1 found, else 0.
int cancel_lookup(int group, int number, int* flag);
// Cancels in the table.
int cancel_count();
// Cancels the table still takes before it overflows (and drops them).
long cancel_room();

// ---- Single removals ----------------------------------------------------------------

// Removes one article from the store at once: 1 removed, 0 no record or
// its index record could not be zeroed (then nothing changed).
int db_remove_item(int group, int number);
// db_remove_item timed under "cancel" (manager deletions).
int db_cancel_item(int group, int number);
// Writes the .del line of a record and adds its length to the bucket's
// freed bytes.
void db_del_item(int group, int number, const mrec* m);

// ---- Expire: the kill list ----------------------------------------------------------

// Adds an article of the expiring pass: 1 added, 0 list full.
int kill_add(int group, int number, int flag);
// Looks the article up; on a hit stores fid and length in its entry and
// gives its flag: 1 found, else 0.
int db_iskilled(int gid, int number, int fid, int length, int* flag);
// Forgets the kill list (the work area is kept).
void kill_free();
int kill_count();
// One slice of zeroing the killed records: 1 done, 0 more to do.
int idx_dokill();
// One step of the store's expire work: the state after the call (0 kill,
// 1 sorted, 2 .del lines, 3 purge), -1 when finished, refused or failed.
//
// The kill pass lists the bytes of each first-group record it zeroes in
// dbkill.dat (work area, "%d %d %d %d\n": fid, gid, number, length), handed
// to the system before the record is zeroed; state 2 turns the list into
// .del lines and removes the file, and a store start after a crash does the
// same (db_kill_journal_replay), so zeroed bytes are always listed.
int doexpire();
// 1 while a store expire is under way (its kill pass goes by record number).
int doexpire_running();
// Forgets an unfinished store expire (a failed pass): the journal's lines
// go to the .del files, the kill list is emptied, the state is -1.
void doexpire_reset();
// The journal's lines into the .del files, then the journal goes: 1 done (or
// none), 0 a .del file could not be written (the journal stays).
int db_kill_journal_replay();

// ---- Manager commands ---------------------------------------------------------------

// Deletes the records of deleted groups (walks the whole index).
void Purge_items();
// Logs every record of the named group.
void debug_index_show(const char* name);

// Tests: the clock the time slices read (null: the system clock).
void db_cancel_set_clock(time_t (*clock)());
// The clock the time slices of the store's expire work read (the kill pass,
// the purge and the index patch): the test clock, else the system's.
time_t db_expire_clock();
