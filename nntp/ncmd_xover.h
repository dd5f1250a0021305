// Overview queries and new-item lists: the reader commands that list data
// about a range of articles (XOVER, XHDR, XPAT) and those that list what is
// new since a date (NEWGROUPS, NEWNEWS).
//
// Each handler checks its arguments and the read permission of the group
// the range resolved to, sends its status line and starts a background
// state whose steps produce the lines; the first step runs at once, so the
// status line and the first lines leave together. The handlers change
// neither the current group nor the current article.
//
// Handlers take the channel and the command line without its line end and
// answer on the channel: 1 done, 0 refused. Single-threaded.
#pragma once

#include <ctime>

// An article range: a message-id (its group and number), an empty text (the
// current article), N, N-, -N or N-M within the current group, the ends
// kept within the group's low and high numbers. 1, or 0 after the refusal
// was sent ("430 item not found", "412 no newsgroup has been selected").
int ncmd_range(int ch, const char* text, int* group, int* first, int* last);

// The date argument: the date word ("yymmdd", "yyymmdd" or "yyyymmdd")
// followed directly by the time word ("hhmmss"), read as GMT. Two-digit
// years below 50 are 20xx. -1 when the text is not 12 to 14 digits or a
// field is out of its range (month 13, 30 February, hour 24 ...).
time_t nntp_time(const char* text);

int ncmd_xover(int ch, const char* line);
int ncmd_xhdr(int ch, const char* line);
int ncmd_xpat(int ch, const char* line);
// NEWGROUPS date time [GMT] [distributions] and NEWNEWS groups date time
// [GMT]: a date word that is not 6 to 8 digits, a time word that is not 6,
// or fields out of range answer "501 invalid date or time".
int ncmd_newgroups(int ch, const char* line);
int ncmd_newnews(int ch, const char* line);
