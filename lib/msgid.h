// Message-ids of locally made articles, the host names stamped into Path:
// and Xref: lines, and the build tag.
//
// A local message-id is "<%lx%s@%s>": the current time in lower-case hex, the
// process mark and the host; later ids of the same second are
// "<%lx$%d%s@%s>" with a counter from 1. The process mark keeps the ids of
// processes that share a spool apart in the same second: "_N" in slave N,
// then "_r<READONLY_ID>" in a read-only server or "_e" in the expire process
// (proc_role_mark), so the master alone makes ids without a mark. The host
// is path_host() cut at its first '|' (else its first '!'), the virtual
// domain's MYNAME when that differs from MYNAME, and MYNAME when the host
// has no '.'.
//
// msgid_check is the one syntax test of a message-id offered or carried by
// an article the server takes in: "<" local "@" domain ">", where local is
// dot-separated atoms or a quoted string and domain dot-separated atoms or
// a bracketed literal, in printable ASCII without blanks, and no longer
// than a history line keeps an id (MSGID_MAX).
//
// Every text is a static buffer of this unit, overwritten by the next call
// of the same function. Single-threaded; the counter is per process.
#pragma once

// Message-id lengths, brackets included. An id the server takes in is at
// most MSGID_MAX; the others bound ids met elsewhere, each at the value
// that peers, older spools and queue files already meet.
inline constexpr int MSGID_MAX = 97;         // longest id the server takes
inline constexpr int MSGID_LIVE_MAX = 90;    // longer ids in a live feed's queue are refused
inline constexpr int MSGID_SHOWN_MAX = 500;  // a stored head's id is cut here in a status line
inline constexpr int MSGID_TEXT_MAX = 599;   // an id read from a line or a head, cut here

// True for a well-formed id; false with the reason in *reason (a static
// text).
bool msgid_check(const char* id, const char** reason);

// A new local message-id.
const char* make_message_id();
// PATH_STAMP when set, else MYNAME as it was at the first call.
const char* path_host();
// MYNAME as it was at the first call.
const char* xref_host();
// "T500".
const char* build_tag();
