// Pile rules of expire.conf and the deleted-article set of the pile expiry.
//
// A pile line: "pile N groups PATTERNS [use PERCENT] [days D] [sort] [unread]"
// (words after N in any order). Each group belongs to the pile of the last
// rule whose pattern matches it (pile 0 when none); its articles go to that
// pile's buckets. A line without a groups word matches no group. A file holds
// pile lines or upto lines, never both.
//
// Loading parses into a fresh table and puts it in place only when the whole
// file was read without a fatal error (pile and upto lines together, an
// unknown word, a value that is not a valid number for its field: N and
// days whole, use decimal): the first load of the process then ends it, any later load
// (reload, start of a pass) keeps the rules in force and logs. The pile count
// and the per-pile values never shrink while the process runs.
//
// Deleted-article set: the (group, number) pairs the store's pile expiry
// deleted in the running pile pass; a hash set that grows with its contents.
// Single-threaded.
#pragma once

// 1 when expire.conf defines pile rules.
int ispile();
// Gives group g the pile of the last rule that matches it.
void pile_assign(int g);
// 1 when the pile's rule asks for its full buckets to be sorted.
int pile_sort(int pile);
// Builds the pile rules again and gives every group its pile (reload): 1,
// or 0 when the file was refused (the rules in force stay).
int pile_rules_load();
// Highest accepted pile number + 1 (0 before any rule).
int pile_count();
// The pattern of the first rule with the number, else "none-old-format".
const char* pile_groups(int pile);
// use / 100, or -1 unset.
double pile_use(int pile);
// Days limit, -1 unset.
double pile_days(int pile);
int pile_unread(int pile);
// Highest pile with the unread flag, -1 none.
int unread_pile();

// The deleted-article set.
void pile_deleted_add(int gid, int number);
// 1 when the pair goes: it is in the set, or below the group's low number
// ("Removing old history entry %s:%d").
int pile_deleted_find(int g, int number);
// 1 when the pair is in the set itself.
int pile_deleted_has(int g, int number);
void pile_deleted_clear();
long pile_deleted_count();
