// Reading articles and the group directory.
#pragma once

// Number of articles of the group in the store; when above 0, *low and *high
// get the lowest and highest numbers.
int db_item_range(int group, int* low, int* high);
