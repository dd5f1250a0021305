// Receiving articles: the commands by which articles arrive over NNTP, and
// the records that carry them.
//
// IHAVE and XREPLIC offer an article (335) and take it in state C_IHAVE;
// CHECK asks whether one is wanted (238/431/438, each naming the id) and
// TAKETHIS sends it unasked in state C_IHAVE, answered once its "." arrives:
// 239 stored, 439 refused for good. Trouble that will pass (disk full,
// pause, temporary file, a store that failed for lack of space, a peer that
// stopped mid-article) has no TAKETHIS answer of its own: the generic 400
// with the reason, and the connection is closed, so the peer offers again
// every article it had no answer for. POST
// (340) and a slave's xttakethis take a post in state C_POST for post_local.
// The text of an article collects in the channel's big buffer as it came
// over the wire (dot-stuffed, CR LF) and ends in item_store or post_local.
// A line that ends in a bare LF or a lone CR keeps that end in the head,
// where the acceptance refuses it, and is written CR LF in the body; from a
// client that ends every line with LF alone the head lines get CR LF too,
// and "." with LF alone ends the article. An article larger than ITEM_MAX
// is read to its end and thrown away, so the stream stays in step.
//
// An id another connection was offered (CHECK 238, IHAVE 335) and has not
// yet sent is wanted later, not refused: CHECK answers 431 and IHAVE 436,
// since that transfer may still fail; only an id in the history gets 438
// and 435. A TAKETHIS of such an id is read and stored all the same: its
// text is here, and the acceptance refuses whichever copy comes second as
// a duplicate (439, really had). The offer is forgotten when its transfer
// ends or its connection closes.
//
// The message-id of IHAVE, CHECK and TAKETHIS must be "<local@domain>" and
// short enough for the history (ncmd_msgid_check); an article sent by IHAVE or
// TAKETHIS must carry the Message-ID it was offered under, or it is refused
// ("Message-ID mismatch") rather than stored under another id.
//
// The pause of incoming articles that these commands obey, and the spam
// flag they read after a store, are the server core's (server/incoming.h).
// Process-wide state of this unit: the flag that IHAVE_GUESS reads. Per channel: the pending TAKETHIS message-id, the slave's reader
// channel of an xttakethis post, the too-big flags and the XREPLIC placement
// text; all owned here (kind NCMD), kept for the slot's next connection.
// Single-threaded.
#pragma once

#include "nntp/ncmd.h"

struct string_object;

// The command handlers ncmd_ihave, ncmd_check, ncmd_takethis, ncmd_xreplic,
// ncmd_xttakethis and ncmd_post, and the record handlers of the receiving
// states, ncmd_article_data (C_IHAVE) and ncmd_post_data (C_POST), are
// declared in ncmd.h.

// A piece of a long line (chan_input.h) for the article collected in state
// C_IHAVE, respectively C_POST: added as it is, never an article's end. 1.
int ncmd_article_piece(int ch, const char* bytes, int length);
int ncmd_post_piece(int ch, const char* bytes, int length);

// POST past SPAM_NPOST (server/spam_post.h): the article is read whole
// while the delay runs and, when the delay has not ended by its ".", held in
// the DELAY background state (ncmd_bg.h), the loop serving the others, and
// stored only when the delay ends; the poster hears 240 or 441 then. Its
// channel is watched for the poster's end meanwhile (nntp_watch_hangup): one
// that went away is closed and its article dropped, never stored.
// ncmd_post_release is the end of the delay: the held post goes on (nothing
// when none is held).
void ncmd_post_release(int ch);

// The end of a streamed (TAKETHIS) article: stores it and answers 239 or
// 439, or 400 with the connection closed.
void ncmd_takethis_end(int ch, string_object* article, int too_big);

// ---- Message-ids ------------------------------------------------------------------

// The offered id's syntax, by msgid_check (lib/msgid.h): the test the
// acceptance applies to the article's own Message-ID. True for a
// well-formed id; false with the reason in *reason (a static text).
bool ncmd_msgid_check(const char* id, const char** reason);

// Tests only: forgets the process-wide flags and every channel's state.
void ncmd_recv_reset_all();
