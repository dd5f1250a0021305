// stand-in: the background output states of long replies, as the listing
// commands use them, until the unit that steps them lands. Declarations
// only; the weak definitions are in server/standins.cpp.
#pragma once

#include <cstdint>

// Long-output state of a channel.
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
};

// pos is a file offset for NEWNEWS, which may pass 2 GiB.
void ncmd_set_background(int ch, int group, int number, int64_t pos, int end, int state);
int ncmd_bg_state(int ch);

// The steps the listing commands run first themselves.
void ncmd_bg_xover(int ch);
void ncmd_bg_xhdr(int ch);
void ncmd_bg_list(int ch);
void ncmd_bg_names(int ch);
void ncmd_bg_newgroups(int ch);
// With the first history line from NEWNEWS; null in later steps.
void ncmd_bg_newnews(int ch, const char* line);

// The per-channel texts the steps read: the query text (NEWGROUPS
// distributions, NEWNEWS group patterns; null frees it), the XHDR header and
// XPAT pattern (null pattern: none), the xtfind line.
void ncmd_set_query(int ch, const char* text);
void ncmd_set_xhdr(int ch, const char* header, const char* pattern);
void ncmd_clear_xtfind(int ch);
