// The web reader's dialogue with the news server: one NNTP connection per
// request (web_req().news_chan), opened by the request handling.
//
// news_reply holds what the server sent and no page has consumed yet, with a
// line cursor. news_status reads a status line into status_text and leaves
// whatever came with it (the start of a multi-line reply) in news_reply;
// read_xover reads the rest of a multi-line reply, removes its end line and
// undoes the dot-stuffing, so a page walks the reply with news_line (long
// lines split near 500 characters) or news_line_whole; an item list reads
// no more of a reply than it takes and then closes the connection (the
// server stops sending when it sees the close). Every read waits at
// most 60 seconds; a server that says nothing for that long gets
// "Channel timedout while trying to read from news server, try later" on the
// log and the page.
//
// Command lines go out through news_cmd, which sends one line whatever the
// values hold: the line is cut at its first carriage return or line feed, so
// a request value can never add a command of its own.
//
// The ini key allow says which groups may be read through the reader
// (pattern_list_match; unset: none).
//
// Returned line texts live in one buffer that the next call overwrites.
// Single-threaded.
#pragma once

#include <string>

#include "lib/log.h"

inline constexpr int NEWS_WAIT_SECONDS = 60;
inline constexpr int NEWS_READ_PIECE = 2000;
inline constexpr int NEWS_READ_BULK = 65536;  // a piece of a multi-line reply
inline constexpr int NEWS_LINE_SPLIT = 500;    // lines longer than this are split
inline constexpr int NEWS_LINE_MAX = 599;      // characters of a returned line
inline constexpr int NEWS_CMD_MAX = 4999;
inline constexpr int NEWS_STATUS_MAX = 599;
// Lines an item list keeps of a reply (one more than its 1800 items).
inline constexpr long NEWS_ITEM_LINES = 1801;

// Waits up to 60 s for data, then reads at most size bytes (size + 1 bytes
// of room); the count, or -1 on a time-out (reported; the news connection
// is closed), a close or a failure.
int news_read_wait(int chan, char* buffer, int size);
// Appends pieces to news_reply until it ends with a line feed; 0 when a read
// failed.
int news_read_more();
// Reads one status line into status_text; true for a 2xx or 3xx status.
bool news_status();
// The next status line of replies to commands sent together: taken from
// what news_reply holds from the cursor on, reading more only when no whole
// line is there (news_status would drop the replies behind the first). The
// same results as news_status.
bool news_status_next();
// Commands a page sends before it reads their replies: a window small
// enough that neither side's socket buffer fills while the other writes.
inline constexpr size_t NEWS_PIPELINE_MAX = 32;
// Reads the rest of a multi-line reply into news_reply without its end
// line, each line that began ".." losing its first '.'. With max_lines
// above 0 (item lists) a longer reply is read no further than its first
// max_lines lines, which are kept, and the connection is dropped
// (news_drop): the rest would otherwise have to be read before any other
// answer. True when the reply was read to its end line; false when it was
// cut so, or a read failed or timed out (what arrived is kept).
bool read_xover(long max_lines = 0);
// Closes the news connection in the middle of a reply: from then on
// news_cmd sends nothing and news_status fails, and a later news_greeting
// opens a new connection and reads its greeting.
void news_drop();
// True from news_drop until a new connection is opened.
bool news_dropped();
// The next line of news_reply with a carriage return appended (long lines
// split); nullptr at the end.
const char* news_line();
// The same, lines never split (cut at 599 characters).
const char* news_line_whole();
void news_reply_clear();
// What news_reply holds from the cursor on (tests and pages that take the
// rest of a reply whole).
std::string news_reply_rest();
// The last status line (its carriage return kept), at most 599 characters.
const char* status_text();
void status_text_set(const char* text);
// Opens the news connection (news_connect) and reads the greeting the first
// time; true for 200/201. Later calls: true.
bool news_greeting();
// Sends one command line: formatted, cut at its first line end, "\r\n"
// added. False, nothing sent, without an open connection (after news_drop).
bool news_cmd(int chan, const char* format, ...) LOG_PRINTF(2, 3);
// AUTHINFO USER and PASS after the greeting; false with the first 100
// characters of status_text in *error (untouched when the greeting failed).
// With manager_key, "xtauthent ADDRESS (none) ANSWER" goes first, so the
// server counts wrong passwords against the client's address.
bool news_authinfo(const char* user, const char* password, std::string* error);
// With manager_key set: "fcmd_login", then "xtauthent ADDRESS USER ANSWER"
// for the logged-in user (else the web server's), ANSWER the manager key's
// answer for xtauthent to the challenge over "ADDRESS USER" (manager_answer,
// lib/manager_key.h): the news server then counts the client's logins and
// posts against the client's address (REMOTE_ADDR). True on 281 or when
// nothing needs sending; false with status_text saying why.
bool xtauthent_send();
// The same for the given user ("(none)": the address alone).
bool xtauthent_as(const std::string& user);
// Greeting and xtauthent_send; a failed greeting shows FAILURE followed by
// the status, a failed login "News host authentication failed: " and it.
bool news_start(const char* failure);
// news_start, then the group selected; a refused group shows GROUP_FAILURE
// followed by the status.
bool news_start_group(const std::string& group, const char* failure, const char* group_failure);
// True when the group may be read; else "Sorry, you are not permitted
// access to (GROUP) via this TORVAWEB gateway" on the page.
bool news_allow_check(const char* group);
bool news_allow_test(const char* group);
// Comma list of wildcard patterns, '!' negating, the last match deciding;
// the text is lower-cased, the patterns are taken as written.
bool pattern_list_match(const char* list, const char* text);
// Forgets the greeting, the reply and the status (a new request: tests).
void news_reset();
