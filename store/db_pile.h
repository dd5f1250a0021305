// Piles: bucket-level expiry and the files shared with the expire process.
#pragma once

// Piles are in use: expire.conf has pile rules, or DB_SORT is set.
int db_piles_used();
// Reloads the trim marks from dbtrim.dat, at most once a minute. 1.
int dbtrim_read();
// The master's cyclic trim of piles over their share of the spool. 1.
int db_piles_trim();
// Notes a cancel for the expire process's pile pass (cancel.exp).
void cancel_exp_add(int gid, int number);
// Marks the groups that match for removal by the next index patch.
void db_expire_groups_mark(const char* patterns);
// The pile report, written to the channel.
void showpiles(int ch);
// Size in hundreds of bytes of the matching groups' articles, with a line per
// pile to the channel; *groups and *articles get the counts.
long diskuse(int ch, int* groups, const char* patterns, int* articles);
// Header-only group expiry: deletes every stored article of the group whose
// number is not in the list of the numbers the upstream still lists. With
// upto of 0 or more, only numbers up to upto are compared (the list was cut
// there); -1 compares every number.
void db_header_expire(const char* group, const int* numbers, int count, int upto = -1);
// Forgets the pile-trim marks and deletes dbtrim.dat (the expire process's
// reuse_buckets).
void dbtrim_clear();
