// Crash trace: a ring of checkpoints and a ring of copied lines.
#include "lib/trace.h"

#include "lib/lib_text.h"
#include "lib/log.h"
#include "lib/mem.h"

namespace {

constexpr int ENTRIES = 200;
constexpr int LINE_BUF = 100;  // bytes of one copied line
constexpr int LINE_COPY = 90;  // characters kept of a line

struct crash_trace {
  crash_trace_entry entries[ENTRIES];
  int next;       // entry written next
  bool stopped;   // set by trace_print
  char* lines;    // ENTRIES buffers of LINE_BUF bytes, allocated on first use
  int next_line;  // line buffer written next
};
crash_trace trace;  // zero-initialised

}  // namespace

void trace_mark(const char* text, int line) {
  crash_trace_entry& e = trace.entries[trace.next];
  e.text = text;
  e.line = line;
  trace.next = (trace.next + 1) % ENTRIES;
}

void trace_log_line(const char* line) {
  if (trace.stopped || !line) return;
  if (!trace.lines) trace.lines = static_cast<char*>(MEM_ALLOC(ENTRIES * LINE_BUF, MK_EMSG));
  char masked[LINE_BUF + 16];
  const char* text = log_mask_secret(line, masked, sizeof masked);
  char* buf = trace.lines + trace.next_line * LINE_BUF;
  strncpy0(buf, text, LINE_COPY);
  trace.next_line = (trace.next_line + 1) % ENTRIES;
  trace_mark(buf, 0);
}

void trace_print() {
  trace.stopped = true;
  log_error_line_safe("------------- Crash Trace Starts ----------", -1);
  for (int k = 0; k < ENTRIES; k++) {
    const crash_trace_entry& e = trace.entries[(trace.next + k) % ENTRIES];
    if (e.text) log_error_line_safe(e.text, e.line);
  }
}
