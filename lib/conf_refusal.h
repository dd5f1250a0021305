// Refused configuration files: which files the last load of each refused,
// and why, so that a reload can say so to the manager rather than only in
// the log; and the warnings of lines a loader skips. Every reader of a file of rules (torva.conf, access.conf,
// newsfeeds.conf, expire.conf) notes the outcome of each load here under
// the file's path as it opened it. A reason names the file and the line:
// "conf/expire.conf line 1: default ten is not a number of days".
//
// Each refusal is also kept as a note until the manager's reload words take
// it, so they answer it as a refusal instead of claiming the file was read;
// the same text twice is kept once. Single-threaded.
#pragma once

#include <string>
#include <vector>

// The outcome of one load of the file: reason "" when it was accepted. A
// refusal is also noted (conf_refusal_note).
void conf_refusal_set(const char* file, const std::string& reason);
// Why the last load of the file was refused, "" when it was accepted or
// the file was never loaded.
const char* conf_refusal(const char* file);
// The files whose last load was refused, each with its reason, in the
// order they were first loaded.
struct conf_refused_file {
  std::string file;
  std::string reason;
};
std::vector<conf_refused_file> conf_refusals();
// Tests: forgets every outcome and note.
void conf_refusal_reset();

// A refusal for the manager's next answer, for a loader that refuses
// without a file outcome of its own.
void conf_refusal_note(const std::string& text);
// The notes since the last take, in the order they came; the list is then
// empty.
std::vector<std::string> conf_refusals_take();

// A line a loader skips, or takes otherwise than it reads (a warning, not
// a refusal): "UNIT: TEXT" in the log at warn level and, while a server
// starts, "PROGRAM: warning: TEXT" on standard error too, by the master of
// a group or the server alone (its slaves read the same files). TEXT names
// the file and the line.
void conf_warning(const char* unit, const std::string& text);
// Whether warnings also go to standard error: on while a server starts,
// off once it serves (a reload's warnings go to the log alone).
void conf_warnings_on_terminal(bool on);
