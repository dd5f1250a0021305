// Ident lookups (RFC 1413) of new connections, side by side.
//
// With PIDENT true each accepted connection (or relayed one, once its real
// address is known) is queued; the next background pass opens port 113 on
// the client's host for every queued connection, from the local address
// the client reached (a virtual domain's address is where its connection
// is), asks "<remote port> , <local port>" and gives each lookup up after
// IDENT_TIMEOUT seconds (5 when unset) of its own, so a silent ident server
// delays nobody else's. At most IDENT_QUEUE_MAX lookups wait or run. The
// answer arrives on the lookup's channel in state C_ID; its user id becomes
// the channel's ident text, with control characters removed and cut to
// IDENT_USER_MAX, and only when the asked-about connection is still the one
// on that slot. The text comes from the client's own host: it is shown in
// logs and the XPident header and grants nothing. Single-threaded.
#pragma once

inline constexpr int IDENT_QUEUE_MAX = 91;
inline constexpr int IDENT_USER_MAX = 100;

// Queues the channel's lookup (nothing unless PIDENT is true).
void pidentd_enqueue(int ch);
// One step of the lookups (every background pass): ends those whose time
// is up or whose connection closed, starts the queued ones.
void pidentd_step();
// Starts the lookup of a channel (1 when the request went out).
int pidentd_start(int ch);
// Lookups waiting or running.
int pidentd_count();
// The oldest queued channel, -1 when none.
int pidentd_dequeue();
// Handler of state C_ID.
int pidentd_reply(int ch, char* record, int length);
// The user id with control characters removed, cut to IDENT_USER_MAX
// (static text).
const char* pidentd_clean(const char* user);
