// Who may hold a channel slot: no one host or network of readers takes
// the table from the feed peers, the manager or other readers.
//
// The table has NNTP_CHAN_LIMIT slots. CHAN_RESERVE of them are kept back
// for feed peers (channels with the 'i' right), for the server's own
// programs and the key holders (the connections that come over the work
// area's socket or prove the manager key: kestrick, jorsil's links, the
// slaves' links to the master, vorn) and for the server's own outgoing
// links: a reader is refused while fewer would stay free, and so is a
// connection a reader's login opens (a POP3 check, an ident lookup, a
// RADIUS request).
//
// Readers from one address may hold READERS_PER_IP channels (20 when
// unset), from one /24 network READERS_PER_NET (100 when unset), counted
// over every process of the server (server/reader_count); 0 lifts the cap.
// In a process of a jorsil group CONCURRENT_LIMIT holds as well, so that a
// client connecting to a process's own port is held as jorsil holds it.
// Feed peers and key holders are never capped; a reader whose access.conf
// rule sets con=N is held to that limit instead of the two caps, but for
// the server's own host, which that limit never holds.
//
// The server's own programs that run as the news user (kestrick, vorn,
// the slaves' links to the master, jorsil's link) come over the work
// area's socket (lib/server_addr.h), which no other local user may open:
// they are never counted or capped, and prove the key there all the same.
//
// A connection from the server's own host by TCP (a web reader, a local
// reader, a program pointed at a port) cannot be told from a reader when it
// comes: it is admitted pending, outside the counts, and settles with its
// first command. The words the server's own programs open with (the key's
// challenge and proof, the links' hellos, the relays' real address) run
// first; whatever else comes, or nothing within CHAN_PENDING_SECONDS,
// makes it a reader, counted and capped as any other (and refused then,
// when over a cap). At most CHAN_PENDING_MAX connections wait to settle at
// once, a small share of the slots; one that finds no room for readers
// takes a slot of the reserve, where at most CHAN_PENDING_RESERVE of them
// wait. When that is full, a new one takes the place of one waiting at
// once: a silent one before one that asked for the key's challenge, the
// oldest first, told "400 Too many connections, try later". A churn of
// silent connections (another user of this host) so turns over within a
// fraction of a second and holds no more than that share, while a program
// that sends its first line within milliseconds settles.
//
// Refusals are logged at most once a minute with the count of those not
// logged. Single-threaded.
#pragma once

inline constexpr int CHAN_RESERVE = 50;
inline constexpr int CHAN_PENDING_SECONDS = 5;   // an own host's connection settles by then
inline constexpr int CHAN_PENDING_MAX = 64;      // connections waiting to settle at once
inline constexpr int CHAN_PENDING_RESERVE = 20;  // of them in the reserve at once

// Asked (through lib/hooks.h) right after the access rules admitted a new
// or a relayed connection (it reads the limits of that check): null when
// the channel may keep its slot, else the line refusing it. What the
// channel held before (a relayed connection's first address) is given back.
const char* chan_admit(int ch);
// A pending channel becomes a reader now unless it proved the key or is a
// link of the group; false when it was refused then (told, and closing).
// Nothing for other channels: true.
bool chan_admit_settle(int ch);
// The channel proved the manager key: a key holder, never capped.
void chan_admit_proven(int ch);
// The channel closed: what it held is given back.
void chan_admit_closed(int ch);
// Once a second: pending channels silent for CHAN_PENDING_SECONDS settle.
void chan_admit_sweep();
// 1 when one more slot can be taken on a reader's behalf and still leave
// the reserve.
int chan_reader_room();
// 1 when the channel's peer is this host itself (as chan_admit found).
int chan_own_host(int ch);
// 1 while the channel waits to settle.
int chan_admit_pending(int ch);
// The caps in force (the settings, or their defaults).
int chan_readers_per_ip();
int chan_readers_per_net();
// Forgets the log throttle (tests).
void chan_admit_reset();
