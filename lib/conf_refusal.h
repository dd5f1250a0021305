// Configuration files refused on a reload: what the manager is told.
//
// A loader that refuses a file whole and keeps what it had in force notes
// why here (the text names the file, and its line where there is one). The
// manager's reload words take the notes when they are done and answer each
// as a refusal instead of claiming the file was read. A note is kept until
// it is taken; the same text twice is kept once. Single-threaded.
#pragma once

#include <string>
#include <vector>

void conf_refusal_note(const std::string& text);
// The notes since the last take, in the order they came; the list is then
// empty.
std::vector<std::string> conf_refusals_take();
