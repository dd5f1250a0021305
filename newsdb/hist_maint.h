// History maintenance: rewriting, switching and checking the history.
//
// stand-in: declaration of the maintenance unit, which is not built yet; its
// stand-in in newsdb/standins.cpp logs nothing.
#pragma once

// Logs the blocks of the history's node allocator.
void hist_block_report();
// Read-only master: reads the history index records the writer appended.
void hist_catchup();
// With HIST_DEBUG on, checks the history's node pointers (label for the log).
void hist_check(const char* label);
