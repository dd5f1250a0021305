// UUCP batch output: every article a uucp feed takes is appended, in rnews
// form, to a batch file in the feed's uucp_dir (DIR).
//
// The batch files, their form and numbering are lib/rnews.h's; UUCP_CRLF
// chooses CR LF line ends.
//
// Articles collect in a 200,000-byte buffer per feed that is appended to
// the .NEW file when it fills, when the batch closes, and by uucp_commit,
// which feed_queue_commit runs before a channel's answers leave: an
// article acknowledged to its sender is in its batch file after a kill of
// the process (one write per batch and channel turn; the .NEW stays open
// from its first append until the batch closes). A failed or short
// append cuts the file back to its last whole record, so a batch never ends
// in part of an article; the articles not on disk are counted rejected. A
// batch closes at uucp_n articles, past uucp_size bytes, by feed_sync (every
// 800 s, reload, exit), and at the first article after a load; its .NEW
// becomes a .BAG. At that first close, or the first feed_sync before it, a
// .NEW left by an earlier run is cut back to its last whole record and also
// becomes a .BAG.
// Single-threaded.
#pragma once

struct string_object;

inline constexpr int UUCP_BUFFER = 200000;

// Appends one article to the feed's batch.
void uucp_add(int feed, string_object* item);
// Appends every feed's buffered articles to its batch file; nothing (and no
// system call) when no article was added since the last call.
void uucp_commit();
// Finishes the current batch (its .NEW becomes a .BAG) and names the next.
void uucp_batch_close(int feed);
// Reads count.dat and advances it: the next free batch number.
int uucp_count(int feed);
// The rnews size of an article: its bytes with one byte per line end and
// one dot less on every line that begins "..".
long uucp_article_size(string_object* item);
// Closes every uucp feed's batch that holds articles; a feed with no batch
// yet in this run has the .NEW files of an earlier run finished instead.
void uucp_sync();
// Bytes of articles in the current batch (0: nothing to close).
long uucp_batch_bytes(int feed);

// A load of newsfeeds.conf: every feed's batch name is forgotten (its
// buffer must have been written out by feed_sync).
void uucp_load();
