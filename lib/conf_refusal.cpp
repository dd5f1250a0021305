/*
 * Keeps two lists: the latest load outcome of each file, and the refusal texts waiting to be
 * taken. conf_refusal_set updates the first and passes a nonempty reason on to the second, so
 * taking the notes leaves the outcomes as they were. Warnings enter neither list.
 */
#include "lib/conf_refusal.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "lib/hooks.h"
#include "lib/log.h"

namespace {

// One entry per file ever loaded, in the order first seen; a handful of
// files, so a list does.
std::vector<conf_refused_file>& outcomes() {
  static std::vector<conf_refused_file> list;
  return list;
}

bool warn_on_terminal = false;

std::vector<std::string>& notes() {
  static std::vector<std::string> list;
  return list;
}

// The pointer leads into the vector: adding an entry or clearing the list invalidates it.
conf_refused_file* find(const char* file) {
  for (conf_refused_file& f : outcomes())
    if (f.file == file) return &f;
  return nullptr;
}

}  // namespace

void conf_refusal_set(const char* file, const std::string& reason) {
  if (!file) return;
  conf_refused_file* f = find(file);
  if (!f) {
    outcomes().push_back({file, ""});
    f = &outcomes().back();
  }
  // An empty reason clears an earlier refusal here, but its note stays until taken.
  f->reason = reason;
  if (!reason.empty()) conf_refusal_note(reason);
}

// The text belongs to the stored entry, so copy it before a later conf_refusal_set or
// conf_refusal_reset.
const char* conf_refusal(const char* file) {
  const conf_refused_file* f = file ? find(file) : nullptr;
  return f ? f->reason.c_str() : "";
}

std::vector<conf_refused_file> conf_refusals() {
  std::vector<conf_refused_file> refused;
  for (const conf_refused_file& f : outcomes())
    if (!f.reason.empty()) refused.push_back(f);
  return refused;
}

void conf_refusal_reset() {
  outcomes().clear();
  notes().clear();
}

void conf_refusal_note(const std::string& text) {
  std::vector<std::string>& n = notes();
  if (std::find(n.begin(), n.end(), text) == n.end()) n.push_back(text);
}

std::vector<std::string> conf_refusals_take() {
  std::vector<std::string> taken;
  // Once taken, the same text can be noted again.
  taken.swap(notes());
  return taken;
}

void conf_warning(const char* unit, const std::string& text) {
  wmsg("%s: %s\n", unit, text.c_str());
  if (warn_on_terminal && !is_slave())
    std::fprintf(stderr, "%s: warning: %s\n", program_invocation_short_name, text.c_str());
}

void conf_warnings_on_terminal(bool on) { warn_on_terminal = on; }
