// Read-only servers following the writer: the change file active.pat and
// the rescans of active.dat.
#pragma once

// Applies active.pat when its time stamp grew (read-only servers). 1 or 0.
int active_pat_read();
// Read-only master: rescans active.dat from a saved offset (at most 2000
// lines a call).
void group_rescan();
