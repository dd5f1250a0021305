// Article retrieval: ARTICLE, HEAD, BODY, STAT and xtarticle.
//
// Every one of them names an article in one of three ways, resolved by
// findart: a number in the channel's current group (which becomes the
// current article at once), a message-id (through the history; the current
// group and article stay), or group:number (neither changes). findart also
// applies the channel's read permission. An article read by message-id
// must carry that Message-ID: one that leads to another article (a bucket
// put back from elsewhere, numbers handed out twice) is answered as
// missing and reported by the store.
//
// ARTICLE and BODY send at most one BODY_CHUNK piece (20000 bytes unless
// set) at once and leave the rest to the background BODY state
// (ncmd_bg.h); a reply that fits goes out with its status line in one write.
// A header-only article's body is fetched from upstream, only while its
// head is stored (a deleted one stays deleted), and the reply waits in a
// background fetch state; with every body-cache slot being fetched the
// reader is told to try later at once. A cancelled article is answered as missing by
// every command here.
//
// The lookup state (the missing reply, how the article was named) is
// process-wide and rewritten by every findart. Single-threaded.
#pragma once

struct string_object;

// 1 when the article is found and readable, with *group and *number set; 0
// after the refusal was sent.
int findart(int ch, const char* line, int* group, int* number);
// 1 when the channel may read the group (a group below 0 always); the last
// group granted is remembered per channel. Sends nothing.
int ncmd_can_read_group(int ch, int group);
// Forgets the channel's granted group (the channel was reset).
void ncmd_read_grant_reset(int ch);
// The reply for an article that is not there, as the last findart left it:
// 423 after a lookup by number, 430 by message-id or while the master re-run
// flag is set.
const char* ncmd_missing_reply();
// 1 when the last findart looked the article up by message-id.
int ncmd_by_msgid();
// The Message-ID a 220-223 status line names for the head: its own, "<0>"
// when it has none (or for no head), so the line always names one. Static
// buffer.
const char* ncmd_head_msgid(const string_object* head);

// Starts the upstream fetch of a header-only article: the whole article
// (HDR_ARTICLE) or its body (HDR_BODY), and runs the first fetch step.
void ncmd_fetch_start(int ch, int group, int number);
void ncmd_fetch_body(int ch, int group, int number);
// While set, a slave re-runs a command with the master's answer: missing
// articles are answered 430.
void ncmd_master_rerun(int on);
// The Message-ID a slave's re-run asked the master for: the article the
// master's answer names must carry it.
void ncmd_master_rerun_id(const char* id);
// Where the master's answer put it, for the re-run of a command that looks
// the id up itself (XHDR, XPAT, XOVER): ncmd_master_rerun_location gives 1
// with *group and *number set while the re-run of that id is on, the
// slave's view of the group read afresh when it lags.
void ncmd_master_rerun_at(int group, int number);
int ncmd_master_rerun_location(const char* id, int* group, int* number);
// A slave asks its master for what it does not hold itself: a lookup of
// the id (a message-id) its own history and spool cannot answer goes to the
// master (master_lookup with the type and the command line) and gives 1;
// the command is re-run with the answer. 0 when the command goes on here.
int ncmd_slave_asks_master(int ch, const char* id, int type, const char* line);
// The next ARTICLE answers "423 no such article found (FAKE GAP)".
void test_gap_set();

// The handlers of the command set: ncmd_article, ncmd_head, ncmd_body,
// ncmd_stat and ncmd_xtarticle (declared in ncmd.h).
