// Cancels not yet applied to the index, and the kill list.
#pragma once

// 1 when the article is in the cancel table (its flag stored), else 0.
int cancel_lookup(int group, int number, int* flag);
// 1 when the article carries a cancel mark not yet applied to dbi.idx.
int db_is_cancelled(int group, int number);
// Reads cancel2.dat back into the cancel table (store start-up).
void cancel_reload();
// Removes one article from the store at once: 1 removed, 0 no record.
int db_remove_item(int group, int number);
// One slice (about a second) of applying the queued cancels to the index:
// 1 while more remains.
int cancel_process();
