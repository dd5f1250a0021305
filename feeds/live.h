// Live feeds: NNTP links to a live feed's peer on which every new article
// is offered as soon as it is stored.
//
// A feed of type live keeps up to 9 links (live_nchan, 2 when unset), each
// a channel in state C_LIVE opened by the 100-second pass of the live check.
// A link greets, sends MODE STREAM and then streams (CHECK and TAKETHIS, a
// ring of RING_SIZE offers in flight) when the peer answers 203, or offers
// one article at a time with IHAVE (XREPLIC on an xreplic feed) otherwise.
// A streaming link sends CHECK first and goes straight to TAKETHIS once the
// share of wanted offers (the wanted ratio) passes 0.9.
//
// New articles come from feed_article through live_send: offered on the
// first link with room, else queued in STEM.feed; the live pool (live_pool.h)
// hands those out later on the links, the last link of a feed with two or
// more carrying new articles only. An article's text goes out in pieces of
// big_size bytes from the link's big buffer, the kept copy of the article
// when it was small, else read from the store, in the NNTP layer's
// background stepping (live_send_chunk).
//
// Every offer that enters a ring is noted in the feed's log of offers in
// flight (live_journal.h), so a kill of the process loses none of them.
//
// Kept copies: an article offered at once keeps its copy in its ring slot;
// one queued keeps it in a cache of the unit (up to 20 MB, oldest dropped
// first), which the spooled offer of the same queue item takes over. Only
// what was evicted, or queued before a restart, is read back from the store.
//
// Pacing: the feed's wanted score (0..100) drops by 50 for each new article
// the links had no room for, and rises by 10 for each article offered live
// and each answer that frees a slot (by 30 per link every 100 seconds).
// Spooled articles are offered while it is above 50, and on a link with
// nothing in flight whatever it is: new articles keep busy links, and
// whatever was queued follows as soon as the peer keeps up.
//
// One transmission runs on a link at a time: an offer that may send its
// text while another text is on its way waits in its ring slot, marked
// ready, and goes when that text has ended; nothing else is written to the
// link meanwhile. A text that cannot be read to its end closes the link
// (so the peer drops the unfinished article) and is offered again.
//
// Every slot that leaves the ring is counted once: sent, duplicate,
// rejected (only for 437 and 439), or requeued with its try count + 1 (a
// try-later answer, a link lost, closed or timed out, a reply that fits no
// offer, a 400 by which the peer closes the link). A try-later answer to an
// offer whose text did not go out keeps the try count: the peer refused
// nothing, so however long it asks to wait, no article is dropped for it.
//
// More than 20 try-later answers within 100 seconds close the link and
// pause the feed: LIVE_RETRY_FIRST seconds the first time, twice as long
// each time after that until an article is taken, never longer than
// LIVE_DELAY. A peer back within a minute is fed within a minute or two:
// the links open again as soon as the pause ends.
//
// A link's channel may close at any time (the peer, the idle sweep, a
// failed write): the close only marks the link, and the next live check or
// offer does the rest, so no close runs inside the link's own work. Times
// come from nntp_clock(). Single-threaded.
#pragma once

#include <string>

struct string_object;

inline constexpr int LIVE_PASS_SECONDS = 100;  // the pass that opens links
inline constexpr int LIVE_TRY_LATER_MAX = 20;
inline constexpr int LIVE_RETRY_FIRST = 30;  // seconds of a feed's first pause

// What a ring slot's offer waits for.
enum class slot_phase {
  free,     // no offer
  checked,  // CHECK sent: 238, 438 or 431 due
  ready,    // TAKETHIS due once the running text has ended; nothing sent yet
  sent,     // TAKETHIS, IHAVE or XREPLIC sent (its text may be on its way)
};

// One article in flight on a link.
struct live_slot {
  std::string msgid;        // empty: free slot
  std::string location;     // "group:number:..." of the stored article
  int text_started = 0;     // its text began to go out
  int tries = 0;            // offers made before this one
  slot_phase phase = slot_phase::free;
  string_object* copy = nullptr;  // the article when it was small, else null
};

// ---- Entries --------------------------------------------------------------------

// Offers a newly stored article on the feed's links, or queues it.
void live_send(int feed, const char* msgid, const char* location, string_object* item);
// Once a second from the background pass: the live check (timed "live_bkgnd").
void live_bkgnd();
// Handler of state C_LIVE: one reply line of a link.
int live_read(int ch, char* record, int length);
// The live-sending background state: the next piece of the text.
void live_send_chunk(int ch);
// Closes a link (when it is still this feed's open link) and requeues its
// ring.
void live_lost(int ch);
// "c=%d %s" (channel, site) for messages, or the reason it cannot be made.
const char* live_chan_name(int ch);

// ---- Hooks of the feed table --------------------------------------------------------

// A load of newsfeeds.conf: the next live check runs its 100-second pass.
void live_check_reset();
// At exit and reload: every link is lost, so its ring goes back to the
// queue files; the kept copies of queued articles are dropped.
void live_close_all();

// ---- The rest of the unit, reached by the pool and the tests -------------------------

// The slot of a link's ring, null when there is none.
const live_slot* live_ring_slot(int link, int slot);
// The feed of a link, 0 when none.
int live_link_feed(int link);
// The link state: 1 opened, 2 MODE STREAM sent, 3 an IHAVE/XREPLIC offer
// waits, 4 streaming, 5 ready.
int live_link_state(int link);
// Transmissions started, and those that read the article from the store.
long live_transmissions();
long live_store_reads();
// Kept copies of queued articles waiting for their offer, and their bytes.
long live_kept_count();
long live_kept_bytes();
// Tests: the byte bound of the kept copies, until live_reset_all.
void live_set_kept_max(long bytes);
// Forgets every link and counter (tests).
void live_reset_all();
