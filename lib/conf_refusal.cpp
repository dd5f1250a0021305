// Configuration files refused on a reload.
#include "lib/conf_refusal.h"

#include <algorithm>

namespace {

std::vector<std::string> notes;

}  // namespace

void conf_refusal_note(const std::string& text) {
  if (std::find(notes.begin(), notes.end(), text) == notes.end()) notes.push_back(text);
}

std::vector<std::string> conf_refusals_take() {
  std::vector<std::string> taken;
  taken.swap(notes);
  return taken;
}
