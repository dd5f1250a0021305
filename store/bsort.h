// Outside bucket sorter exchange.
#pragma once

// Queues a full bucket for the outside sorter. 1.
int bsort_queue(int fid);
// Forgets every bucket's first and last index record.
void bsort_ranges_reset();
// The outside sorter's scheduler (at most every 3 s).
void bsort_sched();
// Queues every bucket in use, or every bucket of one pile, for the sorter. 1.
int buckets_sort();
int bsort_queue_pile(int pile);
