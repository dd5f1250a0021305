/*
 * Bounds a client command line and reports an overlong one by vsnprintf's uncut length.
 */
#include "lib/link_line.h"

#include <cstdio>

#include "lib/log.h"

void link_line_format(char (&line)[LINK_LINE_MAX + 1], const char* writer, const char* format, va_list ap) {
  int n = std::vsnprintf(line, sizeof line, format, ap);
  if (n > LINK_LINE_WARN) emsg("Wrote too much data to %s %.80s\n", writer, line);
}
