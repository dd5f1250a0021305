// Hidden empty groups (empty.dat).
#pragma once

// Reads empty.dat at start.
void empty_read();
// Rewrites empty.dat when the list changed. 1 or 0.
int empty_write();
// 1 when the name is a hidden empty group.
int empty_hidden(const char* name);
// Brings one hidden group back: 1, 0 when the name is not hidden.
int empty_unhide_one(const char* name);
