// Cancels not yet applied to the index, and the kill list.
#pragma once

// 1 when the article is in the cancel table (its flag stored), else 0.
int cancel_lookup(int group, int number, int* flag);
// Removes one article from the store at once: 1 removed, 0 no record.
int db_remove_item(int group, int number);
