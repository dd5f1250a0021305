// Reading articles and the group directory: the in-memory list of index
// records of recently read groups, in article-number order.
#pragma once

struct mrec;
struct db_node;

// Number of articles of the group in the store; when above 0, *low and *high
// get the lowest and highest numbers.
int db_item_range(int group, int* low, int* high);

// Slot of the group in the directory, -1 when not cached.
int g_slot_of(int group);
// As g_slot_of, loading the group when needed; -1 when it has no records.
int g_slot_load(int group);
// The directory node of that article, null when absent.
db_node* g_find(int group, int number);
// Inserts a record into a slot in number order (new articles of cached
// groups).
void g_insert(int slot, const mrec* m);
// Frees every slot.
void free_gindex();
// Article numbers of a group in the store's directory order: the first, then
// the next of the same iteration; -1 at the end.
int db_iter_first(int group);
int db_iter_next();
// NNTP NEXT and LAST: the first number above n, the last below n; -1 none.
int db_item_after(int group, int n);
int db_item_before(int group, int n);
