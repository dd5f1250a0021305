// Feed definitions and the outgoing queues.
#pragma once

// Reads the filter files and newsfeeds.conf; 1, 0 when newsfeeds.conf
// cannot be opened.
int feed_load();
void feed_close_programs();
void feed_flush();
void feed_sync();
// Moves a site's queue into its send file; 1 done, 0 no such site or failed.
int flushsite(const char* site);
// 1 when an outgoing posting feed is defined.
int feed_have_posting();
// Every 10 s: group files whose date changed are read again; then the tfeed step.
void feed_group_files_check();

// ---- Local posts ------------------------------------------------------------

// Marks the articles stored next as local posts (flag 1) or not (0).
void feed_set_local(int flag);
// 1 when a posting feed takes one of the first count groups; that feed is
// remembered for feed_queue_local and feed_posting_selected.
int feed_find_posting(char** groups, int count);
// The posting flag of the feed feed_find_posting chose, 0 when none.
int feed_posting_selected();
// Queues every builtin and SMTP feed for sending, after a local post.
void feed_kick();
