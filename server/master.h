// A slave's side of the link to its master.
//
// A slave (torva -s N, N > 0) serves readers from the shared spool but
// writes nothing: it opens one NNTP connection to the master (the master
// link), announces itself with "xtslave PASSWORD setslave N", and over that
// link asks the master to look up message-ids, to take posts, to cache
// groups and to rebuild overview data. The master answers on the same link
// (xhresult, xtpost) and sends the group ranges, new groups and buckets.
//
// A slave answers a lookup by message-id from what it sees itself: the
// history the master writes (hist.h) and the spool. It asks the master only
// for an id it does not find, which may be one whose history line the
// master still holds. A reader channel with a request at the master carries
// the socket layer's no-select flag, so it has at most one request pending
// and its next commands wait; the request ends with the answer or at its
// deadline (MASTER_LOOKUP_MS, posts 300 s), answered 430 or 441. A lookup
// that went out on a link that closed goes again on the next one. The link
// is authenticated and trusted from the moment the slave opens it;
// master-to-slave words are taken only on it. Single-threaded.
#pragma once

#include <ctime>

struct string_object;

inline constexpr int MASTER_LINK_IDLE = 31536000;  // one year
// An id the master does not answer within this is not there: the reader
// waits no longer, with the commands it sent behind it.
inline constexpr long MASTER_LOOKUP_MS = 2000;
inline constexpr int MASTER_POST_SECONDS = 300;

// What a reader channel waits for from the master (master_lookup's type):
// the commands by message-id re-run with the master's answer, and a post.
enum master_request_type : int {
  MASTER_NONE = 0,
  MASTER_HEAD = 1,
  MASTER_BODY = 2,
  MASTER_ARTICLE = 3,
  MASTER_STAT = 4,
  MASTER_POST = 5,
  MASTER_XHDR = 6,
  MASTER_XPAT = 7,
  MASTER_XOVER = 8,
};

// The port text of slave n: "" with SLAVE_N below 2; else the first word of
// SLAVE_PORTS ("7500" when empty) plus n. Static buffer.
const char* slave_port_of(int n);
// The master link channel of this slave, -1 when none.
int master_link();
// 1 when ch is this process's own master link.
int master_is_link(int ch);
// A reader channel number taken from a link line: 1 when it is 0..799 and
// open; else logs the error line naming the word and returns 0.
int master_reader_ok(int ch, const char* word);
// A slave takes no reader until the master's catch-up on its new link is
// applied (the first xsync on it, master_caught_up): the group files it read
// at start may be a minute behind the master. Readers wait unaccepted
// meanwhile. The sweep (once a second) opens the link again while it is
// down, and ends the wait after MASTER_CATCH_UP_SECONDS: a master still
// starting answers well within it, one that does not is not coming.
inline constexpr int MASTER_CATCH_UP_SECONDS = 60;
void master_hold_readers(time_t now);
void master_caught_up();
void master_hold_sweep(time_t now);
// True while readers wait so.
bool master_readers_held();
// Manager words that change what the whole group serves (manager_reach) a
// slave hands to its master over a connection of its own, "xtslave KEY
// manager WORDS": the manager's channel waits, its next lines with it, and
// every line of the master's answer is passed on up to "281 Completed".
// Without a master to reach, when the master closes first or stays silent
// MASTER_MANAGER_SECONDS, the manager hears that the word was not done.
inline constexpr int MASTER_MANAGER_SECONDS = 60;
void master_manager_relay(int manager, const char* words);
// Once a second: the relays past their deadline are answered so.
void master_relay_sweep(time_t now);
// The slave ends on its master's order: the relays under way are answered
// that it stops, and the answers leave at once.
void master_relays_stop();
// Every channel that closes: a relay whose manager went away is dropped, and
// the master link, once it closes, is forgotten.
void master_lost(int ch);
// The reader channel's input waits while a request of it is at the master
// (the channel input asks before it reads): 1 while one is, its deadline
// ending it with the answer of a missing article (or a failed post).
int master_request_held(int ch);
// Opens a link that is down again, at most once a second (lookups, the
// background pass).
void master_link_retry();
// Deadline clock of the pending requests in milliseconds (null: mono_ms()).
// Tests move it.
void master_set_clock(long (*clock)());
// Forgets the link and every pending request (tests).
void master_reset();
