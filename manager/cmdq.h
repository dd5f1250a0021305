// The background command queue: manager commands (group lists, updates,
// index resorts, expires) that the upstream client runs when it is idle,
// first in, first out. At most 100 command lines wait; nothing runs while
// a spawned expire process is marked running. A line is the command word
// (any case) and up to two arguments separated by blanks. Single-threaded.
#pragma once

// Appends a copy of the line; the new count, or 100 (logged) when full.
// Declared also in lib/hooks.h.
int cmdq_add(const char* text);

// Runs the next command; 1 when one was run.
int cmdq_next();
// Takes the first command off the queue (a buffer the next call reuses), or
// null.
const char* cmdq_pop();
// Commands queued, and the text of command i ("thats most strnage" for an
// empty slot).
int cmdq_count();
const char* cmdq_item(int i);
// Empties the queue (tests).
void cmdq_reset();
