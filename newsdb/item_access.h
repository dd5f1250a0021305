// Article access: heads and bodies by group and article number.
#pragma once

struct string_object;

// The article's head (header lines, each ending in CR LF, without the blank
// line), or null. Owned by this unit; valid until its next call.
string_object* item_head(int group, int number);
// The size in bytes of the article last fetched or being stored.
long item_size();
// Sets that size (the acceptance pipeline, while it writes overview records).
void item_size_set(long size);
