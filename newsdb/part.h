// The multi-part collector: articles whose subject carries a part marker
// (n/m) or [n/m] are held in ring bucket files of their own ("{" article "}"
// in PART_DIR part%d.dat, 100,000,001 bytes each) until every part 1..m of
// the series is present; then each part is stored in number order through
// item_store as an ordinary article. The held parts are listed in WORKAREA
// part.idx (one record per part, rewritten whole through part.idx_new and a
// rename) so they survive a restart. Off when PART_DIR is empty.
//
// Invariants: one bucket stream and one part.idx stream open at a time; a
// part answered as held is in its bucket and in part.idx, flushed to disk,
// before part_incoming returns 1. Single-threaded; item_store is re-entered
// while a set is released (the sending flag makes part_incoming answer 0).
// Returned texts are static buffers reused at the next call.
#pragma once

#include "newsdb/item_store.h"

// 1 when the message-id opened a set the collector holds; 0 while off.
int part_has_id(const char* id);
// Offers an incoming article to the collector: 1 when it holds the article
// (it counts as stored), 0 when the article goes on as usual. A set it
// completes is stored with `origin`, the road of the completing part.
int part_incoming(const char* subject, const char* msgid, const char* text, int length,
                  const item_origin& origin);
// Server start, after the groups and the history are loaded; 1 when the
// collector is on, 0 off. Ends the server when a bucket cannot be made.
int part_init();
// Status lines for the manager's report; "" while off.
const char* part_status();
// Seconds between the modification times of the previous and next buckets.
long part_age();
// Lists every held set and its parts on the manager's channel; 1.
int part_showindex(int channel);
// A line "%.19s: s%d message" in LOGDIR parterr.log.
void part_error_log(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Forgets every set and closes the streams (the files stay): for tests and
// a clean stop.
void part_reset();
