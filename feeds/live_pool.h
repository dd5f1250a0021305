// Live feed pool: the queue lines a live feed could not offer at once, sent
// later on its live links.
//
// What a live feed cannot offer at once (no link ready, or the feed has a
// delay) is queued in STEM.feed like any queue line. The pool is a window
// of up to POOL_SIZE lines read from STEM.send, handed out one at a time to
// the feed's links and refilled when used up. Files, in WORKAREA (STEM from
// site_file_name):
//   STEM.feed  new queue lines (feed_queue)
//   STEM.wat   with a delay: the lines waiting out one delay period
//   STEM.send  the file being sent; its lines are read in windows
//   STEM.at    "%d\n": the byte offset in STEM.send of the window handed
//              out last (written by pool_checkpoint)
// Without a delay STEM.feed becomes STEM.send when the pool needs lines;
// with one, STEM.wat becomes STEM.send and STEM.feed becomes STEM.wat, once
// per delay period, so every line waits one to two periods.
//
// Durability: STEM.send and STEM.at are removed only once the last window
// of the file has been handed out, so a crash before that reads the file
// again at start (the peer refuses what it has; nothing is lost). Items
// handed out live in a link's ring until answered, noted in the feed's log
// of offers in flight (live_journal.h); at an orderly exit the
// items never handed out go back to STEM.feed (live_pool_flush). A line
// tried more than POOL_TRIES times is dropped when read.
//
// Pools are kept per site for the life of the process, across reloads, and
// bound to the feed table's index at every load. Times come from
// nntp_clock(). Single-threaded.
#pragma once

#include <string>

inline constexpr int POOL_SIZE = 500;     // items in one window
inline constexpr int POOL_TRIES = 5;      // a line with more tries is dropped
inline constexpr int POOL_NOFILE_WAIT = 180;  // seconds before a fill that found no file retries

// Binds the feed's pool (made at the first load that finds the site live)
// to its index in the table; a feed that is not live gets none. Called for
// every feed at each load.
void pool_attach(int feed);

// Refills the pool when it is used up (rotating the delay file and the
// queue file into STEM.send as above).
void pool_fill(int feed);
// New lines are in STEM.feed: a fill that found no file may look again at
// once instead of after POOL_NOFILE_WAIT seconds.
void pool_wake(int feed);
// Hands out the next item: its index, or -1 when none (the call that finds
// the window used up refills it and returns -1).
int feed_pool_next(int feed);
// The item handed out last: message-id and location, and its try count.
void feed_pool_get(int feed, std::string* msgid, std::string* location, int* tries);
// The window handed out: STEM.at takes its offset, or a file read to its
// end is removed with STEM.at.
void pool_checkpoint(int feed);
// At exit: the items never handed out go back to STEM.feed, try count kept.
void live_pool_flush();
// Writes a ring slot of a live link back to its feed's queue, with its try
// count + 1 when count_try (else as it was).
void feed_reque(int link, int slot, bool count_try);

// For tests and the status: items in the window and items handed out.
int pool_count(int feed);
int pool_position(int feed);
// Forgets every pool (tests).
void pool_reset_all();
