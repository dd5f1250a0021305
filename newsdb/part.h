// The multi-part collector (the part the history needs).
//
// stand-in: declaration of the collector, which is not built yet; its
// stand-in in newsdb/standins.cpp answers as a collector that is off.
#pragma once

// 1 when the message-id opened a set the collector holds.
int part_has_id(const char* id);
// Offers an incoming article to the collector: 1 when it holds the article
// (it counts as stored), 0 when the article goes on as usual.
int part_incoming(const char* subject, const char* msgid, const char* text, int length);
// Server start; 1 when the collector is on, 0 off.
int part_init();
