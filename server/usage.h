// Usage statistics of channels.
#pragma once

// Hands a closing channel's usage counters to the usage table.
void usage_add(int ch);
// The channel entered the group (GROUP): counted when it differs from the
// last group it entered.
void usage_group(int ch, int group);
// The connection summary "Con %d, Unique %d, ..." (static text).
const char* chan_summary();
// The manager's usage report, written to the channel.
void usage_report(int ch);
// Empties the usage table.
void usage_clear();
