// Usage statistics of channels and the operator's views of the channel
// table.
//
// Each channel counts what its client did (articles read, overview
// requests, bytes written, groups entered, refusals); at the real close the
// counts are folded into the usage table under "ipname:user" (the user
// alone with SHOWUSERS_BYUSER, the ip name alone without a user), which
// the manager reads with showusers and empties with users_clear. The table
// holds at most USAGE_NAMES_MAX names, kept in the order they were first
// seen and found through a hash. Byte and second counts are 64-bit, so a
// heavy reader never shows a negative figure.
//
// The io counters here feed the io log (chan_output.h). Single-threaded.
#pragma once

#include <cstdint>

#include "lib/hooks.h"

struct string_object;

inline constexpr int USAGE_NAME_MAX = 59;
inline constexpr int USAGE_NAMES_MAX = 5000;

// One name's totals.
struct usage_entry {
  char name[USAGE_NAME_MAX + 1];
  int64_t reads;
  int64_t overviews;
  int64_t bytes;
  int64_t refused;
  int64_t groups;
  int64_t seconds;  // connected time
};

// The channel entered the group (GROUP): counted when it differs from the
// last group it entered.
void usage_group(int ch, int group);
// Folds a closing channel's counters into the usage table and clears them.
void usage_add(int ch);
// The manager's usage report, written to the channel.
void usage_report(int ch);
// The same report as text (owned by the caller, str_free).
string_object* usage_report_text();
// Empties the usage table.
void usage_clear();
// The entry of a name, null when it is not in the table.
const usage_entry* usage_find(const char* name);

// ---- io counters of the io log ----------------------------------------------

void io_bytes_read(int ch, long n);
void io_bytes_written(int ch, long n);
// io counters 0 and their start now.
void io_reset(int ch);

// ---- Views of the channel table ---------------------------------------------

// The channel list of the status report; a kept object, emptied at each call.
string_object* chan_list();
// The connection summary "Con %d, Unique %d, ..." (static text).
const char* chan_summary();
