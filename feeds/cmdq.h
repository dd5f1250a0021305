// The background command queue: manager commands (group lists, updates,
// index resorts, expires) that the upstream client runs when it is idle,
// first in, first out. cmdq_add is declared in lib/hooks.h.
#pragma once

// Runs the next command; 1 when one was run.
int cmdq_next();
// Takes the first command off the queue (a buffer the next call reuses), or
// null.
const char* cmdq_pop();
// Commands queued, and the text of command i ("thats most strnage" for an
// empty slot).
int cmdq_count();
const char* cmdq_item(int i);
