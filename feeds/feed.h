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
