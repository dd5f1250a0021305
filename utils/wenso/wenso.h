// wenso: prints the last lines of a text file, typically a server log,
// without reading the whole file.
//
// It jumps to 160 bytes per wanted line before the end of the file and keeps
// the lines from there; a file longer than that jump prints fewer lines when
// its lines are longer than 160 bytes on average, and the first line kept may
// be the tail of a longer one. Lines are read in pieces of at most 2000
// bytes, each piece counting as a line, and printed exactly as read: a last
// line without a line end is printed without one. C library and the switch
// reader only.
#pragma once

#include <cstdio>

#include "lib/cmdline.h"

inline constexpr long WENSO_DEFAULT_LINES = 24;
inline constexpr long WENSO_BYTES_PER_LINE = 160;  // the jump back per wanted line
inline constexpr int WENSO_LINE_MAX = 2000;         // bytes of one line as read
inline constexpr long WENSO_TABLE_MAX = 100000;     // lines kept at most

struct wenso_options {
  long lines;        // N; 0 or less prints nothing
  const char* file;  // null when none was given
};

// wenso [-N] FILE: "-N" sets N (digits only), FILE is needed and one only.
// The scan's verdict: help, or the fault of a line that is refused.
cmdline wenso_args(int argc, char** argv, wenso_options* o);

// Prints the last n lines of the open file in to out; the number printed.
long wenso_tail(std::FILE* in, long n, std::FILE* out);

// The program: 0 when the file was printed or after --help, 1 when it could
// not be opened or read, or is a directory (the system error and its name
// on standard error), 2 after a refused command line.
int wenso_main(int argc, char** argv);
