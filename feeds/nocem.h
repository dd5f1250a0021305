// NoCem notices.
#pragma once

// Reads nocem.conf; 1 or 0.
int nocem_load();
// One background slice of the queued NoCem deletions; 1.
int nocem_del();
// Manager test: runs a NoCem notice from a file; the result goes to the channel.
int test_nocem(int ch, const char* file);
