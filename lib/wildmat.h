// Wildcard matcher: the shell-style patterns of group lists, access and feed
// rules, schedules, directory listings, XPAT and the full-text search, and
// the layout of the configuration files' comma lists of patterns.
//
//   *        any run of characters, also an empty one
//   ?        exactly one character
//   [class]  one character of the class; [^class] one not in it; a-z ranges
//            by unsigned byte value; ']' or '-' first in the class, and '-'
//            right before the closing ']', stand for themselves
//   \c       the character c literally
// Matching is case-sensitive: callers that want it case-free lower-case both
// sides. No allocation, no state.
#pragma once

// 1 when the whole text matches the whole pattern, else 0 (pattern first).
int pattern_match(const char* pattern, const char* text);
// The matcher (text first): 1 match, 0 no match, -1 give up (the text ran out
// while the pattern still needed characters, so no later start of an
// enclosing '*' can match either).
int pattern_match_at(const char* text, const char* pattern);

// A comma list of patterns as a configuration file writes it: blanks and
// tabs next to a comma are layout, so they are removed in place ("*, !alt.x"
// becomes "*,!alt.x") and the list reads as one word. Text between double
// quotes is left as written. Returns list.
char* pattern_list_tidy(char* list);
