// Reading articles and the group directory.
#pragma once

// Number of articles of the group in the store; when above 0, *low and *high
// get the lowest and highest numbers.
int db_item_range(int group, int* low, int* high);
// Article numbers of a group in the store's directory order: the first, then
// the next of the same iteration; -1 at the end.
int db_iter_first(int group);
int db_iter_next();
