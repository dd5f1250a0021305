// Purge: bucket compaction and index patch.
#pragma once

// The fid of the purge output bucket, -1 none.
int purge_output_fid();
// Closes the purge output when it is open: 1, or 0 when the close failed.
int purge_output_close();

// One purge step of the store's expire work: 0 call again, -1 the pass is
// over or failed.
int db_purge_step();
// Frees the seek purge's per-bucket keep lists.
void purge_keep_free();
// Clears the purged-in-this-pass marks of every bucket.
void purge_done_marks_clear();
// Clears the skip marks of every bucket.
void purge_skip_marks_clear();
// Compacts one bucket now, or scans it for records to purge now.
void purge_one(int fid);
void db_purge_scan_now(int fid);
