// Outgoing queue files: articles queued per site, their hand-over to the
// transmitter vorn (flushsite) and the server's own sender (builtin feeder).
//
// Files, all in WORKAREA, named by site_file_name(site, suffix) (STEM):
//   STEM.feed     queue lines appended by feed_queue
//   STEM.send     STEM.feed renamed by flushsite (vorn, tfeed and live pools
//                 read it); STEM.reque appended to it by flushsite
//   STEM.reque    lines vorn could not deliver
//   STEM.sending  STEM.feed renamed by feed_start (the builtin feeder)
//   STEM.upto     builtin feeder: "%d\n", lines of STEM.sending done
// A queue line is the message-id, a blank, the location and a newline; a
// line with a try count N > 0 has " f:N" before the newline:
//   <id@host> group:number:fid:offset:length:area:pile
//   <local> #local:17 f:2
// Readers take the message-id as the first word, the group up to the first
// colon and the number up to the next colon or blank.
//
// Queue streams stay open and buffered between lines; they are closed (and a
// send run queued for each site that got lines) after 200 lines, by the
// background pass every 60 s (feed_flush), before a hand-over and at exit.
// Durability: the lines of the articles a channel took are handed to the
// system (feed_queue_commit, one write per stream) before the channel's
// answers leave, so an acknowledged article is fed on after a kill. The
// same commit writes the uucp feeds' buffered batches (uucp.h) and the logs
// of live offers in flight (live_journal.h).
// Single-threaded.
#pragma once

#include <cstdint>

// ---- Queue writing ------------------------------------------------------------

// Appends a queue line for the feed; a line tried more than FEED_NRETRY
// times is dropped. 1.
int feed_queue(int feed, const char* msgid, const char* location, int tries);
// Queues a local post ("#local:%d"); 1 queued, 0 no feed takes it.
int feed_queue_local(const char* location, int moderated);
// Closes the queue streams and queues send runs for the feeds that got
// lines; with all = 0 nothing happens when no line was written.
void feed_close_files(int all);
void feed_flush();
// Closes non-empty UUCP batches and flushes the open queue streams.
void feed_sync();
// Hands every queue line, buffered uucp batch and live offer noted since the
// last call to the system; nothing to do (and no system call) when none was.
void feed_queue_commit();

// ---- Send runs ----------------------------------------------------------------

void feed_queue_send(int feed);
void feed_queue_all();
void feed_queue_site(const char* name);
void feed_kick();
// Moves a site's queue into its send file, appending its retry file; 1
// done, 0 no such site or the queue could not be moved.
int flushsite(const char* site);

// ---- The builtin feeder (one run at a time) ------------------------------------

int feed_start(const char* site);
// The next line of the run: 1 with its group (-2 "#local", -1 gone) and
// number; 0 when the run is done.
int feed_next(int* group, int* number);
void feed_checkpoint();
void feed_end();
void feed_done();
void feed_count_result(int ok);
void feed_count_dup();
int feed_requeue_current(int count_try);
int feed_first_try();
int feed_current_posting();
void feed_sent_local();
// The message-id of the line in hand (static).
const char* feed_current_msgid();

// ---- Other ------------------------------------------------------------------------

int feed_has_smtp();
const char* feed_smtp_host();
int64_t feed_pending_size(int feed);
void feed_pending_purge(int feed);
void tfeed_check();
// A sender found an earlier hand-over still there (the live pool an old
// STEM.send): when the builtin run ends every builtin and SMTP feed is
// queued again.
void feed_set_leftover();
