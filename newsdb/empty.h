// Hidden empty groups (empty.dat).
#pragma once

// Reads empty.dat at start.
void empty_read();
// Rewrites empty.dat when the list changed. 1 or 0.
int empty_write();
