// Piles: bucket-level expiry and the files shared with the expire process.
//
// A pile over its share of the pile space (db_free_mb) loses its oldest
// buckets; a pile with a days limit loses buckets older than that (never its
// youngest, and nothing below three buckets). Pile 0 is never trimmed.
//
// dbtrim.dat (work area, text): one line "%d\n" per fid whose bucket file was
// deleted and whose index records may still be live. A fid is appended and
// flushed to disk before its file goes; a bucket whose fid cannot be written
// is not deleted. A listed fid carries the trim mark in every process that
// read the file (readers skip it, no new bucket takes it). The lines stay
// until db_patch_index has zeroed the fid's records and synced the index;
// then exactly those fids leave the file (rewritten through a temporary file
// renamed over it), so a crash at any point never frees a fid early.
//
// cancel.exp (work area, text): "%d %d\n" (gid, number) per cancel while pile
// rules are defined; appended, and reopened by the writer when the file at
// the path is no longer the one it holds. The pile pass takes it by renaming
// it aside, reads it and deletes it.
//
// index2.log: with INDEX_DEBUG one "del fid[%d] gid=%d num=%d len=%d pnt=%d"
// line per record db_patch_index zeroes. Single-threaded.
#pragma once

// Piles are in use: expire.conf has pile rules, or DB_SORT is set.
int db_piles_used();
// Bytes of the pile's buckets in use (neither trimmed nor being deleted);
// *entries gets their number when not null.
double pile_used(int pile, int* entries = nullptr);
// 1 when the pile is over its share.
int pile_over(int pile);
// Deletes the pile's oldest free bucket: 1 removed, 0 none.
int pile_remove_oldest(int pile, int immediate);
// Deletes one bucket of the pile (immediate: the master, at once). 1, or 0
// when the fid could not be recorded in dbtrim.dat (nothing deleted).
int pile_bucket_delete(int pile, int fid, int immediate);
// Deletes the pile's buckets older than its days.
void pile_age_trim(int pile);
// Appends the fid to dbtrim.dat (synced) and sets its trim mark: 1, 0 when
// the line could not be written.
int dbtrim_add(int fid);
// Reloads the trim marks from dbtrim.dat, at most once a minute. 1.
int dbtrim_read();
// Reloads them now.
int dbtrim_read_now();
// Master command reuse_buckets: forgets the pile-delete and trim marks and
// deletes dbtrim.dat.
void dbtrim_clear();
// The master's cyclic trim of piles over their share of the spool. 1.
int db_piles_trim();
// Bucket part of the pile pass: trims and age-trims the piles, marking the
// buckets for db_patch_index. 1.
int db_expire_pile();
// Index part of the pile pass: zeroes the records of marked buckets and
// groups, reporting those of the buckets to the deleted-article set (a
// marked group's listing goes alone; its article stays for its other
// groups). 1, -1 in a reader.
int db_patch_index();
// Notes a cancel for the pile pass (cancel.exp).
void cancel_exp_add(int gid, int number);
// Reads cancel.exp into the deleted-article set and deletes it.
void cancel_exp_apply();
// Marks the groups that match for removal by the next index patch, in the
// process that runs the pile pass.
void db_expire_groups_mark(const char* patterns);
// The pile report (static text, about 2000 characters at most).
const char* db_piles_report();
// The pile report, written to the channel.
void showpiles(int ch);
// Size in hundreds of bytes of the matching groups' articles, with a line per
// pile to the channel; *groups and *articles get the counts.
long diskuse(int ch, int* groups, const char* patterns, int* articles);
// Header-only group expiry: deletes every stored article of the group whose
// number is not in the list of the numbers the upstream still lists. With
// upto of 0 or more, only numbers up to upto are compared (the list was cut
// there); -1 compares every number. An empty list deletes nothing.
void db_header_expire(const char* group, const int* numbers, int count, int upto = -1);
// Forgets the pile-trim marks and deletes dbtrim.dat (the expire process's
// reuse_buckets).
void dbtrim_clear();
