// wenso: the last N lines of a file from a jump near its end.
#include "utils/wenso/wenso.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>

wenso_options wenso_args(int argc, char** argv) {
  wenso_options o{WENSO_DEFAULT_LINES, nullptr};
  for (int i = 1; i < argc; i++) {
    if (argv[i][0] == '-')
      o.lines = std::atol(argv[i] + 1);
    else
      o.file = argv[i];
  }
  return o;
}

long wenso_tail(std::FILE* in, long n, std::FILE* out) {
  if (n <= 0) return 0;
  // A huge N must not overflow the jump; such a jump means the whole file.
  long long jump = static_cast<long long>(n) * WENSO_BYTES_PER_LINE;
  if (std::fseek(in, 0, SEEK_END) == 0) {
    long size = std::ftell(in);
    long start = size > 0 && jump < size ? static_cast<long>(size - jump) : 0;
    std::fseek(in, start, SEEK_SET);
  }
  // Only the last lines matter: the table drops its oldest line once it
  // holds as many as can be printed, so an N above the table size still
  // prints the end of the file.
  long keep = n < WENSO_TABLE_MAX ? n : WENSO_TABLE_MAX;
  std::deque<std::string> table;
  char line[WENSO_LINE_MAX + 1];
  while (std::fgets(line, sizeof line, in)) {
    table.emplace_back(line);
    if (static_cast<long>(table.size()) > keep) table.pop_front();
  }
  for (const std::string& l : table) std::fputs(l.c_str(), out);
  return static_cast<long>(table.size());
}

int wenso_main(int argc, char** argv) {
  wenso_options o = wenso_args(argc, argv);
  if (!o.file) {
    std::printf("Usage: wenso [-N] file\n");
    return 0;
  }
  std::FILE* in = std::fopen(o.file, "rb");
  if (!in) {
    int e = errno;
    std::fprintf(stderr, "%s: %s\n", o.file, std::strerror(e));
    return 1;
  }
  wenso_tail(in, o.lines, stdout);
  std::fclose(in);
  return 0;
}
