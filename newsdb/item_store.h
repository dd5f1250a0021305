// Article acceptance: the one door every article enters the spool by.
//
// item_store takes an article (a string object holding the CRLF text: head,
// empty line, body) from any source: peers (IHAVE, TAKETHIS, XREPLIC), local
// posts, upstream pulls, the header host, mail, spool imports, manager
// copies, the multi-part collector and index rebuilds. The pipeline behind it
// (item_suck) checks the article, chooses its groups and numbers, rewrites
// its head (our Path, our Xref, optionally Lines), stores it once with one
// index record per group, queues its overview records, hands it to the feeds
// and the mail gateway, and enters it in the history.
//
// Verdicts: a refusal answers 0 and is logged through msg_reject; its reason
// (msg_reason) is what the caller puts into its reply. An accepted article is
// logged through msg_ok and answers 1.
//
// Durability: when item_store answers 1 for a stored article, its bucket
// bytes and its index records have been handed to the system (write(2)), so
// it survives a kill of the process at once. Its history line may wait up
// to a second (item_write_behind): the start after a kill writes the lines
// of the newest articles the history lacks before it answers anyone, so
// the article is found by id and its id is refused again. Every other
// history line (an id remembered without an article) is handed over before
// item_store answers. A failed store leaves nothing half done: index
// records already written are taken back and no history line is written,
// so the article can be offered again.
//
// The article is changed in place: its head is replaced, an empty body gets
// a CR LF, and a "Message-ID:" name in another case is respelled.
//
// Control: a Control header (or a Subject beginning "cmsg ") and a
// Supersedes header act only through control_message, whose rules decide
// whether that sender may cancel or change groups. A refused cancel is a
// refusal (0), its id remembered in the history.
//
// ME_CONTINUE: an article the local feed rules refuse (not as spam) is passed
// on to the feeds with our Path but is neither numbered nor stored here; the
// feeds get no location for it (null) and the history remembers its id.
//
// Where an article comes from: each road (a peer channel, the UUCP
// importer, an upstream fetch, a copy, a rebuild) gives its own origin to
// item_store, which holds the article to what that road requires. An origin
// describes one article and lasts only for its store: nothing of it stays
// for the next one. The three results describe the last article and are
// cleared at its start.
//
// The standing origin: the one-argument item_store stores with a
// process-wide origin that the item_set_* setters change and that stays
// until set again (body_lines only for the next article). It is kept for
// the documented interface; the roads in this tree pass their own origin.
//
// Single-threaded. Working texts are buffers of this unit; the pipeline may
// be entered again from inside itself (the multi-part collector stores a
// completed series while an article is being accepted) and each level keeps
// its own texts and its own origin.
#pragma once

struct string_object;

// ---- Where an article comes from -------------------------------------------------

// What the road an article came by changes in the pipeline. Plain data; the
// default is a local article (a post, mail, a cancel made here) held to
// every check and handed to the feeds.
struct item_origin {
  // Peer channel of the article, -1 for a local one. A channel makes it a
  // peer's article (see from_peer), holds its groups to access.conf with
  // IHAVE_ACCESS, and names the posting host to the spam filter while the
  // article is accepted: the channel's ip name, "local" for -1 (and again
  // after a peer's article, for the tests of local posts).
  int channel = -1;
  // From the UUCP importer: a peer's article; SUCK_UUCP_GROUPS limits its
  // groups and UUCP_UNCACHED admits groups that are not cached.
  bool uucp = false;
  // Fetched from an upstream server into a header-only group: a peer's
  // article; an empty body is accepted, cross-posts into header-only groups
  // are kept, and nothing goes to the feeds or the mail gateway.
  bool from_upstream = false;
  // Fetched from another server (an upstream, a pull site, the header
  // host). This, a channel, uucp or from_upstream make it a peer's article:
  // it must carry a From, a Subject, a Path and a Date at most FUTURE_LIMIT
  // seconds ahead (one day unless set; no limit with FUTURE_OK), as the
  // peers it is passed on to demand.
  bool from_peer = false;
  // An article this server stored before (an index rebuild adds it again,
  // the manager copies it, a spool import without CONVERT_FEED). Two
  // effects, on purpose together: nothing goes to the feeds or the mail
  // gateway, and the article is held only to what it passed when first
  // stored (a head that splits where it did, the history's id syntax
  // instead of the offers', no Date or Injection-Date parse and ahead
  // test). Whatever is fed meets the peers' checks.
  bool nofeed = false;
  // The article keeps the numbers of its own Xref header. Two effects: the
  // pipeline reads the Xref into the upstream list, and switches the group
  // table's numbering from that list (replic_use) for this article.
  bool replic = false;
  // No age test, no NoCem processing, and not a peer's article.
  bool nocheck = false;
  // No age test.
  bool noage = false;
  // Control headers are not acted on (cancels still are with REBUILD_CANCEL).
  bool nocontrol = false;
  // The body's line count, counted by the caller as it read the lines (-1:
  // not counted). The overview's Lines takes it when the article's own
  // Lines header gives no count; without it the pipeline counts the body
  // itself.
  int body_lines = -1;
};

// ---- The door ----------------------------------------------------------------

// 1 accepted, 0 refused (reason in msg_reason()). The origin is read for
// this article only.
int item_store(string_object* item, const item_origin& origin);
// The pipeline itself; only item_store calls it.
int item_suck(string_object* item, const item_origin& origin);

// ---- The standing origin -----------------------------------------------------------

// item_store with the standing origin, which the setters below change.
int item_store(string_object* item);
// The standing origin's channel (-1 local).
void item_set_channel(int channel);
void item_set_uucp(int on);
// A null name leaves from_upstream unchanged.
void item_set_from_upstream(int on, const char* name);
void item_set_from_peer(int on);
void item_set_nofeed(int on);
void item_set_replic(int on);
void item_set_nocheck(int on);
void item_set_noage(int on);
void item_set_nocontrol(int on);
// The body's line count of the next one-argument store only.
void item_set_body_lines(int lines);

// ---- Results of the last article -------------------------------------------------

// Refused as already in the history.
int item_was_duplicate();
// The store could not write it: the feeder should offer it again later.
int item_save_failed();
// Refused as not approved for a moderated group.
int item_refused_unapproved();

// ---- Modes and counters ------------------------------------------------------------

// Static text "Posts %d, Cross %d, Time %d,   Speed %g  %g /second \n" (manager
// word "speed"); valid until the next call.
const char* post_stats();
// Restarts the counters (manager word "speed_reset").
void post_stats_reset();
// Speed test: every article is accepted without being processed. Turning it
// on restarts the counters.
void speed_test(int on);
// Toggles filing-only mode: every article is only written as a debug copy
// and accepted.
void fileonly();

// ---- Steps of the pipeline -----------------------------------------------------------

// 1 when the article has a body (something after its empty line), or comes
// from an upstream; an empty body gives 0 with REJECT_EMPTY, else a CR LF is
// appended and 1. 0 for a null or empty item or one without an empty line.
int item_body_ok(string_object* item, const item_origin& origin);
// With REJECT_ADDHIST (on unless configured off), remembers a refused id in
// the history with an old date, so the article is not offered again.
void hist_add_rejected(const char* msgid);
// Appends a Path line (without its line end) to WORKAREA inpaths.new, which
// becomes inpaths.dat when the day of the month changes.
void inpaths_log(const char* path_line);
// Writes the article to SPOOL store_<n>.itm, n turning over at DEBUG_STORE.
void item_debug_copy(string_object* item);
// Number of LF characters in the item (0 for an empty one).
int item_lines(string_object* item);
// Background pass and flushsite: closes the overview file kept open for
// reading and writes the disk-use file.
void item_flush();
// Background pass, each second: hands the history lines the acceptance
// left waiting to the system.
void item_write_behind();

// Moves the element "news.answers" of a lower-cased Newsgroups text to the
// front, in place; only a whole element is moved, never part of another
// group's name.
void newsgroups_reorder(char* list);

// Tests only: clears the standing origin, the results, modes, counters and the inpaths
// file state.
void item_store_reset();
