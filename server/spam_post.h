// Posting-rate delay: a host that posts often waits before its post is read.
//
// Each POST counts one post for the address in the shared postip.dat (ml.h);
// past SPAM_NPOST posts the wait is the square of the excess in seconds. The
// counts fade by a third of SPAM_NPOST every 600 seconds, lowered only by the
// writer process (slaves and read-only servers share the file). The manager
// words' host table is kept in memory and filled by nothing. Single-threaded.
#pragma once

// Counts one post for the address; the seconds its post must wait (0: none).
int spam_post_delay(const char* address);
// The moment (milliseconds of the clock start_ms was read on) a post that
// came at start_ms and must wait seconds is let go: the wait counts from
// the POST, to the millisecond, so a post told 1 second waits 1 second.
long spam_post_release(long start_ms, int seconds);
// Once a minute: the post counts of the hosts decay, every 600 seconds.
void spam_post_decay();
// SPAM_NPOST, 300 when unset or not above 0.
int spam_npost();
// The manager's host listing (no lines while the table is empty). Static
// buffer, overwritten by the next call.
const char* spam_post_show();
// Sets the counts of the host table to 0.
void spam_post_clear();
// Forgets the time of the last decay (a new process).
void spam_post_reset();
