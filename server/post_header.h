// Local post header rewrite: the head a reader's post is stored and sent
// with.
//
// post_header_rewrite walks the head the reader sent, refuses obsolete and
// duplicated headers, drops the headers only the server may set (the posting
// host, the trace and login headers, an Approved the poster may not give,
// and by setting From, Reply-to, Sender, Date, Path, Organization) with
// their continuation lines, and appends the
// server's own headers in a fixed order: Path, NNTP-Posting-Host, the trace
// headers, Message-ID, From, Date, Approved, Distribution, Organization,
// Lines, XPident, X-Authenticated-User and the POST_ADDHEAD lines, then the
// empty line. It reads the post context of post_local.h and writes only its
// last error. From, Newsgroups and Subject are required.
//
// The result is one string object owned by this unit, emptied by each call
// and valid until the next. Single-threaded.
#pragma once

struct string_object;

// The new head, ending with the empty line; null on a refusal, with the
// reason as the last posting error ("cannot post, obsolete headers found",
// "cannot post, duplicate header", "cannot post, no body found",
// "Required header missing {%s}").
string_object* post_header_rewrite(string_object* article);
// The value up to its first CR or LF, at most 200 characters, with its first
// "odp:" (any case) that starts a word turned into "Re:" (static).
const char* subject_fix_re(const char* value);
