// The upstream client: record handlers of its channel states.
#pragma once

int suck_get_item(char* record, int length);
int suck_check(char* record, int length);
int suck_getlist(char* record, int length);
int item_status(char* record, int length);
int suck_next(char* record, int length);
int stream_next(char* record, int length);
int stream_item(char* record, int length);
int stream_group(char* record, int length);
int suck_listgroup(char* record, int length);
// After a local post: queues the group for fetching from upstream site 0.
void suck_queue_feeder(int group);

// Queues a job for upstream site 0 (feed sites: kinds 10 NNTP, 11 SMTP); 1.
int suck_queue(const char* name, int kind);
// First word of NNTP_FEEDER (n = 1) or NNTP_SUCKn, or
// "NNTP_SUCKn_NOT_DEFINED_PROPERLY" (static).
const char* suck_host_n(int n);

// ---- The upstream client's state machine ------------------------------------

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
// Never called in a reader.
void suck_run();
// Fills the upstream site table from the settings.
void suck_sites_load();

// ---- Upstream sites and the group fetching queue -----------------------------

// The groups patterns of upstream site n (0: NNTP_FEEDER); "" for none.
const char* suck_site_groups(int n);
// Asks the client for the upstream group descriptions of site n (from 1);
// 0 when the client is busy.
int getnames(int n);
// Puts a group at the head of the queue for site n; 0 when the queue is full.
int suck_queue_insert(const char* name, int kind, int site);
// Ends the current fetch and empties the queue and the background commands.
void suck_queue_clear();
int suck_queue_count();
// Entry i as the manager's showqueue lists it, CR LF ended (static).
const char* suck_queue_line(int i);
// "481 TORVA is still busy\r\n" while the client works, else
// "181 TORVA is not busy\r\n".
const char* isbusy();

// ---- Group lists from upstream ----------------------------------------------

// Matches the groups against a list file (manager words matchfile and
// trimfile); 1 done, 0 refused.
int matchfile(int ch, const char* file);
