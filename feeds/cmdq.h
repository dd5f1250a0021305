// The background command queue: manager commands that the upstream client
// runs when it is idle, first in, first out. cmdq_add is declared in
// lib/hooks.h.
#pragma once

// Runs the next command; 1 when one was run.
int cmdq_next();
// Takes the first command off the queue (a buffer the next call reuses), or
// null.
const char* cmdq_pop();
int cmdq_count();
// The text of command i.
const char* cmdq_item(int i);
