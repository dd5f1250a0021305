// Who may hold a channel slot: no one host or network of readers takes
// the table from the feed peers, the manager or other readers.
//
// The table has NNTP_CHAN_LIMIT slots. CHAN_RESERVE of them are kept back
// for feed peers (channels with the 'i' right), for connections from this
// host itself (the manager's kestrick, the web reader, jorsil) and for the
// server's own outgoing links: a reader from elsewhere is refused while
// fewer would stay free, and so is a connection a reader's login opens (a
// POP3 check, an ident lookup, a RADIUS request). Readers from one
// address may hold READERS_PER_IP channels (20 when unset), from one /24
// network READERS_PER_NET (100 when unset); 0 lifts the cap. The own host
// and feed peers are never capped, nor is a reader whose access.conf rule
// sets con=N (that limit holds it instead).
//
// chan_admit is asked (through lib/hooks.h) right after the access rules
// have admitted a new or a relayed connection (it reads the limits of that
// check). Refusals are logged at most once
// a minute with the count of those not logged. Single-threaded.
#pragma once

inline constexpr int CHAN_RESERVE = 50;

// Null when the channel may keep its slot, else the line refusing it.
const char* chan_admit(int ch);
// 1 when one more slot can be taken on a reader's behalf and still leave
// the reserve.
int chan_reader_room();
// 1 when the channel's peer is this host itself (as chan_admit found).
int chan_own_host(int ch);
// The caps in force (the settings, or their defaults).
int chan_readers_per_ip();
int chan_readers_per_net();
// Forgets the log throttle (tests).
void chan_admit_reset();
