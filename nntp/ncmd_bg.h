// Background output states: long replies produced step by step.
//
// A command whose reply is long (an article body beyond one piece, XOVER and
// XHDR ranges, the active and newsgroups lists, NEWGROUPS, NEWNEWS), a wait
// for an article or group fetched from upstream, the posting delay and live
// feed sending put their channel into a background state with four integer
// arguments and send the first part at once. The select loop then calls
// ncmd_background once per pass for each channel in background whose queued
// output is below 20000 bytes, and each call produces the next part; a slow
// reader thus holds back only its own reply. While a channel is in
// background its input is not read, so pipelined commands wait; when the
// state ends, the records that waited are handed on.
//
// Every step is bounded: 500 lines (LIST, LIST_NAMES, NEWGROUPS), 2000
// overview records and about a second (XOVER), 200 header lines (XHDR), 6000
// work units and about a second (NEWNEWS), one BODY_CHUNK piece (BODY and
// the fetches), 5000 article numbers (LISTGROUP). No listing has a cap on
// its length: a group of a million articles is listed whole.
//
// A reply that cannot be produced whole (a body piece or history line that
// cannot be read part way, a fetch that fails after data went out) is never
// ended with "." as if complete: the channel is closed instead, so the
// client sees the failure. A fetch whose slot completes after all its bytes
// were sent ends on the empty read that reports the end.
//
// The per-channel texts the steps read (XHDR header name, XPAT pattern,
// query text, xtfind line) are owned copies, freed when their listing ends
// or the channel is reset. Single-threaded.
#pragma once

// Background states; the value is the state's number.
enum bg_state : int {
  BG_NONE = -1,
  BG_XOVER = 0,
  BG_XHDR,
  BG_BODY,
  BG_LIST,
  BG_LIST_NAMES,
  BG_NEWGROUPS,
  BG_NEWNEWS,
  BG_FEED,
  BG_HDR_BODY,
  BG_HDR_ARTICLE,
  BG_DELAY,
  BG_GROUP_SUCK,
  BG_LISTGROUP,
  BG_TEXT,  // a long text kept back (ncmd_text.h)
};

// The arguments of a channel's state (meaning per state):
//   group  XOVER/XHDR/BODY/LISTGROUP: group; HDR_*: body cache slot;
//          GROUP_SUCK: group
//   number BODY: article number; HDR_*: the missing reply's number
//   pos    XOVER/XHDR/LISTGROUP: next article number; BODY/HDR_*: next body
//          offset; LIST/LIST_NAMES: next group index; NEWGROUPS: next
//          creation-time entry; NEWNEWS: next history file offset; DELAY:
//          the moment of mono_ms the delay ends
//   end    XOVER/XHDR/LISTGROUP: last article number; NEWGROUPS: entry count
struct bg_args {
  int group;
  int number;
  long pos;
  int end;
};

// Enters a state: background flag on, state and arguments stored.
void ncmd_set_background(int ch, int group, int number, long pos, int end, int state);
// Ends the channel's state (flag off, state BG_NONE).
void ncmd_bg_end(int ch);
// The channel's state, BG_NONE when it is not in background.
int ncmd_bg_state(int ch);
// The arguments of the channel's state; null for a bad channel.
bg_args* ncmd_bg_args(int ch);
// Display name of the channel's state ("" when not in background).
const char* ncmd_background_name(int ch);

// One step of the channel's state, then the records that waited when the
// state has ended (declared in lib/hooks.h):
//   void ncmd_background(int ch);
// Clears the channel's NNTP state: big buffer, POP3 login queue, granted
// group, group downloads, denials, background state and texts.
//   void ncmd_reset(int ch);
// Runs the fetch step of every channel waiting in HDR_BODY or HDR_ARTICLE
// (on slot, or on any slot when it is negative):
//   void ncmd_fetch_wakeup(int slot);
// Ends a GROUP_SUCK wait: the group becomes current, "211 ..." is sent:
//   void ncmd_group_ready(int ch);

// ---- Texts of the listings --------------------------------------------------

// XHDR and XPAT: the header name and the pattern (null: none).
void ncmd_bg_set_header(int ch, const char* name);
void ncmd_bg_set_pattern(int ch, const char* pattern);
// NEWGROUPS distributions, NEWNEWS group patterns (null: none).
void ncmd_bg_set_query(int ch, const char* text);
// The xtfind line whose words filter the XOVER step (null: none).
void ncmd_bg_set_xtfind(int ch, const char* line);

// ---- Group downloads a channel started (GROUP) -------------------------------

int ncmd_group_downloads(int ch);
void ncmd_group_downloads_add(int ch);

// ---- The by-message-id flag of a fetch -----------------------------------------

void ncmd_bg_set_fetch_msgid(int ch, int on);

// A body fetch drops the article's head, which may span pieces: the bytes
// at the front of this piece that still belong to the head (through the
// blank line), or -1 when the whole piece does. tail keeps the last bytes of
// the head seen so far ("" at the start).
int ncmd_head_skip(char (&tail)[4], const char* data, int len);

// ---- Steps -------------------------------------------------------------------

void ncmd_bg_xover(int ch);
void ncmd_bg_xhdr(int ch);
void ncmd_bg_body(int ch);
void ncmd_bg_list(int ch);
void ncmd_bg_names(int ch);
void ncmd_bg_newgroups(int ch);
// The first step gets the first history line from NEWNEWS; later steps pass
// null and read on from the saved offset.
void ncmd_bg_newnews(int ch, const char* line);
void ncmd_bg_fetch(int ch, int whole);
void ncmd_bg_delay(int ch);
void ncmd_bg_listgroup(int ch);
