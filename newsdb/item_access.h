// Article access: heads and bodies of stored articles by group and number.
//
// The size of the last article is one process-wide integer: set whenever a
// head is fetched (from the store or the head cache) and by the acceptance
// pipeline while it writes overview records; the overview's Bytes field
// reads it. Single-threaded.
#pragma once

struct string_object;

// The article's head (header lines, each ending in CR LF, without the blank
// line), or null. Owned by this unit; valid until its next call.
string_object* item_head(int group, int number);
// The size in bytes of the article whose head was fetched last.
int item_size();
void item_size_set(int size);
