// Live feeds to peers.
#pragma once

// Handler of state C_LIVE.
int live_read(int ch, char* record, int length);
// Sends the next piece of the article being transmitted on a live link
// (its background state).
void live_send_chunk(int ch);

struct string_object;

// Offers a newly stored article on the feed's live links, or queues it.
void live_send(int feed, const char* msgid, const char* location, string_object* item);
// At exit: every pooled item not handed out goes back to its queue file.
void live_pool_flush();
// Closes a link and requeues its ring.
void live_lost(int ch);

// Once a second: the live check of the links.
void live_bkgnd();
