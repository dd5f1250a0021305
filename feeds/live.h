// Live feeds to peers.
#pragma once

// Handler of state C_LIVE.
int live_read(int ch, char* record, int length);
// Sends the next piece of the article being transmitted on a live link
// (its background state).
void live_send_chunk(int ch);
// Once a second: the live check of the links.
void live_bkgnd();
