// The deletion list of one bucket in memory: the articles listed in the
// bucket's .del file, whose bytes are freed but not yet purged.
//
// db_%d.del (beside its bucket, del_name): one line "%d %d %d\n" per deleted
// article: gid, article number, bucket record length (a missing length
// reads as 0).
//
// One bucket's list is loaded at a time into four arrays of BUCKET_ITEMS
// entries (gid, number, length, next of the same chain; memory kind DB,
// allocated once) with 1000 chain heads keyed by |(gid + number) mod 1000|.
// A list longer than BUCKET_ITEMS keeps its first BUCKET_ITEMS entries. An
// article is listed once however many lines name it (a line repeated after a
// crash must not make the bucket look emptier than it is).
// Single-threaded.
#pragma once

// Sets the capacity from the BUCKET_ITEMS value (0 or less: 15000, or
// BUCKET_SIZE / 1000 when BUCKET_SIZE is above 10000000) and allocates the
// arrays; later calls keep the first capacity.
void bucket_items_init(long value);
int bucket_items();
// Loads the bucket's list: 1 loaded, 0 the bucket has no .del file (the
// list is then empty).
int del_load(int fid);
// 1 when the loaded list names the article.
int del_this(int gid, int number);
// 1 when the loaded list names a bucket record (its whole raw text): by the
// gid and number of its header, or by a group and number of its Xref. The
// second form is the line of an article whose stored copy's own group gave
// up its listing first (expire_groups), so that its last listing, another
// group's, freed the bytes.
int del_names(int gid, int number, const char* record, long length);
// Entries of the loaded list, and the sum of their record lengths.
int del_count();
// The bucket whose list was loaded last, -1 none.
int del_loaded();
long del_total();
