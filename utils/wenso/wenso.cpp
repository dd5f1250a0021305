// wenso: the last N lines of a file from a jump near its end.
#include "utils/wenso/wenso.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>

namespace {

constexpr const char* USAGE =
    "Usage: wenso [-N] FILE\n"
    "  print the last N lines of FILE (24), read from near its end\n"
    "  -h, --help  this text\n";

constexpr cmdline_switch switches[] = {{"-", 1, true, cmdline_join::joined}};

}  // namespace

cmdline wenso_args(int argc, char** argv, wenso_options* o) {
  *o = wenso_options{WENSO_DEFAULT_LINES, nullptr};
  cmdline c = cmdline_scan(argc, argv, switches, 1);
  for (const cmdline_item& item : c.items) {
    if (item.sw < 0)
      o->file = item.value[0];
    else
      o->lines = std::atol(item.value[0]);
  }
  cmdline_need(&c, o->file != nullptr, "a FILE is needed");
  return c;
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
  wenso_options o;
  if (int status = cmdline_stop(wenso_args(argc, argv, &o), "wenso", USAGE); status >= 0)
    return status;
  std::FILE* in = std::fopen(o.file, "rb");
  if (!in) {
    int e = errno;
    std::fprintf(stderr, "%s: %s\n", o.file, std::strerror(e));
    return 1;
  }
  // A directory opens for reading, and its reads fail: it printed nothing
  // and ended as if the log were empty.
  struct stat st {};
  if (fstat(fileno(in), &st) == 0 && S_ISDIR(st.st_mode)) {
    std::fprintf(stderr, "%s: %s; wenso prints the end of a file, such as log/torva.log\n", o.file,
                 std::strerror(EISDIR));
    std::fclose(in);
    return 1;
  }
  wenso_tail(in, o.lines, stdout);
  bool failed = std::ferror(in);
  int e = errno;
  std::fclose(in);
  if (failed) {
    std::fprintf(stderr, "%s: %s\n", o.file, std::strerror(e));
    return 1;
  }
  return 0;
}
