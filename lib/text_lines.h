// Walking the lines of a text held in memory (an article, a file image)
// without copying it. Header-only.
#pragma once

#include <cstddef>
#include <string_view>

// The next line of the text from *pos: its bytes up to a CR LF, a lone LF
// or a lone CR, the line end not included; a last line without a line end
// counts too. false when the text is used up.
inline bool text_line_next(std::string_view text, size_t* pos, std::string_view* line) {
  if (*pos >= text.size()) return false;
  size_t end = text.find_first_of("\r\n", *pos);
  if (end == std::string_view::npos) end = text.size();
  *line = text.substr(*pos, end - *pos);
  size_t next = end;
  if (next < text.size() && text[next] == '\r') next++;
  if (next < text.size() && text[next] == '\n' && (next == end || text[end] == '\r')) next++;
  *pos = next;
  return true;
}
