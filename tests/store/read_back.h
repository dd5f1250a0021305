// The whole text of an article as the store gives it back (head, the empty
// line, every body piece): "" when it cannot be read. For tests that check
// articles byte for byte after a crash or a pass.
#pragma once

#include <string>

#include "lib/str.h"
#include "store/db_get.h"

inline std::string read_back(int group, int number) {
  string_object* head = db_get_head(group, number);
  if (!head) return "";
  std::string text(str_data(head), static_cast<size_t>(str_len(head)));
  text += "\r\n";
  for (int offset = 0, pieces = 0; offset >= 0 && pieces < 1000; pieces++) {
    int next = -1;
    string_object* body = db_get_body(group, number, offset, 4000, &next);
    if (!body) return "";
    text.append(str_data(body), static_cast<size_t>(str_len(body)));
    offset = next;
  }
  return text;
}
