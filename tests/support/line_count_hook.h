// The server's count of an article's body lines (post_count_lines, which the
// news database reaches through a hook) for test programs without the
// server: the lines after the first empty line, each ending in CR LF. A
// strong definition that replaces the do-nothing hook: include this header
// in exactly one source file of a test program.
#pragma once

#include <string_view>

#include "lib/hooks.h"
#include "lib/str.h"

int post_count_lines(string_object* item) {
  std::string_view text = str_view(item);
  size_t body = text.find("\r\n\r\n");
  if (body == std::string_view::npos) return 0;
  int lines = 0;
  for (size_t p = text.find("\r\n", body + 4); p != std::string_view::npos; p = text.find("\r\n", p + 2))
    lines++;
  return lines;
}
