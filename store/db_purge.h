// Purge: bucket compaction. Deleted articles stay in their buckets until a
// purge copies the articles that stay into the purge output (a fresh bucket
// of pile 0) and the index patch (store/db_patch.h) moves their records
// there; then the emptied (squeezed) bucket is removed.
//
// Two ways to find what stays: the plain purge reads the bucket from start to
// end (db_scanitem) and drops the articles its .del list names; the seek
// purge (PURGE_SEEK) collects the bucket's live index records first and
// seeks to each. Both drop an article whose stored group no longer exists,
// unless its Xref names a group that does.
//
// A record's patches are added only once its bytes were written whole to the
// output. A failed or short write cuts the output back to the record's start,
// ends that bucket's copy without squeezing it, fails the expire pass
// ("Writing new bucket file") and ends the purge with a last index patch. A
// bucket that cannot be read to its end is not squeezed either.
//
// Each output bucket is made durable (fdatasync) when it is closed or
// switched, and before the index patch names its bytes (purge_output_sync).
//
// Per-bucket marks of a pass: skip (not considered), purged in this pass.
// Single-threaded; only the writer purges.
#pragma once

// The fid of the purge output bucket, -1 none.
int purge_output_fid();
// Closes the purge output when it is open, its bytes on disk: 1, or 0 when
// the close failed.
int purge_output_close();
// Makes sure the purge output is open and below the bucket size.
void purge_output_open();
// Writes the output's buffered records and makes its bytes durable: 1 done
// (or nothing open), 0 failed.
int purge_output_sync();
// The bucket whose copy is in progress, -1 none.
int purge_current_fid();

// One purge step of the store's expire work: 0 call again, -1 the pass is
// over or failed.
int db_purge_step();
// One slice of the plain purge: fid to start a bucket, -1 to go on.
void db_purge_bucket(int fid);
// Appends one record (as db_scanitem read it) to the output and adds the
// patches of its groups: 1 written, 0 the write failed.
int purge_copy_item(int gid, int number, struct string_object* text);
// The seek purge of one bucket, whole.
void purge_scan(int fid);
// Frees the seek purge's per-bucket keep lists.
void purge_keep_free();
// Clears the purged-in-this-pass marks of every bucket.
void purge_done_marks_clear();
// Clears the skip marks of every bucket.
void purge_skip_marks_clear();
// Manager commands: compacts one bucket now, or scans it for records to keep
// and compacts it.
void purge_one(int fid);
void db_purge_scan_now(int fid);
