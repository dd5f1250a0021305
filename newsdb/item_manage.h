// Manager article operations: deleting articles by group and number.
#pragma once

// Removes the article from the store at once, with its overview record and
// the head cache. 1.
int item_delete(int group, int number);
