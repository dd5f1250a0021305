// Crash trace: the last 200 checkpoints of the process, for the fatal-signal
// handler to print.
//
// A checkpoint is a source position (a constant file name and a line) or a
// copy of a recent log or command line (its first 90 characters, line 0).
// Positions are not copied, so callers pass texts that live as long as the
// process. The copied lines sit in a second ring of 200 buffers that wraps
// with the first, so a buffer is reused only when its entry is overwritten.
// Lines that carry passwords are masked before they are copied.
// Single-threaded; trace_print is async-signal-safe.
#pragma once

#include <cstdint>

// One checkpoint of the ring.
struct crash_trace_entry {
  const char* text;  // source file name or a line buffer; null while unused
  int32_t line;      // source line, 0 for a copied line
};

void trace_mark(const char* text, int line);
// Copies the first 90 characters of a log or command line; nothing once the
// trace was printed.
void trace_log_line(const char* line);
// Stops the trace and writes it to the main log oldest first, after
// "------------- Crash Trace Starts ----------", one "<text>:<line>" error
// line per checkpoint. Uses only write(2) and prepared buffers.
void trace_print();
