// Wrong passwords counted per connection, so that a connection that keeps
// guessing is cut off after a few tries and must connect again.
//
// A connection is known by its channel and the channel's hash code, which
// every new connection on the slot draws afresh; the counts of a connection
// therefore start at 0 without any reset call. Each kind of login counts on
// its own. Single-threaded.
#pragma once

// Wrong passwords a connection may give before it is closed.
inline constexpr int LOGIN_FAILURES_MAX = 5;

enum class login_kind : int { manager = 0, reader, count };

// Counts one wrong password of the kind on the channel's connection; true
// when it is the LOGIN_FAILURES_MAX-th (or a later one): the caller then
// closes the connection after its reply.
bool login_fail_note(int ch, login_kind kind);
