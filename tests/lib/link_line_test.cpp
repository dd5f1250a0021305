#include "lib/link_line.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/log_capture.h"

namespace {

// The writers' own entry: a variadic caller, as getmail_write, tomail_write
// and pull_write are.
std::string format_as(const char* writer, const char* format, ...) __attribute__((format(printf, 2, 3)));
std::string format_as(const char* writer, const char* format, ...) {
  char line[LINK_LINE_MAX + 1];
  va_list ap;
  va_start(ap, format);
  link_line_format(line, writer, format, ap);
  va_end(ap);
  return line;
}

struct Case {
  const char* writer;
  size_t length;  // of the argument formatted after "X "
  size_t sent;    // of the line formatted
  bool flagged;   // the "Wrote too much data" error, naming the writer
};

// Every writer cuts and flags alike; only the name in the error differs.
TEST(link_line_format, bounds_and_flags_every_writer_alike) {
  const Case cases[] = {
      {"getmail_write", 10, 14, false},
      {"tomail_write", 396, LINK_LINE_WARN, false},
      {"pull_write", 397, LINK_LINE_WARN + 1, true},
      {"tomail_write", 2000, LINK_LINE_MAX, true},
      {"getmail_write", LINK_LINE_MAX - 4, LINK_LINE_MAX, true},
  };
  for (const Case& c : cases) {
    log_capture log;
    std::string argument(c.length, 'a');
    std::string line = format_as(c.writer, "X %s\r\n", argument.c_str());
    EXPECT_EQ(line.size(), c.sent) << c.writer << " " << c.length;
    EXPECT_EQ(line, ("X " + argument + "\r\n").substr(0, c.sent)) << c.length;
    std::string error = std::string("Wrote too much data to ") + c.writer + " X " + std::string(78, 'a') + "\n";
    EXPECT_EQ(log.text().find(error) != std::string::npos, c.flagged) << c.writer << " " << c.length;
    EXPECT_EQ(log.text().find("Wrote too much data") != std::string::npos, c.flagged) << log.text();
  }
}

}  // namespace
