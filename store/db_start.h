// Store start-up, the bucket check, shutdown and the store's status texts.
//
// dbi.chk (work area): "Database Check File\n". The writer (master or single
// process) creates it at the end of its start-up and removes it at a clean
// shutdown; found at start, it means the last run did not stop cleanly, and
// the bucket check and the index check run before the server serves. So
// does a read of the newest buckets past the bytes the index names: an
// article a kill left there unindexed keeps its numbers, the group high
// marks go past them.
//
// store.lock (work area and each spool area): the writer's lock
// (lib_lock_file) from start-up to its end; a second server started on the
// same directories does not start. The server takes it (db_lock_writer)
// before it writes, binds or logs anything.
//
// At start the writer refuses a store it would damage or serve wrongly: a
// spool directory missing while the store holds articles there, dbi.idx
// missing or empty while buckets hold articles, an invalid index record,
// an active.dat naming far fewer groups than the index holds articles for.
// The refusals of the index name the way out: torva -rebuild_index. While
// the rebuild mark stands (store/db_rebuild_mark.h), dbi.idx is what the
// interrupted rebuild wrote, and neither checked nor refused: it is dropped
// unread with dbfirst.idx and dblast.idx, and the rebuild is asked for
// again.
//
// Only the writer runs the bucket check, the usage recount, the hashed-layout
// conversion and pile_move, and removes stale work files; read-only
// processes and the expire process open the store without them.
//
// showdbn and showdisks return string objects of this unit, reused at their
// next call; db_status_line a static buffer. Single-threaded.
#pragma once

#include <cstddef>
#include <cstdint>

struct string_object;

// Store start-up, once per process after the groups, the history and the
// expire rules: 1, or 0 when the server must not run (logged, and the
// process is ended through torva_exit).
int db_start();
// Asked at start (torva -rebuild_index): the writer's start sets the
// rebuild mark and removes dbi.idx, so that the start serves and the index
// is made again from the buckets. The way out of a start refused for a
// damaged or lost index.
void db_rebuild_at_start(int on);
// Live index records found by the writer's start (0 in other processes).
int64_t db_start_live_records();
// 1 when the writer's start found that the last run ended without a
// shutdown (and checked the index after it); 0 otherwise.
int db_start_after_crash();
// The writer's locks, taken before anything else of a start: store.lock in
// the work area and in every spool area that exists. 1, or 0 with the
// reason in `reason`; logs nothing.
int db_lock_writer(char* reason, size_t size);
// Compares the bucket table with the bucket files of the spool areas. 1.
int check_buckets();
// The same without the lines for missing buckets (after an expire). 1.
int check_buckets_quiet();
// The creation time of each bucket from its articles' Date lines. 1.
int check_bucket_ages();
// Recounts the spool usage from the buckets in use.
void db_correct_used();
// Moves the buckets of pile a to pile b (manager command); replies on the
// channel.
void pile_move(int channel, const char* a, const char* b);
// Flushes the index and closes the bucket and index side files (they reopen
// on the next use); dbi.idx stays open. 1.
int db_close_files();
// Closes the store files and the index; the next use opens them again. 1.
int db_close_all();
// Hands the open buckets' and the index's pending bytes to the system. 1.
int db_sync();
// At exit: closes everything, writes dblast.idx and dbpile.idx and, when
// both were written, removes dbi.chk (writer only). 1.
int db_shutdown();
// Read-only processes, background pass: reloads an index the master
// replaced.
void db_slave_index_check();
// Background pass, acting once a minute: readers re-read dbtrim.dat; the
// writer rewrites dbpile.idx and trims the piles. 1.
int db_piles_tick();
// One line per bucket in use.
string_object* showdbn();
// The spool areas' use, and the area the next bucket goes to.
string_object* showdisks();
// "DB used %.2fMB, Slack %.2fMB %.2f%%, %s h=%d\r\n" (and a line while the
// newest records are sorted), then "Articles asked for and not stored: %ld\r\n".
const char* db_status_line();
// An article asked for that the store does not hold (expired, cancelled,
// never stored). A reader may ask for thousands in a row: they are counted
// for the status line and logged at debug level only, so one client cannot
// flush the log.
void db_count_miss();
long db_miss_count();
