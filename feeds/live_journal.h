// The log of a live feed's offers in flight. An article offered on one of a
// live feed's links lives only in the link's ring until the peer answers;
// the log keeps it on disk meanwhile, so a kill of the process loses no
// article it acknowledged to the peer that sent it.
//
// File, in WORKAREA (STEM from site_file_name):
//   STEM.flight  queue lines (feed_queue.h's form) of the offers handed to
//                the feed's links, in order
// Lines are appended through a buffered stream and handed to the system by
// live_journal_commit, which feed_queue_commit runs before a channel's
// answers leave (one write per feed and turn). The file only grows until it
// holds LIVE_JOURNAL_REWRITE lines; the next commit then rewrites it (temp
// file, rename) with the offers still on the feed's links. So an offer the
// peer answered may stay in the file for a while: after a kill the peer is
// offered it again and refuses it as a duplicate.
//
// A file an earlier run left is appended to STEM.feed (feed_queue) and
// removed at the first fill of the feed's pool in a process, or before its
// first offer, whichever comes first. When the links are closed in order
// (exit, reload) their rings go back to STEM.feed and the file is removed;
// a process that never worked the feed's links (it never took the file
// over) leaves it alone. live_only feeds keep no file: what they cannot
// offer they never queue. State is per site for the life of the process.
// Single-threaded.
#pragma once

inline constexpr int LIVE_JOURNAL_REWRITE = 1000;  // lines before the file is rewritten

// Notes an offer handed to a link of the feed.
void live_journal_add(int feed, const char* msgid, const char* location, int tries);
// Hands the noted offers to the system and rewrites a file that has grown
// long; nothing (and no system call) when nothing was noted since.
void live_journal_commit();
// Takes the feed's file over: what an earlier run left goes to STEM.feed.
// Done once per site and process.
void live_journal_recover(int feed);
// The feed's links were closed in order and their rings queued again (and
// committed): the file goes, when this process took it over.
void live_journal_close(int feed);
// Forgets every site's state and closes the streams, leaving the files as a
// killed process would (tests).
void live_journal_reset();
