// Reading articles and the group directory: the in-memory list of index
// records of recently read groups, in article-number order.
#pragma once

struct mrec;
struct db_node;
struct string_object;

// The head: the header lines, each ending in CRLF, without the empty line.
// Null when none. The string belongs to the store and is reused.
string_object* db_get_head(int group, int number);
// The body piece from record offset `offset` (0: the start of the body) of
// about `length` bytes; *next gets the record offset of the next piece, -1
// after the last. Null when the body cannot be read.
string_object* db_get_body(int group, int number, int offset, int length, int* next);
// Sets the location of the following reads from a store_location text; null
// clears it.
void db_parse_location(const char* text);
// Record length found by the last read.
int db_last_len();
// Logs the article's index record.
void db_report_corrupt(int group, int number);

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
// Moves the iteration on to the first number not below n; -1 none.
int db_iter_skip(int n);
