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
// Every text is a static buffer of this unit, overwritten by the next call
// of the same function. Single-threaded; the counter is per process.
#pragma once

// A new local message-id.
const char* make_message_id();
// PATH_STAMP when set, else MYNAME as it was at the first call.
const char* path_host();
// MYNAME as it was at the first call.
const char* xref_host();
// "T500".
const char* build_tag();
