// The upstream client: one outgoing NNTP or SMTP connection per spool-owning
// process, driven by a state machine of 43 states.
//
// It fetches groups from the upstream sites (the group fetching queue of
// suck_queue.h), reads an upstream's group list (LIST, LIST NEWSGROUPS),
// sends queued articles to the builtin NNTP feeds (IHAVE, or POST for a
// posting feed) and local mail to SMTP feeds, and lends the process to an
// in-process expire. The background pass steps it after every select pass
// (suck_run); the upstream's lines arrive through the channel input
// dispatch, which hands each to the handler of the channel's state below.
// The connection stays open between jobs and is reused when the next job's
// host is the same; an idle client with an empty queue closes it.
//
// Passwords never reach a log line or a channel trace: an "authinfo pass"
// line is logged as "authinfo pass XXXXX", sites as "(user ****)".
//
// A reader process (slave or read-only server) never runs the client.
// Single-threaded; the streaming handlers re-enter suck_do.
#pragma once

#include "upstream/suck_queue.h"

// ---- Record handlers of the upstream channel's states ---------------------------
// Each takes one record (a line with its line end, or joined lines of an
// article's text) and its length.

int suck_check(char* record, int length);      // C_CHECK: a status line
int suck_getlist(char* record, int length);    // C_GETLIST: list data
int suck_next(char* record, int length);       // C_GETITEM_NEXT: STAT and NEXT answers
int item_status(char* record, int length);     // C_GETITEM_STATUS: ARTICLE/HEAD answer
int suck_get_item(char* record, int length);   // C_GETITEM: the article's text
// C_GETITEM: a piece of a line too long to be one record; never the end.
int suck_get_item_piece(const char* bytes, int length);
int stream_group(char* record, int length);    // C_STREAM_GROUP: the GROUP answer
int stream_next(char* record, int length);     // C_STREAM_NEXT: pipelined NEXT answers
int stream_item(char* record, int length);     // C_STREAM_ITEM: pipelined ARTICLE answers
int suck_listgroup(char* record, int length);  // C_LISTGROUP: header group expiry list

// ---- The state machine ------------------------------------------------------------

// States of the upstream client; suck_state_names gives their log names.
enum suck_fstate : int {
  F_IDLE, F_WAIT, F_OPEN, F_OPEN_AUTHUSER, F_OPEN_AUTHPASS, F_OPEN_MODE, F_OPEN2, F_LIST,
  F_LIST2, F_LIST3, F_DOLIST, F_UPDATE, F_FORGROUP, F_GET, F_GROUPNEXT, F_EXPIRE, F_FEED,
  F_FEED_OPEN, F_FEED_AUTHUSER, F_FEED_AUTHPASS, F_FEED_MODE, F_FEED_NEXT, F_FEED_SEND,
  F_FEED_SEND2, F_FEED_CLOSE, F_MAIL_OPEN, F_MAIL_NEXT, F_MAIL_FROM, F_MAIL_RCPT, F_MAIL_DATA,
  F_MAIL_SEND, F_MAIL_SEND2, F_MAIL_CLOSE, F_GENERATE, F_STREAM_GROUP, F_STREAM_NEXT,
  F_FORGROUP2, F_HEADER_EXPIRE, F_STREAM_GROUP2, F_OPEN_DOMODE, F_OPEN_END, F_OPEN_AUTHUSER2,
  F_OPEN_AUTHPASS2, F_STATE_COUNT
};

inline constexpr const char* suck_state_names[F_STATE_COUNT] = {
    "F_IDLE", "F_WAIT", "F_OPEN", "F_OPEN_AUTHUSER", "F_OPEN_AUTHPASS", "F_OPEN_MODE",
    "F_OPEN2", "F_LIST", "F_LIST2", "F_LIST3", "F_DOLIST", "F_UPDATE", "F_FORGROUP", "F_GET",
    "F_GROUPNEXT", "F_EXPIRE", "F_FEED", "F_FEED_OPEN", "F_FEED_AUTHUSER", "F_FEED_AUTHPASS",
    "F_FEED_MODE", "F_FEED_NEXT", "F_FEED_SEND", "F_FEED_SEND2", "F_FEED_CLOSE", "F_MAIL_OPEN",
    "F_MAIL_NEXT", "F_MAIL_FROM", "F_MAIL_RCPT", "F_MAIL_DATA", "F_MAIL_SEND", "F_MAIL_SEND2",
    "F_MAIL_CLOSE", "F_GENERATE", "F_STREAM_GROUP", "F_STREAM_NEXT", "F_FORGROUP2",
    "F_HEADER_EXPIRE", "F_STREAM_GROUP2", "F_OPEN_DOMODE", "F_OPEN_END", "F_OPEN_AUTHUSER2",
    "F_OPEN_AUTHPASS2"};

// The client's current state (a suck_fstate).
int suck_state();
// 1 while an expire is asked for and not yet begun.
int suck_expire_wanted();
// Makes the head and body objects of the article being sent (once).
void suck_client_init();
// Empties the missing-group hint of the status report.
void suck_info_clear();
// Notices a connection the peer closed, that failed to open or that timed
// out, and drops the job it served.
void suck_lost_check();
// Runs state actions until the machine waits for a reply or the next pass.
// Returns at once in a reader.
void suck_run();
// The site table and the fetching queue: upstream/suck_queue.h.

// ---- Group lists from upstream ----------------------------------------------

// Matches the groups against a list file (manager words matchfile and
// trimfile); 1 done, 0 refused.
int matchfile(int ch, const char* file);

// ---- The client's connection ----------------------------------------------

// Writes a line to the channel; debug "suck: -->  %s" with a password
// masked.
void suck_write(int channel, const char* text);
// Awaits one status line: the channel in C_CHECK, state F_WAIT; a success
// (code below 400) goes to success_state with the channel in reply_kind,
// a failure to failure_state.
void suck_expect(int success_state, int reply_kind, int failure_state);
// From F_IDLE only: takes the state; 1, else 0.
int suck_claim(int state);
// The in-process expire ended. Declared also in lib/hooks.h.
void suck_set_idle();
int suck_state_expire();
// Starts a site's queued articles: 1 with the state F_FEED or F_MAIL_OPEN.
int suck_feed_begin(const char* site);
int suck_mail_begin(const char* site);
// 0 when FEED_READER is exactly "false" (any case), else 1.
int suck_feed_reader();

// ---- Requests of other units -------------------------------------------------------------

// An expire in this process (spawn: the outside expire process where allowed).
void suck_request_expire(int spawn);
// The expire request was taken by the expire process's step.
void suck_expire_taken();

// ---- The fetched group list (processed by the group list unit) ----------------------------

// The list that suck_getlist collected (null before the first LIST).
string_object* suck_list();
// Frees the list after its processing.
void suck_list_free();
// 1 when the last list passed 6,000,000 bytes and was cut.
int suck_list_overflowed();
// Matchsite mode of the group list processing: site, host and groups of the
// request (texts "" when not given); active is 0 when none was requested.
struct suck_matchsite {
  int active;
  int site;
  const char* host;
  const char* groups;
};
suck_matchsite suck_matchsite_mode();
void suck_matchsite_clear();
// The site whose list is being processed.
int suck_list_site();
// 1 in get-active mode (a LIST from an arbitrary host).
int suck_getactive_mode();
// Position and total of the group list processing, for the status report.
void suck_generate_progress(int position, int total);

// Forgets the client's record and closes its connection (tests).
void suck_client_reset();
